// Files for the Wine tests' cases.
#include "test_files.h"

#include <gtest/gtest.h>

namespace pelquin::test {

// Gives a case a folder with a unique path, and reads or writes whole fixtures. The constructor
// has Windows claim a unique name as a file, then swaps that file for a directory; the destructor
// deletes the files inside and then the directory. A failed open is reported through gtest.
TempFolder::TempFolder() {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"pls", 0, name);  // a unique name, made as a file
    DeleteFileW(name);
    path_ = name;
    EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << "making the case's folder";
}

TempFolder::~TempFolder() {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW(file(found.cFileName).c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // Only an empty directory can be removed, so the files go first and the search handle is
    // closed.
    RemoveDirectoryW(path_.c_str());
}

std::vector<BYTE> read_file(const std::wstring& path) {
    std::vector<BYTE> bytes;
    const HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE) << "reading a fixture";
    // EXPECT_NE records the failure but does not leave, so this return keeps the bad handle from
    // being read.
    if (f == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(f, nullptr));
    DWORD got = 0;
    ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
    CloseHandle(f);
    return bytes;
}

void write_file(const std::wstring& path, const std::vector<BYTE>& bytes) {
    const HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // ASSERT_NE leaves only this function, which must return void for it; the caller goes on.
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << "writing a fixture";
    DWORD written = 0;
    WriteFile(f, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace pelquin::test

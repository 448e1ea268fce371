// Files for the Wine tests' cases: a temp folder of a case's own, and
// fixtures read and written whole. Failures are the case's (gtest EXPECT and
// ASSERT), never the program's.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace pelquin::test {

// A folder of the case's own in the prefix's temp folder, removed with the
// files in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// The file's bytes; none (and a failed expectation) when it cannot be opened.
std::vector<BYTE> read_file(const std::wstring& path);

// The file made or replaced with these bytes.
void write_file(const std::wstring& path, const std::vector<BYTE>& bytes);

bool exists(const std::wstring& path);

}  // namespace pelquin::test

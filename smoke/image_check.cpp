// The image check: its MZ and PE headers, machine, optional header and flags.
#include "image_check.h"

#include <windows.h>

#include <cwchar>

#include "report.h"

namespace smoke {

namespace {

struct File {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, hence the test in the
    // destructor, which closes the file on each return path.
    HANDLE h;
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// True only when all `size` bytes arrive. Seeking past the end succeeds, so a truncated file shows
// up as a short read.
bool read_at(HANDLE file, DWORD offset, void* buffer, DWORD size) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, buffer, size, &got, nullptr) &&
           got == size;
}

std::wstring hex(DWORD v, int digits) {
    wchar_t text[16];
    // The star takes its width from `digits`: 0x20B with 4 digits prints as 0x020b.
    swprintf(text, 16, L"0x%0*lx", digits, static_cast<unsigned long>(v));
    return text;
}

std::wstring machine_name(WORD machine) {
    switch (machine) {
    case 0x8664: return L"a 64-bit x64 image";
    case 0xAA64: return L"an ARM64 image";
    case 0x01C4: return L"an ARM (Thumb-2) image";
    case 0x0200: return L"an Itanium image";
    default: return L"an image for machine " + hex(machine, 4);
    }
}

}  // namespace

// Each check relies on the ones before it, and the first that fails supplies the clause; an empty
// result means all passed.
std::wstring not_a_32bit_executable(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return L"there is no file at that path";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return L"that is a folder, not an image";
    File file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return L"the file cannot be read (" + system_message(GetLastError()) + L")";

    IMAGE_DOS_HEADER dos{};
    if (!read_at(file.h, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
        return L"it is not a Windows image (no MZ header)";
    }
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    WORD magic = 0;
    // File offset of the PE signature. With 0x80, the 4-byte signature is at 0x80, the 20-byte
    // file header at 0x84 and the optional header's magic at 0x98. The field is signed; a negative
    // value becomes an offset near 2 GB or above, where an ordinary small file has nothing to
    // read.
    const DWORD at = DWORD(dos.e_lfanew);
    if (!read_at(file.h, at, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE ||
        !read_at(file.h, at + 4, &header, sizeof header)) {
        return L"it is not a Windows image (no PE header)";
    }
    if (header.Machine != IMAGE_FILE_MACHINE_I386) {
        return L"it is " + machine_name(header.Machine) + L", not a 32-bit x86 one as the product ships";
    }
    // `magic` stays 0 when the optional header is too short to hold it, and the message then shows
    // 0x0000.
    if (header.SizeOfOptionalHeader < sizeof magic ||
        !read_at(file.h, at + 4 + sizeof header, &magic, sizeof magic) || magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        return L"its optional header is not a PE32 one (magic " + hex(magic, 4) + L")";
    }
    // DLLs normally carry the executable flag as well, so the next test alone would let them
    // through.
    if (header.Characteristics & IMAGE_FILE_DLL) return L"it is a DLL, not an executable";
    if (!(header.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)) return L"it is not marked executable";
    return L"";
}

}  // namespace smoke

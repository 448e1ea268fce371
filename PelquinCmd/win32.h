// The Windows declarations PelquinCmd uses, and nothing more.
// The image links these against MinGW's import libraries; the native test
// build links recording stand-ins instead, so no <windows.h> is needed.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define WINAPI __stdcall
#define PELQUIN_IMPORT __declspec(dllimport)
#else
// Native builds (tests, fuzzing) have one calling convention and no DLLs.
#define WINAPI
#define PELQUIN_IMPORT
#endif

extern "C" {

// UTF-16 code units are char16_t on every build: wchar_t is 32 bits on Linux,
// and char16_t has the same size and representation as Windows' WCHAR.
using WCHAR = char16_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;  // Windows' LONG is 32 bits even where long is not.
using UINT = std::uint32_t;
using REGSAM = DWORD;

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HKEY__;
using HKEY = HKEY__*;

// Predefined keys are sign-extended 32-bit constants, as in the SDK.
#define HKEY_LOCAL_MACHINE \
    (reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000002u))))

constexpr LONG ERROR_SUCCESS = 0;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr int SW_SHOWDEFAULT = 10;

// STARTUPINFOW with the SDK's layout; only dwFlags and wShowWindow are read.
struct STARTUPINFOW {
    DWORD cb;
    WCHAR* lpReserved;
    WCHAR* lpDesktop;
    WCHAR* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize;
    DWORD dwXCountChars, dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    void* hStdInput;
    void* hStdOutput;
    void* hStdError;
};

// KERNEL32: process start-up and exit.
PELQUIN_IMPORT WCHAR* WINAPI GetCommandLineW();
PELQUIN_IMPORT void WINAPI GetStartupInfoW(STARTUPINFOW* info);
[[noreturn]] PELQUIN_IMPORT void WINAPI ExitProcess(UINT exit_code);

// ADVAPI32: the three registry operations of the away-mode writer.
PELQUIN_IMPORT LONG WINAPI RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options,
                                         REGSAM desired, HKEY* result);
PELQUIN_IMPORT LONG WINAPI RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD reserved,
                                          DWORD type, const BYTE* data, DWORD size);
PELQUIN_IMPORT LONG WINAPI RegCloseKey(HKEY key);

}  // extern "C"

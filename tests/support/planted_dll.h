// What a DLL planted beside a program does when it is loaded: it leaves a
// mark file beside itself, so a test sees whether the program loaded it.
#pragma once

#include <windows.h>

#include <string>

namespace pelquin::test {

inline void leave_mark(HINSTANCE self, const wchar_t* mark_name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring mark(path, n);
    mark.resize(mark.find_last_of(L"\\/") + 1);
    mark += mark_name;
    const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace pelquin::test

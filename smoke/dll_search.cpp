// The two defences against a planted DLL.
#include "dll_search.h"

#include <cwchar>

namespace smoke {

void load_dlls_from_system32_only() {
    using Fn = BOOL(WINAPI*)(DWORD);
    // GetProcAddress's type is a placeholder; void (*)() converts to any other.
    if (const auto set = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")))) {
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

HMODULE load_from_system32(const wchar_t* name) {
    // The flag covers the DLL's own dependencies as well.
    if (HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return m;
    if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
    // Windows 7 without the update that brought LOAD_LIBRARY_SEARCH_*: the
    // file's full path in System32 instead.
    wchar_t path[MAX_PATH];
    const size_t length = std::wcslen(name);
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n + 1 + length >= MAX_PATH) return nullptr;
    std::wcscat(path, L"\\");
    std::wcscat(path, name);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE load_powrprof() { return load_from_system32(L"powrprof.dll"); }

}  // namespace smoke

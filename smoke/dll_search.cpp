// The two defences against a planted DLL.
#include "dll_search.h"

#include <psapi.h>

#include <cwchar>

namespace smoke {

void load_dlls_from_system32_only() {
    using Fn = BOOL(WINAPI*)(DWORD);
    if (const auto set = bind<Fn>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")) {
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

void pin_system_dlls() {
    for (const wchar_t* name : {L"dbghelp.dll", L"imagehlp.dll", L"crypt32.dll", L"cryptnet.dll", L"wintrust.dll",
                                L"powrprof.dll"}) {
        load_from_system32(name);  // never freed
    }
}

namespace {

std::vector<std::wstring> system_folders() {
    std::vector<std::wstring> folders;
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(path, n);
    // Fails (ERROR_CALL_NOT_IMPLEMENTED) on 32-bit Windows, which has no SysWOW64.
    n = GetSystemWow64DirectoryW(path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(path, n);
    return folders;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring module_path(HMODULE module) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (n == 0) return L"";
        if (n < path.size()) return std::wstring(path.data(), n);
        path.resize(path.size() * 2);
    }
}

}  // namespace

bool directly_in_folder(const std::wstring& path, const std::vector<std::wstring>& folders) {
    const std::size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return false;
    for (const std::wstring& folder : folders) {
        if (same_path(path.substr(0, slash), folder)) return true;
    }
    return false;
}

std::vector<std::wstring> modules_outside_system_folders(std::wstring& error) {
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    for (;;) {
        if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), DWORD(modules.size() * sizeof(HMODULE)),
                                   &needed)) {
            error = L"error " + std::to_wstring(GetLastError());
            return {};
        }
        if (needed <= modules.size() * sizeof(HMODULE)) break;
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
    modules.resize(needed / sizeof(HMODULE));
    const std::vector<std::wstring> folders = system_folders();
    const HMODULE own = GetModuleHandleW(nullptr);
    std::vector<std::wstring> outside;
    for (HMODULE m : modules) {
        if (m == own) continue;
        const std::wstring path = module_path(m);
        if (!directly_in_folder(path, folders)) outside.push_back(path.empty() ? L"(a module without a path)" : path);
    }
    return outside;
}

std::wstring foreign_module_refusal() {
    std::wstring error;
    const std::vector<std::wstring> outside = modules_outside_system_folders(error);
    if (!error.empty()) return L"the DLLs loaded in this program could not be listed (" + error + L").";
    if (outside.empty()) return L"";
    std::wstring folders, names;
    for (const std::wstring& folder : system_folders()) folders += (folders.empty() ? L"" : L" or ") + folder;
    for (const std::wstring& path : outside) names += L"\n  " + path;
    return L"this program has loaded a DLL from outside the system folders (" + folders + L"):" + names +
           L"\nA DLL beside a program may have been planted there: run it from a folder of its own.";
}

}  // namespace smoke

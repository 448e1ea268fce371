// The two defences against a planted DLL.
#include "dll_search.h"

#include <psapi.h>
#include <sddl.h>

#include <cwchar>

namespace smoke {

void load_dlls_from_system32_only() {
    using Fn = BOOL(WINAPI*)(DWORD);
    // Looked up at run time because the function may be missing; bind then yields null and the
    // process keeps its default search order.
    if (const auto set = bind<Fn>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")) {
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

HMODULE load_from_system32(const wchar_t* name) {
    // The flag covers the DLL's own dependencies as well.
    if (HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return m;
    // An unknown flag is reported as ERROR_INVALID_PARAMETER, so only that error leads to the
    // fallback. After any other, the DLL itself failed to load, and the caller gets null.
    if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
    // Windows 7 without the update that brought LOAD_LIBRARY_SEARCH_*: the
    // file's full path in System32 instead.
    wchar_t path[MAX_PATH];
    const size_t length = std::wcslen(name);
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    // On success n excludes the NUL; when the buffer is too small it is the size needed, which
    // this test rejects too. A 19-unit directory, the backslash and the 12 units of powrprof.dll
    // make 32, and >= keeps room for the NUL that wcscat writes.
    if (n == 0 || n + 1 + length >= MAX_PATH) return nullptr;
    std::wcscat(path, L"\\");
    std::wcscat(path, name);
    // With a full path this flag starts the search for the DLL's dependencies in the DLL's own
    // folder instead of the program's.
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
    // A result of MAX_PATH or more means the path did not fit, so the folder is left out and
    // modules in it count as outside.
    if (n > 0 && n < MAX_PATH) folders.emplace_back(path, n);
    // Fails (ERROR_CALL_NOT_IMPLEMENTED) on 32-bit Windows, which has no SysWOW64.
    n = GetSystemWow64DirectoryW(path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(path, n);
    return folders;
}

// Ordinal and case-blind: the loader may spell a folder System32 where the directory call says
// system32.
bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring module_path(HMODULE module) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (n == 0) return L"";
        // A truncated path returns the full buffer size, so only a smaller n proves the path
        // complete; otherwise the buffer doubles, 260 to 520 and on.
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

namespace {

std::wstring sid_text(PSID sid) {
    if (!sid) return L"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"";
    std::wstring out(text);
    LocalFree(text);
    return out;
}

std::wstring error_text(DWORD code) { return L"error " + std::to_wstring(code); }

std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? L"" : path.substr(0, slash);
}

}  // namespace

std::optional<modules::Security> security_of(PSECURITY_DESCRIPTOR descriptor, std::wstring& error) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        error = error_text(GetLastError());
        return std::nullopt;
    }
    modules::Security s;
    s.owner = sid_text(owner);
    if (s.owner.empty()) {
        error = L"no owner";
        return std::nullopt;
    }
    s.has_dacl = present && dacl;
    if (!s.has_dacl) return s;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            error = error_text(GetLastError());
            return std::nullopt;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        modules::Ace ace;
        ace.type = header->AceType;
        ace.flags = header->AceFlags;
        // The allowed and denied entries (and their callback forms) share
        // this layout: the header, the mask, then the SID.
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE ||
            ace.type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || ace.type == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            ace.mask = allowed->Mask;
            ace.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
        }
        s.aces.push_back(std::move(ace));
    }
    return s;
}

std::optional<modules::Security> read_security(const std::wstring& path, std::wstring& error) {
    constexpr SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    std::vector<BYTE> descriptor(512);
    while (!GetFileSecurityW(path.c_str(), wanted, descriptor.data(), DWORD(descriptor.size()), &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
            error = error_text(GetLastError());
            return std::nullopt;
        }
        descriptor.resize(needed);
    }
    return security_of(descriptor.data(), error);
}

std::vector<modules::Module> loaded_modules(std::wstring& error, const SecurityReader& read) {
    std::vector<HMODULE> handles(256);
    DWORD needed = 0;
    for (;;) {
        if (!K32EnumProcessModules(GetCurrentProcess(), handles.data(), DWORD(handles.size() * sizeof(HMODULE)),
                                   &needed)) {
            error = error_text(GetLastError());
            return {};
        }
        if (needed <= handles.size() * sizeof(HMODULE)) break;
        handles.resize(needed / sizeof(HMODULE) + 16);
    }
    handles.resize(needed / sizeof(HMODULE));
    const std::vector<std::wstring> folders = system_folders();
    const HMODULE own = GetModuleHandleW(nullptr);
    const std::vector<std::wstring> own_folder{folder_of(module_path(own))};
    std::vector<modules::Module> found;
    for (HMODULE h : handles) {
        if (h == own) continue;
        modules::Module m;
        m.path = module_path(h);
        if (directly_in_folder(m.path, folders)) {
            m.place = modules::Place::system_folder;
        } else if (directly_in_folder(m.path, own_folder)) {
            m.place = modules::Place::own_folder;
        } else if (!m.path.empty()) {
            m.folder = read(folder_of(m.path), m.read_error);
            if (m.folder) m.file = read(m.path, m.read_error);
        }
        found.push_back(std::move(m));
    }
    return found;
}

modules::Findings module_findings(const SecurityReader& read) {
    std::wstring error;
    const std::vector<modules::Module> found = loaded_modules(error, read);
    return modules::findings(found, error);
}

}  // namespace smoke

// A stand-in for PelquinCmd.exe that the smoke program's tests start in its
// place. By default it does what the tool does (1 for -OpenLeaveMode, 0 for
// -CloseLeaveMode, nothing for any other line, exit code 0);
// PELQUIN_STANDIN, inherited through the smoke program, names the one way
// it misbehaves besides, so that each case shows the smoke program catches it.
#include <windows.h>

#include <sddl.h>

#include <cwchar>
#include <string>

#include "programs.h"

using namespace pelquin::test;

namespace {

HKEY open_power(REGSAM access) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, access | KEY_WOW64_64KEY, &key);
    return key;
}

void write(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    if (HKEY key = open_power(KEY_SET_VALUE)) {
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
}

void write_dword(const wchar_t* name, DWORD v) { write(name, REG_DWORD, &v, sizeof v); }

// Sets the part of the key's security that `sddl` gives.
void set_security(SECURITY_INFORMATION part, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    HKEY key = open_power(part == DACL_SECURITY_INFORMATION ? WRITE_DAC : WRITE_OWNER);
    if (key && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
        RegSetKeySecurity(key, part, sd);
        LocalFree(sd);
    }
    if (key) RegCloseKey(key);
}

// The command tail after the program's name, as the tool reads it.
const wchar_t* command_tail() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {}
        if (*p) ++p;
    } else {
        while (*p > L' ') ++p;
    }
    while (*p && *p <= L' ') ++p;
    return p;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) { return _wcsnicmp(text, prefix, wcslen(prefix)) == 0; }

// A process of its own that writes 1 a moment after the image has ended. It
// asks to leave the image's job first, as a detached helper would.
void start_late_writer() {
    wchar_t own[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(own) + L"\" --write-later";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(own, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB,
                       nullptr, nullptr, &startup, &process) ||
        CreateProcessW(own, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

}  // namespace

int wmain() {
    const wchar_t* tail = command_tail();
    if (starts_with(tail, L"--write-later")) {
        Sleep(1500);
        write_dword(value_name, 1);
        return 0;
    }
    wchar_t behaviour[32] = L"";
    GetEnvironmentVariableW(L"PELQUIN_STANDIN", behaviour, 32);
    const std::wstring how = behaviour;
    const bool open = starts_with(tail, L"-OpenLeaveMode");
    const bool close = starts_with(tail, L"-CloseLeaveMode");

    if (open && how == L"wrong-type") {
        // The bytes of a DWORD 1, stored as REG_BINARY.
        const BYTE one[] = {1, 0, 0, 0};
        write(value_name, REG_BINARY, one, sizeof one);
    } else if (open || how == L"always-one" || (how == L"no-switch-one" && !close)) {
        write_dword(value_name, 1);
    } else if (close) {
        write_dword(value_name, 0);
    }

    if (close && how == L"late-writer") start_late_writer();
    if (open && how == L"neighbour") {
        const wchar_t text[] = L"changed";
        write(neighbour_name, REG_SZ, text, sizeof text);
    }
    if (open && how == L"neighbour-tail") {
        // Its last letter only: the same length, the first bytes alike.
        const wchar_t text[] = L"left alonE";
        write(neighbour_name, REG_SZ, text, sizeof text);
    }
    if (open && how == L"delete-neighbour") {
        if (HKEY key = open_power(KEY_SET_VALUE)) {
            RegDeleteValueW(key, neighbour_name);
            RegCloseKey(key);
        }
    }
    if (open && how == L"new-value") write_dword(standin_value, 7);
    if (open && how == L"subkey") {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(power_path) + L"\\" + standin_subkey).c_str(), 0,
                            nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
    }
    if (open && how == L"security") set_security(DACL_SECURITY_INFORMATION, L"D:P(A;;KA;;;WD)(A;;KR;;;BU)");
    if (open && how == L"owner") set_security(OWNER_SECURITY_INFORMATION, L"O:SY");
    if (open && how == L"group") set_security(GROUP_SECURITY_INFORMATION, L"G:SY");
    if (open && how == L"crash") ExitProcess(0xC0000005);  // as an access violation ends a process
    if (close && how == L"delete-key") {
        // The smoke program's open handle then points at a deleted key, and
        // nothing can be put back.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, power_path, KEY_WOW64_64KEY, 0);
    }
    if (open && how == L"hang") {
        // Holds the key open and never ends.
        open_power(KEY_SET_VALUE);
        Sleep(INFINITE);
    }
    return 0;
}

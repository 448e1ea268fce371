// Sets and shows the state of the Power key that the refusal test compares:
// every value (name, type, bytes), the DACL and the last-write time. The
// test sets up a prefix of its own with it, takes the prefix's mark away,
// and shows that a sandbox-checked program left all of this as it was.
//   pelquin_power_key_state.exe show | set-dacl SDDL
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "programs.h"
#include "wine_sandbox.h"

namespace {

using pelquin::test::power_path;

int show() {
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE | READ_CONTROL, &key);
    if (rc != ERROR_SUCCESS) {
        std::printf("no key (error %ld)\n", rc);
        return 1;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[4096];
        DWORD name_size = 256, data_size = sizeof data, type = 0;
        rc = RegEnumValueW(key, i, name, &name_size, nullptr, &type, data, &data_size);
        if (rc != ERROR_SUCCESS) break;
        std::printf("value %ls type %lu:", name, type);
        for (DWORD b = 0; b < data_size; ++b) std::printf(" %02x", data[b]);
        std::printf("\n");
    }
    BYTE sd[1024];
    DWORD sd_size = sizeof sd;
    wchar_t* sddl = nullptr;
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd, &sd_size) == ERROR_SUCCESS &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &sddl, nullptr)) {
        std::printf("dacl %ls\n", sddl);
        LocalFree(sddl);
    } else {
        std::printf("dacl unreadable\n");
    }
    FILETIME written{};
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &written);
    std::printf("written %08lx%08lx\n", written.dwHighDateTime, written.dwLowDateTime);
    RegCloseKey(key);
    return 0;
}

int set_dacl(const wchar_t* text) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr)) return 1;
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        RegCloseKey(key);
    }
    LocalFree(sd);
    return rc == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelquin::test::inside_wine_sandbox(argc, argv)) return 2;
    if (argc == 2 && std::strcmp(argv[1], "show") == 0) return show();
    if (argc == 3 && std::strcmp(argv[1], "set-dacl") == 0) {
        const std::wstring sddl(argv[2], argv[2] + std::strlen(argv[2]));
        return set_dacl(sddl.c_str());
    }
    std::fprintf(stderr, "usage: pelquin_power_key_state.exe show | set-dacl SDDL\n");
    return 2;
}

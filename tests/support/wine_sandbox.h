// The guard of every Windows test program that changes machine state (the
// registry, the certificate stores): such a program runs only under Wine, in
// a prefix the build made for it. On a real Windows machine it would rewrite
// that machine's settings, so there it says why it stops and touches nothing.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pelquin::test {

// ntdll exports wine_get_version under Wine and on no Windows release.
// `--require-export=NAME` (consumed from argv) names a further ntdll export
// that must be there too: it can only make the check stricter, which is how
// a test shows the refusal without leaving Wine.
inline bool inside_wine_sandbox(int& argc, char** argv) {
    std::vector<std::string> required{"wine_get_version"};
    constexpr char option[] = "--require-export=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, sizeof option - 1) == 0) {
            required.emplace_back(argv[i] + sizeof option - 1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;

    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    for (const std::string& name : required) {
        if (ntdll == nullptr || GetProcAddress(ntdll, name.c_str()) == nullptr) {
            std::fprintf(stderr,
                         "%s: refusing to run: this test program changes the registry and "
                         "certificate stores, and runs only under Wine, in a prefix the build "
                         "made for it (ntdll.dll has no %s here). Nothing was changed.\n",
                         argc > 0 && argv[0] ? argv[0] : "test", name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace pelquin::test

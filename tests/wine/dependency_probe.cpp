// What Wine's loader does with a DLL planted beside a program when a system
// DLL pulls it in, and what the smoke program says when one is loaded: the
// smoke program's own signature check on this file, after some of its
// defences (dll_search.h), then its own module check.
//   dependency_probe.exe search-order | pinned
// search-order: the search order set to System32 and each DLL loaded from
// System32 by name, as on Windows that keeps dependencies there too.
// pinned: the system DLLs and their known dependencies loaded first, as the
// smoke program does. Prints the smoke program's NOT RUN line and exits 2
// when a module that the smoke program refuses is loaded, else exits 0;
// 3 for a bad argument.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dll_search.h"
#include "report.h"
#include "signature_check.h"

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    smoke::load_dlls_from_system32_only();
    if (std::strcmp(argv[1], "pinned") == 0) {
        smoke::pin_system_dlls();
    } else if (std::strcmp(argv[1], "search-order") != 0) {
        return 3;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    smoke::check_signature(self);
    const std::wstring refusal = smoke::module_findings().refusal;
    if (refusal.empty()) return 0;
    smoke::print(L"NOT RUN: " + refusal + L" Nothing was changed.\n");
    return 2;
}

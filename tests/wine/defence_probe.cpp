// Each of the smoke program's two defences against a planted powrprof.dll
// (dll_search.h), alone, with the other left out: in the smoke program one
// hides the other, so a test of the program alone shows neither.
//   defence_probe.exe none | loader | search-order
// none: a plain LoadLibraryW(L"powrprof.dll"), the control that loads a
// planted one. loader: the smoke program's load_powrprof(), without the
// search order set. search-order: the search order set as the smoke program
// sets it, then the same plain load, as a system DLL would make it on the
// program's behalf. Exit 0 when a powrprof.dll was loaded, 1 when not, 2 for
// a bad argument. The planted DLL leaves its mark file when it is loaded.
#include <windows.h>

#include <cstring>

#include "dll_search.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HMODULE powrprof = nullptr;
    if (std::strcmp(argv[1], "none") == 0) {
        powrprof = LoadLibraryW(L"powrprof.dll");
    } else if (std::strcmp(argv[1], "loader") == 0) {
        powrprof = smoke::load_powrprof();
    } else if (std::strcmp(argv[1], "search-order") == 0) {
        smoke::load_dlls_from_system32_only();
        powrprof = LoadLibraryW(L"powrprof.dll");
    } else {
        return 2;
    }
    if (!powrprof) return 1;
    FreeLibrary(powrprof);
    return 0;
}

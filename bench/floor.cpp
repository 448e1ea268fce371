// The fastest start an image like PelquinCmd can have: the same imports,
// loaded by the same loader, and nothing done before exiting.
#include "win32.h"

extern "C" [[noreturn]] void wWinMainCRTStartup() {
    // Read, never called: keeps the import table the same as PelquinCmd's,
    // since Wine spends about as long loading ADVAPI32 as starting a process.
    void* volatile imports[] = {
        reinterpret_cast<void*>(&RegOpenKeyExW),  reinterpret_cast<void*>(&RegSetValueExW),
        reinterpret_cast<void*>(&RegCloseKey),    reinterpret_cast<void*>(&GetCommandLineW),
        reinterpret_cast<void*>(&GetStartupInfoW),
    };
    (void)imports;
    ExitProcess(0);
}

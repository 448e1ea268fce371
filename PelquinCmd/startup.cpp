// The image's own Unicode start-up code, in place of a C runtime's: builds
// the command tail, calls wWinMain and ends the process with its result.
// The image is linked with -nostdlib, so anything that needs a C runtime
// fails to link instead of adding imports.
#include "command_line.h"
#include "main.h"
#include "win32.h"

// Provided by the linker at the image's base address, which is the module
// handle: no GetModuleHandleW import is needed for it.
extern "C" char __ImageBase;

extern "C" [[noreturn]] void wWinMainCRTStartup() {
    STARTUPINFOW info;
    info.cb = sizeof info;
    GetStartupInfoW(&info);
    const int show = (info.dwFlags & STARTF_USESHOWWINDOW) ? info.wShowWindow : SW_SHOWDEFAULT;

    // wWinMain takes a writable tail by the platform's convention; this one
    // only reads it.
    WCHAR* tail = const_cast<WCHAR*>(pelquin::command_tail(GetCommandLineW()));
    ExitProcess(static_cast<UINT>(
        wWinMain(reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr, tail, show)));
}

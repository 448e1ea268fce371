// Where this program's DLLs come from. Two defences, each enough alone
// against a DLL planted in the program's folder (a download folder, a
// share), where it would run with administrator rights: every later load
// searches System32 only, and powrprof.dll, the one DLL loaded by name, is
// loaded from System32 explicitly.
#pragma once

#include <windows.h>

namespace smoke {

// Every DLL loaded from now on (by this program or by a system DLL on its
// behalf) comes from System32, never from this program's folder. Looked up,
// not imported: Windows 7 without its update lacks it.
void load_dlls_from_system32_only();

// powrprof.dll from System32 (it is not a KnownDLL, so a static import would
// be looked up in this program's folder first), or null with GetLastError().
HMODULE load_powrprof();

}  // namespace smoke

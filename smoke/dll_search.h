// Where this program's DLLs come from. Two defences, each enough alone
// against a DLL planted in the program's folder (a download folder, a
// share), where it would run with administrator rights: every later load
// searches System32 only, and each DLL loaded by name (powrprof.dll for the
// power notes, wintrust.dll and crypt32.dll for the signature note) is loaded
// from System32 explicitly.
#pragma once

#include <windows.h>

namespace smoke {

// Every DLL loaded from now on (by this program or by a system DLL on its
// behalf) comes from System32, never from this program's folder. Looked up,
// not imported: Windows 7 without its update lacks it.
void load_dlls_from_system32_only();

// A DLL that is not a KnownDLL (powrprof.dll, wintrust.dll, crypt32.dll)
// from System32, with its own dependencies, or null with GetLastError(): a
// static import would be looked up in this program's folder first.
HMODULE load_from_system32(const wchar_t* name);

// powrprof.dll from System32, for the power notes.
HMODULE load_powrprof();

}  // namespace smoke

// Where this program's DLLs come from. Two defences, each enough alone
// against a DLL planted in the program's folder (a download folder, a
// share), where it would run with administrator rights: every later load
// searches System32 only, and each DLL loaded by name (powrprof.dll for the
// power notes, wintrust.dll and crypt32.dll for the signature note) is loaded
// from System32 explicitly.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

// A function of a loaded DLL as the type it is called with, or null when the
// DLL lacks it: every function this program looks up at run time comes
// through here. GetProcAddress's type is a placeholder; void (*)() converts
// to any other.
template <class Fn>
Fn bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Every DLL this program uses by name, and those they load later that are
// known (measured under Wine 8, which ignores the search order for a
// dependency of a system DLL: WinVerifyTrust loads imagehlp.dll, which
// imports dbghelp.dll; the chain engine loads cryptnet.dll), loaded from
// System32 and kept for the process's life, the dependencies first. A DLL
// already loaded is not searched for again, so a later load on the
// program's behalf cannot pick a copy planted beside it. Each that cannot be
// loaded is left to the module list below.
void pin_system_dlls();

// Whether `path` names a file directly in one of `folders` (any letter
// case): not in a subfolder of one, nor in a sibling folder whose name only
// starts with one's (C:\Windows\System32x).
bool directly_in_folder(const std::wstring& path, const std::vector<std::wstring>& folders);

// The modules loaded in this process that are neither its own image nor a
// file directly in a system folder: the Windows system directory
// (GetSystemDirectoryW) or, in a 32-bit process on 64-bit Windows, the
// 32-bit one (GetSystemWow64DirectoryW, SysWOW64). Their full paths, in load
// order; `error` is set instead when the list could not be read.
std::vector<std::wstring> modules_outside_system_folders(std::wstring& error);

// Why nothing may be tried, as a sentence, when a module in this process is
// not from the system folders (each named) or the list cannot be read; empty
// when all are. One from elsewhere runs with this program's rights and could
// fake any answer, the signature's included.
std::wstring foreign_module_refusal();

}  // namespace smoke

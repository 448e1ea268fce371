// Where this program's DLLs come from. Two defences, each enough alone
// against a DLL planted in the program's folder (a download folder, a
// share), where it would run with administrator rights: every later load
// searches System32 only, and each DLL loaded by name (powrprof.dll for the
// power notes, wintrust.dll and crypt32.dll for the signature note) is loaded
// from System32 explicitly. And a check of what was loaded all the same,
// each module judged by who could have put it where it lies.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "module_rule.h"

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

// A file's or folder's owner and DACL as Windows gives them
// (GetFileSecurityW), or nothing with `error` set.
std::optional<modules::Security> read_security(const std::wstring& path, std::wstring& error);

// The same from a security descriptor in hand (as GetFileSecurityW fills one).
std::optional<modules::Security> security_of(PSECURITY_DESCRIPTOR descriptor, std::wstring& error);

// How each module's folder and file security is read: read_security, or a
// test's stand-in for a security that the platform cannot give a folder.
using SecurityReader = std::function<std::optional<modules::Security>(const std::wstring& path, std::wstring& error)>;

// The modules loaded in this process other than its own image, in load
// order, each with where it lies (directly in a system folder: the Windows
// system directory, GetSystemDirectoryW, or in a 32-bit process on 64-bit
// Windows the 32-bit one, GetSystemWow64DirectoryW; directly in this
// program's own folder; elsewhere) and, for one elsewhere, its folder's and
// its own security. `error` is set instead when the list could not be read.
std::vector<modules::Module> loaded_modules(std::wstring& error, const SecurityReader& read = read_security);

// The rule (module_rule.h) on the modules loaded now: why nothing may be
// tried, if so, and the modules to list under the table. A module refused
// runs with this program's rights and could fake any answer, the
// signature's included.
modules::Findings module_findings(const SecurityReader& read = read_security);

}  // namespace smoke

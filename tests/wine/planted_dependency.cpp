// A DLL to plant beside a program under the name of a system DLL that a
// system DLL pulls in (dbghelp.dll, imagehlp.dll, cryptnet.dll, ...), as an
// attacker would leave one in a download folder. Loaded, it leaves the mark
// file "planted-NAME-was-loaded" beside itself (NAME: the file's own name),
// so a test sees which copy a program loaded. It exports what Wine's
// wintrust.dll calls in imagehlp.dll, each failing, so a program that loaded
// it goes on to say so; Wine binds any other import to a stub.
#include <windows.h>

#include <string>

#include "planted_dll.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        std::wstring name(path, n);
        name = name.substr(name.find_last_of(L"\\/") + 1);
        pelquin::test::leave_mark(self, (L"planted-" + name + L"-was-loaded").c_str());
    }
    return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI ImageEnumerateCertificates(HANDLE, WORD, DWORD* count, DWORD*, DWORD) {
    if (count) *count = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ImageGetCertificateHeader(HANDLE, DWORD, void*) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
extern "C" __declspec(dllexport) BOOL WINAPI ImageGetCertificateData(HANDLE, DWORD, void*, DWORD*) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

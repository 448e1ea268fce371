// A wintrust.dll planted beside a program, as an attacker would leave one in
// a download folder: loading it leaves a mark file beside it, so a test sees
// whether the program loaded it. Its WinVerifyTrust calls every file trusted.
#include <windows.h>

#include "planted_dll.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) pelquin::test::leave_mark(self, L"planted-wintrust-was-loaded");
    return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI WinVerifyTrust(HWND, GUID*, void*) { return 0; }
extern "C" __declspec(dllexport) void* WINAPI WTHelperProvDataFromStateData(HANDLE) { return nullptr; }
extern "C" __declspec(dllexport) void* WINAPI WTHelperGetProvSignerFromChain(void*, DWORD, BOOL, DWORD) {
    return nullptr;
}

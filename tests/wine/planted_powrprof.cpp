// A powrprof.dll planted beside a program, as an attacker would leave one in
// a download folder: loading it leaves a mark file beside it, so a test sees
// whether the program loaded it. It exports what a static import of the
// smoke program's power calls would need, and answers nothing.
#include <windows.h>

#include "planted_dll.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) pelquin::test::leave_mark(self, L"planted-powrprof-was-loaded");
    return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI CallNtPowerInformation(int, void*, ULONG, void*, ULONG) {
    return LONG(0xC0000002);  // STATUS_NOT_IMPLEMENTED
}

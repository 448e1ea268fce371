// A powrprof.dll planted beside a program, as an attacker would leave one in
// a download folder: loading it leaves a mark file beside it, so a test sees
// whether the program loaded it. It exports what a static import of the
// smoke program's power calls would need, and answers nothing.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        std::wstring mark(path, n);
        mark.resize(mark.find_last_of(L"\\/") + 1);
        mark += L"planted-powrprof-was-loaded";
        const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI CallNtPowerInformation(int, void*, ULONG, void*, ULONG) {
    return LONG(0xC0000002);  // STATUS_NOT_IMPLEMENTED
}

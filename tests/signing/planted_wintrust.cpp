// A wintrust.dll planted beside a program, as an attacker would leave one in
// a download folder: loading it leaves a mark file beside it, so a test sees
// whether the program loaded it. Its WinVerifyTrust calls every file trusted.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        std::wstring mark(path, n);
        mark.resize(mark.find_last_of(L"\\/") + 1);
        mark += L"planted-wintrust-was-loaded";
        const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI WinVerifyTrust(HWND, GUID*, void*) { return 0; }
extern "C" __declspec(dllexport) void* WINAPI WTHelperProvDataFromStateData(HANDLE) { return nullptr; }
extern "C" __declspec(dllexport) void* WINAPI WTHelperGetProvSignerFromChain(void*, DWORD, BOOL, DWORD) {
    return nullptr;
}

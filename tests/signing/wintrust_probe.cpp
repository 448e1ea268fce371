// The wintrust planting test's control: a program that imports wintrust.dll
// statically, as the smoke program must not. Run beside a planted
// wintrust.dll with native DLLs preferred, it loads the planted one, which
// shows the test's setup would catch such an import.
#include <windows.h>
#include <wintrust.h>

int main() {
    GUID action{};
    WINTRUST_DATA data{};
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data) == 0 ? 0 : 1;
}

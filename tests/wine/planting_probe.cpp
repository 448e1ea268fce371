// The planting test's control: a program that imports powrprof.dll
// statically, as the smoke program must not. Run beside a planted
// powrprof.dll with native DLLs preferred, it loads the planted one, which
// shows the test's setup would catch such an import.
#include <windows.h>

#include <powrprof.h>

int main() {
    SYSTEM_POWER_CAPABILITIES caps{};
    return CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &caps, sizeof caps) == 0 ? 0 : 1;
}

// The tool's only effect on the machine: one REG_DWORD in the power settings.
#include "away_mode.h"

#include "win32.h"

void write_away_mode(std::uint32_t value) {
    HKEY key;
    // Open, never create: the key belongs to the operating system, and a
    // system without it has no away mode to switch. KEY_ALL_ACCESS makes the
    // open fail, and so write nothing, for callers without full rights.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power",
                      0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return;
    }
    // REG_DWORD data is little-endian; both targets are, so the value's own
    // bytes are the data. A failed set has nobody to report to.
    const DWORD data = value;
    RegSetValueExW(key, u"AwayModeEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                   sizeof data);
    RegCloseKey(key);
}

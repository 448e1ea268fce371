// The power notes. powrprof.dll is not a KnownDLL: a static import would be
// looked up in this program's own folder first, and a file of that name
// planted there (a download folder, a share) would run with administrator
// rights. So it is loaded from System32 alone and called through pointers.
#include "power_notes.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "report.h"

namespace smoke {

namespace {

// The plan setting "Allow away mode policy" in the sleep subgroup.
constexpr GUID sleep_subgroup = {0x238c9fa8, 0x0aad, 0x41ed, {0x83, 0xf4, 0x97, 0xbe, 0x24, 0x2c, 0x8f, 0x20}};
constexpr GUID away_mode_policy = {0x25dfa149, 0x5dd1, 0x4736, {0xb5, 0xab, 0xe8, 0xa3, 0x7b, 0x5b, 0x81, 0x87}};

constexpr int system_power_capabilities = 4;  // POWER_INFORMATION_LEVEL SystemPowerCapabilities

using CallNtPowerInformationFn = LONG(WINAPI*)(int, void*, ULONG, void*, ULONG);
using PowerGetActiveSchemeFn = DWORD(WINAPI*)(HKEY, GUID**);
using PowerReadValueIndexFn = DWORD(WINAPI*)(HKEY, const GUID*, const GUID*, const GUID*, DWORD*);

// Older MinGW headers name AoAc (S0 low-power idle) a spare byte; on every
// version it is the third byte after FastSystemS4 (Hiberboot and
// WakeAlarmPresent come first).
constexpr std::size_t aoac_offset = offsetof(SYSTEM_POWER_CAPABILITIES, FastSystemS4) + 3;

HMODULE load_powrprof() {
    if (HMODULE m = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return m;
    if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
    // Windows 7 without the update that brought LOAD_LIBRARY_SEARCH_*: the
    // file's full path in System32 instead.
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH - 16);
    if (n == 0 || n >= MAX_PATH - 16) return nullptr;
    std::wcscat(path, L"\\powrprof.dll");
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

std::wstring status_text(LONG status) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// GetProcAddress's type is a placeholder; void (*)() converts to any other.
template <class Fn>
Fn function(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const wchar_t* on_off(DWORD v) { return v ? L"on" : L"off"; }

}  // namespace

std::vector<std::wstring> away_mode_notes() {
    std::vector<std::wstring> notes;
    const HMODULE powrprof = load_powrprof();
    if (!powrprof) {
        notes.push_back(L"powrprof.dll could not be loaded from System32 (" + system_message(GetLastError()) +
                        L"): sleep states and power plan unknown.");
        notes.push_back(L"Whether Windows will use away mode here is unknown.");
        return notes;
    }
    const auto call_nt_power_information =
        function<CallNtPowerInformationFn>(powrprof, "CallNtPowerInformation");
    const auto get_active_scheme =
        function<PowerGetActiveSchemeFn>(powrprof, "PowerGetActiveScheme");
    const auto read_ac = function<PowerReadValueIndexFn>(powrprof, "PowerReadACValueIndex");
    const auto read_dc = function<PowerReadValueIndexFn>(powrprof, "PowerReadDCValueIndex");

    // Sleep states.
    bool states_known = false, s3 = false, aoac = false;
    if (!call_nt_power_information) {
        notes.push_back(L"Sleep states: unknown (powrprof.dll has no CallNtPowerInformation).");
    } else {
        BYTE caps[sizeof(SYSTEM_POWER_CAPABILITIES)] = {};
        const LONG status = call_nt_power_information(system_power_capabilities, nullptr, 0, caps, sizeof caps);
        if (status != 0) {
            notes.push_back(L"Sleep states: unknown (CallNtPowerInformation returned " + status_text(status) + L").");
        } else {
            states_known = true;
            s3 = caps[offsetof(SYSTEM_POWER_CAPABILITIES, SystemS3)] != 0;
            aoac = caps[aoac_offset] != 0;
            notes.push_back(std::wstring(L"Sleep states: S3 (traditional sleep) ") +
                            (s3 ? L"available" : L"not available") + L", S0 low-power idle (Modern Standby) " +
                            (aoac ? L"yes" : L"no") + L".");
        }
    }

    // The active plan's "Allow away mode policy".
    bool policy_known = false;
    DWORD ac = 0, dc = 0;
    if (!get_active_scheme) {
        notes.push_back(L"Power plan: unknown (powrprof.dll has no PowerGetActiveScheme).");
    } else {
        GUID* scheme = nullptr;
        const DWORD rc = get_active_scheme(nullptr, &scheme);
        if (rc != ERROR_SUCCESS) {
            notes.push_back(L"Power plan: the active plan could not be read (PowerGetActiveScheme: " +
                            system_message(rc) + L").");
        } else if (!read_ac || !read_dc) {
            notes.push_back(std::wstring(L"Power plan: unknown (powrprof.dll has no ") +
                            (!read_ac ? L"PowerReadACValueIndex" : L"PowerReadDCValueIndex") + L").");
        } else {
            const DWORD rc_ac = read_ac(nullptr, scheme, &sleep_subgroup, &away_mode_policy, &ac);
            const DWORD rc_dc = read_dc(nullptr, scheme, &sleep_subgroup, &away_mode_policy, &dc);
            if (rc_ac != ERROR_SUCCESS || rc_dc != ERROR_SUCCESS) {
                notes.push_back(L"Power plan: \"Allow away mode policy\" could not be read (" +
                                system_message(rc_ac != ERROR_SUCCESS ? rc_ac : rc_dc) + L").");
            } else {
                policy_known = true;
                notes.push_back(std::wstring(L"Power plan: \"Allow away mode policy\" is ") + on_off(ac) +
                                L" on AC power, " + on_off(dc) + L" on battery.");
            }
        }
        // The scheme's GUID is allocated for the caller, to be freed with LocalFree.
        if (scheme) LocalFree(scheme);
    }
    FreeLibrary(powrprof);

    // The plain answer. Away mode is a form of sleep: without S3, or on a
    // Modern Standby machine, Windows does not use it whatever the value says.
    std::wstring answer;
    if (states_known && aoac) {
        answer = L"Windows will NOT use away mode here: this machine uses Modern Standby (S0 low-power idle).";
    } else if (states_known && !s3) {
        answer = L"Windows will NOT use away mode here: this machine has no S3 sleep.";
    } else if (!states_known) {
        answer = L"Whether Windows will use away mode here is unknown: the sleep states could not be read.";
    } else if (!policy_known) {
        answer = L"Whether Windows will use away mode here is unknown: the power plan could not be read.";
    } else if (ac && dc) {
        answer = L"Windows will use away mode here when AwayModeEnabled is 1, on AC power and on battery.";
    } else if (ac || dc) {
        answer = std::wstring(L"Windows will use away mode here when AwayModeEnabled is 1, only ") +
                 (ac ? L"on AC power" : L"on battery") + L": the plan does not allow it " +
                 (ac ? L"on battery." : L"on AC power.");
    } else {
        answer = L"Windows will NOT use away mode here: the active power plan does not allow it.";
    }
    notes.push_back(answer);
    return notes;
}

}  // namespace smoke

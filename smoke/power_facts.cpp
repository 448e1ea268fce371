// The power facts' reads, through powrprof.dll from System32 (dll_search.h)
// and function pointers.
#include "power_facts.h"

#include <windows.h>

#include <cstddef>

#include "dll_search.h"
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

SleepStates read_sleep_states(HMODULE powrprof) {
    SleepStates s;
    const auto call = bind<CallNtPowerInformationFn>(powrprof, "CallNtPowerInformation");
    if (!call) {
        s.read = SleepStates::Read::no_function;
        return s;
    }
    BYTE caps[sizeof(SYSTEM_POWER_CAPABILITIES)] = {};
    const LONG status = call(system_power_capabilities, nullptr, 0, caps, sizeof caps);
    if (status != 0) {
        s.status = static_cast<unsigned long>(status);
        return s;
    }
    s.read = SleepStates::Read::done;
    s.s3 = caps[offsetof(SYSTEM_POWER_CAPABILITIES, SystemS3)] != 0;
    s.aoac = caps[aoac_offset] != 0;
    return s;
}

AwayModePolicy read_policy(HMODULE powrprof) {
    AwayModePolicy p;
    const auto get_active_scheme = bind<PowerGetActiveSchemeFn>(powrprof, "PowerGetActiveScheme");
    const auto read_ac = bind<PowerReadValueIndexFn>(powrprof, "PowerReadACValueIndex");
    const auto read_dc = bind<PowerReadValueIndexFn>(powrprof, "PowerReadDCValueIndex");
    if (!get_active_scheme) {
        p.read = AwayModePolicy::Read::no_function;
        p.detail = L"PowerGetActiveScheme";
        return p;
    }
    GUID* scheme = nullptr;
    const DWORD rc = get_active_scheme(nullptr, &scheme);
    if (rc != ERROR_SUCCESS) {
        p.read = AwayModePolicy::Read::no_plan;
        p.detail = system_message(rc);
    } else if (!read_ac || !read_dc) {
        p.read = AwayModePolicy::Read::no_function;
        p.detail = !read_ac ? L"PowerReadACValueIndex" : L"PowerReadDCValueIndex";
    } else {
        DWORD ac = 0, dc = 0;
        const DWORD rc_ac = read_ac(nullptr, scheme, &sleep_subgroup, &away_mode_policy, &ac);
        const DWORD rc_dc = read_dc(nullptr, scheme, &sleep_subgroup, &away_mode_policy, &dc);
        if (rc_ac != ERROR_SUCCESS || rc_dc != ERROR_SUCCESS) {
            p.detail = system_message(rc_ac != ERROR_SUCCESS ? rc_ac : rc_dc);
        } else {
            p.read = AwayModePolicy::Read::done;
            p.ac = ac != 0;
            p.dc = dc != 0;
        }
    }
    // The scheme's GUID is allocated for the caller, to be freed with LocalFree.
    if (scheme) LocalFree(scheme);
    return p;
}

}  // namespace

PowerFacts read_power_facts() {
    PowerFacts facts;
    const HMODULE powrprof = load_powrprof();
    if (!powrprof) {
        facts.not_loaded = system_message(GetLastError());
        return facts;
    }
    facts.states = read_sleep_states(powrprof);
    facts.policy = read_policy(powrprof);
    FreeLibrary(powrprof);
    return facts;
}

}  // namespace smoke

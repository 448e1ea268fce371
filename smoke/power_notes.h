// The power notes' wording: what the reads of the sleep states and of the
// power plan found (power_facts.h), or why they found nothing, and the plain
// answer that follows. Free of Windows, so that each answer, including those
// for reads that fail only on some machines, is tested natively from a table.
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include "power_facts.h"

namespace smoke {

// Lines to print under the table, the last one saying plainly whether
// Windows will use away mode here. A read that fails is said so, never
// shown as a value.
inline std::vector<std::wstring> power_notes(const PowerFacts& f) {
    if (!f.not_loaded.empty()) {
        return {L"powrprof.dll could not be loaded from System32 (" + f.not_loaded +
                    L"): sleep states and power plan unknown.",
                L"Whether Windows will use away mode here is unknown."};
    }
    std::vector<std::wstring> notes;
    const SleepStates& s = f.states;
    switch (s.read) {
    case SleepStates::Read::no_function:
        notes.push_back(L"Sleep states: unknown (powrprof.dll has no CallNtPowerInformation).");
        break;
    case SleepStates::Read::failed: {
        wchar_t status[16];
        std::swprintf(status, 16, L"0x%08lX", s.status);
        notes.push_back(std::wstring(L"Sleep states: unknown (CallNtPowerInformation returned ") + status + L").");
        break;
    }
    case SleepStates::Read::done:
        notes.push_back(std::wstring(L"Sleep states: S3 (traditional sleep) ") +
                        (s.s3 ? L"available" : L"not available") + L", S0 low-power idle (Modern Standby) " +
                        (s.aoac ? L"yes" : L"no") + L".");
        break;
    }
    const AwayModePolicy& p = f.policy;
    auto on_off = [](bool on) { return on ? L"on" : L"off"; };
    switch (p.read) {
    case AwayModePolicy::Read::no_function:
        notes.push_back(L"Power plan: unknown (powrprof.dll has no " + p.detail + L").");
        break;
    case AwayModePolicy::Read::no_plan:
        notes.push_back(L"Power plan: the active plan could not be read (PowerGetActiveScheme: " + p.detail + L").");
        break;
    case AwayModePolicy::Read::failed:
        notes.push_back(L"Power plan: \"Allow away mode policy\" could not be read (" + p.detail + L").");
        break;
    case AwayModePolicy::Read::done:
        notes.push_back(std::wstring(L"Power plan: \"Allow away mode policy\" is ") + on_off(p.ac) +
                        L" on AC power, " + on_off(p.dc) + L" on battery.");
        break;
    }

    // Away mode is a form of sleep: without S3, or on a Modern Standby
    // machine, Windows does not use it whatever the value says.
    const bool states_known = s.read == SleepStates::Read::done;
    if (states_known && s.aoac) {
        notes.push_back(L"Windows will NOT use away mode here: this machine uses Modern Standby (S0 low-power idle).");
    } else if (states_known && !s.s3) {
        notes.push_back(L"Windows will NOT use away mode here: this machine has no S3 sleep.");
    } else if (!states_known) {
        notes.push_back(L"Whether Windows will use away mode here is unknown: the sleep states could not be read.");
    } else if (p.read != AwayModePolicy::Read::done) {
        notes.push_back(L"Whether Windows will use away mode here is unknown: the power plan could not be read.");
    } else if (p.ac && p.dc) {
        notes.push_back(L"Windows will use away mode here when AwayModeEnabled is 1, on AC power and on battery.");
    } else if (p.ac || p.dc) {
        notes.push_back(std::wstring(L"Windows will use away mode here when AwayModeEnabled is 1, only ") +
                        (p.ac ? L"on AC power" : L"on battery") + L": the plan does not allow it " +
                        (p.ac ? L"on battery." : L"on AC power."));
    } else {
        notes.push_back(L"Windows will NOT use away mode here: the active power plan does not allow it.");
    }
    return notes;
}

}  // namespace smoke

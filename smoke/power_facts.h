// What this machine says about away mode, in facts: its sleep states and
// the active power plan's "Allow away mode policy", or why each could not be
// read. Windows-free, so that the notes' words (power_notes.h) are tested
// natively from a table; read_power_facts() is the one part that calls
// Windows (power_facts.cpp). Notes only; they never change the verdict or the
// exit code.
#pragma once

#include <string>

namespace smoke {

struct SleepStates {
    enum class Read { done, no_function, failed } read = Read::failed;
    unsigned long status = 0;  // what CallNtPowerInformation returned, when it failed
    bool s3 = false;           // traditional sleep
    bool aoac = false;         // S0 low-power idle (Modern Standby)
};

struct AwayModePolicy {
    // no_plan: the active plan could not be read; failed: the setting could not.
    enum class Read { done, no_function, no_plan, failed } read = Read::failed;
    std::wstring detail;  // the missing function's name, or the system's message
    bool ac = false;      // allowed on AC power
    bool dc = false;      // allowed on battery
};

struct PowerFacts {
    std::wstring not_loaded;  // empty when powrprof.dll was loaded, else the system's message
    SleepStates states;
    AwayModePolicy policy;
};

// What this machine says, through powrprof.dll loaded from System32 only.
PowerFacts read_power_facts();

}  // namespace smoke

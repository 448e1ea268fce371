// Whether Windows will act on AwayModeEnabled on this machine: its sleep
// states and the active power plan's "Allow away mode policy", read here and
// worded by power_wording.h. Notes only; they never change the verdict or
// the exit code.
#pragma once

#include "power_wording.h"

namespace smoke {

// What this machine says, through powrprof.dll loaded from System32 only.
PowerFacts read_power_facts();

}  // namespace smoke

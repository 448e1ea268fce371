// Whether Windows will act on AwayModeEnabled on this machine: its sleep
// states and the active power plan's "Allow away mode policy". Notes only;
// they never change the verdict or the exit code.
#pragma once

#include <string>
#include <vector>

namespace smoke {

// Lines to print under the table, the last one saying plainly whether
// Windows will use away mode here. A read that fails is said so.
std::vector<std::wstring> away_mode_notes();

}  // namespace smoke

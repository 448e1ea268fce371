// The away-mode writer: stores the away-mode value where the system's power
// management reads it.
#pragma once

#include <cstdint>

// Sets HKLM\...\Session Manager\Power\AwayModeEnabled to `value` (1 on,
// 0 off). Failures are silent by design: the caller never learns of them.
void write_away_mode(std::uint32_t value);

// The tool's decision logic: where the command tail starts, and which switch
// it begins with. Platform-free, so it builds natively for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelquin {

// One row of the switch table: the switch text, its length in UTF-16 code
// units, and the away-mode value it stands for.
struct Switch {
    const char16_t* text;
    std::size_t length;
    std::uint32_t away_mode;
};

// The command tail of a process command line: the line without the program
// name and the blanks after it. A null line counts as empty. The result
// points into `line` (or at a static empty string) and is never null.
const char16_t* command_tail(const char16_t* line);

// The first row of the switch table that `tail` begins with, ignoring the
// case of ASCII letters only; null when none does. Never reads past the
// tail's terminating NUL.
const Switch* find_switch(const char16_t* tail);

}  // namespace pelquin

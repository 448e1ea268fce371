// The Power key's state in words a person can act on: values, the key's
// security, each difference between two states, and the command that sets
// a value back by hand.
#pragma once

#include <string>
#include <vector>

#include "key_state.h"

namespace smoke {

// "absent", REG_DWORD 0x00000001, REG_SZ "abc", REG_BINARY 01 02 ... (7 bytes), ...
std::wstring describe(const Value* value);
// The security descriptor in SDDL, or its size and bytes if it cannot be converted.
std::wstring describe_security(const std::vector<BYTE>& security);

// The exact data of a value and a command that sets it back from an elevated
// prompt: a reg add (or reg delete for a value that was absent) line, and the
// type and bytes in hex for types reg.exe cannot write.
std::wstring how_to_set_back(const wchar_t* name, const Value* found);

// A difference in words.
struct Change {
    std::wstring what;    // "value PelquinTestNeighbour", "the key's security", ...
    std::wstring before;
    std::wstring after;
    std::wstring fix;     // what to do by hand to set it back
};
Change worded(const Difference& difference, const KeyState& before, const KeyState& after);

// Every difference other than in AwayModeEnabled, worded.
std::vector<Change> changes_besides_away_mode(const KeyState& before, const KeyState& after);

}  // namespace smoke

// The Power key as the smoke test sees it: every value, the subkeys' names
// and the key's security, captured whole so that any change an image makes
// shows, and the one value the test may write put back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace smoke {

inline constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t power_shown[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t away_mode[] = L"AwayModeEnabled";

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }
};

Value dword_value(const wchar_t* name, DWORD v);

struct KeyState {
    std::vector<Value> values;          // in the order the registry lists them
    std::vector<std::wstring> subkeys;  // names only
    std::vector<BYTE> security;         // owner, group and DACL, self-relative

    // The value of that name (names are case-insensitive), or null if absent.
    const Value* find(const wchar_t* name) const;
};

// Reads the whole state; the key needs KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS
// and READ_CONTROL. Returns a Win32 error code.
LONG read_key_state(HKEY key, KeyState& state);

// One difference other than AwayModeEnabled, in words a person can act on.
struct Change {
    std::wstring what;    // "value PelquinTestNeighbour", "the key's security", ...
    std::wstring before;
    std::wstring after;
    std::wstring fix;     // what to do by hand to set it back
};
std::vector<Change> changes_besides_away_mode(const KeyState& before, const KeyState& after);

// "absent", REG_DWORD 0x00000001, REG_SZ "abc", REG_BINARY 01 02 ... (7 bytes), ...
std::wstring describe(const Value* value);
// The security descriptor in SDDL, or its size and bytes if it cannot be converted.
std::wstring describe_security(const std::vector<BYTE>& security);

// Writes AwayModeEnabled back as found (deletes it if it was absent).
LONG put_back(HKEY key, const Value* found);

// The exact data of a value and a command that sets it back from an elevated
// prompt: a reg add (or reg delete for a value that was absent) line, and the
// type and bytes in hex for types reg.exe cannot write.
std::wstring how_to_set_back(const wchar_t* name, const Value* found);

}  // namespace smoke

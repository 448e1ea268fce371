// The Power key as the smoke test sees it: every value, the subkeys' names
// and the key's owner, group and DACL, captured whole and compared whole so
// that any change an image makes shows, and the one value the test may
// write put back. How a state is worded for people is key_wording.h's.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace smoke {

inline constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t power_shown[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t away_mode[] = L"AwayModeEnabled";

// What of the key's security is captured and compared.
inline constexpr SECURITY_INFORMATION security_parts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Registry names, of values and of keys, are case-insensitive.
bool same_name(const std::wstring& a, const std::wstring& b);

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;

    // Same name (in any letter case), same type and every byte the same.
    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }
};

Value dword_value(const wchar_t* name, DWORD v);

// Whether two values, each possibly absent, are the same.
bool same_value(const Value* a, const Value* b);

struct KeyState {
    std::vector<Value> values;          // in the order the registry lists them
    std::vector<std::wstring> subkeys;  // names only
    std::vector<BYTE> security;         // owner, group and DACL, self-relative

    // The value of that name (in any letter case), or null if absent.
    const Value* find(const wchar_t* name) const;
};

// One way two states differ.
struct Difference {
    enum class Kind { value, subkey_added, subkey_removed, security };
    Kind kind;
    std::wstring name;            // the value's or subkey's name; empty for the security
    std::optional<Value> before;  // a value's, when it was there
    std::optional<Value> after;
};

// Every difference between two states, except in the value named `except`
// (null: none is excepted). Values and subkeys are matched by name in any
// order; a value differs in its type or any byte of its data.
std::vector<Difference> differences(const KeyState& before, const KeyState& after, const wchar_t* except);

// Opens the Power key where the system reads it (KEY_WOW64_64KEY; ignored on
// a 32-bit system), only if this account has the full access the image
// needs, and then with no more than the test itself uses. ERROR_ACCESS_DENIED
// when full access is not granted, even though less would be.
LONG open_power_key(HKEY& key);

// Reads the whole state; the key needs KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS
// and READ_CONTROL. Returns a Win32 error code.
LONG read_key_state(HKEY key, KeyState& state);

// Writes AwayModeEnabled back as found (deletes it if it was absent).
LONG put_back(HKEY key, const Value* found);

}  // namespace smoke

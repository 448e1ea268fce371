// Capturing, comparing and restoring the Power key's state.
#include "key_state.h"

#include <cwchar>

namespace smoke {

// Takes whole snapshots of one registry key and finds what changed between two of them. A caller
// gets the handle from open_power_key, fills a KeyState through read_key_state before and after a
// change, and hands both to differences. The reading helpers return Win32 codes and the comparing
// functions touch no registry. Names are matched without regard to letter case throughout, through
// same_name. put_back is the one function here that writes, and it writes a single fixed value.
bool same_name(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

bool Value::operator==(const Value& o) const { return same_name(name, o.name) && type == o.type && data == o.data; }

// The bytes go in lowest first, as REG_DWORD stores them, so 0x12345678 becomes 78 56 34 12 and
// compares equal to data read from the registry.
Value dword_value(const wchar_t* name, DWORD v) {
    return {name, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

// When either pointer is null the pointers themselves are compared, so two absent values are the
// same and an absent one differs from any present one.
bool same_value(const Value* a, const Value* b) { return a && b ? *a == *b : a == b; }

// The pointer leads into this state's own vector, so it is good only while the state lives and its
// values are not changed.
const Value* KeyState::find(const wchar_t* name) const {
    for (const Value& v : values) {
        if (same_name(v.name, name)) return &v;
    }
    return nullptr;
}

namespace {

LONG read_values(HKEY key, std::vector<Value>& values) {
    DWORD count = 0, name_max = 0, data_max = 0;
    LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &name_max,
                               &data_max, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The reported name length leaves out the terminating NUL, which RegEnumValueW needs room for.
    std::vector<wchar_t> name(name_max + 2);
    std::vector<BYTE> data(data_max + 2);
    for (DWORD i = 0;; ++i) {
        // Both sizes are set again each round because the call overwrites them with the lengths of
        // the value it returned.
        DWORD name_size = DWORD(name.size()), data_size = DWORD(data.size()), type = 0;
        rc = RegEnumValueW(key, i, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc == ERROR_MORE_DATA) {
            // The key grew since it was measured: measure again and start over.
            values.clear();
            return read_values(key, values);
        }
        if (rc != ERROR_SUCCESS) return rc;
        values.push_back({std::wstring(name.data(), name_size), type,
                          std::vector<BYTE>(data.begin(), data.begin() + data_size)});
    }
}

LONG read_subkeys(HKEY key, std::vector<std::wstring>& subkeys) {
    wchar_t name[256];  // the longest key name the registry allows is 255
    for (DWORD i = 0;; ++i) {
        DWORD size = 256;
        const LONG rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        subkeys.emplace_back(name, size);
    }
}

LONG read_security(HKEY key, std::vector<BYTE>& security) {
    DWORD size = 256;
    // A descriptor larger than the buffer makes the call report the size it needs, and the next
    // round allocates that much. Asking again only when the size has grown keeps a repeated error
    // from looping forever.
    for (;;) {
        security.assign(size, 0);
        const LONG rc = RegGetKeySecurity(key, security_parts, security.data(), &size);
        if (rc == ERROR_INSUFFICIENT_BUFFER && size > security.size()) continue;
        if (rc != ERROR_SUCCESS) return rc;
        security.resize(size);
        return ERROR_SUCCESS;
    }
}

bool has(const std::vector<std::wstring>& names, const std::wstring& name) {
    for (const std::wstring& n : names) {
        if (same_name(n, name)) return true;
    }
    return false;
}

}  // namespace

// The first pass finds changed and removed values, the second only added ones, so a changed value
// is reported once. A value going from 1 to 0 carries both sides; a removed one has an empty
// after, an added one an empty before.
std::vector<Difference> differences(const KeyState& before, const KeyState& after, const wchar_t* except) {
    std::vector<Difference> found;
    auto excepted = [&](const std::wstring& name) { return except && same_name(name, except); };
    auto copy = [](const Value* v) { return v ? std::optional<Value>(*v) : std::nullopt; };
    for (const Value& was : before.values) {
        if (excepted(was.name)) continue;
        const Value* now = after.find(was.name.c_str());
        if (!same_value(&was, now)) found.push_back({Difference::Kind::value, was.name, was, copy(now)});
    }
    for (const Value& now : after.values) {
        if (excepted(now.name) || before.find(now.name.c_str())) continue;
        found.push_back({Difference::Kind::value, now.name, std::nullopt, now});
    }
    for (const std::wstring& name : before.subkeys) {
        if (!has(after.subkeys, name)) found.push_back({Difference::Kind::subkey_removed, name, {}, {}});
    }
    for (const std::wstring& name : after.subkeys) {
        if (!has(before.subkeys, name)) found.push_back({Difference::Kind::subkey_added, name, {}, {}});
    }
    // Descriptors are compared byte for byte, and the difference carries neither; the caller still
    // has both states.
    if (before.security != after.security) found.push_back({Difference::Kind::security, L"", {}, {}});
    return found;
}

LONG open_power_key(HKEY& key) {
    // The image opens the key with KEY_ALL_ACCESS, with the rights of
    // whoever starts it; this program starts it with its own.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // The first handle only proves that full access is granted. The caller must close the second
    // one, which is valid only on ERROR_SUCCESS.
    RegCloseKey(key);
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0,
                         KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS | READ_CONTROL | KEY_WOW64_64KEY,
                         &key);
}

// Old contents are dropped first and reading stops at the first error, so after a failure the
// state may be partly filled and must not be compared.
LONG read_key_state(HKEY key, KeyState& state) {
    state = KeyState{};
    LONG rc = read_values(key, state.values);
    if (rc == ERROR_SUCCESS) rc = read_subkeys(key, state.subkeys);
    if (rc == ERROR_SUCCESS) rc = read_security(key, state.security);
    return rc;
}

LONG put_back(HKEY key, const Value* found) {
    if (!found) {
        // A value that is already gone counts as put back, so repeating the call does no harm.
        const LONG rc = RegDeleteValueW(key, away_mode);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return RegSetValueExW(key, away_mode, 0, found->type, found->data.data(), DWORD(found->data.size()));
}

}  // namespace smoke

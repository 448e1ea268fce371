// Capturing, comparing, describing and restoring the Power key's state.
#include "key_state.h"

#include <sddl.h>

#include <cwchar>

namespace smoke {

bool Value::operator==(const Value& o) const {
    return _wcsicmp(name.c_str(), o.name.c_str()) == 0 && type == o.type && data == o.data;
}

Value dword_value(const wchar_t* name, DWORD v) {
    return {name, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

const Value* KeyState::find(const wchar_t* name) const {
    for (const Value& v : values) {
        if (_wcsicmp(v.name.c_str(), name) == 0) return &v;
    }
    return nullptr;
}

namespace {

LONG read_values(HKEY key, std::vector<Value>& values) {
    DWORD count = 0, name_max = 0, data_max = 0;
    LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &name_max,
                               &data_max, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<wchar_t> name(name_max + 2);
    std::vector<BYTE> data(data_max + 2);
    for (DWORD i = 0;; ++i) {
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

constexpr SECURITY_INFORMATION security_parts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

LONG read_security(HKEY key, std::vector<BYTE>& security) {
    DWORD size = 256;
    for (;;) {
        security.assign(size, 0);
        const LONG rc = RegGetKeySecurity(key, security_parts, security.data(), &size);
        if (rc == ERROR_INSUFFICIENT_BUFFER && size > security.size()) continue;
        if (rc != ERROR_SUCCESS) return rc;
        security.resize(size);
        return ERROR_SUCCESS;
    }
}

std::wstring hex_bytes(const std::vector<BYTE>& data, std::size_t limit, const wchar_t* separator) {
    std::wstring text;
    wchar_t two[4];
    for (std::size_t i = 0; i < data.size() && i < limit; ++i) {
        if (i && *separator) text += separator;
        swprintf(two, 4, L"%02x", data[i]);
        text += two;
    }
    return text;
}

const wchar_t* type_name(DWORD type) {
    switch (type) {
    case REG_NONE: return L"REG_NONE";
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return L"REG_LINK";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_RESOURCE_LIST: return L"REG_RESOURCE_LIST";
    case REG_FULL_RESOURCE_DESCRIPTOR: return L"REG_FULL_RESOURCE_DESCRIPTOR";
    case REG_RESOURCE_REQUIREMENTS_LIST: return L"REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD: return L"REG_QWORD";
    default: return nullptr;
    }
}

std::wstring type_text(DWORD type) {
    if (const wchar_t* name = type_name(type)) return name;
    wchar_t text[32];
    swprintf(text, 32, L"type 0x%08lx", static_cast<unsigned long>(type));
    return text;
}

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The UTF-16 strings of a string value: one for REG_SZ and REG_EXPAND_SZ, the
// list for REG_MULTI_SZ. False when the bytes are not whole, terminated text.
bool strings_of(const Value& v, std::vector<std::wstring>& strings) {
    if (v.data.size() % 2) return false;
    std::wstring text(v.data.size() / 2, L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = wchar_t(v.data[2 * i] | v.data[2 * i + 1] << 8);
    if (text.empty() || text.back() != L'\0') return false;
    text.pop_back();
    if (v.type != REG_MULTI_SZ) {
        if (text.find(L'\0') != std::wstring::npos) return false;
        strings.push_back(text);
        return true;
    }
    // REG_MULTI_SZ ends in two NULs; an empty list is one.
    if (text.empty()) return true;
    if (text.back() != L'\0') return false;
    text.pop_back();
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(L'\0', start);
        strings.push_back(text.substr(start, end - start));
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

std::wstring quoted(const std::wstring& s, std::size_t limit) {
    std::wstring text = L"\"";
    text += s.size() > limit ? s.substr(0, limit) + L"..." : s;
    return text + L"\"";
}

std::wstring count_text(std::size_t n, const wchar_t* unit) {
    wchar_t text[48];
    swprintf(text, 48, L"%u %ls%ls", unsigned(n), unit, n == 1 ? L"" : L"s");
    return text;
}

}  // namespace

LONG read_key_state(HKEY key, KeyState& state) {
    state = KeyState{};
    LONG rc = read_values(key, state.values);
    if (rc == ERROR_SUCCESS) rc = read_subkeys(key, state.subkeys);
    if (rc == ERROR_SUCCESS) rc = read_security(key, state.security);
    return rc;
}

std::wstring describe(const Value* v) {
    if (!v) return L"absent";
    wchar_t text[64];
    if (v->type == REG_DWORD && v->data.size() == 4) {
        const DWORD n = v->data[0] | v->data[1] << 8 | v->data[2] << 16 | DWORD(v->data[3]) << 24;
        swprintf(text, 64, L"REG_DWORD 0x%08lx", static_cast<unsigned long>(n));
        return text;
    }
    if (v->type == REG_QWORD && v->data.size() == 8) {
        unsigned long long n = 0;
        for (int i = 7; i >= 0; --i) n = n << 8 | v->data[i];
        swprintf(text, 64, L"REG_QWORD 0x%016llx", n);
        return text;
    }
    std::vector<std::wstring> strings;
    if (is_string_type(v->type) && strings_of(*v, strings)) {
        std::wstring shown = type_text(v->type);
        for (std::size_t i = 0; i < strings.size() && i < 4; ++i) {
            shown += (i ? L", " : L" ") + quoted(strings[i], 40);
        }
        if (strings.size() > 4) shown += L", ...";
        if (v->type == REG_MULTI_SZ) shown += L" (" + count_text(strings.size(), L"string") + L")";
        return shown;
    }
    // Binary data, REG_NONE, and anything else: the first bytes and the size.
    std::wstring shown = type_text(v->type);
    if (!v->data.empty()) shown += L" " + hex_bytes(v->data, 16, L" ") + (v->data.size() > 16 ? L" ..." : L"");
    return shown + L" (" + count_text(v->data.size(), L"byte") + L")";
}

std::wstring describe_security(const std::vector<BYTE>& security) {
    wchar_t* sddl = nullptr;
    if (!security.empty() &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(const_cast<BYTE*>(security.data()), SDDL_REVISION_1,
                                                             security_parts, &sddl, nullptr)) {
        std::wstring text = sddl;
        LocalFree(sddl);
        return text;
    }
    return count_text(security.size(), L"byte") + L": " + hex_bytes(security, security.size(), L"");
}

LONG put_back(HKEY key, const Value* found) {
    if (!found) {
        const LONG rc = RegDeleteValueW(key, away_mode);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return RegSetValueExW(key, away_mode, 0, found->type, found->data.data(), DWORD(found->data.size()));
}

std::wstring how_to_set_back(const wchar_t* name, const Value* found) {
    // On 64-bit Windows reg.exe must be told to use the view the system reads.
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    const std::wstring view = wow64 ? L" /reg:64" : L"";
    auto command = [&](const wchar_t* verb) {
        return std::wstring(L"reg ") + verb + L" \"" + power_shown + L"\" /v \"" + name + L"\"";
    };
    if (!found) return command(L"delete") + L" /f" + view;

    std::wstring exact = L"type " + type_text(found->type) + L" (" + std::to_wstring(found->type) + L"), " +
                         count_text(found->data.size(), L"byte") +
                         (found->data.empty() ? L"" : L": " + hex_bytes(found->data, found->data.size(), L""));
    std::wstring data;
    bool writable = true;
    std::vector<std::wstring> strings;
    if ((found->type == REG_DWORD && found->data.size() == 4) ||
        (found->type == REG_QWORD && found->data.size() == 8)) {
        const std::wstring shown = describe(found);
        data = shown.substr(shown.find(L' ') + 1);
    } else if (is_string_type(found->type) && strings_of(*found, strings)) {
        // reg.exe separates REG_MULTI_SZ strings with \0; a quote or a
        // backslash before the closing quote would be read differently.
        std::wstring joined;
        for (std::size_t i = 0; i < strings.size(); ++i) joined += (i ? L"\\0" : L"") + strings[i];
        writable = joined.find(L'"') == std::wstring::npos && (joined.empty() || joined.back() != L'\\') &&
                   joined.find(L'%') == std::wstring::npos;
        data = L"\"" + joined + L"\"";
    } else if (found->type == REG_BINARY || found->type == REG_NONE) {
        data = hex_bytes(found->data, found->data.size(), L"");
    } else {
        writable = false;
    }
    if (!writable) return L"set it to " + exact + L" (reg.exe cannot write that exactly)";
    return command(L"add") + L" /t " + type_text(found->type) + (data.empty() ? L"" : L" /d " + data) + L" /f" +
           view + L"   [exactly: " + exact + L"]";
}

std::vector<Change> changes_besides_away_mode(const KeyState& before, const KeyState& after) {
    std::vector<Change> changes;
    auto value_change = [&](const std::wstring& name, const Value* was, const Value* now) {
        changes.push_back({L"value " + name, describe(was), describe(now), how_to_set_back(name.c_str(), was)});
    };
    for (const Value& was : before.values) {
        if (_wcsicmp(was.name.c_str(), away_mode) == 0) continue;
        const Value* now = after.find(was.name.c_str());
        if (!now || *now != was) value_change(was.name, &was, now);
    }
    for (const Value& now : after.values) {
        if (_wcsicmp(now.name.c_str(), away_mode) == 0) continue;
        if (!before.find(now.name.c_str())) value_change(now.name, nullptr, &now);
    }
    auto has = [](const std::vector<std::wstring>& names, const std::wstring& name) {
        for (const std::wstring& n : names) {
            if (_wcsicmp(n.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    };
    for (const std::wstring& name : before.subkeys) {
        if (!has(after.subkeys, name)) {
            changes.push_back({L"subkey " + name, L"present", L"absent", L"restore it from a backup of the key"});
        }
    }
    for (const std::wstring& name : after.subkeys) {
        if (!has(before.subkeys, name)) {
            changes.push_back({L"subkey " + name, L"absent", L"present",
                               L"reg delete \"" + std::wstring(power_shown) + L"\\" + name + L"\" /f"});
        }
    }
    if (before.security != after.security) {
        const std::wstring sddl = describe_security(before.security);
        changes.push_back({L"the key's security", sddl, describe_security(after.security),
                           L"in PowerShell: $a = Get-Acl 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session "
                           L"Manager\\Power'; $a.SetSecurityDescriptorSddlForm('" +
                               sddl + L"'); Set-Acl 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session "
                                      L"Manager\\Power' $a"});
    }
    return changes;
}

}  // namespace smoke

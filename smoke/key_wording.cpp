// The wording of the Power key's state and of its changes.
#include "key_wording.h"

#include <sddl.h>

#include <cwchar>

namespace smoke {

namespace {

// Turns captured registry values and security into text, and differences into rows that include a
// way to undo them by hand. describe gives a short form that may cut long data, while
// how_to_set_back spells out every byte. Both first try to read the data as its type claims, and
// use raw hex when size or termination does not fit. worded joins these texts for one difference,
// and changes_besides_away_mode runs it over a whole comparison. Nothing here writes to the
// registry.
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

// Null means a type without a name here, which type_text then shows by number: 12 becomes "type
// 0x0000000c".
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
    // Each pair of bytes is joined low byte first, so 41 00 gives L'A'.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = wchar_t(v.data[2 * i] | v.data[2 * i + 1] << 8);
    // Data without a closing NUL, empty data included, is refused, so callers show its bytes and
    // do not pass it off as proper text.
    if (text.empty() || text.back() != L'\0') return false;
    text.pop_back();
    if (v.type != REG_MULTI_SZ) {
        // A NUL inside a single string would be lost in the wording, so such data is refused too.
        if (text.find(L'\0') != std::wstring::npos) return false;
        strings.push_back(text);
        return true;
    }
    // REG_MULTI_SZ ends in two NULs; an empty list is one.
    if (text.empty()) return true;
    // With both closing NULs off, only separators remain: a, NUL, b, NUL, NUL is cut to a, NUL, b
    // and splits into "a" and "b".
    if (text.back() != L'\0') return false;
    text.pop_back();
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(L'\0', start);
        // For the last string end is npos, and substr clamps the huge length to what is left.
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

std::wstring describe(const Value* v) {
    if (!v) return L"absent";
    wchar_t text[64];
    // A REG_DWORD of any other size is no number and falls through to the byte form below; the
    // same holds for REG_QWORD and 8 bytes.
    if (v->type == REG_DWORD && v->data.size() == 4) {
        // The top byte is widened to DWORD first, since shifting 0x80 or more by 24 as an int
        // would run into the sign bit.
        const DWORD n = v->data[0] | v->data[1] << 8 | v->data[2] << 16 | DWORD(v->data[3]) << 24;
        swprintf(text, 64, L"REG_DWORD 0x%08lx", static_cast<unsigned long>(n));
        return text;
    }
    if (v->type == REG_QWORD && v->data.size() == 8) {
        unsigned long long n = 0;
        // The data is stored lowest byte first, so the loop starts at the last byte to build the
        // number from the top.
        for (int i = 7; i >= 0; --i) n = n << 8 | v->data[i];
        swprintf(text, 64, L"REG_QWORD 0x%016llx", n);
        return text;
    }
    std::vector<std::wstring> strings;
    if (is_string_type(v->type) && strings_of(*v, strings)) {
        std::wstring shown = type_text(v->type);
        // At most four strings of 40 characters are shown. The count added below for REG_MULTI_SZ
        // covers the whole list, so five strings give four, then "..." and "(5 strings)".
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
        // The conversion allocates the string with LocalAlloc, so it is copied and then freed
        // here.
        LocalFree(sddl);
        return text;
    }
    return count_text(security.size(), L"byte") + L": " + hex_bytes(security, security.size(), L"");
}

// Picks one of three answers: a reg delete for a value that was absent, a reg add where the data
// can be written as reg.exe takes it, or else a plain statement of type and bytes.
std::wstring how_to_set_back(const wchar_t* name, const Value* found) {
    // On 64-bit Windows reg.exe must be told to use the view the system reads.
    BOOL wow64 = FALSE;
    // This yields TRUE for a 32-bit process on 64-bit Windows, and only then is /reg:64 added.
    IsWow64Process(GetCurrentProcess(), &wow64);
    const std::wstring view = wow64 ? L" /reg:64" : L"";
    auto command = [&](const wchar_t* verb) {
        return std::wstring(L"reg ") + verb + L" \"" + power_shown + L"\" /v \"" + name + L"\"";
    };
    if (!found) return command(L"delete") + L" /f" + view;

    // The full record goes with both the add line and the refusal, uncut: a REG_DWORD of 1 reads
    // "type REG_DWORD (4), 4 bytes: 01000000".
    std::wstring exact = L"type " + type_text(found->type) + L" (" + std::to_wstring(found->type) + L"), " +
                         count_text(found->data.size(), L"byte") +
                         (found->data.empty() ? L"" : L": " + hex_bytes(found->data, found->data.size(), L""));
    std::wstring data;
    bool writable = true;
    std::vector<std::wstring> strings;
    if ((found->type == REG_DWORD && found->data.size() == 4) ||
        (found->type == REG_QWORD && found->data.size() == 8)) {
        const std::wstring shown = describe(found);
        // Takes what follows the first space in describe's text, 0x00000001 from "REG_DWORD
        // 0x00000001", so this depends on that wording staying as it is.
        data = shown.substr(shown.find(L' ') + 1);
    } else if (is_string_type(found->type) && strings_of(*found, strings)) {
        // reg.exe separates REG_MULTI_SZ strings with \0; a quote or a
        // backslash before the closing quote would be read differently.
        std::wstring joined;
        for (std::size_t i = 0; i < strings.size(); ++i) joined += (i ? L"\\0" : L"") + strings[i];
        // A percent sign is refused as well, because the command prompt could expand %NAME% before
        // reg.exe sees it.
        writable = joined.find(L'"') == std::wstring::npos && (joined.empty() || joined.back() != L'\\') &&
                   joined.find(L'%') == std::wstring::npos;
        data = L"\"" + joined + L"\"";
    } else if (found->type == REG_BINARY || found->type == REG_NONE) {
        data = hex_bytes(found->data, found->data.size(), L"");
    } else {
        // Ends up here for numbers of the wrong size, text that strings_of refused and the
        // remaining types, so a type without a name never reaches /t.
        writable = false;
    }
    if (!writable) return L"set it to " + exact + L" (reg.exe cannot write that exactly)";
    // Only empty REG_BINARY or REG_NONE data leaves out /d; an empty string still has its pair of
    // quotes.
    return command(L"add") + L" /t " + type_text(found->type) + (data.empty() ? L"" : L" /d " + data) + L" /f" +
           view + L"   [exactly: " + exact + L"]";
}

// The two whole states are needed only for the security, whose bytes a Difference does not hold. A
// value's two sides come from the difference itself, a missing side becoming a null pointer that
// describe words as "absent".
Change worded(const Difference& d, const KeyState& before, const KeyState& after) {
    switch (d.kind) {
    case Difference::Kind::value: {
        const Value* was = d.before ? &*d.before : nullptr;
        const Value* now = d.after ? &*d.after : nullptr;
        return {L"value " + d.name, describe(was), describe(now), how_to_set_back(d.name.c_str(), was)};
    }
    case Difference::Kind::subkey_removed:
        return {L"subkey " + d.name, L"present", L"absent", L"restore it from a backup of the key"};
    case Difference::Kind::subkey_added:
        return {L"subkey " + d.name, L"absent", L"present",
                L"reg delete \"" + std::wstring(power_shown) + L"\\" + d.name + L"\" /f"};
    case Difference::Kind::security: break;
    }
    const std::wstring sddl = describe_security(before.security);
    return {L"the key's security", sddl, describe_security(after.security),
            L"in PowerShell: $a = Get-Acl 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session "
            L"Manager\\Power'; $a.SetSecurityDescriptorSddlForm('" +
                sddl + L"'); Set-Acl 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session "
                       L"Manager\\Power' $a"};
}

// AwayModeEnabled is left out because the image's runs are expected to change it. An empty result
// means that nothing else differs.
std::vector<Change> changes_besides_away_mode(const KeyState& before, const KeyState& after) {
    std::vector<Change> changes;
    for (const Difference& d : differences(before, after, away_mode)) changes.push_back(worded(d, before, after));
    return changes;
}

}  // namespace smoke

// The Wine tests' scratch state.
#include "power_key_fixture.h"

#include <sddl.h>

#include <cstring>

namespace pelquin::test {

// Gives each test case a freshly made registry key, helpers to set and read its values and DACL,
// and launchers that turn a failed start into a failed case. SetUp clears and remakes the key and
// records a neighbour value; set_prior chooses the starting value; TearDown compares the neighbour
// and deletes the key with its subkeys. Programs are started by launch and launch_traced, which
// know nothing of gtest and report trouble as text. Readings come back as Stored, so a missing
// key, a missing value and a wrong type or length all show as differences.
std::ostream& operator<<(std::ostream& os, const Stored& s) {
    if (!s.key) return os << "{no key}";
    if (!s.value) return os << "{no value}";
    os << "{type " << s.type << ", bytes";
    for (BYTE b : s.bytes) os << ' ' << std::hex << unsigned(b) << std::dec;
    return os << '}';
}

Stored dword(DWORD v) {
    // The key and value flags are true and the bytes run from the lowest up, so the result equals
    // a read-back REG_DWORD: 0xA5 gives A5 00 00 00.
    return {true, true, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

namespace {

Stored read_view(const wchar_t* name, REGSAM view) {
    Stored s;
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE | view, &key);
    // Absence is reported in the result, not as a failure, so a case can expect it.
    if (rc == ERROR_FILE_NOT_FOUND) return s;
    EXPECT_EQ(rc, ERROR_SUCCESS) << "opening the Power key to read it";
    if (rc != ERROR_SUCCESS) return s;
    s.key = true;
    BYTE buffer[64];
    std::memset(buffer, 0xCD, sizeof buffer);
    DWORD type = 0xDEADBEEF, size = sizeof buffer;
    rc = RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return s;
    EXPECT_EQ(rc, ERROR_SUCCESS) << "reading the value";
    s.value = true;
    s.type = type;
    // Copies only the length the registry reported, so the 0xCD filler beyond it stays out of
    // comparisons.
    s.bytes.assign(buffer, buffer + size);
    return s;
}

}  // namespace

bool wow64_lane() { return PELQUIN_WOW64_LANE != 0; }

Stored read_value(const wchar_t* name) {
    if (!wow64_lane()) return read_view(name, 0);
    // The two views are one key. A program still running (a stand-in, while a
    // test waits for its write) may write between two reads, so the views are
    // compared only when the 64-bit view read the same before and after.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Stored system_view = read_view(name, KEY_WOW64_64KEY);
        const Stored wow64_view = read_view(name, KEY_WOW64_32KEY);
        // If a program changes 0 to 1 after the first read, the three reads may give 0, 1, 1:
        // first and last differ, so the round is thrown away instead of being reported as a
        // mismatch between views.
        if (!(read_view(name, KEY_WOW64_64KEY) == system_view)) continue;
        EXPECT_EQ(wow64_view, system_view) << "the 32-bit and 64-bit views differ";
        return system_view;
    }
    // Reached only when all 100 rounds saw a change; the case fails, and one more reading is
    // returned so the caller still has a value.
    ADD_FAILURE() << "the value kept changing while it was read through both views";
    return read_view(name, KEY_WOW64_64KEY);
}

ULONGLONG last_write() {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    FILETIME t{};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &t),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The high half must be widened before the shift; a 32-bit shift by 32 would be undefined.
    return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::wstring key_dacl() {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, READ_CONTROL, &key), ERROR_SUCCESS);
    BYTE buffer[1024];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    // A failed conversion leaves `text` null and gives an empty string.
    std::wstring dacl = text ? text : L"";
    LocalFree(text);
    return dacl;
}

void set_value(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_key_dacl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    HKEY key;
    // WRITE_DAC is enough to replace the DACL, even where the present one refuses value writes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(sd);
}

Outcome run_program(const std::wstring& app, const std::wstring& command_line, bool capture) {
    Outcome run = launch(app, command_line, capture);
    // The Outcome is still returned after a failure; if the program never started or timed out,
    // its exit_code is ~0u.
    if (!run.failure.empty()) ADD_FAILURE() << run.failure;
    return run;
}

Outcome run_traced(const std::wstring& app, const std::wstring& command_line, const wchar_t* winedebug) {
    Outcome run = launch_traced(app, command_line, winedebug);
    // The failure text also covers a trace file that is not named or cannot be opened, in which
    // case the child was not started.
    if (!run.failure.empty()) ADD_FAILURE() << run.failure;
    return run;
}

void set_prior(Prior prior) {
    switch (prior) {
    case Prior::absent: break;
    case Prior::sentinel: set_value(value_name, REG_DWORD, &sentinel, sizeof sentinel); break;
    case Prior::one: {
        const DWORD one = 1;
        set_value(value_name, REG_DWORD, &one, sizeof one);
        break;
    }
    case Prior::string: {
        const wchar_t text[] = L"1";
        set_value(value_name, REG_SZ, text, sizeof text);
        break;
    }
    case Prior::binary: {
        // Seven bytes whose first four look like the DWORD 1, so only the type and length give it
        // away.
        const BYTE bytes[] = {0x01, 0x00, 0x00, 0x00, 0xEE, 0xFF, 0x00};
        set_value(value_name, REG_BINARY, bytes, sizeof bytes);
        break;
    }
    // Registry names ignore case, so a read of value_name finds this entry.
    case Prior::other_case: set_value(L"awaymodeenabled", REG_DWORD, &sentinel, sizeof sentinel); break;
    }
}

void PowerKey::SetUp() {
    // Needed because creating a key that exists only opens it, old values included.
    delete_key();
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const wchar_t neighbour[] = L"left alone";
    set_value(neighbour_name, REG_SZ, neighbour, sizeof neighbour);
    // Taken through read_value, so TearDown compares two readings made the same way.
    neighbour_before_ = read_value(neighbour_name);
}

void PowerKey::TearDown() {
    // The neighbour is compared only while the key exists, and before delete_key removes it.
    if (read_value(value_name).key) {
        EXPECT_EQ(read_value(neighbour_name), neighbour_before_) << "the neighbour value changed";
    }
    delete_key();
}

void PowerKey::delete_key() {
    // A case may have left the key read-only; take full control back first.
    // This is the prefix's own scratch key: the program's main refuses to
    // run anywhere but under Wine.
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        // A protected DACL with one entry, full key access for Everyone, so the delete below is
        // not refused by what a case had set.
        set_key_dacl(L"D:P(A;;KA;;;WD)");
    }
    // With any subkey a stand-in made in it.
    const LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, power_path);
    // A missing key counts as success, since SetUp calls this before any key exists.
    ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << "deleting the key: " << rc;
}

}  // namespace pelquin::test

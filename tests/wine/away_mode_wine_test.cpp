// End to end under Wine: starts the built PelquinCmd.exe with exact command
// lines through CreateProcessW and reads back what it left in the registry.
// The Power key is this suite's scratch state: each case makes it anew.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
constexpr wchar_t value_name[] = L"AwayModeEnabled";
// Stands beside the value in every case: the tool must leave it alone.
constexpr wchar_t neighbour_name[] = L"PelquinTestNeighbour";
constexpr DWORD sentinel = 0xA5A5A5A5;  // neither 0 nor 1

// What a registry value holds, as read back; `key` and `value` say whether
// the Power key and the value exist at all.
struct Stored {
    bool key = false;
    bool value = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;

    bool operator==(const Stored& o) const {
        return key == o.key && value == o.value && type == o.type && bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& os, const Stored& s) {
    if (!s.key) return os << "{no key}";
    if (!s.value) return os << "{no value}";
    os << "{type " << s.type << ", bytes";
    for (BYTE b : s.bytes) os << ' ' << std::hex << unsigned(b) << std::dec;
    return os << '}';
}

Stored dword(DWORD v) {
    return {true, true, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

// Reads a value of the Power key into a poisoned buffer, so that a short or
// missing write shows in the bytes.
Stored read_value(const wchar_t* name) {
    Stored s;
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE, &key);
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
    s.bytes.assign(buffer, buffer + size);
    return s;
}

std::wstring image_path() {
    wchar_t own[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"PelquinCmd.exe";
}

// Starts the image with exactly `command_line` as its process command line
// (the application name is given apart, so nothing is re-quoted) and returns
// its exit code.
DWORD run_image(const std::wstring& command_line) {
    const std::wstring app = image_path();
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
        return ~0u;
    }
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        ADD_FAILURE() << "the image did not end within 10 s";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

void set_value(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Gives the Power key a security descriptor in SDDL form.
void set_key_dacl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(sd);
}

enum class Prior { absent, sentinel, one, string };

// A Power key made anew for each case, with a neighbour value and the
// away-mode value in the state the case starts from.
class PowerKey : public testing::Test {
protected:
    void SetUp() override {
        delete_key();
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        const wchar_t neighbour[] = L"left alone";
        set_value(neighbour_name, REG_SZ, neighbour, sizeof neighbour);
        neighbour_before_ = read_value(neighbour_name);
    }

    void TearDown() override {
        if (read_value(value_name).key) {
            EXPECT_EQ(read_value(neighbour_name), neighbour_before_) << "the neighbour value changed";
        }
        delete_key();
    }

    static void delete_key() {
        // A case may have left the key read-only; take full control back first.
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            set_key_dacl(L"D:P(A;;KA;;;WD)");
        }
        const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, power_path);
        ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << "deleting the key: " << rc;
    }

    static void set_prior(Prior prior) {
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
        }
    }

    Stored neighbour_before_;
};

constexpr int unchanged = -1;

struct ImageCase {
    const char* label;
    const wchar_t* command_line;
    Prior prior;
    int written;  // 1 or 0, or `unchanged`
};

const ImageCase image_cases[] = {
    {"open", L"PelquinCmd.exe -OpenLeaveMode", Prior::sentinel, 1},
    {"close", L"PelquinCmd.exe -CloseLeaveMode", Prior::sentinel, 0},
    {"open creates the missing value", L"PelquinCmd.exe -OpenLeaveMode", Prior::absent, 1},
    {"open rewrites a stored 1", L"PelquinCmd.exe -OpenLeaveMode", Prior::one, 1},
    {"close replaces a string value", L"PelquinCmd.exe -CloseLeaveMode", Prior::string, 0},
    {"quoted name with spaces, then a tab", L"\"C:\\Program Files\\Pelquin\\PelquinCmd.exe\"\t-closeleavemode",
     Prior::sentinel, 0},
    {"control characters before the switch", L"PelquinCmd.exe\x01\x1f -OPENLEAVEMODE", Prior::sentinel, 1},
    {"open first, close after it", L"PelquinCmd.exe -OpenLeaveMode -CloseLeaveMode", Prior::sentinel, 1},
    {"no switch", L"PelquinCmd.exe", Prior::sentinel, unchanged},
    {"empty command line", L"", Prior::sentinel, unchanged},
    {"switch glued to the quoted name", L"\"C:\\Program Files\\PelquinCmd.exe\"-OpenLeaveMode",
     Prior::sentinel, unchanged},
    {"open missing its last letter", L"PelquinCmd.exe -OpenLeaveMod", Prior::sentinel, unchanged},
    {"slash for hyphen", L"PelquinCmd.exe /CloseLeaveMode", Prior::sentinel, unchanged},
    {"full-width letter", L"PelquinCmd.exe -\xff2fpenLeaveMode", Prior::sentinel, unchanged},
    {"unknown switch, nothing created", L"PelquinCmd.exe -Help", Prior::absent, unchanged},
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.label; }

class Image : public PowerKey, public testing::WithParamInterface<ImageCase> {};

TEST_P(Image, LeavesTheValueTheCommandLineAsksFor) {
    const ImageCase& c = GetParam();
    set_prior(c.prior);
    const Stored before = read_value(value_name);

    EXPECT_EQ(run_image(c.command_line), 0u);

    EXPECT_EQ(read_value(value_name), c.written == unchanged ? before : dword(DWORD(c.written)));
}

INSTANTIATE_TEST_SUITE_P(Table, Image, testing::ValuesIn(image_cases), pelquin::test::CaseName());

TEST_F(PowerKey, MissingKeyIsNotCreated) {
    delete_key();
    for (const wchar_t* line : {L"PelquinCmd.exe -OpenLeaveMode", L"PelquinCmd.exe -CloseLeaveMode"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(run_image(line), 0u);
        EXPECT_FALSE(read_value(value_name).key) << "the tool created the Power key";
    }
}

TEST_F(PowerKey, ReadOnlyKeyIsLeftAsItWas) {
    set_prior(Prior::sentinel);
    set_key_dacl(L"D:P(A;;KR;;;WD)");  // everyone may read, nobody may write

    // The precondition the case stands on: full access is refused.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);

    for (const wchar_t* line : {L"PelquinCmd.exe -OpenLeaveMode", L"PelquinCmd.exe -CloseLeaveMode"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(run_image(line), 0u);
        EXPECT_EQ(read_value(value_name), dword(sentinel));
    }
}

}  // namespace

// End to end under Wine: starts the built PelquinCmd.exe with exact command
// lines through CreateProcessW and reads back what it left in the registry.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "power_key_fixture.h"

namespace pelquin::test {
namespace {

DWORD run_tool(const std::wstring& command_line) {
    return run_program(beside_me(L"PelquinCmd.exe"), command_line).exit_code;
}

// Wine skips a set that stores the bytes already there, and then leaves the
// key's last-write time alone; its registry trace still shows the call.
Outcome run_tool_traced(const std::wstring& command_line) {
    return run_traced(beside_me(L"PelquinCmd.exe"), command_line, L"trace+reg");
}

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
    // No space or tab: the control characters alone must end the name.
    {"control characters before the switch", L"PelquinCmd.exe\x01\x1f-OPENLEAVEMODE", Prior::sentinel, 1},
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
    const ULONGLONG written_before = last_write();
    Sleep(20);  // so that any change to the key shows in its last-write time

    const Outcome run = run_tool_traced(c.command_line);
    EXPECT_EQ(run.exit_code, 0u);

    if (c.written == unchanged) {
        EXPECT_EQ(read_value(value_name), before);
        EXPECT_EQ(last_write(), written_before) << "the key was written to";
        EXPECT_EQ(away_mode_sets(run.output), 0);
    } else {
        EXPECT_EQ(read_value(value_name), dword(DWORD(c.written)));
        EXPECT_EQ(away_mode_sets(run.output), 1) << "one REG_DWORD set of 4 bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Image, testing::ValuesIn(image_cases), CaseName());

// The administrators' check, docs/windows.md's line as it stands there: the
// system's own reg.exe reads back what each switch wrote.
TEST_F(PowerKey, RegQueryReadsWhatEachSwitchWrote) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::wstring reg = std::wstring(system, n) + L"\\reg.exe";
    const struct {
        const wchar_t* command_line;
        const char* line;
    } steps[] = {
        {L"PelquinCmd.exe -OpenLeaveMode", "AwayModeEnabled    REG_DWORD    0x1"},
        {L"PelquinCmd.exe -CloseLeaveMode", "AwayModeEnabled    REG_DWORD    0x0"},
    };
    for (const auto& step : steps) {
        set_prior(Prior::sentinel);
        ASSERT_EQ(run_tool(step.command_line), 0u);
        const Outcome query = run_program(
            reg, L"reg query \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\" /v AwayModeEnabled",
            true);
        ASSERT_TRUE(query.failure.empty()) << query.failure;
        EXPECT_EQ(query.exit_code, 0u) << query.output;
        EXPECT_NE(query.output.find(step.line), std::string::npos) << query.output;
    }
}

TEST_F(PowerKey, MissingKeyIsNotCreated) {
    delete_key();
    for (const wchar_t* line : {L"PelquinCmd.exe -OpenLeaveMode", L"PelquinCmd.exe -CloseLeaveMode"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(run_tool(line), 0u);
        EXPECT_FALSE(read_value(value_name).key) << "the tool created the Power key";
    }
}

// Keys on which the tool's caller lacks full control: it must write nothing,
// even where a smaller access would have let it write.
struct RightsCase {
    const char* label;
    const wchar_t* dacl;
    REGSAM granted;  // what the key still grants, shown before the run
};

const RightsCase rights_cases[] = {
    {"read only", L"D:P(A;;KR;;;WD)", KEY_READ},
    {"read and write, not full control", L"D:P(A;;KRKW;;;WD)", KEY_READ | KEY_WRITE},
};

void PrintTo(const RightsCase& c, std::ostream* os) { *os << c.label; }

class WithoutFullControl : public PowerKey, public testing::WithParamInterface<RightsCase> {};

TEST_P(WithoutFullControl, KeyIsLeftAsItWas) {
    const RightsCase& c = GetParam();
    set_prior(Prior::sentinel);
    set_key_dacl(c.dacl);

    // The preconditions the case stands on: the smaller access is granted,
    // full access is refused.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, c.granted, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    const ULONGLONG written_before = last_write();

    for (const wchar_t* line : {L"PelquinCmd.exe -OpenLeaveMode", L"PelquinCmd.exe -CloseLeaveMode"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(run_tool(line), 0u);
        EXPECT_EQ(read_value(value_name), dword(sentinel));
    }
    EXPECT_EQ(last_write(), written_before);
}

INSTANTIATE_TEST_SUITE_P(Table, WithoutFullControl, testing::ValuesIn(rights_cases), CaseName());

}  // namespace
}  // namespace pelquin::test

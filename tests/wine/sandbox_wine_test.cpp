// The test programs' own sandbox: the prefix is of the architecture its lane
// claims, and a program that changes machine state refuses to run anywhere
// but under Wine.
#include <gtest/gtest.h>

#include <string>

#include "power_key_fixture.h"

namespace pelquin::test {
namespace {

bool key_exists(const wchar_t* path, REGSAM view) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A 32-bit program's key under HKLM\SOFTWARE lands in Wow6432Node on a 64-bit
// system and nowhere else; on a 32-bit one it stays where it was written.
// HKLM\SYSTEM, where the tool writes, is shared by both views.
TEST(Prefix, IsOfTheArchitectureItsLaneClaims) {
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_EQ(bool(wow64), wow64_lane()) << "this program runs under WoW64: " << wow64;

    constexpr wchar_t probe[] = L"SOFTWARE\\PelquinTestViewProbe";
    constexpr wchar_t redirected[] = L"SOFTWARE\\Wow6432Node\\PelquinTestViewProbe";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, probe, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // KEY_WOW64_64KEY is ignored on a 32-bit system, so this reads the
    // system's own view in both lanes.
    EXPECT_EQ(key_exists(redirected, KEY_WOW64_64KEY), wow64_lane());
    EXPECT_EQ(key_exists(probe, KEY_WOW64_64KEY), !wow64_lane());
    EXPECT_TRUE(key_exists(probe, 0)) << "the program's own view lost its key";

    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, probe), ERROR_SUCCESS);
}

// The sandbox check pointed at an export that Wine lacks stands for any system that
// is not Wine: the program must say why, exit non-zero and touch nothing,
// although every case it holds would rewrite or delete the Power key.
TEST_F(PowerKey, RefusesToRunOutsideWine) {
    set_prior(Prior::sentinel);
    const Stored value_before = read_value(value_name);
    const std::wstring dacl_before = key_dacl();
    const ULONGLONG written_before = last_write();

    // The filter keeps a broken sandbox check from starting this case again.
    const std::wstring me = own_path();
    const Outcome run = run_program(
        me, L"\"" + me + L"\" --require-export=pelquin_no_such_export --gtest_filter=-*RefusesToRunOutsideWine*",
        true);

    EXPECT_EQ(run.exit_code, 2u) << run.output;
    EXPECT_NE(run.output.find("refusing to run"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pelquin_no_such_export"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << "a test ran:\n" << run.output;
    EXPECT_EQ(read_value(value_name), value_before);
    EXPECT_EQ(key_dacl(), dacl_before);
    EXPECT_EQ(last_write(), written_before);
}

}  // namespace
}  // namespace pelquin::test

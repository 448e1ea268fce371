// pelquin_smoke.exe under Wine: it passes on the real image, fails on one
// that does nothing, refuses a bad command line and runs nothing without
// full access or without the key, and every time leaves AwayModeEnabled, the
// key and its security as it found them.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "case_name.h"
#include "power_key_fixture.h"

namespace pelquin::test {
namespace {

// read_write: reading and writing values are granted, full access is not,
// and the image opens the key with full access, so it would write nothing.
enum class Key { as_made, read_only, read_write, missing };

struct SmokeCase {
    const char* label;
    Prior prior;
    Key key;
    const wchar_t* image;  // argument given, or null for the default beside it
    DWORD exit_code;
    const char* verdict;
    const wchar_t* options = L"";  // before the image on the smoke program's command line
};

const SmokeCase smoke_cases[] = {
    {"passes and removes the value it did not find", Prior::absent, Key::as_made, nullptr, 0, "\nPASS: "},
    {"passes and puts back a dword", Prior::sentinel, Key::as_made, nullptr, 0, "\nPASS: "},
    {"puts back a binary value", Prior::binary, Key::as_made, nullptr, 0, "\nPASS: "},
    // The benchmark's floor image has the tool's imports and only exits.
    {"an image that writes nothing fails", Prior::sentinel, Key::as_made, L"bench_floor.exe", 1, "\nFAIL: "},
    // The name in other letters is the same value: found, and put back.
    {"puts back a value found under other letters", Prior::other_case, Key::as_made, nullptr, 0, "\nPASS: "},
    {"without full access nothing is tried", Prior::sentinel, Key::read_only, nullptr, 2, "lacks full access"},
    {"with read and write but not full access nothing is tried", Prior::sentinel, Key::read_write, nullptr, 2,
     "lacks full access"},
    {"without the key nothing is tried", Prior::absent, Key::missing, nullptr, 2, "no Power key"},
    {"without the image nothing is tried", Prior::sentinel, Key::as_made, L"no-such-image.exe", 2,
     "there is no file at that path"},
    // The time limit's range, 1 to 600 s: its top is taken, the values
    // around it refused before anything is looked at.
    {"the longest time limit is taken", Prior::sentinel, Key::as_made, nullptr, 0, "\n  time limit: 600 s a run\n",
     L"--time-limit=600"},
    {"a time limit of 0 is refused", Prior::sentinel, Key::as_made, nullptr, 2,
     "NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"0\". Nothing was changed.", L"--time-limit=0"},
    {"a time limit over 600 is refused", Prior::sentinel, Key::as_made, nullptr, 2,
     "NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"601\".", L"--time-limit=601"},
    {"a time limit in words is refused", Prior::sentinel, Key::as_made, nullptr, 2,
     "NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"ten\".", L"--time-limit=ten"},
    {"a time limit with a unit is refused", Prior::sentinel, Key::as_made, nullptr, 2,
     "NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"10s\".", L"--time-limit=10s"},
    {"an empty time limit is refused", Prior::sentinel, Key::as_made, nullptr, 2,
     "NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"\".", L"--time-limit="},
    // Asked for, the usage is an answer (exit 0) and names the exit codes;
    // a second image is refused as a wrong command line (exit 2).
    {"--help exits 0 and lists the exit codes", Prior::sentinel, Key::as_made, nullptr, 0,
     "--require-signature: run nothing unless Windows trusts the image's signature.\n"
     "Exit codes: 0 PASS, every step held; 1 FAIL, a step did not hold (the value is put back);\n2 NOT RUN, ",
     L"--help"},
    {"the short /? asks for the usage too", Prior::sentinel, Key::as_made, nullptr, 0, "usage: pelquin_smoke.exe ", L"/?"},
    // The image that writes nothing second: had it replaced the first, the run would FAIL with exit code 1.
    {"a second image is refused", Prior::sentinel, Key::as_made, L"bench_floor.exe", 2,
     "NOT RUN: one image at a time, not both first.exe and ", L"first.exe"},
};

void PrintTo(const SmokeCase& c, std::ostream* os) { *os << c.label; }

class Smoke : public PowerKey, public testing::WithParamInterface<SmokeCase> {};

TEST_P(Smoke, LeavesTheStateItFound) {
    const SmokeCase& c = GetParam();
    set_prior(c.prior);
    if (c.key == Key::read_only) set_key_dacl(L"D:P(A;;KR;;;WD)");
    if (c.key == Key::read_write) set_key_dacl(L"D:P(A;;KRKW;;;WD)");
    if (c.key == Key::missing) delete_key();
    const Stored before = read_value(value_name);
    const std::wstring dacl_before = c.key == Key::missing ? L"" : key_dacl();
    const ULONGLONG written_before = c.key == Key::missing ? 0 : last_write();

    const std::wstring smoke = beside_me(L"pelquin_smoke.exe");
    std::wstring line = L"\"" + smoke + L"\"";
    if (*c.options) line += std::wstring(L" ") + c.options;
    if (c.image) line += L" \"" + beside_me(c.image) + L"\"";
    const Outcome run = run_program(smoke, line, true);
    std::cout << run.output;

    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.output.find(c.verdict), std::string::npos) << "expected \"" << c.verdict << "\"";
    EXPECT_EQ(read_value(value_name), before);
    if (c.key == Key::missing) {
        EXPECT_FALSE(read_value(value_name).key) << "the smoke test created the Power key";
    } else {
        EXPECT_EQ(key_dacl(), dacl_before) << "the key's security changed";
    }
    if (c.exit_code == 2 && c.key != Key::missing) {
        EXPECT_EQ(last_write(), written_before) << "nothing was to be written";
        EXPECT_EQ(run.output.find("\nStep "), std::string::npos) << "a step ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Smoke, testing::ValuesIn(smoke_cases), CaseName());

}  // namespace
}  // namespace pelquin::test

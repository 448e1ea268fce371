// The smoke program's console guard under Wine, where no console event can
// be sent to a test program: guard_probe.exe arms the real guard, changes
// AwayModeEnabled as a step would, and calls the handler the smoke program
// registers with one event. Ctrl+C and Ctrl+Break are ignored while the
// value may differ; close, log-off and shut-down end the step's image and
// put the value back before the program ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "case_name.h"
#include "power_key_fixture.h"

namespace pelquin::test {
namespace {

struct GuardCase {
    const char* label;
    const wchar_t* arguments;  // the probe's event and options
    Prior prior;
    DWORD exit_code;
    const char* says;          // a line of the output, in full
};

const GuardCase guard_cases[] = {
    {"Ctrl+C while the value may differ", L"ctrl-c --child", Prior::sentinel, 0, "ignored\n"},
    {"Ctrl+Break while the value may differ", L"ctrl-break --child", Prior::sentinel, 0, "ignored\n"},
    // Once the value is back, nothing is at stake: Ctrl+C ends the program.
    {"Ctrl+C once the value is back", L"ctrl-c --after-put-back", Prior::sentinel, 5, "not ignored\n"},
    {"console closed, a DWORD found", L"close --child", Prior::sentinel, 1,
     "STOPPED: the console was closed during the test. AwayModeEnabled is back as it was found.\n"},
    {"log-off, the value absent", L"logoff --child", Prior::absent, 1,
     "STOPPED: the user is logging off during the test. AwayModeEnabled is back as it was found.\n"},
    {"shut-down, a REG_BINARY found", L"shutdown --child", Prior::binary, 1,
     "STOPPED: the system is shutting down during the test. AwayModeEnabled is back as it was found.\n"},
    {"console closed between steps, a REG_SZ found", L"close", Prior::string, 1,
     "STOPPED: the console was closed during the test. AwayModeEnabled is back as it was found.\n"},
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

class SmokeGuard : public PowerKey, public testing::WithParamInterface<GuardCase> {};

TEST_P(SmokeGuard, EveryWayOutPutsTheValueBack) {
    const GuardCase& c = GetParam();
    set_prior(c.prior);
    const Stored before = read_value(value_name);

    const std::wstring probe = beside_me(L"guard_probe.exe");
    const Outcome run = run_program(probe, L"\"" + probe + L"\" " + c.arguments, true);
    std::cout << run.output;

    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(("\n" + run.output).find(std::string("\n") + c.says), std::string::npos) << "expected: " << c.says;
    if (c.exit_code != 1) EXPECT_EQ(run.output.find("STOPPED"), std::string::npos);
    EXPECT_EQ(read_value(value_name), before) << "AwayModeEnabled is not back as it was found";

    // The stand-in never ends by itself: it is gone only if it was ended.
    if (std::wstring(c.arguments).find(L"--child") == std::wstring::npos) return;
    const std::size_t at = run.output.find("child pid ");
    ASSERT_NE(at, std::string::npos) << "the probe started no stand-in";
    const DWORD pid = DWORD(std::strtoul(run.output.c_str() + at + 10, nullptr, 10));
    if (const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
        const bool running = WaitForSingleObject(child, 0) == WAIT_TIMEOUT;
        if (running) TerminateProcess(child, 1);
        CloseHandle(child);
        EXPECT_FALSE(running) << "the stand-in in the step's job is still running";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmokeGuard, testing::ValuesIn(guard_cases), CaseName());

}  // namespace
}  // namespace pelquin::test

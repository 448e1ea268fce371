// The Wine tests' registry fixture: the Power key as scratch state, made
// anew for each case, set up and read back; and the launchers of
// programs.h with their failures reported as the case's.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "programs.h"

namespace pelquin::test {

inline constexpr DWORD sentinel = 0xA5A5A5A5;  // neither 0 nor 1

// True in the lane that runs in a 64-bit (WoW64) prefix: there the system
// reads the registry through its 64-bit view, so that is where values are
// read back.
bool wow64_lane();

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
std::ostream& operator<<(std::ostream& os, const Stored& s);
Stored dword(DWORD v);

// A value of the Power key, read into a poisoned buffer so that a short or
// missing write shows. In the WoW64 lane it is read through the 64-bit view,
// and the 32-bit view must agree.
Stored read_value(const wchar_t* name);
// The Power key's last-write time, which any value write moves on.
ULONGLONG last_write();
// The Power key's DACL in SDDL form.
std::wstring key_dacl();

void set_value(const wchar_t* name, DWORD type, const void* data, DWORD size);
// Gives the Power key a DACL in SDDL form.
void set_key_dacl(const wchar_t* sddl);

// launch() and launch_traced() from programs.h; a program that could not be
// started or waited for fails the case.
Outcome run_program(const std::wstring& app, const std::wstring& command_line, bool capture = false);
Outcome run_traced(const std::wstring& app, const std::wstring& command_line, const wchar_t* winedebug);

// What AwayModeEnabled holds before a case's run. other_case: a REG_DWORD
// stored under the name in other letters (awaymodeenabled), which is the
// same value to the registry.
enum class Prior { absent, sentinel, one, string, binary, other_case };
void set_prior(Prior prior);

// A Power key made anew for each case, with a neighbour value and the
// away-mode value in the state the case starts from; deleted afterwards.
class PowerKey : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void delete_key();

    Stored neighbour_before_;
};

}  // namespace pelquin::test

// What the Wine tests share: the Power key as scratch state, reading it back,
// and starting programs with exact command lines.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace pelquin::test {

inline constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t value_name[] = L"AwayModeEnabled";
// Stands beside the value in every case: nothing may touch it.
inline constexpr wchar_t neighbour_name[] = L"PelquinTestNeighbour";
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

// This test program's own path, and a file beside it: the image and the
// other programs it starts are built in its folder.
std::wstring own_path();
std::wstring beside_me(const wchar_t* file);

struct Outcome {
    DWORD exit_code = ~0u;
    std::string output;  // standard output and error, when captured
};
// Starts `app` with exactly `command_line` as its process command line (the
// application name is given apart, so nothing is re-quoted), waits for it
// and returns its exit code and, when `capture`, what it printed.
Outcome run_program(const std::wstring& app, const std::wstring& command_line, bool capture = false);

// Runs like run_program with the child's WINEDEBUG set to `winedebug`, and
// returns what Wine traced for it. Wine writes traces to the Unix standard
// error it inherits, not to the child's error handle: wine-run.sh sends that
// to the file named by PELQUIN_WINE_STDERR, and the new part of it is the
// child's trace.
Outcome run_traced(const std::wstring& app, const std::wstring& command_line, const wchar_t* winedebug);

// How many times a run traced with WINEDEBUG=trace+reg set AwayModeEnabled,
// each as a REG_DWORD of 4 bytes; -1 when a set had another type or size.
int away_mode_sets(const std::string& trace);

enum class Prior { absent, sentinel, one, string, binary };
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

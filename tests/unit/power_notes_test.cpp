// The smoke program's power notes (smoke/power_notes.h) from each kind of
// read: the ones a machine under test gives, and the failed reads that no
// machine here gives (Wine reads the sleep states and fails the plan the
// same way every time). A failed read is said so, never shown as a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "power_notes.h"

namespace {

using smoke::AwayModePolicy;
using smoke::PowerFacts;
using smoke::SleepStates;

// Gives hand-made facts to smoke::power_notes and compares the full list of lines that comes back.
// This helper builds the facts for rows where both reads worked; rows with a failed read spell out
// theirs. The usual answer is a line on the sleep states, one on the power plan and a conclusion
// drawn from both, but a powrprof.dll that did not load gives just two lines.
PowerFacts read_all(bool s3, bool aoac, bool ac, bool dc) {
    // The load error keeps its default, as the rows built here expect no line about a library that
    // failed to load.
    PowerFacts f;
    // The values go by position: outcome, status, S3, Modern Standby. Swapping the two flags would
    // still compile and would turn the expected conclusions around.
    f.states = {SleepStates::Read::done, 0, s3, aoac};
    f.policy = {AwayModePolicy::Read::done, L"", ac, dc};
    return f;
}

struct NotesCase {
    const char* label;
    PowerFacts facts;
    // Compared as a whole, so a line that is missing, added, reordered or reworded fails the row.
    std::vector<std::wstring> notes;  // in full
};

// This and the next string must stay above the table: they are built at run time, in the order
// they are defined in this file, and the table copies them while it is being built.
const std::wstring s3_no_aoac = L"Sleep states: S3 (traditional sleep) available, S0 low-power idle (Modern Standby) no.";
const std::wstring both_on = L"Power plan: \"Allow away mode policy\" is on on AC power, on on battery.";

// The rows fix which fact decides. The Modern Standby row has all four flags true and still
// expects a refusal, and the row without S3 refuses although the plan allows both power sources.
// Only with S3 and no Modern Standby does the plan decide: read_all(true, false, true, false) is
// on for AC and off for battery, hence "only on AC power". Rows whose plan read failed still carry
// true for both plan flags, so a conclusion drawn from those flags would not match the expected
// "unknown".
const NotesCase notes_cases[] = {
    {"everything read, allowed on both", read_all(true, false, true, true),
     {s3_no_aoac, both_on,
      L"Windows will use away mode here when AwayModeEnabled is 1, on AC power and on battery."}},
    {"allowed on AC power only", read_all(true, false, true, false),
     {s3_no_aoac, L"Power plan: \"Allow away mode policy\" is on on AC power, off on battery.",
      L"Windows will use away mode here when AwayModeEnabled is 1, only on AC power: the plan does not allow it "
      L"on battery."}},
    {"allowed on battery only", read_all(true, false, false, true),
     {s3_no_aoac, L"Power plan: \"Allow away mode policy\" is off on AC power, on on battery.",
      L"Windows will use away mode here when AwayModeEnabled is 1, only on battery: the plan does not allow it "
      L"on AC power."}},
    {"not allowed by the plan", read_all(true, false, false, false),
     {s3_no_aoac, L"Power plan: \"Allow away mode policy\" is off on AC power, off on battery.",
      L"Windows will NOT use away mode here: the active power plan does not allow it."}},
    // Modern Standby wins over S3 and over the plan.
    {"Modern Standby", read_all(true, true, true, true),
     {L"Sleep states: S3 (traditional sleep) available, S0 low-power idle (Modern Standby) yes.", both_on,
      L"Windows will NOT use away mode here: this machine uses Modern Standby (S0 low-power idle)."}},
    {"no S3", read_all(false, false, true, true),
     {L"Sleep states: S3 (traditional sleep) not available, S0 low-power idle (Modern Standby) no.", both_on,
      L"Windows will NOT use away mode here: this machine has no S3 sleep."}},
    {"powrprof.dll not loaded", PowerFacts{L"error 126: The specified module could not be found", {}, {}},
     {L"powrprof.dll could not be loaded from System32 (error 126: The specified module could not be found): "
      L"sleep states and power plan unknown.",
      L"Whether Windows will use away mode here is unknown."}},
    // The power read failing: its status in hex, and no answer made up.
    {"the sleep states' read failed",
     PowerFacts{L"", {SleepStates::Read::failed, 0xC0000022ul, true, false}, {AwayModePolicy::Read::done, L"", true, true}},
     {L"Sleep states: unknown (CallNtPowerInformation returned 0xC0000022).", both_on,
      L"Whether Windows will use away mode here is unknown: the sleep states could not be read."}},
    {"no CallNtPowerInformation",
     PowerFacts{L"", {SleepStates::Read::no_function, 0, false, false}, {AwayModePolicy::Read::done, L"", true, true}},
     {L"Sleep states: unknown (powrprof.dll has no CallNtPowerInformation).", both_on,
      L"Whether Windows will use away mode here is unknown: the sleep states could not be read."}},
    {"the active plan not read",
     PowerFacts{L"", {SleepStates::Read::done, 0, true, false},
                {AwayModePolicy::Read::no_plan, L"error 120: This function is not supported on this system", true, true}},
     {s3_no_aoac,
      L"Power plan: the active plan could not be read (PowerGetActiveScheme: error 120: This function is not "
      L"supported on this system).",
      L"Whether Windows will use away mode here is unknown: the power plan could not be read."}},
    {"the plan's setting not read",
     PowerFacts{L"", {SleepStates::Read::done, 0, true, false},
                {AwayModePolicy::Read::failed, L"error 2: The system cannot find the file specified", true, true}},
     {s3_no_aoac,
      L"Power plan: \"Allow away mode policy\" could not be read (error 2: The system cannot find the file specified).",
      L"Whether Windows will use away mode here is unknown: the power plan could not be read."}},
    {"a plan function missing",
     PowerFacts{L"", {SleepStates::Read::done, 0, true, false},
                {AwayModePolicy::Read::no_function, L"PowerReadDCValueIndex", true, true}},
     {s3_no_aoac, L"Power plan: unknown (powrprof.dll has no PowerReadDCValueIndex).",
      L"Whether Windows will use away mode here is unknown: the power plan could not be read."}},
};

// Must stay in the namespace of NotesCase, where gtest's lookup by argument type finds it.
void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.label; }

// No set-up is needed: a row carries all its facts, so no row depends on another having run.
class PowerNotes : public testing::TestWithParam<NotesCase> {};

TEST_P(PowerNotes, SayWhatWasReadAndWhatFollows) {
    EXPECT_EQ(smoke::power_notes(GetParam().facts), GetParam().notes);
}

// The rows are taken from the array itself, so a row added to the table becomes a test with no
// change here.
INSTANTIATE_TEST_SUITE_P(Table, PowerNotes, testing::ValuesIn(notes_cases), pelquin::test::CaseName());

}  // namespace

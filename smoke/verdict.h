// The smoke test's judgement: of each step (its run and the key after it,
// against the key before it) and of the whole test (the steps, the value put
// back, and the key at the end against the key as it was found).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "image_run.h"
#include "key_state.h"

namespace smoke {

struct Step {
    const wchar_t* switch_text;
    const wchar_t* shown;
    int expected;  // 1, 0, or -1 for "left as it was"
};

// On, a line without a switch while the value is 1 (a stray 0 would show),
// off, and the line without a switch again while it is 0 (a stray 1 shows).
inline constexpr Step steps[] = {
    {L"-OpenLeaveMode", L"-OpenLeaveMode", 1},
    {L"", L"(no switch)", -1},
    {L"-CloseLeaveMode", L"-CloseLeaveMode", 0},
    {L"", L"(no switch)", -1},
};
inline constexpr unsigned step_count = sizeof steps / sizeof steps[0];

// A step's row of the table and what went wrong in it.
struct StepResult {
    std::wstring exit_code;  // the columns
    std::wstring after;
    std::wstring expected;
    std::vector<std::wstring> problems;  // empty: the step held
};

// `read` is read_key_state()'s result for `after`.
StepResult judge_step(const Step& step, const Run& run, unsigned time_limit_s, const KeyState& before, LONG read,
                      const KeyState& after);

// How AwayModeEnabled was put back at the end.
struct PutBack {
    LONG restored = ERROR_SUCCESS;  // put_back()'s result
    LONG reread = ERROR_SUCCESS;    // read_key_state()'s result for `now`
    KeyState now;
    bool back = false;              // it reads back as it was found
};
PutBack check_put_back(LONG restored, LONG reread, KeyState now, const Value* found_value);

struct Verdict {
    int exit_code;      // 0 every step held, 1 something failed
    std::wstring text;  // the PASS or FAIL paragraph
};
Verdict verdict(unsigned failed_steps, const KeyState& found, const PutBack& put_back);

}  // namespace smoke

// The judgement of each step and of the whole test, in words.
#include "verdict.h"

#include "key_wording.h"
#include "report.h"

namespace smoke {

namespace {

// Turns what a run and the readings of the Power key showed into wording and a pass or fail.
// judge_step compares one step's run and key state with what was expected, and collects the
// problems it finds. At the end, check_put_back condenses the restore and the re-read into a
// PutBack, which verdict weighs together with the number of failed steps. check_put_back therefore
// has to run before verdict, and both need the value from the same found state.
std::wstring joined(const std::vector<std::wstring>& names) {
    std::wstring text;
    for (const std::wstring& n : names) text += (text.empty() ? L"" : L", ") + n;
    return text;
}

}  // namespace

StepResult judge_step(const Step& step, const Run& run, unsigned time_limit_s, const KeyState& before, LONG read,
                      const KeyState& after) {
    StepResult result;
    std::vector<std::wstring>& problems = result.problems;
    if (!run.started) problems.push_back(run.start_error);
    // Needs run.started, so an image that could not start is reported by its start error alone and
    // not also as a timeout.
    if (run.started && !run.exited) problems.push_back(L"it did not end within " + std::to_wstring(time_limit_s) + L" s");
    if (run.exited && run.exit_code != 0) problems.push_back(L"its exit code is not 0");
    if (!run.left_behind.empty()) {
        problems.push_back(L"it left processes running after it ended: " + joined(run.left_behind));
    }
    if (!run.ended.empty()) problems.push_back(L"still running at the time limit, so ended: " + joined(run.ended));
    if (!run.job_empty) problems.push_back(L"some of its processes could not be ended");

    const Value* value_before = before.find(away_mode);
    // A null here can also mean a failed read, so the code below tests read before it compares or
    // describes this value.
    const Value* value_after = read == ERROR_SUCCESS ? after.find(away_mode) : nullptr;
    // Declared outside the if because expected may point at it until the last column is filled.
    Value expected_value;
    const Value* expected = value_before;
    // With step.expected 1 the target is a DWORD 1 whatever was there before; with -1 it stays the
    // value in before, so a 0 must still be 0.
    if (step.expected >= 0) {
        expected_value = dword_value(away_mode, DWORD(step.expected));
        expected = &expected_value;
    }
    if (read != ERROR_SUCCESS) {
        problems.push_back(L"the Power key could not be read afterwards (" + system_message(read) + L")");
    } else {
        if (!same_value(value_after, expected)) problems.push_back(L"AwayModeEnabled is not what it must be");
        for (const Change& c : changes_besides_away_mode(before, after)) {
            problems.push_back(L"it changed " + c.what + L": " + c.before + L" -> " + c.after);
        }
    }
    result.exit_code = run.exited ? exit_code_text(run.exit_code) : L"-";
    result.after = read == ERROR_SUCCESS ? describe(value_after) : L"unreadable";
    result.expected = step.expected < 0 ? L"as before" : describe(expected);
    return result;
}

PutBack check_put_back(LONG restored, LONG reread, KeyState now, const Value* found_value) {
    PutBack p;
    p.restored = restored;
    p.reread = reread;
    p.now = std::move(now);
    // Compares p.now, since now has already been moved from.
    p.back = restored == ERROR_SUCCESS && reread == ERROR_SUCCESS && same_value(p.now.find(away_mode), found_value);
    return p;
}

Verdict verdict(unsigned failed_steps, const KeyState& found, const PutBack& p) {
    const Value* found_value = found.find(away_mode);
    // After a failed re-read there is nothing to compare, so an empty list then means unknown, not
    // unchanged.
    const std::vector<Change> left =
        p.reread == ERROR_SUCCESS ? changes_besides_away_mode(found, p.now) : std::vector<Change>{};
    std::wstring left_text;
    for (const Change& c : left) {
        left_text += L"  " + c.what + L": found " + c.before + L", now " + c.after + L"\n    to set it back: " + c.fix +
                     L"\n";
    }
    // Tested first because every later text states that AwayModeEnabled is back; other changes are
    // appended here so they are not lost.
    if (!p.back) {
        const std::wstring why = p.restored != ERROR_SUCCESS ? system_message(p.restored)
                                 : p.reread != ERROR_SUCCESS ? L"it could not be read back: " + system_message(p.reread)
                                                             : L"it reads back as " + describe(p.now.find(away_mode));
        return {1, L"FAIL: AwayModeEnabled could not be put back (" + why + L"); it was found " +
                       describe(found_value) + L".\nSet it back by hand from an elevated prompt:\n  " +
                       how_to_set_back(away_mode, found_value) + L"\n" +
                       (left.empty() ? L"" : L"The image also changed the Power key:\n" + left_text)};
    }
    // Outranks failed steps: with both, the text lists only the changes to undo by hand.
    if (!left.empty()) {
        return {1, L"FAIL: the image changed the Power key besides AwayModeEnabled, and this program never writes\n"
                   L"anything else; AwayModeEnabled is back as it was found. Set these back by hand:\n" +
                       left_text};
    }
    if (failed_steps) {
        return {1, L"FAIL: " + std::to_wstring(failed_steps) + L" of " + std::to_wstring(step_count) +
                       L" steps did not hold; AwayModeEnabled is back as it was found.\n"};
    }
    // Reached only with back true, which implies a successful re-read, so the empty left is a real
    // comparison.
    return {0, L"PASS: the image switched away mode on and off, a line without a switch changed nothing (with\n"
               L"the value at 1 and at 0), no process of it outlived its run, nothing else in the Power key\n"
               L"changed, and AwayModeEnabled is back as it was found.\n"};
}

}  // namespace smoke

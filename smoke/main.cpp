// A smoke test of the shipped PelquinCmd.exe for a real Windows machine, run
// elevated by a release engineer before the image goes out:
//   pelquin_smoke.exe [--time-limit=SECONDS] [--require-signature] [IMAGE]
// IMAGE defaults to PelquinCmd.exe beside this program. It starts the image as
// the product does and checks what each run leaves in the Power key, then
// puts AwayModeEnabled back exactly as it found it, also when a step fails.
// It never creates or deletes the Power key, never changes its security and
// never writes another value.
//   exit 0  every step held        exit 1  a step failed (the value is put back)
//   exit 2  nothing was tried: a bad command line, not a 32-bit image, a DLL
//           beside it or from a folder that a non-administrator can write
//           (one from a folder only administrators can write is listed
//           under the table, with its signature), no Power key, not enough
//           rights, or --require-signature and Windows does not trust the
//           image's signature (--help: the usage, exit 0)
#include <windows.h>

#include <string>
#include <vector>

#include "dll_search.h"
#include "guard.h"
#include "image_check.h"
#include "image_run.h"
#include "key_state.h"
#include "key_wording.h"
#include "options.h"
#include "power_facts.h"
#include "power_notes.h"
#include "report.h"
#include "signature_check.h"
#include "verdict.h"

using namespace smoke;

namespace {

constexpr int not_tried = 2;

std::wstring full_path(const std::wstring& path) {
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
        if (n == 0) return path;
        if (n < full.size()) return std::wstring(full.data(), n);
        full.resize(n + 1);
    }
}

std::wstring image_beside_me() {
    std::vector<wchar_t> own(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, own.data(), DWORD(own.size()));
        if (n < own.size()) {
            std::wstring path(own.data(), n);
            return path.substr(0, path.find_last_of(L"\\/") + 1) + L"PelquinCmd.exe";
        }
        own.resize(own.size() * 2);
    }
}

// Every way out before the guard is armed: nothing was touched.
int not_run(const std::wstring& why) {
    print(L"NOT RUN: " + why + L" Nothing was changed.\n");
    return not_tried;
}

void print_heading(const std::wstring& image, const Options& options) {
    print(L"PelquinCmd smoke test\n  image: " + image + L"\n  value: " + power_shown + L"\\" + away_mode + L"\n");
    if (options.time_limit_s != default_time_limit_s) {
        print(L"  time limit: " + std::to_wstring(options.time_limit_s) + L" s a run\n");
    }
}

// Opens the key and captures its whole state. Empty when both worked;
// otherwise why nothing can be tried (and the key is closed).
std::wstring capture_key(HKEY& key, KeyState& found) {
    LONG rc = open_power_key(key);
    switch (rc) {
    case ERROR_SUCCESS: break;
    case ERROR_ACCESS_DENIED:
        return L"this account lacks full access to the Power key, so PelquinCmd.exe would write\n"
               L"nothing. Run it from an elevated prompt (Run as administrator).";
    case ERROR_FILE_NOT_FOUND:
        return L"this system has no Power key, so there is no away mode to switch; this program\n"
               L"never creates it.";
    default: return L"the Power key could not be opened (" + system_message(rc) + L").";
    }
    rc = read_key_state(key, found);
    if (rc == ERROR_SUCCESS) return L"";
    RegCloseKey(key);
    return L"the Power key could not be read (" + system_message(rc) + L").";
}

std::wstring row(const std::wstring& exit_code, const std::wstring& after, const std::wstring& expected,
                 const std::wstring& result) {
    return padded(exit_code, 10) + padded(after, 24) + padded(expected, 24) + result + L"\n";
}

// Runs the image once for each step, a row each; returns how many failed.
unsigned run_steps(const std::wstring& image, unsigned time_limit_s, HKEY key, const KeyState& found) {
    print(padded(L"Step", 17) + row(L"Exit code", L"AwayModeEnabled after", L"Expected", L"Result"));
    unsigned failed = 0;
    KeyState before = found;
    for (const Step& step : steps) {
        // The row starts before the image runs, so a slow step shows which it is.
        print(padded(step.shown, 17));
        const Run run = run_contained(image, step.switch_text, time_limit_s * 1000);
        KeyState after;
        const LONG read = read_key_state(key, after);
        const StepResult result = judge_step(step, run, time_limit_s, before, read, after);
        failed += !result.problems.empty();
        print(row(result.exit_code, result.after, result.expected, result.problems.empty() ? L"ok" : L"FAILED"));
        for (const std::wstring& p : result.problems) print(L"    " + p + L"\n");
        if (read == ERROR_SUCCESS) before = after;
    }
    return failed;
}

// Every process of the image is gone (each run waited for its job to empty
// or ended it), so nothing can write after the value is put back.
PutBack put_value_back(HKEY key, const Value* found_value) {
    const LONG restored = put_back_guarded();
    KeyState now;
    const LONG reread = read_key_state(key, now);
    PutBack p = check_put_back(restored, reread, std::move(now), found_value);
    print(padded(L"put back", 17) + row(L"-", p.back ? describe(p.now.find(away_mode)) : L"?", describe(found_value),
                                          p.back ? L"ok" : L"FAILED"));
    return p;
}

void print_power_notes() {
    print(L"\nWill Windows act on AwayModeEnabled here? (notes; they do not change the result)\n");
    for (const std::wstring& note : power_notes(read_power_facts())) print(L"  " + note + L"\n");
    print(L"\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    load_dlls_from_system32_only();
    pin_system_dlls();
    const Options options = parse_options(argc, argv);
    if (options.help && options.error.empty()) {
        print(usage_text());
        return 0;
    }
    if (options.help) {
        print(usage_text());
        return not_tried;
    }
    if (!options.error.empty()) return not_run(options.error + L".");
    const std::wstring image = full_path(options.image.empty() ? image_beside_me() : options.image);
    print_heading(image, options);

    // Before anything is touched: the product ships a 32-bit x86 executable.
    const std::wstring not_image = not_a_32bit_executable(image);
    if (!not_image.empty()) return not_run(image + L" cannot be tried: " + not_image + L".");
    // Also before anything is touched: what Windows makes of its signature.
    const signature::Facts signature_facts = check_signature(image);
    // Before the first step, and before the signature's answer is believed.
    const modules::Findings loaded = module_findings();
    if (!loaded.refusal.empty()) return not_run(loaded.refusal);
    const std::wstring modules_note = listed_modules_note(loaded.listed);
    if (options.require_signature && !signature::trusted(signature_facts)) {
        print(signature::refusal(signature_facts));
        return not_tried;
    }

    HKEY key;
    KeyState found;
    const std::wstring not_captured = capture_key(key, found);
    if (!not_captured.empty()) return not_run(not_captured);
    const Value* found_value = found.find(away_mode);
    print(L"  found: " + describe(found_value) + L"\n\n");

    // From here on the value may change; every way out puts it back.
    guard_value(key, found_value);
    const unsigned failed = run_steps(image, options.time_limit_s, key, found);
    const PutBack back = put_value_back(key, found_value);
    RegCloseKey(key);
    print_power_notes();
    print(modules_note);
    print(signature::note_text(signature_facts));

    const Verdict result = verdict(failed, found, back);
    print(result.text);
    return result.exit_code;
}

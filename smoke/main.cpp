// A smoke test of the shipped PelquinCmd.exe for a real Windows machine, run
// elevated by a release engineer before the image goes out:
//   pelquin_smoke.exe [--time-limit=SECONDS] [--require-signature] [IMAGE]
// IMAGE defaults to PelquinCmd.exe beside this program. It starts the image as
// the product does and checks what each run leaves in the Power key, then
// puts AwayModeEnabled back exactly as it found it, also when a step fails.
// It never creates or deletes the Power key, never changes its security and
// never writes another value.
//   exit 0  every step held        exit 1  a step failed (the value is put back)
//   exit 2  nothing was tried: not a 32-bit image, no Power key, not enough rights, or
//           --require-signature and Windows does not trust the image's signature
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "guard.h"
#include "key_state.h"
#include "power_notes.h"
#include "report.h"
#include "run_image.h"
#include "signature_check.h"

using namespace smoke;

namespace {

constexpr DWORD default_time_limit_s = 30;

struct Step {
    const wchar_t* switch_text;
    const wchar_t* shown;
    int expected;  // 1, 0, or -1 for "left as it was"
};

// On, a line without a switch while the value is 1 (a stray 0 would show),
// off, and the line without a switch again while it is 0 (a stray 1 shows).
constexpr Step steps[] = {
    {L"-OpenLeaveMode", L"-OpenLeaveMode", 1},
    {L"", L"(no switch)", -1},
    {L"-CloseLeaveMode", L"-CloseLeaveMode", 0},
    {L"", L"(no switch)", -1},
};
constexpr unsigned step_count = sizeof steps / sizeof steps[0];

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

// Every DLL loaded later (by this program or by a system DLL on its behalf)
// comes from System32, never from this program's folder. Looked up, not
// imported: older Windows 7 lacks it.
void load_dlls_from_system32_only() {
    using Fn = BOOL(WINAPI*)(DWORD);
    // GetProcAddress's type is a placeholder; void (*)() converts to any other.
    if (const auto set = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")))) {
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

int usage() {
    print(L"usage: pelquin_smoke.exe [--time-limit=SECONDS] [--require-signature] [IMAGE]\n"
          L"Run from an elevated prompt. Starts IMAGE (default: PelquinCmd.exe beside this program)\n"
          L"with -OpenLeaveMode, without a switch, with -CloseLeaveMode and without a switch again,\n"
          L"checks the Power key after each, and puts AwayModeEnabled back as it was found.\n"
          L"--time-limit: how long each run may take, 1 to 600 s (default 30).\n"
          L"--require-signature: run nothing unless Windows trusts the image's signature.\n");
    return 2;
}

std::wstring row(const std::wstring& exit_code, const std::wstring& after, const std::wstring& expected,
                 const std::wstring& result) {
    return padded(exit_code, 10) + padded(after, 24) + padded(expected, 24) + result + L"\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    load_dlls_from_system32_only();

    DWORD time_limit_s = default_time_limit_s;
    const wchar_t* image_arg = nullptr;
    bool require_signature = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        constexpr wchar_t option[] = L"--time-limit=";
        if (arg == L"/?" || arg == L"-h" || arg == L"--help") return usage();
        if (arg.rfind(option, 0) == 0) {
            wchar_t* end = nullptr;
            const unsigned long n = std::wcstoul(arg.c_str() + wcslen(option), &end, 10);
            if (end == arg.c_str() + wcslen(option) || *end || n < 1 || n > 600) {
                print(L"NOT RUN: --time-limit needs a number of seconds from 1 to 600, not \"" +
                      arg.substr(wcslen(option)) + L"\". Nothing was changed.\n");
                return 2;
            }
            time_limit_s = DWORD(n);
        } else if (arg == L"--require-signature") {
            require_signature = true;
        } else if (!image_arg) {
            image_arg = argv[i];
        } else {
            return usage();
        }
    }
    const std::wstring image = full_path(image_arg ? image_arg : image_beside_me());
    print(L"PelquinCmd smoke test\n  image: " + image + L"\n  value: " + power_shown + L"\\" + away_mode + L"\n");
    if (time_limit_s != default_time_limit_s) {
        print(L"  time limit: " + std::to_wstring(time_limit_s) + L" s a run\n");
    }

    // Before anything is touched: the product ships a 32-bit x86 executable.
    const std::wstring not_image = not_a_32bit_executable(image);
    if (!not_image.empty()) {
        print(L"NOT RUN: " + image + L" cannot be tried: " + not_image + L". Nothing was changed.\n");
        return 2;
    }
    // Also before anything is touched: what Windows makes of its signature.
    const signature::Facts signature_facts = check_signature(image);
    if (require_signature && !signature::trusted(signature_facts)) {
        print(signature::refusal(signature_facts));
        return 2;
    }

    // The image needs full access to the key, with the rights of whoever
    // starts it; this program starts it with its own. KEY_WOW64_64KEY reads
    // the key where a 64-bit system reads it (on a 32-bit one it is ignored).
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(key);
        rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0,
                           KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS | READ_CONTROL | KEY_WOW64_64KEY,
                           &key);
    }
    if (rc == ERROR_ACCESS_DENIED) {
        print(L"NOT RUN: this account lacks full access to the Power key, so PelquinCmd.exe would write\n"
              L"nothing. Run it from an elevated prompt (Run as administrator). Nothing was changed.\n");
        return 2;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        print(L"NOT RUN: this system has no Power key, so there is no away mode to switch; this program\n"
              L"never creates it. Nothing was changed.\n");
        return 2;
    }
    if (rc != ERROR_SUCCESS) {
        print(L"NOT RUN: the Power key could not be opened (" + system_message(rc) + L"). Nothing was changed.\n");
        return 2;
    }

    KeyState found;
    rc = read_key_state(key, found);
    if (rc != ERROR_SUCCESS) {
        print(L"NOT RUN: the Power key could not be read (" + system_message(rc) + L"). Nothing was changed.\n");
        RegCloseKey(key);
        return 2;
    }
    const Value* found_value = found.find(away_mode);
    print(L"  found: " + describe(found_value) + L"\n\n");

    // From here on the value may change; every way out puts it back.
    guard_value(key, found_value);

    print(padded(L"Step", 17) + row(L"Exit code", L"AwayModeEnabled after", L"Expected", L"Result"));
    unsigned failed = 0;
    KeyState before = found;
    for (const Step& step : steps) {
        // The row starts before the image runs, so a slow step shows which it is.
        print(padded(step.shown, 17));
        const Run run = run_image(image, step.switch_text, time_limit_s * 1000);
        KeyState after;
        const LONG read = read_key_state(key, after);

        std::vector<std::wstring> problems;
        if (!run.started) problems.push_back(run.start_error);
        if (run.started && !run.exited) {
            problems.push_back(L"it did not end within " + std::to_wstring(time_limit_s) + L" s");
        }
        if (run.exited && run.exit_code != 0) problems.push_back(L"its exit code is not 0");
        if (!run.left_behind.empty()) {
            std::wstring names;
            for (const std::wstring& n : run.left_behind) names += (names.empty() ? L"" : L", ") + n;
            problems.push_back(L"it left processes running after it ended: " + names);
        }
        if (!run.ended.empty()) {
            std::wstring names;
            for (const std::wstring& n : run.ended) names += (names.empty() ? L"" : L", ") + n;
            problems.push_back(L"still running at the time limit, so ended: " + names);
        }
        if (!run.job_empty) problems.push_back(L"some of its processes could not be ended");

        const Value* value_before = before.find(away_mode);
        const Value* value_after = read == ERROR_SUCCESS ? after.find(away_mode) : nullptr;
        Value expected_value;
        const Value* expected = value_before;
        if (step.expected >= 0) {
            expected_value = dword_value(away_mode, DWORD(step.expected));
            expected = &expected_value;
        }
        if (read != ERROR_SUCCESS) {
            problems.push_back(L"the Power key could not be read afterwards (" + system_message(read) + L")");
        } else {
            if (!(value_after && expected ? *value_after == *expected : value_after == expected)) {
                problems.push_back(L"AwayModeEnabled is not what it must be");
            }
            for (const Change& c : changes_besides_away_mode(before, after)) {
                problems.push_back(L"it changed " + c.what + L": " + c.before + L" -> " + c.after);
            }
        }

        failed += !problems.empty();
        print(row(run.exited ? exit_code_text(run.exit_code) : L"-",
                  read == ERROR_SUCCESS ? describe(value_after) : L"unreadable",
                  step.expected < 0 ? L"as before" : describe(expected), problems.empty() ? L"ok" : L"FAILED"));
        for (const std::wstring& p : problems) print(L"    " + p + L"\n");
        if (read == ERROR_SUCCESS) before = after;
    }

    // Every process of the image is gone (each run waited for its job to
    // empty or ended it), so nothing can write after the value is put back.
    const LONG restored = put_back_guarded();
    KeyState now;
    const LONG reread = read_key_state(key, now);
    const Value* value_now = reread == ERROR_SUCCESS ? now.find(away_mode) : nullptr;
    const bool back = restored == ERROR_SUCCESS && reread == ERROR_SUCCESS &&
                      (value_now && found_value ? *value_now == *found_value : value_now == found_value);
    print(padded(L"put back", 17) + row(L"-", back ? describe(value_now) : L"?", describe(found_value),
                                          back ? L"ok" : L"FAILED"));
    RegCloseKey(key);

    print(L"\nWill Windows act on AwayModeEnabled here? (notes; they do not change the result)\n");
    for (const std::wstring& note : away_mode_notes()) print(L"  " + note + L"\n");
    print(L"\n");
    print(signature::note_text(signature_facts));

    const std::vector<Change> left = reread == ERROR_SUCCESS ? changes_besides_away_mode(found, now)
                                                             : std::vector<Change>{};
    std::wstring left_text;
    for (const Change& c : left) {
        left_text += L"  " + c.what + L": found " + c.before + L", now " + c.after + L"\n    to set it back: " + c.fix +
                     L"\n";
    }
    if (!back) {
        const std::wstring why = restored != ERROR_SUCCESS ? system_message(restored)
                                 : reread != ERROR_SUCCESS ? L"it could not be read back: " + system_message(reread)
                                                           : L"it reads back as " + describe(value_now);
        print(L"FAIL: AwayModeEnabled could not be put back (" + why + L"); it was found " + describe(found_value) +
              L".\nSet it back by hand from an elevated prompt:\n  " + how_to_set_back(away_mode, found_value) +
              L"\n" + (left.empty() ? L"" : L"The image also changed the Power key:\n" + left_text));
        return 1;
    }
    if (!left.empty()) {
        print(L"FAIL: the image changed the Power key besides AwayModeEnabled, and this program never writes\n"
              L"anything else; AwayModeEnabled is back as it was found. Set these back by hand:\n" +
              left_text);
        return 1;
    }
    if (failed) {
        print(L"FAIL: " + std::to_wstring(failed) + L" of " + std::to_wstring(step_count) +
              L" steps did not hold; AwayModeEnabled is back as it was found.\n");
        return 1;
    }
    print(L"PASS: the image switched away mode on and off, a line without a switch changed nothing (with\n"
          L"the value at 1 and at 0), no process of it outlived its run, nothing else in the Power key\n"
          L"changed, and AwayModeEnabled is back as it was found.\n");
    return 0;
}

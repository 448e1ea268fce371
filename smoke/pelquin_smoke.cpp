// A smoke test of the shipped PelquinCmd.exe for a real Windows machine, run
// elevated by a release engineer before the image goes out:
//   pelquin_smoke.exe [IMAGE]        IMAGE defaults to PelquinCmd.exe beside it
// It starts the image as the product does and checks what each run leaves in
// AwayModeEnabled, then puts back exactly the state it found, also when a step
// fails. It never creates or deletes the Power key, never changes its
// security and never touches another value.
//   exit 0  every step held        exit 1  a step failed (the state is put back)
//   exit 2  nothing was tried: no image, no Power key or not enough rights
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
constexpr wchar_t power_shown[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
constexpr wchar_t value_name[] = L"AwayModeEnabled";

// Wide text to a console as it is; to a file or pipe as UTF-8.
void print(const std::wstring& text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, written;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), DWORD(text.size()), &written, nullptr);
        return;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), n, nullptr, nullptr);
    WriteFile(out, utf8.data(), DWORD(utf8.size()), &written, nullptr);
}

// AwayModeEnabled as found: absent, or its type and bytes, whatever they are.
struct State {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;

    bool operator==(const State& o) const {
        return present == o.present && (!present || (type == o.type && data == o.data));
    }
};

State dword_state(DWORD v) { return {true, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}}; }

std::wstring describe(const State& s) {
    if (!s.present) return L"absent";
    wchar_t text[64];
    if (s.type == REG_DWORD && s.data.size() == 4) {
        const DWORD v = s.data[0] | s.data[1] << 8 | s.data[2] << 16 | DWORD(s.data[3]) << 24;
        swprintf(text, 64, L"REG_DWORD 0x%08lx", static_cast<unsigned long>(v));
    } else {
        swprintf(text, 64, L"type %lu, %u bytes", static_cast<unsigned long>(s.type), unsigned(s.data.size()));
    }
    return text;
}

LONG read_state(HKEY key, State& state) {
    state = State{};
    for (;;) {
        DWORD type = 0, size = DWORD(state.data.size());
        const LONG rc = RegQueryValueExW(key, value_name, nullptr, &type, state.data.data(), &size);
        if (rc == ERROR_FILE_NOT_FOUND) {
            state.data.clear();
            return ERROR_SUCCESS;
        }
        if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && size > state.data.size())) {
            state.data.resize(size);
            continue;
        }
        if (rc != ERROR_SUCCESS) return rc;
        state.present = true;
        state.type = type;
        state.data.resize(size);
        return ERROR_SUCCESS;
    }
}

LONG restore(HKEY key, const State& state) {
    if (!state.present) {
        const LONG rc = RegDeleteValueW(key, value_name);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return RegSetValueExW(key, value_name, 0, state.type, state.data.data(), DWORD(state.data.size()));
}

std::wstring system_message(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    wchar_t code_text[32];
    swprintf(code_text, 32, L"error %lu", static_cast<unsigned long>(code));
    return message.empty() ? code_text : std::wstring(code_text) + L": " + message;
}

// Starts the image the way the product does: its path as the application,
// a command line of the quoted path and the switch, no window, no handles.
bool start_image(const std::wstring& image, const wchar_t* switch_text, DWORD& exit_code, std::wstring& error) {
    std::wstring line = L"\"" + image + L"\"";
    if (*switch_text) line += std::wstring(L" ") + switch_text;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        error = L"could not start it: " + system_message(GetLastError());
        return false;
    }
    bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    if (ended) {
        GetExitCodeProcess(process.hProcess, &exit_code);
    } else {
        error = L"it did not end within 30 s and was stopped";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended;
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

std::wstring padded(std::wstring text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), L' ');
    return text + L"  ";
}

struct Step {
    const wchar_t* switch_text;
    const wchar_t* shown;
    int expected;  // 1, 0, or -1 for "left as it was"
};

// On, then a line without a switch (which must change nothing, so it runs
// while the value is 1, where a stray 0 would show), then off.
constexpr Step steps[] = {
    {L"-OpenLeaveMode", L"-OpenLeaveMode", 1},
    {L"", L"(no switch)", -1},
    {L"-CloseLeaveMode", L"-CloseLeaveMode", 0},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 2 || (argc == 2 && (std::wstring(argv[1]) == L"/?" || std::wstring(argv[1]) == L"-h" ||
                                   std::wstring(argv[1]) == L"--help"))) {
        print(L"usage: pelquin_smoke.exe [IMAGE]\n"
              L"Run from an elevated prompt. Starts IMAGE (default: PelquinCmd.exe beside this program)\n"
              L"with -OpenLeaveMode, without a switch and with -CloseLeaveMode, checks AwayModeEnabled\n"
              L"after each, and puts its value back as it was found.\n");
        return 2;
    }
    const std::wstring image = argc == 2 ? argv[1] : image_beside_me();
    print(L"PelquinCmd smoke test\n  image: " + image + L"\n  value: " + power_shown + L"\\" + value_name + L"\n");

    const DWORD attributes = GetFileAttributesW(image.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        print(L"NOT RUN: there is no image at " + image + L". Nothing was changed.\n");
        return 2;
    }

    // The image needs full access to the key, with the rights of whoever
    // starts it; this program starts it with its own. KEY_WOW64_64KEY reads
    // the key where a 64-bit system reads it (on a 32-bit one it is ignored).
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(key);
        rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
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

    State found;
    rc = read_state(key, found);
    if (rc != ERROR_SUCCESS) {
        print(L"NOT RUN: AwayModeEnabled could not be read (" + system_message(rc) + L"). Nothing was changed.\n");
        RegCloseKey(key);
        return 2;
    }
    print(L"  found: " + describe(found) + L"\n\n");

    // From here on the value changes: Ctrl+C must not stop the program
    // before it has put the value back.
    SetConsoleCtrlHandler(nullptr, TRUE);

    print(padded(L"Step", 17) + padded(L"Exit code", 9) + padded(L"AwayModeEnabled after", 24) +
          padded(L"Expected", 24) + L"Result\n");
    int failed = 0;
    for (const Step& step : steps) {
        State before, after;
        read_state(key, before);
        DWORD exit_code = ~0u;
        std::wstring error;
        const bool ran = start_image(image, step.switch_text, exit_code, error);
        rc = read_state(key, after);
        const State expected = step.expected < 0 ? before : dword_state(DWORD(step.expected));
        const bool held = ran && exit_code == 0 && rc == ERROR_SUCCESS && after == expected;
        failed += !held;
        wchar_t code_text[16];
        swprintf(code_text, 16, L"%lu", static_cast<unsigned long>(exit_code));
        print(padded(step.shown, 17) + padded(ran ? code_text : L"-", 9) +
              padded(rc == ERROR_SUCCESS ? describe(after) : L"unreadable", 24) +
              padded(step.expected < 0 ? L"as before" : describe(expected), 24) + (held ? L"ok" : L"FAILED") +
              (error.empty() ? L"" : L" (" + error + L")") + (ran && exit_code != 0 ? L" (exit code not 0)" : L"") +
              L"\n");
    }

    State now;
    const LONG restored = restore(key, found);
    const bool back = restored == ERROR_SUCCESS && read_state(key, now) == ERROR_SUCCESS && now == found;
    print(padded(L"put back", 17) + padded(L"-", 9) + padded(back ? describe(now) : L"?", 24) +
          padded(describe(found), 24) + (back ? L"ok" : L"FAILED") + L"\n\n");
    RegCloseKey(key);

    if (!back) {
        print(L"FAIL: AwayModeEnabled could not be put back (" + system_message(restored) +
              L"); it was found " + describe(found) + L". Set it back by hand.\n");
        return 1;
    }
    if (failed) {
        wchar_t text[128];
        swprintf(text, 128, L"FAIL: %d of %u steps did not hold; AwayModeEnabled is back as it was found.\n",
                 failed, unsigned(sizeof steps / sizeof steps[0]));
        print(text);
        return 1;
    }
    print(L"PASS: the image switched away mode on and off, a line without a switch changed nothing, and\n"
          L"AwayModeEnabled is back as it was found.\n");
    return 0;
}

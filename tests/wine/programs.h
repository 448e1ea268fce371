// What the Wine test programs, stand-ins and probes share, without gtest:
// the Power key's path and the names the tests use in it, the folder the
// programs are built in, and starting a program with an exact command line.
#pragma once

#include <windows.h>

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace pelquin::test {

inline constexpr wchar_t power_path[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr wchar_t value_name[] = L"AwayModeEnabled";
// Stands beside the value in every case: nothing may touch it.
inline constexpr wchar_t neighbour_name[] = L"PelquinTestNeighbour";
// What a stand-in adds to the key when asked to.
inline constexpr wchar_t standin_value[] = L"PelquinStandinValue";
inline constexpr wchar_t standin_subkey[] = L"PelquinStandinSubkey";

// This program's own path, and a file beside it: the image and the other
// programs the tests start are built in one folder.
inline std::wstring own_path() {
    wchar_t own[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::wstring(own, n);
}

inline std::wstring beside_me(const wchar_t* file) {
    std::wstring path = own_path();
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + file;
}

struct Outcome {
    DWORD exit_code = ~0u;
    std::string output;   // standard output and error, when captured; Wine's trace for launch_traced
    std::string failure;  // empty, or why the program could not be started or waited for
};

// `while_suspended`, when given, is called with the process created
// suspended, before its first instruction; it returns why it failed (the
// process is then ended), or nothing, and the process is let run.
using WhileSuspended = std::function<std::string(const PROCESS_INFORMATION&)>;

namespace detail {

// The caller's environment with WINEDEBUG replaced, as a CreateProcessW block.
inline std::vector<wchar_t> environment_with_winedebug(const wchar_t* winedebug) {
    std::vector<wchar_t> block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
        if (_wcsnicmp(p, L"WINEDEBUG=", 10) != 0) block.insert(block.end(), p, p + wcslen(p) + 1);
    }
    FreeEnvironmentStringsW(strings);
    const std::wstring entry = std::wstring(L"WINEDEBUG=") + winedebug;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    block.push_back(0);
    return block;
}

inline Outcome launch_with(const std::wstring& app, const std::wstring& command_line, bool capture,
                           const wchar_t* winedebug, const WhileSuspended& while_suspended = nullptr) {
    Outcome run;
    std::vector<wchar_t> environment;
    if (winedebug) environment = environment_with_winedebug(winedebug);
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;

    // Output goes to a temporary file: a pipe would need a reader thread.
    HANDLE out = INVALID_HANDLE_VALUE;
    wchar_t out_path[MAX_PATH] = L"";
    if (capture) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"plq", 0, out_path);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        out = CreateFileW(out_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            run.failure = "the output file could not be made: error " + std::to_string(GetLastError());
            return run;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = startup.hStdError = out;
    }
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (while_suspended ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, capture, flags,
                        winedebug ? environment.data() : nullptr, nullptr, &startup, &process)) {
        run.failure = "CreateProcessW failed with " + std::to_string(GetLastError());
    } else if (while_suspended && !(run.failure = while_suspended(process)).empty()) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        if (while_suspended) ResumeThread(process.hThread);
        if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &run.exit_code);
        } else {
            run.failure = "the program did not end within 30 s";
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (capture) {
        SetFilePointer(out, 0, nullptr, FILE_BEGIN);
        char buffer[4096];
        DWORD got;
        while (ReadFile(out, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
        CloseHandle(out);
        DeleteFileW(out_path);
    }
    return run;
}

}  // namespace detail

// Starts `app` with exactly `command_line` as its process command line (the
// application name is given apart, so nothing is re-quoted), waits for it
// and returns its exit code and, when `capture`, what it printed.
inline Outcome launch(const std::wstring& app, const std::wstring& command_line, bool capture = false) {
    return detail::launch_with(app, command_line, capture, nullptr);
}

// Like launch, capturing its output, with `while_suspended` done to the
// process before it runs a single instruction of its own.
inline Outcome launch_suspended(const std::wstring& app, const std::wstring& command_line,
                                const WhileSuspended& while_suspended) {
    return detail::launch_with(app, command_line, true, nullptr, while_suspended);
}

// Runs like launch with the child's WINEDEBUG set to `winedebug`, and
// returns what Wine traced for it. Wine writes traces to the Unix standard
// error it inherits, not to the child's error handle: wine-run.sh sends that
// to the file named by PELQUIN_WINE_STDERR, and the new part of it is the
// child's trace.
inline Outcome launch_traced(const std::wstring& app, const std::wstring& command_line, const wchar_t* winedebug) {
    wchar_t unix_path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"PELQUIN_WINE_STDERR", unix_path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {~0u, "", "PELQUIN_WINE_STDERR is not set: run this program through wine-run.sh"};
    // Wine's Z: drive is the Unix root.
    std::wstring path = L"Z:" + std::wstring(unix_path, n);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {~0u, "", "the standard error file cannot be read: error " + std::to_string(GetLastError())};
    }
    LARGE_INTEGER start{};
    GetFileSizeEx(file, &start);
    Outcome run = detail::launch_with(app, command_line, false, winedebug);
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    CloseHandle(file);
    return run;
}

// How many times a run traced with WINEDEBUG=trace+reg set AwayModeEnabled,
// each as a REG_DWORD of 4 bytes; -1 when a set had another type or size.
inline int away_mode_sets(const std::string& trace) {
    // ntdll traces each set as: NtSetValueKey (handle,L"name",type,data,size),
    // after a "pid:trace:reg:" prefix; Wine 8.0 and 10.0 write it alike. A
    // changed format finds no set at all, which fails every row that must
    // write once.
    int sets = 0;
    for (std::size_t at = 0; (at = trace.find("NtSetValueKey (", at)) != std::string::npos; ++at) {
        const std::string line = trace.substr(at, trace.find('\n', at) - at);
        constexpr char name[] = ",L\"AwayModeEnabled\",";
        const std::size_t at_name = line.find(name);
        if (at_name == std::string::npos) continue;
        const bool dword = line.compare(at_name + sizeof name - 1, 2, "4,") == 0 && line.rfind(",4)") == line.size() - 3;
        if (!dword) return -1;
        ++sets;
    }
    return sets;
}

}  // namespace pelquin::test

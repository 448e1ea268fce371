// The smoke program's console guard (its console handler), driven as a console event would drive
// it: under Wine no event can be sent to a test program, so this program
// arms the guard as the smoke program does, changes AwayModeEnabled as a
// step would, and calls the guard's handler itself.
//   guard_probe.exe EVENT [--child] [--after-put-back]
// EVENT: ctrl-c, ctrl-break, close, logoff or shutdown. --child: a stand-in
// image is running in the step's job when the event comes (its pid is
// printed first). --after-put-back: the value is put back before the event.
// For Ctrl+C and Ctrl+Break it prints whether the handler ignored the event,
// ends the child and puts the value back itself, and exits 0 (ignored) or 5
// (not ignored); for the others the handler ends the program.
#include <windows.h>

#include <cstring>
#include <string>

#include "guard.h"
#include "job.h"
#include "key_state.h"
#include "programs.h"
#include "report.h"
#include "wine_sandbox.h"

using namespace smoke;

namespace {

struct Event {
    const char* name;
    DWORD event;
};
constexpr Event events[] = {{"ctrl-c", CTRL_C_EVENT},
                            {"ctrl-break", CTRL_BREAK_EVENT},
                            {"close", CTRL_CLOSE_EVENT},
                            {"logoff", CTRL_LOGOFF_EVENT},
                            {"shutdown", CTRL_SHUTDOWN_EVENT}};

int fail(const std::wstring& why) {
    print(L"probe: " + why + L"\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelquin::test::inside_wine_sandbox(argc, argv)) return 2;
    const Event* event = nullptr;
    bool child = false, after_put_back = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0) {
            child = true;
        } else if (std::strcmp(argv[i], "--after-put-back") == 0) {
            after_put_back = true;
        } else {
            for (const Event& e : events) {
                if (std::strcmp(argv[i], e.name) == 0) event = &e;
            }
            if (!event) return fail(L"usage: guard_probe.exe ctrl-c|ctrl-break|close|logoff|shutdown [--child] [--after-put-back]");
        }
    }
    if (!event) return fail(L"no event given");

    // As the smoke program opens and records the key before it arms the guard.
    HKEY key;
    LONG rc = open_power_key(key);
    if (rc != ERROR_SUCCESS) return fail(L"the Power key could not be opened (" + system_message(rc) + L")");
    KeyState found;
    rc = read_key_state(key, found);
    if (rc != ERROR_SUCCESS) return fail(L"the Power key could not be read (" + system_message(rc) + L")");
    const Value* found_value = found.find(away_mode);
    guard_value(key, found_value);

    // Another value than the one found, as a step leaves it.
    const Value two = dword_value(away_mode, 2);
    const DWORD changed = found_value && *found_value == two ? 3 : 2;
    rc = RegSetValueExW(key, away_mode, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&changed), sizeof changed);
    if (rc != ERROR_SUCCESS) return fail(L"AwayModeEnabled could not be changed (" + system_message(rc) + L")");

    // A stand-in image that never ends, started in a job by the smoke
    // program's own start_in_job(), as a step runs it. Unlike the smoke
    // program's, this job does not end its processes when closed: a child
    // still running after this program has ended shows that the handler did
    // not end it.
    HANDLE job = nullptr;
    Started process;
    if (child) {
        job = CreateJobObjectW(nullptr, nullptr);
        if (!job) return fail(L"no job (" + system_message(GetLastError()) + L")");
        const std::wstring image = pelquin::test::beside_me(L"smoke_standin.exe");
        SetEnvironmentVariableW(L"PELQUIN_STANDIN", L"hang");
        process = start_in_job(job, image, L"\"" + image + L"\" -OpenLeaveMode");
        if (!process.process) {
            return fail(L"the stand-in could not be started in a job (" + system_message(process.error) + L")");
        }
        ResumeThread(process.thread);
        // Running, and past its write of 1, when the event comes.
        DWORD v = 0, size = sizeof v;
        for (int i = 0; i < 500 && !(RegQueryValueExW(key, away_mode, nullptr, nullptr,
                                                      reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
                                     v == 1);
             ++i, size = sizeof v) {
            Sleep(20);
        }
        if (v != 1 || WaitForSingleObject(process.process, 0) != WAIT_TIMEOUT) {
            end_job(job);
            return fail(L"the stand-in did not start running");
        }
        print(L"child pid " + std::to_wstring(process.pid) + L"\n");
    }
    if (after_put_back) put_back_guarded();

    const BOOL handled = on_console_event(event->event);
    // Only Ctrl+C and Ctrl+Break come back here.
    print(handled ? L"ignored\n" : L"not ignored\n");
    if (job) {
        forget_job(job);
        end_job(job);
    }
    put_back_guarded();
    return handled ? 0 : 5;
}

// The console control handler and the lock it shares with the main thread.
// The step's job is job.cpp's; the handler only asks it to stop.
#include "guard.h"

#include "job.h"
#include "key_wording.h"
#include "report.h"

namespace smoke {

namespace {

// Shared between the main thread and the thread Windows starts for a console
// event: `lock` guards everything below it.
CRITICAL_SECTION lock;
bool armed = false;   // the value may differ from what was found
HKEY power_key = nullptr;
Value found_value;
bool found_present = false;

const wchar_t* event_name(DWORD event) {
    switch (event) {
    case CTRL_CLOSE_EVENT: return L"the console was closed";
    case CTRL_LOGOFF_EVENT: return L"the user is logging off";
    default: return L"the system is shutting down";
    }
}

}  // namespace

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        EnterCriticalSection(&lock);
        const bool ignore = armed;
        LeaveCriticalSection(&lock);
        return ignore;  // before anything changed, the default (ending the program) is safe
    }
    // Close, log-off, shut-down: the program ends when this returns, so the
    // value is put back here, once the image's processes are gone.
    stop_jobs();
    EnterCriticalSection(&lock);
    if (armed) {
        const LONG rc = put_back(power_key, found_present ? &found_value : nullptr);
        armed = false;
        print(std::wstring(L"\nSTOPPED: ") + event_name(event) + L" during the test. " +
              (rc == ERROR_SUCCESS
                   ? L"AwayModeEnabled is back as it was found."
                   : L"AwayModeEnabled could not be put back (" + system_message(rc) + L"); set it back by hand: " +
                         how_to_set_back(away_mode, found_present ? &found_value : nullptr)) +
              L"\n");
    }
    LeaveCriticalSection(&lock);
    ExitProcess(1);
}

void guard_value(HKEY key, const Value* found) {
    InitializeCriticalSection(&lock);
    power_key = key;
    found_present = found != nullptr;
    if (found) found_value = *found;
    armed = true;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

LONG put_back_guarded() {
    EnterCriticalSection(&lock);
    const LONG rc = armed ? put_back(power_key, found_present ? &found_value : nullptr) : ERROR_SUCCESS;
    armed = false;
    LeaveCriticalSection(&lock);
    return rc;
}

}  // namespace smoke

// Every way out of the smoke test puts AwayModeEnabled back. While the value
// may differ from what was found, Ctrl+C and Ctrl+Break are ignored, and
// closing the console, logging off or shutting down first ends the image's
// processes and then puts the value back, before the program ends.
#pragma once

#include <windows.h>

#include "key_state.h"

namespace smoke {

// From now on the value may change: `key` stays open until the program ends.
void guard_value(HKEY key, const Value* found);

// The console control handler guard_value() registers. Ctrl+C and Ctrl+Break:
// TRUE (ignored) while the value may differ from what was found, otherwise
// FALSE (the default ends the program). Close, log-off and shut-down: ends
// the current step's job and lets no other start (job.h), puts the value back if it may differ (with a
// STOPPED line naming the event) and ends the program with exit code 1; it
// does not return.
BOOL WINAPI on_console_event(DWORD event);

// Puts the value back, once, under the guard's lock; the guard is off after it.
LONG put_back_guarded();

}  // namespace smoke

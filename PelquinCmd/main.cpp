// The tool's entry: picks the away-mode value from the start of the command
// tail and hands it to the writer. Nothing is shown and the result is always
// 0, whatever happened: the product that starts this tool relies on both.
#include "main.h"

#include "away_mode.h"
#include "command_line.h"

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, WCHAR* tail, int) {
    if (const pelquin::Switch* chosen = pelquin::find_switch(tail)) {
        write_away_mode(chosen->away_mode);
    }
    return 0;
}

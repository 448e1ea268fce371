// The entry function, as the start-up code (and the tests) call it.
#pragma once

#include "win32.h"

extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, WCHAR* tail, int show);

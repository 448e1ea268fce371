// The smoke program's command line:
//   pelquin_smoke.exe [--time-limit=SECONDS] [--require-signature] [IMAGE]
#pragma once

#include <string>

namespace smoke {

inline constexpr unsigned default_time_limit_s = 30;

struct Options {
    bool help = false;              // /?, -h or --help (exit 0)
    std::wstring error;             // why the command line is refused, as a sentence without its full stop
    unsigned time_limit_s = default_time_limit_s;
    bool require_signature = false;  // run nothing unless Windows trusts the image's signature
    std::wstring image;             // empty: PelquinCmd.exe beside this program
};

Options parse_options(int argc, wchar_t** argv);

// The usage text.
const wchar_t* usage_text();

}  // namespace smoke

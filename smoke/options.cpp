// Reading the command line. Each option is one `--name=value` or `--name`
// argument; the first other argument is the image.
#include "options.h"

#include <cwchar>

namespace smoke {

namespace {

// 1 to 600 s, in decimal digits only; false for anything else.
bool read_time_limit(const std::wstring& text, unsigned& seconds) {
    // The longest limit allowed, 600, has three digits, so longer text is refused before any
    // arithmetic and n can't pass 999 or overflow. Leading zeros count towards the length: "030"
    // is read as 30, "0030" is refused.
    if (text.empty() || text.size() > 3) return false;
    unsigned n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        // For "90", n goes 0, 9, 90.
        n = n * 10 + unsigned(c - L'0');
    }
    if (n < 1 || n > 600) return false;
    // Written only once the text has passed every check, so a refused one leaves the caller's
    // limit as it was.
    seconds = n;
    return true;
}

}  // namespace

// An error doesn't end the loop, so help and error can both be set; wmain then prints the usage
// but returns 2 instead of 0.
Options parse_options(int argc, wchar_t** argv) {
    Options options;
    bool image_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        static constexpr wchar_t time_limit[] = L"--time-limit=";
        if (arg == L"/?" || arg == L"-h" || arg == L"--help") {
            options.help = true;
        } else if (arg.rfind(time_limit, 0) == 0) {
            // "--time-limit=" with nothing after it gives an empty value, which is refused. When
            // the option is repeated, the last valid value holds, but an earlier error stays.
            const std::wstring value = arg.substr(std::wcslen(time_limit));
            if (!read_time_limit(value, options.time_limit_s)) {
                options.error = L"--time-limit needs a number of seconds from 1 to 600, not \"" + value + L"\"";
            }
        } else if (arg == L"--require-signature") {
            options.require_signature = true;
        } else if (!image_given) {
            options.image = arg;
            image_given = true;
        } else if (options.error.empty()) {
            // A second image never takes the first one's place.
            options.error = L"one image at a time, not both " + options.image + L" and " + arg;
        }
    }
    return options;
}

// The limits and the default are typed into this text by hand: keep them in step with
// read_time_limit and default_time_limit_s.
const wchar_t* usage_text() {
    return L"usage: pelquin_smoke.exe [--time-limit=SECONDS] [--require-signature] [IMAGE]\n"
           L"Run from an elevated prompt. Starts IMAGE (default: PelquinCmd.exe beside this program)\n"
           L"with -OpenLeaveMode, without a switch, with -CloseLeaveMode and without a switch again,\n"
           L"checks the Power key after each, and puts AwayModeEnabled back as it was found.\n"
           L"--time-limit: how long each run may take, 1 to 600 s (default 30).\n"
           L"--require-signature: run nothing unless Windows trusts the image's signature.\n"
           L"Exit codes: 0 PASS, every step held; 1 FAIL, a step did not hold (the value is put back);\n"
           L"2 NOT RUN, nothing was tried (a wrong command line, not a 32-bit image, no Power key, not\n"
           L"enough rights, a DLL beside this program or from a folder a non-administrator can write,\n"
           L"or --require-signature and Windows does not trust the image's signature).\n";
}

}  // namespace smoke

// Command tail and switch matching, as the start-up code and the entry use them.
#include "command_line.h"

namespace pelquin {
namespace {

// Tested in this order, as the table is written. The two switches differ at
// their second code unit ('O' and 'C'), so no tail begins with both and the
// order never decides which value is written; it only fixes which row is
// compared first.
constexpr Switch switch_table[] = {
    {u"-OpenLeaveMode", 14, 1},
    {u"-CloseLeaveMode", 15, 0},
};

// Code units U+0001 to U+0020 separate the program name from its arguments,
// as the usual Windows start-up code treats them.
constexpr bool is_blank(char16_t c) { return c >= 0x01 && c <= 0x20; }

// Only A to Z fold: switches must not match differently under some locale,
// and look-alike letters elsewhere in Unicode must never match.
constexpr char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 0x20) : c; }

bool begins_with(const char16_t* tail, const Switch& row) {
    // The switch has no NUL in its first `length` units, so a shorter tail
    // differs at its own NUL and the loop stops there.
    for (std::size_t i = 0; i < row.length; ++i) {
        if (fold(tail[i]) != fold(row.text[i])) return false;
    }
    return true;
}

}  // namespace

const char16_t* command_tail(const char16_t* line) {
    if (line == nullptr) return u"";
    bool in_quotes = false;
    for (; *line != 0; ++line) {
        if (*line == u'"') {
            in_quotes = !in_quotes;
        } else if (!in_quotes && is_blank(*line)) {
            break;
        }
    }
    while (is_blank(*line)) ++line;
    return line;
}

const Switch* find_switch(const char16_t* tail) {
    for (const Switch& row : switch_table) {
        if (begins_with(tail, row)) return &row;
    }
    return nullptr;
}

}  // namespace pelquin

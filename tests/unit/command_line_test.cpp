// The command tail rule, and which switch the entry acts on for a given tail.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.h"
#include "command_line.h"
#include "main.h"
#include "registry_recorder.h"

namespace {

using pelquin::test::Op;
using pelquin::test::registry;

// Checks two steps of command line handling, each from its own table. The first table gives whole
// lines to command_tail and checks where the arguments start. The second gives a tail to wWinMain
// and reads from the registry recorder which value was written, if any. The recorder is shared by
// the tests, so it is reset before each call to the entry.
struct TailCase {
    const char* label;
    const char16_t* line;
    const char16_t* tail;
};

// The name ends at the first blank outside quotes, and a closing quote does not end it. In the row
// with U+0021 and U+00A0 the name is the four characters before the space, which leaves "c"; a
// switch glued to the closing quote is still part of the name, which leaves nothing.
const TailCase tail_cases[] = {
    {"null line counts as empty", nullptr, u""},
    {"empty line", u"", u""},
    {"name only", u"PelquinCmd.exe", u""},
    {"blanks after the name", u"PelquinCmd.exe  \t ", u""},
    {"one switch", u"PelquinCmd.exe -OpenLeaveMode", u"-OpenLeaveMode"},
    {"spaces and tabs skipped, rest kept", u"PelquinCmd.exe \t \t-CloseLeaveMode  x ",
     u"-CloseLeaveMode  x "},
    {"every control character is a blank", u"a\x01\x1f\x20\x09\x0d\x0a-x", u"-x"},
    {"U+0021 and U+00A0 are not blanks", u"a!\u00a0b c", u"c"},
    {"quoted name with spaces", u"\"C:\\Program Files\\Pelquin\\PelquinCmd.exe\"  -OpenLeaveMode",
     u"-OpenLeaveMode"},
    {"switch glued to the closing quote", u"\"C:\\Program Files\\PelquinCmd.exe\"-OpenLeaveMode",
     u""},
    {"text glued to the quote stays in the name", u"\"a b\"glued -x", u"-x"},
    {"quotes inside the name", u"C:\\\"Program Files\"\\PelquinCmd.exe -x", u"-x"},
    {"unclosed quote runs to the end", u"\"C:\\a b -OpenLeaveMode", u""},
    {"leading blank: empty name", u" -OpenLeaveMode", u"-OpenLeaveMode"},
};

class CommandTail : public testing::TestWithParam<TailCase> {};

TEST_P(CommandTail, StartsAfterNameAndBlanks) {
    const TailCase& c = GetParam();
    const char16_t* tail = pelquin::command_tail(c.line);
    // Even a null line must give a readable empty string, and the next check would read through a
    // null pointer.
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(std::u16string(tail), std::u16string(c.tail));
    // An empty tail is checked by content alone, since a null line has no text to point into.
    if (c.line != nullptr && *tail != 0) {
        // The tail is the line's own rest, not a copy.
        const std::u16string line(c.line);
        // The tail must start where the line has just its length left: " -OpenLeaveMode" has 15
        // characters and its tail 14, so the pointer is the line plus 1.
        EXPECT_EQ(tail, c.line + (line.size() - std::u16string(c.tail).size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTail, testing::ValuesIn(tail_cases),
                         pelquin::test::CaseName());

struct DispatchCase {
    const char* label;
    const char16_t* tail;
    std::optional<BYTE> written;  // the away-mode value written, if any
};

// A switch counts when the tail begins with it, ASCII letters in either case, whatever follows. So
// "-OpenLeaveModeXYZ" writes 1, while "-OpenLeaveMod" is one letter short and writes nothing.
const DispatchCase dispatch_cases[] = {
    {"empty tail", u"", std::nullopt},
    {"open", u"-OpenLeaveMode", 1},
    {"close", u"-CloseLeaveMode", 0},
    {"open in mixed case", u"-oPeNlEaVeMoDe", 1},
    {"close in capitals", u"-CLOSELEAVEMODE", 0},
    {"open with text glued on", u"-OpenLeaveModeXYZ", 1},
    {"close with text glued on", u"-CloseLeaveMode=0", 0},
    {"open first, close named after it", u"-OpenLeaveMode -CloseLeaveMode", 1},
    {"close first, open named after it", u"-CloseLeaveMode -OpenLeaveMode", 0},
    {"open missing its last letter", u"-OpenLeaveMod", std::nullopt},
    {"close missing its last letter", u"-CloseLeaveMod", std::nullopt},
    {"no hyphen", u"OpenLeaveMode", std::nullopt},
    {"slash for hyphen", u"/OpenLeaveMode", std::nullopt},
    {"double hyphen", u"--OpenLeaveMode", std::nullopt},
    {"wrapped in quotes", u"\"-OpenLeaveMode\"", std::nullopt},
    {"not the first word", u"x -OpenLeaveMode", std::nullopt},
    {"leading blank", u" -CloseLeaveMode", std::nullopt},
    {"full-width capital O", u"-\uff2fpenLeaveMode", std::nullopt},
    {"full-width small e", u"-OpenLeaveMod\uff45", std::nullopt},
    {"long s, which Unicode folds to s", u"-Clo\u017feLeaveMode", std::nullopt},
    // A fold by OR-ing 0x20 would turn CR (0x0D) into a hyphen (0x2D).
    {"carriage return for hyphen", u"\rOpenLeaveMode", std::nullopt},
    {"@ is not a letter", u"-Open@eaveMode", std::nullopt},
};

class Dispatch : public testing::TestWithParam<DispatchCase> {
protected:
    // Calls recorded by an earlier row would otherwise be counted in this one.
    void SetUp() override { registry.reset(); }
};

TEST_P(Dispatch, WritesTheValueOfTheSwitchAtTheStart) {
    const DispatchCase& c = GetParam();
    // The entry takes a writable string, so the row's constant text is copied first.
    std::u16string tail(c.tail);
    EXPECT_EQ(wWinMain(nullptr, nullptr, tail.data(), 10), 0);

    int sets = 0;
    for (const auto& call : registry.calls) {
        if (call.op != Op::set) continue;
        ++sets;
        // Leaves the test before the next line would dereference an empty optional.
        ASSERT_TRUE(c.written.has_value()) << "wrote although no switch matched";
        EXPECT_EQ(call.data, (std::vector<BYTE>{*c.written, 0, 0, 0}));
    }
    EXPECT_EQ(sets, c.written ? 1 : 0);
    // A count of zero sets would still let an open and close through; without a matching switch
    // not even the open may happen.
    if (!c.written) EXPECT_TRUE(registry.calls.empty()) << "touched the registry";
}

INSTANTIATE_TEST_SUITE_P(Table, Dispatch, testing::ValuesIn(dispatch_cases),
                         pelquin::test::CaseName());

// The open being the only call shows that nothing was set or closed after it failed, and the exit
// code does not reveal the failure.
TEST(DispatchFailure, ExitCodeStaysZeroWhenTheKeyCannotBeOpened) {
    registry.reset();
    registry.open_status = 5;  // access denied
    std::u16string tail(u"-OpenLeaveMode");
    EXPECT_EQ(wWinMain(nullptr, nullptr, tail.data(), 10), 0);
    ASSERT_EQ(registry.calls.size(), 1u);
    EXPECT_EQ(registry.calls[0].op, Op::open);
}

// Failure output names the row, not its bytes.
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.label; }
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of its type.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.label; }

}  // namespace

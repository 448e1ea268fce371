// The sandbox check's decision, one check at a time, against a stand-in of the facts
// it reads from Windows: each row breaks exactly one thing that a real
// Windows machine, a user's own Wine prefix or a copied prefix differs in.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "sandbox_decision.h"

namespace {

using pelquin::test::MarkFile;
using pelquin::test::sandbox_refusal;

constexpr char prefix[] = "/build/win32/wineprefix";
constexpr char mark_at[] = "/build/win32/wineprefix/drive_c/pelquin-test-prefix";
constexpr std::uint64_t mark_id = 4711;

struct Facts final : pelquin::test::SandboxProbe {
    std::set<std::string> exports;
    std::optional<MarkFile> mark;
    std::map<std::string, std::uint64_t> files;

    bool ntdll_exports(const std::string& name) const override { return exports.count(name) != 0; }
    std::optional<MarkFile> mark_on_c() const override { return mark; }
    std::optional<std::uint64_t> file_id(const std::string& path) const override {
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

// The build's own prefix under Wine: every check holds.
Facts builds_prefix() {
    Facts f;
    f.exports = {"wine_get_version", "NtClose", "wine_server_call"};
    f.mark = MarkFile{std::string(prefix) + "\n", mark_id};
    f.files = {{mark_at, mark_id}};
    return f;
}

struct SandboxCase {
    const char* label;
    void (*change)(Facts&);
    std::vector<std::string> extra_exports;
    const char* refusal;  // a part of the reason, or nullptr: may run
};

const SandboxCase sandbox_cases[] = {
    {"the build's prefix", [](Facts&) {}, {}, nullptr},
    {"the build's prefix with a further export that is there", [](Facts&) {}, {"NtClose"}, nullptr},
    {"mark without a final newline", [](Facts& f) { f.mark->text.pop_back(); }, {}, nullptr},

    // Not Wine, although everything else looks like the build's prefix: a
    // Windows machine where someone made such files. The check that keeps
    // the programs off real machines must stand on its own.
    {"no wine_get_version", [](Facts& f) { f.exports.erase("wine_get_version"); }, {},
     "ntdll.dll has no wine_get_version"},
    // A further export can only add a check: naming one that is there must
    // not stand in for the Wine check.
    {"no wine_get_version, a further export that is there",
     [](Facts& f) { f.exports.erase("wine_get_version"); }, {"NtClose"}, "ntdll.dll has no wine_get_version"},
    {"no wine_get_version, wine_get_version named again",
     [](Facts& f) { f.exports.erase("wine_get_version"); }, {"wine_get_version"},
     "ntdll.dll has no wine_get_version"},
    {"a further export that is missing", [](Facts&) {}, {"pelquin_no_such_export"},
     "ntdll.dll has no pelquin_no_such_export"},

    // Wine, but not a prefix the build made.
    {"no mark, as in ~/.wine", [](Facts& f) { f.mark.reset(); }, {}, "has no C:\\pelquin-test-prefix"},
    {"empty mark", [](Facts& f) { f.mark->text.clear(); }, {}, "does not hold a prefix's absolute path"},
    {"relative path in the mark", [](Facts& f) { f.mark->text = "wineprefix\n"; }, {},
     "does not hold a prefix's absolute path"},
    {"two lines in the mark", [](Facts& f) { f.mark->text = std::string(prefix) + "\n/other\n"; }, {},
     "does not hold a prefix's absolute path"},
    {"mark naming a folder with no mark", [](Facts& f) { f.files.clear(); }, {}, "which is not this one"},
    // A copy of the prefix, or a mark copied from it: the path names a real
    // mark, but another file than the one read through C:.
    {"mark of another prefix", [](Facts& f) { f.mark->file_id = mark_id + 1; }, {}, "which is not this one"},
};

void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.label; }

class SandboxCheck : public testing::TestWithParam<SandboxCase> {};

TEST_P(SandboxCheck, RunsOnlyInTheBuildsPrefixUnderWine) {
    const SandboxCase& c = GetParam();
    Facts facts = builds_prefix();
    c.change(facts);
    const std::string reason = sandbox_refusal(facts, c.extra_exports);
    if (c.refusal == nullptr) {
        EXPECT_EQ(reason, "");
    } else {
        EXPECT_NE(reason.find(c.refusal), std::string::npos) << "reason: " << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Facts, SandboxCheck, testing::ValuesIn(sandbox_cases), pelquin::test::CaseName{});

// The test hook comes out of argv before the test framework reads it; the
// other arguments stay, in order.
TEST(SandboxCheckOptions, AreTakenOutOfTheCommandLine) {
    char name[] = "tests.exe", a[] = "--gtest_filter=X.*", b[] = "--require-export=one", c[] = "file",
         d[] = "--require-export=";
    char* argv[] = {name, a, b, c, d, nullptr};
    int argc = 5;
    EXPECT_EQ(pelquin::test::take_required_exports(argc, argv), (std::vector<std::string>{"one", ""}));
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[1], a);
    EXPECT_STREQ(argv[2], c);
    EXPECT_EQ(argv[3], nullptr);
}

}  // namespace

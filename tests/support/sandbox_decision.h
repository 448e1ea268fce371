// Whether a test program that changes machine state may run here: the
// platform-free decision of the sandbox check in wine_sandbox.h, apart from
// the Windows calls that gather its facts, so that each of its checks is
// tested natively against a stand-in of those calls.
//
// Two checks, each enough to refuse:
// - Wine: ntdll exports wine_get_version under Wine and on no Windows
//   release. This is what keeps the programs off a real Windows machine.
// - The build's own prefix: tests/wine/wine-run.sh, when it makes a prefix,
//   writes the file drive_c/pelquin-test-prefix inside it (C:\pelquin-test-
//   prefix to the program) holding the prefix's absolute Unix path. The
//   program opens that file through C:, opens the file that path names
//   through Z: (Wine's drive for the Unix root), and requires both to be one
//   and the same file. A user's prefix (~/.wine) has no such file; a copy of
//   a test prefix, or a mark copied into another prefix, names a file that
//   is not the one at hand. An environment variable could say none of this:
//   anyone's shell can set it, and nothing ties it to the prefix in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelquin::test {

inline constexpr char wine_export[] = "wine_get_version";
// The mark's name, in the prefix's drive_c; wine-run.sh writes the same name.
inline constexpr char mark_name[] = "pelquin-test-prefix";

// The mark as read through C:, and the identity of the file it was read
// from (under Wine, the file index is the Unix inode).
struct MarkFile {
    std::string text;
    std::uint64_t file_id = 0;
};

// The facts the decision needs; the sandbox check reads them from Windows,
// a test from a table.
class SandboxProbe {
public:
    virtual ~SandboxProbe() = default;
    virtual bool ntdll_exports(const std::string& name) const = 0;
    // C:\pelquin-test-prefix, or nothing when it cannot be read.
    virtual std::optional<MarkFile> mark_on_c() const = 0;
    // The identity of the file at an absolute Unix path, or nothing.
    virtual std::optional<std::uint64_t> file_id(const std::string& unix_path) const = 0;
};

// Takes every `--require-export=NAME` out of argv (so the test framework
// never sees it) and returns the names. Such a name can only be required in
// addition to wine_get_version, never instead of it: it is how a test shows
// the refusal without leaving Wine.
inline std::vector<std::string> take_required_exports(int& argc, char** argv) {
    static constexpr char option[] = "--require-export=";
    std::vector<std::string> names;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind(option, 0) == 0) {
            names.emplace_back(argv[i] + sizeof option - 1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (argc > 0) {
        argc = kept;
        argv[argc] = nullptr;
    }
    return names;
}

// Empty when the program may run; otherwise the reason it must not, as one
// clause of the refusal line.
inline std::string sandbox_refusal(const SandboxProbe& probe, const std::vector<std::string>& extra_exports) {
    std::vector<std::string> required{wine_export};
    required.insert(required.end(), extra_exports.begin(), extra_exports.end());
    for (const std::string& name : required) {
        if (!probe.ntdll_exports(name)) return "ntdll.dll has no " + name + ", so this is not Wine";
    }

    const std::string mark_path = std::string("C:\\") + mark_name;
    const std::optional<MarkFile> mark = probe.mark_on_c();
    if (!mark) return "this prefix has no " + mark_path + ", so the build did not make it (a test prefix older than "
               "the mark is not trusted either: remove it, and it is made anew)";
    std::string prefix = mark->text;
    if (!prefix.empty() && prefix.back() == '\n') prefix.pop_back();
    if (prefix.empty() || prefix.front() != '/' || prefix.find_first_of("\r\n") != std::string::npos) {
        return mark_path + " does not hold a prefix's absolute path";
    }
    const std::string named = prefix + "/drive_c/" + mark_name;
    const std::optional<std::uint64_t> there = probe.file_id(named);
    if (!there || *there != mark->file_id) {
        return mark_path + " names the prefix " + prefix + ", which is not this one";
    }
    return {};
}

}  // namespace pelquin::test

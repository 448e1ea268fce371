// The rule behind the smoke program's module check, against the security
// that Windows gives the folders a DLL is loaded from (as read on a
// Windows 10 machine and under Wine 8): who may write there, and the
// verdict for a DLL in each kind of folder, with the words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "module_rule.h"

namespace {

namespace mod = smoke::modules;
using pelquin::test::CaseName;

constexpr const wchar_t* trusted_installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* system_sid = L"S-1-5-18";
constexpr const wchar_t* admins = L"S-1-5-32-544";
constexpr const wchar_t* users = L"S-1-5-32-545";
constexpr const wchar_t* everyone = L"S-1-1-0";
constexpr const wchar_t* alice = L"S-1-5-21-1004336348-1177238915-682003330-1001";

constexpr std::uint32_t full = 0x001F01FF;        // FILE_ALL_ACCESS
constexpr std::uint32_t modify = 0x001301BF;      // read, write, execute, delete
constexpr std::uint32_t read_execute = 0x001200A9;
constexpr std::uint32_t generic_all = 0x10000000;
constexpr std::uint8_t oi_ci = 0x03, oi_ci_io = 0x0B, ci = 0x02, inherited = 0x10;

mod::Ace allow(std::uint32_t mask, const wchar_t* sid, std::uint8_t flags = 0) {
    return {mod::access_allowed, flags, mask, sid};
}
mod::Ace deny(std::uint32_t mask, const wchar_t* sid) { return {0x1, 0, mask, sid}; }

// C:\Program Files\Vendor as an installer leaves it: inherited from Program
// Files, where only TrustedInstaller, SYSTEM and Administrators may write
// and CREATOR OWNER's full access is a template for what is made inside.
mod::Security program_files_vendor() {
    return {admins, true,
            {allow(full, trusted_installer, inherited), allow(generic_all, trusted_installer, ci | 0x08 | inherited),
             allow(full, system_sid, inherited), allow(generic_all, system_sid, oi_ci_io | inherited),
             allow(full, admins, inherited), allow(generic_all, admins, oi_ci_io | inherited),
             allow(read_execute, users, inherited), allow(0xA0000000, users, oi_ci_io | inherited),
             allow(generic_all, mod::creator_owner, oi_ci_io | inherited)}};
}

// A folder under a user's profile (%TEMP%, Downloads): the user has it all.
mod::Security user_profile_folder() {
    return {alice, true, {allow(full, system_sid, oi_ci), allow(full, admins, oi_ci), allow(full, alice, oi_ci)}};
}

// What Wine 8 gives every folder (from the Unix mode): its user owns it.
mod::Security wine_folder() {
    return {L"S-1-5-21-0-0-0-1000", true,
            {allow(full, system_sid, oi_ci), allow(full, L"S-1-5-21-0-0-0-1000", oi_ci),
             allow(read_execute, everyone, oi_ci)}};
}

mod::Security with(mod::Security s, mod::Ace ace) {
    s.aces.push_back(ace);
    return s;
}

struct WriterCase {
    const char* label;
    mod::Security security;
    const wchar_t* who;  // empty: only administrators and the system may write
};

const WriterCase writer_cases[] = {
    {"Program Files' vendor folder", program_files_vendor(), L""},
    {"a user's profile folder", user_profile_folder(), L"S-1-5-21-1004336348-1177238915-682003330-1001 may write to it"},
    {"a folder under Wine", wine_folder(), L"S-1-5-21-0-0-0-1000 may write to it"},
    // ProgramData grants Users the right to add files and folders.
    {"Users may add files", with(program_files_vendor(), allow(0x00000116, users, ci | inherited)),
     L"Users (S-1-5-32-545) may write to it"},
    {"Users may add subfolders only", with(program_files_vendor(), allow(0x00000004, users)),
     L"Users (S-1-5-32-545) may write to it"},
    {"Everyone may change its security", with(program_files_vendor(), allow(0x00040000, everyone)),
     L"Everyone (S-1-1-0) may write to it"},
    {"Authenticated Users by generic write", with(program_files_vendor(), allow(0x40000000, L"S-1-5-11")),
     L"Authenticated Users (S-1-5-11) may write to it"},
    {"a user's modify right", with(program_files_vendor(), allow(modify, alice)),
     L"S-1-5-21-1004336348-1177238915-682003330-1001 may write to it"},
    // A template entry gives nobody anything on the folder itself.
    {"Users' full access for what is made inside", with(program_files_vendor(), allow(full, users, oi_ci_io)), L""},
    {"read and execute for Everyone", with(program_files_vendor(), allow(read_execute, everyone)), L""},
    // Entries that deny are not weighed: one never excuses one that grants.
    {"a deny before a grant", [] {
         mod::Security s = program_files_vendor();
         s.aces.insert(s.aces.begin(), deny(full, users));
         return with(s, allow(full, users));
     }(),
     L"Users (S-1-5-32-545) may write to it"},
    {"owned by a user", [] {
         mod::Security s = program_files_vendor();
         s.owner = alice;
         return s;
     }(),
     L"its owner, S-1-5-21-1004336348-1177238915-682003330-1001, may change its security"},
    // OWNER RIGHTS replaces the owner's implicit right to change the security.
    {"owned by a user limited by OWNER RIGHTS to reading", [] {
         mod::Security s = with(program_files_vendor(), allow(read_execute, mod::owner_rights));
         s.owner = alice;
         return s;
     }(),
     L""},
    {"owned by a user whom OWNER RIGHTS lets write", [] {
         mod::Security s = with(program_files_vendor(), allow(full, mod::owner_rights));
         s.owner = alice;
         return s;
     }(),
     L"its owner, S-1-5-21-1004336348-1177238915-682003330-1001, may write to it"},
    {"owned by TrustedInstaller", [] {
         mod::Security s = program_files_vendor();
         s.owner = trusted_installer;
         return s;
     }(),
     L""},
    {"no DACL at all", {admins, false, {}}, L"it has no DACL, so everyone may write to it"},
    {"an empty DACL", {admins, true, {}}, L""},
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.label; }

class Writers : public testing::TestWithParam<WriterCase> {};

TEST_P(Writers, AreNamed) { EXPECT_EQ(mod::who_can_write(GetParam().security), GetParam().who); }

INSTANTIATE_TEST_SUITE_P(Table, Writers, testing::ValuesIn(writer_cases), CaseName());

mod::Module module(const wchar_t* path, mod::Place place, std::optional<mod::Security> folder,
                   std::optional<mod::Security> file) {
    const wchar_t* error = folder ? L"" : L"error 5";
    return {path, place, std::move(folder), std::move(file), error};
}

struct FolderCase {
    const char* label;
    mod::Module module;
    mod::Verdict verdict;
    const wchar_t* why;
};

const FolderCase folder_cases[] = {
    {"the system folder", module(L"C:\\Windows\\System32\\version.dll", mod::Place::system_folder, {}, {}),
     mod::Verdict::fine, L""},
    // This program loads nothing from beside itself: whatever the folder's
    // security, a DLL there came by the search order.
    {"the program's own folder, even one only administrators can write",
     module(L"C:\\Program Files\\Pelquin\\version.dll", mod::Place::own_folder, program_files_vendor(),
            program_files_vendor()),
     mod::Verdict::refused, L"it lies beside this program"},
    {"a user-writable folder",
     module(L"C:\\Users\\alice\\Downloads\\hook.dll", mod::Place::elsewhere, user_profile_folder(),
            user_profile_folder()),
     mod::Verdict::refused, L"its folder: S-1-5-21-1004336348-1177238915-682003330-1001 may write to it"},
    {"an administrators-only folder",
     module(L"C:\\Program Files\\Vendor\\hook.dll", mod::Place::elsewhere, program_files_vendor(),
            program_files_vendor()),
     mod::Verdict::listed, L""},
    {"an administrators-only folder, the file writable by Users",
     module(L"C:\\Program Files\\Vendor\\hook.dll", mod::Place::elsewhere, program_files_vendor(),
            with(program_files_vendor(), allow(modify, users))),
     mod::Verdict::refused, L"the file: Users (S-1-5-32-545) may write to it"},
    {"a folder whose security cannot be read",
     module(L"\\\\server\\share\\hook.dll", mod::Place::elsewhere, {}, {}), mod::Verdict::refused,
     L"its security could not be read (error 5), so it cannot be told from a planted one"},
    {"a module without a path", module(L"", mod::Place::elsewhere, {}, {}), mod::Verdict::refused, L"it has no path"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class Folders : public testing::TestWithParam<FolderCase> {};

TEST_P(Folders, GiveTheVerdict) {
    const mod::Judgement j = mod::judge(GetParam().module);
    EXPECT_EQ(j.verdict, GetParam().verdict);
    EXPECT_EQ(j.why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Table, Folders, testing::ValuesIn(folder_cases), CaseName());

// One of each kind loaded: the refusal names every refused file with its
// reason and the fix for each kind; the listed one is kept for the note.
TEST(Findings, NameEachRefusedFileAndKeepTheListedOnes) {
    const std::vector<mod::Module> loaded = {folder_cases[0].module, folder_cases[1].module, folder_cases[2].module,
                                             folder_cases[3].module};
    const mod::Findings f = mod::findings(loaded, L"");
    EXPECT_EQ(f.listed, std::vector<std::wstring>{L"C:\\Program Files\\Vendor\\hook.dll"});
    EXPECT_EQ(f.refusal.rfind(L"this program has loaded a DLL that a non-administrator could have put there:\n"
                              L"  C:\\Program Files\\Pelquin\\version.dll\n    it lies beside this program\n"
                              L"  C:\\Users\\alice\\Downloads\\hook.dll\n    its folder: ",
                              0),
              0u)
        << f.refusal.c_str();
    EXPECT_NE(f.refusal.find(L"run it from a folder of its own."), std::wstring::npos);
    EXPECT_NE(f.refusal.find(L"such as under Program Files."), std::wstring::npos);
    EXPECT_EQ(f.refusal.find(L"System32"), std::wstring::npos) << "a fine module is not named";

    // Only the listed one: no refusal, the run goes on.
    const mod::Findings alone = mod::findings({folder_cases[0].module, folder_cases[3].module}, L"");
    EXPECT_EQ(alone.refusal, L"");
    EXPECT_EQ(mod::listed_note(alone.listed, {L"NOT trusted: the image is not signed (0x800B0100)"}),
              std::wstring(mod::listed_heading) +
                  L"\n  C:\\Program Files\\Vendor\\hook.dll\n    its signature: NOT trusted: the image is not signed "
                  L"(0x800B0100)\n\n");
    EXPECT_EQ(mod::listed_note({}, {}), L"");

    EXPECT_EQ(mod::findings(loaded, L"error 299").refusal,
              L"the DLLs loaded in this program could not be listed (error 299).");
}

}  // namespace

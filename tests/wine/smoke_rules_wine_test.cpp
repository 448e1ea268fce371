// The smoke program's rules that call Windows (its path comparison, its
// system messages, its reading of a security descriptor) but touch nothing
// on the machine: whether a module's file lies directly in a system folder,
// who may write where a module lies as Windows' own descriptor says, and
// whether AwayModeEnabled counts as put back from the codes of the write and
// of the read-back.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "dll_search.h"
#include "key_state.h"
#include "verdict.h"

namespace pelquin::test {
namespace {

// The module list's rule, with both system folders of 64-bit Windows.
struct ModuleCase {
    const char* label;
    const wchar_t* path;
    bool in_system_folder;
};

const ModuleCase module_cases[] = {
    {"directly in the system folder", L"C:\\windows\\system32\\kernel32.dll", true},
    {"in another letter case", L"C:\\WINDOWS\\System32\\KERNEL32.DLL", true},
    {"directly in the 32-bit system folder", L"C:\\windows\\syswow64\\powrprof.dll", true},
    // A folder anyone may make beside System32 is no system folder.
    {"a sibling whose name starts with the system folder's", L"C:\\windows\\system32x\\foo.dll", false},
    {"a sibling whose name starts with the 32-bit one's", L"C:\\windows\\syswow64 copy\\foo.dll", false},
    {"a subfolder of the system folder", L"C:\\windows\\system32\\drivers\\foo.dll", false},
    {"side by side, in WinSxS", L"C:\\windows\\winsxs\\x86_foo_1.0\\foo.dll", false},
    {"the folder above", L"C:\\windows\\foo.dll", false},
    {"beside the program", L"C:\\users\\root\\Temp\\pls8e42.tmp\\imagehlp.dll", false},
    {"a name without a folder", L"foo.dll", false},
    {"no path", L"", false},
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.label; }

class ModuleRule : public testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleRule, OnlyAFileDirectlyInASystemFolderCounts) {
    const ModuleCase& c = GetParam();
    const std::vector<std::wstring> folders = {L"C:\\windows\\system32", L"C:\\windows\\syswow64"};
    EXPECT_EQ(smoke::directly_in_folder(c.path, folders), c.in_system_folder);
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleRule, testing::ValuesIn(module_cases), CaseName());

// A security descriptor as Windows builds it from SDDL, read by the smoke
// program's own reader and judged by its rule: the entries' flags, generic
// rights, OWNER RIGHTS and a missing DACL come through as the rule needs.
struct DescriptorCase {
    const char* label;
    const wchar_t* sddl;
    const wchar_t* who;
};

const DescriptorCase descriptor_cases[] = {
    {"an installer's folder under Program Files",
     L"O:BAD:AI(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
     L"(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)",
     L""},
    {"Users may add files, as under ProgramData", L"O:BAD:(A;;FA;;;BA)(A;CIID;0x116;;;BU)",
     L"Users (S-1-5-32-545) may write to it"},
    {"Everyone by generic write", L"O:SYD:(A;;GW;;;WD)", L"Everyone (S-1-1-0) may write to it"},
    {"a deny entry first", L"O:BAD:(D;;FA;;;AU)(A;;FA;;;AU)", L"Authenticated Users (S-1-5-11) may write to it"},
    {"owned by Users", L"O:BUD:(A;;FA;;;SY)", L"its owner, Users (S-1-5-32-545), may change its security"},
    {"owned by Users, OWNER RIGHTS to read", L"O:BUD:(A;;FA;;;SY)(A;;FR;;;OW)", L""},
    // Wine's SDDL reader makes an empty DACL of NO_ACCESS_CONTROL: the
    // descriptor is made by hand (nullptr here).
    {"no DACL", nullptr, L"it has no DACL, so everyone may write to it"},
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.label; }

class Descriptor : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptor, ReadsAsTheRuleNeeds) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_DESCRIPTOR by_hand;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (GetParam().sddl) {
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(GetParam().sddl, SDDL_REVISION_1, &sd, nullptr));
    } else {
        ASSERT_TRUE(InitializeSecurityDescriptor(&by_hand, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&by_hand, admins, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&by_hand, TRUE, nullptr, FALSE));
    }
    std::wstring error;
    const std::optional<smoke::modules::Security> s = smoke::security_of(sd ? sd : &by_hand, error);
    if (sd) LocalFree(sd);
    ASSERT_TRUE(s) << std::string(error.begin(), error.end());
    const std::wstring who = smoke::modules::who_can_write(*s);
    EXPECT_EQ(who, GetParam().who) << std::string(who.begin(), who.end());
}

INSTANTIATE_TEST_SUITE_P(Table, Descriptor, testing::ValuesIn(descriptor_cases), CaseName());

// The put back's judgement: back only when the write succeeded and the value
// reads back as it was found. A refused write whose read-back still shows
// the value as found (nothing had changed it, or another process set it)
// is no put back: the verdict must say so and give the line that does it.
enum class Now { as_found, other, unread };

struct PutBackCase {
    const char* label;
    bool found_absent;
    LONG restored;
    LONG reread;
    Now now;
    bool back;
    const wchar_t* says;  // in the verdict
};

const PutBackCase put_back_cases[] = {
    {"written and read back as found", false, ERROR_SUCCESS, ERROR_SUCCESS, Now::as_found, true, L"PASS: "},
    {"found absent, deleted and read back absent", true, ERROR_SUCCESS, ERROR_SUCCESS, Now::as_found, true,
     L"PASS: "},
    {"the write refused, the read-back as found", false, ERROR_ACCESS_DENIED, ERROR_SUCCESS, Now::as_found, false,
     L"FAIL: AwayModeEnabled could not be put back ("},
    {"found absent, the delete refused, the read-back absent", true, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
     Now::as_found, false, L"FAIL: AwayModeEnabled could not be put back ("},
    {"written, the read-back failed", false, ERROR_SUCCESS, ERROR_ACCESS_DENIED, Now::unread, false,
     L"could not be put back (it could not be read back: "},
    {"written, read back otherwise", false, ERROR_SUCCESS, ERROR_SUCCESS, Now::other, false,
     L"could not be put back (it reads back as REG_DWORD 0x00000001)"},
};

void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.label; }

class PutBackRule : public testing::TestWithParam<PutBackCase> {};

TEST_P(PutBackRule, BackOnlyWhenWrittenAndReadBackAsFound) {
    const PutBackCase& c = GetParam();
    smoke::KeyState found;
    if (!c.found_absent) found.values.push_back(smoke::dword_value(smoke::away_mode, 0));
    smoke::KeyState now;
    if (c.now == Now::as_found) now = found;
    if (c.now == Now::other) now.values.push_back(smoke::dword_value(smoke::away_mode, 1));

    const smoke::PutBack p = smoke::check_put_back(c.restored, c.reread, now, found.find(smoke::away_mode));
    EXPECT_EQ(p.back, c.back);
    const smoke::Verdict v = smoke::verdict(0, found, p);
    EXPECT_EQ(v.exit_code, c.back ? 0 : 1);
    EXPECT_NE(v.text.find(c.says), std::wstring::npos) << std::string(v.text.begin(), v.text.end());
    if (!c.back) EXPECT_NE(v.text.find(L"Set it back by hand"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, PutBackRule, testing::ValuesIn(put_back_cases), CaseName());

}  // namespace
}  // namespace pelquin::test

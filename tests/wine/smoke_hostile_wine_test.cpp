// pelquin_smoke.exe judged by what it says when the image is wrong: stand-in
// images that misbehave one way each, files that are no 32-bit executable,
// and a powrprof.dll planted beside it. Each case checks the verdict, the
// exit code and what is left in the Power key.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "power_key_fixture.h"
#include "scoped_settings.h"
#include "test_files.h"

namespace pelquin::test {
namespace {

// The planted DLL is built in a folder of its own beside bin/.
std::wstring planted_dll() { return beside_me(L"..\\planted\\powrprof.dll"); }

// The step rows of the smoke program's table, in order.
std::vector<std::string> step_rows(const std::string& output) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        for (const char* step : {"-OpenLeaveMode ", "(no switch) ", "-CloseLeaveMode "}) {
            if (line.rfind(step, 0) == 0) rows.push_back(line);
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return rows;
}

// What a case makes the image to try from. long_text: text longer than a DOS
// header, so that the MZ check and not a short read turns it down (without
// that check, the PE check would, with another reason); broken_pe: the real
// image with its PE signature changed.
enum class Image { standin, x64, dll, text, long_text, broken_pe };
// What the image changes besides AwayModeEnabled, which stays changed: the
// smoke program never writes anything but that one value.
enum class Leaves { nothing, neighbour, new_value, subkey, security, no_key };

struct HostileCase {
    const char* label;
    Image image;
    const wchar_t* behaviour;  // PELQUIN_STANDIN for the stand-in
    const wchar_t* options;    // before the image on the smoke program's command line
    DWORD exit_code;
    unsigned failed_rows;  // the step rows that must say FAILED, bit 0 for the first of the four
    std::vector<const char*> says;
    Leaves leaves;
    Prior prior = Prior::sentinel;
};

const HostileCase hostile_cases[] = {
    {"a process left behind writes later", Image::standin, L"late-writer", L"", 1, 0b0100,
     {"it left processes running after it ended: ", "smoke_standin.exe (pid ", "\nFAIL: 1 of 4 steps"},
     Leaves::nothing},
    {"a neighbour value overwritten", Image::standin, L"neighbour", L"", 1, 0b0001,
     {"it changed value PelquinTestNeighbour: REG_SZ \"left alone\" -> REG_SZ \"changed\"",
      "\nFAIL: the image changed the Power key besides AwayModeEnabled",
      "value PelquinTestNeighbour: found REG_SZ \"left alone\", now REG_SZ \"changed\"",
      "to set it back: reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\" /v "
      "\"PelquinTestNeighbour\" /t REG_SZ /d \"left alone\" /f"},
     Leaves::neighbour},
    // Past the first bytes, at the same length: every byte is compared.
    {"a neighbour value's last letter changed", Image::standin, L"neighbour-tail", L"", 1, 0b0001,
     {"it changed value PelquinTestNeighbour: REG_SZ \"left alone\" -> REG_SZ \"left alonE\"",
      "value PelquinTestNeighbour: found REG_SZ \"left alone\", now REG_SZ \"left alonE\""},
     Leaves::neighbour},
    {"a neighbour value deleted", Image::standin, L"delete-neighbour", L"", 1, 0b0001,
     {"it changed value PelquinTestNeighbour: REG_SZ \"left alone\" -> absent",
      "value PelquinTestNeighbour: found REG_SZ \"left alone\", now absent",
      "to set it back: reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\" /v "
      "\"PelquinTestNeighbour\" /t REG_SZ /d \"left alone\" /f"},
     Leaves::neighbour},
    {"a new value written", Image::standin, L"new-value", L"", 1, 0b0001,
     {"value PelquinStandinValue: found absent, now REG_DWORD 0x00000007",
      "to set it back: reg delete \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\" /v "
      "\"PelquinStandinValue\" /f"},
     Leaves::new_value},
    {"a subkey added", Image::standin, L"subkey", L"", 1, 0b0001,
     {"it changed subkey PelquinStandinSubkey: absent -> present",
      "subkey PelquinStandinSubkey: found absent, now present",
      "to set it back: reg delete \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\\"
      "PelquinStandinSubkey\" /f"},
     Leaves::subkey},
    {"the key's owner changed", Image::standin, L"owner", L"", 1, 0b0001,
     {"it changed the key's security: ", "O:SY", "\nFAIL: the image changed the Power key"}, Leaves::security},
    {"the key's group changed", Image::standin, L"group", L"", 1, 0b0001,
     {"it changed the key's security: ", "G:SY", "\nFAIL: the image changed the Power key"}, Leaves::security},
    {"the key's security rewritten", Image::standin, L"security", L"", 1, 0b0001,
     {"it changed the key's security: ", "(A;;KR;;;BU)", "\nFAIL: the image changed the Power key",
      "the key's security: found ", "SetSecurityDescriptorSddlForm("},
     Leaves::security},
    // The bytes a DWORD 1 has, but not its type.
    {"AwayModeEnabled's bytes right, its type wrong", Image::standin, L"wrong-type", L"", 1, 0b0001,
     {"\n-OpenLeaveMode     0           REG_BINARY 01 00 00 00 (4 bytes)  REG_DWORD 0x00000001      FAILED\n"
      "    AwayModeEnabled is not what it must be",
      "\nFAIL: 1 of 4 steps"},
     Leaves::nothing},
    {"1 for a line without a switch", Image::standin, L"no-switch-one", L"", 1, 0b1000,
     {"AwayModeEnabled is not what it must be", "\nFAIL: 1 of 4 steps"}, Leaves::nothing},
    {"1 for every line, close included", Image::standin, L"always-one", L"", 1, 0b0100,
     {"AwayModeEnabled is not what it must be", "\nFAIL: 1 of 4 steps"}, Leaves::nothing},
    {"never ends", Image::standin, L"hang", L"--time-limit=2 ", 1, 0b0001,
     {"time limit: 2 s a run", "it did not end within 2 s",
      "still running at the time limit, so ended: ", "smoke_standin.exe (pid "},
     Leaves::nothing},
    {"an exit code that is an NTSTATUS", Image::standin, L"crash", L"", 1, 0b0001,
     {"\n-OpenLeaveMode     0xC0000005 ", "its exit code is not 0"}, Leaves::nothing},
    // A value reg.exe writes only as hex: the verdict must give every byte.
    {"the key deleted, so nothing can be put back", Image::standin, L"delete-key", L"", 1, 0b1100,
     {"\nFAIL: AwayModeEnabled could not be put back (error ", "it was found REG_BINARY 01 00 00 00 ee ff 00 (7 bytes)",
      "  reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\" /v \"AwayModeEnabled\" /t "
      "REG_BINARY /d 01000000eeff00 /f"},
     Leaves::no_key, Prior::binary},
    {"a 64-bit image", Image::x64, nullptr, L"", 2, 0,
     {"it is a 64-bit x64 image, not a 32-bit x86 one", "Nothing was changed."}, Leaves::nothing},
    {"a DLL", Image::dll, nullptr, L"", 2, 0, {"it is a DLL, not an executable", "Nothing was changed."},
     Leaves::nothing},
    {"a file that is not an image", Image::text, nullptr, L"", 2, 0,
     {"it is not a Windows image (no MZ header)", "Nothing was changed."}, Leaves::nothing},
    {"a file that is not an image, long enough for its headers", Image::long_text, nullptr, L"", 2, 0,
     {"it is not a Windows image (no MZ header)", "Nothing was changed."}, Leaves::nothing},
    {"an image with a broken PE signature", Image::broken_pe, nullptr, L"", 2, 0,
     {"it is not a Windows image (no PE header)", "Nothing was changed."}, Leaves::nothing},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class SmokeAgainstHostile : public PowerKey, public testing::WithParamInterface<HostileCase> {};

TEST_P(SmokeAgainstHostile, SaysWhatIsWrongAndPutsTheValueBack) {
    const HostileCase& c = GetParam();
    set_prior(c.prior);
    const Stored before = read_value(value_name);
    const Stored neighbour_before = read_value(neighbour_name);
    const std::wstring dacl_before = key_dacl();
    const ULONGLONG written_before = last_write();

    TempFolder folder;
    std::wstring image = beside_me(L"smoke_standin.exe");
    std::wstring image_arg = image;
    std::wstring cwd;
    if (c.image == Image::x64) {
        // The real image with its machine field patched: what the smoke
        // program reads to tell a 64-bit image.
        std::vector<BYTE> bytes = read_file(beside_me(L"PelquinCmd.exe"));
        ASSERT_GT(bytes.size(), 0x40u);
        const DWORD pe = bytes[0x3c] | bytes[0x3d] << 8;
        bytes[pe + 4] = 0x64;
        bytes[pe + 5] = 0x86;
        image_arg = image = folder.file(L"PelquinCmd64.exe");
        write_file(image, bytes);
    } else if (c.image == Image::broken_pe) {
        std::vector<BYTE> bytes = read_file(beside_me(L"PelquinCmd.exe"));
        ASSERT_GT(bytes.size(), 0x40u);
        const DWORD pe = bytes[0x3c] | bytes[0x3d] << 8;
        ASSERT_EQ(bytes[pe + 1], 'E');
        bytes[pe + 1] = 'X';  // "PX\0\0"
        image_arg = image = folder.file(L"PelquinCmdBrokenPE.exe");
        write_file(image, bytes);
    } else if (c.image == Image::long_text) {
        std::string text;
        while (text.size() < 4096) text += "echo this is not an image, only text\r\n";
        image_arg = image = folder.file(L"long text.exe");
        write_file(image, std::vector<BYTE>(text.begin(), text.end()));
    } else if (c.image == Image::dll) {
        image_arg = image = planted_dll();
    } else if (c.image == Image::text) {
        // Given by a relative name: the smoke program shows it in full.
        image = folder.file(L"not an image.exe");
        const std::string text = "echo this is not an image\r\n";
        write_file(image, std::vector<BYTE>(text.begin(), text.end()));
        image_arg = L"not an image.exe";
        cwd = folder.path();
    }

    const ScopedVariable behaviour(L"PELQUIN_STANDIN", c.behaviour);
    wchar_t old_cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old_cwd);
    if (!cwd.empty()) SetCurrentDirectoryW(cwd.c_str());
    const std::wstring smoke = beside_me(L"pelquin_smoke.exe");
    const Outcome run = run_program(smoke, L"\"" + smoke + L"\" " + c.options + L"\"" + image_arg + L"\"", true);
    SetCurrentDirectoryW(old_cwd);
    std::cout << run.output;

    EXPECT_EQ(run.exit_code, c.exit_code);
    for (const char* text : c.says) EXPECT_NE(run.output.find(text), std::string::npos) << "expected: " << text;
    wchar_t normal[MAX_PATH];
    const DWORD n = GetFullPathNameW(image.c_str(), MAX_PATH, normal, nullptr);
    std::string full(n, ' ');
    for (DWORD i = 0; i < n; ++i) full[i] = char(normal[i]);  // ASCII paths
    EXPECT_NE(run.output.find("  image: " + full + "\n"), std::string::npos) << "the image's full path";

    const std::vector<std::string> rows = step_rows(run.output);
    if (c.exit_code == 2) {
        EXPECT_TRUE(rows.empty()) << "nothing may run";
        EXPECT_EQ(last_write(), written_before) << "nothing was to be written";
    } else {
        ASSERT_EQ(rows.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const bool failed = rows[i].find("FAILED") != std::string::npos;
            EXPECT_EQ(failed, (c.failed_rows >> i & 1) != 0) << rows[i];
        }
    }

    // A process left behind may write late: it must have been waited for.
    if (c.behaviour && std::wstring(c.behaviour) == L"late-writer") Sleep(2000);
    if (c.leaves == Leaves::no_key) {
        EXPECT_FALSE(read_value(value_name).key) << "the smoke program created the Power key";
        return;
    }
    EXPECT_EQ(read_value(value_name), before) << "AwayModeEnabled is not back as it was found";
    if (c.leaves != Leaves::neighbour) EXPECT_EQ(read_value(neighbour_name), neighbour_before);
    EXPECT_EQ(read_value(standin_value).value, c.leaves == Leaves::new_value);
    HKEY subkey;
    const bool has_subkey = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(power_path) + L"\\" + standin_subkey).c_str(),
                                          0, KEY_READ, &subkey) == ERROR_SUCCESS;
    if (has_subkey) RegCloseKey(subkey);
    EXPECT_EQ(has_subkey, c.leaves == Leaves::subkey) << "the smoke program changed the key's subkeys";
    if (c.leaves != Leaves::security) EXPECT_EQ(key_dacl(), dacl_before) << "the key's security changed";
    if (c.leaves == Leaves::neighbour) {
        // Left as the image made it, for the person who reads the verdict:
        // the smoke program writes nothing but AwayModeEnabled.
        EXPECT_FALSE(read_value(neighbour_name) == neighbour_before) << "the stand-in did not change it";
        neighbour_before_ = read_value(neighbour_name);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmokeAgainstHostile, testing::ValuesIn(hostile_cases), CaseName());

// With native DLLs preferred (as Windows does for a DLL that is not a
// KnownDLL), a powrprof.dll beside the smoke program is not loaded, and the
// run passes; the control, a program with a static import, loads it, so the
// setup would show such an import.
TEST_F(PowerKey, SmokeLoadsNoPowrprofPlantedBesideIt) {
    set_prior(Prior::sentinel);
    const Stored before = read_value(value_name);
    TempFolder folder;
    for (const wchar_t* name : {L"pelquin_smoke.exe", L"PelquinCmd.exe", L"planting_probe.exe"}) {
        ASSERT_TRUE(CopyFileW(beside_me(name).c_str(), folder.file(name).c_str(), FALSE));
    }
    ASSERT_TRUE(CopyFileW(planted_dll().c_str(), folder.file(L"powrprof.dll").c_str(), FALSE));
    // WINEDLLOVERRIDES=powrprof=n,b in the Unix environment does this for a
    // whole run; a variable set here does not reach Wine's loader in the
    // programs this one starts, so the same setting goes in the prefix's
    // registry, for these two programs only.
    const NativeFirst smoke_native(L"pelquin_smoke.exe"), probe_native(L"planting_probe.exe");
    const std::wstring mark = folder.file(L"planted-powrprof-was-loaded");

    const std::wstring smoke = folder.file(L"pelquin_smoke.exe");
    const Outcome run = run_program(smoke, L"\"" + smoke + L"\"", true);
    std::cout << run.output;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_NE(run.output.find("\nPASS: "), std::string::npos);
    EXPECT_FALSE(exists(mark)) << "the smoke program loaded the planted powrprof.dll";
    EXPECT_EQ(read_value(value_name), before);

    // The notes read the machine's power information through Wine's own
    // powrprof.dll: they say what they found, and the answer follows from it.
    EXPECT_NE(run.output.find("\n  Sleep states: "), std::string::npos);
    EXPECT_NE(run.output.find("\n  Power plan: "), std::string::npos);
    if (run.output.find("S3 (traditional sleep) not available") != std::string::npos) {
        EXPECT_NE(run.output.find("Windows will NOT use away mode here: this machine has no S3 sleep."),
                  std::string::npos);
    }

    const std::wstring probe = folder.file(L"planting_probe.exe");
    run_program(probe, L"\"" + probe + L"\"");
    EXPECT_TRUE(exists(mark)) << "the control did not load the planted DLL: the test would not show it";
}

// Each defence against a planted powrprof.dll on its own, the other left
// out (dll_search.h): in the smoke program either one hides the other's
// absence. The control loads by name with neither, and loads the planted DLL.
struct DefenceCase {
    const char* label;
    const wchar_t* mode;  // defence_probe.exe's argument
    bool planted_loaded;
};

const DefenceCase defence_cases[] = {
    {"neither defence, the control", L"none", true},
    {"powrprof.dll loaded from System32 alone", L"loader", false},
    {"the search order set to System32 alone", L"search-order", false},
};

void PrintTo(const DefenceCase& c, std::ostream* os) { *os << c.label; }

class PlantedDll : public testing::TestWithParam<DefenceCase> {};

TEST_P(PlantedDll, EachDefenceHoldsAlone) {
    const DefenceCase& c = GetParam();
    TempFolder folder;
    ASSERT_TRUE(CopyFileW(beside_me(L"defence_probe.exe").c_str(), folder.file(L"defence_probe.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(planted_dll().c_str(), folder.file(L"powrprof.dll").c_str(), FALSE));
    const NativeFirst native(L"defence_probe.exe");

    const std::wstring probe = folder.file(L"defence_probe.exe");
    const Outcome run = run_program(probe, L"\"" + probe + L"\" " + c.mode);
    EXPECT_EQ(run.exit_code, 0u) << "no powrprof.dll was loaded at all";
    EXPECT_EQ(exists(folder.file(L"planted-powrprof-was-loaded")), c.planted_loaded);
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedDll, testing::ValuesIn(defence_cases), CaseName());

// The DLLs that wintrust.dll, crypt32.dll and powrprof.dll pull in: those
// Wine loads on their behalf (WINEDEBUG=+loaddll: imagehlp.dll, which
// WinVerifyTrust loads and which imports dbghelp.dll; cryptnet.dll from the
// chain engine; rsaenh.dll and bcrypt.dll for the hashes), and msasn1.dll,
// which crypt32.dll imports on Windows. Each a copy of the one planted DLL.
const wchar_t* const dependencies[] = {L"dbghelp", L"imagehlp", L"cryptnet", L"rsaenh", L"bcrypt", L"msasn1"};

std::wstring planted_dependency() { return beside_me(L"..\\planted\\planted_dependency.dll"); }

std::vector<std::wstring> marks_in(const TempFolder& folder) {
    std::vector<std::wstring> marks;
    for (const wchar_t* dll : dependencies) {
        const std::wstring mark = folder.file((std::wstring(L"planted-") + dll + L".dll-was-loaded").c_str());
        if (exists(mark)) marks.push_back(mark);
    }
    return marks;
}

void plant_dependencies(const TempFolder& folder, std::initializer_list<const wchar_t*> programs) {
    for (const wchar_t* name : programs) {
        ASSERT_TRUE(CopyFileW(beside_me(name).c_str(), folder.file(name).c_str(), FALSE));
    }
    for (const wchar_t* dll : dependencies) {
        ASSERT_TRUE(CopyFileW(planted_dependency().c_str(), folder.file((std::wstring(dll) + L".dll").c_str()).c_str(),
                              FALSE));
    }
}

// Queues LoadLibraryW(dll) to a suspended process's first thread, as
// software that injects a DLL into every process at its start does: the
// DLL is loaded before the program's own first instruction. KERNEL32 lies
// at the same address in every process of a session, Wine's included.
std::string queue_load(const PROCESS_INFORMATION& process, const std::wstring& dll) {
    const SIZE_T bytes = (dll.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote) return "VirtualAllocEx failed with " + std::to_string(GetLastError());
    if (!WriteProcessMemory(process.hProcess, remote, dll.c_str(), bytes, nullptr)) {
        return "WriteProcessMemory failed with " + std::to_string(GetLastError());
    }
    const auto load = reinterpret_cast<PAPCFUNC>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    if (!QueueUserAPC(load, process.hThread, reinterpret_cast<ULONG_PTR>(remote))) {
        return "QueueUserAPC failed with " + std::to_string(GetLastError());
    }
    return "";
}

std::string shown_path(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return std::string(full, full + std::wcslen(full));  // ASCII paths
}

// A DLL loaded into the smoke program before it starts from a folder that a
// non-administrator can write (the prefix's temp folder, which Wine gives
// its user): its own module list, which main() reads before the first step,
// finds it, and nothing is tried. (module_probe.exe calls the same check
// itself, for every kind of folder; only this reaches main's call.)
TEST_F(PowerKey, SmokeWithADllLoadedBeforeItStartsIsNotRun) {
    set_prior(Prior::sentinel);
    const Stored before = read_value(value_name);
    const ULONGLONG written_before = last_write();
    TempFolder folder;
    const std::wstring dll = folder.file(L"injected.dll");
    ASSERT_TRUE(CopyFileW(planted_dependency().c_str(), dll.c_str(), FALSE));

    const std::wstring smoke = beside_me(L"pelquin_smoke.exe");
    const std::wstring image = beside_me(L"smoke_standin.exe");
    const Outcome run = launch_suspended(smoke, L"\"" + smoke + L"\" \"" + image + L"\"",
                                         [&](const PROCESS_INFORMATION& p) { return queue_load(p, dll); });
    std::cout << run.output;
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(exists(folder.file(L"planted-injected.dll-was-loaded")))
        << "the DLL was not loaded into the smoke program: the case would not show the check";

    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_NE(run.output.find("NOT RUN: this program has loaded a DLL that a non-administrator could have put there:\n"
                              "  " + shown_path(dll) + "\n    its folder: S-1-5-21-0-0-0-1000 may write to it\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("such as under Program Files. Nothing was changed."), std::string::npos);
    EXPECT_TRUE(step_rows(run.output).empty()) << "nothing may run";
    EXPECT_EQ(last_write(), written_before) << "nothing was to be written";
    EXPECT_EQ(read_value(value_name), before);
}

// The module rule with a DLL loaded from each kind of folder
// (module_probe.cpp): beside the program, and in a folder a non-administrator
// can write, it is refused, naming the file and why; in a folder only
// administrators and the system can write it is listed with its signature
// and the run would go on; from the system folder it is not named at all.
enum class Folder { own, user_writable, admin_only, system };

struct FolderCase {
    const char* label;
    Folder folder;
    DWORD exit_code;
    const char* says;  // after the DLL's path and a line break; empty: nothing printed at all
};

const FolderCase folder_cases[] = {
    {"beside the program", Folder::own, 2, "    it lies beside this program\n"},
    {"a folder the prefix's user can write", Folder::user_writable, 2,
     "    its folder: S-1-5-21-0-0-0-1000 may write to it\n"},
    {"a folder only administrators and the system can write", Folder::admin_only, 0,
     "    its signature: NOT trusted: the image is not signed (0x800B0100)\n"},
    {"the system folder", Folder::system, 0, ""},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class DllFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(DllFolder, GivesTheVerdict) {
    const FolderCase& c = GetParam();
    TempFolder folder;
    std::wstring probe = beside_me(L"module_probe.exe");
    std::wstring dll = folder.file(L"hook.dll");
    std::wstring line;
    if (c.folder == Folder::own) {
        probe = folder.file(L"module_probe.exe");
        ASSERT_TRUE(CopyFileW(beside_me(L"module_probe.exe").c_str(), probe.c_str(), FALSE));
    }
    if (c.folder == Folder::system) {
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        dll = std::wstring(system) + L"\\version.dll";
    } else {
        ASSERT_TRUE(CopyFileW(planted_dependency().c_str(), dll.c_str(), FALSE));
    }
    line = L"\"" + probe + L"\" \"" + dll + L"\"";
    if (c.folder == Folder::admin_only) line += L" \"" + folder.path() + L"\"";

    const Outcome run = run_program(probe, line, true);
    std::cout << run.output;
    ASSERT_EQ(run.failure, "");
    if (c.folder != Folder::system) {
        ASSERT_TRUE(exists(folder.file(L"planted-hook.dll-was-loaded"))) << "the case would not show the check";
    }
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (!*c.says) {
        EXPECT_EQ(run.output, "");
        return;
    }
    EXPECT_NE(run.output.find("\n  " + shown_path(dll) + "\n" + c.says), std::string::npos);
    const bool refused = c.exit_code == 2;
    EXPECT_EQ(run.output.rfind(refused ? "NOT RUN: this program has loaded a DLL that a non-administrator could "
                                         "have put there:"
                                       : "DLLs from folders only administrators and the system can write",
                               0),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DllFolder, testing::ValuesIn(folder_cases), CaseName());

// With native DLLs preferred, none of the planted dependencies is loaded by
// the smoke program, which passes and leaves the value as it found it.
TEST_F(PowerKey, SmokeLoadsNoDependencyPlantedBesideIt) {
    set_prior(Prior::sentinel);
    const Stored before = read_value(value_name);
    TempFolder folder;
    plant_dependencies(folder, {L"pelquin_smoke.exe", L"PelquinCmd.exe"});
    const NativeFirst native(L"pelquin_smoke.exe", {std::begin(dependencies), std::end(dependencies)});

    const std::wstring smoke = folder.file(L"pelquin_smoke.exe");
    const Outcome run = run_program(smoke, L"\"" + smoke + L"\"", true);
    std::cout << run.output;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_NE(run.output.find("\nPASS: "), std::string::npos);
    EXPECT_TRUE(marks_in(folder).empty()) << "the smoke program loaded a planted dependency";
    EXPECT_EQ(read_value(value_name), before);
}

// The smoke program's signature check after some of its defences, then its
// module check (dependency_probe.cpp). With the search order set to System32
// and each DLL loaded from System32, Wine still loads a planted imagehlp.dll
// for wintrust.dll (Windows keeps a dependency in System32 then), and the
// module check names it: NOT RUN. With the known dependencies loaded from
// System32 first, as the smoke program does, none is loaded.
struct DependencyCase {
    const char* label;
    const wchar_t* mode;
    bool planted_loaded;
    DWORD exit_code;
};

const DependencyCase dependency_cases[] = {
    {"the search order alone, Wine loads a planted imagehlp.dll", L"search-order", true, 2},
    {"the known dependencies loaded first", L"pinned", false, 0},
};

void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.label; }

class PlantedDependency : public testing::TestWithParam<DependencyCase> {};

TEST_P(PlantedDependency, ALoadedOneIsNotRun) {
    const DependencyCase& c = GetParam();
    TempFolder folder;
    plant_dependencies(folder, {L"dependency_probe.exe"});
    const NativeFirst native(L"dependency_probe.exe", {std::begin(dependencies), std::end(dependencies)});

    const std::wstring probe = folder.file(L"dependency_probe.exe");
    const Outcome run = run_program(probe, L"\"" + probe + L"\" " + c.mode, true);
    std::cout << run.output;
    EXPECT_EQ(run.exit_code, c.exit_code);
    const std::vector<std::wstring> marks = marks_in(folder);
    EXPECT_EQ(!marks.empty(), c.planted_loaded);
    if (!c.planted_loaded) return;
    EXPECT_NE(run.output.find("NOT RUN: this program has loaded a DLL that a non-administrator could have put there:\n"),
              std::string::npos);
    // Each planted DLL that left its mark is named with its full path.
    for (const std::wstring& mark : marks) {
        const std::wstring dll = mark.substr(0, mark.size() - std::wstring(L"-was-loaded").size());
        std::wstring path = folder.path() + L"\\" + dll.substr(dll.find(L"planted-") + 8);
        EXPECT_NE(run.output.find("\n  " + shown_path(path) + "\n    it lies beside this program\n"), std::string::npos)
            << shown_path(path);
    }
    EXPECT_NE(run.output.find("run it from a folder of its own. Nothing was changed."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedDependency, testing::ValuesIn(dependency_cases), CaseName());

}  // namespace
}  // namespace pelquin::test

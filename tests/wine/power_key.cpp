// The Wine tests' scratch state and process helpers.
#include "power_key.h"

#include <sddl.h>

#include <cstring>

namespace pelquin::test {

// Keeps one registry key as scratch state for the tests and starts child programs whose effect on
// it is then read back. SetUp deletes and remakes the key and stores a neighbour value, set_prior
// puts the tested value in its starting state, and TearDown checks the neighbour before it deletes
// the key. Both launchers go through run_with; run_traced also cuts the child's part out of a
// shared trace file, in the form away_mode_sets counts. Failures are reported through gtest inside
// the helpers, so callers get a result back even after one.
std::ostream& operator<<(std::ostream& os, const Stored& s) {
    if (!s.key) return os << "{no key}";
    if (!s.value) return os << "{no value}";
    os << "{type " << s.type << ", bytes";
    // The cast makes the byte print as a number, not a character, and std::dec is restored so
    // later numbers on the stream stay decimal. dword(1) prints as {type 4, bytes 1 0 0 0}.
    for (BYTE b : s.bytes) os << ' ' << std::hex << unsigned(b) << std::dec;
    return os << '}';
}

Stored dword(DWORD v) {
    // Lowest byte first, as a REG_DWORD lies in memory: 0x01020304 becomes 04 03 02 01, which
    // compares equal to what read_view copies out.
    return {true, true, REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

namespace {

Stored read_view(const wchar_t* name, REGSAM view) {
    Stored s;
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE | view, &key);
    // A missing key is a result to compare, not a failure, so it returns with `key` false. A
    // missing value below does the same with `key` true and `value` false.
    if (rc == ERROR_FILE_NOT_FOUND) return s;
    EXPECT_EQ(rc, ERROR_SUCCESS) << "opening the Power key to read it";
    if (rc != ERROR_SUCCESS) return s;
    s.key = true;
    BYTE buffer[64];
    std::memset(buffer, 0xCD, sizeof buffer);
    // `size` goes in as the buffer's capacity and comes back as the stored length, which decides
    // how many bytes are copied into the result.
    DWORD type = 0xDEADBEEF, size = sizeof buffer;
    rc = RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return s;
    EXPECT_EQ(rc, ERROR_SUCCESS) << "reading the value";
    s.value = true;
    s.type = type;
    s.bytes.assign(buffer, buffer + size);
    return s;
}

}  // namespace

bool wow64_lane() { return PELQUIN_WOW64_LANE != 0; }

Stored read_value(const wchar_t* name) {
    if (!wow64_lane()) return read_view(name, 0);
    const Stored system_view = read_view(name, KEY_WOW64_64KEY);
    // The whole Stored is compared, so a value present in only one view fails too. EXPECT does not
    // return, so the caller gets the 64-bit reading either way.
    EXPECT_EQ(read_view(name, KEY_WOW64_32KEY), system_view) << "the 32-bit and 64-bit views differ";
    return system_view;
}

ULONGLONG last_write() {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    FILETIME t{};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &t),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Joins the two halves into one number that can be compared: high 1 and low 2 give
    // 0x100000002.
    return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::wstring key_dacl() {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, READ_CONTROL, &key), ERROR_SUCCESS);
    BYTE buffer[1024];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    // Starts as null so that a failed conversion yields an empty string, and LocalFree accepts
    // null.
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    std::wstring dacl = text ? text : L"";
    LocalFree(text);
    return dacl;
}

void set_value(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    // ASSERT returns from this function only; the caller goes on, with the failure recorded.
    // `size` below counts bytes, and for strings it includes the terminator.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_key_dacl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    HKEY key;
    // Asks for WRITE_DAC alone, so it can work on a key whose DACL refuses value writes.
    // delete_key depends on that.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(sd);
}

std::wstring own_path() {
    wchar_t own[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::wstring(own, n);
}

std::wstring beside_me(const wchar_t* file) {
    std::wstring path = own_path();
    // Keeps everything up to and including the last separator: C:\t\a.exe has it at index 4, so 5
    // characters stay. With no separator, npos + 1 wraps to 0 and only the bare file name is
    // returned.
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + file;
}

namespace {

// The caller's environment with WINEDEBUG replaced, as a CreateProcessW block.
std::vector<wchar_t> environment_with_winedebug(const wchar_t* winedebug) {
    std::vector<wchar_t> block;
    wchar_t* strings = GetEnvironmentStringsW();
    // The block is a run of zero-terminated strings ended by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
        // The ten characters include the equals sign, so a variable whose name merely begins with
        // WINEDEBUG is kept. Case is ignored, as Windows does for variable names.
        if (_wcsnicmp(p, L"WINEDEBUG=", 10) != 0) block.insert(block.end(), p, p + wcslen(p) + 1);
    }
    FreeEnvironmentStringsW(strings);
    const std::wstring entry = std::wstring(L"WINEDEBUG=") + winedebug;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    // The second zero in a row, after the entry's own terminator, ends the whole block.
    block.push_back(0);
    return block;
}

Outcome run_with(const std::wstring& app, const std::wstring& command_line, bool capture,
                 const wchar_t* winedebug) {
    Outcome run;
    std::vector<wchar_t> environment;
    if (winedebug) environment = environment_with_winedebug(winedebug);
    // CreateProcessW may write into its command line, so it gets a private, writable,
    // zero-terminated copy.
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;

    // Output goes to a temporary file: a pipe would need a reader thread.
    HANDLE out = INVALID_HANDLE_VALUE;
    wchar_t out_path[MAX_PATH] = L"";
    if (capture) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // With 0 as the number, this picks a unique name and creates the file; CreateFileW then
        // opens it again with an inheritable handle.
        GetTempFileNameW(dir, L"plq", 0, out_path);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        out = CreateFileW(out_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        EXPECT_NE(out, INVALID_HANDLE_VALUE) << "making the output file";
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        // Both streams share one handle and so one file position, which keeps output and errors in
        // the order they were written.
        startup.hStdOutput = startup.hStdError = out;
    }
    PROCESS_INFORMATION process{};
    // `capture` doubles as the inherit-handles flag: the child can use the output handle only if
    // both the handle and this call allow inheritance. A null environment hands the child the
    // caller's own.
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, capture, CREATE_UNICODE_ENVIRONMENT,
                        winedebug ? environment.data() : nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
    } else {
        if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &run.exit_code);
        } else {
            ADD_FAILURE() << "the program did not end within 30 s";
            TerminateProcess(process.hProcess, 1);
            // TerminateProcess only starts the ending, so this waits for the process to be gone.
            // exit_code keeps its ~0u in this branch.
            WaitForSingleObject(process.hProcess, 5000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (capture && out != INVALID_HANDLE_VALUE) {
        // The child wrote through the same file object, which leaves the shared position at the
        // end of its output; without the rewind nothing would be read.
        SetFilePointer(out, 0, nullptr, FILE_BEGIN);
        char buffer[4096];
        DWORD got;
        while (ReadFile(out, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
        // Closed before the delete, because the handle was opened without delete sharing.
        CloseHandle(out);
        DeleteFileW(out_path);
    }
    return run;
}

}  // namespace

int away_mode_sets(const std::string& trace) {
    // ntdll traces each set as: NtSetValueKey (handle,L"name",type,data,size),
    // after a "pid:trace:reg:" prefix; Wine 8.0 and 10.0 write it alike. A
    // changed format finds no set at all, which fails every row that must
    // write once.
    int sets = 0;
    for (std::size_t at = 0; (at = trace.find("NtSetValueKey (", at)) != std::string::npos; ++at) {
        // When the last line has no newline, npos - at still exceeds what is left, so substr takes
        // the rest of the trace.
        const std::string line = trace.substr(at, trace.find('\n', at) - at);
        // The comma and quotes are part of the match, so a longer name that contains this one is
        // not counted.
        constexpr char name[] = ",L\"AwayModeEnabled\",";
        const std::size_t at_name = line.find(name);
        if (at_name == std::string::npos) continue;
        // Checks the type right after the name and the size at the line's end. A line ending
        // `,L"AwayModeEnabled",4,0x31f,4)` counts; with type 1 in place of the first 4, the
        // function returns -1 at once.
        const bool dword = line.compare(at_name + sizeof name - 1, 2, "4,") == 0 &&
                           line.rfind(",4)") == line.size() - 3;
        if (!dword) return -1;
        ++sets;
    }
    return sets;
}

Outcome run_program(const std::wstring& app, const std::wstring& command_line, bool capture) {
    return run_with(app, command_line, capture, nullptr);
}

Outcome run_traced(const std::wstring& app, const std::wstring& command_line, const wchar_t* winedebug) {
    wchar_t unix_path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"PELQUIN_WINE_STDERR", unix_path, MAX_PATH);
    // 0 means unset or empty; MAX_PATH or more means the path did not fit the buffer.
    if (n == 0 || n >= MAX_PATH) {
        ADD_FAILURE() << "PELQUIN_WINE_STDERR is not set: run this program through wine-run.sh";
        return {};
    }
    // Wine's Z: drive is the Unix root.
    std::wstring path = L"Z:" + std::wstring(unix_path, n);
    // /tmp/err becomes Z:\tmp\err.
    for (wchar_t& c : path) if (c == L'/') c = L'\\';
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot read the standard error file: " << GetLastError();
        return {};
    }
    LARGE_INTEGER start{};
    // Must come before the run: the size now is where the child's trace will begin, and earlier
    // programs' traces lie before it.
    GetFileSizeEx(file, &start);
    Outcome run = run_with(app, command_line, false, winedebug);
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    CloseHandle(file);
    return run;
}

void set_prior(Prior prior) {
    switch (prior) {
    // Nothing to do, since SetUp has just remade the key without this value.
    case Prior::absent: break;
    case Prior::sentinel: set_value(value_name, REG_DWORD, &sentinel, sizeof sentinel); break;
    case Prior::one: {
        const DWORD one = 1;
        set_value(value_name, REG_DWORD, &one, sizeof one);
        break;
    }
    case Prior::string: {
        // Two wide characters with the terminator, so 4 bytes: the same size as a REG_DWORD, and
        // only type and content tell them apart.
        const wchar_t text[] = L"1";
        set_value(value_name, REG_SZ, text, sizeof text);
        break;
    }
    case Prior::binary: {
        // The first four bytes read as the DWORD 1, so code that ignored type and length would
        // take this for the value already set.
        const BYTE bytes[] = {0x01, 0x00, 0x00, 0x00, 0xEE, 0xFF, 0x00};
        set_value(value_name, REG_BINARY, bytes, sizeof bytes);
        break;
    }
    }
}

void PowerKey::SetUp() {
    // Clears what an interrupted run may have left; RegCreateKeyExW would otherwise open the old
    // key with its values.
    delete_key();
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const wchar_t neighbour[] = L"left alone";
    set_value(neighbour_name, REG_SZ, neighbour, sizeof neighbour);
    neighbour_before_ = read_value(neighbour_name);
}

void PowerKey::TearDown() {
    // Runs before the delete, and skips the neighbour check when the key itself is gone.
    if (read_value(value_name).key) {
        EXPECT_EQ(read_value(neighbour_name), neighbour_before_) << "the neighbour value changed";
    }
    delete_key();
}

void PowerKey::delete_key() {
    // A case may have left the key read-only; take full control back first.
    // This is the prefix's own scratch key: the program's main refuses to
    // run anywhere but under Wine.
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, power_path, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        set_key_dacl(L"D:P(A;;KA;;;WD)");
    }
    // Accepts a key that was not there, so SetUp can call this on a fresh prefix.
    const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, power_path);
    ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << "deleting the key: " << rc;
}

}  // namespace pelquin::test

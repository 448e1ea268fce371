// The sandbox check of every Windows test program that changes machine state
// (the registry, the certificate stores): such a program runs only under
// Wine, in a prefix the build made for it (sandbox_decision.h says how that
// is told). Anywhere else, on a real Windows machine or in a user's own Wine
// prefix, it would rewrite that system's settings, so there it says in one
// line why it stops, touches nothing and exits with code 2.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox_decision.h"

namespace pelquin::test {

// The facts, read from Windows: ntdll's exports, and the mark through C: and
// through Z:. Files are opened for reading only, shared with everyone.
class WindowsSandboxProbe final : public SandboxProbe {
public:
    bool ntdll_exports(const std::string& name) const override {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, name.c_str()) != nullptr;
    }

    std::optional<MarkFile> mark_on_c() const override {
        const std::wstring path = L"C:\\" + widen(mark_name);
        const HANDLE file = open(path);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        MarkFile mark;
        char buffer[4096];
        DWORD got = 0;
        const bool read = ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got < sizeof buffer;
        const std::optional<std::uint64_t> id = id_of(file);
        CloseHandle(file);
        if (!read || !id) return std::nullopt;
        mark.text.assign(buffer, got);
        mark.file_id = *id;
        return mark;
    }

    std::optional<std::uint64_t> file_id(const std::string& unix_path) const override {
        std::wstring path = L"Z:" + widen(unix_path.c_str());
        for (wchar_t& c : path) {
            if (c == L'/') c = L'\\';
        }
        const HANDLE file = open(path);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        const std::optional<std::uint64_t> id = id_of(file);
        CloseHandle(file);
        return id;
    }

private:
    static std::wstring widen(const char* utf8) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
        if (n <= 0) return {};
        std::wstring wide(std::size_t(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], n);
        wide.resize(std::size_t(n - 1));
        return wide;
    }
    static HANDLE open(const std::wstring& path) {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static std::optional<std::uint64_t> id_of(HANDLE file) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
        return (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
};

// Consumes `--require-export=NAME` from argv, then decides. On refusal it
// prints the one line and the caller exits with code 2.
inline bool inside_wine_sandbox(int& argc, char** argv) {
    const std::vector<std::string> extra = take_required_exports(argc, argv);
    const std::string reason = sandbox_refusal(WindowsSandboxProbe{}, extra);
    if (reason.empty()) return true;
    std::fprintf(stderr,
                 "%s: refusing to run: %s. This test program changes the registry and certificate "
                 "stores, and runs only under Wine in a prefix that tests/wine/wine-run.sh made for it. "
                 "Nothing was changed.\n",
                 argc > 0 && argv[0] ? argv[0] : "test", reason.c_str());
    return false;
}

}  // namespace pelquin::test

// The smoke program's module check on a DLL loaded from a folder of the
// test's choosing:
//   module_probe.exe DLL [ADMIN-ONLY]
// Loads DLL by its full path, as software that loads its DLL into every
// process does, then runs the smoke program's own module check and prints
// what the smoke program would: its NOT RUN line (exit 2), or the note it
// prints under its table (exit 0). 3 for a bad command line, 4 when the DLL
// cannot be loaded.
// With ADMIN-ONLY (a folder), that folder and the files directly in it are
// given the security that an installer's folder under Program Files has on
// Windows, read through the same calls as a real one: Wine 8 as Debian
// builds it gives every file a security made from its Unix mode, owned by
// the prefix's user (measured: SetNamedSecurityInfoW answers 0 and changes
// nothing), so no folder there is administrators-only.
#include <windows.h>
#include <sddl.h>

#include <string>

#include "dll_search.h"
#include "report.h"
#include "signature_check.h"

namespace {

// C:\Program Files\Vendor as an installer leaves it, inherited from Program
// Files (Windows 10 and 11).
constexpr wchar_t program_files_vendor[] =
    L"O:BAD:AI"
    L"(A;ID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;CIIOID;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
    L"(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)";

std::wstring full_path(const wchar_t* path) {
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    return n > 0 && n < MAX_PATH ? std::wstring(full, n) : path;
}

bool same(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) return 3;
    smoke::load_dlls_from_system32_only();
    smoke::pin_system_dlls();
    if (!LoadLibraryW(full_path(argv[1]).c_str())) return 4;

    const std::wstring admin_only = argc == 3 ? full_path(argv[2]) : L"";
    const smoke::SecurityReader read = [&](const std::wstring& path, std::wstring& error) {
        const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
        if (admin_only.empty() || !(same(path, admin_only) || same(folder, admin_only))) {
            return smoke::read_security(path, error);
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(program_files_vendor, SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
            error = L"the stand-in's SDDL: error " + std::to_wstring(GetLastError());
            return std::optional<smoke::modules::Security>();
        }
        std::optional<smoke::modules::Security> s = smoke::security_of(descriptor, error);
        LocalFree(descriptor);
        return s;
    };
    const smoke::modules::Findings found = smoke::module_findings(read);
    if (!found.refusal.empty()) {
        smoke::print(L"NOT RUN: " + found.refusal + L" Nothing was changed.\n");
        return 2;
    }
    smoke::print(smoke::listed_modules_note(found.listed));
    return 0;
}

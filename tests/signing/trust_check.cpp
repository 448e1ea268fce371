// Checks signed images the way Windows does, for the signing tests: installs
// a throwaway root in the user's Root store of the test's own Wine prefix,
// then prints what WinVerifyTrust and the Authenticode chain policy say.
//
//   trust_check.exe [--install-root ROOT.der] FILE...
//
// One line per file: "FILE winverifytrust=0x... chain_policy=0x...
// chain_status=0x... stamp=... verdict=NAME" (chain_policy and chain_status
// are none when the file has no signer, stamp=none
// without a time stamp, or its UTC time; NAME from smoke/signature_verdict.h).
// Wine 8.0 and 10.0 skip the trust policy for SHA-256 certificates inside
// WinVerifyTrust and ignore time stamps, so the chain of the signer's
// certificate is built and checked as well, at the time stamp, and the
// chain's trust-status bits are read (its policy passes a chain without its
// intermediate under Wine).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "signature_check.h"
#include "wine_sandbox.h"

namespace {

bool read_file(const char* path, std::vector<BYTE>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    BYTE chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return !bytes.empty();
}

bool install_root(const char* path) {
    std::vector<BYTE> der;
    if (!read_file(path, der)) {
        std::fprintf(stderr, "trust_check: cannot read %s\n", path);
        return false;
    }
    // The user's Root store, which the chain engine trusts as Windows' does.
    // Not the machine's: under Wine 10 a root added there is trusted by the
    // process that added it but not by a later one (measured), so the smoke
    // program started afterwards would not trust it; Wine 8 kept it. A root
    // in the user's store is trusted by every later process under both.
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (root == nullptr) {
        std::fprintf(stderr, "trust_check: cannot open the user's Root store (0x%08lX)\n", GetLastError());
        return false;
    }
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added) {
        std::fprintf(stderr, "trust_check: cannot add %s to the Root store (0x%08lX)\n", path, GetLastError());
    }
    CertCloseStore(root, 0);
    return added != FALSE;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// The smoke program's own check and rule (smoke/signature_check.h), so the
// two can never judge a signature differently.
void check(const char* path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(length, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], length);
    wide.resize(length > 0 ? length - 1 : 0);

    namespace sig = smoke::signature;
    const sig::Facts f = smoke::check_signature(wide);
    std::string stamp = "none";
    if (f.stamp) {
        stamp = narrow(sig::time_text(*f.stamp));
        stamp.replace(stamp.find(' '), 1, "T");
        stamp.resize(stamp.size() - 4);  // " UTC"
        stamp += f.stamp_error ? "Z(" + narrow(sig::hex_code(f.stamp_error)) + ")" : "Z";
    }
    std::printf("%s winverifytrust=%s chain_policy=%s chain_status=%s stamp=%s verdict=%s\n", path,
                narrow(sig::hex_code(f.winverifytrust)).c_str(),
                f.signer_found ? narrow(sig::hex_code(f.chain_policy)).c_str() : "none",
                f.signer_found ? narrow(sig::hex_code(f.chain_status)).c_str() : "none", stamp.c_str(),
                sig::verdict_name(f).c_str());
    if (!f.not_checked.empty()) std::printf("  not checked: %s\n", narrow(f.not_checked).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelquin::test::inside_wine_sandbox(argc, argv)) {
        return 2;
    }
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--install-root") {
        if (!install_root(argv[2])) {
            return 1;
        }
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: trust_check.exe [--install-root ROOT.der] FILE...\n");
        return 1;
    }
    for (int i = first; i < argc; ++i) {
        check(argv[i]);
    }
    std::fflush(stdout);
    return 0;
}

// Checks signed images the way Windows does, for the signing tests: installs
// a throwaway root in the machine Root store of the test's own Wine prefix,
// then prints what WinVerifyTrust and the Authenticode chain policy say.
//
//   trust_check.exe [--install-root ROOT.der] FILE...
//
// One line per file: "FILE winverifytrust=0x... chain_policy=0x..." (or
// chain_policy=none when the file has no signer). Wine 8.0 and 10.0 skip the
// trust policy for SHA-256 certificates inside WinVerifyTrust, so the chain of
// the signer's certificate is built and checked here as well.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdio>
#include <string>
#include <vector>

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
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (root == nullptr) {
        std::fprintf(stderr, "trust_check: cannot open the machine Root store (0x%08lX)\n", GetLastError());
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

// The Authenticode policy on the chain of the signer's certificate, built
// for code signing; with the certificates the signature carries.
DWORD chain_policy(PCCERT_CONTEXT signer) {
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, signer, nullptr, signer->hCertStore, &para, 0, nullptr, &chain)) {
        return GetLastError();
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const DWORD result = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status)
                             ? status.dwError
                             : GetLastError();
    CertFreeCertificateChain(chain);
    return result;
}

void check(const char* path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(length, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], length);

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;  // a throwaway CA publishes no revocation list
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::string policy = "none";
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain[0].pCert != nullptr) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", chain_policy(signer->pasCertChain[0].pCert));
        policy = code;
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::printf("%s winverifytrust=0x%08lX chain_policy=%s\n", path, static_cast<unsigned long>(trust),
                policy.c_str());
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

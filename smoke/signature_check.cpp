// The Windows calls behind the signature note. wintrust.dll and crypt32.dll
// are not KnownDLLs: a static import would be looked up in this program's own
// folder first, and a wintrust.dll planted there that calls every file
// trusted would run with administrator rights. So both are loaded from
// System32 alone and called through pointers; the program's imports stay
// KnownDLLs (tests/image/test_smoke_imports.py).
//
// Wine 8's WinVerifyTrust skips the trust policy for SHA-256 certificates and
// ignores RFC 3161 time stamps, so the signer's chain is also built and put
// to the Authenticode policy here, at the time stamp read from the signature
// and checked here (its digest, its signature and its authority's chain).
// That policy is lenient under Wine too (a chain without its intermediate
// passes), so the chain's own trust-status bits are read as well.
#include "signature_check.h"

#include "dll_search.h"

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace smoke {

using signature::Facts;
using signature::Stamp;
using signature::StampTime;

namespace {

// Pointers to what is called, typed from the SDK's own declarations (which
// decltype only reads, so nothing is imported).
struct Calls {
    decltype(&WinVerifyTrust) verify_trust;
    decltype(&WTHelperProvDataFromStateData) provider_data;
    decltype(&WTHelperGetProvSignerFromChain) provider_signer;
    decltype(&CertGetCertificateChain) get_chain;
    decltype(&CertVerifyCertificateChainPolicy) verify_policy;
    decltype(&CertFreeCertificateChain) free_chain;
    decltype(&CertGetNameStringW) name_string;
    decltype(&CryptHashCertificate2) hash;
    decltype(&CryptMsgOpenToDecode) msg_open;
    decltype(&CryptMsgUpdate) msg_update;
    decltype(&CryptMsgGetParam) msg_param;
    decltype(&CryptMsgControl) msg_control;
    decltype(&CryptMsgClose) msg_close;
    decltype(&CertOpenStore) open_store;
    decltype(&CertCloseStore) close_store;
    decltype(&CertGetSubjectCertificateFromStore) subject_certificate;
    decltype(&CertFreeCertificateContext) free_certificate;
    decltype(&CertGetEnhancedKeyUsage) key_usage;
};

// Sets `fn`; the first function missing is named in `missing`.
template <class Fn>
bool bind_or_name(Fn& fn, HMODULE module, const char* name, std::wstring& missing) {
    fn = bind<Fn>(module, name);
    if (!fn && missing.empty()) {
        missing = std::wstring(L"the system's DLL has no ") + std::wstring(name, name + std::strlen(name));
    }
    return fn != nullptr;
}

std::wstring bind_all(Calls& c, HMODULE wintrust, HMODULE crypt32) {
    std::wstring missing;
    bind_or_name(c.verify_trust, wintrust, "WinVerifyTrust", missing);
    bind_or_name(c.provider_data, wintrust, "WTHelperProvDataFromStateData", missing);
    bind_or_name(c.provider_signer, wintrust, "WTHelperGetProvSignerFromChain", missing);
    bind_or_name(c.get_chain, crypt32, "CertGetCertificateChain", missing);
    bind_or_name(c.verify_policy, crypt32, "CertVerifyCertificateChainPolicy", missing);
    bind_or_name(c.free_chain, crypt32, "CertFreeCertificateChain", missing);
    bind_or_name(c.name_string, crypt32, "CertGetNameStringW", missing);
    bind_or_name(c.hash, crypt32, "CryptHashCertificate2", missing);
    bind_or_name(c.msg_open, crypt32, "CryptMsgOpenToDecode", missing);
    bind_or_name(c.msg_update, crypt32, "CryptMsgUpdate", missing);
    bind_or_name(c.msg_param, crypt32, "CryptMsgGetParam", missing);
    bind_or_name(c.msg_control, crypt32, "CryptMsgControl", missing);
    bind_or_name(c.msg_close, crypt32, "CryptMsgClose", missing);
    bind_or_name(c.open_store, crypt32, "CertOpenStore", missing);
    bind_or_name(c.close_store, crypt32, "CertCloseStore", missing);
    bind_or_name(c.subject_certificate, crypt32, "CertGetSubjectCertificateFromStore", missing);
    bind_or_name(c.free_certificate, crypt32, "CertFreeCertificateContext", missing);
    bind_or_name(c.key_usage, crypt32, "CertGetEnhancedKeyUsage", missing);
    return missing;
}

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Whether a certificate's own extended key usage extension, if it has one,
// allows the usage (or any usage). Windows requires that of every CA in the
// chain as well as the leaf; Wine's chain engine looks at the leaf alone
// (measured: an intermediate for serverAuth only passes), so the chain's
// certificates are asked here.
bool usage_allowed(const Calls& c, PCCERT_CONTEXT cert, const char* usage) {
    DWORD n = 0;
    if (!c.key_usage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &n)) return true;  // no extension
    std::vector<BYTE> bytes(n);
    auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(bytes.data());
    if (!c.key_usage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, eku, &n)) return true;
    return signature::usage_listed(eku->rgpszUsageIdentifier, eku->cUsageIdentifier, usage);
}

std::wstring subject_of(const Calls& c, PCCERT_CONTEXT cert, DWORD flags = 0);
std::wstring hex_digest(const Calls& c, PCCERT_CONTEXT cert);

// The policy on the certificate's chain, built for one usage at a time (now
// when `at` is null), with the certificates the signature carries; the
// chain's own trust-status error bits in `status`, and, when `top` is
// given, what the chain's top certificate is (the root to install when the
// chain wants one).
DWORD chain_policy(const Calls& c, PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME* at, const char* usage,
                   LPCSTR policy_oid, DWORD& status, Facts* top = nullptr) {
    LPSTR usages[] = {const_cast<LPSTR>(usage)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!c.get_chain(nullptr, cert, const_cast<FILETIME*>(at), extra, &para, 0, nullptr, &chain)) {
        return GetLastError();
    }
    status = chain->TrustStatus.dwErrorStatus;
    if (top && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* first = chain->rgpChain[0];
        const PCCERT_CONTEXT last = first->rgpElement[first->cElement - 1]->pCertContext;
        top->top_subject = subject_of(c, last);
        top->top_issuer = subject_of(c, last, CERT_NAME_ISSUER_FLAG);
        top->top_sha256 = hex_digest(c, last);
        top->top_is_root = (first->rgpElement[first->cElement - 1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) ||
                           top->top_subject == top->top_issuer;
    }
    for (DWORD i = 0; i < chain->cChain; ++i) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
        for (DWORD j = 0; j < simple->cElement; ++j) {
            if (!usage_allowed(c, simple->rgpElement[j]->pCertContext, usage)) {
                status |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            }
        }
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS answer{};
    answer.cbSize = sizeof answer;
    const DWORD result = c.verify_policy(policy_oid, chain, &policy, &answer) ? answer.dwError : GetLastError();
    c.free_chain(chain);
    return result;
}

// The certificate's subject, or with CERT_NAME_ISSUER_FLAG its issuer.
std::wstring subject_of(const Calls& c, PCCERT_CONTEXT cert, DWORD flags) {
    DWORD type = CERT_X500_NAME_STR;
    const DWORD n = c.name_string(cert, CERT_NAME_RDN_TYPE, flags, &type, nullptr, 0);
    std::wstring name(n, L'\0');
    if (n > 1) c.name_string(cert, CERT_NAME_RDN_TYPE, flags, &type, &name[0], n);
    name.resize(n > 0 ? n - 1 : 0);
    return name.empty() ? L"(no subject)" : name;
}

// The SHA-256 of the certificate's DER, in upper-case hex as the hand-off's
// fingerprint and Windows' certificate dialog show it; empty if it cannot be made.
std::wstring hex_digest(const Calls& c, PCCERT_CONTEXT cert) {
    BYTE digest[32];
    DWORD n = sizeof digest;
    if (!c.hash(L"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, digest, &n) || n != sizeof digest) {
        return L"";
    }
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (BYTE b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// The digest of data with the hash an OID names (DER contents), or nothing.
bool digest_of(const Calls& c, const char* oid_text, const std::vector<BYTE>* oid_der, const BYTE* data,
               DWORD size, std::vector<BYTE>& out) {
    struct Hash {
        const char* text;
        std::vector<BYTE> der;
        const wchar_t* cng;
    };
    static const Hash hashes[] = {
        {"1.3.14.3.2.26", {0x2B, 0x0E, 0x03, 0x02, 0x1A}, L"SHA1"},
        {"2.16.840.1.101.3.4.2.1", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, L"SHA256"},
        {"2.16.840.1.101.3.4.2.2", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, L"SHA384"},
        {"2.16.840.1.101.3.4.2.3", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, L"SHA512"},
    };
    for (const Hash& h : hashes) {
        if (oid_text ? std::strcmp(oid_text, h.text) == 0 : *oid_der == h.der) {
            DWORD n = 64;
            out.assign(n, 0);
            if (!c.hash(h.cng, 0, nullptr, data, size, out.data(), &n)) return false;
            out.resize(n);
            return true;
        }
    }
    return false;
}

std::vector<BYTE> message_param(const Calls& c, HCRYPTMSG msg, DWORD param) {
    DWORD n = 0;
    if (!c.msg_param(msg, param, 0, nullptr, &n)) return {};
    std::vector<BYTE> bytes(n);
    if (!c.msg_param(msg, param, 0, bytes.data(), &n)) return {};
    return bytes;
}

constexpr DWORD bad_hash = 0x80091007;  // CRYPT_E_HASH_VALUE

// Whether the time stamp holds: it stamps this signer's signature, its token
// is signed by the certificate it names over exactly this content, and that
// certificate chains to a trusted root for time stamping at the stamp's time.
// 0, or the first code that says why not.
DWORD verify_stamp(const Calls& c, const Stamp& stamp, const CRYPT_ATTR_BLOB& token, const CMSG_SIGNER_INFO& signer,
                   const FILETIME& at) {
    std::vector<BYTE> digest;
    if (!digest_of(c, nullptr, &stamp.imprint_algorithm, signer.EncryptedHash.pbData, signer.EncryptedHash.cbData,
                   digest)) {
        return NTE_BAD_ALGID;
    }
    if (!signature::stamps_signature(stamp, digest)) return bad_hash;

    const HCRYPTMSG msg = c.msg_open(encoding, 0, 0, 0, nullptr, nullptr);
    if (!msg) return GetLastError();
    DWORD result = 0;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT tsa = nullptr;
    if (!c.msg_update(msg, token.pbData, token.cbData, TRUE)) {
        result = GetLastError();
    } else {
        // The messageDigest attribute must be the digest of the TSTInfo.
        std::vector<BYTE> info = message_param(c, msg, CMSG_SIGNER_INFO_PARAM);
        const auto* tsa_signer = info.empty() ? nullptr : reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
        const CRYPT_ATTR_BLOB* message_digest = nullptr;
        for (DWORD i = 0; tsa_signer && i < tsa_signer->AuthAttrs.cAttr; ++i) {
            const CRYPT_ATTRIBUTE& a = tsa_signer->AuthAttrs.rgAttr[i];
            if (std::strcmp(a.pszObjId, szOID_RSA_messageDigest) == 0 && a.cValue == 1) message_digest = a.rgValue;
        }
        std::vector<BYTE> content_digest;
        if (!message_digest ||
            !digest_of(c, tsa_signer->HashAlgorithm.pszObjId, nullptr, stamp.tst_info.data(),
                       DWORD(stamp.tst_info.size()), content_digest) ||
            message_digest->cbData != content_digest.size() + 2 || message_digest->pbData[0] != 0x04 ||
            std::memcmp(message_digest->pbData + 2, content_digest.data(), content_digest.size()) != 0) {
            result = bad_hash;
        }
        std::vector<BYTE> cert_id = message_param(c, msg, CMSG_SIGNER_CERT_INFO_PARAM);
        store = c.open_store(CERT_STORE_PROV_MSG, encoding, 0, 0, msg);
        if (!result && (cert_id.empty() || !store)) result = TRUST_E_NO_SIGNER_CERT;
        if (!result) {
            tsa = c.subject_certificate(store, encoding, reinterpret_cast<PCERT_INFO>(cert_id.data()));
            if (!tsa) result = TRUST_E_NO_SIGNER_CERT;
        }
        if (!result && !c.msg_control(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, tsa->pCertInfo)) result = GetLastError();
        if (!result) {
            // The authority's chain as strictly as the signer's: its bits
            // count where the base policy says 0.
            DWORD status = 0;
            const DWORD policy =
                chain_policy(c, tsa, store, &at, szOID_PKIX_KP_TIMESTAMP_SIGNING, CERT_CHAIN_POLICY_BASE, status);
            result = signature::authority_chain_code(policy, status);
        }
    }
    if (tsa) c.free_certificate(tsa);
    if (store) c.close_store(store, 0);
    c.msg_close(msg);
    return result;
}

// Fills in what the signer's first signature says; the state is WinVerifyTrust's.
void read_signer(const Calls& c, HANDLE state, Facts& facts) {
    CRYPT_PROVIDER_DATA* provider = c.provider_data(state);
    CRYPT_PROVIDER_SGNR* signer = provider ? c.provider_signer(provider, 0, FALSE, 0) : nullptr;
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain[0].pCert || !signer->psSigner) return;
    const PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
    facts.signer_found = true;
    facts.signer = subject_of(c, cert);

    FILETIME at{};
    const CRYPT_ATTRIBUTES& unsigned_attrs = signer->psSigner->UnauthAttrs;
    for (DWORD i = 0; i < unsigned_attrs.cAttr && !facts.stamp; ++i) {
        const CRYPT_ATTRIBUTE& a = unsigned_attrs.rgAttr[i];
        if (std::strcmp(a.pszObjId, szOID_RFC3161_counterSign) != 0 || a.cValue == 0) continue;
        const std::optional<Stamp> stamp = signature::read_stamp(a.rgValue[0].pbData, a.rgValue[0].cbData);
        if (!stamp) {
            // A time stamp that cannot be read (year 0: StampState::unreadable):
            // said, and not judged at.
            facts.stamp = StampTime{};
            facts.stamp_error = CRYPT_E_ASN1_BADTAG;
            break;
        }
        facts.stamp = stamp->time;
        SYSTEMTIME t{};
        t.wYear = WORD(stamp->time.year);
        t.wMonth = WORD(stamp->time.month);
        t.wDay = WORD(stamp->time.day);
        t.wHour = WORD(stamp->time.hour);
        t.wMinute = WORD(stamp->time.minute);
        t.wSecond = WORD(stamp->time.second);
        facts.stamp_error = SystemTimeToFileTime(&t, &at) ? verify_stamp(c, *stamp, a.rgValue[0], *signer->psSigner, at)
                                                          : DWORD(CRYPT_E_ASN1_BADTAG);
    }
    DWORD status = 0;
    facts.chain_policy = chain_policy(c, cert, cert->hCertStore, signature::judged_at_stamp(facts) ? &at : nullptr,
                                      szOID_PKIX_KP_CODE_SIGNING, CERT_CHAIN_POLICY_AUTHENTICODE, status, &facts);
    facts.chain_status = status;
}

std::wstring load_error(const wchar_t* dll) {
    wchar_t code[16];
    swprintf(code, 16, L"%lu", static_cast<unsigned long>(GetLastError()));
    return std::wstring(dll) + L" could not be loaded from System32 (error " + code + L")";
}

}  // namespace

Facts check_signature(const std::wstring& path) {
    Facts facts;
    const HMODULE crypt32 = load_from_system32(L"crypt32.dll");
    if (!crypt32) {
        facts.not_checked = load_error(L"crypt32.dll");
        return facts;
    }
    const HMODULE wintrust = load_from_system32(L"wintrust.dll");
    if (!wintrust) {
        facts.not_checked = load_error(L"wintrust.dll");
        FreeLibrary(crypt32);
        return facts;
    }
    Calls c{};
    facts.not_checked = bind_all(c, wintrust, crypt32);
    if (facts.not_checked.empty()) {
        WINTRUST_FILE_INFO file{};
        file.cbStruct = sizeof file;
        file.pcwszFilePath = path.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        // No revocation lists: the check must not wait on the network, and
        // a throwaway test CA publishes none.
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        facts.winverifytrust = std::uint32_t(c.verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data));
        read_signer(c, data.hWVTStateData, facts);
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        c.verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
    FreeLibrary(wintrust);
    FreeLibrary(crypt32);
    return facts;
}

std::wstring listed_modules_note(const std::vector<std::wstring>& listed) {
    std::vector<std::wstring> signatures;
    for (const std::wstring& path : listed) {
        const Facts f = check_signature(path);
        signatures.push_back(signature::trusted(f) ? L"Windows trusts it (signer " + f.signer + L")"
                                                   : L"NOT trusted: " + signature::reason(f));
    }
    return modules::listed_note(listed, signatures);
}

}  // namespace smoke

// Whether Windows trusts an image's signature, as a rule apart from the
// Windows calls that gather its facts (signature_check.cpp): which answer
// decides, what each code means, the time stamp read from its DER, and the
// words a person reads. Windows-free, so the native tree tests it with
// tables; the smoke program and the signing tests' trust check both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace smoke::signature {

// The codes this rule names itself (HRESULTs from winerror.h).
inline constexpr std::uint32_t trust_e_nosignature = 0x800B0100;
inline constexpr std::uint32_t trust_e_no_signer_cert = 0x80096002;
inline constexpr std::uint32_t trust_e_counter_signer = 0x80096003;
inline constexpr std::uint32_t cert_e_expired = 0x800B0101;

// What a code means. `name` is the one word the trust check prints for the
// signing tests; `reason` completes "Windows does NOT trust ...: ", with
// `reason_stamped` in its place when the signature has a time stamp.
struct Meaning {
    std::uint32_t code;
    const char* name;
    const wchar_t* reason;
    const wchar_t* reason_stamped;
};

// One table for every code either answer may give. Codes of the file or of
// its signature come from WinVerifyTrust; codes of the certificate chain from
// either (Windows answers them in WinVerifyTrust, Wine 8 only in the chain
// policy).
inline constexpr Meaning meanings[] = {
    {0x00000000, "trusted", L"", nullptr},
    {trust_e_nosignature, "unsigned", L"the image is not signed", nullptr},
    {0x80096010, "tampered", L"the image was changed after it was signed: its digest does not match the signature",
     nullptr},
    {0x80096004, "tampered", L"the signature itself is damaged: the signer's signature does not verify", nullptr},
    {trust_e_no_signer_cert, "no-signer", L"the signer's certificate is missing from the signature", nullptr},
    {trust_e_counter_signer, "bad-time-stamp", L"", L"its time stamp does not verify"},
    {0x80096005, "bad-time-stamp", L"", L"its time stamp does not verify"},
    {0x800B0109, "untrusted", L"its certificate chains to a root this machine does not trust", nullptr},
    {0x800B0112, "untrusted", L"a CA in its certificate's chain is not trusted here", nullptr},
    {0x800B010A, "untrusted", L"its certificate's chain is incomplete: a CA certificate is missing", nullptr},
    {0x80096019, "untrusted", L"a certificate in its chain breaks its CA's basic constraints", nullptr},
    {0x800B0111, "distrusted", L"its certificate is marked as not trusted on this machine", nullptr},
    {cert_e_expired, "expired",
     L"its certificate is outside its validity period and the signature has no time stamp",
     L"its certificate was outside its validity period at the signature's time stamp"},
    {0x800B010C, "revoked", L"its certificate has been revoked", nullptr},
    {0x80092010, "revoked", L"its certificate has been revoked", nullptr},
    {0x800B0110, "wrong-usage", L"its certificate is not for code signing", nullptr},
    {0x800B0003, "not-signable", L"Windows checks no signatures on this kind of file", nullptr},
    {0x80092026, "blocked", L"this machine's security settings do not allow it", nullptr},
    // What the chain's trust-status bits stand for where a code is needed
    // (chain_bits below, and the time stamp's chain).
    {0x800B0102, "untrusted", L"a certificate in its chain is valid outside its CA's validity period", nullptr},
    {0x800B0105, "untrusted", L"a certificate in its chain has a critical extension that is not understood", nullptr},
    {0x800B0113, "untrusted", L"its certificate's chain breaks a certificate policy", nullptr},
    {0x800B0114, "untrusted", L"its certificate's chain breaks a CA's name constraints", nullptr},
    {0x80092012, "revocation-unknown", L"the revocation of a certificate in its chain could not be checked", nullptr},
    {0x80092013, "revocation-unknown",
     L"the revocation of a certificate in its chain could not be checked: the server is offline", nullptr},
};

inline const Meaning* meaning_of(std::uint32_t code) {
    for (const Meaning& m : meanings) {
        if (m.code == code) return &m;
    }
    return nullptr;
}

// A time in UTC, to the second.
struct StampTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const StampTime& o) const {
        return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
               second == o.second;
    }
};

// What an RFC 3161 time-stamp token says: when, and the digest it stamped.
struct Stamp {
    StampTime time;
    std::vector<unsigned char> imprint_algorithm;  // the OID's DER contents
    std::vector<unsigned char> imprint;
    std::vector<unsigned char> tst_info;  // the signed content, whole DER
};

namespace der {

struct Span {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
};

// The next element of `in` if it has this tag (definite lengths only, as DER).
inline std::optional<Span> take(Span& in, unsigned char tag) {
    if (in.n < 2 || in.p[0] != tag) return std::nullopt;
    std::size_t length = in.p[1], header = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || in.n < 2 + bytes) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | in.p[2 + i];
        header += bytes;
    }
    if (length > in.n - header) return std::nullopt;
    const Span content{in.p + header, length};
    in.p += header + length;
    in.n -= header + length;
    return content;
}

inline bool equals(Span s, const unsigned char* bytes, std::size_t n) {
    if (s.n != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (s.p[i] != bytes[i]) return false;
    }
    return true;
}

// GeneralizedTime "YYYYMMDDhhmmss[.fff]Z"; the fraction is dropped.
inline std::optional<StampTime> generalized_time(Span s) {
    if (s.n < 15 || s.p[s.n - 1] != 'Z') return std::nullopt;
    int digits[14];
    for (int i = 0; i < 14; ++i) {
        if (s.p[i] < '0' || s.p[i] > '9') return std::nullopt;
        digits[i] = s.p[i] - '0';
    }
    if (s.n > 15) {
        if (s.p[14] != '.' || s.n < 17) return std::nullopt;
        for (std::size_t i = 15; i + 1 < s.n; ++i) {
            if (s.p[i] < '0' || s.p[i] > '9') return std::nullopt;
        }
    }
    const auto two = [&](int at) { return digits[at] * 10 + digits[at + 1]; };
    StampTime t;
    t.year = two(0) * 100 + two(2);
    t.month = two(4);
    t.day = two(6);
    t.hour = two(8);
    t.minute = two(10);
    t.second = two(12);
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > month_days[t.month - 1] || t.hour > 23 ||
        t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return t;
}

}  // namespace der

// The time-stamp token as the signer's unauthenticated attribute
// 1.3.6.1.4.1.311.3.3.1 holds it: a ContentInfo of SignedData whose content
// is a TSTInfo. Nothing when it is not one.
inline std::optional<Stamp> read_stamp(const unsigned char* token, std::size_t n) {
    static constexpr unsigned char signed_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    static constexpr unsigned char tst_info[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
    using der::take;
    der::Span in{token, n};
    auto content_info = take(in, 0x30);
    if (!content_info) return std::nullopt;
    auto type = take(*content_info, 0x06);
    if (!type || !der::equals(*type, signed_data, sizeof signed_data)) return std::nullopt;
    auto explicit_content = take(*content_info, 0xA0);
    if (!explicit_content) return std::nullopt;
    auto sd = take(*explicit_content, 0x30);
    if (!sd || !take(*sd, 0x02) || !take(*sd, 0x31)) return std::nullopt;  // version, digest algorithms
    auto encap = take(*sd, 0x30);
    if (!encap) return std::nullopt;
    auto encap_type = take(*encap, 0x06);
    if (!encap_type || !der::equals(*encap_type, tst_info, sizeof tst_info)) return std::nullopt;
    auto econtent = take(*encap, 0xA0);
    if (!econtent) return std::nullopt;
    auto octets = take(*econtent, 0x04);
    if (!octets) return std::nullopt;
    const der::Span tst_der = *octets;
    auto tst = take(*octets, 0x30);
    if (!tst || octets->n != 0 || !take(*tst, 0x02) || !take(*tst, 0x06)) return std::nullopt;  // version, policy
    auto imprint = take(*tst, 0x30);
    if (!imprint) return std::nullopt;
    auto algorithm = take(*imprint, 0x30);
    if (!algorithm) return std::nullopt;
    auto algorithm_oid = take(*algorithm, 0x06);
    auto digest = take(*imprint, 0x04);
    if (!algorithm_oid || !digest || !take(*tst, 0x02)) return std::nullopt;  // serial number
    auto gen_time = take(*tst, 0x18);
    if (!gen_time) return std::nullopt;
    const std::optional<StampTime> time = der::generalized_time(*gen_time);
    if (!time) return std::nullopt;
    Stamp stamp;
    stamp.time = *time;
    stamp.imprint_algorithm.assign(algorithm_oid->p, algorithm_oid->p + algorithm_oid->n);
    stamp.imprint.assign(digest->p, digest->p + digest->n);
    stamp.tst_info.assign(tst_der.p, tst_der.p + tst_der.n);
    return stamp;
}

// The chain engine's own answer: CertGetCertificateChain's
// TrustStatus.dwErrorStatus for the signer's certificate, built for code
// signing at the time the signature is judged, with the signature's own
// certificates as the extra store. Wine's WinVerifyTrust and its Authenticode
// policy say 0 for chains that Windows refuses (one that lacks its
// intermediate, measured), while these bits are set; so any bit set means
// not trusted, whatever the other answers said.
struct ChainBit {
    std::uint32_t bit;
    const char* flag;        // its name in wincrypt.h
    const wchar_t* words;    // what it means, for the reader
    const wchar_t* words_stamped;  // in its place when judged at a time stamp
    std::uint32_t code;      // the code that stands for it (meanings above)
};

// In the order in which the first bit set names the verdict: the chain's
// shape before its dates, its dates before its usage.
inline constexpr ChainBit chain_bits[] = {
    {0x00000008, "CERT_TRUST_IS_NOT_SIGNATURE_VALID", L"a certificate's signature in the chain does not verify",
     nullptr, 0x80096004},
    {0x00010000, "CERT_TRUST_IS_PARTIAL_CHAIN",
     L"the chain is partial: it does not reach a root, a CA certificate is missing", nullptr, 0x800B010A},
    {0x00000080, "CERT_TRUST_IS_CYCLIC", L"the chain is cyclic", nullptr, 0x800B010A},
    {0x00000020, "CERT_TRUST_IS_UNTRUSTED_ROOT", L"the chain ends in a root this machine does not trust", nullptr,
     0x800B0109},
    {0x04000000, "CERT_TRUST_IS_EXPLICIT_DISTRUST", L"a certificate in the chain is marked as not trusted here",
     nullptr, 0x800B0111},
    {0x00000400, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS",
     L"a CA breaks its basic constraints: a certificate that is no CA issued, or the path is longer than a CA's "
     L"path length allows",
     nullptr, 0x80096019},
    {0x00000001, "CERT_TRUST_IS_NOT_TIME_VALID", L"a certificate in the chain is outside its validity period and the signature has no time stamp",
     L"a certificate in the chain was outside its validity period at the signature's time stamp", 0x800B0101},
    {0x00000002, "CERT_TRUST_IS_NOT_TIME_NESTED", L"a certificate is valid outside its CA's validity period",
     nullptr, 0x800B0102},
    {0x00000004, "CERT_TRUST_IS_REVOKED", L"a certificate in the chain is revoked", nullptr, 0x80092010},
    {0x01000000, "CERT_TRUST_IS_OFFLINE_REVOCATION",
     L"a certificate's revocation could not be checked: the server is offline", nullptr, 0x80092013},
    {0x00000040, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN", L"a certificate's revocation status is unknown", nullptr,
     0x80092012},
    {0x00000010, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE",
     L"a certificate in the chain is not valid for code signing (its extended key usage, or a CA's, excludes it)",
     nullptr, 0x800B0110},
    {0x00000100, "CERT_TRUST_INVALID_EXTENSION", L"a certificate in the chain has an invalid extension", nullptr,
     0x800B0105},
    {0x08000000, "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT",
     L"a certificate in the chain has a critical extension that is not understood", nullptr, 0x800B0105},
    {0x00000200, "CERT_TRUST_INVALID_POLICY_CONSTRAINTS", L"a CA's policy constraints are broken", nullptr,
     0x800B0113},
    {0x02000000, "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY", L"the chain has no issuance policy that is required",
     nullptr, 0x800B0113},
    {0x00000800, "CERT_TRUST_INVALID_NAME_CONSTRAINTS", L"a CA's name constraints are invalid", nullptr, 0x800B0114},
    {0x00001000, "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT", L"a CA has a name constraint that is not supported",
     nullptr, 0x800B0114},
    {0x00002000, "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT", L"a CA has a name constraint that is not defined",
     nullptr, 0x800B0114},
    {0x00004000, "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT", L"a name in the chain is not permitted by its CA",
     nullptr, 0x800B0114},
    {0x00008000, "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT", L"a name in the chain is excluded by its CA", nullptr,
     0x800B0114},
    {0x00100000, "CERT_TRUST_HAS_WEAK_SIGNATURE", L"a certificate in the chain is signed with a weak hash or key",
     nullptr, 0x80096004},
};

// The first bit set, in the table's order; null for none or only unknown bits.
inline const ChainBit* deciding_bit(std::uint32_t status) {
    for (const ChainBit& b : chain_bits) {
        if (status & b.bit) return &b;
    }
    return nullptr;
}

// The code that stands for a chain's status: 0 for none, the deciding bit's,
// or CERT_E_CHAINING for bits this program does not know.
inline std::uint32_t chain_status_code(std::uint32_t status) {
    if (status == 0) return 0;
    const ChainBit* b = deciding_bit(status);
    return b ? b->code : 0x800B010A;
}

// Every bit set, in words, each with its flag; unknown bits in hex.
inline std::wstring chain_words(std::uint32_t status, bool stamped) {
    std::wstring text;
    std::uint32_t known = 0;
    for (const ChainBit& b : chain_bits) {
        if (!(status & b.bit)) continue;
        known |= b.bit;
        if (!text.empty()) text += L"; ";
        text += (stamped && b.words_stamped ? b.words_stamped : b.words);
        text += L" (";
        for (const char* c = b.flag; *c; ++c) text += wchar_t(*c);
        text += L")";
    }
    if (status & ~known) {
        static constexpr wchar_t digits[] = L"0123456789ABCDEF";
        std::wstring hex = L"0x";
        for (int shift = 28; shift >= 0; shift -= 4) hex += digits[((status & ~known) >> shift) & 0xF];
        text += (text.empty() ? L"" : L"; ") + std::wstring(L"trust-status bits this program does not know (") + hex +
                L")";
    }
    return text;
}

// Whether a certificate's extended key usage extension, as listed (its
// OIDs in dotted form), allows `usage`: the usage itself, or
// anyExtendedKeyUsage, which sets no limit (RFC 5280 section 4.2.1.12, and
// the release kit's judge). A certificate without the extension is not
// limited at all; the caller knows whether it has one.
inline constexpr char any_extended_key_usage[] = "2.5.29.37.0";

inline bool usage_listed(const char* const* listed, std::size_t n, const char* usage) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strcmp(listed[i], usage) == 0 || std::strcmp(listed[i], any_extended_key_usage) == 0) return true;
    }
    return false;
}

// The time-stamp authority's chain: the base policy's answer and, where it
// says 0, the chain's own trust-status bits. Wine's policy passes a chain
// without its intermediate (measured), as it does for the signer's chain.
inline std::uint32_t authority_chain_code(std::uint32_t policy, std::uint32_t status) {
    return policy != 0 ? policy : chain_status_code(status);
}

// Whether the token stamps this very signature: its imprint is the whole
// digest of the signer's signature, byte for byte (a part of it, or more than
// it, stamps something else).
inline bool stamps_signature(const Stamp& stamp, const std::vector<unsigned char>& signature_digest) {
    return stamp.imprint == signature_digest;
}

// What was found about one image's signature.
struct Facts {
    // Set when the check itself could not be made (a DLL or function
    // missing); then nothing else counts.
    std::wstring not_checked;
    std::uint32_t winverifytrust = 0;
    bool signer_found = false;
    std::wstring signer;  // the subject of the signer's certificate
    // The time stamp's time; year 0 for one that cannot be read
    // (StampState::unreadable).
    std::optional<StampTime> stamp;
    // 0, or why the time stamp does not verify; the chain is then not
    // judged at it.
    std::uint32_t stamp_error = 0;
    // The Authenticode policy on the signer's chain, built at the time
    // stamp when there is one that verifies, otherwise at the current time.
    std::uint32_t chain_policy = 0;
    // The chain's trust-status error bits from the same chain (chain_bits).
    std::uint32_t chain_status = 0;
    // The certificate at the top of that chain as the chain engine built it:
    // the root when the chain reaches one (trusted or not), otherwise the
    // last CA it found, whose issuer is then the root that is missing.
    std::wstring top_subject;
    std::wstring top_issuer;
    std::wstring top_sha256;  // of its DER, in hex
    bool top_is_root = false;  // issued by itself
};

// Whether the signature carries a time stamp, and whether this program could
// read the one it carries. Always inlined: then the name costs no byte of the
// shipped program, whose digest a rebuild from the source must match.
enum class StampState { none, read, unreadable };

[[gnu::always_inline]] inline StampState stamp_state(const Facts& f) {
    if (!f.stamp) return StampState::none;
    return f.stamp->year == 0 ? StampState::unreadable : StampState::read;
}

// The codes that say the signer's certificate chain does not hold (the
// table's chain codes): CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDCA,
// CERT_E_CHAINING, TRUST_E_BASIC_CONSTRAINTS, CERT_E_EXPLICIT_DISTRUST,
// CERT_E_EXPIRED, CERT_E_REVOKED, CRYPT_E_REVOKED, CERT_E_WRONG_USAGE,
// CERT_E_VALIDITYPERIODNESTING, CERT_E_CRITICAL, CERT_E_INVALID_POLICY,
// CERT_E_INVALID_NAME and the two revocation-unknown codes.
inline constexpr std::uint32_t chain_codes[] = {0x800B0109, 0x800B0112, 0x800B010A, 0x80096019, 0x800B0111,
                                                cert_e_expired, 0x800B010C, 0x80092010, 0x800B0110, 0x800B0102,
                                                0x800B0105, 0x800B0113, 0x800B0114, 0x80092012, 0x80092013};
inline constexpr std::uint32_t not_time_valid_bit = 0x00000001;

inline bool stamp_failed(const Facts& f) { return f.stamp && f.stamp_error != 0; }

// Whether a code is the chain's own fault. A signature whose time stamp does
// not verify is judged now: a certificate that is merely out of date now is
// then the time stamp's fault, not the chain's.
inline bool chain_fault_code(const Facts& f, std::uint32_t code) {
    if (code == cert_e_expired && stamp_failed(f)) return false;
    for (std::uint32_t c : chain_codes) {
        if (c == code) return true;
    }
    return false;
}

// The chain engine's bits that are the chain's own fault (see above).
inline std::uint32_t chain_fault_bits(const Facts& f) {
    return stamp_failed(f) ? f.chain_status & ~not_time_valid_bit : f.chain_status;
}

// Whether the signer's chain does not hold, in any answer: then that is the
// first cause, before a time stamp that does not verify (whose authority
// often chains to the same root). A file or signature fault that
// WinVerifyTrust names (not signed, changed after signing) comes first.
inline bool signer_chain_fails(const Facts& f) {
    if (!f.not_checked.empty() || !f.signer_found) return false;
    if (f.winverifytrust != 0) return chain_fault_code(f, f.winverifytrust);
    return chain_fault_bits(f) != 0 || chain_fault_code(f, f.chain_policy);
}

// The code that decides. Windows' own answer first: on Windows it already
// judges the chain (at the time stamp, when there is one). Where it says
// nothing is wrong, a chain that does not hold, then a time stamp that does
// not verify (which makes the signature untrusted, as on Windows), then the
// chain policy, because Wine 8 skips that policy for SHA-256 certificates.
inline std::uint32_t deciding_code(const Facts& f) {
    if (f.winverifytrust != 0) return f.winverifytrust;
    if (!f.signer_found) return trust_e_no_signer_cert;
    if (chain_fault_code(f, f.chain_policy)) return f.chain_policy;
    if (stamp_failed(f)) return trust_e_counter_signer;
    return f.chain_policy;
}

// Whether the chain engine's bits decide: WinVerifyTrust found nothing wrong
// and the chain has an error bit that is its own fault set. Then the
// signature is not trusted, even where the chain policy says 0.
inline bool chain_decides(const Facts& f) {
    return f.winverifytrust == 0 && f.signer_found && chain_fault_bits(f) != 0;
}

// Whether the chain is judged at the time stamp (Windows' rule for a
// time-stamped signature) rather than now.
inline bool judged_at_stamp(const Facts& f) { return f.stamp && f.stamp_error == 0; }

inline bool trusted(const Facts& f) {
    return f.not_checked.empty() && !chain_decides(f) && !stamp_failed(f) && deciding_code(f) == 0;
}

// The one word for the signing tests: a name from the table, "unknown" for a
// code it lacks, "not-checked" when no check was made.
inline std::string verdict_name(const Facts& f) {
    if (!f.not_checked.empty()) return "not-checked";
    const Meaning* m = meaning_of(chain_decides(f) ? chain_status_code(chain_fault_bits(f)) : deciding_code(f));
    return m ? m->name : "unknown";
}

inline std::wstring hex_code(std::uint32_t code) {
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text = L"0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[(code >> shift) & 0xF];
    return text;
}

inline std::wstring time_text(const StampTime& t) {
    const auto two = [](int v) { return std::wstring{wchar_t(L'0' + v / 10 % 10), wchar_t(L'0' + v % 10)}; };
    return two(t.year / 100) + two(t.year % 100) + L"-" + two(t.month) + L"-" + two(t.day) + L" " + two(t.hour) +
           L":" + two(t.minute) + L":" + two(t.second) + L" UTC";
}

// Whether the chain fails for want of a trusted root: it ends in a root this
// machine does not trust, or it reaches no root at all.
inline bool wants_root(const Facts& f) {
    const std::uint32_t bits = chain_fault_bits(f);
    const std::uint32_t code = f.winverifytrust != 0 ? f.winverifytrust : f.chain_policy;
    return (bits & 0x00000020) || (bits & 0x00010000) || code == 0x800B0109 || code == 0x800B010A;
}

// What to install, for a chain that wants its root: the root the chain
// names, with its subject and SHA-256 where the signature carries it; where
// it does not, the certificate its last one names as its issuer (a root, or
// an intermediate the signature left out: the chain cannot tell which).
inline std::wstring root_fix(const Facts& f) {
    if (f.top_subject.empty()) {
        return L"; install the release's root certificate in Trusted Root Certification Authorities";
    }
    if (f.top_is_root) {
        return L"; install its root, " + f.top_subject + L" (SHA-256 " + f.top_sha256 +
               L"), in Trusted Root Certification Authorities";
    }
    return L"; install the certificate that issued " + f.top_subject + L", " + f.top_issuer +
           L" (a root in Trusted Root Certification Authorities, a CA below one in Intermediate Certification "
           L"Authorities; compare its SHA-256 with the one the release's hand-off gives)";
}

// What a code means, as the end of a sentence, with the code.
inline std::wstring code_reason(const Facts& f, std::uint32_t code) {
    const Meaning* m = meaning_of(code);
    if (!m) return L"Windows answered " + hex_code(code) + L", a code this program does not know";
    std::wstring text = f.stamp && m->reason_stamped ? m->reason_stamped : m->reason;
    if (code == trust_e_counter_signer && f.stamp_error != 0) return text + L" (" + hex_code(f.stamp_error) + L")";
    return text + L" (" + hex_code(code) + L")";
}

// Why Windows does not trust the signature, as the end of a sentence: the
// first cause first (a chain that does not hold, with the root to install
// when it wants one), then the time stamp's own problem, if any.
inline std::wstring reason(const Facts& f) {
    if (!f.not_checked.empty()) return L"it could not be checked: " + f.not_checked;
    if (!signer_chain_fails(f)) return code_reason(f, deciding_code(f));
    std::wstring text = chain_decides(f) ? L"its certificate's chain does not hold: " +
                                               chain_words(chain_fault_bits(f), judged_at_stamp(f)) +
                                               L"; chain status " + hex_code(f.chain_status)
                                         : code_reason(f, deciding_code(f));
    if (wants_root(f)) text += root_fix(f);
    if (stamp_failed(f)) {
        text += L"; and its time stamp does not verify either (" + hex_code(f.stamp_error) + L")";
    }
    return text;
}

inline constexpr wchar_t note_heading[] =
    L"Does Windows trust the image's signature here? (a note; --require-signature makes it a condition)";

// The lines under the smoke program's table, the last one the answer.
inline std::vector<std::wstring> note(const Facts& f) {
    std::vector<std::wstring> lines;
    if (f.not_checked.empty() && f.signer_found) {
        lines.push_back(L"Signer: " + f.signer);
        if (!f.stamp) {
            lines.push_back(L"Time stamp: none; the signature is trusted only while its certificate is valid");
        } else if (stamp_state(f) == StampState::unreadable) {
            lines.push_back(L"Time stamp: present, but not an RFC 3161 token this program can read");
        } else {
            lines.push_back(L"Time stamp: " + time_text(*f.stamp) + L" (RFC 3161)" +
                            (judged_at_stamp(f) ? L"; the certificate is judged at this time" : L""));
        }
    }
    if (f.not_checked.empty()) {
        lines.push_back(L"Codes: WinVerifyTrust " + hex_code(f.winverifytrust) +
                        (f.signer_found ? L", Authenticode chain policy " + hex_code(f.chain_policy) +
                                              L", chain status " + hex_code(f.chain_status)
                                        : L""));
    }
    // Windows itself answers a chain that does not hold in WinVerifyTrust.
    if (f.not_checked.empty() && chain_decides(f)) {
        lines.push_back(L"WinVerifyTrust says trusted, but the chain engine does not: this platform's answer is "
                        L"not Windows'.");
    }
    lines.push_back(trusted(f) ? L"Windows trusts this signature." : L"Windows does NOT trust it: " + reason(f) + L".");
    return lines;
}

// The note as printed: the heading, the lines indented, a blank line.
inline std::wstring note_text(const Facts& f) {
    std::wstring text = std::wstring(note_heading) + L"\n";
    for (const std::wstring& line : note(f)) text += L"  " + line + L"\n";
    return text + L"\n";
}

// The line of `--require-signature` when the image is not trusted.
inline std::wstring refusal(const Facts& f) {
    return L"NOT RUN: --require-signature, and Windows does not trust the image's signature: " + reason(f) +
           L". Nothing was changed.\n";
}

}  // namespace smoke::signature

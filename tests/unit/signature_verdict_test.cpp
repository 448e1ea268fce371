// The rule behind the smoke program's signature note, against facts as
// Windows and Wine 8 answer them: which answer decides, the time stamp
// rule, the words, and the time stamp read from a token's DER.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_name.h"
#include "signature_verdict.h"

namespace {

namespace sig = smoke::signature;

constexpr std::uint32_t untrusted_root = 0x800B0109;
constexpr std::uint32_t bad_digest = 0x80096010;
constexpr sig::StampTime stamped_at{2026, 12, 23, 20, 41, 5};

sig::Facts signed_by(std::uint32_t winverifytrust, std::uint32_t chain_policy) {
    sig::Facts f;
    f.winverifytrust = winverifytrust;
    f.signer_found = true;
    f.signer = L"CN=Pelquin Token Signer";
    f.chain_policy = chain_policy;
    return f;
}

sig::Facts unsigned_file() {
    sig::Facts f;
    f.winverifytrust = sig::trust_e_nosignature;
    return f;
}

sig::Facts stamped(sig::Facts f, std::uint32_t stamp_error = 0) {
    f.stamp = stamped_at;
    f.stamp_error = stamp_error;
    return f;
}

struct VerdictCase {
    const char* label;
    sig::Facts facts;
    const char* name;        // the trust check's word
    const wchar_t* answer;   // the note's last line, or a part of it
    bool judged_at_stamp;
};

const VerdictCase verdict_cases[] = {
    {"trusted on Windows and Wine", signed_by(0, 0), "trusted", L"Windows trusts this signature.", false},
    {"time-stamped and trusted", stamped(signed_by(0, 0)), "trusted", L"Windows trusts this signature.", true},
    {"unsigned", unsigned_file(), "unsigned", L"the image is not signed", false},
    // Wine 8 answers an untrusted root in the chain policy only, Windows in
    // WinVerifyTrust as well: one meaning either way.
    {"untrusted root, Wine 8", signed_by(0, untrusted_root), "untrusted", L"a root this machine does not trust",
     false},
    {"untrusted root, Windows", signed_by(untrusted_root, untrusted_root), "untrusted",
     L"a root this machine does not trust", false},
    // CERT_E_CHAINING: a chain that lacks its intermediate is no untrusted root.
    {"chain without its intermediate", signed_by(0x800B010A, 0x800B010A), "untrusted",
     L"its certificate's chain is incomplete: a CA certificate is missing (0x800B010A)", false},
    // Windows' own answer comes first: its digest check says more than a
    // chain that holds.
    {"tampered, the chain still holds", signed_by(bad_digest, 0), "tampered", L"changed after it was signed", false},
    {"tampered and untrusted", signed_by(bad_digest, untrusted_root), "tampered", L"changed after it was signed",
     false},
    {"expired without a time stamp", signed_by(0, sig::cert_e_expired), "expired",
     L"outside its validity period and the signature has no time stamp", false},
    {"expired at its time stamp", stamped(signed_by(0, sig::cert_e_expired)), "expired",
     L"outside its validity period at the signature's time stamp", true},
    // A time stamp that does not verify is no reason to look back in time,
    // and makes the signature untrusted even where the chain holds.
    {"a time stamp that does not verify", stamped(signed_by(0, 0), 0x80091007), "bad-time-stamp",
     L"its time stamp does not verify (0x80091007)", false},
    // WinVerifyTrust said nothing is wrong, but no signer could be read.
    {"no signer", sig::Facts{}, "no-signer", L"the signer's certificate is missing", false},
    {"a code the table lacks", signed_by(0, 0x800B0555), "unknown",
     L"Windows answered 0x800B0555, a code this program does not know", false},
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.label; }

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, NamesWhatDecides) {
    const VerdictCase& c = GetParam();
    EXPECT_EQ(sig::verdict_name(c.facts), c.name);
    EXPECT_EQ(sig::trusted(c.facts), std::string(c.name) == "trusted");
    EXPECT_EQ(sig::judged_at_stamp(c.facts), c.judged_at_stamp);
    const std::vector<std::wstring> lines = sig::note(c.facts);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.answer), std::wstring::npos);
    if (!sig::trusted(c.facts)) {
        EXPECT_EQ(lines.back().rfind(L"Windows does NOT trust it: ", 0), 0u);
        const std::wstring refusal = sig::refusal(c.facts);
        EXPECT_EQ(refusal.rfind(L"NOT RUN: --require-signature", 0), 0u);
        EXPECT_NE(refusal.find(c.answer), std::wstring::npos);
        EXPECT_NE(refusal.find(L"Nothing was changed."), std::wstring::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Facts, Verdict, testing::ValuesIn(verdict_cases), pelquin::test::CaseName{});

// The chain engine's trust-status bits against what WinVerifyTrust and the
// chain policy said: any bit set means not trusted, named in words, even
// where both said 0 (Wine's answer for a chain without its intermediate).
struct ChainCase {
    const char* label;
    sig::Facts facts;
    const char* name;         // the trust check's word
    const wchar_t* answer;    // in the note's last line and in the refusal; null when trusted
    bool platform_not_windows;  // the note's line that WinVerifyTrust's 0 is not Windows' answer
};

sig::Facts with_chain(sig::Facts f, std::uint32_t status) {
    f.chain_status = status;
    return f;
}

constexpr std::uint32_t partial_chain = 0x00010000, untrusted_root_bit = 0x00000020, not_time_valid = 0x00000001,
                        basic_constraints = 0x00000400, not_for_usage = 0x00000010, revoked = 0x00000004,
                        offline_revocation = 0x01000000, signature_invalid = 0x00000008;

const ChainCase chain_cases[] = {
    {"no bit set", with_chain(signed_by(0, 0), 0), "trusted", nullptr, false},
    {"partial chain, both answers 0", with_chain(signed_by(0, 0), partial_chain), "untrusted",
     L"the chain is partial: it does not reach a root, a CA certificate is missing (CERT_TRUST_IS_PARTIAL_CHAIN); "
     L"chain status 0x00010000",
     true},
    {"untrusted root, the policy agrees", with_chain(signed_by(0, untrusted_root), untrusted_root_bit), "untrusted",
     L"the chain ends in a root this machine does not trust (CERT_TRUST_IS_UNTRUSTED_ROOT)", true},
    {"not time-valid without a time stamp", with_chain(signed_by(0, 0), not_time_valid), "expired",
     L"outside its validity period and the signature has no time stamp (CERT_TRUST_IS_NOT_TIME_VALID)", true},
    {"not time-valid at the time stamp", with_chain(stamped(signed_by(0, 0)), not_time_valid), "expired",
     L"was outside its validity period at the signature's time stamp (CERT_TRUST_IS_NOT_TIME_VALID)", true},
    {"a path longer than a CA's path length", with_chain(signed_by(0, 0), basic_constraints), "untrusted",
     L"path length allows (CERT_TRUST_INVALID_BASIC_CONSTRAINTS)", true},
    {"a CA whose usage excludes code signing", with_chain(signed_by(0, 0), not_for_usage), "wrong-usage",
     L"not valid for code signing (its extended key usage, or a CA's, excludes it) "
     L"(CERT_TRUST_IS_NOT_VALID_FOR_USAGE)",
     true},
    {"revoked", with_chain(signed_by(0, 0), revoked), "revoked", L"is revoked (CERT_TRUST_IS_REVOKED)", true},
    {"revocation offline", with_chain(signed_by(0, 0), offline_revocation), "revocation-unknown",
     L"the server is offline (CERT_TRUST_IS_OFFLINE_REVOCATION)", true},
    // Several bits: each is named, the chain's shape names the verdict.
    {"partial chain and untrusted root", with_chain(signed_by(0, 0), partial_chain | untrusted_root_bit),
     "untrusted",
     L"a CA certificate is missing (CERT_TRUST_IS_PARTIAL_CHAIN); the chain ends in a root this machine does not "
     L"trust (CERT_TRUST_IS_UNTRUSTED_ROOT); chain status 0x00010020",
     true},
    {"usage and time, the time names it", with_chain(signed_by(0, 0), not_for_usage | not_time_valid), "expired",
     L"(CERT_TRUST_IS_NOT_TIME_VALID); a certificate in the chain is not valid for code signing", true},
    {"a certificate's signature", with_chain(signed_by(0, 0), signature_invalid), "tampered",
     L"a certificate's signature in the chain does not verify (CERT_TRUST_IS_NOT_SIGNATURE_VALID)", true},
    // A bit the table lacks still means not trusted, shown in hex.
    {"an unknown bit", with_chain(signed_by(0, 0), 0x40000000), "untrusted",
     L"trust-status bits this program does not know (0x40000000); chain status 0x40000000", true},
    // Windows' own refusal of the file comes first; a chain that does not
    // hold comes before a time stamp that does not verify.
    {"tampered with a partial chain", with_chain(signed_by(bad_digest, 0), partial_chain), "tampered",
     L"changed after it was signed", false},
    {"a bad time stamp with a partial chain", with_chain(stamped(signed_by(0, 0), 0x80091007), partial_chain),
     "untrusted", L"(CERT_TRUST_IS_PARTIAL_CHAIN); chain status 0x00010000", true},
    // The authority's own chain lacks its intermediate: its base policy says
    // 0 under Wine, its bits do not, and the stamp does not verify.
    {"a time stamp whose authority's chain is partial",
     with_chain(stamped(signed_by(0, 0), sig::authority_chain_code(0, partial_chain)), 0), "bad-time-stamp",
     L"its time stamp does not verify (0x800B010A)", false},
    {"a time stamp whose authority's policy refuses it",
     with_chain(stamped(signed_by(0, 0), sig::authority_chain_code(untrusted_root, 0)), 0), "bad-time-stamp",
     L"its time stamp does not verify (0x800B0109)", false},
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.label; }

class ChainStatus : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainStatus, AnyBitSetIsNotTrusted) {
    const ChainCase& c = GetParam();
    EXPECT_EQ(sig::verdict_name(c.facts), c.name);
    EXPECT_EQ(sig::trusted(c.facts), c.answer == nullptr);
    const std::vector<std::wstring> lines = sig::note(c.facts);
    const std::wstring platform =
        L"WinVerifyTrust says trusted, but the chain engine does not: this platform's answer is not Windows'.";
    EXPECT_EQ(std::find(lines.begin(), lines.end(), platform) != lines.end(), c.platform_not_windows);
    if (!c.answer) {
        EXPECT_EQ(lines.back(), L"Windows trusts this signature.");
        return;
    }
    EXPECT_EQ(lines.back().rfind(L"Windows does NOT trust it: ", 0), 0u);
    EXPECT_NE(lines.back().find(c.answer), std::wstring::npos) << std::string(lines.back().begin(), lines.back().end());
    EXPECT_NE(sig::refusal(c.facts).find(c.answer), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Bits, ChainStatus, testing::ValuesIn(chain_cases), pelquin::test::CaseName{});

// The first cause, for each state of the signer's chain and of the time
// stamp: a chain that does not hold is named first, with the root to install
// when it wants one (its subject and SHA-256 where the signature carries
// it, its issuer's name where it does not), then the time stamp's own
// problem. The first row is a release signed under a company root that is
// not installed, as Wine 8 answers it: the authority chains to the same
// root, so the stamp does not verify either.
sig::Facts topped(sig::Facts f, bool root) {
    f.top_subject = root ? L"CN=Pelquin Company Root" : L"CN=Pelquin Company CA";
    f.top_issuer = L"CN=Pelquin Company Root";
    f.top_sha256 = root ? L"5E1F00AA" : L"77CC0011";
    f.top_is_root = root;
    return f;
}

struct CauseCase {
    const char* label;
    sig::Facts facts;
    const wchar_t* first;  // the reason starts so
    const wchar_t* then;   // and ends so; empty: anything
};

constexpr std::uint32_t chaining = 0x800B010A;

const CauseCase cause_cases[] = {
    {"company root not installed nor carried, Wine", topped(with_chain(stamped(signed_by(0, 0), chaining), partial_chain), false),
     L"its certificate's chain does not hold: the chain is partial: it does not reach a root, a CA certificate is "
     L"missing (CERT_TRUST_IS_PARTIAL_CHAIN); chain status 0x00010000; install the certificate that issued "
     L"CN=Pelquin Company CA, CN=Pelquin Company Root (a root in Trusted Root Certification Authorities",
     L"; and its time stamp does not verify either (0x800B010A)"},
    {"company root carried but not installed, Wine",
     topped(with_chain(stamped(signed_by(0, untrusted_root), untrusted_root), untrusted_root_bit), true),
     L"its certificate's chain does not hold: the chain ends in a root this machine does not trust",
     L"; install its root, CN=Pelquin Company Root (SHA-256 5E1F00AA), in Trusted Root Certification Authorities; "
     L"and its time stamp does not verify either (0x800B0109)"},
    {"company root not installed, Windows",
     topped(stamped(signed_by(untrusted_root, untrusted_root), untrusted_root), true),
     L"its certificate chains to a root this machine does not trust (0x800B0109); install its root, CN=Pelquin "
     L"Company Root (SHA-256 5E1F00AA)",
     L"; and its time stamp does not verify either (0x800B0109)"},
    // Only the chain policy says so (no trust-status bit): still first.
    {"the chain policy alone refuses the root, a bad time stamp",
     topped(stamped(signed_by(0, untrusted_root), 0x80091007), true),
     L"its certificate chains to a root this machine does not trust (0x800B0109); install its root",
     L"; and its time stamp does not verify either (0x80091007)"},
    {"chain without its root, no time stamp", topped(with_chain(signed_by(0, 0), partial_chain), false),
     L"its certificate's chain does not hold: the chain is partial", L"Intermediate Certification Authorities; "
     L"compare its SHA-256 with the one the release's hand-off gives)"},
    {"the chain holds, the time stamp does not", topped(stamped(signed_by(0, 0), 0x80091007), true),
     L"its time stamp does not verify (0x80091007)", L"its time stamp does not verify (0x80091007)"},
    // Judged now for want of a stamp that verifies, a certificate that is
    // only out of date now is the time stamp's fault.
    {"out of date now, the time stamp does not verify",
     topped(with_chain(stamped(signed_by(0, sig::cert_e_expired), 0x80091007), not_time_valid), true),
     L"its time stamp does not verify (0x80091007)", L"its time stamp does not verify (0x80091007)"},
    {"a CA not for code signing and a bad time stamp",
     topped(with_chain(stamped(signed_by(0, 0), 0x80091007), not_for_usage), true),
     L"its certificate's chain does not hold: a certificate in the chain is not valid for code signing",
     L"chain status 0x00000010; and its time stamp does not verify either (0x80091007)"},
    {"tampered, under a root not installed", topped(with_chain(stamped(signed_by(bad_digest, 0), chaining), untrusted_root_bit), true),
     L"the image was changed after it was signed", L"(0x80096010)"},
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.label; }

class FirstCause : public testing::TestWithParam<CauseCase> {};

TEST_P(FirstCause, IsNamedFirst) {
    const CauseCase& c = GetParam();
    ASSERT_FALSE(sig::trusted(c.facts));
    const std::wstring why = sig::reason(c.facts);
    const std::string shown(why.begin(), why.end());
    EXPECT_EQ(why.rfind(c.first, 0), 0u) << shown;
    const std::wstring then = c.then;
    EXPECT_TRUE(why.size() >= then.size() && why.compare(why.size() - then.size(), then.size(), then) == 0) << shown;
    EXPECT_EQ(sig::refusal(c.facts), L"NOT RUN: --require-signature, and Windows does not trust the image's "
                                     L"signature: " + why + L". Nothing was changed.\n");
    EXPECT_EQ(sig::note(c.facts).back(), L"Windows does NOT trust it: " + why + L".");
}

INSTANTIATE_TEST_SUITE_P(Table, FirstCause, testing::ValuesIn(cause_cases), pelquin::test::CaseName{});

// A certificate's extended key usage, as the chain's certificates are asked
// for code signing (the signer's chain) and time stamping (the authority's).
struct UsageCase {
    const char* label;
    std::vector<const char*> listed;
    const char* usage;
    bool allowed;
};

constexpr char code_signing[] = "1.3.6.1.5.5.7.3.3", server_auth[] = "1.3.6.1.5.5.7.3.1",
               time_stamping[] = "1.3.6.1.5.5.7.3.8";

const UsageCase usage_cases[] = {
    {"code signing listed", {code_signing}, code_signing, true},
    {"code signing among others", {server_auth, code_signing}, code_signing, true},
    {"server authentication only", {server_auth}, code_signing, false},
    // anyExtendedKeyUsage on a CA sets no limit (RFC 5280, the kit's judge).
    {"anyExtendedKeyUsage alone", {sig::any_extended_key_usage}, code_signing, true},
    {"anyExtendedKeyUsage beside server authentication", {server_auth, sig::any_extended_key_usage}, time_stamping,
     true},
    {"an OID that only starts like code signing", {"1.3.6.1.5.5.7.3.31"}, code_signing, false},
    {"an OID that only starts like anyExtendedKeyUsage", {"2.5.29.37.01"}, code_signing, false},
    {"an extension that lists nothing", {}, code_signing, false},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class ExtendedKeyUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ExtendedKeyUsage, AllowsTheUsageOrAny) {
    const UsageCase& c = GetParam();
    EXPECT_EQ(sig::usage_listed(c.listed.data(), c.listed.size(), c.usage), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Lists, ExtendedKeyUsage, testing::ValuesIn(usage_cases), pelquin::test::CaseName{});

// Each bit once, with its flag's name and words, and a code the table of
// meanings knows (the time stamp's chain reports that code).
TEST(ChainBits, EachBitOnceWithWordsAndAKnownCode) {
    std::uint32_t seen = 0;
    for (const sig::ChainBit& b : sig::chain_bits) {
        SCOPED_TRACE(b.flag);
        EXPECT_EQ(b.bit & (b.bit - 1), 0u) << "one bit an entry";
        EXPECT_EQ(seen & b.bit, 0u) << "a bit named twice";
        seen |= b.bit;
        EXPECT_EQ(std::string(b.flag).rfind("CERT_TRUST_", 0), 0u);
        EXPECT_NE(b.code, 0u);
        EXPECT_NE(sig::meaning_of(b.code), nullptr);
        EXPECT_EQ(sig::chain_status_code(b.bit), b.code);
    }
    EXPECT_EQ(sig::chain_status_code(0), 0u);
    EXPECT_EQ(sig::chain_status_code(0x40000000), 0x800B010Au) << "an unknown bit is no trust";
}

// Every code the table names has one meaning and words for the reader.
TEST(VerdictTable, NamesEachCodeOnceWithItsWords) {
    for (const sig::Meaning& m : sig::meanings) {
        SCOPED_TRACE(std::string(m.name));
        EXPECT_EQ(sig::meaning_of(m.code), &m) << "a code named twice";
        if (m.code != 0) EXPECT_FALSE(std::wstring(m.reason_stamped ? m.reason_stamped : m.reason).empty());
    }
}

TEST(SignatureNote, SaysTheSignerAndTheStamp) {
    const std::wstring text = sig::note_text(stamped(signed_by(0, 0)));
    EXPECT_EQ(text, std::wstring(sig::note_heading) +
                        L"\n  Signer: CN=Pelquin Token Signer\n"
                        L"  Time stamp: 2026-12-23 20:41:05 UTC (RFC 3161); the certificate is judged at this time\n"
                        L"  Codes: WinVerifyTrust 0x00000000, Authenticode chain policy 0x00000000, chain status "
                        L"0x00000000\n"
                        L"  Windows trusts this signature.\n\n");
    const std::vector<std::wstring> unstamped = sig::note(signed_by(0, 0));
    EXPECT_EQ(unstamped[1], L"Time stamp: none; the signature is trusted only while its certificate is valid");
    EXPECT_EQ(sig::stamp_state(signed_by(0, 0)), sig::StampState::none);
    EXPECT_EQ(sig::stamp_state(stamped(signed_by(0, 0))), sig::StampState::read);
    // A time stamp that the signature carries but that is no token this
    // program reads (as the check records it): said so, never judged at,
    // and the signature not trusted.
    sig::Facts unreadable = stamped(signed_by(0, 0), 0x8009310B);  // CRYPT_E_ASN1_BADTAG
    unreadable.stamp = sig::StampTime{};
    EXPECT_EQ(sig::stamp_state(unreadable), sig::StampState::unreadable);
    EXPECT_FALSE(sig::judged_at_stamp(unreadable));
    const std::vector<std::wstring> unreadable_note = sig::note(unreadable);
    EXPECT_EQ(unreadable_note[1], L"Time stamp: present, but not an RFC 3161 token this program can read");
    EXPECT_EQ(unreadable_note.back(), L"Windows does NOT trust it: its time stamp does not verify (0x8009310B).");
    sig::Facts not_checked;
    not_checked.not_checked = L"wintrust.dll could not be loaded from System32 (error 126)";
    EXPECT_EQ(sig::note(not_checked), (std::vector<std::wstring>{
                                          L"Windows does NOT trust it: it could not be checked: wintrust.dll could "
                                          L"not be loaded from System32 (error 126)."}));
    EXPECT_FALSE(sig::trusted(not_checked)) << "an unchecked signature must never pass --require-signature";
    EXPECT_EQ(sig::verdict_name(not_checked), "not-checked");
}

// A time-stamp token as osslsigncode and openssl ts make it, reduced to what
// the reader walks: ContentInfo { signedData, [0] SignedData { version,
// digestAlgorithms, { id-ct-TSTInfo, [0] OCTET STRING { TSTInfo } } } }.
std::vector<unsigned char> tlv(unsigned char tag, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out{tag};
    if (body.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(body.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(body.size() >> 8));
        out.push_back(static_cast<unsigned char>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<unsigned char> text(const char* s) { return std::vector<unsigned char>(s, s + std::string(s).size()); }

const std::vector<unsigned char> sha256_oid{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const std::vector<unsigned char> digest(32, 0xAB);

std::vector<unsigned char> tst_info(const std::vector<unsigned char>& gen_time, unsigned char time_tag = 0x18) {
    return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01}),
                          tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, sha256_oid), tlv(0x05, {})})), tlv(0x04, digest)})),
                          tlv(0x02, {0x12, 0x34}), tlv(time_tag, gen_time), tlv(0x01, {0xFF})}));
}

std::vector<unsigned char> token(const std::vector<unsigned char>& info,
                                 std::vector<unsigned char> content_type = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
                                                                            0x09, 0x10, 0x01, 0x04}) {
    const auto signed_data =
        tlv(0x30, cat({tlv(0x02, {3}), tlv(0x31, tlv(0x30, tlv(0x06, sha256_oid))),
                       tlv(0x30, cat({tlv(0x06, content_type), tlv(0xA0, tlv(0x04, info))})),
                       tlv(0xA0, std::vector<unsigned char>(300, 0x55))}));  // certificates: a long form length
    return tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}), tlv(0xA0, signed_data)}));
}

struct StampCase {
    const char* label;
    std::vector<unsigned char> der;
    bool read;
    sig::StampTime time;
};

const StampCase stamp_cases[] = {
    {"whole seconds", token(tst_info(text("20261223204105Z"))), true, stamped_at},
    {"with a fraction", token(tst_info(text("20261223204105.123Z"))), true, stamped_at},
    {"a leap day", token(tst_info(text("20280229000000Z"))), true, {2028, 2, 29, 0, 0, 0}},
    {"no Z", token(tst_info(text("20261223204105"))), false, {}},
    {"a fraction without Z", token(tst_info(text("20261223204105.123"))), false, {}},
    {"a local time offset", token(tst_info(text("20261223204105+0100"))), false, {}},
    {"a dot without a fraction", token(tst_info(text("20261223204105.Z"))), false, {}},
    {"month 13", token(tst_info(text("20261323204105Z"))), false, {}},
    {"hour 24", token(tst_info(text("20261223244105Z"))), false, {}},
    {"a letter among the digits", token(tst_info(text("2026122320410xZ"))), false, {}},
    {"UTCTime, not GeneralizedTime", token(tst_info(text("261223204105Z"), 0x17)), false, {}},
    {"signed data of another content type", token(tst_info(text("20261223204105Z")), {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                                      0x0D, 0x01, 0x07, 0x01}),
     false, {}},
    {"cut short", [] { auto t = token(tst_info(text("20261223204105Z"))); t.resize(t.size() - 310); return t; }(),
     false, {}},
    {"no token", {}, false, {}},
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.label; }

class StampReader : public testing::TestWithParam<StampCase> {};

TEST_P(StampReader, ReadsGenTimeOrNothing) {
    const StampCase& c = GetParam();
    const std::optional<sig::Stamp> stamp = sig::read_stamp(c.der.data(), c.der.size());
    ASSERT_EQ(stamp.has_value(), c.read);
    if (!stamp) return;
    EXPECT_EQ(stamp->time, c.time);
    EXPECT_EQ(stamp->imprint_algorithm, sha256_oid);
    EXPECT_EQ(stamp->imprint, digest);
    EXPECT_EQ(sig::time_text(stamp->time).size(), std::string("2026-12-23 20:41:05 UTC").size());
}

INSTANTIATE_TEST_SUITE_P(Tokens, StampReader, testing::ValuesIn(stamp_cases), pelquin::test::CaseName{});

// A token stamps the signature whose whole digest is its imprint, and nothing else.
TEST(StampImprint, IsTheWholeDigestOfTheSignature) {
    sig::Stamp stamp;
    stamp.imprint = digest;
    EXPECT_TRUE(sig::stamps_signature(stamp, digest));
    std::vector<unsigned char> last_changed = digest;
    last_changed.back() ^= 1;
    std::vector<unsigned char> longer = digest;
    longer.push_back(0xAB);
    const struct {
        const char* label;
        std::vector<unsigned char> imprint;
    } others[] = {
        {"its first half", std::vector<unsigned char>(digest.begin(), digest.begin() + 16)},
        {"one byte more", longer},
        {"its last byte changed", last_changed},
        {"empty", {}},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.label);
        stamp.imprint = other.imprint;
        EXPECT_FALSE(sig::stamps_signature(stamp, digest));
    }
}

}  // namespace

// The rule behind the smoke program's signature note, against facts as
// Windows and Wine 8 answer them: which answer decides, the time stamp
// rule, the words, and the time stamp read from a token's DER.
#include <gtest/gtest.h>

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
                        L"  Codes: WinVerifyTrust 0x00000000, Authenticode chain policy 0x00000000\n"
                        L"  Windows trusts this signature.\n\n");
    const std::vector<std::wstring> unstamped = sig::note(signed_by(0, 0));
    EXPECT_EQ(unstamped[1], L"Time stamp: none; the signature is trusted only while its certificate is valid");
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

"""Windows' own check of signed images, under 32-bit Wine in a prefix of the
test's own, with the throwaway root installed in the prefix's user Root
store: the trust check (WinVerifyTrust and the Authenticode chain policy, at
the time stamp when there is one) on the token-signed release image, copies
with one byte changed, the unsigned image, one signed under a root that is
not installed, and certificates that expired before or after their time
stamp; the smoke program's note on the same images and --require-signature;
chains that Windows refuses though Wine's WinVerifyTrust passes them (no
intermediate, a path too long for a CA's path length, a CA not for code
signing) and one it takes (a CA for any usage), in a 32-bit and a 64-bit
prefix; a time stamp whose authority's chain lacks its intermediate; no wintrust.dll planted beside
either program is loaded; and the signed image still switches away mode."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
from datetime import timezone

import pefile
import pytest
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

from signing_pki import changed_copy
from wine_prefix import WinePrefix

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
TRUST_CHECK = os.environ["PELQUIN_TRUST_CHECK"]
SMOKE = os.environ["PELQUIN_SMOKE"]
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory(prefix="pelquin-trust-") as d:
        p = WinePrefix(d, "win32")
        try:
            yield p
        finally:
            p.stop()


def not_before(cert):
    with open(cert, "rb") as f:
        return int(x509.load_pem_x509_certificate(f.read()).not_valid_before.replace(tzinfo=timezone.utc).timestamp())


def stamp_of(pki, ca):
    """osslsigncode's offline time stamp options: the authority under the throwaway root, or the other one."""
    tsa = "tsa" if ca == "ca" else "tsa-other-root"
    chain = pki.bundle(pki.path(f"trust-{tsa}-chain.pem"), pki.path(f"{tsa}.crt"), pki.path(f"{ca}.crt"))
    return ["-TSA-certs", chain, "-TSA-key", pki.path(f"{tsa}.key")]


def signature_table(path):
    """The file's bytes, and where its certificate table's size and the table are."""
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    at, size_at = entry.VirtualAddress, entry.get_field_absolute_offset("Size")
    pe.close()
    return data, at, size_at


def signed_data(path):
    """The signature in the file's certificate table (its alignment bytes are left out by the reader)."""
    data, at, _ = signature_table(path)
    length = struct.unpack_from("<I", data, at)[0]
    return cms.ContentInfo.load(data[at + 8:at + length])


def with_signed_data(path, info, dest):
    """A copy of the file with this signature in its certificate table. Only
    what was changed is encoded again, so the rest keeps its bytes."""
    data, at, size_at = signature_table(path)
    der = info.dump()
    der += b"\0" * (-len(der) % 8)
    table = struct.pack("<IHH", 8 + len(der), 0x0200, 0x0002) + der
    out = bytearray(data[:at] + table)
    struct.pack_into("<I", out, size_at, len(table))
    with open(dest, "wb") as f:
        f.write(out)
    return dest


def time_stamp_taken_from(donor, path, dest):
    """The signature of path with the donor signature's unsigned attributes (its time stamp)."""
    info = signed_data(path)
    stamp = signed_data(donor)["content"]["signer_infos"][0]["unsigned_attrs"]
    info["content"]["signer_infos"][0]["unsigned_attrs"] = stamp.untag()
    return with_signed_data(path, info, dest)


def time_stamp_moved(path, old, new, dest, digest_too=False):
    """A copy whose time stamp says `new` where its authority signed `old`
    (GeneralizedTime, same length); with digest_too, the token's
    messageDigest attribute says the changed content's digest as well, so
    only the authority's signature over its attributes shows the change."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.count(old.encode()) == 1, f"{old} is not once in {path}"
    changed = data.replace(old.encode(), new.encode())
    if digest_too:
        attribute = signed_data(path)["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
        token = cms.ContentInfo.load(attribute.dump())
        tst_info = token["content"]["encap_content_info"]["content"].contents
        before = hashlib.sha256(tst_info).digest()
        after = hashlib.sha256(tst_info.replace(old.encode(), new.encode())).digest()
        assert changed.count(before) == 1, "the token's messageDigest is not once in the file"
        changed = changed.replace(before, after)
    with open(dest, "wb") as f:
        f.write(changed)
    return dest


@pytest.fixture(scope="module")
def dated_images(pki, prefix, image_path):
    """The unsigned image signed with a certificate that was valid for two
    seconds and has expired since: time-stamped inside those two seconds,
    after them, by an authority under a root that is not installed, or not
    time-stamped. Every certificate involved is valid from `start` on."""
    # An authority under the intermediate CA, its token carrying the whole
    # chain or the root without the intermediate.
    pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa-inter.key", "-out", "tsa-inter.csr",
                "-subj", "/CN=Pelquin TSA under the intermediate")
    pki.issue("tsa-inter.csr", "tsa-inter.crt", usage="critical,timeStamping", ca="inter-ca")
    under_inter = lambda *cas: ["-TSA-certs", pki.bundle(pki.path(f"trust-tsa-inter-{len(cas)}.pem"),
                                                         pki.path("tsa-inter.crt"), *(pki.path(c) for c in cas)),
                                "-TSA-key", pki.path("tsa-inter.key")]
    start = max(not_before(pki.path(c)) for c in ("ca.crt", "tsa.crt", "other-ca.crt", "tsa-other-root.crt",
                                                  "tsa-inter.crt"))
    end = start + 2
    while time.time() < end + 3:
        time.sleep(0.5)
    fmt = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
    pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "trust-dated.key", "-out", "trust-dated.csr",
                "-subj", "/CN=Pelquin Expired Signer")
    chain = pki.chain(pki.dated("trust-dated.csr", "trust-dated.crt", fmt(start), fmt(end)))
    made = {}
    for case, stamp in (("certificate expired after its time stamp", stamp_of(pki, "ca") + ["-TSA-time", str(start + 1)]),
                        ("another signature, stamped in time", stamp_of(pki, "ca") + ["-TSA-time", str(start + 1)]),
                        ("time stamp after the certificate expired", stamp_of(pki, "ca") + ["-TSA-time", str(end + 1)]),
                        ("time stamp under a root not installed",
                         stamp_of(pki, "other-ca") + ["-TSA-time", str(start + 1)]),
                        ("time stamp by an authority under the intermediate",
                         under_inter("inter-ca.crt", "ca.crt") + ["-TSA-time", str(start + 1)]),
                        ("time stamp whose authority lacks its intermediate",
                         under_inter("ca.crt") + ["-TSA-time", str(start + 1)]),
                        ("certificate expired, no time stamp", [])):
        out = os.path.join(prefix.dir, case.replace(" ", "-") + ".exe")
        name = "Another program" if case.startswith("another") else "PelquinCmd"
        subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", pki.path("trust-dated.key"), "-h", "sha256",
                        "-n", name, *stamp, "-in", image_path, "-out", out],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        made[case] = out
    # Stamps that would take an expired certificate back to a time it was
    # valid: one that stamped another signature, and one whose time was
    # changed after its authority signed it.
    made["time stamp taken from another signature"] = time_stamp_taken_from(
        made.pop("another signature, stamped in time"), made["certificate expired, no time stamp"],
        os.path.join(prefix.dir, "transplanted.exe"))
    made["time stamp moved back after it was signed"] = time_stamp_moved(
        made["time stamp after the certificate expired"], fmt(end + 1)[:-1], fmt(start + 1)[:-1],
        os.path.join(prefix.dir, "moved.exe"))
    made["time stamp and its digest moved back after it was signed"] = time_stamp_moved(
        made["time stamp after the certificate expired"], fmt(end + 1)[:-1], fmt(start + 1)[:-1],
        os.path.join(prefix.dir, "moved-digest.exe"), digest_too=True)
    return made


@pytest.fixture(scope="module")
def images(token_build, pki, prefix, image_path, dated_images):
    """Each case's file."""
    shipped = token_build.build.shipped
    files = {
        "release image": shipped,
        "one byte changed in code": changed_copy(shipped, os.path.join(prefix.dir, "code.exe"), b".text", 0xFF),
        "one byte changed in resources": changed_copy(shipped, os.path.join(prefix.dir, "rsrc.exe"), b".rsrc", 0xFF),
        "unsigned": image_path,
        "signed under a root not installed": os.path.join(prefix.dir, "other-root.exe"),
        **dated_images,
    }
    subprocess.run(["osslsigncode", "sign", "-certs", pki.other_cert, "-key", pki.path("other.key"),
                    "-h", "sha256", "-n", "PelquinCmd", "-in", image_path,
                    "-out", files["signed under a root not installed"]],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return files


def trust_lines(out):
    """trust_check.exe's fields for each file it checked, by its Windows path."""
    by_path = {}
    for line in out.splitlines():
        if " winverifytrust=" in line:
            path, rest = line.split(" winverifytrust=", 1)
            by_path[path] = dict(field.split("=", 1) for field in ("winverifytrust=" + rest.strip()).split(" "))
    return by_path


@pytest.fixture(scope="module")
def verdicts(pki, prefix, images):
    """What trust_check.exe said for each file, by case; it installs the root first."""
    code, out = prefix.run(TRUST_CHECK, "--install-root", windows_path(pki.ca_der),
                           *(windows_path(f) for f in images.values()))
    assert code == 0, out
    by_path = trust_lines(out)
    result = {case: by_path[windows_path(f)] for case, f in images.items()}
    print(f"What {wine_version()} answered (WinVerifyTrust / Authenticode chain policy / time stamp / verdict):")
    for case, f in result.items():
        print(f"  {case:42} {f['winverifytrust']} / {f['chain_policy']} / {f['stamp']} / {f['verdict']}")
    return result


def wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()


# Each file's verdict, as the smoke program's rule (smoke/signature_verdict.h)
# names it, and whether a time stamp was read from it. Windows answers
# "untrusted" in WinVerifyTrust itself; Wine 8.0 and 10.0 skip that policy
# for SHA-256 certificates and answer 0 there, and only the chain policy
# tells; the rule reads both. A code it does not know is "unknown" and fails
# the case. A certificate is judged at the signature's time stamp, as Windows
# does: one that expired later is still trusted.
EXPECTED = [
    ("release image", "trusted", True),
    # Wine reads no signer from a file whose digest does not match.
    ("one byte changed in code", "tampered", False),
    ("one byte changed in resources", "tampered", False),
    ("unsigned", "unsigned", False),
    ("signed under a root not installed", "untrusted", False),
    ("certificate expired after its time stamp", "trusted", True),
    ("certificate expired, no time stamp", "expired", False),
    ("time stamp after the certificate expired", "expired", True),
    # A stamp that does not verify cannot take the judgement back in time.
    ("time stamp under a root not installed", "bad-time-stamp", True),
    ("time stamp by an authority under the intermediate", "trusted", True),
    # Wine's base policy passes the authority's chain without its
    # intermediate; its trust-status bits do not.
    ("time stamp whose authority lacks its intermediate", "bad-time-stamp", True),
    ("time stamp taken from another signature", "bad-time-stamp", True),
    ("time stamp moved back after it was signed", "bad-time-stamp", True),
    ("time stamp and its digest moved back after it was signed", "bad-time-stamp", True),
]


@pytest.mark.parametrize("case,verdict,stamped", EXPECTED, ids=[c[0] for c in EXPECTED])
def test_windows_trust_check(verdicts, case, verdict, stamped):
    found = verdicts[case]
    assert found["verdict"] == verdict, f"{wine_version()} answered {found} for {case}"
    assert (found["stamp"] != "none") == stamped, found


def test_trust_check_refuses_outside_its_sandbox(prefix, pki):
    # The guard's stricter check stands in for a machine that is not Wine.
    code, out = prefix.run(TRUST_CHECK, "--require-export=pelquin_no_such_export",
                           "--install-root", windows_path(pki.ca_der), windows_path(TRUST_CHECK))
    assert code == 2, out
    assert "refusing to run" in out and "Nothing was changed" in out, out
    assert "winverifytrust=" not in out


@pytest.fixture
def power_key(verdicts, prefix):
    """The Power key with AwayModeEnabled at a value no step writes, in the
    prefix where the root is installed; the value it reads after a run."""
    code, out = prefix.run("reg", "add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "7", "/f")
    assert code == 0, out

    def value():
        code, out = prefix.run("reg", "query", POWER, "/v", "AwayModeEnabled")
        return out if code == 0 else None
    before = value()
    assert "0x7" in before, before
    yield value, before


def signature_note(out):
    """The smoke program's note on the signature: the lines under its heading."""
    heading = "Does Windows trust the image's signature here?"
    assert heading in out, out
    lines = out.split(heading, 1)[1].splitlines()[1:]
    return [line.strip() for line in lines[:lines.index("")]]


STAMP_LINE = r"Time stamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(RFC 3161\); the certificate is judged at this time"
NOTES = [
    ("release image", ["Signer: CN=Pelquin Token Signer", STAMP_LINE,
                       "Codes: WinVerifyTrust 0x00000000, Authenticode chain policy 0x00000000, chain status 0x00000000",
                       "Windows trusts this signature."]),
    ("unsigned", ["Codes: WinVerifyTrust 0x800B0100",
                  r"Windows does NOT trust it: the image is not signed \(0x800B0100\)."]),
    # Resources, so the image still runs as it should: the note changes no result.
    ("one byte changed in resources", ["Codes: WinVerifyTrust 0x80096010",
                                       "Windows does NOT trust it: the image was changed after it was signed: its "
                                       r"digest does not match the signature \(0x80096010\)."]),
]


@pytest.mark.parametrize("case,lines", NOTES, ids=[c[0] for c in NOTES])
def test_smoke_program_says_what_windows_makes_of_the_signature(images, prefix, power_key, case, lines):
    value, before = power_key
    code, out = prefix.run(SMOKE, windows_path(images[case]))
    print(out)
    note = signature_note(out)
    assert len(note) == len(lines) and all(re.fullmatch(want, got) for want, got in zip(lines, note)), note
    assert code == 0 and "\nPASS: " in out, out
    assert value() == before


# Under --require-signature an image Windows does not trust is not run: the
# refusal comes before the Power key is opened (without the key it is still
# the refusal), so nothing is read, written or started.
REQUIRED = [
    ("unsigned", True, 2, "the image is not signed (0x800B0100)"),
    ("one byte changed in code", True, 2, "the image was changed after it was signed"),
    ("one byte changed in resources", True, 2, "the image was changed after it was signed"),
    ("unsigned", False, 2, "the image is not signed (0x800B0100)"),
    ("certificate expired, no time stamp", True, 2, "outside its validity period and the signature has no time stamp"),
    ("release image", True, 0, None),
    ("certificate expired after its time stamp", True, 0, None),
]


@pytest.mark.parametrize("case,key,exit_code,reason", REQUIRED,
                         ids=[f"{c[0]}{'' if c[1] else ', no Power key'}" for c in REQUIRED])
def test_require_signature_runs_only_a_trusted_image(images, prefix, power_key, case, key, exit_code, reason):
    value, before = power_key
    if not key:
        code, out = prefix.run("reg", "delete", POWER, "/f")
        assert code == 0, out
    code, out = prefix.run(SMOKE, "--require-signature", windows_path(images[case]))
    print(out)
    assert code == exit_code, out
    if reason:
        assert "NOT RUN: --require-signature, and Windows does not trust the image's signature: " in out, out
        assert reason in out and "Nothing was changed." in out and "AwayModeEnabled after" not in out, out
    else:
        assert "\nPASS: " in out and "Windows trusts this signature." in out, out
    assert value() == (before if key else None), "the Power key changed"


def test_no_wintrust_planted_beside_the_programs_is_loaded(images, prefix, monkeypatch):
    """Native DLLs first, as Windows does for a DLL that is not a KnownDLL: the
    smoke program (which also sets System32 as every load's default) and the
    trust check (which does not, so its loader shows alone) both load
    Wine's own wintrust.dll; the control, a static import, loads the planted one."""
    folder = os.path.join(prefix.dir, "planted")
    os.makedirs(folder)
    for program in (SMOKE, TRUST_CHECK, os.environ["PELQUIN_WINTRUST_PROBE"], os.environ["PELQUIN_PLANTED_WINTRUST"],
                    images["unsigned"]):
        shutil.copy(program, folder)
    mark = os.path.join(folder, "planted-wintrust-was-loaded")
    monkeypatch.setenv("WINEDLLOVERRIDES", "wintrust=n,b")
    image = windows_path(os.path.join(folder, "PelquinCmd.exe"))

    code, out = prefix.run(windows_path(os.path.join(folder, os.path.basename(SMOKE))), "--require-signature", image)
    assert code == 2 and "the image is not signed" in out, out
    assert not os.path.exists(mark), "the smoke program loaded the planted wintrust.dll"
    code, out = prefix.run(windows_path(os.path.join(folder, os.path.basename(TRUST_CHECK))), image)
    assert code == 0 and trust_lines(out)[image]["verdict"] == "unsigned", out
    assert not os.path.exists(mark), "the signature check loaded the planted wintrust.dll"

    code, out = prefix.run(windows_path(os.path.join(folder, os.path.basename(os.environ["PELQUIN_WINTRUST_PROBE"]))))
    assert os.path.exists(mark), "the control did not load the planted DLL: the test would not show it"


def test_token_signed_image_still_switches_away_mode(token_build, prefix):
    shipped = windows_path(token_build.build.shipped)
    code, out = prefix.run("reg", "add", POWER, "/f")  # a new prefix lacks the key
    assert code == 0, out
    for switch, shown in (("-OpenLeaveMode", "0x1"), ("-CloseLeaveMode", "0x0")):
        code, out = prefix.run(shipped, switch)
        assert code == 0, out
        code, out = prefix.run("reg", "query", POWER, "/v", "AwayModeEnabled")
        assert code == 0 and f"AwayModeEnabled    REG_DWORD    {shown}" in out, (switch, out)


# Chains that Windows' chain engine refuses, by the trust-status bit it sets,
# though Wine's WinVerifyTrust and its Authenticode policy say 0 for most of
# them (measured); the smoke program and the trust check read the bits. Each
# in a 32-bit and a 64-bit prefix, the throwaway root installed in both.
@pytest.fixture(scope="module")
def chain_images(pki, prefix, images):
    """The unsigned image signed under chains through intermediates, by case."""
    pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "chain-leaf.key", "-out", "chain-leaf.csr",
                "-subj", "/CN=Pelquin Chain Signer")
    ca_ext = "basicConstraints=critical,CA:TRUE{}\n"
    for name, issuer, usage, pathlen in (("pathlen0-ca", "ca", None, ",pathlen:0"), ("below-pathlen0-ca", "pathlen0-ca", None, ""),
                                         ("server-auth-ca", "ca", "serverAuth", ""),
                                         ("any-usage-ca", "ca", "anyExtendedKeyUsage", "")):
        pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                    "-subj", f"/CN=Pelquin {name}")
        pki.issue(f"{name}.csr", f"{name}.crt", usage=usage, ca=issuer, key_usage="critical,keyCertSign,cRLSign",
                  extra=ca_ext.format(pathlen))
    leaf = lambda ca: pki.issue("chain-leaf.csr", f"chain-leaf-{ca}.crt", ca=ca)
    chains = {
        "full chain, root installed": (leaf("inter-ca"), "inter-ca.crt", "ca.crt"),
        "chain without its intermediate": (leaf("inter-ca"), "ca.crt"),
        "a CA of path length 0 above another CA": (leaf("below-pathlen0-ca"), "below-pathlen0-ca.crt",
                                                    "pathlen0-ca.crt", "ca.crt"),
        "a CA for server authentication only": (leaf("server-auth-ca"), "server-auth-ca.crt", "ca.crt"),
        "a CA for any usage": (leaf("any-usage-ca"), "any-usage-ca.crt", "ca.crt"),
    }
    made = {case: images[case] for case in ("signed under a root not installed",
                                            "time stamp after the certificate expired")}
    for case, parts in chains.items():
        bundle = pki.bundle(pki.path(case.replace(" ", "-") + ".pem"), *(pki.path(p) for p in parts))
        out = os.path.join(prefix.dir, "chain-" + case.replace(" ", "-").replace(",", "") + ".exe")
        subprocess.run(["osslsigncode", "sign", "-certs", bundle, "-key", pki.path("chain-leaf.key"), "-h", "sha256",
                        "-n", "PelquinCmd", "-in", os.environ["PELQUIN_IMAGE"], "-out", out],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        made[case] = out
    return made


@pytest.fixture(scope="module", params=["win32", "win64"])
def arch_prefix(request, pki, prefix, verdicts):
    """The 32-bit prefix of this module (its root installed), or a 64-bit one with the root installed."""
    if request.param == "win32":
        yield prefix
        return
    with tempfile.TemporaryDirectory(prefix="pelquin-trust64-") as d:
        p = WinePrefix(d, "win64")
        try:
            code, out = p.run(TRUST_CHECK, "--install-root", windows_path(pki.ca_der), windows_path(TRUST_CHECK))
            assert code == 0, out
            yield p
        finally:
            p.stop()


@pytest.fixture(scope="module")
def chain_verdicts(arch_prefix, chain_images):
    code, out = arch_prefix.run(TRUST_CHECK, *(windows_path(f) for f in chain_images.values()))
    assert code == 0, out
    by_path = trust_lines(out)
    result = {case: by_path[windows_path(f)] for case, f in chain_images.items()}
    print(f"What {wine_version()} answered in a {arch_prefix.arch} prefix "
          "(WinVerifyTrust / chain policy / chain status / verdict):")
    for case, f in result.items():
        print(f"  {case:42} {f['winverifytrust']} / {f['chain_policy']} / {f['chain_status']} / {f['verdict']}")
    return result


# case, the trust check's verdict, the trust-status bit that decides, the
# refusal's words for it (None: trusted)
CHAINS = [
    ("full chain, root installed", "trusted", 0, None),
    ("chain without its intermediate", "untrusted", 0x00010000,
     "the chain is partial: it does not reach a root, a CA certificate is missing (CERT_TRUST_IS_PARTIAL_CHAIN)"),
    ("signed under a root not installed", "untrusted", 0x00000020,
     "the chain ends in a root this machine does not trust (CERT_TRUST_IS_UNTRUSTED_ROOT)"),
    ("time stamp after the certificate expired", "expired", 0x00000001,
     "a certificate in the chain was outside its validity period at the signature's time stamp "
     "(CERT_TRUST_IS_NOT_TIME_VALID)"),
    ("a CA of path length 0 above another CA", "untrusted", 0x00000400,
     "or the path is longer than a CA's path length allows (CERT_TRUST_INVALID_BASIC_CONSTRAINTS)"),
    # Wine's chain engine does not judge a CA's extended key usage (measured):
    # the smoke program's check reads each certificate's own.
    ("a CA for server authentication only", "wrong-usage", 0x00000010,
     "not valid for code signing (its extended key usage, or a CA's, excludes it) (CERT_TRUST_IS_NOT_VALID_FOR_USAGE)"),
    # anyExtendedKeyUsage sets no limit (RFC 5280 section 4.2.1.12), as the
    # release kit's judge takes it.
    ("a CA for any usage", "trusted", 0, None),
]


@pytest.mark.parametrize("case,verdict,bit,words", CHAINS, ids=[c[0] for c in CHAINS])
def test_trust_check_reads_the_chain_engine(chain_verdicts, case, verdict, bit, words):
    found = chain_verdicts[case]
    assert found["verdict"] == verdict, f"{wine_version()} answered {found} for {case}"
    status = int(found["chain_status"], 16)
    assert (status & bit) if bit else status == 0, found


def power_key_at_seven(p):
    """AwayModeEnabled set to a value no step writes; the reader of what it is after a run."""
    code, out = p.run("reg", "add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "7", "/f")
    assert code == 0, out

    def value():
        code, out = p.run("reg", "query", POWER, "/v", "AwayModeEnabled")
        return out if code == 0 else None
    return value


@pytest.mark.parametrize("case,verdict,bit,words", CHAINS, ids=[c[0] for c in CHAINS])
def test_require_signature_refuses_a_chain_windows_refuses(arch_prefix, chain_images, chain_verdicts, case, verdict,
                                                          bit, words):
    value = power_key_at_seven(arch_prefix)
    before = value()
    code, out = arch_prefix.run(SMOKE, "--require-signature", windows_path(chain_images[case]))
    print(out)
    if words:
        assert code == 2, out
        assert ("NOT RUN: --require-signature, and Windows does not trust the image's signature: its certificate's "
                "chain does not hold: ") in out and words in out, out
        assert "Nothing was changed." in out and "AwayModeEnabled after" not in out, out
    else:
        assert code == 0 and "\nPASS: " in out and "Windows trusts this signature." in out, out
    assert value() == before, "the Power key changed"


NOTED = [
    ("chain without its intermediate", "0x00000000", "0x00010000"),
    ("signed under a root not installed", "0x800B0109", "0x00000020"),
]


@pytest.mark.parametrize("case,policy,status", NOTED, ids=[c[0] for c in NOTED])
def test_smoke_note_says_the_platform_is_not_windows(arch_prefix, chain_images, chain_verdicts, case, policy, status):
    """Where WinVerifyTrust says 0 and the chain engine does not, the note
    says so, and the note changes no result."""
    value = power_key_at_seven(arch_prefix)
    before = value()
    code, out = arch_prefix.run(SMOKE, windows_path(chain_images[case]))
    print(out)
    words = next(c[3] for c in CHAINS if c[0] == case)
    note = signature_note(out)
    assert note[2:4] == [
        f"Codes: WinVerifyTrust 0x00000000, Authenticode chain policy {policy}, chain status {status}",
        "WinVerifyTrust says trusted, but the chain engine does not: this platform's answer is not Windows'.",
    ], note
    # Both want a certificate installed, which the note names next.
    assert note[4].startswith(f"Windows does NOT trust it: its certificate's chain does not hold: {words}; chain "
                              f"status {status}; install "), note
    assert code == 0 and "\nPASS: " in out, out
    assert value() == before


# A release signed and time-stamped under a company root that this machine
# does not have, its authority under the same root: the signature carrying
# the root, and carrying only the signer's certificate. The signer's chain is
# the first cause, with the root to install; the time stamp, which does not
# verify for the same reason, comes after it.
COMPANY_ROOT = [
    ("root carried", r"its certificate's chain does not hold: the chain ends in a root this machine does not trust "
                     r"\(CERT_TRUST_IS_UNTRUSTED_ROOT\); chain status 0x00000020; install its root, CN=Pelquin "
                     r"Untrusted CA \(SHA-256 {sha256}\), in Trusted Root Certification Authorities; and its time "
                     r"stamp does not verify either \(0x800B01(09|0A)\)"),
    ("only the signer's certificate carried",
     r"its certificate's chain does not hold: the chain is partial: it does not reach a root, a CA certificate is "
     r"missing \(CERT_TRUST_IS_PARTIAL_CHAIN\); chain status 0x00010000; install the certificate that issued "
     r"CN=Pelquin Untrusted Signer, CN=Pelquin Untrusted CA \(a root in Trusted Root Certification Authorities, a "
     r"CA below one in Intermediate Certification Authorities; compare its SHA-256 with the one the release's "
     r"hand-off gives\); and its time stamp does not verify either \(0x800B01(09|0A)\)"),
]


@pytest.mark.parametrize("case,reason", COMPANY_ROOT, ids=[c[0] for c in COMPANY_ROOT])
def test_smoke_names_the_company_root_to_install_first(pki, prefix, image_path, case, reason):
    carried = case == "root carried"
    certs = pki.other_cert if carried else pki.path("other.crt")
    tsa = pki.bundle(pki.path(f"company-tsa-{carried}.pem"), pki.path("tsa-other-root.crt"),
                     *([pki.other_root] if carried else []))
    signed = os.path.join(prefix.dir, f"company-root-{carried}.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", certs, "-key", pki.path("other.key"), "-h", "sha256",
                    "-n", "PelquinCmd", "-TSA-certs", tsa, "-TSA-key", pki.path("tsa-other-root.key"),
                    "-TSA-time", str(int(time.time())), "-in", image_path, "-out", signed],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(pki.other_root, "rb") as f:
        root = x509.load_pem_x509_certificate(f.read())
    reason = reason.format(sha256=hashlib.sha256(root.public_bytes(Encoding.DER)).hexdigest().upper())

    code, out = prefix.run(SMOKE, "--require-signature", windows_path(signed))
    print(out)
    assert code == 2, out
    assert re.search(r"NOT RUN: --require-signature, and Windows does not trust the image's signature: " + reason +
                     r"\. Nothing was changed\.", out), out
    # The note under the table says the same, with the run going on.
    code, out = prefix.run("reg", "add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "0", "/f")
    assert code == 0, out
    code, out = prefix.run(SMOKE, windows_path(signed))
    print(out)
    assert code == 0 and "\nPASS: " in out, out
    assert re.fullmatch("Windows does NOT trust it: " + reason + r"\.", signature_note(out)[-1]), signature_note(out)

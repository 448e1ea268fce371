"""The release kit's readers and judge, called directly with crafted inputs:
PE bytes with certificate tables of each shape, certificates built here with
python3-cryptography (one property wrong in each), time stamps around the
clock's edges, captured osslsigncode output, and the small parsers of
settings and files. Fast: nothing is signed or built."""
import dataclasses
import datetime
import os
import struct
import subprocess
import time
from dataclasses import dataclass

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from kit_errors import Kind, KitError, kit_error
from pelquin_release import cli, identity, judge, pe, record_signature, rules, tools, verify
from pelquin_release.checksums import sha256_of_bytes
from pelquin_release.roots import is_root
from pelquin_release.rules import Trust
from pelquin_release.signature import Stamp


# --- PE images and their certificate tables ---------------------------------

def tiny_image(body=b"\x90" * 256):
    """A PE32 image's headers and some bytes after them, 8-byte aligned."""
    pe_at = 0x40
    optional = bytearray(224)
    struct.pack_into("<H", optional, 0, 0x10B)
    struct.pack_into("<I", optional, 92, 16)  # NumberOfRvaAndSizes
    header = bytearray(b"MZ" + b"\0" * 0x3A + struct.pack("<I", pe_at))
    header += b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, len(optional), 0x102) + optional
    data = bytes(header) + body
    return data + b"\0" * (-len(data) % 8)


def with_table(data, table, size=None, at=None):
    """data with table appended and the security directory pointing at it."""
    out = bytearray(data + table)
    entry = pe.parse(data).security_entry_at
    struct.pack_into("<II", out, entry, len(data) if at is None else at, len(table) if size is None else size)
    return bytes(out)


def win_certificate(blob, revision=0x0200, kind=0x0002, length=None):
    return struct.pack("<IHH", 8 + len(blob) if length is None else length, revision, kind) + blob


DER = bytes([0x30, 11]) + b"\x04\x09signature"  # 13 bytes of DER
IMAGE = tiny_image()

# (image bytes, the DER read or the reason it is refused)
TABLES = [
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3)), DER, id="one signature, 3 zero bytes of padding"),
    pytest.param(with_table(IMAGE, win_certificate(DER) + b"\0" * 3), DER,
                 id="padding outside the WIN_CERTIFICATE's length"),
    pytest.param(IMAGE, "it carries no Authenticode signature", id="no table"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 7)), DER, id="7 zero bytes of padding"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 8)),
                 "holds 8 bytes beyond the signature", id="8 zero bytes of padding"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 11)),
                 "holds 11 bytes beyond the signature", id="11 zero bytes of padding"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3 + b"\0" * 1024)),
                 "holds 1027 bytes beyond the signature", id="1 KiB inside the table"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0\1\0")),
                 "holds 3 bytes beyond the signature", id="a padding byte that is not zero"),
    pytest.param(with_table(IMAGE, 2 * win_certificate(DER + b"\0" * 3)),
                 "holds 27 bytes beyond the signature", id="a second WIN_CERTIFICATE"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3), size=24) + b"\0" * 8,
                 "8 bytes follow its certificate table", id="bytes after the table"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3, revision=0x0100)),
                 "revision 0x0100, type 0x0002", id="revision 0x0100"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3, kind=0x0001)),
                 "revision 0x0200, type 0x0001", id="an X.509 entry, not PKCS#7"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3, length=64)),
                 "its WIN_CERTIFICATE's length (64) does not fit the table (24 bytes)", id="length beyond the table"),
    pytest.param(with_table(IMAGE, win_certificate(DER + b"\0" * 3), size=4096),
                 "lies outside the file", id="table beyond the file"),
    # The signing step never makes one: only a direct call shows it.
    pytest.param(with_table(IMAGE + b"\0" * 4, win_certificate(DER + b"\0" * 3)),
                 f"its certificate table starts at offset 0x{len(IMAGE) + 4:x}, not on an 8-byte boundary",
                 id="table not on an 8-byte boundary"),
    pytest.param(with_table(IMAGE, win_certificate(bytes([0x30, 40]) + b"\0" * 14)),
                 "runs past its WIN_CERTIFICATE", id="DER longer than its entry"),
]


@pytest.mark.parametrize("data,expected", TABLES)
def test_certificate_table(data, expected):
    image = pe.parse(data)
    if isinstance(expected, bytes):
        assert pe.signature_blob(image) == expected
    else:
        with kit_error(Kind.UNREADABLE, expected):
            pe.signature_blob(image)


NOT_IMAGES = [
    pytest.param(b"hello " * 20, "no MZ header", id="text"),
    pytest.param(b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"XX\0\0" + b"\0" * 300, "no PE signature",
                 id="MZ without PE"),
    pytest.param(IMAGE[:0x58] + b"\x07\x01" + IMAGE[0x5A:], "unknown magic 0x0107", id="unknown optional header"),
]


@pytest.mark.parametrize("data,reason", NOT_IMAGES)
def test_not_an_image(data, reason):
    with kit_error(Kind.UNREADABLE, reason):
        pe.parse(data)


def test_checksum_is_windows_own():
    import pefile
    with open(os.environ["PELQUIN_IMAGE"], "rb") as f:
        real = f.read()
    for data in (real, real + b"\x01", IMAGE):  # the built image, an odd length, a crafted one
        image = pe.parse(data)
        assert image.computed_checksum() == pefile.PE(data=data, fast_load=True).generate_checksum()


def test_signature_put_in_and_taken_out_again():
    stamped = pe.with_signature(pe.parse(IMAGE), DER)
    image = pe.parse(stamped)
    assert pe.signature_blob(image) == DER
    assert image.stored_checksum == image.computed_checksum()
    assert pe.authenticode_digest(image) == pe.authenticode_digest(pe.parse(IMAGE))
    # Taken out, it is the image as it was, its checksum set again.
    unsigned = bytearray(IMAGE)
    struct.pack_into("<I", unsigned, image.checksum_at, pe.checksum(IMAGE, image.checksum_at))
    assert verify.without_signature(stamped) == bytes(unsigned)


# --- certificates --------------------------------------------------------------

NOW = time.time()
KEYS = {}


def key(kind="rsa2048", owner=""):
    """One key of each kind for the leaves; each CA (owner) a key of its own."""
    if (kind, owner) not in KEYS:
        KEYS[kind, owner] = (ec.generate_private_key(ec.SECP256R1()) if kind == "ec" else
                             rsa.generate_private_key(65537, int(kind[3:])))
    return KEYS[kind, owner]


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def when(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


@dataclass
class Made:
    cert: object
    key: object


def make(cn, issuer=None, key_kind="rsa2048", ca=False, eku=(ExtendedKeyUsageOID.CODE_SIGNING,), eku_critical=False,
         digital_signature=True, start=NOW - 3600, end=NOW + 86400, digest=hashes.SHA256, extra=None, subject=None,
         path_length=None, ca_eku=None, serial=None):
    """A certificate; a CA (ca=True) has a pathLenConstraint only where path_length says, and an extended key
    usage only where ca_eku lists one."""
    k = key(key_kind) if not ca else key("rsa2048", cn)
    signer = issuer.key if issuer else k
    b = (x509.CertificateBuilder().subject_name(subject or name(cn))
         .issuer_name(issuer.cert.subject if issuer else (subject or name(cn)))
         .public_key(k.public_key()).serial_number(serial or x509.random_serial_number())
         .not_valid_before(when(start)).not_valid_after(when(end)))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        if ca_eku is not None:
            b = b.add_extension(x509.ExtendedKeyUsage(list(ca_eku)), critical=False)
    else:
        if eku is not None:
            b = b.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=eku_critical)
        b = b.add_extension(x509.KeyUsage(digital_signature, False, not digital_signature, False, False, False, False,
                                          False, False), critical=True)
    if extra:
        b = b.add_extension(extra, critical=True)
    return Made(b.sign(signer, digest()), k)


ROOT = make("Root", ca=True)
OTHER_ROOT = make("Other Root", ca=True)
# Roots of the trust that limit what is below them.
PATHLEN_ROOT = make("Root, pathlen 0", ca=True, path_length=0)
SERVER_ROOT = make("Root for servers", ca=True, ca_eku=(ExtendedKeyUsageOID.SERVER_AUTH,))
# A root of the trust that expired a minute ago, and one valid only from a minute on.
EXPIRED_ROOT = make("Expired Root", ca=True, start=NOW - 3000, end=NOW - 60)
FUTURE_ROOT = make("Future Root", ca=True, start=NOW + 60)
INTER = make("Intermediate", issuer=ROOT, ca=True)
TRUST = Trust("--sign-trust", "roots.pem", [ROOT.cert, PATHLEN_ROOT.cert, SERVER_ROOT.cert, EXPIRED_ROOT.cert,
                                            FUTURE_ROOT.cert])


def test_only_a_certificate_its_own_key_signed_is_a_root():
    assert is_root(ROOT.cert)
    # The same name as subject and issuer, signed by the other root's key.
    false_root = make("Root", issuer=Made(ROOT.cert, OTHER_ROOT.key), ca=True)
    assert false_root.cert.public_key().public_numbers() == ROOT.cert.public_key().public_numbers()
    assert false_root.cert.subject == false_root.cert.issuer and not is_root(false_root.cert)
    assert not is_root(INTER.cert)


def sha1_signed(cn, issuer, ca=False):
    """A certificate that issuer signed with SHA-1, by openssl: newer cryptography no longer signs with it."""
    import subprocess
    import tempfile
    from cryptography.hazmat.primitives import serialization
    k = key("rsa3072", cn)
    with tempfile.TemporaryDirectory() as d:
        def put(name, data):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            return os.path.join(d, name)
        csr = x509.CertificateSigningRequestBuilder().subject_name(name(cn)).sign(k, hashes.SHA256())
        args = ["openssl", "x509", "-req", "-sha1", "-days", "1",
                "-in", put("csr.pem", csr.public_bytes(serialization.Encoding.PEM)),
                "-CA", put("ca.pem", issuer.cert.public_bytes(serialization.Encoding.PEM)),
                "-CAkey", put("ca.key", issuer.key.private_bytes(serialization.Encoding.PEM,
                                                                 serialization.PrivateFormat.PKCS8,
                                                                 serialization.NoEncryption())),
                "-set_serial", "7", "-extfile", put("ext", b"basicConstraints=critical,CA:TRUE\n" if ca else
                                                     b"extendedKeyUsage=codeSigning\n"),
                "-out", os.path.join(d, "cert.pem")]
        subprocess.run(args, check=True, capture_output=True)
        with open(os.path.join(d, "cert.pem"), "rb") as f:
            return Made(x509.load_pem_x509_certificate(f.read()), k)


SHA1_INTER = sha1_signed("SHA-1 Intermediate", ROOT, ca=True)
NOT_CA = make("Not A CA", issuer=ROOT, key_kind="rsa3072")
# Valid until a minute ago, and from a minute on.
EXPIRED_INTER = make("Expired Intermediate", issuer=ROOT, ca=True, start=NOW - 3000, end=NOW - 60)
FUTURE_INTER = make("Future Intermediate", issuer=ROOT, ca=True, start=NOW + 60)
PATHLEN0_INTER = make("Intermediate, pathlen 0", issuer=ROOT, ca=True, path_length=0)
UNDER_PATHLEN0 = make("Issuing CA under pathlen 0", issuer=PATHLEN0_INTER, ca=True)
PATHLEN1_INTER = make("Intermediate, pathlen 1", issuer=ROOT, ca=True, path_length=1)
UNDER_PATHLEN1 = make("Issuing CA under pathlen 1", issuer=PATHLEN1_INTER, ca=True)
UNDER_PATHLEN_ROOT = make("Intermediate under a pathlen 0 root", issuer=PATHLEN_ROOT, ca=True)
SERVER_INTER = make("Intermediate for servers", issuer=ROOT, ca=True, ca_eku=(ExtendedKeyUsageOID.SERVER_AUTH,))
CODE_INTER = make("Intermediate for code signing", issuer=ROOT, ca=True,
                  ca_eku=(ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CODE_SIGNING))
# (the leaf, the chain file's other certificates, the time judged at, refused with / warned with)
SIGNERS = [
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072"), [], NOW, None, id="a good leaf"),
    pytest.param(lambda: make("Leaf", issuer=INTER, key_kind="rsa3072"), [INTER], NOW, None,
                 id="through an intermediate"),
    pytest.param(lambda: make("Leaf", issuer=INTER, key_kind="rsa3072"), [], NOW,
                 "does not reach a root in --sign-trust roots.pem: unable to get local issuer certificate",
                 id="intermediate missing"),
    pytest.param(lambda: make("Leaf", issuer=OTHER_ROOT, key_kind="rsa3072"), [OTHER_ROOT], NOW,
                 "it ends at the root CN = Other Root, which that bundle does not hold", id="under another root"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", end=int(NOW) - 1), [], int(NOW),
                 "expired on", id="expired a second ago"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", end=int(NOW)), [], int(NOW),
                 None, id="expires this very second"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", start=int(NOW) + 1), [],
                 int(NOW), "is not valid yet", id="valid from the next second"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", eku=None), [], NOW,
                 "has no extended key usage; code signing needs codeSigning", id="no extended key usage"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", eku=(ExtendedKeyUsageOID.SERVER_AUTH,)),
                 [], NOW, "is not for code signing (it has TLS Web Server Authentication)", id="for servers"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072", digital_signature=False), [], NOW,
                 "has a keyUsage without digitalSignature", id="keyUsage without digitalSignature"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa1024"), [], NOW,
                 "has an RSA key of 1024 bits; code signing needs at least 2048", id="RSA-1024"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa2048"), [], NOW,
                 "warning: has an RSA key of 2048 bits; the code-signing rules ask 3072 or more", id="RSA-2048"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="ec"), [], NOW,
                 "warning: Smart App Control accepts only RSA signatures", id="elliptic curve"),
    pytest.param(lambda: sha1_signed("Leaf", ROOT), [], NOW,
                 "is signed with SHA1; below the root only SHA-256 or stronger is accepted",
                 id="leaf signed with SHA-1"),
    pytest.param(lambda: make("Leaf", issuer=SHA1_INTER, key_kind="rsa3072"), [SHA1_INTER], NOW,
                 "the certificate's intermediate (CN = SHA-1 Intermediate) is signed with SHA1",
                 id="intermediate signed with SHA-1"),
    pytest.param(lambda: make("Leaf", issuer=ROOT, key_kind="rsa3072",
                              extra=x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.57264.99.1"), b"\x05\x00")),
                 [], NOW, "has a critical extension this check does not know (1.3.6.1.4.1.57264.99.1)",
                 id="unknown critical extension"),
    pytest.param(lambda: make("Leaf", issuer=NOT_CA, key_kind="rsa3072"), [NOT_CA], NOW,
                 "CN = Not A CA issued a certificate of the chain but is no CA", id="issuer that is no CA"),
    # The trusted root's name as its issuer, signed by another key: no root signed it.
    pytest.param(lambda: make("Leaf", issuer=Made(ROOT.cert, OTHER_ROOT.key), key_kind="rsa3072"), [], NOW,
                 "does not reach a root in --sign-trust roots.pem: unable to get local issuer certificate",
                 id="named under the root, signed by another key"),
    # Every CA of the chain is judged at the time that counts, as the leaf is.
    pytest.param(lambda: make("Leaf", issuer=EXPIRED_INTER, key_kind="rsa3072"), [EXPIRED_INTER], NOW,
                 "the certificate's intermediate (CN = Expired Intermediate) expired on", id="intermediate expired"),
    pytest.param(lambda: make("Leaf", issuer=EXPIRED_INTER, key_kind="rsa3072"),
                 [EXPIRED_INTER], NOW - 600, None, id="intermediate expired since the time judged"),
    pytest.param(lambda: make("Leaf", issuer=FUTURE_INTER, key_kind="rsa3072"), [FUTURE_INTER],
                 NOW, "the certificate's intermediate (CN = Future Intermediate) is not valid yet",
                 id="intermediate not valid yet"),
    # The root too: being in the trust does not stretch its validity.
    pytest.param(lambda: make("Leaf", issuer=EXPIRED_ROOT, key_kind="rsa3072"), [], NOW,
                 "the certificate's root (CN = Expired Root) expired on", id="root expired"),
    pytest.param(lambda: make("Leaf", issuer=FUTURE_ROOT, key_kind="rsa3072", start=NOW - 3600), [], NOW,
                 "the certificate's root (CN = Future Root) is not valid yet", id="root not valid yet"),
    # pathLenConstraint: how many CAs may stand between a CA and the leaf.
    pytest.param(lambda: make("Leaf", issuer=PATHLEN0_INTER, key_kind="rsa3072"),
                 [PATHLEN0_INTER], NOW, None, id="under an intermediate with pathlen 0"),
    pytest.param(lambda: make("Leaf", issuer=UNDER_PATHLEN0, key_kind="rsa3072"), [UNDER_PATHLEN0, PATHLEN0_INTER], NOW,
                 "the certificate's intermediate (CN = Intermediate, pathlen 0) has pathLenConstraint 0: at most 0 CA "
                 "certificates may stand between it and the leaf, and this chain has 1",
                 id="a CA below an intermediate with pathlen 0"),
    pytest.param(lambda: make("Leaf", issuer=UNDER_PATHLEN1, key_kind="rsa3072"), [UNDER_PATHLEN1, PATHLEN1_INTER], NOW, None,
                 id="a CA below an intermediate with pathlen 1"),
    pytest.param(lambda: make("Leaf", issuer=UNDER_PATHLEN_ROOT, key_kind="rsa3072"), [UNDER_PATHLEN_ROOT], NOW,
                 "the certificate's root (CN = Root, pathlen 0) has pathLenConstraint 0",
                 id="a CA below a root with pathlen 0"),
    # An extended key usage on a CA limits the chain below it (Windows nests them).
    pytest.param(lambda: make("Leaf", issuer=SERVER_INTER, key_kind="rsa3072"),
                 [SERVER_INTER], NOW, "the certificate's intermediate (CN = Intermediate for servers) limits the usages below "
                 "it to TLS Web Server Authentication, which leaves out Code Signing",
                 id="under an intermediate for servers"),
    pytest.param(lambda: make("Leaf", issuer=CODE_INTER, key_kind="rsa3072"), [CODE_INTER], NOW, None,
                 id="under an intermediate for servers and code signing"),
    pytest.param(lambda: make("Leaf", issuer=SERVER_ROOT, key_kind="rsa3072"), [], NOW,
                 "the certificate's root (CN = Root for servers) limits the usages below it to TLS Web Server Authentication",
                 id="under a root for servers"),
]
@pytest.mark.parametrize("leaf,pool,at,verdict", SIGNERS)
def test_signer_rules(leaf, pool, at, verdict):
    leaf = leaf()
    if verdict is None or verdict.startswith("warning: "):
        chain, warnings = rules.check_signer(leaf.cert, [m.cert for m in pool], TRUST, at)
        assert chain == [leaf.cert, *(m.cert for m in pool), ROOT.cert]
        assert [verdict[len("warning: "):] in w for w in warnings] == ([True] if verdict else [])
    else:
        with pytest.raises(KitError) as e:
            rules.check_signer(leaf.cert, [m.cert for m in pool], TRUST, at)
        assert e.value.kind in (Kind.REFUSED, Kind.NO_ROOT) and verdict in str(e.value)


def test_validity_is_read_in_utc_whatever_the_time_zone(monkeypatch):
    leaf = make("Leaf", issuer=ROOT, key_kind="rsa3072", end=int(NOW))
    for zone in ("UTC", "Pacific/Kiritimati", "America/Adak"):
        monkeypatch.setenv("TZ", zone)
        time.tzset()
        assert rules.validity(leaf.cert)[1] == int(NOW)
        rules.check_signer(leaf.cert, [], TRUST, int(NOW))
    monkeypatch.delenv("TZ")
    time.tzset()


# (the TSA's certificate, refused with)
TSA_CERTS = [
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True), None, id="timeStamping, critical"),
    pytest.param(dict(eku=None), "has no extended key usage; RFC 3161 requires timeStamping, critical",
                 id="no extended key usage"),
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,)), "does not mark its timeStamping usage critical",
                 id="not critical"),
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING, ExtendedKeyUsageOID.CODE_SIGNING),
                      eku_critical=True), "allows Time Stamping, Code Signing; RFC 3161 allows timeStamping only",
                 id="and code signing"),
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True,
                      issuer="time stamping"), None, id="under an intermediate for time stamping"),
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True, issuer="code signing"),
                 "its time-stamping certificate's intermediate (CN = TSA Intermediate for code signing) limits the "
                 "usages below it to Code Signing, which leaves out Time Stamping",
                 id="under an intermediate for code signing only"),
    # Valid until a minute before the time judged (the stamp's time, when a stamp is judged).
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True, start=NOW - 3000, end=NOW - 60),
                 "its time-stamping certificate (CN = TSA) expired on", id="expired"),
    pytest.param(dict(eku=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True, start=NOW + 60),
                 "its time-stamping certificate (CN = TSA) is not valid yet", id="not valid yet"),
]
STAMP_TRUST = Trust("--timestamp-trust", "tsa-roots.pem", [OTHER_ROOT.cert])
TSA_INTERS = {usage: make(f"TSA Intermediate for {usage}", issuer=OTHER_ROOT, ca=True, ca_eku=(oid,))
              for usage, oid in (("time stamping", ExtendedKeyUsageOID.TIME_STAMPING),
                                 ("code signing", ExtendedKeyUsageOID.CODE_SIGNING))}


@pytest.mark.parametrize("options,verdict", TSA_CERTS)
def test_tsa_certificate_rules(options, verdict):
    options = dict(options)
    inter = TSA_INTERS.get(options.pop("issuer", None))
    pool = [inter.cert] if inter else []
    cert = make("TSA", issuer=inter or OTHER_ROOT, key_kind="rsa3072", **options).cert
    if verdict is None:
        assert rules.check_tsa(cert, pool, STAMP_TRUST, NOW) == [cert, *pool, OTHER_ROOT.cert]
        # The time stamp's trust, not the signer's.
        with kit_error(Kind.NO_ROOT, "does not reach a root in --sign-trust") as e:
            rules.check_tsa(cert, pool, TRUST, NOW)
        assert e.value.setting == "--sign-trust"
    else:
        with kit_error(Kind.REFUSED, verdict):
            rules.check_tsa(cert, pool, STAMP_TRUST, NOW)


GOOD_TSA = make("TSA", issuer=OTHER_ROOT, key_kind="rsa3072", eku=(ExtendedKeyUsageOID.TIME_STAMPING,),
                eku_critical=True)
SIGNER = make("Signer", issuer=ROOT, key_kind="rsa3072", start=NOW - 86400, end=NOW + 86400)

# (genTime from now, its nonce, the request's nonce, at signing, refused with, the clock from now)
STAMPS = [
    pytest.param(0, 7, None, False, None, 0, id="now"),
    pytest.param(299, 7, None, False, None, 0, id="just under five minutes ahead"),
    pytest.param(301, 7, None, False, "ahead of this machine's clock", 0, id="just over five minutes ahead"),
    pytest.param(2 * 86400, 7, None, False, "48.0 h ahead of this machine's clock", 0, id="two days ahead"),
    pytest.param(-3600, 7, None, False, None, 0, id="an hour old, verifying"),
    pytest.param(-3600, 7, None, True, "1.0 h behind this machine's clock", 0, id="an hour old, at signing"),
    pytest.param(0, 7, 7, True, None, 0, id="the request's nonce"),
    pytest.param(0, 8, 7, True, "its reply's nonce is not the one the request sent", 0, id="another nonce"),
    pytest.param(0, None, 7, True, "its reply's nonce is not the one the request sent", 0, id="no nonce"),
    pytest.param(-2 * 86400, 7, None, False, "lies outside the signer certificate's validity", 0,
                 id="before the signer's validity"),
    # The TSA's chain is judged at the stamp's time: every certificate of it has expired by the clock's.
    pytest.param(0, 7, None, False, None, 30 * 86400, id="verified after the TSA's certificates expired"),
]


@pytest.mark.parametrize("offset,nonce,asked,at_signing,verdict,clock", STAMPS)
def test_time_stamp_rules(offset, nonce, asked, at_signing, verdict, clock):
    stamp = Stamp(gen_time=NOW + offset, nonce=nonce, imprint_algorithm="sha256", imprint=b"",
                  certificates=[], signer=GOOD_TSA.cert)
    if verdict is None:
        rules.check_stamp(stamp, SIGNER.cert, STAMP_TRUST, NOW + clock, nonce=asked, at_signing=at_signing)
    else:
        with kit_error(Kind.REFUSED, verdict):
            rules.check_stamp(stamp, SIGNER.cert, STAMP_TRUST, NOW + clock, nonce=asked, at_signing=at_signing)


# --- captured osslsigncode output: the second opinion ---------------------------

ONE_OK = "Signature Index: 0  (Primary Signature)\nTimestamp Server Signature verification: ok\n" \
         "Signature verification: ok\nNumber of verified signatures: 1\nSucceeded\n"
SECOND_OPINIONS = [
    pytest.param(0, ONE_OK, 1, None, id="both lines for the one signature"),
    pytest.param(1, ONE_OK, 1, "does not confirm the signature", id="exit code 1"),
    pytest.param(0, ONE_OK.replace("Timestamp Server Signature verification: ok\n", ""), 1,
                 "does not confirm the time stamp", id="no time-stamp line"),
    pytest.param(0, ONE_OK.replace("Timestamp Server Signature verification: ok",
                                   "Timestamp Server Signature verification: failed"), 1,
                 "does not confirm the time stamp", id="time stamp failed"),
    pytest.param(0, ONE_OK, 2, "does not confirm the signature", id="one of two signatures"),
    # A signer whose name holds the words is no verdict line.
    pytest.param(0, "\tSubject: /CN=Signature verification: ok\n"
                    "\tSubject: /CN=Timestamp Server Signature verification: ok\n", 1,
                 "does not confirm the signature", id="the words inside a name"),
]


@pytest.mark.parametrize("code,out,count,verdict", SECOND_OPINIONS)
def test_second_opinion_reads_whole_verdict_lines(code, out, count, verdict):
    class Captured:
        log_path = "sign.log"

        def osslsigncode(self, *args):
            return tools.Ran(code, out)
    said = judge.second_opinion(Captured(), "image.exe", "roots.pem", "tsa-roots.pem", count)
    assert (said is None) if verdict is None else (verdict in said), said


# --- settings, secrets and files --------------------------------------------------

PINS = [
    pytest.param("sha256 Fingerprint=" + ":".join(["AB"] * 32), "AB" * 32, id="as openssl prints it"),
    pytest.param("ab" * 32, "AB" * 32, id="bare hex, lower case"),
    pytest.param("AB" * 31, None, id="too short"),
    pytest.param("XY" * 32, None, id="not hex"),
]


@pytest.mark.parametrize("given,read", PINS)
def test_signer_pin(given, read):
    assert judge.normal_fingerprint(given) == read


URLS = [
    pytest.param(["http://a/tsa", "https://b/tsa"], None, None, id="two servers"),
    pytest.param(["http://a/tsa http://b/tsa"], None, "holds a blank; separate the servers with ';'",
                 id="a list written with spaces"),
    pytest.param(["http://a/tsa\thttp://b/tsa"], None, "holds a blank", id="a tab"),
    pytest.param(["ftp://a/tsa"], None, "is not an http:// or https:// URL", id="ftp"),
    pytest.param([], None, "PELQUIN_TIMESTAMP_URL is not set", id="none"),
    pytest.param(["https://b/tsa"], "/nonexistent/ca-certificates.crt",
                 "an https:// server is authenticated against the system's CA bundle /nonexistent/ca-certificates.crt, "
                 "which is not there", id="https without the system's CA bundle"),
    pytest.param(["http://a/tsa"], "/nonexistent/ca-certificates.crt", None, id="http without the system's CA bundle"),
]


@pytest.mark.parametrize("urls,bundle,verdict", URLS)
def test_time_stamp_urls(urls, bundle, verdict):
    args = [urls] + ([bundle] if bundle else [])
    if verdict is None:
        identity.check_timestamp_urls(*args)
    else:
        with kit_error(Kind.SETTING, verdict):
            identity.check_timestamp_urls(*args)


PASS_FILES = [
    pytest.param("s3cret\n", "s3cret", id="a password and a newline"),
    pytest.param("s3cret", "s3cret", id="a password without a newline"),
    pytest.param("s3cret\r\n", "s3cret", id="Windows line end"),
    pytest.param("", None, id="empty"),
    pytest.param("\n", None, id="only a newline"),
    # Blanks are part of a password: only the line end goes.
    pytest.param(" \ts3 cret \t\n", " \ts3 cret \t", id="blanks at both ends"),
]


@pytest.mark.parametrize("text,secret", PASS_FILES)
def test_pass_file(tmp_path, text, secret):
    path = tmp_path / "pass"
    path.write_text(text)
    if secret is None:
        with kit_error(Kind.SETTING, "holds no PIN or password"):
            identity.read_secret(str(path), "key.pem")
    else:
        assert identity.read_secret(str(path), "key.pem") == secret


# (PELQUIN_TIMESTAMP_SECONDS as given, the limit taken, or None: refused)
TIME_LIMITS = [
    pytest.param("", 60, id="empty: 60 s, as documented"),
    pytest.param("7", 7, id="seven"),
    pytest.param("0", None, id="0"),
    pytest.param("60s", None, id="with a unit"),
]


@pytest.mark.parametrize("given,taken", TIME_LIMITS)
def test_time_stamp_time_limit(tmp_path, given, taken):
    from pelquin_release import settings
    placeholder = tmp_path / "file.pem"
    placeholder.write_text("placeholder\n")
    placeholder.chmod(0o600)  # it stands for the key too, which is its owner's alone
    files = str(placeholder)
    a = cli.parse_signing("sign", ["--cert", files, "--key", files, "--timestamp-url", "http://127.0.0.1:9/tsa",
                                   "--sign-trust", files, "--timestamp-trust", files, "--work", str(tmp_path),
                                   "--timestamp-seconds", given]).request
    if taken is None:
        with kit_error(Kind.SETTING, f"PELQUIN_TIMESTAMP_SECONDS must be a whole number of seconds, not '{given}'"):
            settings.check(a)
    else:
        assert settings.check(a).timestamp_seconds == taken


def test_a_command_line_is_taken_once_as_a_frozen_request(tmp_path):
    """What the library is asked is read from the command line once and never
    changed after: the signing settings and verify-release's request are
    frozen, and hold the options as given (the servers and images as tuples)."""
    placeholder = tmp_path / "file.pem"
    placeholder.write_text("placeholder\n")
    files = str(placeholder)
    signing = cli.parse_signing("sign", ["--cert", files, "--key", files, "--timestamp-url", "http://a/tsa",
                                         "--timestamp-url", "http://b/tsa", "--work", str(tmp_path),
                                         "--image", "in.exe", "out.exe", "--result", "r.cmake"])
    assert signing.request.timestamp_url == ("http://a/tsa", "http://b/tsa")
    assert signing.request.image == (("in.exe", "out.exe"),)
    assert signing.result == "r.cmake"
    with pytest.raises(dataclasses.FrozenInstanceError):
        signing.request.cert = "other.pem"
    request = cli.parse_args(["--sign-trust", files, "--timestamp-trust", files, "--mirror", "http://m/debian",
                              "--signer", "ab" * 32, "--", files])
    assert (request.image, request.mirror, request.signer) == (files, ("http://m/debian",), "AB" * 32)
    with pytest.raises(dataclasses.FrozenInstanceError):
        request.image = "other.exe"


def test_verify_tells_its_caller_and_prints_nothing_itself(tmp_path, monkeypatch, capsys):
    """verify.run tells each line of its report to the callback it is given
    (cli.py prints them): a release folder's file that nothing vouches for is
    told there, and nothing reaches the terminal from the library itself."""
    from cryptography.hazmat.primitives import serialization
    from pelquin_release.terminal import field
    bundle = tmp_path / "roots.pem"
    bundle.write_bytes(ROOT.cert.public_bytes(serialization.Encoding.PEM))
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "SHA256SUMS").write_text("")
    (dist / "notes.txt").write_text("notes\n")
    # The tools are not reached: the folder is refused before anything is judged.
    monkeypatch.setattr(verify.shutil, "which", lambda tool: f"/usr/bin/{tool}")
    said = []
    request = verify.VerifyRequest(image=str(dist), sign_trust=str(bundle), timestamp_trust=str(bundle))
    with kit_error(Kind.REFUSED, f"{dist / 'SHA256SUMS'} lists no program"):
        verify.run(request, str(tmp_path / "work"), tools.Tools(str(tmp_path / "verify.log")), said.append)
    assert said == [field("not covered",
                          f"{dist / 'notes.txt'} (SHA256SUMS does not list it: nothing here vouches for it)")]
    assert capsys.readouterr() == ("", "")


def test_secret_is_blanked_wherever_it_stands(tmp_path):
    t = tools.Tools(str(tmp_path / "sign.log"), "pw-123")
    t.log("openssl pkey -passin pass:pw-123", "said pw-123 at the end without a newline: pw-123")
    t.run("printf", ["%s", "pw-123"])  # a tool that prints it with no newline after it
    log = (tmp_path / "sign.log").read_text()
    assert "pw-123" not in log and log.count("[secret]") == 5, log


@pytest.mark.parametrize("text", ["plain", "a ]=] inside", "a ]==] and a ]=] inside", "semi;colon $ {x} \\ \"q\"",
                                  "${CMAKE_COMMAND} and @VAR@", "a line\nbreak"])
def test_cmake_result_keeps_any_text_whole(text, tmp_path):
    # CMake itself reads the quoted text back: what comes out is the text as it went in.
    script = tmp_path / "read.cmake"
    script.write_text(f"set(value {cli.cmake_text(text)})\nfile(WRITE ${{OUT}} \"${{value}}\")\n")
    out = tmp_path / "out.txt"
    subprocess.run(["cmake", f"-DOUT={out}", "-P", str(script)], check=True, capture_output=True)
    assert out.read_text() == text


SUMS = [
    pytest.param("{digest}  PelquinCmd.exe\n", None, id="lists it"),
    pytest.param("{digest}  PelquinCmd-2.0.exe\n", None, id="lists it under another name"),
    pytest.param("{digest} *PelquinCmd.exe\n", None, id="lists it with a binary mark"),
    pytest.param("{zeros}  PelquinCmd.exe\n", "it lists PelquinCmd.exe as 0000", id="another digest for its name"),
    pytest.param("{zeros}  pelquin_smoke.exe\n", "it lists pelquin_smoke.exe", id="another file only"),
    pytest.param("", "it lists nothing", id="empty"),
    pytest.param("{digest}  PelquinCmd.exe\n--option\n", "line 2 is not 'SHA256  NAME'",
                 id="a line that is no checksum"),
]


@pytest.mark.parametrize("text,verdict", SUMS)
def test_sha256sums_beside_the_image(tmp_path, text, verdict):
    image = tmp_path / "PelquinCmd.exe"
    image.write_bytes(IMAGE)
    (tmp_path / "SHA256SUMS").write_text(text.format(digest=sha256_of_bytes(IMAGE), zeros="0" * 64))

    def check():
        path, listed = verify.read_sums(str(tmp_path))
        return verify.check_listed(path, listed, image.name, sha256_of_bytes(IMAGE), "this image")
    if verdict is None:
        assert check().startswith("PelquinCmd")
    else:
        with kit_error(Kind.REFUSED, verdict):
            check()
    os.remove(tmp_path / "SHA256SUMS")
    with kit_error(Kind.UNREADABLE, "there is no checksum list SHA256SUMS "):
        check()


# A release folder's files by name: whether the name stands on its own line with the digest, as Windows
# compares names. (SHA256SUMS, the verdict: None when it is listed, else the reason's words.)
BY_NAME = [
    pytest.param("{digest}  PelquinCmd.exe\n", None, id="its own line"),
    pytest.param("{digest}  PELQUINCMD.EXE\n", None, id="its own line in another case"),
    pytest.param("{digest}  PelquinCmd-2.0.exe\n", "it lists that SHA-256 as PelquinCmd-2.0.exe",
                 id="its digest under another name"),
    pytest.param("{zeros}  PelquinCmd.exe\n{digest}  pelquin_smoke.exe\n", "it lists PelquinCmd.exe as 0000",
                 id="its name with another digest, its digest under another name"),
    pytest.param("{digest}  PelquinCmd.exe\n{digest}  PelquinCmd.exe\n", "lists PelquinCmd.exe twice (lines 1 and 2)",
                 id="its name twice"),
    pytest.param("{digest}  PelquinCmd.exe\n{zeros}  PELQUINCMD.exe\n",
                 "lists PelquinCmd.exe (line 1) and PELQUINCMD.exe (line 2), which Windows takes for one name",
                 id="its name twice, in two cases"),
]


@pytest.mark.parametrize("text,verdict", BY_NAME)
def test_a_release_folders_file_is_listed_by_its_name_and_digest_together(tmp_path, text, verdict):
    (tmp_path / "SHA256SUMS").write_text(text.format(digest=sha256_of_bytes(IMAGE), zeros="0" * 64))

    def check():
        path, listed = verify.read_sums(str(tmp_path))
        return verify.check_listed(path, listed, "PelquinCmd.exe", sha256_of_bytes(IMAGE), "this image", by_name=True)
    if verdict is None:
        assert check().upper() == "PELQUINCMD.EXE"
    else:
        with kit_error(Kind.REFUSED, verdict):
            check()


@pytest.mark.parametrize("a,b,one", [
    ("PelquinCmd.exe", "PELQUINCMD.EXE", True),
    ("PelquinCmd.exe", "PelquinCmd.exe.", True),
    ("PelquinCmd.exe", "PelquinCmd.exe . ", True),
    ("\u00c9t\u00e9.exe", "\u00e9T\u00c9.EXE", True),
    # Windows' upcase table maps one code unit to one: it keeps these two apart, where casefold() would not.
    ("Stra\u00dfe.exe", "STRASSE.EXE", False),
    ("PelquinCmd.exe", "PelquinCmd.ex", False),
])
def test_names_are_compared_as_windows_compares_them(a, b, one):
    assert (verify.windows_name(a) == verify.windows_name(b)) is one


def crafted_record_signatures():
    from asn1crypto import cms
    return [
        ("empty", b"", "is not DER of a CMS signature"),
        ("cut short", signed_data(signers=1)[:-40], "is not DER of a CMS signature"),
        ("PEM", b"-----BEGIN CMS-----\nMIIB\n-----END CMS-----\n", "is PEM text, not DER"),
        ("plain data", cms.ContentInfo({"content_type": "data", "content": b"x"}).dump(), "but not SignedData"),
        ("not detached", signed_data(signers=1), "carries its content instead of signing the record beside it"),
        ("no signer", signed_data(content_type="signed_data"), "has 0 signers, not one"),
    ]


@pytest.mark.parametrize("case", ["empty", "cut short", "PEM", "plain data", "not detached", "no signer"])
def test_an_unreadable_record_signature_is_told_in_one_short_line(tmp_path, case):
    """What is wrong with it and what to give instead; never the ASN.1 parser's own words."""
    der, reason = next((d, r) for c, d, r in crafted_record_signatures() if c == case)
    record = tmp_path / "PelquinCmd.buildinfo"
    record.write_text("Format: 1.0\n")
    (tmp_path / "PelquinCmd.buildinfo.p7s").write_bytes(der)
    with kit_error(Kind.UNREADABLE, reason) as e:
        record_signature.check_record_signature(str(record), record.read_bytes(), ROOT.cert)
    line = str(e.value)
    assert "\n" not in line and "requested" not in line and len(line) < 300, line
    assert line.startswith(f"{record}.p7s ") and line.endswith(": give the PelquinCmd.buildinfo.p7s that shipped "
                                                               "with the record (a detached CMS signature in DER)")


def test_program_is_told_from_the_image_not_its_name():
    for variable, program in (("PELQUIN_IMAGE", "PelquinCmd"), ("PELQUIN_SMOKE", "pelquin_smoke")):
        with open(os.environ[variable], "rb") as f:
            assert verify.program_of(pe.version_strings(f.read()))[0] == program


def test_where_a_rebuild_differs_is_named_by_section():
    import pefile
    with open(os.environ["PELQUIN_IMAGE"], "rb") as f:
        built = f.read()
    rdata = next(s for s in pefile.PE(data=built, fast_load=True).sections if s.Name.rstrip(b"\0") == b".rdata")
    changed = bytearray(built)
    changed[rdata.PointerToRawData + 5] ^= 1
    changed[0x80] ^= 1
    assert verify.where_they_differ(bytes(changed), built) == "2 bytes differ (in headers, .rdata), the first at offset 0x80"
    assert verify.where_they_differ(built + b"\0" * 8, built) == f"it is {len(built) + 8} bytes long, the build {len(built)}"


def signed_data(content_type="data", signers=0):
    from asn1crypto import cms
    info = {"version": "v1", "sid": cms.SignerIdentifier({"subject_key_identifier": b"\1" * 20}),
            "digest_algorithm": {"algorithm": "sha256"}, "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
            "signature": b"\0" * 8}
    return cms.ContentInfo({"content_type": "signed_data", "content": {
        "version": "v1", "digest_algorithms": [{"algorithm": "sha256"}],
        "encap_content_info": {"content_type": content_type, "content": b"x" if content_type == "data" else None},
        "signer_infos": [info] * signers}}).dump()


def crafted_signatures():
    from asn1crypto import cms
    return [
        ("not DER", b"\x30\x03\x02", "is not a readable PKCS#7 SignedData"),
        ("a ContentInfo of plain data", cms.ContentInfo({"content_type": "data", "content": b"x"}).dump(),
         "the signature is not a PKCS#7 SignedData"),
        ("a SignedData of something else than a PE image", signed_data(), "does not sign a PE image"),
    ]


@pytest.mark.parametrize("case", [c[0] for c in crafted_signatures()])
def test_signature_reader_refuses_what_is_no_authenticode_signature(case):
    from pelquin_release.signature import read_signatures
    der, reason = next((d, r) for c, d, r in crafted_signatures() if c == case)
    with kit_error(Kind.UNREADABLE, reason):
        read_signatures(der, lambda algorithm: b"")


def test_the_signer_is_found_by_issuer_and_serial_number_together():
    """A certificate with the signer's serial number from another issuer, first in the signature's list, is not
    its signer."""
    from asn1crypto import cms, x509 as asn1_x509
    from pelquin_release.signature import find_signer
    signer = make("Signer", issuer=ROOT, key_kind="rsa3072")
    twin = make("Signer", issuer=OTHER_ROOT, key_kind="rsa3072", serial=signer.cert.serial_number)
    sid = cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": asn1_x509.Name.load(signer.cert.issuer.public_bytes()), "serial_number": signer.cert.serial_number}})
    assert find_signer({"sid": sid}, [twin.cert, signer.cert]) == signer.cert
    assert find_signer({"sid": sid}, [twin.cert]) is None


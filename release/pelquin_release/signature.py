"""One reader of an Authenticode signature: the PKCS#7 SignedData of a PE
image's certificate table, its signer and certificates, the signatures nested
in it (1.3.6.1.4.1.311.2.4.1), and each one's RFC 3161 time-stamp token
(1.3.6.1.4.1.311.3.3.1) with its TSTInfo. It also checks the cryptography
that ties them together: the image digest, the message digests, and each
signature against its signer's key. Whether the certificates are to be
trusted is the judge's part (rules.py)."""
from __future__ import annotations

import enum
import hashlib
from dataclasses import dataclass, field
from datetime import timezone
from typing import List, Optional

from asn1crypto import algos, cms, core, parser, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

from .errors import Kind, KitError
from typing import TYPE_CHECKING, Callable

if TYPE_CHECKING:  # names for the type hints only
    import datetime

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1"
HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def unreadable(reason: str) -> KitError:
    """The bytes are not a signature this reader understands: REASON says why."""
    return KitError(Kind.UNREADABLE, reason)


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


@dataclass
class Stamp:
    """An RFC 3161 time stamp of one signature."""
    gen_time: float                             # seconds since the epoch, UTC
    nonce: Optional[int]
    imprint_algorithm: str
    imprint: bytes
    certificates: List[x509.Certificate]        # what the token carries
    signer: Optional[x509.Certificate]          # the TSA's certificate; None when the token does not carry it
    problems: List[str] = field(default_factory=list)  # why its cryptography does not hold


class StampState(enum.Enum):
    """What a signature carries to outlive its certificate."""
    RFC3161 = "an RFC 3161 time stamp"
    COUNTERSIGNATURE_ONLY = "only an older PKCS#9 countersignature"
    NONE = "no time stamp"


@dataclass
class Signature:
    """One Authenticode signature: index 0 is the primary, 1... the nested ones."""
    index: int
    digest_algorithm: str
    image_digest: bytes
    certificates: List[x509.Certificate]
    signer: Optional[x509.Certificate]          # None when the signature does not carry its signer's certificate
    stamp: Optional[Stamp]
    signature_value: bytes
    problems: List[str] = field(default_factory=list)
    legacy_countersignature: bool = False       # a PKCS#9 countersignature among its unsigned attributes

    @property
    def fingerprint(self) -> Optional[str]:
        return fingerprint(self.signer) if self.signer is not None else None

    @property
    def stamp_state(self) -> StampState:
        if self.stamp is not None:
            return StampState.RFC3161
        return StampState.COUNTERSIGNATURE_ONLY if self.legacy_countersignature else StampState.NONE


def fingerprint(cert: x509.Certificate) -> str:
    return cert.fingerprint(hashes.SHA256()).hex().upper()


def show_fingerprint(hex_digits: str) -> str:
    return ":".join(hex_digits[i:i + 2] for i in range(0, len(hex_digits), 2))


def utc_seconds(dt: datetime.datetime) -> float:
    """A datetime of a certificate or a token as seconds since the epoch; naive ones are UTC."""
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=timezone.utc)
    return dt.timestamp()


def hash_name(algorithm: algos.DigestAlgorithm) -> str:
    name = algorithm["algorithm"].native
    if name not in HASHES:
        raise unreadable(f"it uses the digest algorithm {name}, which this reader does not know")
    return name


def verify_with(cert: x509.Certificate, signature: bytes, data: bytes, digest_name: str,
                scheme: Optional[object] = None) -> bool:
    """Whether signature over data verifies with cert's public key."""
    key = cert.public_key()
    algorithm = HASHES[digest_name]()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(algorithm))
        elif isinstance(key, ed25519.Ed25519PublicKey):
            key.verify(signature, data)
        else:
            return False
    except (InvalidSignature, UnsupportedAlgorithm, ValueError, TypeError):
        return False
    return True


def certificates_of(signed_data: cms.SignedData) -> list[x509.Certificate]:
    certs = []
    for choice in signed_data["certificates"] or []:
        if choice.name == "certificate":
            certs.append(x509.load_der_x509_certificate(choice.chosen.dump()))
    return certs


def find_signer(signer_info: cms.SignerInfo, certs: list[x509.Certificate]) -> Optional[x509.Certificate]:
    sid = signer_info["sid"]
    for cert in certs:
        if sid.name == "issuer_and_serial_number":
            want = sid.chosen
            if cert.serial_number == want["serial_number"].native and \
                    cert.issuer.public_bytes() == want["issuer"].dump():
                return cert
        elif sid.name == "subject_key_identifier":
            try:
                ski = cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
            except x509.ExtensionNotFound:
                continue
            if ski == sid.chosen.native:
                return cert
    return None


def attribute(attrs: cms.CMSAttributes, oid_or_name: str) -> Optional[cms.SetOfAny]:
    for attr in attrs or []:
        if attr["type"].dotted == oid_or_name or attr["type"].native == oid_or_name:
            return attr["values"]
    return None


def check_signer_info(signer_info: cms.SignerInfo, cert: x509.Certificate, content: bytes, problems: list[str],
                      what: str) -> str:
    """The signed attributes' message digest of content, and the signature over them."""
    digest_name = hash_name(signer_info["digest_algorithm"])
    attrs = signer_info["signed_attrs"]
    if cert is None:
        problems.append(f"{what} does not carry its signer's certificate")
        return digest_name
    if not attrs:
        signed = content
    else:
        values = attribute(attrs, "message_digest")
        if values is None or len(values) != 1:
            problems.append(f"{what} has no message digest among its signed attributes")
            return digest_name
        if values[0].native != hashlib.new(digest_name, content).digest():
            problems.append(f"{what}'s message digest is not the digest of what it signs")
        signed = b"\x31" + attrs.dump()[1:]  # signed as a SET OF, not as the [0] it is stored as
    if not verify_with(cert, signer_info["signature"].native, signed, digest_name):
        problems.append(f"{what} does not verify with its signer's key")
    return digest_name


def read_stamp(token: bytes, signature_value: bytes, what: str) -> Stamp:
    """The RFC 3161 token (a ContentInfo) over signature_value."""
    try:
        info = cms.ContentInfo.load(token) if isinstance(token, bytes) else token
        if info["content_type"].native != "signed_data":
            raise unreadable(f"{what}: its time stamp is not a SignedData")
        sd = info["content"]
        eci = sd["encap_content_info"]
        if eci["content_type"].native != "tst_info":
            raise unreadable(f"{what}: its time stamp does not hold a TSTInfo")
        tst_bytes = eci["content"].contents
        tst = tsp.TSTInfo.load(tst_bytes)
        imprint = tst["message_imprint"]
        certs = certificates_of(sd)
        infos = sd["signer_infos"]
        if len(infos) != 1:
            raise unreadable(f"{what}: its time stamp has {len(infos)} signers, not one")
        signer = find_signer(infos[0], certs)
        stamp = Stamp(gen_time=utc_seconds(tst["gen_time"].native), nonce=tst["nonce"].native,
                      imprint_algorithm=imprint["hash_algorithm"]["algorithm"].native,
                      imprint=imprint["hashed_message"].native, certificates=certs, signer=signer)
        check_signer_info(infos[0], signer, tst_bytes, stamp.problems, "its time stamp")
        if stamp.imprint_algorithm not in HASHES or \
                hashlib.new(stamp.imprint_algorithm, signature_value).digest() != stamp.imprint:
            stamp.problems.append("its time stamp is for another digest than this signature's "
                                  "(a reply replayed from another request)")
        return stamp
    except (ValueError, TypeError, KeyError) as e:
        raise unreadable(f"{what}: its time stamp cannot be read: {e}")


def read_one(info: cms.ContentInfo, index: int, digest_of: Callable[[str], bytes]) -> list[Signature]:
    """One SignedData (a ContentInfo) and the signatures nested in it, in order."""
    what = "the signature" if index == 0 else f"nested signature {index}"
    if info["content_type"].native != "signed_data":
        raise unreadable(f"{what} is not a PKCS#7 SignedData")
    sd = info["content"]
    eci = sd["encap_content_info"]
    if eci["content_type"].dotted != SPC_INDIRECT_DATA:
        raise unreadable(f"{what} does not sign a PE image (its content is {eci['content_type'].dotted})")
    content = eci["content"]
    # PKCS#7 (not CMS): the content is the SpcIndirectDataContent itself, and
    # the message digest covers its contents without their tag and length.
    raw = content.dump() if not isinstance(content, core.OctetString) else content.native
    klass, _, tag, _, inner, _ = parser.parse(raw)
    if klass == 2 and tag == 0:  # the [0] EXPLICIT that holds it
        raw = inner
    spc = SpcIndirectDataContent.load(raw)
    digest_info = spc["message_digest"]
    digest_name = hash_name(digest_info["digest_algorithm"])
    certs = certificates_of(sd)
    infos = sd["signer_infos"]
    if len(infos) != 1:
        raise unreadable(f"{what} has {len(infos)} signers; Authenticode allows one")
    si = infos[0]
    signer = find_signer(si, certs)
    sig = Signature(index=index, digest_algorithm=digest_name, image_digest=digest_info["digest"].native,
                    certificates=certs, signer=signer, stamp=None, signature_value=si["signature"].native)
    if sig.image_digest != digest_of(digest_name):
        sig.problems.append(f"the image was changed after {what} was made: its bytes do not match the "
                            "signature's message digest")
    check_signer_info(si, signer, spc.contents, sig.problems, what)
    unsigned = si["unsigned_attrs"]
    tokens = attribute(unsigned, RFC3161_TOKEN)
    if tokens is not None:
        if len(tokens) != 1:
            raise unreadable(f"{what} has {len(tokens)} time stamps, not one")
        token = tokens[0]
        token = cms.ContentInfo.load(token.dump()) if not isinstance(token, cms.ContentInfo) else token
        sig.stamp = read_stamp(token, sig.signature_value, what)
    sig.legacy_countersignature = attribute(unsigned, "counter_signature") is not None
    found = [sig]
    for nested in attribute(unsigned, NESTED_SIGNATURE) or []:
        nested = cms.ContentInfo.load(nested.dump()) if not isinstance(nested, cms.ContentInfo) else nested
        found += read_one(nested, index + len(found), digest_of)
    return found


def read_signatures(der: bytes, digest_of: Callable[[str], bytes]) -> list[Signature]:
    """Every signature of a certificate table's DER, the primary first.
    digest_of(algorithm) gives the image's Authenticode digest."""
    try:
        return read_one(cms.ContentInfo.load(der, strict=True), 0, digest_of)
    except KitError:
        raise
    except (ValueError, TypeError, KeyError) as e:
        raise unreadable(f"its signature is not a readable PKCS#7 SignedData: {e}")

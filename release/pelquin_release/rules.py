"""The rules for certificates and time stamps, for the signing step and the
verifier alike (judge.py applies them to a whole image): the signer's
certificate (code-signing usage, key usage, key size, hashes, extensions,
validity, a chain to a root), the time-stamping authority's certificate
(RFC 3161 section 2.3), and the time stamp itself (its date against the
clock and the signer's validity, its nonce). Every CA of a chain is held to
the rules Windows applies to it: valid at the time judged, its path length
constraint, and its extended key usage, where it has one, allowing the
leaf's (Windows nests the usages along the chain).

Each rule raises a refusal (a KitError of kind REFUSED, or NO_ROOT for a
chain that reaches no root) with its reason in a few words; the caller says
which signature and which setting."""
from __future__ import annotations

import time
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

from .errors import Kind, KitError
from .roots import is_root, signed_by
from .signature import utc_seconds
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:  # names for the type hints only
    from .signature import Stamp

SKEW = 300  # seconds a time stamp may be ahead of (or, at signing, behind) this machine's clock
MIN_RSA_BITS = 2048
RECOMMENDED_RSA_BITS = 3072  # what the code-signing baseline asks of new certificates
MAX_CHAIN = 8
ANY_USAGE = x509.ObjectIdentifier("2.5.29.37.0")  # anyExtendedKeyUsage: no limit (RFC 5280 section 4.2.1.12)

KNOWN_EXTENSIONS = {
    ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.KEY_USAGE, ExtensionOID.EXTENDED_KEY_USAGE,
    ExtensionOID.SUBJECT_KEY_IDENTIFIER, ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
    ExtensionOID.SUBJECT_ALTERNATIVE_NAME, ExtensionOID.ISSUER_ALTERNATIVE_NAME,
    ExtensionOID.CERTIFICATE_POLICIES, ExtensionOID.NAME_CONSTRAINTS, ExtensionOID.POLICY_CONSTRAINTS,
    ExtensionOID.INHIBIT_ANY_POLICY, ExtensionOID.CRL_DISTRIBUTION_POINTS, ExtensionOID.AUTHORITY_INFORMATION_ACCESS,
    ExtensionOID.POLICY_MAPPINGS, ExtensionOID.FRESHEST_CRL,
}
USAGE_NAMES = {
    ExtendedKeyUsageOID.CODE_SIGNING: "Code Signing", ExtendedKeyUsageOID.TIME_STAMPING: "Time Stamping",
    ExtendedKeyUsageOID.SERVER_AUTH: "TLS Web Server Authentication",
    ExtendedKeyUsageOID.CLIENT_AUTH: "TLS Web Client Authentication",
    ExtendedKeyUsageOID.EMAIL_PROTECTION: "E-mail Protection", ExtendedKeyUsageOID.OCSP_SIGNING: "OCSP Signing",
}
SHORT_NAMES = {NameOID.COMMON_NAME: "CN", NameOID.ORGANIZATION_NAME: "O", NameOID.ORGANIZATIONAL_UNIT_NAME: "OU",
               NameOID.COUNTRY_NAME: "C", NameOID.LOCALITY_NAME: "L", NameOID.STATE_OR_PROVINCE_NAME: "ST",
               NameOID.EMAIL_ADDRESS: "emailAddress", NameOID.SERIAL_NUMBER: "serialNumber"}


def refused(reason: str) -> KitError:
    """A certificate or time stamp that the rules refuse: REASON says why."""
    return KitError(Kind.REFUSED, reason)


def no_root(reason: str, trust: Trust, subject: x509.Name, issuer: x509.Certificate) -> KitError:
    """A chain that ends before a root of the trust: SUBJECT's issuer is
    neither in the chain given nor a root. REASON starts "does not reach"."""
    return KitError(Kind.NO_ROOT, reason, setting=trust.setting, path=trust.path, subject=subject, issuer=issuer)


@dataclass
class Trust:
    """A bundle's roots and how messages name the setting that gave it."""
    setting: str   # "PELQUIN_SIGN_TRUST" or "--sign-trust"
    path: str
    roots: list

    @property
    def named(self) -> str:
        return f"{self.setting} ({self.path})" if self.setting.startswith("PELQUIN_") else f"{self.setting} {self.path}"


def show_name(name: x509.Name) -> str:
    """A name as openssl's -nameopt oneline prints it: CN = x, O = y."""
    parts = []
    for rdn in name.rdns:
        for a in rdn:
            parts.append(f"{SHORT_NAMES.get(a.oid, a.oid.dotted_string)} = {a.value}")
    return ", ".join(parts) or "(empty name)"


def show_time(seconds: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def validity(cert: x509.Certificate) -> tuple[float, float]:
    """(notBefore, notAfter) in seconds since the epoch; both are UTC."""
    # Newer cryptography gives them with their time zone and warns on the naive ones.
    if hasattr(cert, "not_valid_before_utc"):
        return utc_seconds(cert.not_valid_before_utc), utc_seconds(cert.not_valid_after_utc)
    return utc_seconds(cert.not_valid_before), utc_seconds(cert.not_valid_after)


def check_valid_at(cert: x509.Certificate, at: float, what: str) -> None:
    start, end = validity(cert)
    if at < start:
        raise refused(f"{what} ({show_name(cert.subject)}) is not valid yet: from {show_time(start)} "
                      f"(the time checked: {show_time(at)})")
    if at > end:
        raise refused(f"{what} ({show_name(cert.subject)}) expired on {show_time(end)}")


def extension(cert: x509.Certificate, oid: x509.ObjectIdentifier) -> Optional[x509.Extension]:
    try:
        return cert.extensions.get_extension_for_oid(oid)
    except x509.ExtensionNotFound:
        return None


def is_ca(cert: x509.Certificate) -> bool:
    bc = extension(cert, ExtensionOID.BASIC_CONSTRAINTS)
    return bool(bc and bc.value.ca)


def usages(ext: x509.Extension) -> list[str]:
    return [USAGE_NAMES.get(u, u.dotted_string) for u in ext.value] if ext else []


def check_below_root(cert: x509.Certificate, what: str) -> None:
    """What every certificate under the root must hold, whoever it is for."""
    for ext in cert.extensions:
        if ext.critical and ext.oid not in KNOWN_EXTENSIONS:
            name = getattr(ext.oid, "_name", "Unknown OID")
            shown = ext.oid.dotted_string + ("" if name == "Unknown OID" else f", {name}")
            raise refused(f"{what} ({show_name(cert.subject)}) has a critical extension this check does not "
                          f"know ({shown}); Windows refuses such a certificate")
    algorithm = cert.signature_hash_algorithm
    if algorithm is None or algorithm.name in ("sha1", "md5"):
        raise refused(f"{what} ({show_name(cert.subject)}) is signed with "
                      f"{algorithm.name.upper() if algorithm else 'an unknown hash'}; "
                      "below the root only SHA-256 or stronger is accepted")


def check_ca_allows(ca: x509.Certificate, chain: list[x509.Certificate], usage: x509.ObjectIdentifier, what: str,
                    role: str) -> None:
    """What a CA must allow for the chain below it (the leaf first): as many
    CAs between it and the leaf as its pathLenConstraint says (self-issued
    ones do not count, RFC 5280 section 6.1.4), and the leaf's usage where
    its extended key usage limits the usages."""
    shown = f"{what}'s {role} ({show_name(ca.subject)})"
    below = sum(1 for c in chain[1:] if c.subject != c.issuer)
    bc = extension(ca, ExtensionOID.BASIC_CONSTRAINTS)
    limit = bc.value.path_length if bc else None
    if limit is not None and below > limit:
        raise refused(f"{shown} has pathLenConstraint {limit}: at most {limit} CA certificate"
                      f"{'' if limit == 1 else 's'} may stand between it and the leaf, and this chain has {below}")
    eku = extension(ca, ExtensionOID.EXTENDED_KEY_USAGE)
    if eku is not None and usage not in eku.value and ANY_USAGE not in eku.value:
        raise refused(f"{shown} limits the usages below it to {', '.join(usages(eku))}, which leaves out "
                      f"{USAGE_NAMES[usage]}; Windows refuses a chain whose CA does not allow the leaf's usage")


def chain_to_root(leaf: x509.Certificate, pool: list[x509.Certificate], trust: Trust, at: float, what: str,
                  usage: x509.ObjectIdentifier) -> list[x509.Certificate]:
    """The chain from leaf through certificates of pool up to a root of trust,
    each valid at `at` and each CA allowing what is below it (usage: the
    leaf's extended key usage); the leaf first, the root last."""
    chain = [leaf]
    current = leaf
    for _ in range(MAX_CHAIN):
        for root in trust.roots:
            if root == current or (root.subject == current.issuer and signed_by(current, root)):
                if root != current:
                    check_valid_at(root, at, f"{what}'s root")
                    check_ca_allows(root, chain, usage, what, "root")
                    chain.append(root)
                return chain
        issuers = [c for c in pool if c != current and c.subject == current.issuer and signed_by(current, c)
                   and c not in chain]
        if not issuers and is_root(current):
            raise no_root(f"does not reach a root in {trust.named}: it ends at the root {show_name(current.subject)}, "
                         "which that bundle does not hold", trust, current.subject, current.issuer)
        if not issuers:
            raise no_root(f"does not reach a root in {trust.named}: unable to get local issuer certificate "
                         f"(the issuer {show_name(current.issuer)} of {show_name(current.subject)} is neither "
                         "in the chain given nor a root)", trust, current.subject, current.issuer)
        current = issuers[0]
        if not is_ca(current):
            raise refused(f"{show_name(current.subject)} issued a certificate of the chain but is no CA "
                          "(basicConstraints CA:TRUE)")
        check_below_root(current, f"{what}'s intermediate")
        check_valid_at(current, at, f"{what}'s intermediate")
        check_ca_allows(current, chain, usage, what, "intermediate")
        chain.append(current)
    raise no_root(f"does not reach a root in {trust.named} within {MAX_CHAIN} certificates", trust,
                 current.subject, current.issuer)


def key_warnings(cert: x509.Certificate, what: str) -> list[str]:
    """Refuses a key too weak to sign; returns the warnings for one that signs."""
    key = cert.public_key()
    if isinstance(key, rsa.RSAPublicKey):
        if key.key_size < MIN_RSA_BITS:
            raise refused(f"{what} ({show_name(cert.subject)}) has an RSA key of {key.key_size} bits; "
                          f"code signing needs at least {MIN_RSA_BITS}")
        if key.key_size < RECOMMENDED_RSA_BITS:
            return [f"{what} ({show_name(cert.subject)}) has an RSA key of {key.key_size} bits; the code-signing "
                    f"rules ask {RECOMMENDED_RSA_BITS} or more of new certificates"]
        return []
    kind = "an elliptic-curve key" if isinstance(key, ec.EllipticCurvePublicKey) else f"a {type(key).__name__}"
    return [f"{what}'s key is {kind}, not RSA: Windows 11's Smart App Control accepts only RSA signatures "
            "and blocks the shipped programs where it is on"]


def check_signer(leaf: x509.Certificate, pool: list[x509.Certificate], trust: Trust, at: float,
                 what: str = "the certificate") -> tuple[list[x509.Certificate], list[str]]:
    """The code-signing rules, at `at` (now when signing, the time stamp's time
    when verifying). Returns (chain, warnings)."""
    check_below_root(leaf, what)
    check_valid_at(leaf, at, what)
    eku = extension(leaf, ExtensionOID.EXTENDED_KEY_USAGE)
    if eku is None:
        raise refused(f"{what} ({show_name(leaf.subject)}) has no extended key usage; code signing "
                      "needs codeSigning")
    if ExtendedKeyUsageOID.CODE_SIGNING not in eku.value:
        raise refused(f"{what} ({show_name(leaf.subject)}) is not for code signing (it has {', '.join(usages(eku))})")
    ku = extension(leaf, ExtensionOID.KEY_USAGE)
    if ku is not None and not ku.value.digital_signature:
        raise refused(f"{what} ({show_name(leaf.subject)}) has a keyUsage without digitalSignature, "
                      "so its key may not sign")
    warnings = key_warnings(leaf, what)
    return chain_to_root(leaf, pool, trust, at, what, ExtendedKeyUsageOID.CODE_SIGNING), warnings


def check_tsa_usage(cert: x509.Certificate, what: str = "its time-stamping certificate") -> None:
    """RFC 3161 section 2.3: exactly one extended key usage, timeStamping, critical."""
    if cert is None:
        raise refused("its time stamp does not carry the time-stamping certificate")
    eku = extension(cert, ExtensionOID.EXTENDED_KEY_USAGE)
    shown = f"{what} ({show_name(cert.subject)})"
    if eku is None:
        raise refused(f"{shown} has no extended key usage; RFC 3161 requires timeStamping, critical")
    if list(eku.value) != [ExtendedKeyUsageOID.TIME_STAMPING]:
        raise refused(f"{shown} allows {', '.join(usages(eku))}; RFC 3161 allows timeStamping only")
    if not eku.critical:
        raise refused(f"{shown} does not mark its timeStamping usage critical, as RFC 3161 requires")


def check_tsa(cert: x509.Certificate, pool: list[x509.Certificate], trust: Trust, at: float,
              what: str = "its time-stamping certificate") -> list[x509.Certificate]:
    """The TSA's certificate: its usage, and a chain to a root valid at `at`."""
    check_tsa_usage(cert, what)
    check_below_root(cert, what)
    check_valid_at(cert, at, what)
    return chain_to_root(cert, pool, trust, at, what, ExtendedKeyUsageOID.TIME_STAMPING)


def check_stamp(stamp: Stamp, signer: x509.Certificate, trust: Trust, now: float, nonce: Optional[int] = None,
                at_signing: bool = False) -> list[x509.Certificate]:
    """A time stamp of a signature by signer: its own cryptography, its TSA's
    usage, its nonce (for a reply to our own request), its date (not ahead of
    the clock; at signing, not behind it either; inside the signer's
    validity), and the TSA's chain. Returns the TSA's chain."""
    if stamp.problems:
        raise refused(stamp.problems[0])
    check_tsa_usage(stamp.signer)
    if nonce is not None and stamp.nonce != nonce:
        raise refused("its reply's nonce is not the one the request sent (a reply to another request)")
    ahead = stamp.gen_time - now
    if ahead > SKEW or (at_signing and -ahead > SKEW):
        raise refused(f"its time stamp is dated {show_time(stamp.gen_time)}, {abs(ahead) / 3600:.1f} h "
                      f"{'ahead of' if ahead > 0 else 'behind'} this machine's clock ({show_time(now)}); "
                      "more than five minutes apart")
    start, end = validity(signer)
    if not start <= stamp.gen_time <= end:
        raise refused(f"its time stamp ({show_time(stamp.gen_time)}) lies outside the signer certificate's "
                      f"validity ({show_time(start)} to {show_time(end)})")
    try:
        return check_tsa(stamp.signer, stamp.certificates, trust, stamp.gen_time)
    except KitError as e:
        if e.kind is not Kind.NO_ROOT:
            raise
        give = f"set {trust.setting} to" if trust.setting.startswith("PELQUIN_") else f"give {trust.setting}"
        raise e.reworded(f"its time stamp {e.message}; {give} a bundle holding the root of the time-stamping "
                         "authority's chain", kind=Kind.REFUSED) from None

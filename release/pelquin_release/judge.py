"""A signed image judged whole, the same way by the signing step (before it
ships a file) and by the verifier: the certificate table, the PE checksum,
every signature (the nested ones too) with its signer's and its time stamp's
certificates. One function, so a rule cannot hold at one and be missing at
the other."""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import List

from cryptography import x509

from . import pe
from .errors import Kind, KitError
from .rules import check_signer, check_stamp, refused, show_name, show_time
from .signature import Signature, StampState, read_signatures, show_fingerprint
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:  # names for the type hints only
    from .tools import Tools
    from .rules import Trust


@dataclass
class Judged:
    """What was found and checked, for the report."""
    image: pe.Image
    signatures: List[Signature]
    chains: List[List[x509.Certificate]] = field(default_factory=list)        # per signature: the signer's chain
    stamp_chains: List[List[x509.Certificate]] = field(default_factory=list)  # per signature: the TSA's chain
    padding: int = 0
    warnings: List[str] = field(default_factory=list)


def which(sig: Signature, count: int) -> str:
    if count == 1:
        return "the signature"
    return "the primary signature" if sig.index == 0 else f"nested signature {sig.index}"


def normal_fingerprint(text: str) -> Optional[str]:
    """A pin as `openssl x509 -fingerprint -sha256` prints it, or bare hex; None if it is neither."""
    if "=" in text:
        text = text.split("=", 1)[1]
    hex_digits = text.replace(":", "").strip().upper()
    if len(hex_digits) != 64 or any(c not in "0123456789ABCDEF" for c in hex_digits):
        return None
    return hex_digits


def judge_image(data: bytes, sign_trust: Trust, timestamp_trust: Trust, now: Optional[float] = None,
                signer_pin: Optional[str] = None, nonce: Optional[int] = None, at_signing: bool = False) -> Judged:
    """Judges a signed image; raises a KitError with the one reason (refused,
    or unreadable: bytes that are no image or signature this kit reads), else
    returns Judged. A reason about one signature carries which (e.signature)."""
    now = time.time() if now is None else now
    image = pe.parse(data)
    der = pe.signature_blob(image)
    padding = image.table_size - 8 - len(der)
    signatures = read_signatures(der, lambda algorithm: pe.authenticode_digest(image, algorithm))
    judged = Judged(image, signatures, padding=padding)
    count = len(signatures)
    for sig in signatures:
        what = which(sig, count)
        if sig.problems:
            raise refused(sig.problems[0])
        if sig.digest_algorithm == "sha1":
            raise refused(f"{what} digests the image with SHA-1; only SHA-256 or stronger is accepted")
    # The checksum is outside what a signature covers: checked on its own.
    if image.stored_checksum != image.computed_checksum():
        raise refused(f"its PE checksum is 0x{image.stored_checksum:08x}, but its bytes give "
                      f"0x{image.computed_checksum():08x}: it was changed after it was signed")
    if count > 1:
        listed = "; ".join(f"{which(s, count)} by {show_name(s.signer.subject)} "
                           f"(SHA-256 {show_fingerprint(s.fingerprint)})" for s in signatures)
        if signer_pin is None:
            raise refused(f"it carries {count} signatures ({listed}); a nested signature is accepted only "
                          "when --signer pins the one signer of every signature")
    for sig in signatures:
        what = which(sig, count)
        if signer_pin is not None and sig.fingerprint != signer_pin:
            raise refused(f"{what} is by {show_name(sig.signer.subject)} "
                          f"(SHA-256 {show_fingerprint(sig.fingerprint)}), "
                          f"not by the pinned signer {show_fingerprint(signer_pin)}")
        if sig.stamp_state is not StampState.RFC3161:
            older = (f" ({StampState.COUNTERSIGNATURE_ONLY.value}, which this check does not accept)"
                     if sig.stamp_state is StampState.COUNTERSIGNATURE_ONLY else "")
            raise refused(f"{what} has no RFC 3161 time stamp{older}: it stops verifying when the signer's "
                          "certificate expires")
        try:
            stamp_chain = check_stamp(sig.stamp, sig.signer, timestamp_trust, now, nonce=nonce, at_signing=at_signing)
            chain, warnings = check_signer(sig.signer, sig.certificates, sign_trust, sig.stamp.gen_time,
                                           what="the signer's certificate")
        except KitError as e:
            if e.kind is Kind.NO_ROOT:
                raise e.reworded(f"the signer's certificate {e.message}", kind=Kind.REFUSED).about(what) from None
            raise e.about(what) from None
        judged.chains.append(chain)
        judged.stamp_chains.append(stamp_chain)
        judged.warnings += warnings
    return judged


def describe(judged: Judged, sign_trust: Trust, timestamp_trust: Trust) -> list[tuple[str, str]]:
    """The report's lines on the table and every signature."""
    count = len(judged.signatures)
    lines = [("certificate table", f"one WIN_CERTIFICATE, {count} signature{'s' if count > 1 else ''}, "
              f"{judged.padding} zero bytes of padding; PE checksum 0x{judged.image.stored_checksum:08x} holds")]
    for sig, chain, stamp_chain in zip(judged.signatures, judged.chains, judged.stamp_chains):
        n = "" if count == 1 else f" {sig.index + 1}"
        lines.append((f"signature{n}", f"{show_name(sig.signer.subject)}, {sig.digest_algorithm.upper()}"))
        lines.append(("  signer SHA-256", show_fingerprint(sig.fingerprint)))
        lines.append(("  chain", " < ".join(show_name(c.subject) for c in chain) + f" (a root of {sign_trust.named})"))
        lines.append(("  time-stamped", f"{show_time(sig.stamp.gen_time)} by {show_name(sig.stamp.signer.subject)}, "
                      f"under {show_name(stamp_chain[-1].subject)} (a root of {timestamp_trust.named})"))
    return lines


SIGNATURE_OK = "Signature verification: ok"
TIMESTAMP_OK = "Timestamp Server Signature verification: ok"


def second_opinion(tools: Tools, path: str, sign_roots_pem: str, timestamp_roots_pem: str, count: int) -> Optional[str]:
    """osslsigncode's own verify of what the judge passed, as a second reader
    of the cryptography: its exit code, and its verdict lines (whole lines,
    one of each per signature; its exit code is 0 when a time stamp fails)."""
    ran = tools.osslsigncode("verify", "-CAfile", sign_roots_pem, "-TSA-CAfile", timestamp_roots_pem, "-in", path)
    lines = [line.strip() for line in ran.out.splitlines()]
    if ran.code != 0 or lines.count(SIGNATURE_OK) != count:
        return f"osslsigncode verify does not confirm the signature (details: {tools.log_path})"
    if lines.count(TIMESTAMP_OK) != count:
        return f"osslsigncode verify does not confirm the time stamp (details: {tools.log_path})"
    return None

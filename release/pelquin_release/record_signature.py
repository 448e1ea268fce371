"""The build record's detached CMS signature (PelquinCmd.buildinfo.p7s)
checked against the record beside it: by the certificate that signed the
images, over the record's bytes. The signing step checks what it wrote with
it; verify-release checks what a release ships."""
from __future__ import annotations

import os

from asn1crypto import cms

from .buildinfo import NAME, SIGNATURE_SUFFIX
from .errors import Kind, KitError
from .rules import show_name
from .signature import certificates_of, check_signer_info, find_signer, fingerprint
from .supplied import TEXT_CAP, read_regular
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # names for the type hints only
    from cryptography import x509


def check_record_signature(record_path: str, record_data: bytes, signer_cert: x509.Certificate) -> str:
    """The record's detached CMS signature (RECORD.p7s): by the very certificate
    that signed the images, over these bytes. So the commit, the versions and
    the digests the record states are the signer's word."""
    p7s = record_path + SIGNATURE_SUFFIX
    if not os.path.lexists(p7s):
        raise KitError(Kind.REFUSED,
                       f"there is no signature {p7s} of the build record: a record is taken only with its signer's "
                       "signature (the release's dist/ ships it)")
    der = read_regular(p7s, TEXT_CAP, "record signature")

    def unreadable(what: str) -> KitError:
        return KitError(Kind.UNREADABLE, f"{p7s} {what}: give the {NAME}{SIGNATURE_SUFFIX} that shipped "
                                         "with the record (a detached CMS signature in DER)", path=p7s)
    # Told in the kit's own words: the ASN.1 reader's messages are a trace of its parser, not a reason.
    if der.lstrip().startswith(b"-----BEGIN"):
        raise unreadable("is PEM text, not DER (openssl cms -sign writes DER with -outform DER)")
    try:
        info = cms.ContentInfo.load(der, strict=True)
        is_signed_data = info["content_type"].native == "signed_data"
    except (ValueError, TypeError, KeyError):
        raise unreadable("is not DER of a CMS signature (cut short, or not one at all)") from None
    if not is_signed_data:
        raise unreadable("is a CMS message, but not SignedData")
    try:
        signed = info["content"]
        detached = signed["encap_content_info"]["content"].native is None
        signer_infos = list(signed["signer_infos"])
        certs = certificates_of(signed)
    except (ValueError, TypeError, KeyError):
        raise unreadable("is SignedData whose inside does not parse") from None
    if not detached:
        raise unreadable("carries its content instead of signing the record beside it")
    if len(signer_infos) != 1:
        raise unreadable(f"has {len(signer_infos)} signers, not one")
    try:
        cert = find_signer(signer_infos[0], certs)
        problems = []
        check_signer_info(signer_infos[0], cert, record_data, problems, "the record's signature")
    except (ValueError, TypeError, KeyError):
        raise unreadable("has a signer whose fields do not parse") from None
    except KitError as e:  # a digest algorithm the kit does not know
        raise e.told_after(f"{p7s}: ", path=p7s) from None
    if cert is not None and fingerprint(cert) != fingerprint(signer_cert):
        raise KitError(Kind.REFUSED,
                       f"{p7s} is signed by {show_name(cert.subject)} (SHA-256 {fingerprint(cert)}), not by the "
                       f"images' signer {show_name(signer_cert.subject)} (SHA-256 {fingerprint(signer_cert)})")
    if problems:
        raise KitError(Kind.REFUSED, f"{p7s}: {problems[0]}: the build record is not what its signer signed")
    return p7s

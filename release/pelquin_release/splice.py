"""The time-stamp token spliced into a signature as its signer's RFC 3161
unsigned attribute (1.3.6.1.4.1.311.3.3.1), by asn1crypto, which keeps the
original encoding of everything it is not asked to change: every byte the
signature signs stays as it was."""
from asn1crypto import cms

from .errors import Kind, KitError
from .signature import RFC3161_TOKEN


def with_stamp(signature: bytes, token: bytes) -> bytes:
    """The signature (DER) with the token (DER) as its signer's RFC 3161
    attribute, in place of an older one; every other unsigned attribute stays.
    Raises an UNREADABLE KitError when either does not parse or the signature
    has another number of signers than one."""
    try:
        info = cms.ContentInfo.load(signature)
        signer_infos = info["content"]["signer_infos"]
        if len(signer_infos) != 1:
            raise KitError(Kind.UNREADABLE, f"the signature has {len(signer_infos)} signers, not one")
        signer = signer_infos[0]
        present = signer["unsigned_attrs"]
        kept = [a for a in (present if present.native is not None else []) if a["type"].dotted != RFC3161_TOKEN]
        stamp = cms.CMSAttribute({"type": RFC3161_TOKEN, "values": [cms.ContentInfo.load(token)]})
        signer["unsigned_attrs"] = cms.CMSAttributes(kept + [stamp])
        return info.dump()
    except ValueError as e:  # the ASN.1 reader's, told as it says it
        raise KitError(Kind.UNREADABLE, str(e)) from None

"""The trust anchors of a CA bundle. Only a certificate whose own signature
verifies with its own key is a root: one whose subject merely equals its
issuer, signed by another key, is not. osslsigncode and openssl take every
certificate of a CA file as an anchor, so they are only ever given the roots
picked here (written with write_pem)."""
from __future__ import annotations

import re

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from .signature import verify_with
from .errors import Kind, KitError

PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def load_certificates(path: str, setting: str, skip_unreadable: bool = False) -> list[x509.Certificate]:
    """The certificates of a PEM bundle or of one DER file, in the file's order.
    skip_unreadable: for a trust bundle, leave out what cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise KitError(Kind.UNREADABLE, f"{setting}: cannot read {path}: {e.strerror}", setting=setting,
                                        path=path) from None
    if b"-----BEGIN" in data:
        # A system bundle may hold a certificate this cryptography refuses to
        # read; it cannot be an anchor here, and the rest still are.
        certs, unreadable = [], 0
        for m in PEM_CERT.finditer(data):
            try:
                certs.append(x509.load_pem_x509_certificate(m.group(0)))
            except ValueError:
                unreadable += 1
        if unreadable and (not certs or not skip_unreadable):
            raise KitError(Kind.UNREADABLE, f"{setting}: {unreadable} of the certificates in {path} cannot be read",
                                            setting=setting, path=path)
        return certs
    try:
        return [x509.load_der_x509_certificate(data)]
    except ValueError:
        raise KitError(Kind.UNREADABLE, f"{setting}: {path} is neither PEM certificates nor one DER certificate",
                                        setting=setting, path=path) from None


def signed_by(cert: x509.Certificate, issuer: x509.Certificate) -> bool:
    """Whether issuer's key made cert's signature."""
    algorithm = cert.signature_hash_algorithm
    if algorithm is None or algorithm.name not in ("sha1", "sha256", "sha384", "sha512"):
        return False
    return verify_with(issuer, cert.signature, cert.tbs_certificate_bytes, algorithm.name)


def is_root(cert: x509.Certificate) -> bool:
    return cert.subject == cert.issuer and signed_by(cert, cert)


def roots_of(path: str, setting: str) -> list[x509.Certificate]:
    roots = [c for c in load_certificates(path, setting, skip_unreadable=True) if is_root(c)]
    if not roots:
        raise KitError(Kind.NO_ROOT,
                       f"{setting}: {path} holds no self-signed root certificate; "
                       "only roots are trust anchors, so nothing could verify against it", setting=setting, path=path)
    return roots


def write_pem(certs: list[x509.Certificate], out: str) -> str:
    with open(out, "wb") as f:
        for c in certs:
            f.write(c.public_bytes(serialization.Encoding.PEM))
    return out

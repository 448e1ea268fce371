"""The signing identity checked before anything is signed, at configure
time and again by the signing step: the pass file, the time-stamp servers'
URLs, the certificate chain (from its file, or read from the token a pkcs11:
URI names), the key file's form and that it is the certificate's key, and
the code-signing rules on the leaf (rules.py). Each problem is one error
naming the setting to change."""
from __future__ import annotations

import getpass
import os
import sys
import time
import urllib.parse
from dataclasses import dataclass

from cryptography.hazmat.primitives import serialization

from .errors import Kind, KitError
from .roots import SYSTEM_CA_BUNDLE, load_certificates, roots_of
from .rules import Trust, is_ca, check_signer, show_name
from .settings import NO_TIMESTAMP_URL, Settings, is_uri
from .terminal import shown
from .tools import Tools
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:  # names for the type hints only
    from cryptography import x509


def read_secret(pass_file: str, key: str) -> str:
    if pass_file == "-":
        if sys.stdin.isatty():
            secret = getpass.getpass(f"PIN or password for {key}: ")
        else:
            secret = sys.stdin.readline()
    else:
        try:
            with open(pass_file, encoding="utf-8") as f:
                secret = f.readline()
        except OSError as e:
            raise KitError(Kind.SETTING, f"PELQUIN_SIGN_PASS_FILE: cannot read {pass_file}: {e.strerror}",
                                         setting="PELQUIN_SIGN_PASS_FILE", path=pass_file) from None
    secret = secret.rstrip("\r\n")
    if not secret:
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_PASS_FILE: {pass_file} holds no PIN or password"
                                     if pass_file != "-" else "PELQUIN_SIGN_PASS_FILE is -, but no PIN or password "
                                     "came on standard input")
    return secret


# What a time-stamp server's URL may hold (RFC 3986's unreserved and
# reserved characters, and %-escapes), less the `,` that a list written
# with commas would leave in it: anything else is a typo or a paste.
URL_CHARACTERS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+=%")


def check_timestamp_urls(urls: tuple[str, ...], ca_bundle: str = SYSTEM_CA_BUNDLE) -> None:
    """Each URL an http:// or https:// one, whole (a blank or a `,` means a list written without `;`)."""
    if not urls:
        raise KitError(Kind.SETTING, NO_TIMESTAMP_URL)
    for url in urls:
        url_shown = shown(url, ascii_only=True)
        if any(c.isspace() for c in url):
            raise KitError(Kind.SETTING,
                           f"PELQUIN_TIMESTAMP_URL: '{url_shown}' holds a blank; separate the servers with ';' "
                           "(a CMake list), not spaces")
        if "," in url:
            listed = shown(";".join(u for u in url.split(",") if u), ascii_only=True)
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{url_shown}' holds a ','; separate the servers "
                                         f"with ';' (a CMake list): '{listed}'")
        odd = ", ".join("'" + shown(c, ascii_only=True) + "'"
                        for c in sorted({c for c in url if c not in URL_CHARACTERS}))
        if odd:
            raise KitError(Kind.SETTING,
                           f"PELQUIN_TIMESTAMP_URL: '{url_shown}' holds {odd}, "
                           "which no time-stamp server's URL holds; give the URL as the server's operator "
                           "publishes it (a character of its own as a %-escape)")
        if not url.lower().startswith(("http://", "https://")):
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{url_shown}' is not an http:// or https:// URL")
        if url.lower().startswith("https://") and not os.path.isfile(ca_bundle):
            raise KitError(Kind.SETTING,
                           f"PELQUIN_TIMESTAMP_URL: {url_shown} is refused: an https:// server is authenticated "
                           f"against the system's CA bundle {ca_bundle}, which is not there "
                           "(install ca-certificates, or give the server's http:// URL: "
                           "its replies are signed either way)")


def uri_attributes(uri: str) -> dict[str, str]:
    """The path attributes of a pkcs11: URI (RFC 7512), percent-decoded."""
    path = uri.split(":", 1)[1].split("?", 1)[0]
    return {k: urllib.parse.unquote(v) for k, _, v in (part.partition("=") for part in path.split(";") if part)}


def token_certificate(tools: Tools, a: Settings, workdir: str) -> str:
    """The certificate the pkcs11: URI names, read from the token (no login needed), as a DER file."""
    attrs = uri_attributes(a.cert)
    args = ["--module", a.pkcs11_module, "--read-object", "--type", "cert"]
    if "token" in attrs:
        args += ["--token-label", attrs["token"]]
    if "id" in attrs:
        args += ["--id", attrs["id"].encode("latin-1").hex()]
    if "object" in attrs:
        args += ["--label", attrs["object"]]
    der = os.path.join(workdir, "token-cert.der")
    if tools.run("pkcs11-tool", args + ["-o", der]).code != 0 or not os.path.exists(der):
        raise KitError(Kind.TOOL_FAILED,
                       f"PELQUIN_SIGN_CERT: the certificate {a.cert} cannot be read from the token "
                       f"(details: {tools.log_path})", setting="PELQUIN_SIGN_CERT", log=tools.log_path)
    return der


def key_format(path: str) -> str:
    """'pem', 'der', or what osslsigncode cannot read as -key: 'pkcs12', 'encrypted-der'."""
    with open(path, "rb") as f:
        data = f.read()
    if b"-----BEGIN" in data:
        return "pem-encrypted" if b"ENCRYPTED" in data else "pem"
    # DER: the first element inside the outer SEQUENCE tells the kind.
    if len(data) < 4 or data[0] != 0x30:
        return "unknown"
    i = 2 + (data[1] & 0x7F if data[1] & 0x80 else 0)
    inner = data[i:i + 3]
    if inner == b"\x02\x01\x03":
        return "pkcs12"
    if inner[:1] == b"\x30":
        return "encrypted-der"
    return "der"


def check_key(tools: Tools, key: str, pass_file_given: bool, leaf: x509.Certificate) -> None:
    """A key file that osslsigncode can read, that opens, and whose public half is the certificate's."""
    kind = key_format(key)
    if kind == "pkcs12":
        raise KitError(Kind.SETTING,
                       f"PELQUIN_SIGN_KEY: {key} is a PKCS#12 file, which osslsigncode does not read as a key; "
                       "give the key and the chain as PEM files "
                       "(openssl pkcs12 -in FILE -nocerts -out key.pem; -nokeys -out chain.pem)")
    if kind == "encrypted-der":
        raise KitError(Kind.SETTING,
                       f"PELQUIN_SIGN_KEY: {key} is an encrypted DER (PKCS#8) key, which osslsigncode cannot open; "
                       "convert it to PEM (openssl pkcs8 -inform DER -in FILE -out key.pem)")
    if kind == "unknown":
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: {key} is not a private key (PEM or DER)")
    if kind == "pem-encrypted" and not pass_file_given:
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_PASS_FILE is not set: the key file {key} is encrypted and its "
                                     "password is read from that file (or - for standard input)")
    if tools.secret is None and pass_file_given:
        return  # the password comes on standard input when the build runs: checked then
    ran = tools.openssl("pkey", "-in", key, "-passin", "stdin", "-pubout", give_secret=True, input_bytes=b"\n")
    if ran.code != 0:
        if kind == "pem-encrypted":
            raise KitError(Kind.SETTING,
                           f"PELQUIN_SIGN_PASS_FILE: the password it holds does not open the key file {key} "
                           f"(OpenSSL's errors: {tools.log_path})", setting="PELQUIN_SIGN_PASS_FILE",
                           log=tools.log_path)
        raise KitError(Kind.SETTING,
                       f"PELQUIN_SIGN_KEY: openssl cannot read the key file {key} (its errors: {tools.log_path})",
                       setting="PELQUIN_SIGN_KEY", log=tools.log_path)
    try:
        public = serialization.load_pem_public_key(ran.out[ran.out.index("-----BEGIN"):].encode())
    except ValueError:
        public = None
    spki = serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    if public is None or public.public_bytes(*spki) != leaf.public_key().public_bytes(*spki):
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: the key file {key} is not the key of the certificate "
                                     f"({show_name(leaf.subject)}) in PELQUIN_SIGN_CERT")


def signer_chain(cert_path: str, shown_as: str) -> tuple[x509.Certificate, list[x509.Certificate]]:
    """The leaf and the rest of the chain file; the leaf must come first."""
    certs = load_certificates(cert_path, "PELQUIN_SIGN_CERT")
    if not certs:
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_CERT: {shown_as} holds no certificate")
    if is_ca(certs[0]):
        leaves = [c for c in certs if not is_ca(c)]
        later = f"; the signing certificate ({show_name(leaves[0].subject)}) comes later" if leaves else ""
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_CERT: the first certificate in {shown_as} is the CA certificate "
                                     f"{show_name(certs[0].subject)}{later}: the file must start with the signing "
                                     "certificate, then its intermediates")
    return certs[0], certs[1:]


def trusts(a: Settings) -> tuple[Trust, Trust]:
    return (Trust("PELQUIN_SIGN_TRUST", a.sign_trust, roots_of(a.sign_trust, "PELQUIN_SIGN_TRUST")),
            Trust("PELQUIN_TIMESTAMP_TRUST", a.timestamp_trust, roots_of(a.timestamp_trust, "PELQUIN_TIMESTAMP_TRUST")))


@dataclass(frozen=True)
class Identity:
    """What check_identity found: the two trusts, the warnings, the leaf,
    its chain to the root (leaf first), and the certificates the chain file
    (or the token) gives after the leaf, which a signature carries beside
    it. At configure time a token's certificate is not read: leaf and chain
    are None."""
    sign_trust: Trust
    timestamp_trust: Trust
    warnings: tuple
    leaf: Optional[x509.Certificate] = None
    chain: Optional[tuple] = None
    intermediates: tuple = ()


def check_identity(tools: Tools, a: Settings, workdir: str, at_configure: bool) -> Identity:
    """Every check that needs no signature, each certificate file and the
    token read once (Identity)."""
    check_timestamp_urls(a.timestamp_url)
    sign_trust, timestamp_trust = trusts(a)
    if is_uri(a.cert):
        if at_configure:
            return Identity(sign_trust, timestamp_trust, ())  # the token is read when the build runs
        cert = token_certificate(tools, a, workdir)
    else:
        cert = a.cert
    leaf, pool = signer_chain(cert, a.cert)
    try:
        chain, warnings = check_signer(leaf, pool, sign_trust, time.time())
    except KitError as e:
        if e.kind is Kind.REFUSED:
            raise e.told_after("PELQUIN_SIGN_CERT: ", setting="PELQUIN_SIGN_CERT") from None
        if e.kind is not Kind.NO_ROOT:
            raise
        # The issuer is in the bundle but is no root: the file lacks it.
        in_bundle = any(c.subject == e.issuer for c in load_certificates(a.sign_trust, "PELQUIN_SIGN_TRUST"))
        issuer = show_name(e.issuer)
        raise KitError(Kind.NO_ROOT,
                       f"PELQUIN_SIGN_CERT: the chain in {a.cert} does not reach a root in PELQUIN_SIGN_TRUST "
                       f"({a.sign_trust}): unable to get local issuer certificate"
                       + (f"; an intermediate missing from the file is not taken from the bundle: append the "
                       f"intermediate ({issuer}) after the leaf in the chain file "
                       "(cat sign.crt intermediate.crt >sign-chain.pem)" if in_bundle else
                       f" (the issuer {issuer} of {show_name(e.subject)} is neither in the file nor a root of "
                       f"the bundle): append the issuer's certificate after the leaf in the chain file when it is an "
                       "intermediate, or set PELQUIN_SIGN_TRUST to a bundle holding the root it reaches"),
                       setting="PELQUIN_SIGN_CERT", issuer=e.issuer, subject=e.subject) from None
    if not is_uri(a.key):
        check_key(tools, a.key, bool(a.pass_file), leaf)
    return Identity(sign_trust, timestamp_trust, tuple(f"PELQUIN_SIGN_CERT: {w}" for w in warnings), leaf,
                    tuple(chain), tuple(pool))

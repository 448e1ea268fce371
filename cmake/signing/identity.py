"""The signing identity, checked before anything is signed: the certificate's
validity window and usage, the key that opens and matches it, the chain up
to a root of PELQUIN_SIGN_TRUST; and the roots-only bundles the checks and
the build's verification use.

Only self-signed roots of a bundle are trust anchors. osslsigncode and
openssl take every certificate of a CA file as an anchor, so an
intermediate that the signature lacks would be found in the bundle, and the
image would pass here and fail on a machine that has only the root."""
import calendar
import os
import re
import time

from .tools import Failure

PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\s*", re.S)
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def is_uri(value):
    return value.lower().startswith("pkcs11:")


def read_certs(tools, path, setting):
    """The certificates of a PEM bundle or of one DER file, each as PEM bytes."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Failure(f"{setting}: cannot read {path}: {e.strerror}")
    certs = [m.group(0).strip() + b"\n" for m in PEM_CERT.finditer(data)]
    if certs or b"-----BEGIN" in data:
        return certs
    code, out = tools.openssl("x509", "-inform", "DER", "-in", path)
    if code != 0:
        raise Failure(f"{setting}: {path} is neither a PEM nor a DER certificate "
                      f"(OpenSSL's errors: {tools.log_path})")
    return [out[out.index("-----BEGIN"):].encode()]


class Cert:
    """What the checks read from one certificate, from `openssl x509 -text`."""

    def __init__(self, tools, pem, workdir, name):
        self.pem = pem
        self.path = os.path.join(workdir, name)
        with open(self.path, "wb") as f:
            f.write(pem)
        # Names printed one way on every OpenSSL ("CN = name"): 3.0 and 3.5
        # differ in their default.
        code, text = tools.openssl("x509", "-in", self.path, "-noout", "-nameopt", "oneline", "-subject", "-issuer",
                                   "-startdate", "-enddate", "-text")
        if code != 0:
            raise Failure(f"openssl cannot read the certificate {name} (its errors: {tools.log_path})")
        fields = dict(line.split("=", 1) for line in text.splitlines()[:4] if "=" in line)
        self.subject = fields.get("subject", "?").strip()
        self.issuer = fields.get("issuer", "?").strip()
        self.not_before = parse_time(fields.get("notBefore", ""))
        self.not_after = parse_time(fields.get("notAfter", ""))
        self.key_algorithm = (re.search(r"Public Key Algorithm: (\S+)", text) or [None, "?"])[1]
        m = re.search(r"X509v3 Extended Key Usage:( critical)?\s*\n\s*(.*)", text)
        self.eku_present = bool(m)
        self.eku_critical = bool(m and m.group(1))
        self.eku = [u.strip() for u in m.group(2).split(",")] if m else []

    @property
    def self_signed(self):
        return self.subject == self.issuer


def parse_time(value):
    # openssl prints "Dec  3 00:08:04 2026 GMT"
    try:
        return calendar.timegm(time.strptime(" ".join(value.split()), "%b %d %H:%M:%S %Y GMT"))
    except ValueError:
        return None


def show_time(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def roots_only(tools, bundle, setting, workdir, name):
    """A bundle of the self-signed roots of `bundle`, written into workdir."""
    certs = read_certs(tools, bundle, setting)
    # One pass over the whole bundle (a system bundle holds some 150): its
    # certificates' subjects and issuers, in the bundle's order.
    joined = os.path.join(workdir, f"{name}-all.pem")
    with open(joined, "wb") as f:
        f.writelines(certs)
    code, p7 = tools.openssl("crl2pkcs7", "-nocrl", "-certfile", joined, log=False)
    code2, listed = tools.openssl("pkcs7", "-print_certs", "-noout", input_bytes=p7.encode(), log=False)
    names = re.findall(r"^subject=(.*)\nissuer=(.*)$", listed, re.M)
    if code != 0 or code2 != 0 or len(names) != len(certs):
        raise Failure(f"{setting}: openssl cannot read the CA bundle {bundle} (its errors: {tools.log_path})")
    roots = [c for c, (subject, issuer) in zip(certs, names) if subject.strip() == issuer.strip()]
    if not roots:
        raise Failure(f"{setting}: {bundle} holds no self-signed root certificate; "
                      "only roots are trust anchors, so nothing could verify against it")
    path = os.path.join(workdir, f"{name}.pem")
    with open(path, "wb") as f:
        f.writelines(roots)
    return path


def key_format(path):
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


def check_key(tools, key, pass_file_given, leaf, setting_key="PELQUIN_SIGN_KEY"):
    """A key file that osslsigncode can read, that opens, and whose public half is the certificate's."""
    kind = key_format(key)
    if kind == "pkcs12":
        raise Failure(f"{setting_key}: {key} is a PKCS#12 file, which osslsigncode does not read as a key; "
                      "give the key and the chain as PEM files "
                      "(openssl pkcs12 -in FILE -nocerts -out key.pem; -nokeys -out chain.pem)")
    if kind == "encrypted-der":
        raise Failure(f"{setting_key}: {key} is an encrypted DER (PKCS#8) key, which osslsigncode cannot open; "
                      "convert it to PEM (openssl pkcs8 -inform DER -in FILE -out key.pem)")
    if kind == "unknown":
        raise Failure(f"{setting_key}: {key} is not a private key (PEM or DER)")
    if kind == "pem-encrypted" and not pass_file_given:
        raise Failure(f"PELQUIN_SIGN_PASS_FILE is not set: the key file {key} is encrypted and its "
                      "password is read from that file (or - for standard input)")
    if tools.secret is None and pass_file_given:
        return  # the password comes on standard input when the build runs: checked then
    code, out = tools.openssl("pkey", "-in", key, "-passin", "stdin", "-pubout", give_secret=True,
                              input_bytes=b"\n")
    if code != 0:
        if kind == "pem-encrypted":
            raise Failure(f"PELQUIN_SIGN_PASS_FILE: the password it holds does not open the key file {key} "
                          f"(OpenSSL's errors: {tools.log_path})")
        raise Failure(f"{setting_key}: openssl cannot read the key file {key} (its errors: {tools.log_path})")
    code, cert_public = tools.openssl("x509", "-in", leaf.path, "-noout", "-pubkey")
    if code != 0 or public_key(cert_public) != public_key(out):
        raise Failure(f"{setting_key}: the key file {key} is not the key of the certificate "
                      f"({leaf.subject}) in PELQUIN_SIGN_CERT")


def public_key(text):
    m = re.search(r"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----", text, re.S)
    return m.group(0) if m else None


def check_certificate(tools, cert_path, sign_roots, sign_trust, workdir, shown_as=None, now=None):
    """The leaf's validity window and usage, and its chain (from the file only) up to a root;
    returns the leaf and the warnings to show. shown_as: what the messages call the file."""
    shown_as = shown_as or cert_path
    certs = read_certs(tools, cert_path, "PELQUIN_SIGN_CERT")
    if not certs:
        raise Failure(f"PELQUIN_SIGN_CERT: {shown_as} holds no certificate")
    leaf = Cert(tools, certs[0], workdir, "leaf.pem")
    now = time.time() if now is None else now
    if leaf.not_before is not None and now < leaf.not_before:
        raise Failure(f"PELQUIN_SIGN_CERT: the certificate ({leaf.subject}) is not valid yet: "
                      f"from {show_time(leaf.not_before)}")
    if leaf.not_after is not None and now > leaf.not_after:
        raise Failure(f"PELQUIN_SIGN_CERT: the certificate ({leaf.subject}) expired on {show_time(leaf.not_after)}")
    if "Code Signing" not in leaf.eku:
        usages = ", ".join(leaf.eku) if leaf.eku else "no extended key usage"
        raise Failure(f"PELQUIN_SIGN_CERT: the certificate ({leaf.subject}) is not for code signing "
                      f"(it has {usages})")
    chain = os.path.join(workdir, "chain.pem")
    with open(chain, "wb") as f:
        f.writelines(certs)
    code, out = tools.openssl("verify", "-CAfile", sign_roots, "-untrusted", chain, leaf.path)
    if code != 0:
        said = re.search(r"error (\d+) at \d+ depth lookup: (.*)", out)
        # 20: the issuer of a certificate in the chain is neither in the file nor a root of the bundle.
        hint = ("; an intermediate missing from the file is not taken from the bundle"
                if said and said.group(1) == "20" else "")
        raise Failure(f"PELQUIN_SIGN_CERT: the chain in {shown_as} does not reach a root in PELQUIN_SIGN_TRUST "
                      f"({sign_trust}): {said.group(2).strip() if said else 'openssl verify failed'}{hint} "
                      f"(details: {tools.log_path})")
    warnings = []
    if leaf.key_algorithm != "rsaEncryption":
        warnings.append(f"PELQUIN_SIGN_CERT: the certificate's key is {leaf.key_algorithm}, not RSA: "
                        "Windows 11's Smart App Control accepts only RSA signatures and blocks the "
                        "shipped programs where it is on")
    return leaf, warnings


def check_timestamp_urls(urls):
    for url in urls:
        if url.lower().startswith("https://") and not os.path.isfile(SYSTEM_CA_BUNDLE):
            raise Failure(f"PELQUIN_TIMESTAMP_URL: {url} is refused: an https:// server is authenticated "
                          f"against the system's CA bundle {SYSTEM_CA_BUNDLE}, which is not there "
                          "(install ca-certificates, or give the server's http:// URL: "
                          "its replies are signed either way)")

"""The release tree's signing step: signs each shipped program with
Authenticode (SHA-256) by osslsigncode, asks the RFC 3161 time-stamp servers
in turn for a stamp (the request made here, with a nonce of its own), judges
each stamped candidate as verify-release will (judge.py), and writes the
SHA256SUMS of what it shipped. `check` runs the identity's checks at
configure time and writes what it found as a CMake script.

  python3 -m pelquin_release check @ARGS --result FILE
  python3 -m pelquin_release sign  @ARGS
  ARGS, one a line: --cert CERT --key KEY [--pkcs11-module M [--pkcs11-engine E]]
       [--pass-file FILE|-] --timestamp-url URL [...] --sign-trust BUNDLE
       --timestamp-trust BUNDLE --timestamp-seconds N --work DIR
       --image IN OUT [...] --sums FILE [--buildinfo IN OUT] [--configured-environment FILE]

The key's password or the token's PIN is read here from the pass file (or
standard input for `-`) and handed to each tool on its standard input: it
never stands on a command line, and it is blanked out of everything logged
or shown. Runs for one build tree take turns (a lock in DIR), each in a
temporary folder of its own. The old shipped files are removed first and
the new ones appear only once every one of them holds."""
import fcntl
import getpass
import hashlib
import os
import secrets
import shutil
import socket
import ssl
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from asn1crypto import algos, cms, core, tsp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import Encoding

from . import buildinfo, pe, settings
from .buildinfo import SIGNATURE_SUFFIX
from .judge import judge_image, second_opinion
from .roots import SYSTEM_CA_BUNDLE, load_certificates, roots_of, write_pem
from .errors import Kind, KitError
from .rules import Trust, is_ca, judge_signer, refused, show_name
from .signature import RFC3161_TOKEN, fingerprint, read_signatures, show_fingerprint
from .tools import Tools, say as tools_say
from .verify import check_record_signature

ME = "signing"


def say(line):
    tools_say(line, ME)


is_uri = settings.is_uri


def read_secret(pass_file, key):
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


def shown_url(url):
    """The URL as it may stand on a terminal: anything not printable ASCII as a \\x or \\u escape."""
    return "".join(c if " " <= c <= "~" else ascii(c)[1:-1] for c in url)


def check_timestamp_urls(urls, ca_bundle=SYSTEM_CA_BUNDLE):
    """Each URL an http:// or https:// one, whole (a blank or a `,` means a list written without `;`)."""
    if not urls:
        raise KitError(Kind.SETTING, "PELQUIN_TIMESTAMP_URL is not set: signing needs one or more RFC 3161 time-stamping servers")
    for url in urls:
        shown = shown_url(url)
        if any(c.isspace() for c in url):
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{shown}' holds a blank; separate the servers with ';' "
                          "(a CMake list), not spaces")
        if "," in url:
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{shown}' holds a ','; separate the servers with ';' "
                          f"(a CMake list): '{shown_url(';'.join(u for u in url.split(',') if u))}'")
        odd = ", ".join("'" + shown_url(c) + "'" for c in sorted({c for c in url if c not in URL_CHARACTERS}))
        if odd:
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{shown}' holds {odd}, "
                          "which no time-stamp server's URL holds; give the URL as the server's operator "
                          "publishes it (a character of its own as a %-escape)")
        if not url.lower().startswith(("http://", "https://")):
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: '{shown}' is not an http:// or https:// URL")
        if url.lower().startswith("https://") and not os.path.isfile(ca_bundle):
            raise KitError(Kind.SETTING, f"PELQUIN_TIMESTAMP_URL: {shown} is refused: an https:// server is authenticated "
                          f"against the system's CA bundle {ca_bundle}, which is not there "
                          "(install ca-certificates, or give the server's http:// URL: "
                          "its replies are signed either way)")


def uri_attributes(uri):
    """The path attributes of a pkcs11: URI (RFC 7512), percent-decoded."""
    path = uri.split(":", 1)[1].split("?", 1)[0]
    return {k: urllib.parse.unquote(v) for k, _, v in (part.partition("=") for part in path.split(";") if part)}


def token_certificate(tools, a, workdir):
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
    code, _ = tools.run("pkcs11-tool", args + ["-o", der])
    if code != 0 or not os.path.exists(der):
        raise KitError(Kind.TOOL_FAILED, f"PELQUIN_SIGN_CERT: the certificate {a.cert} cannot be read from the token "
                      f"(details: {tools.log_path})", setting="PELQUIN_SIGN_CERT", log=tools.log_path)
    return der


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


def check_key(tools, key, pass_file_given, leaf):
    """A key file that osslsigncode can read, that opens, and whose public half is the certificate's."""
    kind = key_format(key)
    if kind == "pkcs12":
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: {key} is a PKCS#12 file, which osslsigncode does not read as a key; "
                      "give the key and the chain as PEM files "
                      "(openssl pkcs12 -in FILE -nocerts -out key.pem; -nokeys -out chain.pem)")
    if kind == "encrypted-der":
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: {key} is an encrypted DER (PKCS#8) key, which osslsigncode cannot open; "
                      "convert it to PEM (openssl pkcs8 -inform DER -in FILE -out key.pem)")
    if kind == "unknown":
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: {key} is not a private key (PEM or DER)")
    if kind == "pem-encrypted" and not pass_file_given:
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_PASS_FILE is not set: the key file {key} is encrypted and its "
                      "password is read from that file (or - for standard input)")
    if tools.secret is None and pass_file_given:
        return  # the password comes on standard input when the build runs: checked then
    code, out = tools.openssl("pkey", "-in", key, "-passin", "stdin", "-pubout", give_secret=True,
                              input_bytes=b"\n")
    if code != 0:
        if kind == "pem-encrypted":
            raise KitError(Kind.SETTING, f"PELQUIN_SIGN_PASS_FILE: the password it holds does not open the key file {key} "
                          f"(OpenSSL's errors: {tools.log_path})", setting="PELQUIN_SIGN_PASS_FILE",
                          log=tools.log_path)
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: openssl cannot read the key file {key} (its errors: {tools.log_path})",
                       setting="PELQUIN_SIGN_KEY", log=tools.log_path)
    try:
        public = serialization.load_pem_public_key(out[out.index("-----BEGIN"):].encode())
    except ValueError:
        public = None
    spki = serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    if public is None or public.public_bytes(*spki) != leaf.public_key().public_bytes(*spki):
        raise KitError(Kind.SETTING, f"PELQUIN_SIGN_KEY: the key file {key} is not the key of the certificate "
                      f"({show_name(leaf.subject)}) in PELQUIN_SIGN_CERT")


def signer_chain(cert_path, shown_as):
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


def trusts(a):
    return (Trust("PELQUIN_SIGN_TRUST", a.sign_trust, roots_of(a.sign_trust, "PELQUIN_SIGN_TRUST")),
            Trust("PELQUIN_TIMESTAMP_TRUST", a.timestamp_trust, roots_of(a.timestamp_trust, "PELQUIN_TIMESTAMP_TRUST")))


def check_identity(tools, a, workdir, at_configure):
    """Every check that needs no signature; returns (leaf, (sign trust, time-stamp trust), warnings)."""
    check_timestamp_urls(a.timestamp_url)
    sign_trust, timestamp_trust = trusts(a)
    if is_uri(a.cert):
        if at_configure:
            return None, (sign_trust, timestamp_trust), []  # the token is read when the build runs
        cert = token_certificate(tools, a, workdir)
    else:
        cert = a.cert
    leaf, pool = signer_chain(cert, a.cert)
    try:
        a.signer_chain, warnings = judge_signer(leaf, pool, sign_trust, time.time())
    except KitError as e:
        if e.kind is Kind.REFUSED:
            raise e.told_after("PELQUIN_SIGN_CERT: ", setting="PELQUIN_SIGN_CERT") from None
        if e.kind is not Kind.NO_ROOT:
            raise
        # The issuer is in the bundle but is no root: the file lacks it.
        in_bundle = any(c.subject == e.issuer for c in load_certificates(a.sign_trust, "PELQUIN_SIGN_TRUST"))
        issuer = show_name(e.issuer)
        raise KitError(Kind.NO_ROOT, f"PELQUIN_SIGN_CERT: the chain in {a.cert} does not reach a root in PELQUIN_SIGN_TRUST "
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
    return leaf, (sign_trust, timestamp_trust), [f"PELQUIN_SIGN_CERT: {w}" for w in warnings]


def stamp_request(signature_value, nonce):
    digest = hashlib.sha256(signature_value).digest()
    return tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {"hash_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
                            "hashed_message": digest},
        "nonce": nonce, "cert_req": True,
    }).dump()


def ask(url, request, seconds):
    """The server's reply bytes, or raises a refusal with why there are none."""
    context = ssl.create_default_context(cafile=SYSTEM_CA_BUNDLE) if url.lower().startswith("https://") else None
    req = urllib.request.Request(url, data=request, headers={"Content-Type": "application/timestamp-query"})
    deadline = time.monotonic() + seconds
    try:
        with urllib.request.urlopen(req, timeout=seconds, context=context) as reply:
            body = b""
            while True:
                if time.monotonic() > deadline:
                    raise socket.timeout()
                chunk = reply.read(65536)
                if not chunk:
                    return body
                body += chunk
    except (socket.timeout, TimeoutError):
        raise refused(f"no answer within {seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)")
    except urllib.error.HTTPError as e:
        raise refused(f"HTTP request failed: status {e.code} {e.reason}")
    except urllib.error.URLError as e:
        reason = e.reason
        if isinstance(reason, (socket.timeout, TimeoutError)):
            raise refused(f"no answer within {seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)")
        if isinstance(reason, ssl.SSLCertVerificationError):
            text = "certificate verify failed"
        elif isinstance(reason, ConnectionRefusedError):
            text = "Connection refused"
        else:
            text = getattr(reason, "strerror", None) or str(reason)
        raise refused(f"HTTP request failed: {text}")
    except (OSError, ValueError) as e:
        raise refused(f"HTTP request failed: {e}")


def token_of(reply):
    try:
        resp = tsp.TimeStampResp.load(reply, strict=True)
        status = resp["status"]["status"].native
    except (ValueError, TypeError, KeyError):
        raise refused("its reply is not an RFC 3161 time-stamp response")
    if status not in ("granted", "granted_with_mods"):
        text = resp["status"]["status_string"].native
        raise refused(f"it refused the request ({status}{': ' + ' '.join(text) if text else ''})")
    token = resp["time_stamp_token"]
    if token.contents is None or not token.dump():
        raise refused("its reply is granted but holds no time-stamp token")
    return token.dump()


def der_elements(body):
    """The DER elements one after another in body."""
    i = 0
    while i < len(body):
        n = pe.der_length(body[i:])
        yield body[i:i + n]
        i += n


def der_inner(element):
    first = element[1]
    return element[2 + (first & 0x7F if first & 0x80 else 0):]


def der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def with_stamp(signature, token):
    """The signature (DER) with the token (DER) as its signer's RFC 3161
    attribute. Spliced in: every byte the signature signs stays as it was."""
    info = list(der_elements(der_inner(signature)))          # contentType, [0] content
    signed_data = list(der_elements(der_inner(der_inner(info[1]))))
    signer_infos = list(der_elements(der_inner(signed_data[-1])))
    if len(signer_infos) != 1:
        raise ValueError(f"the signature has {len(signer_infos)} signers, not one")
    fields = list(der_elements(der_inner(signer_infos[0])))
    kept = []
    if fields[-1][0] == 0xA1:  # [1] unsignedAttrs already there: all but an older time stamp stay
        oid = core.ObjectIdentifier(RFC3161_TOKEN).dump()
        kept = [a for a in der_elements(der_inner(fields.pop())) if not der_inner(a).startswith(oid)]
    attribute = der(0x30, core.ObjectIdentifier(RFC3161_TOKEN).dump() + der(0x31, token))
    fields.append(der(0xA1, b"".join(kept + [attribute])))
    signed_data[-1] = der(0x31, der(0x30, b"".join(fields)))
    content = der(0xA0, der(0x30, b"".join(signed_data)))
    return der(0x30, info[0] + content)


class Stamper:
    def __init__(self, tools, sign_trust, timestamp_trust, seconds, workdir):
        self.tools = tools
        self.sign_trust = sign_trust
        self.timestamp_trust = timestamp_trust
        self.seconds = seconds
        self.sign_roots = write_pem(sign_trust.roots, os.path.join(workdir, "sign-roots.pem"))
        self.timestamp_roots = write_pem(timestamp_trust.roots, os.path.join(workdir, "timestamp-roots.pem"))

    def stamp(self, url, unstamped, candidate):
        """Asks one server; returns None when its answer holds, else the reason in a few words."""
        with open(unstamped, "rb") as f:
            image = pe.parse(f.read())
        der = pe.signature_blob(image)
        signature_value = cms.ContentInfo.load(der)["content"]["signer_infos"][0]["signature"].native
        nonce = secrets.randbits(63) | 1 << 62
        try:
            token = token_of(ask(url, stamp_request(signature_value, nonce), self.seconds))
            stamped = pe.with_signature(image, with_stamp(der, token))
            judge_image(stamped, self.sign_trust, self.timestamp_trust, nonce=nonce, at_signing=True)
        except KitError as e:
            if e.kind not in (Kind.REFUSED, Kind.UNREADABLE):
                raise
            # What the judge says of the one signature a step signs is told without which.
            return str(e.about(None))
        except ValueError as e:
            return f"its time stamp cannot be used: {e}"
        with open(candidate, "wb") as f:
            f.write(stamped)
        said = second_opinion(self.tools, candidate, self.sign_roots, self.timestamp_roots, 1)
        return said


def unstamped_problem(path, sign_trust):
    """Why the signature osslsigncode made does not hold, or None."""
    with open(path, "rb") as f:
        image = pe.parse(f.read())
    try:
        sig = read_signatures(pe.signature_blob(image), lambda alg: pe.authenticode_digest(image, alg))[0]
    except KitError as e:
        if e.kind is not Kind.UNREADABLE:
            raise
        return str(e)
    if sig.problems:
        return sig.problems[0]
    try:
        judge_signer(sig.signer, sig.certificates, sign_trust, time.time(), what="the signer's certificate")
    except KitError as e:
        if e.kind not in (Kind.REFUSED, Kind.NO_ROOT):
            raise
        return str(e)
    return None


def sign_one(tools, a, stamper, image, shipped, workdir, bad_servers):
    name = os.path.basename(shipped)
    unstamped = os.path.join(workdir, name + ".unstamped")
    stamped = os.path.join(workdir, name + ".stamped")
    sign = ["sign", "-h", "sha256", "-n", os.path.splitext(name)[0]]
    if a.pkcs11_module:
        if a.pkcs11_engine:
            sign += ["-pkcs11engine", a.pkcs11_engine]
        sign += ["-pkcs11module", a.pkcs11_module]
    sign += ["-pkcs11cert" if is_uri(a.cert) else "-certs", a.cert, "-key", a.key]
    if tools.secret:
        sign += ["-readpass", "-"]
    code, out = tools.osslsigncode(*sign, "-in", image, "-out", unstamped, give_secret=True)
    if code != 0 or not os.path.exists(unstamped):
        if "Enter PKCS#11 key PIN" in out:
            why = ("the key asks for its PIN at every signature (CKA_ALWAYS_AUTHENTICATE), "
                   "which an unattended build cannot answer: use another key (PELQUIN_SIGN_KEY)")
        elif "pin incorrect" in out.lower():
            why = "the token refused the PIN in PELQUIN_SIGN_PASS_FILE"
        else:
            why = f"osslsigncode exit code {code}"
        raise KitError(Kind.TOOL_FAILED, f"signing {name} with {a.key} failed: {why} (details: {tools.log_path})")
    # The signature itself is judged before any server is asked: what fails
    # after that is the server's answer.
    reason = unstamped_problem(unstamped, stamper.sign_trust)
    if reason:
        raise KitError(Kind.REFUSED, f"the signature of {name} does not verify against PELQUIN_SIGN_TRUST ({a.sign_trust}): "
                      f"{reason}")

    for url in a.timestamp_url:
        if url in bad_servers:
            continue
        if os.path.exists(stamped):
            os.remove(stamped)
        reason = stamper.stamp(url, unstamped, stamped)
        if reason is None:
            return stamped, url
        bad_servers[url] = reason
        say(f"time-stamp server {url} not used for {name}: {reason}"
            + ("; asking the next one" if any(u not in bad_servers for u in a.timestamp_url) else ""))
    raise KitError(Kind.REFUSED, f"no time-stamp server gave a good answer for {name} (PELQUIN_TIMESTAMP_URL; "
                   f"details: {tools.log_path}):\n"
                   + "\n".join(f"  {url}: {bad_servers[url]}" for url in a.timestamp_url),
                   setting="PELQUIN_TIMESTAMP_URL", log=tools.log_path)


def sign_record(tools, a, workdir, record, leaf):
    """The build record's detached CMS signature (RECORD.p7s), by the key that
    signed the programs, judged as verify-release judges it."""
    out = record + SIGNATURE_SUFFIX
    signer = os.path.join(workdir, "record-signer.pem")
    with open(signer, "wb") as f:
        f.write(leaf.public_bytes(Encoding.PEM))
    cert = token_certificate(tools, a, workdir) if is_uri(a.cert) else a.cert
    _, rest = signer_chain(cert, a.cert)
    args = ["cms", "-sign", "-binary", "-in", record, "-signer", signer, "-md", "sha256", "-nosmimecap",
            "-outform", "DER", "-out", out + ".part"]
    if rest:
        chain = os.path.join(workdir, "record-chain.pem")
        with open(chain, "wb") as f:
            f.write(b"".join(c.public_bytes(Encoding.PEM) for c in rest))
        args += ["-certfile", chain]
    env = None
    if a.pkcs11_module:
        # The token is reached through the pkcs11 engine, set up for this step only.
        engine = a.pkcs11_engine or os.path.join(
            tools.openssl("version", "-e")[1].split('"')[1], "pkcs11.so")
        conf = os.path.join(workdir, "record-engine.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                    f"[pkcs11]\nengine_id = pkcs11\ndynamic_path = {engine}\nMODULE_PATH = {a.pkcs11_module}\n"
                    "init = 0\n")
        env = dict(os.environ, OPENSSL_CONF=conf)
        args += ["-engine", "pkcs11", "-keyform", "engine", "-inkey", a.key]
    else:
        args += ["-inkey", a.key]
    if tools.secret:
        args += ["-passin", "stdin"]
    code, _ = tools.openssl(*args, give_secret=True, env=env)
    if code != 0 or not os.path.exists(out + ".part"):
        raise KitError(Kind.TOOL_FAILED, f"signing the build record {record} with {a.key} failed: openssl cms exit code {code} "
                      f"(details: {tools.log_path})")
    os.replace(out + ".part", out)
    with open(record, "rb") as f:
        data = f.read()
    try:
        check_record_signature(record, data, leaf)
    except KitError as e:
        raise e.told_after("the build record's signature does not hold: ") from None


def sign_all(a):
    os.makedirs(a.work, exist_ok=True)
    # Two builds of one tree at once take turns here; each uses its own temporary folder.
    with open(os.path.join(a.work, "sign.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        outputs = [out for _, out in a.image] + [a.sums] + (
            [a.buildinfo[1], a.buildinfo[1] + SIGNATURE_SUFFIX] if a.buildinfo else [])
        for stale in outputs:
            if os.path.exists(stale):
                os.remove(stale)
        secret = read_secret(a.pass_file, a.key) if a.pass_file else None
        tools = Tools(os.path.join(a.work, "sign.log"), secret)
        workdir = tempfile.mkdtemp(prefix="run-", dir=a.work)
        try:
            leaf, (sign_trust, timestamp_trust), warnings = check_identity(tools, a, workdir, at_configure=False)
            for w in warnings:
                say(f"warning: {w}")
            stamper = Stamper(tools, sign_trust, timestamp_trust, a.timestamp_seconds, workdir)
            bad_servers = {}
            done = [(sign_one(tools, a, stamper, image, out, workdir, bad_servers), out) for image, out in a.image]
            for (stamped, url), out in done:
                os.makedirs(os.path.dirname(out), exist_ok=True)
                os.replace(stamped, out)
                print(f"{ME}: {os.path.basename(out)} signed by {show_name(leaf.subject)}, time-stamped by {url}; "
                      f"its signature verifies against PELQUIN_SIGN_TRUST ({a.sign_trust}) and its time stamp "
                      f"against PELQUIN_TIMESTAMP_TRUST ({a.timestamp_trust})", flush=True)
            shipped = [out for _, out in done]
            if a.buildinfo:
                # The build record, with the signed programs' digests: it ships, and SHA256SUMS covers it.
                buildinfo.write_signed(a.buildinfo[0], shipped, a.buildinfo[1])
                sign_record(tools, a, workdir, a.buildinfo[1], leaf)
                shipped.append(a.buildinfo[1])
            sums = a.sums + ".new"
            with open(sums, "w") as f:
                for out in shipped:
                    with open(out, "rb") as image:
                        f.write(f"{hashlib.sha256(image.read()).hexdigest()}  {os.path.basename(out)}\n")
            os.replace(sums, a.sums)
            hand_off(a, a.signer_chain)
        except KitError:
            for out in outputs:
                if os.path.exists(out):
                    os.remove(out)
            raise
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


def hand_off(a, chain):
    """What the release engineer hands on, printed once the release holds:
    what to publish, what to send out of band (the signer's root, which
    dist/ must never carry, and the signer's fingerprint), and the auditor's
    one command. The root is also written beside dist/, in handoff/."""
    dist = os.path.dirname(a.sums)
    handoff = os.path.join(os.path.dirname(dist), "handoff")
    os.makedirs(handoff, exist_ok=True)
    root = chain[-1]
    root_file = write_pem([root], os.path.join(handoff, "signer-root.pem"))
    signer = show_fingerprint(fingerprint(chain[0]))
    at_commit = ""
    if a.buildinfo:
        at_commit = f" (commit {buildinfo.read(a.buildinfo[1])['commit']})"
    same_trust = os.path.realpath(a.timestamp_trust) == os.path.realpath(a.sign_trust)
    if same_trust:
        timestamp_option = "--timestamp-trust signer-root.pem "
        timestamp_root = "the same root certifies the time-stamping authority"
    elif os.path.realpath(a.timestamp_trust) == os.path.realpath(SYSTEM_CA_BUNDLE):
        timestamp_option = ""
        timestamp_root = (f"the time stamp's root is in the system bundle ({SYSTEM_CA_BUNDLE}), "
                          "the verifier's default")
    else:
        timestamp_option = "--timestamp-trust TIMESTAMP-ROOT.pem "
        timestamp_root = (f"the root of PELQUIN_TIMESTAMP_TRUST ({a.timestamp_trust}) that the time stamp "
                          "reaches, as TIMESTAMP-ROOT.pem")
    lines = [
        f"publish {dist}/ as it is: {', '.join(sorted(os.listdir(dist)))}",
        f"send out of band (never beside dist/): the signer's root {show_name(root.subject)}, "
        f"SHA-256 {show_fingerprint(fingerprint(root))}, written to {root_file}; {timestamp_root}; "
        f"and the signer's SHA-256 fingerprint {signer}",
        f"the auditor runs, in a clone of the source{at_commit}, on the published folder (every program, one "
        f"rebuild): scripts/verify-release.sh --sign-trust signer-root.pem {timestamp_option}--signer {signer} "
        f"{os.path.basename(dist)}",
    ]
    print(f"{ME}: the release holds; hand it on:" + "".join(f"\n  {line}" for line in lines), flush=True)


def configure_check(a):
    """The identity's checks at configure time, before anything is built:
    returns the warnings, or raises the error whose line CMake shows as it is
    (a setting error whole, with its heading; any other under one)."""
    os.makedirs(a.work, exist_ok=True)
    settings.check(a)
    try:
        secret = read_secret(a.pass_file, a.key) if a.pass_file and a.pass_file != "-" else None
        tools = Tools(os.path.join(a.work, "configure-check.log"), secret)
        workdir = tempfile.mkdtemp(prefix="check-", dir=a.work)
        try:
            _, _, warnings = check_identity(tools, a, workdir, at_configure=True)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    except KitError as e:
        raise e.told_after("Signing cannot work with these settings:\n  ") from None
    return warnings


def sign(a):
    """The signing step, once the configured environment has been checked: the settings, then every program."""
    settings.check(a)
    sign_all(a)

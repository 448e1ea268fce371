"""The signing and release tests' one PKI and time-stamp servers, made at
test time in a folder the test gives and removed with it: a throwaway root
with an intermediate, code-signing leaves (good ones and ones the rules
refuse), time-stamping authorities, honest and hostile RFC 3161 servers on the
loopback."""
import http.server
import os
import secrets
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

from asn1crypto import cms, tsp

from pelquin_release import settings
from pelquin_release.timestamp_server import Authority, nonce_of, send_reply
from file_tools import changed_copy, proxy_free, sha256  # noqa: F401 (the suites' one import)

# The signing settings, from the one list that CMake and the kit read.
SIGNING_SETTINGS = tuple(name for name, _ in settings.listed())
SHIPPED = ("PelquinCmd.exe", "pelquin_smoke.exe")

def run(*args, cwd=None, env=None):
    done = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 0, f"{args[0]} {args[1]} failed:\n{done.stdout}{done.stderr}"
    return done.stdout


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def write_secret(path, text):
    """A pass file as its owner alone may read it (mode 0600), which signing asks of one."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


class Pki:
    """A throwaway CA with a time-stamping authority, valid for two days,
    and a second CA that no test installs anywhere."""

    def __init__(self, d):
        self.dir = d
        for ca, name in (("ca", "Pelquin Throwaway CA"), ("other-ca", "Pelquin Untrusted CA")):
            self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key",
                         "-out", f"{ca}.crt", "-subj", f"/CN={name}", "-days", "2",
                         "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.ca = self.path("ca.crt")
        self.openssl("x509", "-in", "ca.crt", "-outform", "DER", "-out", "ca.der")
        self.ca_der = self.path("ca.der")

        # A time-stamping certificate must mark its usage critical.
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
                     "-subj", "/CN=Pelquin Throwaway TSA")
        self.issue("tsa.csr", "tsa.crt", usage="critical,timeStamping")
        # The policy every test authority stamps (the kit's server takes it on its command line).
        self.tsa_policy = "1.3.6.1.4.1.57264.1.1"

        # A key file with a password, as a developer's test identity would be.
        self.password = "file-key-" + secrets.token_hex(8)
        self.pass_file = write_secret(self.path("key.pass"), self.password + "\n")
        self.openssl("req", "-newkey", "rsa:3072", "-passout", f"file:{self.pass_file}", "-keyout", "file.key",
                     "-out", "file.csr", "-subj", "/CN=Pelquin File-Key Signer")
        self.file_key = self.path("file.key")
        self.file_cert = self.chain(self.issue("file.csr", "file.crt"))
        self.file_leaf = self.path("file.crt")

        # Time-stamping certificates that RFC 3161 section 2.3 forbids, and
        # one under the root that no trust holds.
        for name, usage, ca in (("tsa-no-usage", None, "ca"), ("tsa-non-critical", "timeStamping", "ca"),
                                ("tsa-extra-usage", "critical,timeStamping,codeSigning", "ca"),
                                ("tsa-other-root", "critical,timeStamping", "other-ca")):
            self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                         "-subj", f"/CN=Pelquin {name}")
            self.issue(f"{name}.csr", f"{name}.crt", usage=usage, ca=ca)

        # An intermediate CA under the root, as public code-signing CAs hand out.
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter-ca.key", "-out", "inter-ca.csr",
                     "-subj", "/CN=Pelquin Throwaway Intermediate CA")
        write(self.path("inter-ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        self.openssl("x509", "-req", "-in", "inter-ca.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-extfile", "inter-ca.ext", "-out", "inter-ca.crt")

        # Signed under the CA that is never installed.
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.csr",
                     "-subj", "/CN=Pelquin Untrusted Signer")
        self.other_cert = self.chain(self.issue("other.csr", "other.crt", ca="other-ca"), self.path("other-ca.crt"))
        self.other_root = self.path("other-ca.crt")

        # The file key's certificate again, issued by the intermediate, and bundles around it.
        self.inter_leaf = self.issue("file.csr", "inter-leaf.crt", ca="inter-ca")
        self.inter_chain = self.chain(self.inter_leaf, self.path("inter-ca.crt"), name="inter-chain.pem")
        self.inter_and_root = self.bundle(self.path("inter-and-root.pem"), self.path("inter-ca.crt"), self.ca)
        self.tsa_chain = self.bundle(self.path("tsa-chain.pem"), self.path("tsa.crt"), self.ca)
        self.expired_cert = self.chain(self.dated("file.csr", "expired.crt", "20200101000000Z", "20200201000000Z"))

        # Code-signing certificates for the file key that the rules refuse, by case.
        self.refused = {
            "keyUsage without digitalSignature": self.issue("file.csr", "no-ds.crt", key_usage="critical,keyEncipherment"),
            "no extended key usage": self.issue("file.csr", "no-eku.crt", usage=None),
            "SHA-1 signature": self.issue("file.csr", "sha1.crt", digest="sha1"),
            "unknown critical extension": self.issue("file.csr", "unknown-critical.crt",
                                                     extra="1.3.6.1.4.1.57264.99.1=critical,DER:05:00\n"),
        }
        self.refused = {case: self.chain(leaf) for case, leaf in self.refused.items()}
        self.refused["leaf not first"] = self.bundle(self.path("leaf-not-first.pem"), self.ca, self.file_leaf)
        # Keys of their own: too short to sign, and short enough for a warning.
        for bits in (1024, 2048):
            self.openssl("req", "-newkey", f"rsa:{bits}", "-nodes", "-keyout", f"rsa{bits}.key",
                         "-out", f"rsa{bits}.csr", "-subj", f"/CN=Pelquin RSA-{bits} Signer")
            setattr(self, f"rsa{bits}_cert", self.chain(self.issue(f"rsa{bits}.csr", f"rsa{bits}.crt")))
            setattr(self, f"rsa{bits}_key", self.path(f"rsa{bits}.key"))
        # A signer whose name holds a word osslsigncode prints for a bad digest.
        self.openssl("req", "-new", "-key", self.rsa2048_key, "-subj", "/CN=MISMATCH Software", "-out", "mismatch.csr")
        self.mismatch_cert = self.chain(self.issue("mismatch.csr", "mismatch.crt"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args, env=None):
        return run("openssl", *args, cwd=self.dir, env=env)

    def issue(self, csr, out, usage="codeSigning", ca="ca", public_key=None, key_usage="critical,digitalSignature",
              extra="", digest=None):
        """A certificate for the CSR (or for public_key, the CSR giving only
        the subject); each call gives a new serial. usage None: no extended
        key usage; key_usage None: no keyUsage; extra: more extension lines."""
        ext = write(self.path(out + ".ext"), (f"extendedKeyUsage={usage}\n" if usage else "")
                    + (f"keyUsage={key_usage}\n" if key_usage else "") + extra)
        force = ["-force_pubkey", public_key] if public_key else []
        md = [f"-{digest}"] if digest else []
        self.openssl("x509", "-req", "-in", csr, *force, *md, "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                     "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", out)
        return self.path(out)

    def chain(self, leaf, *cas, name=None):
        """The leaf and its CAs in one file, as a CA hands a chain out."""
        out = self.path(name) if name else leaf[:-len(".crt")] + "-chain.pem"
        return self.bundle(out, leaf, *(cas or (self.ca,)))

    def bundle(self, out, *parts):
        with open(out, "w") as f:
            for part in parts:
                with open(part) as p:
                    f.write(p.read())
        return out

    def dated(self, csr, out, start, end):
        """A code-signing certificate valid only from start to end (YYYYMMDDhhmmssZ)."""
        d = self.path("ca-db")
        os.makedirs(os.path.join(d, "new"), exist_ok=True)
        write(os.path.join(d, "index.txt"), "")
        write(os.path.join(d, "serial"), secrets.token_hex(8) + "\n")
        conf = write(os.path.join(d, "ca.cnf"),
                     f"[ca]\ndefault_ca = d\n[d]\ndatabase = {d}/index.txt\nnew_certs_dir = {d}/new\n"
                     f"serial = {d}/serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                     "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = codeSigning\n"
                     "keyUsage = critical,digitalSignature\n")
        self.openssl("ca", "-config", conf, "-batch", "-notext", "-cert", "ca.crt", "-keyfile", "ca.key",
                     "-in", csr, "-out", out, "-startdate", start, "-enddate", end, "-extensions", "ext")
        return self.path(out)


class TimeStampServer(http.server.ThreadingHTTPServer):
    """An RFC 3161 server on the loopback. Honest ("good"), each POST is
    answered by the release kit's throwaway authority (openssl ts -reply)
    with the throwaway TSA; every query's nonce is kept in `nonces`. The hostile kinds
    answer with a granted reply that must not be accepted:
      replay: one reply made at start for another request, for every request;
      other-root: signed by a TSA under the root no trust holds;
      no-usage, non-critical, extra-usage: signed by a TSA certificate RFC 3161
        forbids (openssl ts refuses those, so the token is signed by openssl cms);
      nonce: the honest TSTInfo with another nonce than the request's;
      future: the honest TSTInfo dated two days ahead;
      backdated: dated 2020-01-15 (inside the expired certificate's
        validity), signed by the TSA certificate without extended key usage;
      garbage: random bytes;
      trickle: the honest reply, status line and headers too, sent one byte
        every TRICKLE seconds (minutes in all); `held` gets, per request, the
        seconds from the query read to the client gone (or the last byte sent)."""

    KINDS = ("good", "replay", "other-root", "no-usage", "non-critical", "extra-usage", "nonce", "future",
             "backdated", "garbage", "trickle")
    TRICKLE = 0.5
    # kind: (the certificate that signs the token again, how its TSTInfo is changed)
    RESIGNED = {
        "no-usage": ("tsa-no-usage", None), "non-critical": ("tsa-non-critical", None),
        "extra-usage": ("tsa-extra-usage", None),
        "nonce": ("tsa", lambda t: t.__setitem__("nonce", t["nonce"].native + 1)),
        "future": ("tsa", lambda t: t.__setitem__("gen_time", t["gen_time"].native + timedelta(days=2))),
        "backdated": ("tsa-no-usage",
                      lambda t: t.__setitem__("gen_time", datetime(2020, 1, 15, 12, 0, 0, tzinfo=timezone.utc))),
    }

    def __init__(self, pki, kind="good", tls_cert=None):
        self.pki = pki
        self.kind = kind
        self.requests = 0
        self.nonces = []
        self.held = []
        self.lock = threading.Lock()
        self.workdir = tempfile.mkdtemp(prefix=f"tsa-{kind}-", dir=pki.dir)
        self.authorities = {signer: Authority(pki.path(f"{signer}.crt"), pki.path(f"{signer}.key"), chain,
                                              pki.tsa_policy, self.workdir)
                            for signer, chain in (("tsa", pki.ca), ("tsa-other-root", pki.other_root))}
        super().__init__(("127.0.0.1", 0), TimeStampHandler)
        scheme = "http"
        if tls_cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls_cert)
            self.socket = context.wrap_socket(self.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server_address[1]}/{kind}"
        if kind == "replay":
            with tempfile.TemporaryDirectory() as d:
                data = write(os.path.join(d, "other-file"), secrets.token_hex(64))
                subprocess.run(["openssl", "ts", "-query", "-data", data, "-sha256", "-cert",
                                "-out", os.path.join(d, "q.tsq")], check=True, capture_output=True)
                with open(os.path.join(d, "q.tsq"), "rb") as f:
                    self.replayed = self.reply(f.read(), d)

    def reply(self, query, d):
        """The reply this kind of server gives to the query's bytes, or b"" when it cannot make one."""
        pki = self.pki
        if self.kind in ("good", "replay", "other-root", "trickle"):
            return self.authorities["tsa-other-root" if self.kind == "other-root" else "tsa"].answer(query)
        # The honest TSA's TSTInfo, changed and signed again.
        signer, change = self.RESIGNED[self.kind]
        tst, resigned = (os.path.join(d, n) for n in ("tst.der", "resigned.der"))
        token = self.authorities["tsa"].answer(query, token_only=True)
        if not token:
            return b""
        info = tsp.TSTInfo.load(cms.ContentInfo.load(token)["content"]["encap_content_info"]["content"].contents)
        if change:
            change(info)
        write_bytes(tst, info.dump(force=True))
        if subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-econtent_type",
                           "id-smime-ct-TSTInfo", "-md", "sha256", "-nosmimecap", "-in", tst, "-signer",
                           pki.path(f"{signer}.crt"), "-inkey", pki.path(f"{signer}.key"), "-certfile", pki.ca,
                           "-outform", "DER", "-out", resigned], capture_output=True).returncode != 0:
            return b""
        # TimeStampResp ::= SEQUENCE { status PKIStatusInfo (granted), timeStampToken }
        return der_sequence(der_sequence(b"\x02\x01\x00") + open(resigned, "rb").read())


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def der_sequence(body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return b"\x30" + length + body


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        server = self.server
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        read = time.monotonic()
        with server.lock, tempfile.TemporaryDirectory() as d:
            server.requests += 1
            try:
                server.nonces.append(nonce_of(query))
            except ValueError:
                server.nonces.append(None)
            if server.kind == "garbage":
                reply = os.urandom(512)
            elif server.kind == "replay":
                reply = server.replayed
            else:
                reply = server.reply(query, d)
        if server.kind == "trickle":
            self.trickle(reply, read)
            return
        send_reply(self, reply)

    def trickle(self, reply, read):
        """The whole HTTP response, a byte at a time, until it is sent or the client has gone."""
        self.close_connection = True
        response = (b"HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                    + f"Content-Length: {len(reply)}\r\n\r\n".encode() + reply)
        try:
            for i in range(len(response)):
                self.wfile.write(response[i:i + 1])
                time.sleep(self.server.TRICKLE)
        except OSError:
            pass  # the client closed the connection: a write after that fails
        self.server.held.append(time.monotonic() - read)

    def log_message(self, *args):
        pass


class Serving:
    """Servers running on threads of their own, stopped and closed at the end."""

    def __init__(self):
        self.servers = []

    def start(self, server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


class SilentServer:
    """A loopback port whose connections the kernel accepts and nobody ever answers."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}/silent"

    def close(self):
        self.socket.close()


def refused_url():
    """A loopback URL nobody listens on: its port was bound, then closed."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/tsa"


def file_key_settings(pki, tsa, **extra):
    settings = {
        "PELQUIN_SIGN_KEY": pki.file_key,
        "PELQUIN_SIGN_CERT": pki.file_cert,
        "PELQUIN_SIGN_PASS_FILE": pki.pass_file,
        "PELQUIN_TIMESTAMP_URL": tsa.url,
        "PELQUIN_SIGN_TRUST": pki.ca,
        "PELQUIN_TIMESTAMP_TRUST": pki.ca,
    }
    settings.update(extra)
    return settings



"""What the signing tests make and run: the throwaway CA and time-stamping
authority, the RFC 3161 server on the loopback, the token, build trees of
the clean checkout, and osslsigncode's verdict read by its lines."""
import http.server
import os
import secrets
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# Debian puts the engine in the machine's own multiarch folder.
MULTIARCH = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True, check=True).stdout.strip()
PKCS11_ENGINE = f"/usr/lib/{MULTIARCH}/engines-3/pkcs11.so"
TOKEN_LABEL = "pelquin-sign"
KEY_LABEL = "code-sign"
KEY_URI = f"pkcs11:token={TOKEN_LABEL};object={KEY_LABEL};type=private"
CERT_URI = f"pkcs11:token={TOKEN_LABEL};object={KEY_LABEL};type=cert"
SIGNING_SETTINGS = ("PELQUIN_SIGN_CERT", "PELQUIN_SIGN_KEY", "PELQUIN_SIGN_PASS_FILE", "PELQUIN_PKCS11_MODULE",
                    "PELQUIN_PKCS11_ENGINE", "PELQUIN_TIMESTAMP_URL", "PELQUIN_SIGN_TRUST")


def run(*args, cwd=None, env=None):
    done = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 0, f"{args[0]} {args[1]} failed:\n{done.stdout}{done.stderr}"
    return done.stdout


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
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
        write(self.path("tsa.cnf"),
              "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
              f"serial = {self.path('tsa.serial')}\nsigner_digest = sha256\n"
              "default_policy = 1.3.6.1.4.1.57264.1.1\ndigests = sha256, sha384, sha512\n"
              "accuracy = secs:1\ness_cert_id_alg = sha256\n")

        # A key file with a password, as a developer's test identity would be.
        self.password = "file-key-" + secrets.token_hex(8)
        self.pass_file = write(self.path("key.pass"), self.password + "\n")
        self.openssl("req", "-newkey", "rsa:3072", "-passout", f"file:{self.pass_file}", "-keyout", "file.key",
                     "-out", "file.csr", "-subj", "/CN=Pelquin File-Key Signer")
        self.file_key = self.path("file.key")
        self.file_cert = self.chain(self.issue("file.csr", "file.crt"))

        # Signed under the CA that is never installed.
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.csr",
                     "-subj", "/CN=Pelquin Untrusted Signer")
        self.other_cert = self.chain(self.issue("other.csr", "other.crt", ca="other-ca"), self.path("other-ca.crt"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args, env=None):
        return run("openssl", *args, cwd=self.dir, env=env)

    def issue(self, csr, out, usage="codeSigning", ca="ca", public_key=None):
        """A certificate for the CSR (or for public_key, the CSR giving only
        the subject); each call gives a new serial."""
        ext = write(self.path(out + ".ext"), f"extendedKeyUsage={usage}\nkeyUsage=critical,digitalSignature\n")
        force = ["-force_pubkey", public_key] if public_key else []
        self.openssl("x509", "-req", "-in", csr, *force, "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                     "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", out)
        return self.path(out)

    def chain(self, leaf, ca=None):
        """The leaf and its CA in one file, as a CA hands a chain out."""
        out = leaf[:-len(".crt")] + "-chain.pem"
        with open(out, "w") as f:
            for part in (leaf, ca or self.ca):
                with open(part) as p:
                    f.write(p.read())
        return out


class TimeStampServer(http.server.ThreadingHTTPServer):
    """An RFC 3161 server on the loopback: each POST is answered by
    `openssl ts -reply` with the throwaway TSA."""

    def __init__(self, pki):
        self.pki = pki
        self.requests = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), TimeStampHandler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}/tsa"


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        server, pki = self.server, self.server.pki
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with server.lock, tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "query.tsq"), "wb") as f:
                f.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", pki.path("tsa.cnf"),
                                   "-queryfile", os.path.join(d, "query.tsq"), "-inkey", pki.path("tsa.key"),
                                   "-signer", pki.path("tsa.crt"), "-chain", pki.ca,
                                   "-out", os.path.join(d, "reply.tsr")], capture_output=True)
            reply = open(os.path.join(d, "reply.tsr"), "rb").read() if done.returncode == 0 else b""
            server.requests += 1
        if not reply:
            self.send_error(500, "openssl ts -reply failed")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def refused_url():
    """A loopback URL nobody listens on: its port was bound, then closed."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/tsa"


@dataclass
class Token:
    dir: str
    env: dict
    pin: str
    so_pin: str
    pin_file: str
    cert: str = ""
    csr: str = ""
    engine_conf: str = ""

    def tool(self, *args, login=True, check=True):
        login_args = ["--login", "--pin", "env:PELQUIN_USER_PIN"] if login else []
        done = subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", TOKEN_LABEL,
                               *login_args, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        assert not check or done.returncode == 0, done.stdout + done.stderr
        return done


@dataclass
class Build:
    """A build tree of the clean checkout, configured with signing settings."""
    tree: str
    name: str
    env: dict
    log: list = field(default_factory=list)

    @property
    def dir(self):
        return os.path.join(self.tree, "build", self.name)

    @property
    def shipped(self):
        return os.path.join(self.dir, "dist", "PelquinCmd.exe")

    def _run(self, args, stdin_text=None):
        # A session of its own: no terminal to fall back on, as on a build machine.
        done = subprocess.run(args, cwd=self.tree, env=self.env, capture_output=True, text=True,
                              input=stdin_text, stdin=None if stdin_text is not None else subprocess.DEVNULL,
                              start_new_session=True)
        self.log.append(done.stdout + done.stderr)
        return done

    def configure(self, settings):
        """Every signing setting is stated, so earlier ones never linger."""
        values = {name: "" for name in SIGNING_SETTINGS}
        values["PELQUIN_SIGN_TRUST"] = "/etc/ssl/certs/ca-certificates.crt"
        values.update(settings)
        return self._run(["cmake", "--preset", "win32", "-B", self.dir, "-DBUILD_TESTING=OFF",
                          *(f"-D{k}={v}" for k, v in values.items())])

    def build(self, stdin_text=None):
        started = time.monotonic()
        done = self._run(["cmake", "--build", self.dir, "--target", "PelquinCmd_dist"], stdin_text)
        done.seconds = time.monotonic() - started
        return done


def build_env(token):
    env = dict(token.env)
    for var in ("PELQUIN_USER_PIN", "PELQUIN_SO_PIN"):  # the build gets the PIN from its pass file only
        env.pop(var)
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(var, None)
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def token_settings(pki, token, tsa, **extra):
    """A release engineer's token configuration; the first time-stamp server is down."""
    settings = {
        "PELQUIN_SIGN_KEY": KEY_URI,
        "PELQUIN_PKCS11_MODULE": SOFTHSM_MODULE,
        "PELQUIN_SIGN_CERT": token.cert,
        "PELQUIN_SIGN_PASS_FILE": token.pin_file,
        "PELQUIN_TIMESTAMP_URL": f"{refused_url()};{tsa.url}",
        "PELQUIN_SIGN_TRUST": pki.ca,
    }
    settings.update(extra)
    return settings


def file_key_settings(pki, tsa, **extra):
    settings = {
        "PELQUIN_SIGN_KEY": pki.file_key,
        "PELQUIN_SIGN_CERT": pki.file_cert,
        "PELQUIN_SIGN_PASS_FILE": pki.pass_file,
        "PELQUIN_TIMESTAMP_URL": tsa.url,
        "PELQUIN_SIGN_TRUST": pki.ca,
    }
    settings.update(extra)
    return settings


@dataclass
class SignedBuild:
    build: Build
    configured: subprocess.CompletedProcess
    built: subprocess.CompletedProcess
    settings: dict
    stamp_requests: int


def verify(path, ca):
    """osslsigncode's own verdict, by its lines: its exit code is 0 even when the time stamp fails."""
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return [line.strip() for line in done.stdout.splitlines()], done.stdout + done.stderr


def signer_serial(lines):
    """The serial of the signer's certificate, as osslsigncode verify shows it."""
    start = lines.index("Signer's certificate:")
    return next(line.split(":", 1)[1].strip() for line in lines[start:] if line.startswith("Serial :"))

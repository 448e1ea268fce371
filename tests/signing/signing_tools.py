"""What the signing tests make and run beyond the shared PKI
(tests/support/signing_pki.py): the token, release trees of the clean
checkout, and osslsigncode's verdict read by its lines."""
import os
import subprocess
import time
from dataclasses import dataclass, field

from signing_pki import SHIPPED, SIGNING_SETTINGS, proxy_free, refused_url  # noqa: F401 (shared names)

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# Debian puts the engine in the machine's own multiarch folder.
MULTIARCH = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True, check=True).stdout.strip()
PKCS11_ENGINE = f"/usr/lib/{MULTIARCH}/engines-3/pkcs11.so"
TOKEN_LABEL = "pelquin-sign"
KEY_LABEL = "code-sign"
KEY_URI = f"pkcs11:token={TOKEN_LABEL};object={KEY_LABEL};type=private"
CERT_URI = f"pkcs11:token={TOKEN_LABEL};object={KEY_LABEL};type=cert"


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
    """A release tree of the clean checkout, configured with signing settings."""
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

    @property
    def dist(self):
        return os.path.join(self.dir, "dist")

    def _run(self, args, stdin_text=None, env=None, timeout=None):
        # A session of its own: no terminal to fall back on, as on a build machine.
        # The time limit stops a build that would hang (the test then fails),
        # and everything the build started goes with it.
        p = subprocess.Popen(args, cwd=self.tree, env=env or self.env, text=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.PIPE if stdin_text is not None
                             else subprocess.DEVNULL, start_new_session=True)
        try:
            out, err = p.communicate(stdin_text, timeout=timeout or 300)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.communicate()
            raise AssertionError(f"{' '.join(args[:3])} did not end within {timeout or 300} s")
        done = subprocess.CompletedProcess(args, p.returncode, out, err)
        self.log.append(done.stdout + done.stderr)
        return done

    def configure(self, settings):
        """Every signing setting is stated, so earlier ones never linger."""
        values = {name: "" for name in SIGNING_SETTINGS}
        values.update(settings)
        return self._run(["cmake", "--preset", "release", "-B", self.dir,
                          *(f"-D{k}={v}" for k, v in values.items())])

    def build(self, stdin_text=None, env=None, timeout=None):
        started = time.monotonic()
        done = self._run(["cmake", "--build", self.dir, "--target", "PelquinCmd_dist"], stdin_text, env, timeout)
        done.seconds = time.monotonic() - started
        return done


def build_env(token):
    env = proxy_free(token.env)
    for var in ("PELQUIN_USER_PIN", "PELQUIN_SO_PIN"):  # the build gets the PIN from its pass file only
        env.pop(var)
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
        "PELQUIN_TIMESTAMP_TRUST": pki.ca,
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


def verify(path, ca, timestamp_ca=None):
    """osslsigncode's own verdict, by its lines: its exit code is 0 even when the time stamp fails."""
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", timestamp_ca or ca, "-in", path],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return [line.strip() for line in done.stdout.splitlines()], done.stdout + done.stderr


def signer_serial(lines):
    """The serial of the signer's certificate, as osslsigncode verify shows it."""
    start = lines.index("Signer's certificate:")
    return next(line.split(":", 1)[1].strip() for line in lines[start:] if line.startswith("Serial :"))

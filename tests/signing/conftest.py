"""Throwaway signing material for the signing tests, made at test time in
temp folders and removed afterwards: a CA with a time-stamping authority and
an RFC 3161 server for it on the loopback, a SoftHSM2 token whose key never
leaves it, a clean checkout of the tree, and a build of it signed with the
token's key through the build's own settings."""
import os
import secrets
import subprocess
import tempfile

import pytest

from clean_checkout import checkout
from signing_pki import Pki, Serving, SilentServer, TimeStampServer, run, write, write_secret
from signing_tools import (KEY_LABEL, KEY_URI, PKCS11_ENGINE, SOFTHSM_MODULE, TOKEN_LABEL, Build, SignedBuild, Token,
                           build_env, token_settings)


@pytest.fixture(scope="session")
def image_path():
    """The tree's own unsigned image."""
    return os.environ["PELQUIN_IMAGE"]


@pytest.fixture(scope="session")
def pki():
    with tempfile.TemporaryDirectory(prefix="pelquin-pki-") as d:
        yield Pki(d)


@pytest.fixture(scope="session")
def serving():
    s = Serving()
    yield s
    s.close()


@pytest.fixture(scope="session")
def tsa(pki, serving):
    """The honest time-stamp server."""
    return serving.start(TimeStampServer(pki))


@pytest.fixture(scope="session")
def hostile(pki, serving):
    """One time-stamp server of each hostile kind, by kind."""
    return {kind: serving.start(TimeStampServer(pki, kind)) for kind in TimeStampServer.KINDS if kind != "good"}


@pytest.fixture(scope="session")
def silent():
    server = SilentServer()
    yield server
    server.close()


@pytest.fixture(scope="session")
def https_tsa(pki, serving):
    """The honest server behind TLS with a certificate of the throwaway CA, which no system bundle holds."""
    pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tls.key", "-out", "tls.csr", "-subj", "/CN=127.0.0.1")
    write(pki.path("tls.ext"), "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    pki.openssl("x509", "-req", "-in", "tls.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "tls.ext", "-out", "tls.crt")
    return serving.start(TimeStampServer(pki, tls_cert=(pki.path("tls.crt"), pki.path("tls.key"))))


@pytest.fixture(scope="session")
def token(pki):
    """A SoftHSM2 token in a folder of its own, holding an RSA key made
    inside it and a certificate for that key from the throwaway CA."""
    with tempfile.TemporaryDirectory(prefix="pelquin-token-") as d:
        os.mkdir(os.path.join(d, "tokens"))
        conf = write(os.path.join(d, "softhsm2.conf"),
                     f"directories.tokendir = {d}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
        pin, so_pin = "user-" + secrets.token_hex(8), "so-" + secrets.token_hex(8)
        # pkcs11-tool reads the PINs from these variables (env:VAR), not its command line.
        env = dict(os.environ, SOFTHSM2_CONF=conf, PELQUIN_USER_PIN=pin, PELQUIN_SO_PIN=so_pin)
        t = Token(d, env, pin, so_pin, write_secret(os.path.join(d, "pin.txt"), pin + "\n"))
        subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--slot-index", "0", "--init-token",
                        "--label", TOKEN_LABEL, "--so-pin", "env:PELQUIN_SO_PIN"],
                       env=env, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        t.tool("--login", "--login-type", "so", "--so-pin", "env:PELQUIN_SO_PIN", "--init-pin",
               "--new-pin", "env:PELQUIN_USER_PIN", login=False)
        t.tool("--keypairgen", "--key-type", "rsa:3072", "--id", "01", "--label", KEY_LABEL, "--usage-sign")

        # The CSR is signed inside the token through the pkcs11 engine; that
        # engine setup is for this step only (it breaks osslsigncode's own).
        t.engine_conf = write(os.path.join(d, "openssl-engine.cnf"),
                            "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                            f"[pkcs11]\nengine_id = pkcs11\ndynamic_path = {PKCS11_ENGINE}\n"
                            f"MODULE_PATH = {SOFTHSM_MODULE}\ninit = 0\n"
                            "[req]\ndistinguished_name = dn\n[dn]\n")
        t.csr = os.path.join(d, "token.csr")
        run("openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key", KEY_URI,
            "-passin", f"file:{t.pin_file}", "-subj", "/CN=Pelquin Token Signer", "-out", t.csr,
            env=dict(env, OPENSSL_CONF=t.engine_conf))
        leaf = pki.issue(t.csr, "token.crt")
        t.cert = pki.chain(leaf)
        pki.openssl("x509", "-in", leaf, "-outform", "DER", "-out", "token.der")
        t.tool("--write-object", pki.path("token.der"), "--type", "cert", "--id", "01", "--label", KEY_LABEL)
        yield t


@pytest.fixture(scope="session")
def tree():
    """One clean checkout for every signed build; each build has its own tree in it."""
    with tempfile.TemporaryDirectory(prefix="pelquin-signing-") as d:
        yield checkout(os.path.join(d, "src"), commit=True)


@pytest.fixture(scope="session")
def new_build(tree, token):
    """A new build tree in the one checkout; each gets a name of its own."""
    made = []

    def make(label):
        made.append(label)
        return Build(tree, f"{len(made):02d}-{label}", build_env(token))
    return make


@pytest.fixture(scope="session")
def token_build(pki, token, tsa, new_build):
    """The image signed with the key in the token, through the build's own settings."""
    b = new_build("token")
    settings = token_settings(pki, token, tsa)
    configured = b.configure(settings)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    before = tsa.requests
    built = b.build()
    assert built.returncode == 0, built.stdout + built.stderr
    print(f"token build: cmake --build took {built.seconds:.2f} s")
    return SignedBuild(b, configured, built, settings, tsa.requests - before)

"""Signing settings checked at configure time: a half-given identity stops
the configure with a message that names what is missing, and a complete one
reaches the signing step whole (a PKCS#11 URI's `;` included). One throwaway
build tree is configured again for each case, every setting stated."""
import os
import re
import subprocess
import tempfile

import pytest

from signing_tools import KEY_URI, PKCS11_ENGINE, SIGNING_SETTINGS, SOFTHSM_MODULE

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
URL = "http://127.0.0.1:9/tsa"


@pytest.fixture(scope="module")
def workdir():
    """Stand-in files (configure only checks they are there) and the build tree."""
    with tempfile.TemporaryDirectory(prefix="pelquin-settings-") as d:
        for name in ("cert.pem", "key.pem", "pass.txt", "trust.pem"):
            with open(os.path.join(d, name), "w") as f:
                f.write("placeholder\n")
        yield d


def configure(workdir, **settings):
    values = {name: "" for name in SIGNING_SETTINGS}
    values["PELQUIN_SIGN_TRUST"] = f"{workdir}/trust.pem"
    values.update({k: v.format(d=workdir) for k, v in settings.items()})
    done = subprocess.run(["cmake", "--preset", "win32", "-B", os.path.join(workdir, "build"),
                           "-DBUILD_TESTING=OFF", *(f"-D{k}={v}" for k, v in values.items())],
                          cwd=SOURCE, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


FILES = dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_SIGN_KEY="{d}/key.pem")
TOKEN = dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_SIGN_KEY=KEY_URI, PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE,
             PELQUIN_SIGN_PASS_FILE="{d}/pass.txt")

# (case, settings, what the message must name)
REFUSED = [
    ("certificate without a key", dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_KEY is not set"]),
    ("key without a certificate", dict(PELQUIN_SIGN_KEY="{d}/key.pem", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_CERT is not set"]),
    ("token key without a certificate", dict(TOKEN, PELQUIN_SIGN_CERT="", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_CERT is not set"]),
    ("signing without a time stamp", dict(FILES), ["PELQUIN_TIMESTAMP_URL is not set"]),
    ("time stamp without an identity", dict(PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_KEY is not set", "PELQUIN_SIGN_CERT is not set"]),
    ("pass file without an identity", dict(PELQUIN_SIGN_PASS_FILE="{d}/pass.txt"),
     ["PELQUIN_SIGN_KEY is not set", "PELQUIN_SIGN_CERT is not set", "PELQUIN_TIMESTAMP_URL is not set"]),
    ("module without a token key", dict(FILES, PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE, PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_PKCS11_MODULE is set but PELQUIN_SIGN_KEY is not a pkcs11: URI"]),
    ("token key without a module", dict(TOKEN, PELQUIN_PKCS11_MODULE="", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_PKCS11_MODULE is not set"]),
    ("token certificate with a key file",
     dict(FILES, PELQUIN_SIGN_CERT="pkcs11:token=t;object=o;type=cert", PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE,
          PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_CERT is a pkcs11: URI but PELQUIN_SIGN_KEY is not"]),
    ("token key without its PIN", dict(TOKEN, PELQUIN_SIGN_PASS_FILE="", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_PASS_FILE is not set"]),
    ("engine without a module", dict(FILES, PELQUIN_PKCS11_ENGINE=PKCS11_ENGINE, PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_PKCS11_ENGINE is set but PELQUIN_PKCS11_MODULE is not"]),
    ("engine not named pkcs11.so",
     dict(TOKEN, PELQUIN_PKCS11_ENGINE=os.path.join(os.path.dirname(PKCS11_ENGINE), "libpkcs11.so"),
          PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_PKCS11_ENGINE must name a file called pkcs11.so"]),
    ("key file that is not there", dict(FILES, PELQUIN_SIGN_KEY="{d}/gone.pem", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_KEY: there is no file"]),
    ("relative certificate path", dict(FILES, PELQUIN_SIGN_CERT="cert.pem", PELQUIN_TIMESTAMP_URL=URL),
     ["PELQUIN_SIGN_CERT must be an absolute path"]),
    ("trust bundle that is not there",
     dict(FILES, PELQUIN_TIMESTAMP_URL=URL, PELQUIN_SIGN_TRUST="{d}/no-bundle.pem"),
     ["PELQUIN_SIGN_TRUST: there is no file"]),
    ("time-stamp URL that is not HTTP", dict(FILES, PELQUIN_TIMESTAMP_URL=f"{URL};ftp://127.0.0.1/tsa"),
     ["'ftp://127.0.0.1/tsa' is not an http:// or https:// URL"]),
]


@pytest.mark.parametrize("settings,named", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_half_given_identity_stops_the_configure(workdir, settings, named):
    code, out = configure(workdir, **settings)
    assert code != 0, out
    assert "Signing is not fully configured" in out, out
    for text in named:
        assert text in out, out


def test_pin_in_the_uri_is_refused_and_not_kept(workdir):
    pin = "7305196"
    code, out = configure(workdir, **dict(TOKEN, PELQUIN_SIGN_KEY=KEY_URI + f";pin-value={pin}",
                                          PELQUIN_TIMESTAMP_URL=URL))
    assert code != 0 and "holds the PIN (pin-value=)" in out, out
    assert pin not in out
    with open(os.path.join(workdir, "build", "CMakeCache.txt")) as f:
        assert pin not in f.read()


def test_without_any_setting_the_image_is_shipped_unsigned_and_the_build_says_so(workdir):
    code, out = configure(workdir)
    assert code == 0, out
    assert "dist/PelquinCmd.exe will be unsigned" in out
    with open(os.path.join(workdir, "build", "build.ninja")) as f:
        assert "dist/PelquinCmd.exe is UNSIGNED" in f.read()


def sign_edge(workdir):
    """The build.ninja edge that makes dist/PelquinCmd.exe, and its pool."""
    with open(os.path.join(workdir, "build", "build.ninja")) as f:
        text = f.read()
    edge = re.search(r"^build [^\n]*dist/PelquinCmd\.exe: CUSTOM_COMMAND.*?(?=^build |\Z)", text, re.S | re.M)
    assert edge, "no edge makes dist/PelquinCmd.exe"
    return edge.group(0)


def test_token_uri_reaches_the_signing_step_as_one_argument(workdir):
    code, out = configure(workdir, **dict(TOKEN, PELQUIN_TIMESTAMP_URL=f"{URL};http://127.0.0.2/tsa"))
    assert code == 0, out
    with open(os.path.join(workdir, "build", "CMakeCache.txt")) as f:
        assert f"PELQUIN_SIGN_KEY:STRING={KEY_URI}\n" in f.read()
    edge = sign_edge(workdir)
    assert f'--key "{KEY_URI}"' in edge, edge
    assert f"--timestamp-url {URL} --timestamp-url http://127.0.0.2/tsa" in edge, edge
    assert "pool = console" not in edge


def test_pin_from_standard_input_gives_the_signing_step_the_terminal(workdir):
    code, out = configure(workdir, **dict(TOKEN, PELQUIN_SIGN_PASS_FILE="-", PELQUIN_TIMESTAMP_URL=URL))
    assert code == 0, out
    edge = sign_edge(workdir)
    assert "--pass-file -" in edge and "pool = console" in edge, edge

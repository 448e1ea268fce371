"""Signing settings checked at configure time: only the release tree takes
them, a half-given identity stops the configure with a message that names
what is missing, and a complete one (given with -D or in the environment)
reaches the signing step whole (a PKCS#11 URI's `;` included). One throwaway
build tree is configured again for each case, every setting stated."""
import os
import re
import subprocess
import tempfile

import pytest

from pelquin_release import settings as kit_settings
from signing_tools import KEY_URI, PKCS11_ENGINE, SIGNING_SETTINGS, SOFTHSM_MODULE

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
URL = "http://127.0.0.1:9/tsa"


@pytest.fixture(scope="module")
def workdir():
    """Stand-in files (configure only checks they are there) and the build tree."""
    with tempfile.TemporaryDirectory(prefix="pelquin-settings-") as d:
        # The key and the pass file are their owner's alone; the others' copies are not.
        for name, mode in (("cert.pem", 0o644), ("key.pem", 0o600), ("pass.txt", 0o600), ("trust.pem", 0o644),
                           ("key-0644.pem", 0o644), ("key-0640.pem", 0o640), ("pass-0604.txt", 0o604),
                           ("pass-0660.txt", 0o660)):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("placeholder\n")
            os.chmod(path, mode)
        yield d


def configure(workdir, preset="release", env=None, **settings):
    # The test tree is configured with only what the case gives.
    values = {name: "" for name in SIGNING_SETTINGS} if preset == "release" else {}
    if preset == "release":
        values["PELQUIN_SIGN_TRUST"] = f"{workdir}/trust.pem"
    values.update({k: v.format(d=workdir) for k, v in settings.items()})
    done = subprocess.run(["cmake", "--preset", preset, "-B", os.path.join(workdir, "build-" + preset),
                           "-DBUILD_TESTING=OFF", *(f"-D{k}={v}" for k, v in values.items())],
                          cwd=SOURCE, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **{k: v.format(d=workdir) for k, v in (env or {}).items()}))
    return done.returncode, done.stdout + done.stderr


def complete(pki, **settings):
    """A complete identity whose files hold up to configure's checks (a token's key is checked when the build runs)."""
    values = dict(TOKEN, PELQUIN_SIGN_CERT=pki.file_cert, PELQUIN_SIGN_TRUST=pki.ca, PELQUIN_TIMESTAMP_TRUST=pki.ca,
                  PELQUIN_TIMESTAMP_URL=URL)
    values.update(settings)
    return values


FILES = dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_SIGN_KEY="{d}/key.pem")
TOKEN = dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_SIGN_KEY=KEY_URI, PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE,
             PELQUIN_SIGN_PASS_FILE="{d}/pass.txt")

# (settings, what the message must name)
REFUSED = [
    pytest.param(dict(PELQUIN_SIGN_CERT="{d}/cert.pem", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_KEY is not set"], id="certificate without a key"),
    pytest.param(dict(PELQUIN_SIGN_KEY="{d}/key.pem", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_CERT is not set"], id="key without a certificate"),
    pytest.param(dict(TOKEN, PELQUIN_SIGN_CERT="", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_CERT is not set"], id="token key without a certificate"),
    pytest.param(dict(FILES), ["PELQUIN_TIMESTAMP_URL is not set"], id="signing without a time stamp"),
    pytest.param(dict(PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_KEY is not set", "PELQUIN_SIGN_CERT is not set"], id="time stamp without an identity"),
    pytest.param(dict(PELQUIN_SIGN_PASS_FILE="{d}/pass.txt"),
                 ["PELQUIN_SIGN_KEY is not set", "PELQUIN_SIGN_CERT is not set", "PELQUIN_TIMESTAMP_URL is not set"],
                 id="pass file without an identity"),
    pytest.param(dict(FILES, PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE, PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_PKCS11_MODULE is set but PELQUIN_SIGN_KEY is not a pkcs11: URI"],
                 id="module without a token key"),
    pytest.param(dict(TOKEN, PELQUIN_PKCS11_MODULE="", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_PKCS11_MODULE is not set"], id="token key without a module"),
    pytest.param(dict(FILES, PELQUIN_SIGN_CERT="pkcs11:token=t;object=o;type=cert", PELQUIN_PKCS11_MODULE=SOFTHSM_MODULE,
                      PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_CERT is a pkcs11: URI but PELQUIN_SIGN_KEY is not"],
                 id="token certificate with a key file"),
    pytest.param(dict(TOKEN, PELQUIN_SIGN_PASS_FILE="", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_PASS_FILE is not set"], id="token key without its PIN"),
    pytest.param(dict(FILES, PELQUIN_PKCS11_ENGINE=PKCS11_ENGINE, PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_PKCS11_ENGINE is set but PELQUIN_PKCS11_MODULE is not"], id="engine without a module"),
]


@pytest.mark.parametrize("settings,named", REFUSED)
def test_half_given_identity_stops_the_configure(workdir, settings, named):
    code, out = configure(workdir, **settings)
    assert code != 0, out
    assert "Signing is not fully configured" in out, out
    for text in named:
        assert text in out, out


# (settings, what the message must name): each setting is given, in a form that cannot work.
UNUSABLE = [
    pytest.param(dict(TOKEN, PELQUIN_PKCS11_ENGINE=os.path.join(os.path.dirname(PKCS11_ENGINE), "libpkcs11.so"),
                      PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_PKCS11_ENGINE must name a file called pkcs11.so"], id="engine not named pkcs11.so"),
    pytest.param(dict(FILES, PELQUIN_SIGN_KEY="{d}/gone.pem", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_KEY: there is no file"], id="key file that is not there"),
    pytest.param(dict(FILES, PELQUIN_SIGN_CERT="cert.pem", PELQUIN_TIMESTAMP_URL=URL),
                 ["PELQUIN_SIGN_CERT must be an absolute path, not cert.pem: the build runs in another folder, and "
                  f"there is no file {SOURCE}/cert.pem either: give the file's absolute path"],
                 id="relative certificate path"),
    # A key or pass file its group or others can read, refused with its fix.
    *(pytest.param(dict(FILES, PELQUIN_TIMESTAMP_URL=URL, **{setting: "{d}/" + name}),
                   [f"{setting}: {{d}}/{name} can be read by its group or others (mode {mode}): a key and its password "
                    f"are for their owner alone; run chmod 600 {{d}}/{name}"], id=f"{setting} mode {mode}")
      for setting, name, mode in (("PELQUIN_SIGN_KEY", "key-0644.pem", "0644"),
                                  ("PELQUIN_SIGN_KEY", "key-0640.pem", "0640"),
                                  ("PELQUIN_SIGN_PASS_FILE", "pass-0604.txt", "0604"),
                                  ("PELQUIN_SIGN_PASS_FILE", "pass-0660.txt", "0660"))),
    pytest.param(dict(FILES, PELQUIN_TIMESTAMP_URL=URL, PELQUIN_SIGN_TRUST="{d}/no-bundle.pem"),
                 ["PELQUIN_SIGN_TRUST: there is no file"], id="trust bundle that is not there"),
    pytest.param(dict(FILES, PELQUIN_TIMESTAMP_URL=URL, PELQUIN_TIMESTAMP_TRUST="{d}/no-bundle.pem"),
                 ["PELQUIN_TIMESTAMP_TRUST: there is no file"], id="time-stamp trust bundle that is not there"),
    pytest.param(dict(FILES, PELQUIN_TIMESTAMP_URL=URL, PELQUIN_TIMESTAMP_SECONDS="1m"),
                 ["PELQUIN_TIMESTAMP_SECONDS must be a whole number of seconds, not '1m'"],
                 id="time limit that is not a number"),
]


@pytest.mark.parametrize("settings,named", UNUSABLE)
def test_setting_given_in_a_form_that_cannot_work_is_named_with_its_fix(workdir, settings, named):
    code, out = configure(workdir, **settings)
    assert code != 0, out
    # Nothing is missing: the message says what is wrong with what was given.
    assert "Signing cannot work with these settings:" in out and "Correct each setting named." in out, out
    assert "not fully configured" not in out and "Set what is missing" not in out, out
    for text in named:
        assert text.format(d=workdir) in " ".join(out.split()), out


def test_a_relative_path_is_suggested_absolute_only_where_that_file_is(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "keys").mkdir()
    (tmp_path / "src" / "sign.key").write_text("k")
    (tmp_path / "keys" / "sign.key").write_text("k")
    src = str(tmp_path / "src")
    opening = "PELQUIN_SIGN_KEY must be an absolute path, not {}: the build runs in another folder"
    # (path as given, from src: what follows the opening)
    for given, said in (
            ("sign.key", f" (give {src}/sign.key if that is the file)"),
            ("./sign.key", f" (give {src}/sign.key if that is the file)"),
            ("../keys/sign.key", f" (give {tmp_path}/keys/sign.key if that is the file)"),
            ("other.key", f", and there is no file {src}/other.key either: give the file's absolute path"),
            ("../src/../gone/sign.key", f", and there is no file {tmp_path}/gone/sign.key either: give the file's "
                                        "absolute path")):
        assert kit_settings.relative_path_problem("PELQUIN_SIGN_KEY", given, src) == opening.format(given) + said


# A PIN in the URI's path or query would stand in the cache and on command lines.
PIN_IN_URI = [
    pytest.param("PELQUIN_SIGN_KEY", KEY_URI + ";pin-value={pin}", id="path"),
    pytest.param("PELQUIN_SIGN_KEY", KEY_URI + "?pin-value={pin}", id="query"),
    pytest.param("PELQUIN_SIGN_KEY", KEY_URI + "?module-name=softhsm2&pin-value={pin}", id="query, later attribute"),
    pytest.param("PELQUIN_SIGN_CERT", KEY_URI.replace("private", "cert") + "?pin-value={pin}",
                 id="certificate's URI, query"),
]


@pytest.mark.parametrize("setting,uri", PIN_IN_URI)
def test_pin_in_the_uri_is_refused_and_not_kept(workdir, setting, uri):
    pin = "7305196"
    code, out = configure(workdir, **dict(TOKEN, PELQUIN_TIMESTAMP_URL=URL, **{setting: uri.format(pin=pin)}))
    assert code != 0 and f"{setting} holds the PIN (pin-value=)" in out, out
    assert pin not in out
    with open(os.path.join(workdir, "build-release", "CMakeCache.txt")) as f:
        assert pin not in f.read()


def test_the_test_tree_ships_unsigned_and_says_so(workdir):
    code, out = configure(workdir, preset="win32")
    assert code == 0, out
    assert "dist/PelquinCmd.exe will be unsigned" in out
    with open(os.path.join(workdir, "build-win32", "build.ninja")) as f:
        assert "dist/PelquinCmd.exe is UNSIGNED" in f.read()


def test_the_test_tree_refuses_signing_settings(workdir):
    code, out = configure(workdir, preset="win32", **FILES)
    assert code != 0, out
    assert "PELQUIN_SIGN_CERT, PELQUIN_SIGN_KEY belong in the release tree" in out, out


def test_the_release_tree_refuses_to_ship_unsigned(workdir):
    code, out = configure(workdir, PELQUIN_SIGN_TRUST="")
    assert code != 0, out
    assert "The release tree signs every program it ships" in out, out


def sign_edge(workdir):
    """The build.ninja edge that signs what dist/ ships, and its pool."""
    with open(os.path.join(workdir, "build-release", "build.ninja")) as f:
        text = f.read()
    edge = re.search(r"^build [^\n]*dist/PelquinCmd\.exe[^\n]*: CUSTOM_COMMAND.*?(?=^build |\Z)", text, re.S | re.M)
    assert edge, "no edge makes dist/PelquinCmd.exe"
    return edge.group(0)


def handed_over(workdir):
    """The arguments the signing step gets, one a line, from the one file the edge names."""
    path = os.path.join(workdir, "build-release", "signing", "settings.args")
    assert f"sign @{path}" in sign_edge(workdir)
    with open(path) as f:
        return f.read().splitlines()


def follows(args, *values):
    """Whether the values stand in args one after the other."""
    return any(args[i:i + len(values)] == list(values) for i in range(len(args)))


def test_token_uri_reaches_the_signing_step_as_one_argument(workdir, pki):
    code, out = configure(workdir, **complete(pki, PELQUIN_TIMESTAMP_URL=f"{URL};http://127.0.0.2/tsa"))
    assert code == 0, out
    with open(os.path.join(workdir, "build-release", "CMakeCache.txt")) as f:
        assert f"PELQUIN_SIGN_KEY:STRING={KEY_URI}\n" in f.read()
    args = handed_over(workdir)
    assert follows(args, "--key", KEY_URI), args
    assert follows(args, "--timestamp-url", URL, "--timestamp-url", "http://127.0.0.2/tsa"), args
    edge = sign_edge(workdir)
    for program in ("PelquinCmd.exe", "pelquin_smoke.exe", "SHA256SUMS"):
        assert f"dist/{program}" in edge.split(":", 1)[0], edge
        assert any(a.endswith(f"dist/{program}") for a in args), args
    assert "pool = console" not in edge


def test_settings_come_from_the_environment_when_not_given(workdir, pki):
    settings = complete(pki, PELQUIN_TIMESTAMP_SECONDS="7")
    code, out = configure(workdir, env=settings, PELQUIN_SIGN_TRUST=pki.ca)
    assert code == 0, out
    assert "Signing settings from the environment: PELQUIN_SIGN_CERT, PELQUIN_SIGN_KEY" in out, out
    args = handed_over(workdir)
    assert follows(args, "--key", KEY_URI) and follows(args, "--timestamp-seconds", "7"), args
    # A -D setting wins over the environment.
    code, out = configure(workdir, env=settings, **dict(settings, PELQUIN_TIMESTAMP_SECONDS="9"))
    assert code == 0, out
    assert follows(handed_over(workdir), "--timestamp-seconds", "9")


def test_a_d_value_and_a_disagreeing_environment_are_both_told_and_the_fix_works(workdir, pki, monkeypatch):
    """-D and the environment disagreeing, whichever came first: configure
    takes the -D value and says so with both values; -U, as it says, takes
    the environment's."""
    name = "PELQUIN_TIMESTAMP_SECONDS"
    line = (f"-- {name}: taking '7', given with -D (it stands in CMakeCache.txt), not the environment's '9'; to "
            f"take the environment's, configure with -U {name} (or -U 'PELQUIN_*'); to keep this one, unset {name}")
    # (-D value, the environment's, whether the line is said, the value handed on)
    for given, environment, told, handed in (("", "9", False, "9"), ("7", "9", True, "7"), ("7", "7", False, "7"),
                                             ("7", "", False, "7")):
        code, out = configure(workdir, env={name: environment} if environment else None,
                              **complete(pki, **{name: given}))
        assert code == 0, out
        assert (line in out.splitlines()) == told, out
        assert told or "given with -D (it stands in CMakeCache.txt)" not in out, out
        assert follows(handed_over(workdir), "--timestamp-seconds", handed), (given, environment)
        if told:
            # What configure wrote lets the build tell a change of either source.
            written = os.path.join(workdir, "build-release", "signing", "environment")
            for now, changed in (("9", []), ("", []), ("7", []), ("8", [(name, "9", "8")])):
                monkeypatch.setenv(name, now)
                assert kit_settings.changed_in_environment(written) == changed, now
            monkeypatch.delenv(name)
    code, out = configure(workdir, **complete(pki, **{name: "7"}))
    done = subprocess.run(["cmake", "-B", os.path.join(workdir, "build-release"), "-U", name], cwd=SOURCE,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, env=dict(os.environ, **{name: "9"}))
    assert done.returncode == 0 and f"Signing settings from the environment: {name}" in done.stdout, done.stdout
    assert follows(handed_over(workdir), "--timestamp-seconds", "9")
    print(line)


@pytest.mark.parametrize("name,option", kit_settings.listed(), ids=[n for n, _ in kit_settings.listed()])
def test_each_listed_setting_comes_from_the_environment_and_is_compared_with_it_later(workdir, pki, monkeypatch,
                                                                                        name, option):
    """The one list of settings (release/settings.list): configure takes each
    from the environment when -D leaves it empty and hands it to the signing
    step under its option, and the kit compares it with the environment later."""
    values = complete(pki, PELQUIN_TIMESTAMP_SECONDS="7", PELQUIN_PKCS11_ENGINE=PKCS11_ENGINE)
    code, out = configure(workdir, env={name: values[name]}, **dict(values, **{name: ""}))
    assert code == 0, out
    assert f"Signing settings from the environment: {name}\n" in out, out
    value = values[name].format(d=workdir)
    assert follows(handed_over(workdir), option, value)
    environment = os.path.join(workdir, "build-release", "signing", "environment")
    monkeypatch.setenv(name, value)
    assert kit_settings.changed_in_environment(environment) == []
    monkeypatch.setenv(name, value + "-changed")
    assert kit_settings.changed_in_environment(environment) == [(name, value, value + "-changed")]


@pytest.mark.parametrize("empty", ["PELQUIN_SIGN_TRUST", "PELQUIN_TIMESTAMP_TRUST"])
def test_each_trust_left_to_the_system_bundle_is_said_at_configure(workdir, pki, empty):
    _, out = configure(workdir, **complete(pki, **{empty: ""}))
    said = [line for line in out.splitlines() if "must reach a root of the system bundle" in line]
    assert len(said) == 1 and said[0].startswith(f"-- {empty} is not set:"), out
    print(said[0])


def test_pin_from_standard_input_gives_the_signing_step_the_terminal(workdir, pki):
    code, out = configure(workdir, **complete(pki, PELQUIN_SIGN_PASS_FILE="-"))
    assert code == 0, out
    assert follows(handed_over(workdir), "--pass-file", "-")
    assert "pool = console" in sign_edge(workdir)


# Refused by the release kit's check at configure time, in one line after CMake's heading.
URL_LISTS = [
    pytest.param(f"{URL} http://127.0.0.2/tsa",
                 f"PELQUIN_TIMESTAMP_URL: '{URL} http://127.0.0.2/tsa' holds a blank; separate the servers with ';'",
                 id="servers separated by a blank"),
    pytest.param(f"{URL},http://127.0.0.2/tsa",
                 f"PELQUIN_TIMESTAMP_URL: '{URL},http://127.0.0.2/tsa' holds a ','; separate the servers with ';' "
                 f"(a CMake list): '{URL};http://127.0.0.2/tsa'", id="servers separated by a comma"),
    pytest.param(f"{URL};http://127.0.0.2/tsa,",
                 "PELQUIN_TIMESTAMP_URL: 'http://127.0.0.2/tsa,' holds a ','", id="a comma in the second server's URL"),
    pytest.param('http://127.0.0.1:9/"tsa"',
                 """PELQUIN_TIMESTAMP_URL: 'http://127.0.0.1:9/"tsa"' holds '"', which no time-stamp server's URL holds""",
                 id="a character no URL holds"),
    pytest.param("http://127.0.0.1:9/\x1b[2Jtsa",
                 "PELQUIN_TIMESTAMP_URL: 'http://127.0.0.1:9/\\x1b[2Jtsa' holds '\\x1b', which no time-stamp server's",
                 id="a control character, shown escaped"),
    pytest.param(f"{URL};ftp://127.0.0.1/tsa",
                 "PELQUIN_TIMESTAMP_URL: 'ftp://127.0.0.1/tsa' is not an http:// or https:// URL",
                 id="a server that is not HTTP"),
]


@pytest.mark.parametrize("urls,line", URL_LISTS)
def test_url_list_is_refused_at_configure(workdir, pki, urls, line):
    code, out = configure(workdir, **complete(pki, PELQUIN_TIMESTAMP_URL=urls))
    assert code != 0, out
    assert "Signing cannot work with these settings:" in out, out
    shown = [text.strip() for text in out.splitlines() if line in text]
    assert shown, out
    print(shown[0])

"""Release signing through the release tree's own settings, from a clean
checkout: a key generated inside a SoftHSM2 token (and key files beside it),
both shipped programs signed, time-stamped over HTTP by a throwaway RFC 3161
server when the first server refuses, with their SHA256SUMS, the build's own
verification, no secret anywhere it writes, a failed signature that leaves
the last good release kept whole, and fresh signatures when an input changes."""
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, replace

import pefile
import pytest

from signing_pki import SHIPPED, file_key_settings, refused_url, sha256
from signing_tools import CERT_URI, KEY_URI, PKCS11_ENGINE, signer_serial, token_settings, verify

OK_LINES = ("Signature verification: ok", "Timestamp Server Signature verification: ok")


def assert_verifies(path, ca, signer):
    lines, out = verify(path, ca)
    for line in OK_LINES + ("Message digest algorithm  : SHA256", "Number of verified signatures: 1"):
        assert line in lines, out
    assert f"Subject: /CN={signer}" in lines, out
    return lines


def test_the_key_was_made_in_the_token_and_cannot_leave_it(token):
    listed = token.tool("--list-objects", "--type", "privkey").stdout
    print(listed)
    access = next(line for line in listed.splitlines() if "Access:" in line)
    # Made inside ("local"), and its value never given out.
    for attribute in ("sensitive", "always sensitive", "never extractable", "local"):
        assert attribute in access, listed
    # Even logged in with the PIN, OpenSSL gets no private value to write out.
    exported = os.path.join(token.dir, "exported.pem")
    done = subprocess.run(["openssl", "pkey", "-engine", "pkcs11", "-inform", "engine", "-in", KEY_URI,
                           "-passin", f"file:{token.pin_file}", "-out", exported],
                          env=dict(token.env, OPENSSL_CONF=token.engine_conf), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode != 0, done.stdout + done.stderr
    assert not os.path.exists(exported) or "PRIVATE KEY" not in open(exported).read()


@pytest.mark.parametrize("program", SHIPPED)
def test_every_shipped_program_verifies_with_its_time_stamp(token_build, pki, program):
    shipped = os.path.join(token_build.build.dist, program)
    assert_verifies(shipped, pki.ca, "Pelquin Token Signer")
    pe = pefile.PE(shipped)
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()
    pe.close()
    # Without its signature it is the unsigned program, byte for byte.
    unsigned = os.path.join(token_build.build.dir, program + ".unsigned")
    subprocess.run(["osslsigncode", "remove-signature", "-in", shipped, "-out", unsigned], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    # The program the release tree built in the pinned Debian root, not this tree's own.
    assert sha256(unsigned) == sha256(os.path.join(token_build.build.dir, "unsigned", program))
    os.remove(unsigned)


def test_dist_holds_the_programs_and_their_sums(token_build):
    dist = token_build.build.dist
    assert sorted(os.listdir(dist)) == sorted(SHIPPED + ("SHA256SUMS", "PelquinCmd.buildinfo",
                                                          "PelquinCmd.buildinfo.p7s"))
    with open(os.path.join(dist, "SHA256SUMS")) as f:
        assert f.read() == "".join(f"{sha256(os.path.join(dist, p))}  {p}\n"
                                   for p in SHIPPED + ("PelquinCmd.buildinfo",))
    # The record is signed in the token too, by the key that signed the programs.
    record = os.path.join(dist, "PelquinCmd.buildinfo")
    done = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", record + ".p7s",
                           "-content", record, "-noverify", "-out", os.devnull], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    signer = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", record + ".p7s"],
                            capture_output=True, text=True).stdout
    assert "Pelquin Token Signer" in signer


def test_signing_leaves_the_unsigned_image_as_the_pinned_root_made_it(token_build):
    # As the build record says the root made it, and as no one but the root made it.
    from pelquin_release import buildinfo
    record = buildinfo.read(os.path.join(token_build.build.dist, "PelquinCmd.buildinfo"))
    for program in SHIPPED:
        assert sha256(os.path.join(token_build.build.dir, "unsigned", program)) == record.unsigned[program].sha256
        assert sha256(os.path.join(token_build.build.dist, program)) == record.signed[program].sha256
    assert not os.path.exists(os.path.join(token_build.build.dir, "bin", "PelquinCmd.exe"))


def test_the_second_time_stamp_server_answers_when_the_first_refuses(token_build, tsa):
    refused, answering = token_build.settings["PELQUIN_TIMESTAMP_URL"].split(";")
    out = token_build.built.stdout + token_build.built.stderr
    assert f"time-stamp server {refused} not used for PelquinCmd.exe: HTTP request failed: Connection refused" \
        in out, out
    # A server that failed is not asked again for the second program.
    assert out.count(f"time-stamp server {refused}") == 1, out
    for program in SHIPPED:
        assert f"{program} signed by CN = Pelquin Token Signer, time-stamped by {answering}" in out, out
    assert token_build.stamp_requests == len(SHIPPED)


def test_every_time_stamp_request_has_a_nonce_of_its_own(token_build, tsa):
    # Every request the session's honest server received, this build's and the others'.
    assert len(tsa.nonces) >= len(SHIPPED) and None not in tsa.nonces, tsa.nonces
    assert len(set(tsa.nonces)) == len(tsa.nonces), tsa.nonces


def test_the_build_hands_on_what_to_publish_and_what_to_send_out_of_band(token_build, pki, token):
    out = token_build.built.stdout
    told = out[out.index("signing: the release holds; hand it on:"):].splitlines()[:7]
    publish, out_of_band, _, setup, auditor, bundle_line = (line.strip() for line in told[1:])
    dist = token_build.build.dist
    assert publish == f"publish {dist}/ as it is: " + ", ".join(sorted(os.listdir(dist)))
    fingerprint = pki.openssl("x509", "-in", token.cert, "-noout", "-fingerprint", "-sha256").strip().split("=")[1]
    root = os.path.join(token_build.build.dir, "handoff", "signer-root.pem")
    assert f"the signer's SHA-256 fingerprint {fingerprint}" in out_of_band and root in out_of_band, out
    with open(root) as f, open(pki.ca) as ca:
        assert f.read() == ca.read()
    # The root's bundle, beside dist/ and never in it, named by the record's root key, for the auditor's
    # verify with no network.
    with open(os.path.join(dist, "PelquinCmd.buildinfo")) as f:
        (key,) = re.findall(r"^Build-Root: (\w+)$", f.read(), re.M)
    bundle = os.path.join(token_build.build.dir, "root-bundles", f"pelquin-root-{key}.bundle")
    # What verify needs first, then the check, every path absolute: it runs from any folder.
    scripts = os.path.join(token_build.build.tree, "scripts")
    assert setup == f"{scripts}/setup.sh --verify", setup
    assert auditor == (f"{scripts}/verify-release.sh --sign-trust {root} --timestamp-trust {root} "
                       f"--signer {fingerprint} --root-bundle {bundle} {dist}"), auditor
    assert bundle_line.startswith(f"publish once per toolchain state, for auditors (beside dist/, never in it): the "
                                  f"root's bundle {bundle} (") and f"{os.path.getsize(bundle)} bytes" in bundle_line
    assert os.listdir(os.path.dirname(bundle)) == [os.path.basename(bundle)]
    # Kept beside dist/, and told again by a build that has nothing to do.
    with open(os.path.join(token_build.build.dir, "handoff", "README.txt")) as f:
        kept = f.read()
    assert kept == "\n".join(told) + "\n"
    idle = token_build.build.build()
    assert idle.returncode == 0 and "Signing, time-stamping" not in idle.stdout, idle.stdout
    assert kept in idle.stdout, idle.stdout
    # The root never ships beside the programs, nor the bundle.
    assert not any(name.endswith((".pem", ".crt", ".bundle")) for name in os.listdir(token_build.build.dist))


def test_build_output_is_short_and_names_what_it_checked(token_build, pki):
    out = token_build.built.stdout
    assert (f"its signature verifies against PELQUIN_SIGN_TRUST ({pki.ca}) and its time stamp "
            f"against PELQUIN_TIMESTAMP_TRUST ({pki.ca})") in out, out
    # osslsigncode's own output is shown only when a step fails.
    assert "Succeeded" not in out and "Signer's certificate" not in out, out


def test_no_secret_in_the_build_tree_or_the_output(token_build, token):
    secrets = [s.encode() for s in (token.pin, token.so_pin)]
    for log in token_build.build.log:
        for s in secrets:
            assert s not in log.encode()
    for root, _, files in os.walk(token_build.build.dir):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            for s in secrets:
                assert s not in data, os.path.join(root, name)


# Other identities, each configured in turn in one release tree of the checkout:
# (settings maker, the signer's name, PIN on standard input)
IDENTITIES = [
    pytest.param(lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_SIGN_CERT=CERT_URI),
                 "Pelquin Token Signer", False, id="certificate from the token"),
    pytest.param(lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_PKCS11_ENGINE=PKCS11_ENGINE),
                 "Pelquin Token Signer", False, id="engine named"),
    pytest.param(lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_SIGN_PASS_FILE="-"),
                 "Pelquin Token Signer", True, id="token PIN from standard input"),
    pytest.param(lambda pki, token, tsa: file_key_settings(pki, tsa),
                 "Pelquin File-Key Signer", False, id="key file with its password in a pass file"),
]


@pytest.fixture(scope="module")
def signing_tree(new_build):
    """One release tree that the identity, failure and token re-signing
    cases configure in turn, each with every setting stated: a changed
    setting signs again, and the programs, built once from the commit, are
    not built again."""
    return new_build("reconfigured")


@pytest.mark.parametrize("settings,signer,pin_on_stdin", IDENTITIES)
def test_other_identities_sign_and_verify(pki, token, tsa, signing_tree, settings, signer, pin_on_stdin):
    b = signing_tree
    settings = settings(pki, token, tsa)
    configured = b.configure(settings)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    secret = token.pin if "Token" in signer else pki.password
    built = b.build(stdin_text=secret + "\n" if pin_on_stdin else None)
    assert built.returncode == 0, built.stdout + built.stderr
    # Signed by this build with these settings, not left from the case before in the tree.
    assert "Signing, time-stamping and verifying dist/PelquinCmd.exe" in built.stdout, built.stdout
    assert_verifies(b.shipped, pki.ca, signer)
    assert all(secret not in log for log in b.log)


# A step that fails stops the build and leaves the last good release in
# dist/ byte for byte, saying so last: (settings change, message, whether a
# tool's words are behind it, in the log the message names).
FAILURES = [
    pytest.param(lambda pki, token, wrong: {"PELQUIN_SIGN_PASS_FILE": wrong},
                 "signing PelquinCmd.exe with " + KEY_URI + " failed: the token refused the PIN in PELQUIN_SIGN_PASS_FILE", True,
                 id="wrong PIN"),
    pytest.param(lambda pki, token, wrong: {"PELQUIN_TIMESTAMP_URL": f"{refused_url()};{refused_url()}"},
                 "no time-stamp server gave a good answer for PelquinCmd.exe", True, id="every time-stamp server down"),
    pytest.param(lambda pki, token, wrong: {"PELQUIN_SIGN_CERT": CERT_URI, "PELQUIN_SIGN_TRUST": pki.other_root},
                 "does not reach a root in PELQUIN_SIGN_TRUST", False,
                 id="certificate in the token from a root the trust does not hold"),
]


def release_bytes(dist):
    """Every file of a release folder, by name, with its bytes."""
    return {name: open(os.path.join(dist, name), "rb").read() for name in sorted(os.listdir(dist))}


def signing_step_lines(out):
    """The failed signing step's own lines: what ninja prints after them left out."""
    lines = out.splitlines()
    return lines[:next(i for i, line in enumerate(lines) if line.startswith("ninja: build stopped"))]


@pytest.mark.parametrize("change,message,logged", FAILURES)
def test_failed_signature_fails_the_build_and_keeps_the_last_good_release(pki, token, tsa, signing_tree, change,
                                                                          message, logged):
    b = signing_tree
    settings = token_settings(pki, token, tsa)
    assert b.configure(settings).returncode == 0
    assert b.build().returncode == 0 and os.path.exists(b.shipped)
    before = release_bytes(b.dist)

    wrong_pin = "wrong-" + token.pin[::-1]
    wrong = os.path.join(token.dir, f"{b.name}-wrong-pin.txt")
    with open(os.open(wrong, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(wrong_pin + "\n")
    configured = b.configure(dict(settings, **change(pki, token, wrong)))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert message in out, out
    print(next(line for line in out.splitlines() if message in line))
    assert release_bytes(b.dist) == before, "dist/ is not the release it held"
    assert signing_step_lines(built.stdout)[-1] == (f"signing: {b.dist} is left as it was, with the last good "
                                                    f"release: {', '.join(before)}"), out
    print(signing_step_lines(built.stdout)[-1])
    # Nothing of the failed run is left beside it.
    assert [n for n in os.listdir(b.dir) if n.startswith(".dist.")] == []
    assert wrong_pin not in out and token.pin not in out
    # OpenSSL's and osslsigncode's own words are in the log the message names, not on the terminal.
    assert ":error:" not in out, out
    assert (os.path.join(b.dir, "signing", "sign.log") in out) == logged, out


def test_key_that_asks_for_its_pin_at_every_signature_cannot_sign_unattended(pki, token, tsa, signing_tree):
    # CKA_ALWAYS_AUTHENTICATE: the engine asks on the terminal again, and
    # without one the signature fails; the build must stop, not hang or ship.
    token.tool("--keypairgen", "--key-type", "rsa:2048", "--id", "02", "--label", "always-auth", "--usage-sign",
               "--always-auth")
    public = os.path.join(token.dir, "always-auth.der")
    token.tool("--read-object", "--type", "pubkey", "--id", "02", "-o", public, login=False)
    pki.openssl("pkey", "-pubin", "-inform", "DER", "-in", public, "-out", public + ".pem")
    # A certificate for the key without a CSR of its own, which would need the prompt too.
    leaf = pki.issue(token.csr, "always-auth.crt", public_key=public + ".pem")
    b = signing_tree
    configured = b.configure(token_settings(pki, token, tsa, PELQUIN_SIGN_CERT=pki.chain(leaf),
                                            PELQUIN_SIGN_KEY=KEY_URI.replace("object=code-sign", "object=always-auth")))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert "the key asks for its PIN at every signature (CKA_ALWAYS_AUTHENTICATE)" in out, out
    print(next(line for line in out.splitlines() if "CKA_ALWAYS_AUTHENTICATE" in line))
    with open(os.path.join(b.dir, "signing", "sign.log")) as f:
        assert "Enter PKCS#11 key PIN" in f.read()
    assert "is left as it was, with the last good release" in out, out


@dataclass
class Identity:
    """What a re-signing case may change: the files of one identity."""
    signer: str
    csr: str
    leaf: str
    key_file: str
    pass_file: str
    password: str


@pytest.fixture(scope="module")
def resign_builds(pki, token, tsa, signing_tree, new_build):
    """A token build and a key-file build whose inputs the cases change one
    by one, each in a tree of its own (the cases take turns between them)."""
    made = {}
    for kind, settings, identity, b in (
            ("token", token_settings(pki, token, tsa, PELQUIN_TIMESTAMP_URL=tsa.url),
             Identity("Pelquin Token Signer", token.csr, "token.crt", "", token.pin_file, token.pin), signing_tree),
            ("key file", file_key_settings(pki, tsa),
             Identity("Pelquin File-Key Signer", "file.csr", "file.crt", pki.file_key, pki.pass_file, pki.password),
             new_build("resign"))):
        # Trust bundles of the build's own, so a case can change them.
        for var in ("PELQUIN_SIGN_TRUST", "PELQUIN_TIMESTAMP_TRUST"):
            settings[var] = shutil.copy(pki.ca, os.path.join(pki.dir, f"{b.name}-{var}.pem"))
        assert b.configure(settings).returncode == 0
        assert b.build().returncode == 0
        made[kind] = (b, identity, settings)
    return made


def grow_trust(var):
    def change(pki, b, i, settings):
        """Another root added to the bundle: the old signature was checked against other anchors."""
        with open(settings[var], "a") as f, open(pki.other_root) as extra:
            f.write(extra.read())
    change.__name__ = f"grow_{var}"
    return change


def renew_certificate(pki, b, i, settings):
    """A new certificate for the same key, as a renewal gives: a new serial."""
    pki.chain(pki.issue(i.csr, i.leaf))


def rewrite_key(pki, b, i, settings):
    """The same key, encrypted again: other bytes."""
    # openssl reads two lines from one file named for both passwords: give it a copy.
    shutil.copy(i.pass_file, i.pass_file + ".out")
    pki.openssl("pkey", "-in", i.key_file, "-passin", f"file:{i.pass_file}", "-aes256",
                "-passout", f"file:{i.pass_file}.out", "-out", i.key_file + ".new")
    os.remove(i.pass_file + ".out")
    os.replace(i.key_file + ".new", i.key_file)


def rewrite_pass_file(pki, b, i, settings):
    with open(i.pass_file, "w") as f:
        f.write(i.password + "\n")


def relink_image(pki, b, i, settings):
    image = os.path.join(b.dir, "unsigned", "PelquinCmd.exe")
    shutil.copy2(image, image + ".copy")
    os.replace(image + ".copy", image)
    os.utime(image)


# (which build, what changes)
RESIGN = [
    pytest.param("token", renew_certificate, id="token: certificate file"),
    pytest.param("token", rewrite_pass_file, id="token: PIN file"),
    pytest.param("key file", relink_image, id="key file: image"),
    pytest.param("key file", renew_certificate, id="key file: certificate file"),
    pytest.param("key file", rewrite_key, id="key file: key file"),
    pytest.param("key file", rewrite_pass_file, id="key file: pass file"),
    pytest.param("key file", grow_trust("PELQUIN_SIGN_TRUST"), id="key file: signer's trust bundle"),
    pytest.param("token", grow_trust("PELQUIN_TIMESTAMP_TRUST"), id="token: time stamp's trust bundle"),
]


@pytest.mark.parametrize("kind,change", RESIGN)
def test_shipped_image_is_signed_again_when_an_input_changes(pki, resign_builds, kind, change):
    b, identity, settings = resign_builds[kind]
    # Nothing changed: the build only compares the settings with the environment.
    idle = b.build().stdout
    assert "Signing, time-stamping" not in idle and "Building PelquinCmd.exe" not in idle, idle
    before = sha256(b.shipped)
    change(pki, b, identity, settings)
    built = b.build()
    assert built.returncode == 0, built.stdout + built.stderr
    assert "Signing, time-stamping and verifying dist/PelquinCmd.exe" in built.stdout
    assert sha256(b.shipped) != before
    # The signature carries the certificate the file holds now.
    lines = assert_verifies(b.shipped, pki.ca, identity.signer)
    serial = pki.openssl("x509", "-in", identity.leaf, "-noout", "-serial").strip().split("=", 1)[1]
    assert signer_serial(lines) == serial


@pytest.fixture(scope="module")
def environment_build(pki, tsa, resign_builds):
    """A release tree whose settings all came from the environment, built and
    signed once: the key-file re-signing tree, configured again once its
    cases are done."""
    tree = resign_builds["key file"][0]
    b = replace(tree, env=dict(tree.env, **file_key_settings(pki, tsa)))
    configured = b.configure({})
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    assert built.returncode == 0, built.stdout + built.stderr
    return b


# (setting, its new value): each changed in the environment after the build.
CHANGED_AFTER_BUILD = [
    ("PELQUIN_TIMESTAMP_URL", lambda pki: refused_url()),
    ("PELQUIN_TIMESTAMP_TRUST", lambda pki: pki.other_root),
    ("PELQUIN_SIGN_KEY", lambda pki: pki.path("other.key")),
]


@pytest.mark.parametrize("setting,value", CHANGED_AFTER_BUILD, ids=[c[0] for c in CHANGED_AFTER_BUILD])
def test_a_setting_changed_in_the_environment_after_a_build_stops_the_next(pki, environment_build, setting, value):
    b = environment_build
    before = {name: sha256(os.path.join(b.dist, name)) for name in os.listdir(b.dist)}
    then, now = b.env[setting], value(pki)
    built = b.build(env=dict(b.env, **{setting: now}))
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert f"  - {setting}: '{then}' at configure, '{now}' now" in out, out
    assert f"Configure again to take them (cmake -B {b.dir}), or set them back." in out, out
    assert "Signing, time-stamping" not in out, out
    # Nothing signed with the old value: what shipped is what the first build shipped.
    assert {name: sha256(os.path.join(b.dist, name)) for name in os.listdir(b.dist)} == before
    print(out)


def test_the_signing_step_itself_refuses_a_changed_setting(pki, environment_build):
    """Run alone (as a build of its output would run it), the signing step compares too."""
    b = environment_build
    env = dict(b.env, PELQUIN_TIMESTAMP_URL=refused_url(),
               PYTHONPATH=os.path.join(b.tree, "release"), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(["/usr/bin/python3", "-m", "pelquin_release", "sign",
                           "@" + os.path.join(b.dir, "signing", "settings.args")], cwd=b.tree, env=env,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 1 and "  - PELQUIN_TIMESTAMP_URL:" in done.stderr, done.stdout + done.stderr
    assert os.path.exists(b.shipped)


def test_a_changed_setting_is_used_once_configured_again(pki, tsa, environment_build):
    b = environment_build
    refused = refused_url()
    b.env = dict(b.env, PELQUIN_TIMESTAMP_URL=f"{refused};{tsa.url}")
    configured = b.configure({})
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    out = built.stdout + built.stderr
    assert built.returncode == 0, out
    assert f"time-stamp server {refused} not used for PelquinCmd.exe" in out, out

"""Release signing through the build's own settings, from a clean checkout:
a key generated inside a SoftHSM2 token (and a key file beside it), time
stamps over HTTP from a throwaway RFC 3161 server when the first server
refuses, the build's own verification, no secret anywhere it writes, a
failed signature that leaves no shipped image, and fresh signatures when an
input changes."""
import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass

import pefile
import pytest

from signing_tools import (CERT_URI, KEY_URI, PKCS11_ENGINE, file_key_settings, refused_url, signer_serial,
                      token_settings, verify)

OK_LINES = ("Signature verification: ok", "Timestamp Server Signature verification: ok")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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


def test_token_signed_image_verifies_with_its_time_stamp(token_build, pki):
    assert_verifies(token_build.build.shipped, pki.ca, "Pelquin Token Signer")
    pe = pefile.PE(token_build.build.shipped)
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


def test_signing_leaves_the_unsigned_image_as_every_build_makes_it(token_build, image_path):
    assert sha256(os.path.join(token_build.build.dir, "bin", "PelquinCmd.exe")) == sha256(image_path)


def test_the_second_time_stamp_server_answers_when_the_first_refuses(token_build, tsa):
    refused, answering = token_build.settings["PELQUIN_TIMESTAMP_URL"].split(";")
    out = token_build.built.stdout + token_build.built.stderr
    assert f"time-stamp server {refused} failed" in out, out
    assert f"time-stamped by {answering}" in out, out
    assert token_build.stamp_requests == 1


def test_build_output_is_short_and_names_what_it_checked(token_build, pki):
    out = token_build.built.stdout
    assert f"signature and time stamp verify against {pki.ca}" in out, out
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


# Other identities, each in a build tree of its own from the same checkout:
# (case, settings maker, the signer's name, PIN on standard input)
IDENTITIES = [
    ("certificate from the token",
     lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_SIGN_CERT=CERT_URI),
     "Pelquin Token Signer", False),
    ("engine named", lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_PKCS11_ENGINE=PKCS11_ENGINE),
     "Pelquin Token Signer", False),
    ("token PIN from standard input",
     lambda pki, token, tsa: token_settings(pki, token, tsa, PELQUIN_SIGN_PASS_FILE="-"),
     "Pelquin Token Signer", True),
    ("key file with its password in a pass file", lambda pki, token, tsa: file_key_settings(pki, tsa),
     "Pelquin File-Key Signer", False),
]


@pytest.mark.parametrize("settings,signer,pin_on_stdin", [c[1:] for c in IDENTITIES],
                         ids=[c[0] for c in IDENTITIES])
def test_other_identities_sign_and_verify(pki, token, tsa, new_build, settings, signer, pin_on_stdin):
    b = new_build("identity")
    settings = settings(pki, token, tsa)
    configured = b.configure(settings)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    secret = token.pin if "Token" in signer else pki.password
    built = b.build(stdin_text=secret + "\n" if pin_on_stdin else None)
    assert built.returncode == 0, built.stdout + built.stderr
    assert_verifies(b.shipped, pki.ca, signer)
    assert all(secret not in log for log in b.log)


# A step that fails stops the build and leaves no dist/PelquinCmd.exe, not
# even the one an earlier build signed: (case, settings change, message).
FAILURES = [
    ("wrong PIN", lambda pki, token, wrong: {"PELQUIN_SIGN_PASS_FILE": wrong},
     "signing with " + KEY_URI + " failed"),
    ("every time-stamp server down",
     lambda pki, token, wrong: {"PELQUIN_TIMESTAMP_URL": f"{refused_url()};{refused_url()}"},
     "no time-stamp server answered"),
    ("trust that does not hold the CA", lambda pki, token, wrong: {"PELQUIN_SIGN_TRUST": pki.path("other-ca.crt")},
     "does not verify against"),
]


@pytest.mark.parametrize("change,message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failed_signature_fails_the_build_and_ships_nothing(pki, token, tsa, new_build, change, message):
    b = new_build("failure")
    settings = token_settings(pki, token, tsa)
    assert b.configure(settings).returncode == 0
    assert b.build().returncode == 0 and os.path.exists(b.shipped)

    wrong_pin = "wrong-" + token.pin[::-1]
    wrong = os.path.join(token.dir, f"{b.name}-wrong-pin.txt")
    with open(wrong, "w") as f:
        f.write(wrong_pin + "\n")
    configured = b.configure(dict(settings, **change(pki, token, wrong)))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert message in out, out
    assert os.listdir(os.path.dirname(b.shipped)) == [], "dist/ keeps a file"
    assert wrong_pin not in out and token.pin not in out


def test_key_that_asks_for_its_pin_at_every_signature_cannot_sign_unattended(pki, token, tsa, new_build):
    # CKA_ALWAYS_AUTHENTICATE: the engine asks on the terminal again, and
    # without one the signature fails; the build must stop, not hang or ship.
    token.tool("--keypairgen", "--key-type", "rsa:2048", "--id", "02", "--label", "always-auth", "--usage-sign",
               "--always-auth")
    public = os.path.join(token.dir, "always-auth.der")
    token.tool("--read-object", "--type", "pubkey", "--id", "02", "-o", public, login=False)
    pki.openssl("pkey", "-pubin", "-inform", "DER", "-in", public, "-out", public + ".pem")
    # A certificate for the key without a CSR of its own, which would need the prompt too.
    leaf = pki.issue(token.csr, "always-auth.crt", public_key=public + ".pem")
    b = new_build("always-auth")
    configured = b.configure(token_settings(pki, token, tsa, PELQUIN_SIGN_CERT=pki.chain(leaf),
                                            PELQUIN_SIGN_KEY=KEY_URI.replace("object=code-sign", "object=always-auth")))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = b.build()
    out = built.stdout + built.stderr
    assert built.returncode != 0 and "Enter PKCS#11 key PIN" in out, out
    assert not os.path.exists(b.shipped)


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
def resign_builds(pki, token, tsa, new_build):
    """A token build and a key-file build whose inputs the cases change one by one."""
    made = {}
    for kind, settings, identity in (
            ("token", token_settings(pki, token, tsa, PELQUIN_TIMESTAMP_URL=tsa.url),
             Identity("Pelquin Token Signer", token.csr, "token.crt", "", token.pin_file, token.pin)),
            ("key file", file_key_settings(pki, tsa),
             Identity("Pelquin File-Key Signer", "file.csr", "file.crt", pki.file_key, pki.pass_file, pki.password))):
        b = new_build("resign")
        assert b.configure(settings).returncode == 0
        assert b.build().returncode == 0
        made[kind] = (b, identity)
    return made


def renew_certificate(pki, b, i):
    """A new certificate for the same key, as a renewal gives: a new serial."""
    pki.chain(pki.issue(i.csr, i.leaf))


def rewrite_key(pki, b, i):
    """The same key, encrypted again: other bytes."""
    # openssl reads two lines from one file named for both passwords: give it a copy.
    shutil.copy(i.pass_file, i.pass_file + ".out")
    pki.openssl("pkey", "-in", i.key_file, "-passin", f"file:{i.pass_file}", "-aes256",
                "-passout", f"file:{i.pass_file}.out", "-out", i.key_file + ".new")
    os.remove(i.pass_file + ".out")
    os.replace(i.key_file + ".new", i.key_file)


def rewrite_pass_file(pki, b, i):
    with open(i.pass_file, "w") as f:
        f.write(i.password + "\n")


def relink_image(pki, b, i):
    image = os.path.join(b.dir, "bin", "PelquinCmd.exe")
    shutil.copy2(image, image + ".copy")
    os.replace(image + ".copy", image)
    os.utime(image)


# (case, which build, what changes)
RESIGN = [
    ("token: certificate file", "token", renew_certificate),
    ("token: PIN file", "token", rewrite_pass_file),
    ("key file: image", "key file", relink_image),
    ("key file: certificate file", "key file", renew_certificate),
    ("key file: key file", "key file", rewrite_key),
    ("key file: pass file", "key file", rewrite_pass_file),
]


@pytest.mark.parametrize("kind,change", [c[1:] for c in RESIGN], ids=[c[0] for c in RESIGN])
def test_shipped_image_is_signed_again_when_an_input_changes(pki, resign_builds, kind, change):
    b, identity = resign_builds[kind]
    assert "no work to do" in b.build().stdout
    before = sha256(b.shipped)
    change(pki, b, identity)
    built = b.build()
    assert built.returncode == 0, built.stdout + built.stderr
    assert "Signing and verifying dist/PelquinCmd.exe" in built.stdout
    assert sha256(b.shipped) != before
    # The signature carries the certificate the file holds now.
    lines = assert_verifies(b.shipped, pki.ca, identity.signer)
    serial = pki.openssl("x509", "-in", identity.leaf, "-noout", "-serial").strip().split("=", 1)[1]
    assert signer_serial(lines) == serial

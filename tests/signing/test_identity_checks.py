"""The identity, checked before anything is signed: at configure time where
its parts are files, each problem stopping the configure in one line that
names the setting, with OpenSSL's own words in a log the line names; the
key formats that sign; a chain through an intermediate; an elliptic-curve
key that signs with a warning."""
import os
import shutil

import pytest

from signing_pki import SHIPPED, file_key_settings, write, write_secret
from signing_tools import verify


@pytest.fixture(scope="module")
def ids(pki):
    """Identities that are wrong in one way each, made from the throwaway CA."""
    p = pki.path
    made = {}
    made["expired"] = pki.chain(pki.dated("file.csr", "expired.crt", "20200101000000Z", "20200201000000Z"))
    made["not yet valid"] = pki.chain(pki.dated("file.csr", "future.crt", "20400101000000Z", "20400201000000Z"))
    made["server usage"] = pki.chain(pki.issue("file.csr", "server.crt", usage="serverAuth"))
    made["inter leaf"] = pki.issue("file.csr", "inter-leaf.crt", ca="inter-ca")
    made["inter chain"] = pki.chain(made["inter leaf"], p("inter-ca.crt"), name="inter-chain.pem")
    made["inter and root"] = pki.bundle(p("inter-and-root.pem"), p("inter-ca.crt"), pki.ca)
    made["wrong password"] = write_secret(p("wrong.pass"), "not-" + pki.password + "\n")
    # The file key in other forms, each opened with the same password where it has one.
    pki.openssl("pkey", "-in", pki.file_key, "-passin", f"file:{pki.pass_file}", "-out", "plain.pem")
    pki.openssl("pkey", "-in", "plain.pem", "-outform", "DER", "-out", "plain.der")
    shutil.copy(pki.pass_file, p("key.pass2"))
    pki.openssl("rsa", "-in", "plain.pem", "-traditional", "-aes256", "-passout", f"file:{p('key.pass2')}",
                "-out", "traditional.pem")
    pki.openssl("pkcs8", "-topk8", "-in", "plain.pem", "-outform", "DER", "-passout", f"file:{p('key.pass2')}",
                "-out", "encrypted.der")
    pki.openssl("pkcs12", "-export", "-in", pki.file_leaf, "-inkey", "plain.pem", "-certfile", pki.ca,
                "-passout", f"file:{p('key.pass2')}", "-out", "identity.p12")
    pki.openssl("x509", "-in", pki.file_leaf, "-outform", "DER", "-out", "file-leaf.der")
    # An elliptic-curve signer.
    pki.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ec.key",
                "-out", "ec.csr", "-subj", "/CN=Pelquin EC Signer")
    made["ec chain"] = pki.chain(pki.issue("ec.csr", "ec.crt"))
    made["empty pass file"] = write_secret(p("empty.pass"), "\n")
    made["false root"] = false_root(pki)
    # A chain file with a block between its two certificates that is no certificate.
    with open(pki.file_leaf) as leaf, open(pki.ca) as root:
        made["unreadable in chain"] = write(p("unreadable-chain.pem"), leaf.read() + "-----BEGIN CERTIFICATE-----\n"
                                            "TUlJQnJva2Vu\n-----END CERTIFICATE-----\n" + root.read())
    return made


def false_root(pki):
    """A certificate whose subject and issuer are both the throwaway root's name, signed by another key."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    with open(pki.path("ca.crt"), "rb") as f:
        root = x509.load_pem_x509_certificate(f.read())
    with open(pki.path("other-ca.key"), "rb") as f:
        other_key = serialization.load_pem_private_key(f.read(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(root.subject).issuer_name(root.subject)
            .public_key(root.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(other_key, hashes.SHA256()))
    with open(pki.path("false-root.crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return pki.path("false-root.crt")


@pytest.fixture(scope="module")
def tree_build(new_build):
    return new_build("identity-checks")


# (settings change, what the one line says)
REFUSED = [
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["expired"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) expired on 2020-02-01 00:00:00 UTC",
                 id="expired certificate"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["not yet valid"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) is not valid yet: from 2040-01-01",
                 id="certificate not valid yet"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["server usage"]},
                 "is not for code signing (it has TLS Web Server Authentication)",
                 id="certificate for servers, not code"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_KEY": pki.path("tsa.key"),
                                 "PELQUIN_SIGN_PASS_FILE": ""},
                 "PELQUIN_SIGN_KEY: the key file " + "{tsa.key} is not the key of the certificate (CN = Pelquin File-Key Signer)",
                 id="key of another certificate"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_PASS_FILE": i["wrong password"]},
                 "PELQUIN_SIGN_PASS_FILE: the password it holds does not open the key file", id="wrong password"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_PASS_FILE": ""},
                 "PELQUIN_SIGN_PASS_FILE is not set: the key file {file.key} is encrypted",
                 id="encrypted key without a pass file"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_KEY": pki.path("identity.p12")},
                 "is a PKCS#12 file, which osslsigncode does not read as a key", id="PKCS#12 file as the key"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_KEY": pki.path("encrypted.der")},
                 "is an encrypted DER (PKCS#8) key, which osslsigncode cannot open", id="encrypted DER key"),
    # The bundle holds the intermediate the file lacks: it must not be used.
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["inter leaf"], "PELQUIN_SIGN_TRUST": i["inter and root"]},
                 "PELQUIN_SIGN_CERT: the chain in {inter-leaf.crt} does not reach a root in PELQUIN_SIGN_TRUST "
                 "({inter-and-root.pem}): unable to get local issuer certificate; "
                 "an intermediate missing from the file is not taken from the bundle: append the intermediate "
                 "(CN = Pelquin Throwaway Intermediate CA) after the leaf in the chain file",
                 id="chain without its intermediate"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.other_cert, "PELQUIN_SIGN_KEY": pki.path("other.key"),
                                 "PELQUIN_SIGN_PASS_FILE": ""},
                 "does not reach a root in PELQUIN_SIGN_TRUST", id="chain under a root the trust does not hold"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_TRUST": pki.path("inter-ca.crt")},
                 "PELQUIN_SIGN_TRUST: {inter-ca.crt} holds no self-signed root certificate",
                 id="signer's trust without a root"),
    pytest.param(lambda pki, i: {"PELQUIN_TIMESTAMP_TRUST": pki.path("inter-ca.crt")},
                 "PELQUIN_TIMESTAMP_TRUST: {inter-ca.crt} holds no self-signed root certificate",
                 id="time stamp's trust without a root"),
    # A bundle whose only "root" names itself as its issuer but was signed by another key.
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_TRUST": i["false root"]},
                 "PELQUIN_SIGN_TRUST: {false-root.crt} holds no self-signed root certificate",
                 id="trust whose root is signed by another key"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_PASS_FILE": i["empty pass file"]},
                 "PELQUIN_SIGN_PASS_FILE: {empty.pass} holds no PIN or password", id="empty pass file"),
    # What Windows or the code-signing rules refuse, though osslsigncode signs with it.
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.refused["keyUsage without digitalSignature"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) has a keyUsage without digitalSignature",
                 id="keyUsage without digitalSignature"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.refused["no extended key usage"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) has no extended key usage; "
                 "code signing needs codeSigning", id="no extended key usage"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.rsa1024_cert, "PELQUIN_SIGN_KEY": pki.rsa1024_key,
                                  "PELQUIN_SIGN_PASS_FILE": ""},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin RSA-1024 Signer) has an RSA key of 1024 bits; "
                 "code signing needs at least 2048", id="RSA key of 1024 bits"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.refused["SHA-1 signature"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) is signed with SHA1; "
                 "below the root only SHA-256 or stronger is accepted", id="leaf signed with SHA-1"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.refused["unknown critical extension"]},
                 "PELQUIN_SIGN_CERT: the certificate (CN = Pelquin File-Key Signer) has a critical extension this check does "
                 "not know (1.3.6.1.4.1.57264.99.1)", id="unknown critical extension"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.refused["leaf not first"]},
                 "PELQUIN_SIGN_CERT: the first certificate in {leaf-not-first.pem} is the CA certificate CN = Pelquin Throwaway "
                 "CA; the signing certificate (CN = Pelquin File-Key Signer) comes later",
                 id="chain file with its leaf not first"),
    # A chain file is read whole: only a trust bundle leaves out what it cannot read.
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["unreadable in chain"]},
                 "PELQUIN_SIGN_CERT: 1 of the certificates in {unreadable-chain.pem} cannot be read",
                 id="chain file with a certificate that cannot be read"),
]


@pytest.mark.parametrize("change,line", REFUSED)
def test_wrong_identity_stops_the_configure_in_one_line(pki, tsa, ids, tree_build, change, line):
    configured = tree_build.configure(file_key_settings(pki, tsa, **change(pki, ids)))
    out = configured.stdout + configured.stderr
    assert configured.returncode != 0, out
    for name in ("tsa.key", "file.key", "inter-leaf.crt", "inter-and-root.pem", "inter-ca.crt", "false-root.crt",
                 "empty.pass", "leaf-not-first.pem", "unreadable-chain.pem"):
        line = line.replace("{" + name + "}", pki.path(name))
    shown = [text.strip() for text in out.splitlines() if line in text]
    assert shown, out
    print(shown[0])
    # The whole reason on that one line; OpenSSL's dump only in the log it names.
    assert ":error:" not in out, out
    log = os.path.join(tree_build.dir, "signing", "configure-check.log")
    if "details:" in shown[0] or "errors:" in shown[0]:
        assert log in shown[0] and os.path.getsize(log) > 0
    assert pki.password not in out
    assert not os.path.exists(tree_build.dist)


# (settings change): key and chain files in each form that signs.
FORMATS = [
    pytest.param(lambda pki: {}, id="PKCS#8 PEM key, encrypted"),
    pytest.param(lambda pki: {"PELQUIN_SIGN_KEY": pki.path("plain.pem"),
                               "PELQUIN_SIGN_PASS_FILE": ""}, id="PKCS#8 PEM key, unencrypted"),
    pytest.param(lambda pki: {"PELQUIN_SIGN_KEY": pki.path("traditional.pem")},
                 id="traditional RSA PEM key, encrypted"),
    pytest.param(lambda pki: {"PELQUIN_SIGN_KEY": pki.path("plain.der"), "PELQUIN_SIGN_PASS_FILE": ""},
                 id="DER key, unencrypted"),
    pytest.param(lambda pki: {"PELQUIN_SIGN_CERT": pki.path("file-leaf.der")}, id="DER certificate, leaf alone"),
    pytest.param(lambda pki: {"PELQUIN_SIGN_CERT": pki.path("inter-chain.pem")},
                 id="chain through an intermediate, root left out"),
]


@pytest.mark.parametrize("change", FORMATS)
def test_key_and_chain_formats_that_sign(pki, tsa, ids, tree_build, change):
    configured = tree_build.configure(file_key_settings(pki, tsa, **change(pki)))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = tree_build.build()
    assert built.returncode == 0, built.stdout + built.stderr
    for program in SHIPPED:
        lines, out = verify(os.path.join(tree_build.dist, program), pki.ca)
        assert "Signature verification: ok" in lines and "Timestamp Server Signature verification: ok" in lines, out


# Identities that sign, with a warning at configure time: (settings change, warning)
WARNED = [
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": i["ec chain"], "PELQUIN_SIGN_KEY": pki.path("ec.key"),
                                 "PELQUIN_SIGN_PASS_FILE": ""},
                 "Smart App Control accepts only RSA signatures", id="elliptic-curve key"),
    pytest.param(lambda pki, i: {"PELQUIN_SIGN_CERT": pki.rsa2048_cert, "PELQUIN_SIGN_KEY": pki.rsa2048_key,
                                  "PELQUIN_SIGN_PASS_FILE": ""},
                 "has an RSA key of 2048 bits; the code-signing rules ask 3072 or more of new certificates",
                 id="RSA key of 2048 bits"),
]


@pytest.mark.parametrize("change,warning", WARNED)
def test_identity_that_signs_with_a_warning(pki, tsa, ids, tree_build, change, warning):
    configured = tree_build.configure(file_key_settings(pki, tsa, **change(pki, ids)))
    out = configured.stdout + configured.stderr
    assert configured.returncode == 0, out
    assert "CMake Warning" in out and warning in out, out
    built = tree_build.build()
    assert built.returncode == 0, built.stdout + built.stderr
    lines, out = verify(tree_build.shipped, pki.ca)
    assert "Signature verification: ok" in lines, out


def test_signer_and_time_stamp_under_different_roots(pki, tsa, tree_build):
    """Each trust holds only its own root: the judge must not take one for the other."""
    configured = tree_build.configure(file_key_settings(
        pki, tsa, PELQUIN_SIGN_CERT=pki.other_cert, PELQUIN_SIGN_KEY=pki.path("other.key"), PELQUIN_SIGN_PASS_FILE="",
        PELQUIN_SIGN_TRUST=pki.other_root, PELQUIN_TIMESTAMP_TRUST=pki.ca))
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = tree_build.build()
    assert built.returncode == 0, built.stdout + built.stderr
    lines, out = verify(tree_build.shipped, pki.other_root, timestamp_ca=pki.ca)
    assert "Signature verification: ok" in lines and "Timestamp Server Signature verification: ok" in lines, out

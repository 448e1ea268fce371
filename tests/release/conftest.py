"""The release suites' one PKI (tests/support/signing_pki.py) for the
session, its time-stamp servers on the loopback, and offline signing with
it; and the build root suites' small repository, its commit with a package
list, and mmdebstrap's stand-in (tests/support/root_stand_in.py)."""
import os
import tempfile
import time

import pytest

import root_stand_in
from signing_pki import Pki, Serving, TimeStampServer, proxy_free, run


class Signer:
    """Signs images with the session's PKI, time-stamped offline (osslsigncode
    signs the stamp itself) or by one of the servers."""

    def __init__(self, pki):
        self.pki = pki
        # After every certificate's notBefore; printed back as the time stamp's time.
        self.stamp_time = int(time.time())
        # Which certificate and key signed each image, to sign its build record with.
        self.signed_with = {}

    def sign(self, unsigned, out, certs=None, key=None, password=True, stamp=True, nest=False, tsa_chain=None,
             stamp_time=None):
        """tsa_chain: the time-stamping certificate (for tsa.key) and its CAs, when not the session's own;
        stamp_time: the stamp's time for certificates made after the session's."""
        os.makedirs(os.path.dirname(out), exist_ok=True)
        p = self.pki
        stamp_args = ["-TSA-certs", tsa_chain or p.tsa_chain, "-TSA-key", p.path("tsa.key"),
                      "-TSA-time", str(stamp_time or self.stamp_time)] if stamp else []
        pass_args = ["-readpass", p.pass_file] if password else []
        run("osslsigncode", "sign", "-certs", certs or p.file_cert, "-key", key or p.file_key, *pass_args,
            "-h", "sha256", "-n", "PelquinCmd", *stamp_args, *(["-nest"] if nest else []), "-in", unsigned,
            "-out", out)
        self.signed_with[os.path.abspath(out)] = self.signed_with.get(
            os.path.abspath(unsigned), (certs or p.file_cert, key or p.file_key, password))
        return out

    def sign_record(self, record, like):
        """RECORD.p7s: the record's detached CMS signature, by the certificate and key that signed LIKE."""
        p = self.pki
        certs, key, password = self.signed_with.get(os.path.abspath(like)) or (p.file_cert, p.file_key, True)
        run("openssl", "cms", "-sign", "-binary", "-in", record, "-signer", certs,
            "-inkey", key, *(["-passin", f"file:{p.pass_file}"] if password else []), "-md", "sha256",
            "-nosmimecap", "-outform", "DER", "-out", record + ".p7s")
        return record + ".p7s"

    def stamp(self, signed, out, server):
        """osslsigncode's own request to the server; it takes any reply marked granted."""
        os.makedirs(os.path.dirname(out), exist_ok=True)
        run("osslsigncode", "add", "-h", "sha256", "-ts", server.url, "-in", signed, "-out", out, env=proxy_free())
        self.signed_with[os.path.abspath(out)] = self.signed_with.get(os.path.abspath(signed))
        return out


@pytest.fixture(scope="session")
def pki():
    with tempfile.TemporaryDirectory(prefix="pelquin-pki-") as d:
        yield Pki(d)


@pytest.fixture(scope="session")
def signer(pki):
    return Signer(pki)


@pytest.fixture(scope="session")
def servers(pki):
    """One time-stamp server of each kind, by kind."""
    serving = Serving()
    try:
        yield {kind: serving.start(TimeStampServer(pki, kind)) for kind in TimeStampServer.KINDS}
    finally:
        serving.close()


@pytest.fixture
def repo(tmp_path):
    """A small repository of one commit (a suite may have a repo of its own)."""
    return root_stand_in.make_repo(tmp_path)


@pytest.fixture
def commit(repo):
    """The repository's second commit, with the build root's package list."""
    return root_stand_in.commit_package_list(repo)


@pytest.fixture(scope="session")
def archive_key():
    """The stand-in archive's signing key, made once for the session."""
    key = root_stand_in.ArchiveKey()
    yield key
    key.close()


@pytest.fixture
def stand_in(tmp_path, monkeypatch, archive_key):
    """mmdebstrap's stand-in on PATH, with a private cache."""
    return root_stand_in.StandIn(tmp_path, monkeypatch, archive_key)

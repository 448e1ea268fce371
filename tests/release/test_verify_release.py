"""scripts/verify-release.sh against images it must pass and images it must
refuse. Its input is made here: a git repository holding the tree under test
as one commit (what the script builds from), the session's throwaway PKI
(tests/support/signing_pki.py), the commit's programs built in the pinned
Debian root with their build record, and images of them signed with it, honest
and hostile, each with the record beside it. Everything is made in pytest's
temp folders; each run of the script gets a TMPDIR of its own, so what it
leaves behind shows. The build roots are cached in XDG_CACHE_HOME (the build
tree's root-cache/)."""
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unicodedata
from dataclasses import dataclass

import pytest

from clean_checkout import checkout
from cryptography import x509
from kit_errors import Kind, kit_error
from pelquin_release import build, buildinfo, cli, digests, judge, rootmake, rules, sources
from signing_pki import Serving, TimeStampServer, changed_copy, file_key_settings, proxy_free, run, sha256

STAMP_UTC_FORMAT = "%Y-%m-%d %H:%M:%S UTC"


class Scratch:
    def __init__(self, root):
        self.root = pathlib.Path(root)

    def mktemp(self, name):
        path = self.root / name
        path.mkdir()
        return path


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """Where the module's repositories, build trees and keys go; removed when it is done."""
    with tempfile.TemporaryDirectory(prefix="verify-release-", dir=tmp_path_factory.getbasetemp()) as d:
        yield Scratch(d)


@dataclass
class Repo:
    dir: str
    commit: str

    @property
    def script(self):
        return os.path.join(self.dir, "scripts", "verify-release.sh")


@pytest.fixture(scope="module")
def repo(scratch):
    d = str(scratch.mktemp("repo"))
    checkout(d)
    env = dict(os.environ, GIT_AUTHOR_NAME="Release Check", GIT_AUTHOR_EMAIL="check@invalid",
               GIT_COMMITTER_NAME="Release Check", GIT_COMMITTER_EMAIL="check@invalid")
    git = ["git", "-C", d, "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"]
    run(*git, "init", "-q", env=env)
    run(*git, "add", "-A", env=env)
    run(*git, "commit", "-q", "-m", "the tree under test", env=env)
    return Repo(d, run("git", "-C", d, "rev-parse", "HEAD").strip())


@pytest.fixture(scope="module")
def release_tree(repo, signer):
    """The repository's own release tree, signed through its settings with the
    throwaway identity and a time-stamp server on the loopback: what a release
    engineer ships, and what the script must pass. Its unsigned programs,
    built from the commit in the pinned root, are the ones every image here
    is made from."""
    serving = Serving()
    tsa = serving.start(TimeStampServer(signer.pki))
    env = proxy_free()
    try:
        settings = file_key_settings(signer.pki, tsa)
        run("cmake", "--preset", "release", *(f"-D{k}={v}" for k, v in settings.items()), cwd=repo.dir, env=env)
        run("cmake", "--build", "--preset", "release", cwd=repo.dir, env=env)
    finally:
        serving.close()
    return os.path.join(repo.dir, "build", "release")


@pytest.fixture(scope="module")
def pinned(release_tree):
    """The commit's unsigned programs from the pinned root and their build record, dated as a shipped one is."""
    unsigned = os.path.join(release_tree, "unsigned")
    record = buildinfo.read(os.path.join(unsigned, buildinfo.NAME)).replace(date=buildinfo.now())
    return {"PelquinCmd": os.path.join(unsigned, "PelquinCmd.exe"),
            "pelquin_smoke": os.path.join(unsigned, "pelquin_smoke.exe"), "record": record}


def ship(signer, made, pinned, leave_out=(), records=None):
    """Each image as a release ships it, in a folder of its own: the build
    record with the image's signed digest, its signature by the image's
    signer, and a SHA256SUMS of both. RECORDS: another record's text by case;
    LEAVE_OUT: cases without a record."""
    for name, image in made.items():
        folder = os.path.dirname(image)
        beside = os.path.join(folder, buildinfo.NAME)
        if name not in leave_out and not os.path.exists(beside):
            program = "pelquin_smoke.exe" if "smoke" in os.path.basename(image) else "PelquinCmd.exe"
            record = pinned["record"].replace(signed={program: buildinfo.Checksum.of(image)})
            with open(beside, "w") as f:
                f.write((records or {}).get(name) or buildinfo.render(record))
            signer.sign_record(beside, image)
        sums = os.path.join(folder, "SHA256SUMS")
        if not os.path.exists(sums):
            with open(sums, "w") as f:
                f.write(f"{sha256(image)}  {os.path.basename(image)}\n")
                if os.path.exists(beside):
                    f.write(f"{sha256(beside)}  {buildinfo.NAME}\n")
    return made


@pytest.fixture(scope="module")
def images(scratch, signer, pinned):
    """Shipped files: named as shipped, each in a folder of its own with the
    build record beside it."""
    d = scratch.mktemp("images")
    tool, smoke = pinned["PelquinCmd"], pinned["pelquin_smoke"]
    made = {
        "signed": signer.sign(tool, str(d / "signed" / "PelquinCmd.exe")),
        "signed smoke": signer.sign(smoke, str(d / "signed-smoke" / "pelquin_smoke.exe")),
        "chain with intermediate": signer.sign(tool, str(d / "inter" / "PelquinCmd.exe"),
                                               certs=signer.pki.inter_chain),
        "chain without intermediate": signer.sign(tool, str(d / "no-inter" / "PelquinCmd.exe"),
                                                  certs=signer.pki.inter_leaf),
        "no time stamp": signer.sign(tool, str(d / "no-stamp" / "PelquinCmd.exe"), stamp=False),
    }
    os.makedirs(d / "unsigned")
    made["unsigned"] = shutil.copy(tool, str(d / "unsigned" / "PelquinCmd.exe"))

    # One byte of the signed image's resources changed.
    changed = changed_copy(made["signed"], str(d / "changed-resource" / "PelquinCmd.exe"))
    made["changed resource"] = changed
    # The signed image beside other records: none; one of a commit this clone lacks; a broken one.
    record = pinned["record"].replace(signed={"PelquinCmd.exe": buildinfo.Checksum.of(made["signed"])})
    records = {"commit not in the clone": buildinfo.render(record.replace(commit="feedface" * 5)),
               "broken record": buildinfo.render(record).replace("Commit: ", "Commit: x")}
    for name in ("no record", *records):
        folder = d / name.replace(" ", "-")
        os.makedirs(folder)
        made[name] = shutil.copy(made["signed"], str(folder / "PelquinCmd.exe"))
    return ship(signer, made, pinned, leave_out=("no record",), records=records)


@pytest.fixture(scope="module")
def changed_source_image(scratch, repo, signer, pinned):
    """Signed properly, but built (in the pinned root) from the commit with one
    source line changed: the open switch writes 0 (an image of the same size).
    Beside it, the honest record of the commit; in a second folder, that
    record with its digest forged to the changed image's."""
    src = str(scratch.mktemp("changed-source") / "src")
    run("git", "clone", "-q", repo.dir, src)
    path = os.path.join(src, "PelquinCmd", "command_line.cpp")
    with open(path) as f:
        text = f.read()
    line = '{u"-OpenLeaveMode", 14, 1},'
    assert text.count(line) == 1, f"{path} no longer holds the line this test changes: {line}"
    with open(path, "w") as f:
        f.write(text.replace(line, line.replace(", 1}", ", 0}")))
    run("git", "-C", src, "-c", "user.name=x", "-c", "user.email=x@invalid", "commit", "-qam", "changed")
    # The tool alone, in the same root: the only program this case signs.
    commit = build.resolve_commit(src, "HEAD")
    log = os.path.join(src, "root.log")
    tar, _ = rootmake.ensure_root(sources.default_sources(), build.commit_packages(src, commit), "essential", log,
                                   say=lambda _: None)
    built = build.build_in_root(src, commit, tar, os.path.join(src, "out"), log, programs=["PelquinCmd"])
    honest = signer.sign(built["PelquinCmd"], str(scratch.mktemp("changed-source-image") / "PelquinCmd.exe"))
    forged = str(scratch.mktemp("changed-source-forged") / "PelquinCmd.exe")
    shutil.copy(honest, forged)
    signed = {"PelquinCmd.exe": buildinfo.Checksum.of(honest)}
    unsigned = pinned["record"].unsigned
    record = pinned["record"].replace(
        signed=signed, unsigned={**unsigned, "PelquinCmd.exe": buildinfo.Checksum.of(built["PelquinCmd"])})
    made = {"honest record": honest, "forged record": forged}
    return ship(signer, made, pinned, records={"forged record": buildinfo.render(record)})


def _interruptible():
    """In the child before it runs the script: SIGINT at its default, as a
    terminal's Ctrl+C finds it. A shell's background job (pytest started
    with `&`) starts with SIGINT ignored, and the run would inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(repo, tmpdir, *args, env=None):
    os.makedirs(tmpdir, exist_ok=True)
    return subprocess.Popen([repo.script, *args], env=dict(os.environ, TMPDIR=str(tmpdir), **(env or {})),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, preexec_fn=_interruptible)


@dataclass
class Result:
    code: int
    out: str
    err: str
    tmpdir: str

    def field(self, name):
        return next(line.split(":", 1)[1].strip() for line in self.out.splitlines() if line.strip().startswith(name + ":"))


def finish(proc, tmpdir):
    out, err = proc.communicate(timeout=300)
    return Result(proc.returncode, out, err, str(tmpdir))


def verify_release(repo, tmpdir, *args, env=None):
    return finish(start(repo, tmpdir, *args, env=env), tmpdir)


def assert_fails(result, reason):
    """Exit 1, one FAIL line with the reason; a log it names is the only thing left in TMPDIR."""
    assert result.code == 1, result.out + result.err
    lines = result.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("FAIL: "), result.err
    assert reason in lines[0], lines[0]
    left = set(os.listdir(result.tmpdir))
    if "(log: " in lines[0]:
        log = lines[0].rsplit("(log: ", 1)[1].rstrip(")")
        assert os.path.dirname(log) == result.tmpdir and os.path.getsize(log) > 0, lines[0]
        assert left == {os.path.basename(log)}
    else:
        assert left == set()


# Refused before anything is built: the signature and its time stamp.
SIGNATURE_CASES = [
    pytest.param("unsigned", {}, "it carries no Authenticode signature (its certificate table is empty)",
                 id="unsigned"),
    pytest.param("changed resource", {},
                 "the image was changed after the signature was made: its bytes do not match the signature's message digest",
                 id="resource byte changed"),
    pytest.param("signed", {"sign": "other-ca.crt"},
                 "the signature: the signer's certificate does not reach a root in --sign-trust",
                 id="sign trust lacks the root"),
    pytest.param("signed", {"sign": None, "stamp": None},
                 "the signature: its time stamp does not reach a root in --timestamp-trust /etc/ssl/certs/ca-certificates.crt",
                 id="the system's bundles by default"),
    # Its fix: the bundle to give.
    pytest.param("signed", {"sign": "ca.crt", "stamp": None},
                 "; give --timestamp-trust a bundle holding the root of the time-stamping authority's chain",
                 id="the system's bundle for the time stamp by default"),
    pytest.param("signed", {"stamp": "other-ca.crt"},
                 "the signature: its time stamp does not reach a root in --timestamp-trust",
                 id="time-stamp trust lacks the root"),
    pytest.param("chain without intermediate", {"sign": "inter-and-root.pem"},
                 "the signer's certificate does not reach a root in --sign-trust",
                 id="intermediate taken from the bundle"),
    pytest.param("chain with intermediate", {"sign": "inter-ca.crt"},
                 "holds no self-signed root certificate", id="bundle without a root"),
    pytest.param("no time stamp", {}, "the signature has no RFC 3161 time stamp", id="no time stamp"),
]

# Refused before anything is built: the build record beside an honest image,
# and the archive the record's root is to come from. (image, the FAIL
# line's reason, more arguments)
MIRROR = "file:///nonexistent/pelquin-mirror"
RECORD_CASES = [
    pytest.param("no record", "there is no build record ", [], id="no build record"),
    pytest.param("broken record", "PelquinCmd.buildinfo: Commit 'x", [], id="broken build record"),
    pytest.param("commit not in the clone",
                 f"does not have commit {'feedface' * 5}, which the record names: fetch it (git -C ", [],
                 id="record of a commit the clone lacks"),
    # The root comes from the archive given, never from the record's: with no
    # root cached (a cached one of the same versions would serve whatever the
    # archive), mmdebstrap is asked for it there.
    pytest.param("signed", f"mmdebstrap could not make the trixie build root from {MIRROR}",
                 ["--mirror", MIRROR], id="an archive given with --mirror"),
]


@pytest.mark.parametrize("image,reason,more", RECORD_CASES)
def test_records_that_cannot_be_rebuilt_from_are_refused(repo, signer, images, tmp_path, image, reason, more):
    env = {"XDG_CACHE_HOME": str(tmp_path / "empty-cache")} if "--mirror" in more else None
    r = verify_release(repo, tmp_path / "tmp", *trust_args(signer, {}), *more, images[image], env=env)
    assert_fails(r, reason)
    assert "built from the commit" not in r.out


def trust_args(signer, trust):
    """--sign-trust and --timestamp-trust: the throwaway CA unless the case says
    otherwise; None leaves the option out (the system's bundle)."""
    args = []
    for key, option in (("sign", "--sign-trust"), ("stamp", "--timestamp-trust")):
        name = trust.get(key, "ca.crt")
        if name is not None:
            args += [option, signer.pki.path(name)]
    return args


@pytest.mark.parametrize("image,trust,reason", SIGNATURE_CASES)
def test_bad_signatures_are_refused(repo, signer, images, tmp_path, image, trust, reason):
    assert_fails(verify_release(repo, tmp_path, *trust_args(signer, trust), images[image]), reason)


def fingerprint(cert_path):
    """The SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints it."""
    return run("openssl", "x509", "-in", cert_path, "-noout", "-fingerprint", "-sha256").strip()


def craft(src, dest, change):
    """A copy of src with its bytes changed by change(data, at), where at holds
    the offsets pefile reads: the checksum, the certificate table's entry."""
    import pefile
    p = pefile.PE(src, fast_load=True)
    at = {"checksum": p.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"),
          "entry": p.OPTIONAL_HEADER.DATA_DIRECTORY[4].get_file_offset()}
    p.close()
    with open(src, "rb") as f:
        data = bytearray(f.read())
    change(data, at)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(dest, "wb") as f:
        f.write(data)
    return dest


def inside_the_table(extra, fix_checksum):
    """More bytes inside the certificate table: the WIN_CERTIFICATE's length and
    the directory's size grown to cover them, as the padding weakness does."""
    def change(data, at):
        table, size = struct.unpack_from("<II", data, at["entry"])
        (length,) = struct.unpack_from("<I", data, table)
        data += extra
        struct.pack_into("<I", data, at["entry"] + 4, size + len(extra))
        struct.pack_into("<I", data, table, length + len(extra))
        if fix_checksum:
            set_checksum(data, at)
    return change


def after_the_table(data, at):
    data += b"\0" * 16


def second_entry(data, at):
    """Another WIN_CERTIFICATE after the first, the directory grown over it."""
    table, size = struct.unpack_from("<II", data, at["entry"])
    data += data[table:table + size]
    struct.pack_into("<I", data, at["entry"] + 4, 2 * size)
    set_checksum(data, at)


def wrong_checksum(data, at):
    (value,) = struct.unpack_from("<I", data, at["checksum"])
    struct.pack_into("<I", data, at["checksum"], value ^ 0x10)


def set_checksum(data, at):
    import pefile
    p = pefile.PE(data=bytes(data), fast_load=True)
    struct.pack_into("<I", data, at["checksum"], p.generate_checksum())
    p.close()


@pytest.fixture(scope="module")
def hostile(scratch, signer, servers, images, pinned):
    """Images that must be refused, each named as shipped in a folder of its own."""
    d = scratch.mktemp("hostile")
    p = signer.pki
    tool = pinned["PelquinCmd"]
    signed = images["signed"]
    unstamped = images["no time stamp"]

    def at(name):
        return str(d / name / "PelquinCmd.exe")
    made = {
        "padding in the table": craft(signed, at("padding"), inside_the_table(b"\0" * 1024, False)),
        "padding in the table, checksum fixed": craft(signed, at("padding-fixed"),
                                                      inside_the_table(b"\0" * 1024, True)),
        "bytes after the table": craft(signed, at("after"), after_the_table),
        "second entry in the table": craft(signed, at("second-entry"), second_entry),
        "wrong PE checksum": craft(signed, at("checksum"), wrong_checksum),
        "nested, untrusted signer": signer.sign(signed, at("nested-untrusted"), certs=p.other_cert,
                                                key=p.path("other.key"), password=False, nest=True),
        "nested, same signer": signer.sign(signed, at("nested-same"), nest=True),
        "nested, another certificate": signer.sign(signed, at("nested-other-cert"), certs=p.inter_chain, nest=True),
        "signer without extended key usage": signer.sign(tool, at("no-eku"), certs=p.refused["no extended key usage"]),
        "signer with an RSA-1024 key": signer.sign(tool, at("rsa1024"), certs=p.rsa1024_cert, key=p.rsa1024_key,
                                                   password=False),
        "signer under the other root": signer.sign(tool, at("other-root"), certs=p.other_cert,
                                                   key=p.path("other.key"), password=False),
        "expired signer, stamped now": signer.sign(tool, at("expired-now"), certs=p.expired_cert),
        "expired signer, back-dated": signer.stamp(signer.sign(tool, at("expired-unstamped"), certs=p.expired_cert,
                                                               stamp=False), at("backdated"), servers["backdated"]),
        "time stamp two days ahead": signer.stamp(unstamped, at("future"), servers["future"]),
    }
    for kind in ("no-usage", "non-critical", "extra-usage"):
        made[f"time stamp by a TSA certificate: {kind}"] = signer.stamp(unstamped, at(f"tsa-{kind}"), servers[kind])
    # Chains through CAs that Windows refuses for what is below them, under the throwaway root.
    ca_usage = "critical,keyCertSign,cRLSign"
    for name, cn, issuer, extra in (
            ("pathlen0-ca", "Pelquin Pathlen-0 CA", "ca", "basicConstraints=critical,CA:TRUE,pathlen:0\n"),
            ("below-pathlen0-ca", "Pelquin Issuing CA", "pathlen0-ca", "basicConstraints=critical,CA:TRUE\n"),
            ("server-ca", "Pelquin Server-Only CA", "ca",
             "basicConstraints=critical,CA:TRUE\nextendedKeyUsage=serverAuth\n"),
            ("code-only-ca", "Pelquin Code-Signing-Only CA", "ca",
             "basicConstraints=critical,CA:TRUE\nextendedKeyUsage=codeSigning\n")):
        p.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                  "-subj", f"/CN={cn}")
        p.issue(f"{name}.csr", f"{name}.crt", usage=None, ca=issuer, key_usage=ca_usage, extra=extra)
    chains = {
        "pathlen": p.chain(p.issue("file.csr", "below-pathlen0-leaf.crt", ca="below-pathlen0-ca"),
                           p.path("below-pathlen0-ca.crt"), p.path("pathlen0-ca.crt")),
        "server": p.chain(p.issue("file.csr", "server-ca-leaf.crt", ca="server-ca"), p.path("server-ca.crt")),
        "tsa": p.chain(p.issue("tsa.csr", "code-only-ca-tsa.crt", usage="critical,timeStamping", ca="code-only-ca"),
                       p.path("code-only-ca.crt"), p.ca),
    }
    now = int(time.time())  # these certificates are younger than the session's stamp time
    made["a CA below an intermediate with pathlen 0"] = signer.sign(tool, at("pathlen"), certs=chains["pathlen"],
                                                                    stamp_time=now)
    made["signer under an intermediate for servers"] = signer.sign(tool, at("server-ca"), certs=chains["server"],
                                                                   stamp_time=now)
    made["time-stamping authority under an intermediate for code signing"] = signer.sign(
        tool, at("tsa-code-only-ca"), tsa_chain=chains["tsa"], stamp_time=now)
    # A SHA256SUMS beside the image that lists another digest for it.
    os.makedirs(d / "sums")
    made["mismatching SHA256SUMS"] = shutil.copy(signed, at("sums"))
    with open(d / "sums" / "SHA256SUMS", "w") as f:
        f.write(f"{'0' * 64}  PelquinCmd.exe\n{sha256(tool)}  pelquin_smoke.exe\n")
    os.makedirs(d / "text")
    made["not an image"] = str(d / "text" / "PelquinCmd.exe")
    with open(made["not an image"], "w") as f:
        f.write("MZ" + "not a program " * 100)
    return ship(signer, made, pinned)


# Hostile images, each refused with its true reason before anything is built:
# (image, trust, more arguments, the FAIL line's reason)
HOSTILE = [
    pytest.param("padding in the table", {}, [],
                 "its certificate table holds 10", id="1 KiB padding inside the certificate table"),  # 1 KiB and the padding there was
    pytest.param("padding in the table, checksum fixed", {}, [],
                 "its certificate table holds 10", id="the same, PE checksum fixed"),  # 1 KiB and the padding there was
    pytest.param("bytes after the table", {}, [],
                 "16 bytes follow its certificate table, which must end the file",
                 id="bytes after the certificate table"),
    pytest.param("second entry in the table", {}, [],
                 "bytes beyond the signature (at most 7 zero bytes may pad it to 8); a second entry or appended data",
                 id="a second WIN_CERTIFICATE in the table"),
    pytest.param("wrong PE checksum", {}, [], "its PE checksum is 0x", id="wrong PE checksum"),
    pytest.param("nested, untrusted signer", {}, [],
                 "it carries 2 signatures (the primary signature by CN = Pelquin File-Key Signer (SHA-256 ",
                 id="nested signature by an untrusted signer"),
    pytest.param("nested, same signer", {}, [],
                 "a nested signature is accepted only when --signer pins the one signer of every signature",
                 id="nested signature by the same signer, no pin"),
    pytest.param("nested, another certificate", {},
                 ["--signer", "{file leaf}"], "nested signature 1 is by CN = Pelquin File-Key Signer (SHA-256 ",
                 id="nested signature by another certificate of the signer"),
    pytest.param("nested, untrusted signer", {}, ["--signer", "{file leaf}"],
                 "nested signature 1 is by CN = Pelquin Untrusted Signer",
                 id="nested untrusted signer, the primary pinned"),
    pytest.param("signed", {}, ["--signer", "{other leaf}"],
                 "the signature is by CN = Pelquin File-Key Signer (SHA-256 ", id="signer not the pinned one"),
    pytest.param("signer without extended key usage", {}, [],
                 "the signature: the signer's certificate (CN = Pelquin File-Key Signer) has no extended key usage; code signing needs "
                 "codeSigning", id="signer without extended key usage"),
    pytest.param("signer with an RSA-1024 key", {}, [],
                 "has an RSA key of 1024 bits; code signing needs at least 2048", id="signer with an RSA-1024 key"),
    pytest.param("signer under the other root", {"sign": "ca.crt", "stamp": "other-ca.crt"}, [],
                 "the signature: its time stamp does not reach a root in --timestamp-trust",
                 id="the two trusts swapped"),
    pytest.param("expired signer, stamped now", {}, [],
                 "lies outside the signer certificate's validity (2020-01-01 00:00:00 UTC to 2020-02-01 00:00:00 UTC)",
                 id="expired signer, stamped now"),
    pytest.param("expired signer, back-dated", {}, [],
                 "its time-stamping certificate (CN = Pelquin tsa-no-usage) has no extended key usage; RFC 3161 requires "
                 "timeStamping, critical", id="expired signer, back-dated by a certificate without extended key usage"),
    pytest.param("time stamp two days ahead", {}, [], "h ahead of this machine's clock",
                 id="time stamp two days ahead"),
    pytest.param("time stamp by a TSA certificate: no-usage", {}, [],
                 "its time-stamping certificate (CN = Pelquin tsa-no-usage) has no extended key usage",
                 id="TSA certificate without extended key usage"),
    pytest.param("time stamp by a TSA certificate: non-critical", {}, [],
                 "does not mark its timeStamping usage critical, as RFC 3161 requires",
                 id="TSA certificate, timeStamping not critical"),
    pytest.param("time stamp by a TSA certificate: extra-usage", {}, [],
                 "allows Time Stamping, Code Signing; RFC 3161 allows timeStamping only",
                 id="TSA certificate, timeStamping and code signing"),
    pytest.param("a CA below an intermediate with pathlen 0", {}, [],
                 "the signature: the signer's certificate's intermediate (CN = Pelquin Pathlen-0 CA) has pathLenConstraint 0: "
                 "at most 0 CA certificates may stand between it and the leaf, and this chain has 1",
                 id="a CA below an intermediate with pathlen 0"),
    pytest.param("signer under an intermediate for servers", {}, [],
                 "the signature: the signer's certificate's intermediate (CN = Pelquin Server-Only CA) limits the usages below "
                 "it to TLS Web Server Authentication, which leaves out Code Signing",
                 id="signer under an intermediate for servers"),
    pytest.param("time-stamping authority under an intermediate for code signing", {}, [],
                 "the signature: its time-stamping certificate's intermediate (CN = Pelquin Code-Signing-Only CA) limits the "
                 "usages below it to Code Signing, which leaves out Time Stamping",
                 id="time-stamping authority under an intermediate for code signing"),
    pytest.param("mismatching SHA256SUMS", {}, [],
                 "does not list this image's SHA-256", id="mismatching SHA256SUMS"),
    pytest.param("not an image", {}, [], "it is not a PE image", id="not an image"),
]


@pytest.mark.parametrize("image,trust,more,reason", HOSTILE)
def test_hostile_images_are_refused_with_their_reason(repo, signer, hostile, images, tmp_path, image, trust, more, reason):
    pins = {"{file leaf}": fingerprint(signer.pki.file_leaf), "{other leaf}": fingerprint(signer.pki.path("other.crt"))}
    r = verify_release(repo, tmp_path, *trust_args(signer, trust), *(pins.get(m, m) for m in more), hostile.get(image) or images[image])
    print(r.err)
    assert_fails(r, reason)
    assert "built from the commit" not in r.out


def test_an_image_is_judged_at_its_time_stamp_not_now(signer, tmp_path):
    """The judge itself (verify-release's and the signing step's): checked a month after every certificate of
    it expired, a signed image still holds, as the signer's chain and the time-stamping authority's are both
    judged at the stamp's time."""
    shipped = signer.sign(os.environ["PELQUIN_IMAGE"], str(tmp_path / "PelquinCmd.exe"))
    with open(shipped, "rb") as f:
        data = f.read()
    with open(signer.pki.ca, "rb") as f:
        root = x509.load_pem_x509_certificate(f.read())
    later = signer.stamp_time + 30 * 86400
    assert rules.validity(root)[1] < later
    judged = judge.judge_image(data, rules.Trust("--sign-trust", signer.pki.ca, [root]),
                               rules.Trust("--timestamp-trust", signer.pki.ca, [root]), now=later)
    assert judged.signatures[0].stamp.gen_time == signer.stamp_time
    assert judged.chains[0][-1] == judged.stamp_chains[0][-1] == root


@pytest.fixture(scope="module")
def dirty_repo(repo, scratch):
    """A clone of the repository with the changed source line left uncommitted:
    what is checked is the commit, never the working tree."""
    d = str(scratch.mktemp("dirty") / "repo")
    run("git", "clone", "-q", repo.dir, d)
    path = os.path.join(d, "PelquinCmd", "command_line.cpp")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace('{u"-OpenLeaveMode", 14, 1},', '{u"-OpenLeaveMode", 14, 0},'))
    return Repo(d, repo.commit)


@pytest.fixture(scope="module")
def broken_repo(repo, scratch):
    """A clone whose commit does not build: a source file taken out."""
    d = str(scratch.mktemp("broken") / "repo")
    run("git", "clone", "-q", repo.dir, d)
    git = ["git", "-C", d, "-c", "user.name=Release Check", "-c", "user.email=check@invalid", "-c",
           "commit.gpgsign=false"]
    run(*git, "rm", "-q", "PelquinCmd/away_mode.cpp")
    run(*git, "commit", "-q", "-m", "a tree that does not build")
    return Repo(d, run("git", "-C", d, "rev-parse", "HEAD").strip())


@pytest.fixture(scope="module")
def passing(scratch, signer, images, pinned):
    """Honest images that earlier checks refused or never met: under another
    name, with a nested signature by the pinned signer, signed by a signer
    whose name holds a word of osslsigncode's, signed and stamped under two
    different roots, and with a SHA256SUMS beside it that lists it."""
    d = scratch.mktemp("passing")
    p = signer.pki
    tool = pinned["PelquinCmd"]
    renamed = d / "renamed" / "PelquinCmd-2.0.exe"
    os.makedirs(renamed.parent)
    shutil.copy(images["signed"], renamed)
    listed = d / "listed" / "PelquinCmd.exe"
    os.makedirs(listed.parent)
    shutil.copy(images["signed"], listed)
    foreign = d / "foreign" / "PelquinCmd.exe"
    os.makedirs(foreign.parent)
    return ship(signer, {
        "renamed": str(renamed),
        "nested by the pinned signer": signer.sign(images["signed"], str(d / "nested" / "PelquinCmd.exe"), nest=True),
        "signer named MISMATCH Software": signer.sign(tool, str(d / "mismatch" / "PelquinCmd.exe"), certs=p.mismatch_cert,
                                                      key=p.rsa2048_key, password=False),
        "signer and time stamp under different roots": signer.sign(tool, str(d / "two-roots" / "PelquinCmd.exe"),
                                                                   certs=p.other_cert, key=p.path("other.key"),
                                                                   password=False),
        "listed in its SHA256SUMS": str(listed),
        "a foreign archive in the record": shutil.copy(images["signed"], str(foreign)),
    }, pinned, records={"a foreign archive in the record": buildinfo.render(pinned["record"].replace(
        sources=["deb http://attacker.invalid/debian trixie main"],
        signed={"PelquinCmd.exe": buildinfo.Checksum.of(images["signed"])}))})


@pytest.fixture(scope="module")
def broken_record(broken_repo, signer, images, pinned, scratch):
    """The signed image shipped with a record that names the commit that does not build."""
    image = shutil.copy(images["signed"], str(scratch.mktemp("broken-record") / "PelquinCmd.exe"))
    record = pinned["record"].replace(commit=broken_repo.commit,
                                      signed={"PelquinCmd.exe": buildinfo.Checksum.of(image)})
    ship(signer, {"broken": image}, pinned, records={"broken": buildinfo.render(record)})
    return image


OLDER_DIGESTS = "an older digests file, which a failing verify must leave as it is\n"


@pytest.fixture(scope="module")
def digest_files(scratch):
    """Where runs given --digests write it: {case: path}, outside their TMPDIR;
    a failing case's path holds an older file already."""
    d = scratch.mktemp("digests")
    files = {case: str(d / f"{i}.digests") for i, case in enumerate(
        ["signed smoke", "changed source, forged record", "rebuild fails"])}
    with open(files["changed source, forged record"], "w") as f:
        f.write(OLDER_DIGESTS)
    return files


@pytest.fixture(scope="module")
def built_runs(repo, dirty_repo, broken_repo, broken_record, signer, images, passing, changed_source_image, scratch,
               digest_files):
    """The runs that build, started all at once in one TMPDIR: at once they
    must not break each other."""
    tmpdir = scratch.mktemp("at-once")
    trust = trust_args(signer, {})
    pin = ["--signer", fingerprint(signer.pki.file_leaf)]
    cases = {
        "signed": [*trust, images["signed"]],
        "signed smoke": ["--digests", digest_files["signed smoke"], *trust, images["signed smoke"]],
        "chain with intermediate": ["--sign-trust", signer.pki.inter_and_root, "--timestamp-trust", signer.pki.ca,
                                    images["chain with intermediate"]],
        "changed source": [*trust, changed_source_image["honest record"]],
        "changed source, forged record": ["--digests", digest_files["changed source, forged record"], *trust,
                                          changed_source_image["forged record"]],
        "renamed": [*trust, passing["renamed"]],
        "nested by the pinned signer": [*trust, *pin, passing["nested by the pinned signer"]],
        # Bare hex, as a pin may also be given.
        "pinned, bare hex": [*trust, "--signer", pin[1].split("=")[1].replace(":", "").lower(), images["signed"]],
        "signer named MISMATCH Software": [*trust, passing["signer named MISMATCH Software"]],
        "signer and time stamp under different roots": [*trust_args(signer, {"sign": "other-ca.crt"}),
                                                        passing["signer and time stamp under different roots"]],
        "listed in its SHA256SUMS": [*trust, passing["listed in its SHA256SUMS"]],
        "a foreign archive in the record": [*trust, passing["a foreign archive in the record"]],
    }
    started = {name: start(repo, tmpdir, *args) for name, args in cases.items()}
    started["dirty checkout"] = start(dirty_repo, tmpdir, *trust, images["signed"])
    started["rebuild fails"] = start(broken_repo, tmpdir, "--digests", digest_files["rebuild fails"], *trust,
                                     broken_record)
    return {name: finish(proc, tmpdir) for name, proc in started.items()}


# (case, program, the signer, signatures)
PASSING = [
    ("signed", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    ("signed smoke", "pelquin_smoke", "CN = Pelquin File-Key Signer", 1),
    ("chain with intermediate", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    ("dirty checkout", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    ("renamed", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    ("nested by the pinned signer", "PelquinCmd", "CN = Pelquin File-Key Signer", 2),
    ("pinned, bare hex", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    ("signer named MISMATCH Software", "PelquinCmd", "CN = MISMATCH Software", 1),
    ("signer and time stamp under different roots", "PelquinCmd", "CN = Pelquin Untrusted Signer", 1),
    ("listed in its SHA256SUMS", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
    # The record's Build-Sources are shown, never used: the root comes from Debian's archive.
    ("a foreign archive in the record", "PelquinCmd", "CN = Pelquin File-Key Signer", 1),
]


@pytest.mark.parametrize("case,program,signer_name,count", PASSING, ids=[c[0] for c in PASSING])
def test_signed_release_passes(built_runs, images, passing, pinned, repo, signer, case, program, signer_name, count):
    r = built_runs[case]
    image = {"dirty checkout": images["signed"], "pinned, bare hex": images["signed"]}.get(case) or \
        images.get(case) or passing[case]
    print(r.out)
    assert r.code == 0 and r.err == "", r.out + r.err
    assert r.field("program").split()[0] == program
    assert r.field("commit") == repo.commit
    assert r.field("signer") == signer_name
    assert r.field("time stamp") == time.strftime(STAMP_UTC_FORMAT, time.gmtime(signer.stamp_time))
    # Every signature shown, with its signer's fingerprint.
    assert sum(line.startswith("  signer SHA-256:") for line in r.out.splitlines()) == count, r.out
    unsigned = sha256(pinned[program])
    # Built by the record's compiler, not this machine's.
    assert r.field("built with").startswith("g++-mingw-w64-i686-posix 14."), r.out
    assert r.field("SHA-256 of the image") == sha256(image) != unsigned
    assert r.field("without its signature") == r.field("built from the commit") == unsigned
    assert r.out.splitlines()[-1].startswith("OK: ")
    # The record's commit is built from its archive: a clone's uncommitted change is not in it.
    assert "uncommitted" not in r.out
    assert r.field("SHA256SUMS") == f"{os.path.dirname(image)}/SHA256SUMS lists it as {os.path.basename(image)}"
    # The pinned root was made before (make-build-root.sh) and is found in the cache: the line says so, when it
    # was made and from which archive, rather than naming an archive this run never asked.
    assert re.search(f"byte for byte what commit {repo.commit} builds in a root of its own package list at the "
                     r"recorded versions, from the cached root /\S+/pelquin/roots/\w+\.bundle, made on "
                     r"\w{3}, \d\d \w{3} \d{4} [\d:]{8} \+0000 from http://deb\.debian\.org/debian, "
                     r"http://deb\.debian\.org/debian-security \(checked with Debian's archive keyring; no archive was asked "
                     r"this time\); signed by ", r.out.splitlines()[-1]), r.out
    # It ends with who signed, and whether --signer pinned that signer.
    last = r.out.splitlines()[-1]
    signed_by = re.search(r"; signed by (.*) \(SHA-256 ([0-9A-F:]{95})\)(, .*)$", last)
    assert signed_by and signed_by.group(1) == signer_name, r.out
    assert signed_by.group(2) in [line.split(":", 1)[1].strip() for line in r.out.splitlines()
                                  if line.startswith("  signer SHA-256:")], r.out
    if case in ("nested by the pinned signer", "pinned, bare hex"):
        assert signed_by.group(3) == ", pinned with --signer", last
    else:
        bundle = re.match(r"OK: \d+ signatures? verif(?:y|ies) against --sign-trust (\S+),", last).group(1)
        assert signed_by.group(3) == (", not pinned: without --signer any signer whose chain reaches a root of "
                                      f"--sign-trust {bundle} would have passed"), last
    assert r.field("root from").endswith("(checked with Debian's archive keyring; no archive was asked this time)")


def test_a_passing_verify_writes_its_digests(built_runs, digest_files, images, pinned, repo):
    r = built_runs["signed smoke"]
    assert r.code == 0, r.out + r.err
    written = digests.read(digest_files["signed smoke"])
    # The report's own numbers, and the cached root the line names.
    root = re.search(r"the cached root /\S+/pelquin/roots/(\w+)\.bundle, made", r.out.splitlines()[-1]).group(1)
    assert written == digests.Digests(repo.commit, {"pelquin_smoke.exe": digests.Program(
        sha256(images["signed smoke"]), sha256(pinned["pelquin_smoke"]), sha256(pinned["pelquin_smoke"]))}, root)
    assert not os.path.exists(digest_files["signed smoke"] + ".part")


@pytest.mark.parametrize("case", ["changed source, forged record", "rebuild fails"])
def test_a_failing_verify_writes_no_digests(built_runs, digest_files, case):
    r = built_runs[case]
    assert r.code == 1, r.out + r.err
    path = digest_files[case]
    if case == "changed source, forged record":
        # It failed at the last comparison, after every other check passed: the older file stands.
        assert r.field("without its signature") != r.field("built from the commit")
        with open(path) as f:
            assert f.read() == OLDER_DIGESTS
    else:
        assert not os.path.exists(path)
    assert not os.path.exists(path + ".part")


def test_image_from_a_changed_source_line_fails(built_runs, changed_source_image, repo):
    r = built_runs["changed source"]
    print(r.out + r.err)
    assert r.code == 1 and r.err.startswith(
        f"FAIL: {os.path.dirname(changed_source_image['honest record'])}/PelquinCmd.buildinfo describes another "
        "build: its PelquinCmd.exe without a signature has SHA-256 "), r.err
    r = built_runs["changed source, forged record"]
    print(r.out + r.err)
    assert r.field("without its signature") != r.field("built from the commit")
    assert r.code == 1 and r.err.startswith(
        f"FAIL: {changed_source_image['forged record']} without its signature is not the PelquinCmd.exe built from "
        f"commit {repo.commit}: "), r.err
    # Same size: the line says where, naming the section of the changed constant.
    assert "bytes differ (in headers, .rdata)" in r.err


def test_a_commit_that_does_not_build_fails(built_runs, broken_repo):
    r = built_runs["rebuild fails"]
    lines = r.err.splitlines()
    assert r.code == 1 and len(lines) == 1, r.out + r.err
    assert lines[0].startswith(f"FAIL: the build of PelquinCmd from commit {broken_repo.commit} failed in the build "
                               "root, exit code "), r.err
    log = lines[0].rsplit("(log: ", 1)[1].rstrip(")")
    with open(log) as f:
        text = f.read()
    assert "away_mode.cpp" in text
    # The build's own error line, quoted.
    said = lines[0].split(": it said '", 1)[1].rsplit("' (log: ", 1)[0]
    assert "rror" in said and said in text, lines[0]
    os.remove(log)


def test_runs_at_once_leave_nothing_behind(built_runs):
    tmpdir = next(iter(built_runs.values())).tmpdir
    assert os.listdir(tmpdir) == []


@pytest.mark.parametrize("args,message", [
    pytest.param([], "no image given", id="no image"),
    pytest.param(["--sign-trust"], "--sign-trust needs a CA bundle", id="option without value"),
    pytest.param(["--bogus", "PelquinCmd.exe"], "unknown option --bogus", id="unknown option"),
    pytest.param(["--timestamp-trust", "/nonexistent/bundle.pem", "{signed}"], "--timestamp-trust /nonexistent/bundle.pem: no such readable file",
                 id="missing bundle"),
    pytest.param(["/nonexistent/PelquinCmd.exe"], "/nonexistent/PelquinCmd.exe: no such readable file",
                 id="missing image"),
    pytest.param(["--signer", "12:34", "{signed}"], "--signer 12:34 is not a SHA-256 fingerprint",
                 id="pin that is no fingerprint"),
    pytest.param(["{signed}", "{signed}"], "one image or one release folder at a time", id="two images"),
    pytest.param(["--mirror", "http://mirror.example/debian", "--root-bundle", "{folder}", "{signed}"],
                 "--mirror and --root-bundle: give one source", id="an archive and a bundle"),
    pytest.param(["--root-bundle", "/nonexistent/root.bundle", "{signed}"],
                 "--root-bundle /nonexistent/root.bundle: no such file or folder", id="missing root bundle"),
    pytest.param(["--allow-retired-debian-keys", "{signed}"], "give --root-bundle",
                 id="retired keys without a bundle"),
    pytest.param(["--digests"], "--digests needs a file to write", id="digests without a file"),
    pytest.param(["--digests", "/nonexistent/folder/out.digests", "{signed}"],
                 "--digests /nonexistent/folder/out.digests: not a file in a folder that is there",
                 id="digests in a folder that is not there"),
    pytest.param(["--digests", "{folder}", "{signed}"], "not a file in a folder that is there",
                 id="digests onto a folder"),
    pytest.param(["-x"], "unknown option -x", id="an operand like an option"),
    # After --, the same word is a path: here one that is not there.
    pytest.param(["--", "-x"], "verify-release: -x: no such readable file", id="an operand like an option after --"),
])
def test_usage_errors(repo, images, tmp_path, args, message):
    args = [a.format(signed=images["signed"], folder=tmp_path) for a in args]
    r = verify_release(repo, tmp_path / "tmp", *args)
    assert r.code == 2 and message in r.err, r.out + r.err
    assert os.listdir(tmp_path / "tmp") == []


@pytest.mark.parametrize("args,image,refused", [
    (["--", "-x"], "-x", None),
    (["--signer", "AB" * 32, "--", "--signer"], "--signer", None),
    (["--", "-x", "-y"], None, "one image or one release folder at a time (got -x and -y)"),
    (["-x", "--"], None, "unknown option -x"),
])
def test_options_end_at_a_double_dash(tmp_path, monkeypatch, args, image, refused):
    monkeypatch.chdir(tmp_path)
    for name in ("-x", "-y", "--signer"):
        (tmp_path / name).mkdir()
    (tmp_path / "ca.pem").write_text("")
    trust = ["--sign-trust", "ca.pem", "--timestamp-trust", "ca.pem"]
    if refused:
        with kit_error(Kind.USAGE, refused):
            cli.parse_args(trust + args)
    else:
        assert cli.parse_args(trust + args).image == image


def test_interrupted_run_removes_its_folders(repo, signer, images, tmp_path):
    # The smoke program: its build lasts seconds, where the tool's can end between two looks.
    proc = start(repo, tmp_path, *trust_args(signer, {}), images["signed smoke"])
    deadline = time.monotonic() + 60
    # Wait until the commit is being built in the root, then stop the run as Ctrl+C would.
    while not _sandbox_under(proc.pid):
        assert proc.poll() is None and time.monotonic() < deadline, "the run ended before its build started"
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)
    r = finish(proc, tmp_path)
    assert r.code != 0 and "interrupted" in r.err, r.out + r.err
    assert os.listdir(tmp_path) == []


def _sandbox_under(ancestor):
    """Whether a sandbox (bubblewrap) runs below the process ANCESTOR."""
    def parent(pid):
        with open(f"/proc/{pid}/status") as f:
            return int(next(line for line in f if line.startswith("PPid:")).split()[1])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != "/usr/bin/bwrap":
                continue
            up = int(pid)
            while up > 1:
                up = parent(up)
                if up == ancestor:
                    return True
        except (OSError, StopIteration):
            continue
    return False


@pytest.fixture(scope="module")
def release_dist(release_tree):
    return os.path.join(release_tree, "dist")


@pytest.mark.parametrize("name,program", [("PelquinCmd.exe", "PelquinCmd"), ("pelquin_smoke.exe", "pelquin_smoke")])
def test_the_release_trees_own_programs_pass(release_dist, repo, signer, tmp_path, name, program):
    shipped = os.path.join(release_dist, name)
    with open(os.path.join(release_dist, "SHA256SUMS")) as f:
        sums = {line.split()[1].lstrip("*"): line.split()[0] for line in f if line.strip()}
    r = verify_release(repo, tmp_path, *trust_args(signer, {}), shipped)
    print(r.out)
    assert r.code == 0 and r.err == "", r.out + r.err
    assert r.field("program").split()[0] == program and r.field("commit") == repo.commit
    assert r.field("SHA-256 of the image") == sums[name] == sha256(shipped)
    assert r.field("without its signature") == r.field("built from the commit")
    # The record ships beside the programs, listed in SHA256SUMS.
    record = buildinfo.read(os.path.join(release_dist, buildinfo.NAME))
    assert sums[buildinfo.NAME] == sha256(os.path.join(release_dist, buildinfo.NAME))
    assert record.commit == repo.commit
    assert record.signed[name].sha256 == sums[name]
    assert record.unsigned[name].sha256 == r.field("built from the commit")


# ------------------------------------------------- hostile build records --

STAND_IN = """#!/usr/bin/python3
# mmdebstrap's stand-in: records what it was handed and fails, so that
# nothing is fetched and nothing runs; or, with archive.txt beside it,
# answers with a root whose dpkg status holds those packages.
import io, json, os, sys, tarfile
here = os.path.dirname(os.path.abspath(__file__))
argv = sys.argv[1:]
at = argv.index("--")
with open(os.path.join(here, "handed.jsonl"), "a") as f:
    f.write(json.dumps({"argv": argv, "sources": open(argv[at + 3]).read()}) + "\\n")
listing = os.path.join(here, "archive.txt")
if not os.path.exists(listing):
    print("E: the stand-in makes no root")
    sys.exit(1)
status = "".join(f"Package: {n}\\nStatus: install ok installed\\nVersion: {v}\\nArchitecture: amd64\\n\\n"
                 for n, v in (line.split("\\t") for line in open(listing).read().splitlines())).encode()
with tarfile.open(argv[at + 2], "w") as t:
    info = tarfile.TarInfo("./var/lib/dpkg/status")
    info.size = len(status)
    t.addfile(info, io.BytesIO(status))
"""


def escape_in_original_filename(src, dest):
    """A copy whose version block's OriginalFilename starts with an escape sequence (same length)."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    at = data.index("OriginalFilename".encode("utf-16-le"))
    value = data.index("PelquinCmd".encode("utf-16-le"), at)
    data[value:value + 20] = "\x1b[8mPelqu".encode("utf-16-le")
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(dest, "wb") as f:
        f.write(data)
    return dest


@pytest.fixture(scope="module")
def hostile_records(scratch, signer, images, pinned):
    """The genuine signed image in folders whose other files are hostile:
    {case: (the path to verify, the packages the stand-in's archive serves or None)}."""
    d = scratch.mktemp("hostile-records")
    genuine = images["signed"]
    digest = sha256(genuine)
    record = pinned["record"].replace(
        signed={"PelquinCmd.exe": buildinfo.Checksum(digest, os.path.getsize(genuine))})
    text = buildinfo.render(record)
    made = {}

    def folder(case, record_text=text, sums=None, sign=True):
        # Each case's folder inside the module's own: its name made of the case's letters only.
        where = d / "".join(c if c.isalnum() else "-" for c in case)
        assert where.parent == d
        where.mkdir()
        image = shutil.copy(genuine, str(where / "PelquinCmd.exe"))
        if record_text is not None:
            (where / buildinfo.NAME).write_text(record_text)
            if sign:
                signer.sign_record(str(where / buildinfo.NAME), genuine)
        if sums is None:
            sums = f"{digest}  PelquinCmd.exe\n" + (
                f"{sha256(where / buildinfo.NAME)}  {buildinfo.NAME}\n" if record_text is not None else "")
        (where / "SHA256SUMS").write_text(sums)
        made[case] = str(image)
        return where

    debian = " deb http://deb.debian.org/debian trixie main\n"
    assert debian in text
    folder("option-injecting source line",
           text.replace(debian, debian + " --customize-hook=sh -c 'touch /tmp/owned'\n"))
    folder("trusted=yes on Debian's line", text.replace(debian, " deb [trusted=yes] http://deb.debian.org/debian "
                                                                  "trixie main\n"))
    # Records whose package lists were changed, as a kit that kept no root key or .deb digests wrote them:
    # the package list itself is what must be refused.
    older = record.replace(root="", debs={})
    folder("foreign archive and its package", buildinfo.render(older.replace(
        sources=["deb http://attacker.invalid/debian trixie main"], packages=record.packages + [
            ("evil", "1.0")])))
    folder("an extra package", buildinfo.render(older.replace(packages=record.packages + [("evil", "1.0")])))
    folder("a missing package", buildinfo.render(older.replace(
        packages=[p for p in record.packages if p[0] != "ninja-build"])))
    folder("a root key that is not its packages'", buildinfo.render(record.replace(root="0123456789abcdef0123")))
    folder("a changed signed checksum", buildinfo.render(record.replace(
        signed={"PelquinCmd.exe": buildinfo.Checksum("0" * 64, os.path.getsize(genuine))})))
    where = folder("a record missing from SHA256SUMS")
    (where / "SHA256SUMS").write_text(f"{digest}  PelquinCmd.exe\n")
    where = folder("a forged record signature")
    (where / buildinfo.NAME).write_text(text.replace("Build-Architecture: amd64", "Build-Architecture: amd64\n"
                                                     "X-Note: changed after signing"))
    (where / "SHA256SUMS").write_text(f"{digest}  PelquinCmd.exe\n{sha256(where / buildinfo.NAME)}  {buildinfo.NAME}\n")
    where = folder("a record signed by another signer", sign=False)
    p = signer.pki
    run("openssl", "cms", "-sign", "-binary", "-in", str(where / buildinfo.NAME), "-signer", p.other_cert,
        "-inkey", p.path("other.key"), "-md", "sha256", "-outform", "DER", "-out", str(where / buildinfo.NAME) + ".p7s")
    # The signer's subject and key on another certificate (another serial) of the same CA.
    where = folder("a record signed by the signer's other certificate", sign=False)
    twin = p.chain(p.issue("file.csr", "file-twin.crt"))
    run("openssl", "cms", "-sign", "-binary", "-in", str(where / buildinfo.NAME), "-signer", twin,
        "-inkey", p.file_key, "-passin", f"file:{p.pass_file}", "-md", "sha256", "-nosmimecap", "-outform", "DER",
        "-out", str(where / buildinfo.NAME) + ".p7s")
    folder("no record signature", sign=False)
    folder("escape in a SHA256SUMS name", sums=f"{'0' * 64}  \x1bE{'OK: ' * 3}\x1b[8m.exe\n")
    folder("escape in a source URL", text.replace(debian, " deb http://deb.debian.org/\x1b[8mdebian trixie main\n"))
    folder("right-to-left override in a SHA256SUMS name", sums=f"{'0' * 64}  \u202eexe.dmCniuqleP\n")
    where = folder("escape in the version block")
    made["escape in the version block"] = escape_in_original_filename(genuine, str(where / "PelquinCmd.exe"))
    where = folder("FIFO as the record", record_text=None)
    os.mkfifo(where / buildinfo.NAME)
    where = folder("FIFO as SHA256SUMS")
    os.unlink(where / "SHA256SUMS")
    os.mkfifo(where / "SHA256SUMS")
    where = folder("/dev/zero as the image")
    os.unlink(where / "PelquinCmd.exe")
    os.symlink("/dev/zero", where / "PelquinCmd.exe")
    where = folder("/dev/zero as the record", record_text=None)
    os.symlink("/dev/zero", where / buildinfo.NAME)
    # Its own cap, not the image's: no checksum list of this project comes near 4 MiB.
    where = folder("a sparse SHA256SUMS of 4 MiB and a byte")
    with open(where / "SHA256SUMS", "r+b") as f:
        f.truncate((4 << 20) + 1)
    where = folder("a sparse 6 GiB image")
    with open(where / "PelquinCmd.exe", "r+b") as f:
        f.truncate(6 << 30)
    return made


HOSTILE_RECORDS = [
    ("option-injecting source line", "in Build-Sources is not 'deb URL SUITE COMPONENT' (no option, no apt setting)"),
    ("trusted=yes on Debian's line", "'deb [trusted=yes] http://deb.debian.org/debian trixie main' in Build-Sources "
                                     "is not 'deb URL SUITE COMPONENT'"),
    ("foreign archive and its package", "the record names, the root lacks: evil 1.0"),
    ("an extra package", "the build record's package list is not the commit's build root: the record names, the "
                         "root lacks: evil 1.0"),
    ("a missing package", "the commit's release/build-root.packages names, the record lacks: ninja-build"),
    ("a root key that is not its packages'", "the build record names its root 0123456789abcdef0123, but its packages "
                                             "make root "),
    ("a changed signed checksum", "PelquinCmd.buildinfo does not list "),
    ("a record missing from SHA256SUMS", "SHA256SUMS does not list the build record's SHA-256 "),
    ("a forged record signature", "PelquinCmd.buildinfo.p7s: the record's signature's message digest is not the "
                                  "digest of what it signs: the build record is not what its signer signed"),
    ("a record signed by another signer", "is signed by CN = Pelquin Untrusted Signer (SHA-256 "),
    ("a record signed by the signer's other certificate", "PelquinCmd.buildinfo.p7s is signed by CN = Pelquin "
     "File-Key Signer (SHA-256 "),
    ("no record signature", "there is no signature "),
    ("escape in a SHA256SUMS name", "it lists \\x1bEOK: OK: OK: \\x1b[8m.exe"),
    ("escape in a source URL", "'deb http://deb.debian.org/\\x1b[8mdebian trixie main' in Build-Sources"),
    ("right-to-left override in a SHA256SUMS name", "it lists \\u202eexe.dmCniuqleP"),
    ("escape in the version block", "its version block names \\x1b[8mPelqu, not a shipped program"),
    ("FIFO as the record", "PelquinCmd.buildinfo is a FIFO, not a regular file"),
    ("FIFO as SHA256SUMS", "SHA256SUMS is a FIFO, not a regular file"),
    ("/dev/zero as the image", "PelquinCmd.exe is a symlink out of its folder (to /dev/zero)"),
    ("/dev/zero as the record", "PelquinCmd.buildinfo is a symlink out of its folder (to /dev/zero)"),
    ("a sparse SHA256SUMS of 4 MiB and a byte", "SHA256SUMS is 4194305 bytes, more than the 4194304 bytes that no "
                                                "checksum list SHA256SUMS of this project reaches"),
    ("a sparse 6 GiB image", "PelquinCmd.exe is 6442450944 bytes, more than the 67108864 bytes that no image of "
                             "this project reaches"),
]


@pytest.mark.parametrize("case,reason", HOSTILE_RECORDS, ids=[c[0] for c in HOSTILE_RECORDS])
def test_a_hostile_release_gets_nothing(repo, signer, pinned, hostile_records, tmp_path, case, reason):
    """Refused with its reason; mmdebstrap (a stand-in here) is handed nothing
    of the record's, and nothing is built."""
    stand_in = tmp_path / "bin"
    stand_in.mkdir()
    (stand_in / "mmdebstrap").write_text(STAND_IN)
    (stand_in / "mmdebstrap").chmod(0o755)
    # What Debian's archive resolves the commit's packages to: the genuine record's.
    (stand_in / "archive.txt").write_text("".join(f"{n}\t{v}\n" for n, v in pinned["record"].packages))
    cache = tmp_path / "cache"
    tmpdir = tmp_path / "tmp"
    os.makedirs(tmpdir)
    proc = subprocess.Popen([repo.script, *trust_args(signer, {}), hostile_records[case]],
                            env=dict(os.environ, TMPDIR=str(tmpdir), XDG_CACHE_HOME=str(cache),
                                     PATH=f"{stand_in}:{os.environ['PATH']}"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    r = finish(proc, tmpdir)
    print(r.out + r.err)
    assert_fails(r, reason)
    # Nothing of what the release wrote reaches the terminal as a control or format character.
    assert not any((ord(c) < 0x20 and c != "\n") or unicodedata.category(c) == "Cf" for c in r.out + r.err)
    assert "built from the commit" not in r.out
    handed = (stand_in / "handed.jsonl").read_text() if (stand_in / "handed.jsonl").exists() else ""
    assert "attacker" not in handed and "evil" not in handed.replace("Package: evil", "")
    for line in handed.splitlines():
        import json
        assert json.loads(line)["sources"] == "".join(s.line() + "\n" for s in sources.default_sources())


def test_a_release_whose_programs_have_two_signers_is_refused(repo, signer, pinned, tmp_path):
    """A release folder is one signer's word: a program signed by another
    certificate (of the same PKI) is refused before anything is rebuilt."""
    d = tmp_path / "two-signers"
    tool = signer.sign(pinned["PelquinCmd"], str(d / "PelquinCmd.exe"))
    smoke = signer.sign(pinned["pelquin_smoke"], str(d / "pelquin_smoke.exe"), certs=signer.pki.inter_chain)
    record = pinned["record"].replace(
        signed={os.path.basename(p): buildinfo.Checksum.of(p) for p in (tool, smoke)})
    beside = d / buildinfo.NAME
    beside.write_text(buildinfo.render(record))
    signer.sign_record(str(beside), tool)
    (d / "SHA256SUMS").write_text("".join(f"{sha256(p)}  {os.path.basename(p)}\n" for p in (tool, smoke, str(beside))))
    r = verify_release(repo, tmp_path / "tmp", *trust_args(signer, {}), str(d))
    assert_fails(r, f"{d / 'pelquin_smoke.exe'} is signed by another certificate than {d / 'PelquinCmd.exe'}")
    assert "built from the commit" not in r.out


def rewrite_sums(folder, change):
    """SHA256SUMS of FOLDER rewritten: CHANGE takes and gives its [digest, name] lines."""
    path = folder / "SHA256SUMS"
    lines = [line.split(None, 1) for line in path.read_text().splitlines() if line.strip()]
    path.write_text("".join(f"{digest}  {name.lstrip('*')}\n" for digest, name in change(lines)))


def swapped_names(lines):
    names = {"PelquinCmd.exe": "pelquin_smoke.exe", "pelquin_smoke.exe": "PelquinCmd.exe"}
    return [[digest, names.get(name, name)] for digest, name in lines]


@pytest.fixture(scope="module")
def hostile_folders(scratch, release_dist, pinned):
    """Copies of the release tree's dist/, each changed as an attacker (or a careless copy) changes a
    release: {case: folder}."""
    d = scratch.mktemp("hostile-folders")
    made = {}

    def folder(case):
        where = d / "".join(c if c.isalnum() else "-" for c in case)
        shutil.copytree(release_dist, where)
        made[case] = str(where)
        return where
    trojan = pinned["PelquinCmd"]  # any program but the signed one

    where = folder("an unlisted trojan PelquinCmd.exe")
    shutil.copy(trojan, where / "PelquinCmd.exe")
    rewrite_sums(where, lambda lines: [line for line in lines if line[1] != "PelquinCmd.exe"])
    shutil.copy(release_dist + "/PelquinCmd.exe", folder("an extra PelquinCmd.EXE") / "PelquinCmd.EXE")
    shutil.copy(release_dist + "/PelquinCmd.exe", folder("a trailing dot") / "PelquinCmd.exe.")
    shutil.copy(trojan, folder("an unlisted program under another name") / "tool.bin")
    rewrite_sums(folder("a name listed twice"), lambda lines: lines + [line for line in lines
                                                                        if line[1] == "PelquinCmd.exe"])
    rewrite_sums(folder("a name listed twice, in two cases"),
                 lambda lines: lines + [["0" * 64, "PELQUINCMD.EXE"]])
    # The digests stay on their lines: each names the other program's.
    rewrite_sums(folder("two programs' digests swapped"), swapped_names)
    # The files and their lines swapped together: each file has its line, but is not the program of its name.
    where = folder("two programs' names swapped")
    os.rename(where / "PelquinCmd.exe", where / "tmp")
    os.rename(where / "pelquin_smoke.exe", where / "PelquinCmd.exe")
    os.rename(where / "tmp", where / "pelquin_smoke.exe")
    rewrite_sums(where, swapped_names)
    where = folder("the record listed under another name")
    shutil.copy(where / buildinfo.NAME, where / "release.buildinfo")
    rewrite_sums(where, lambda lines: [[digest, "release.buildinfo" if name == buildinfo.NAME else name]
                                       for digest, name in lines])
    where = folder("a program of the record missing, and a README")
    os.remove(where / "pelquin_smoke.exe")
    rewrite_sums(where, lambda lines: [line for line in lines if line[1] != "pelquin_smoke.exe"])
    (where / "README.txt").write_text("Run PelquinCmd.exe -?\n")
    rewrite_sums(folder("a listed file missing"), lambda lines: lines + [["0" * 64, "notes.txt"]])
    os.symlink("PelquinCmd.exe", folder("a symlink") / "PelquinCmd-latest.exe")
    (folder("a sub-folder") / "old").mkdir()
    where = folder("a program listed twice")
    shutil.copy(where / "PelquinCmd.exe", where / "PelquinCmd-copy.exe")
    rewrite_sums(where, lambda lines: lines + [[digest, "PelquinCmd-copy.exe"] for digest, name in lines
                                               if name == "PelquinCmd.exe"])
    (folder("a record signature cut short") / (buildinfo.NAME + ".p7s")).write_bytes(b"\x30\x82\x04\x00\x06\x09")
    return made


# Release folders refused before anything is built, each with its reason ({f}: the folder); and what the
# report must also show.
HOSTILE_FOLDERS = [
    ("an unlisted trojan PelquinCmd.exe",
     "{f}/PelquinCmd.exe is a program (it starts as a PE image does) that {f}/SHA256SUMS does not list", []),
    ("an extra PelquinCmd.EXE",
     "{f} holds PelquinCmd.EXE and PelquinCmd.exe, which Windows takes for one file", []),
    ("a trailing dot", "{f} holds PelquinCmd.exe and PelquinCmd.exe., which Windows takes for one file", []),
    ("an unlisted program under another name",
     "{f}/tool.bin is a program (it starts as a PE image does) that {f}/SHA256SUMS does not list", []),
    ("a name listed twice", "{f}/SHA256SUMS lists PelquinCmd.exe twice (lines ", []),
    ("a name listed twice, in two cases", "{f}/SHA256SUMS lists PelquinCmd.exe (line ",
     ["and PELQUINCMD.EXE (line", "which Windows takes for one name"]),
    ("two programs' digests swapped", "{f}/PelquinCmd.exe has SHA-256 ", []),
    ("two programs' names swapped",
     "{f}/PelquinCmd.exe is pelquin_smoke.exe by its version block, not the PelquinCmd.exe its build record lists",
     []),
    ("the record listed under another name",
     "{f}/SHA256SUMS does not list the build record's SHA-256 ",
     ["as PelquinCmd.buildinfo: it lists that SHA-256 as release.buildinfo",
      "not covered: {f}/PelquinCmd.buildinfo (SHA256SUMS does not list it"]),
    ("a program of the record missing, and a README",
     "{f} lacks pelquin_smoke.exe, which its build record {f}/PelquinCmd.buildinfo lists",
     ["not covered: {f}/README.txt (SHA256SUMS does not list it"]),
    ("a listed file missing", "{f}/SHA256SUMS lists notes.txt, which {f} does not hold", []),
    ("a symlink", "{f}/PelquinCmd-latest.exe is a symlink, not a regular file", []),
    ("a sub-folder", "{f}/old is a folder, not a regular file", []),
    ("a program listed twice", "{f} holds PelquinCmd twice", []),
    ("a record signature cut short", "{f}/PelquinCmd.buildinfo.p7s is not DER of a CMS signature", []),
]


@pytest.mark.parametrize("case,reason,also", HOSTILE_FOLDERS, ids=[c[0] for c in HOSTILE_FOLDERS])
def test_a_release_folder_is_verified_whole(repo, signer, hostile_folders, tmp_path, case, reason, also):
    """Refused with its reason before anything is built; a file SHA256SUMS does not list and that is no
    program is named in the report, and the record's signature never is."""
    f = hostile_folders[case]
    r = verify_release(repo, tmp_path / "tmp", *trust_args(signer, {}), f)
    print(r.out + r.err)
    assert_fails(r, reason.format(f=f))
    report = " ".join((r.out + r.err).split())
    for said in also:
        assert said.format(f=f) in report, r.out
    assert "built from the commit" not in r.out
    covered = [line for line in r.out.splitlines() if line.startswith("not covered:")]
    assert len(covered) == sum("not covered:" in said for said in also), r.out


def test_a_whole_release_at_once(release_dist, repo, signer, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    # An older file is replaced, whole, by a passing verify's.
    (out / "release.digests").write_text(OLDER_DIGESTS)
    r = verify_release(repo, tmp_path, "--digests", str(out / "release.digests"), *trust_args(signer, {}),
                       release_dist)
    print(r.out + r.err)
    assert r.code == 0 and r.err == "", r.out + r.err
    assert [line.split(":", 1)[1].split()[0] for line in r.out.splitlines() if line.startswith("program:")] == \
        ["PelquinCmd", "pelquin_smoke"]
    # One root, one build for both (another suite's build may hold the root's lock a moment: a wait is no root).
    roots = [line for line in r.out.splitlines() if line.startswith("build root:")]
    assert sum("(cached: " in line or "(made: " in line for line in roots) == 1, roots
    assert r.out.splitlines()[-1].startswith("OK: 2 signatures verify against --sign-trust ")
    # The release as it ships: every file listed, or the record's signature.
    assert not [line for line in r.out.splitlines() if line.startswith("not covered:")], r.out
    assert "PelquinCmd.exe and pelquin_smoke.exe are byte for byte what commit " in r.out.splitlines()[-1]
    written = digests.read(str(out / "release.digests"))
    record = buildinfo.read(os.path.join(release_dist, buildinfo.NAME))
    assert written.commit == record.commit == repo.commit
    assert sorted(written.programs) == ["PelquinCmd.exe", "pelquin_smoke.exe"]
    for name, program in written.programs.items():
        assert program.image == sha256(os.path.join(release_dist, name)) == record.signed[name].sha256
        assert program.unsigned == program.rebuilt == record.unsigned[name].sha256
    assert os.listdir(out) == ["release.digests"]

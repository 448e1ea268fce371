"""scripts/verify-release.sh against images it must pass and images it must
refuse. Its input is made here: a git repository holding the tree under test
as one commit (what the script builds from), that commit's programs built in
the pinned Debian root with their build record, a throwaway CA with an
intermediate and a time-stamping authority, and images signed offline with
them. Everything is made in pytest's temp folders; each run of the script
gets a TMPDIR of its own, so what it leaves behind shows. The build roots are
cached in the build tree (PELQUIN_ROOT_CACHE)."""
import hashlib
import os
import shutil
import pathlib
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

import pefile
import pytest

from clean_checkout import checkout
from pelquin_release import buildinfo, buildroot
from signing_tools import Pki, Serving, TimeStampServer, file_key_settings, run, write

ROOT_CACHE = os.environ["PELQUIN_ROOT_CACHE"]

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


class Signer:
    """The throwaway CA, an intermediate under it, and offline signing."""

    def __init__(self, d):
        self.pki = pki = Pki(d)
        pki.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
                    "-subj", "/CN=Pelquin Throwaway Intermediate")
        ext = write(pki.path("inter.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        pki.openssl("x509", "-req", "-in", "inter.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", ext, "-out", "inter.crt")
        # The file key's certificate again, issued by the intermediate.
        self.inter_leaf = pki.issue("file.csr", "inter-leaf.crt", ca="inter")
        self.inter_chain = self.bundle("inter-leaf-chain.pem", self.inter_leaf, pki.path("inter.crt"))
        self.inter_and_root = self.bundle("inter-and-root.pem", pki.path("inter.crt"), pki.ca)
        self.tsa_chain = self.bundle("tsa-chain.pem", pki.path("tsa.crt"), pki.ca)
        # After every certificate's notBefore; printed back as the time stamp's time.
        self.stamp_time = int(time.time())

    def bundle(self, name, *parts):
        with open(self.pki.path(name), "w") as out:
            for part in parts:
                with open(part) as f:
                    out.write(f.read())
        return self.pki.path(name)

    def sign(self, unsigned, out, certs=None, stamp=True):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        stamp_args = ["-TSA-certs", self.tsa_chain, "-TSA-key", self.pki.path("tsa.key"),
                      "-TSA-time", str(self.stamp_time)] if stamp else []
        run("osslsigncode", "sign", "-certs", certs or self.pki.file_cert, "-key", self.pki.file_key,
            "-readpass", self.pki.pass_file, "-h", "sha256", "-n", "PelquinCmd", *stamp_args,
            "-in", unsigned, "-out", out)
        return out


@pytest.fixture(scope="module")
def signer(scratch):
    return Signer(str(scratch.mktemp("pki")))


def pinned_build(repo_dir, out):
    """The commit's unsigned programs from the pinned root, and their record's file."""
    old = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = ROOT_CACHE
    try:
        built, record = buildroot.build_release(repo_dir, "HEAD", out, os.path.join(out, "root.log"),
                                                say=lambda _: None)
    finally:
        if old is None:
            del os.environ["XDG_CACHE_HOME"]
        else:
            os.environ["XDG_CACHE_HOME"] = old
    path = os.path.join(out, buildinfo.NAME)
    with open(path, "w") as f:
        f.write(buildinfo.render(record))
    return built, record, path


@pytest.fixture(scope="module")
def pinned(scratch, repo):
    built, record, path = pinned_build(repo.dir, str(scratch.mktemp("pinned")))
    return {**built, "record": record, "record file": path}


@pytest.fixture(scope="module")
def images(scratch, signer, pinned):
    """Shipped files: named as shipped, each in a folder of its own with the
    build record beside it."""
    d = scratch.mktemp("images")
    tool, smoke = pinned["PelquinCmd"], pinned["pelquin_smoke"]
    made = {
        "signed": signer.sign(tool, str(d / "signed" / "PelquinCmd.exe")),
        "signed smoke": signer.sign(smoke, str(d / "signed-smoke" / "pelquin_smoke.exe")),
        "chain with intermediate": signer.sign(tool, str(d / "inter" / "PelquinCmd.exe"), certs=signer.inter_chain),
        "chain without intermediate": signer.sign(tool, str(d / "no-inter" / "PelquinCmd.exe"),
                                                  certs=signer.inter_leaf),
        "no time stamp": signer.sign(tool, str(d / "no-stamp" / "PelquinCmd.exe"), stamp=False),
    }
    os.makedirs(d / "unsigned")
    made["unsigned"] = shutil.copy(tool, str(d / "unsigned" / "PelquinCmd.exe"))
    record = pinned["record"]
    # The same image beside other records: none; one of a commit this clone lacks; a broken one.
    for name, text in (("no record", None),
                       ("commit not in the clone", buildinfo.render(dict(record, commit="feedface" * 5))),
                       ("broken record", buildinfo.render(record).replace("Commit: ", "Commit: x"))):
        folder = d / name.replace(" ", "-")
        os.makedirs(folder)
        made[name] = shutil.copy(made["signed"], str(folder / "PelquinCmd.exe"))
        if text:
            (folder / buildinfo.NAME).write_text(text)

    # One byte of the signed image's resources changed.
    changed = str(d / "changed-resource" / "PelquinCmd.exe")
    os.makedirs(os.path.dirname(changed))
    shutil.copy(made["signed"], changed)
    pe = pefile.PE(changed)
    rsrc = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc")
    at = rsrc.PointerToRawData + rsrc.SizeOfRawData // 2
    pe.close()
    with open(changed, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0x01]))
    made["changed resource"] = changed
    for name, image in made.items():
        if not os.path.exists(os.path.join(os.path.dirname(image), buildinfo.NAME)) and name != "no record":
            shutil.copy(pinned["record file"], os.path.join(os.path.dirname(image), buildinfo.NAME))
    return made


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
    built, _, _ = pinned_build(src, os.path.join(src, "out"))
    honest = signer.sign(built["PelquinCmd"], str(scratch.mktemp("changed-source-image") / "PelquinCmd.exe"))
    shutil.copy(pinned["record file"], os.path.join(os.path.dirname(honest), buildinfo.NAME))
    forged = str(scratch.mktemp("changed-source-forged") / "PelquinCmd.exe")
    shutil.copy(honest, forged)
    unsigned = pinned["record"]["unsigned"]
    record = dict(pinned["record"], unsigned={**unsigned, "PelquinCmd.exe": (
        buildroot.sha256(built["PelquinCmd"]), os.path.getsize(built["PelquinCmd"]))})
    with open(os.path.join(os.path.dirname(forged), buildinfo.NAME), "w") as f:
        f.write(buildinfo.render(record))
    return {"honest record": honest, "forged record": forged}


def start(repo, tmpdir, *args):
    os.makedirs(tmpdir, exist_ok=True)
    return subprocess.Popen([repo.script, *args], env=dict(os.environ, TMPDIR=str(tmpdir), XDG_CACHE_HOME=ROOT_CACHE),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)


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


def verify_release(repo, tmpdir, *args):
    return finish(start(repo, tmpdir, *args), tmpdir)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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
    ("unsigned", "unsigned", {}, "is not signed: it carries no Authenticode signature"),
    ("resource byte changed", "changed resource", {},
     "was changed after it was signed: its bytes do not match the signature's message digest"),
    ("sign trust lacks the root", "signed", {"sign": "other-ca.crt"},
     "the signer's certificate does not verify against the roots of --sign-trust"),
    ("the system's bundles by default", "signed", {"sign": None, "stamp": None},
     "the signer's certificate does not verify against the roots of --sign-trust /etc/ssl/certs/ca-certificates.crt"),
    ("time-stamp trust lacks the root", "signed", {"stamp": "other-ca.crt"},
     "the time stamp does not verify against the roots of --timestamp-trust"),
    ("intermediate taken from the bundle", "chain without intermediate", {"sign": "inter-and-root.pem"},
     "the signer's certificate does not verify against the roots of --sign-trust"),
    ("bundle without a root", "chain with intermediate", {"sign": "inter.crt"},
     "holds no self-signed root certificate"),
    ("no time stamp", "no time stamp", {}, "has a signature without a time stamp"),
    ("no build record", "no record", {}, "there is no build record"),
    ("broken build record", "broken record", {}, "Commit 'x"),
    ("record of a commit the clone lacks", "commit not in the clone", {},
     f"does not have commit {'feedface' * 5}, which the record names: fetch it (git -C "),
]


def trust_args(signer, trust):
    """--sign-trust and --timestamp-trust: the throwaway CA unless the case says
    otherwise; None leaves the option out (the system's bundle)."""
    args = []
    for key, option in (("sign", "--sign-trust"), ("stamp", "--timestamp-trust")):
        name = trust.get(key, "ca.crt")
        if name is not None:
            args += [option, signer.pki.path(name)]
    return args


@pytest.mark.parametrize("image,trust,reason", [c[1:] for c in SIGNATURE_CASES], ids=[c[0] for c in SIGNATURE_CASES])
def test_bad_signatures_are_refused(repo, signer, images, tmp_path, image, trust, reason):
    assert_fails(verify_release(repo, tmp_path, *trust_args(signer, trust), images[image]), reason)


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
def built_runs(repo, dirty_repo, signer, images, changed_source_image, scratch):
    """The runs that build, started all at once in one TMPDIR: at once they
    must not break each other."""
    tmpdir = scratch.mktemp("at-once")
    trust = trust_args(signer, {})
    cases = {
        "signed": [*trust, images["signed"]],
        "signed smoke": [*trust, images["signed smoke"]],
        "chain with intermediate": ["--sign-trust", signer.inter_and_root, "--timestamp-trust", signer.pki.ca,
                                    images["chain with intermediate"]],
        "changed source": [*trust, changed_source_image["honest record"]],
        "changed source, forged record": [*trust, changed_source_image["forged record"]],
    }
    started = {name: start(repo, tmpdir, *args) for name, args in cases.items()}
    started["dirty checkout"] = start(dirty_repo, tmpdir, *trust, images["signed"])
    return {name: finish(proc, tmpdir) for name, proc in started.items()}


@pytest.mark.parametrize("case,program", [
    ("signed", "PelquinCmd"),
    ("signed smoke", "pelquin_smoke"),
    ("chain with intermediate", "PelquinCmd"),
    ("dirty checkout", "PelquinCmd"),
])
def test_signed_release_passes(built_runs, images, repo, signer, pinned, case, program):
    r = built_runs[case]
    image = images["signed" if case == "dirty checkout" else case]
    print(r.out)
    assert r.code == 0 and r.err == "", r.out + r.err
    assert r.field("program") == program
    assert r.field("commit") == repo.commit
    assert "CN=Pelquin File-Key Signer" in r.field("signer")
    assert r.field("time stamp") == time.strftime(STAMP_UTC_FORMAT, time.gmtime(signer.stamp_time))
    unsigned = sha256(pinned[program])
    assert r.field("compiler").startswith("g++-mingw-w64-i686-posix 14.")
    assert r.field("SHA-256 of the image") == sha256(image) != unsigned
    assert r.field("without its signature") == r.field("built from the commit") == unsigned
    assert r.out.splitlines()[-1].startswith("OK: ")
    # The commit is built from its archive: the clone's uncommitted change is not in it.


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


def test_runs_at_once_leave_nothing_behind(built_runs):
    tmpdir = next(iter(built_runs.values())).tmpdir
    assert os.listdir(tmpdir) == []


@pytest.mark.parametrize("args,message", [
    ([], "no image given"),
    (["--sign-trust"], "--sign-trust needs a CA bundle"),
    (["--bogus", "PelquinCmd.exe"], "unknown option --bogus"),
    (["--timestamp-trust", "/nonexistent/bundle.pem", "{signed}"], "--timestamp-trust /nonexistent/bundle.pem: no such readable file"),
    (["/nonexistent/PelquinCmd.exe"], "/nonexistent/PelquinCmd.exe: no such readable file"),
    (["{renamed}"], "not a shipped program of this project"),
    (["{signed}", "{signed}"], "one image at a time"),
], ids=["no image", "option without value", "unknown option", "missing bundle", "missing image",
        "unknown program", "two images"])
def test_usage_errors(repo, images, tmp_path, args, message):
    renamed = tmp_path / "image" / "release.exe"
    os.makedirs(renamed.parent)
    shutil.copy(images["signed"], renamed)
    args = [a.format(signed=images["signed"], renamed=renamed) for a in args]
    r = verify_release(repo, tmp_path / "tmp", *args)
    assert r.code == 2 and message in r.err, r.out + r.err
    assert os.listdir(tmp_path / "tmp") == []


def test_interrupted_run_removes_its_folders(repo, signer, images, tmp_path):
    proc = start(repo, tmp_path, *trust_args(signer, {}), images["signed"])
    deadline = time.monotonic() + 60
    # Wait until the commit is being built in the root, then stop the run as Ctrl+C would.
    while not any(os.path.isdir(os.path.join(tmp_path, d, "root", "src", "build")) for d in os.listdir(tmp_path)):
        assert proc.poll() is None and time.monotonic() < deadline, "the run ended before its build started"
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)
    r = finish(proc, tmp_path)
    assert r.code != 0 and "interrupted" in r.err, r.out + r.err
    assert os.listdir(tmp_path) == []


@pytest.fixture(scope="module")
def release_dist(repo, signer):
    """The repository's own release tree, signed through its settings with the
    throwaway identity and a time-stamp server on the loopback: what a release
    engineer ships, and what the script must pass."""
    serving = Serving()
    tsa = serving.start(TimeStampServer(signer.pki))
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    try:
        settings = file_key_settings(signer.pki, tsa)
        run("cmake", "--preset", "release", *(f"-D{k}={v}" for k, v in settings.items()), cwd=repo.dir, env=env)
        run("cmake", "--build", "--preset", "release", cwd=repo.dir, env=env)
    finally:
        serving.close()
    return os.path.join(repo.dir, "build", "release", "dist")


@pytest.mark.parametrize("name,program", [("PelquinCmd.exe", "PelquinCmd"), ("pelquin_smoke.exe", "pelquin_smoke")])
def test_the_release_trees_own_programs_pass(release_dist, repo, signer, tmp_path, name, program):
    shipped = os.path.join(release_dist, name)
    with open(os.path.join(release_dist, "SHA256SUMS")) as f:
        sums = {line.split()[1].lstrip("*"): line.split()[0] for line in f if line.strip()}
    r = verify_release(repo, tmp_path, *trust_args(signer, {}), shipped)
    print(r.out)
    assert r.code == 0 and r.err == "", r.out + r.err
    assert r.field("program") == program and r.field("commit") == repo.commit
    assert r.field("SHA-256 of the image") == sums[name] == sha256(shipped)
    assert r.field("without its signature") == r.field("built from the commit")
    # The record ships beside the programs, listed in SHA256SUMS.
    record = buildinfo.read(os.path.join(release_dist, buildinfo.NAME))
    assert sums[buildinfo.NAME] == sha256(os.path.join(release_dist, buildinfo.NAME))
    assert record["commit"] == repo.commit
    assert record["signed"][name][0] == sums[name]
    assert record["unsigned"][name][0] == r.field("built from the commit")

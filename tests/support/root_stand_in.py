"""The build root's inputs with mmdebstrap's stand-in: a small repository
and its commit with a package list, the stand-in on PATH with a private
cache (XDG_CACHE_HOME), and a rebuild from a record of that commit. Shared
by the suites of the build record, the root's making and its cache (their
fixtures are tests/release/conftest.py's); nothing here downloads anything."""
import os
import subprocess

from pelquin_release import build, buildinfo, bundle

RECORD = buildinfo.Record(
    version="1.0.0.1", commit="0123456789abcdef0123456789abcdef01234567", release="trixie",
    architecture="amd64", date="Wed, 23 Dec 2026 20:00:00 +0000",
    sources=["deb http://deb.debian.org/debian trixie main"],
    packages=[("binutils-mingw-w64-i686", "2.44-3+12+b1"), ("bsdutils", "1:2.41.5-0+deb13u1"),
              ("cmake", "3.31.6-2")],
    unsigned={"PelquinCmd.exe": buildinfo.Checksum("a" * 64, 3584),
              "pelquin_smoke.exe": buildinfo.Checksum("b" * 64, 371712)},
    signed={"PelquinCmd.exe": buildinfo.Checksum("c" * 64, 6144)},
)


def make_repo(tmp_path):
    """A small repository of one commit, below TMP_PATH."""
    path = tmp_path / "repo"
    path.mkdir()
    git = ["git", "-C", str(path), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    (path / "CMakeLists.txt").write_text("project(PelquinCmd VERSION 9.8.7.6 LANGUAGES CXX)\n")
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-qm", "one"], check=True)
    return path


STAND_IN = r"""#!/usr/bin/python3
# mmdebstrap's stand-in: records what it was handed (its argv, the sources
# file and the pins file it was given, its environment), prints the source
# lines as mmdebstrap's log shows the archive it reads, and writes a root
# tarball whose dpkg status holds the archive's packages (ARCHIVE:
# name<TAB>version lines), each at its pinned version where the archive
# serves that one too; a name served twice gets the first version unpinned.
# Where its customize hooks copy apt's lists and .debs out (sync-out), it
# writes there what apt would have kept: for each http(s) source, an
# InRelease clearsigned by the stand-in archive's key (gnupg/ beside it) and
# its Packages.xz, and a .deb of each package the archive serves.
import hashlib, io, json, lzma, os, re, subprocess, sys, tarfile
argv = sys.argv[1:]
at = argv.index("--")
options, (suite, target, sources) = argv[:at], argv[at + 1:]
pins, pins_text = {}, None
for o in options:
    if o.startswith("--setup-hook=upload "):
        pins_text = open(o.split()[1]).read()
        pins = dict(re.findall(r"Package: (\S+)\nPin: version (\S+)\n", pins_text))
for line in open(sources).read().splitlines():
    print(f"I: reading {line}")
here = os.path.dirname(os.path.abspath(__file__))
serves = [line.split("\t") for line in open(os.path.join(here, "archive.txt")).read().splitlines()]
held = {}
for name, version in serves:
    if name not in held or pins.get(name) == version:
        held[name] = version
with open(os.path.join(here, "handed.jsonl"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "sources": open(sources).read(), "pins": pins_text,
                        "env": dict(os.environ)}) + "\n")
out = {o.split()[1]: o.split()[2] for o in options if o.startswith("--customize-hook=sync-out ")}
if out:
    def deb(n, v):
        return f"{n} {v} .deb".encode()
    index = lzma.compress("".join(
        f"Package: {n}\nVersion: {v}\nArchitecture: amd64\nFilename: pool/main/{n[0]}/{n}/{n}_{v.replace(':', '%3a')}_amd64.deb\n"
        f"Size: {len(deb(n, v))}\nSHA256: {hashlib.sha256(deb(n, v)).hexdigest()}\n\n" for n, v in serves).encode())
    lists, debs = out["/var/lib/apt/lists"], out["/var/cache/apt/archives"]
    os.makedirs(lists)
    os.makedirs(debs)
    for n, v in serves:
        with open(os.path.join(debs, f"{n}_{v.replace(':', '%3a')}_amd64.deb"), "wb") as f:
            f.write(deb(n, v))
    for line in open(sources).read().splitlines():
        _, url, dist, *components = line.split()
        prefix = (url.split("://", 1)[1].rpartition("@")[2].rstrip("/") + f"/dists/{dist}/").replace("/", "_")
        release = (f"Codename: {dist}\nComponents: {' '.join(components)}\nArchitectures: amd64\nSHA256:\n"
                   + "".join(f" {hashlib.sha256(index).hexdigest()} {len(index)} {c}/binary-amd64/Packages.xz\n"
                             for c in components))
        signed = subprocess.run(["gpg", "--homedir", os.path.realpath(os.path.join(here, "gnupg")), "--batch", "--quiet",
                                 "--clearsign"], input=release.encode(), capture_output=True, check=True).stdout
        with open(os.path.join(lists, prefix + "InRelease"), "wb") as f:
            f.write(signed)
        for c in components:
            with open(os.path.join(lists, prefix + f"{c}_binary-amd64_Packages.xz"), "wb") as f:
                f.write(index)
status = "".join(f"Package: {n}\nStatus: install ok installed\nVersion: {v}\nArchitecture: amd64\n\n"
                 for n, v in sorted(held.items())).encode()
# Each root made is other bytes, as mmdebstrap's are.
made = os.urandom(8).hex().encode()
with tarfile.open(target, "w") as t:
    for name, data in (("./var/lib/dpkg/status", status), ("./etc/made", made)):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
"""

ARCHIVE = [("binutils-mingw-w64-i686", "2.44-3+12+b1"), ("bsdutils", "1:2.41.5-0+deb13u1"), ("cmake", "3.31.6-2")]


class StandIn:
    """mmdebstrap's stand-in on PATH, a private cache, and the builds that
    would run in the root (none runs: they are counted)."""

    def __init__(self, tmp_path, monkeypatch, archive_key):
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        (self.bin / "mmdebstrap").write_text(STAND_IN)
        (self.bin / "mmdebstrap").chmod(0o755)
        self.archive = self.bin / "archive.txt"
        self.serve(ARCHIVE)
        self.handed_file = self.bin / "handed.jsonl"
        self.cache = tmp_path / "cache"
        self.built = []
        self.said = []
        monkeypatch.setenv("PATH", f"{self.bin}:{os.environ['PATH']}")
        monkeypatch.setenv("XDG_CACHE_HOME", str(self.cache))
        monkeypatch.setattr(build, "build_in_root", lambda *a, **k: self.built.append(a) or {})
        # The stand-in archive's key, which the bundle's check is given in place of Debian's.
        (self.bin / "gnupg").symlink_to(archive_key.home)
        monkeypatch.setattr(bundle, "KEYRING", archive_key.keyring)

    def serve(self, packages):
        self.archive.write_text("".join(f"{n}\t{v}\n" for n, v in packages))

    @property
    def handed(self):
        if not self.handed_file.exists():
            return []
        import json
        return [json.loads(line) for line in self.handed_file.read_text().splitlines()]

    @property
    def roots(self):
        return sorted(p.name for p in (self.cache / "pelquin" / "roots").glob("*.bundle"))


class ArchiveKey:
    """A throwaway archive signing key in a GnuPG home of its own (a short
    path: gpg-agent's socket lives there), and a keyring of it for gpgv;
    close() stops the agent and removes both."""

    def __init__(self):
        import tempfile
        self.home = tempfile.mkdtemp(prefix="pq-gpg.")
        gpg = ["gpg", "--homedir", self.home, "--batch", "--quiet"]
        subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", "Stand-in archive <archive@example.invalid>",
                              "ed25519", "sign", "never"], check=True, capture_output=True)
        self.keyring = os.path.join(self.home, "archive.gpg")
        with open(self.keyring, "wb") as f:
            f.write(subprocess.run(gpg + ["--export"], check=True, capture_output=True).stdout)

    def close(self):
        import shutil
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)


def commit_package_list(repo):
    """A commit of REPO that adds the build root's package list; its hash."""
    (repo / "release").mkdir()
    (repo / "release" / "build-root.packages").write_text("# the build's packages\ncmake\n")
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-qm", "two"], check=True)
    return subprocess.run(git + ["rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()


def rebuild(stand_in, repo, commit, tmp_path, record=None, **kw):
    record = RECORD.replace(commit=commit, **(record or {}))
    return build.rebuild(record, str(repo), str(tmp_path / "out"), str(tmp_path / "log"),
                         say=stand_in.said.append, **kw)

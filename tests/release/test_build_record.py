"""The build record's reader and writer, the build root's inputs, the root
cache's checks and the refusals before any root is made. Nothing here
downloads anything."""
import contextlib
import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time

import pytest

from kit_errors import Kind, KitError, kit_error
from pelquin_release import build, buildinfo, buildroot, settings

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]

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


def test_record_reads_back_what_was_written():
    text = buildinfo.render(RECORD)
    assert buildinfo.parse(text) == RECORD
    # deb822, as Debian's .buildinfo: continuation lines, the last package without a comma.
    assert " cmake (= 3.31.6-2)\nChecksums-Sha256-Unsigned:" in text
    assert " bsdutils (= 1:2.41.5-0+deb13u1),\n" in text


def _edit(old, new):
    text = buildinfo.render(RECORD)
    assert old in text
    return text.replace(old, new, 1)


@pytest.mark.parametrize("text, says", [
    (_edit("Commit: 0123456789abcdef0123456789abcdef01234567\n", ""), "has no Commit field"),
    (_edit("Commit: 0123456789abcdef", "Commit: 0123456789abcdeX"), "Commit '0123456789abcdeX"),
    (_edit("Commit: 0123456789abcdef0123456789abcdef01234567", "Commit: 0123456"), "Commit '0123456'"),
    (_edit("Commit: 0123456789abcdef0123456789abcdef01234567", "Commit: 0123456789abcdef0123456789abcdef01234567 x"),
     "Commit '0123456789abcdef0123456789abcdef01234567 x'"),
    (_edit("Format: 1.0", "Format: 2.0"), "format 2.0; this kit reads format 1.0"),
    (_edit("Source: PelquinCmd\n", "Source: PelquinCmd\nCommit: " + "1" * 40 + "\n"), "Commit is given twice"),
    # Field names compare as Debian's do, without regard to case.
    (_edit("Build-Origin: Debian\n", "Build-Origin: Debian\ncOMMIT: " + "1" * 40 + "\n"), "cOMMIT is given twice"),
    (_edit(" deb http://deb.debian.org/debian trixie main",
           " deb http://deb.debian.org/debian trixie main\n --customize-hook=touch /x"),
     "'--customize-hook=touch /x' in Build-Sources is not 'deb URL SUITE COMPONENT'"),
    (_edit(" deb http://deb.debian.org/debian", " deb [trusted=yes] http://deb.debian.org/debian"),
     "in Build-Sources is not 'deb URL SUITE COMPONENT' (no option, no apt setting)"),
    # An option after a genuine source line: the whole line must be one, not only its start.
    (_edit(" deb http://deb.debian.org/debian trixie main", " deb http://deb.debian.org/debian trixie main "
           "--customize-hook=touch/x"),
     "'deb http://deb.debian.org/debian trixie main --customize-hook=touch/x' in Build-Sources is not"),
    (_edit(" deb http://deb.debian.org/debian trixie main", " deb http://deb.debian.org/debian trixie main "
           "--allow-insecure-repositories"),
     "'deb http://deb.debian.org/debian trixie main --allow-insecure-repositories' in Build-Sources is not"),
    (_edit(" cmake (= 3.31.6-2)", " cmake 3.31.6-2"), "'cmake 3.31.6-2' in Installed-Build-Depends"),
    (_edit(" cmake (= 3.31.6-2)", " bsdutils (= 1:2.41.5-0+deb13u1)"), "names a package twice"),
    (_edit(" cmake (= 3.31.6-2)", " bsdutils (= 1:2.41.5-0+deb13u2)"), "names a package twice"),
    (_edit(" " + "a" * 64, " " + "a" * 63), "in Checksums-Sha256-Unsigned is not 'SHA256 SIZE NAME.exe'"),
    (buildinfo.render(RECORD.replace(unsigned={})), "has no Checksums-Sha256-Unsigned list"),
    (buildinfo.render(RECORD.replace(packages=[])), "has no Installed-Build-Depends list"),
    (_edit("Build-Origin: Debian\n", "Build-Origin Debian\n"), "line 5: not a 'Field: value' line"),
    (" stray\n" + buildinfo.render(RECORD), "line 1: a continuation line before any field"),
])
def test_a_broken_record_is_refused_in_one_line(text, says):
    with kit_error(Kind.UNREADABLE, says) as e:
        buildinfo.parse(text, "rec")
    assert "\n" not in str(e.value) and e.value.path == "rec"


def test_a_file_that_is_no_record(tmp_path):
    binary = tmp_path / "PelquinCmd.buildinfo"
    binary.write_bytes(b"MZ\x90\x00\xff\xfe")
    with kit_error(Kind.UNREADABLE, "not a build record"):
        buildinfo.read(str(binary))
    with kit_error(Kind.UNREADABLE, "cannot read the build record"):
        buildinfo.read(str(tmp_path / "missing.buildinfo"))


def test_the_root_is_named_by_everything_it_holds():
    sources = buildroot.default_sources()
    key = buildroot.request_key("trixie", sources, ["cmake", "python3"], "essential")
    assert buildroot.request_key("trixie", sources, ["python3", "cmake"], "essential") == key
    others = {buildroot.request_key("bookworm", sources, ["cmake", "python3"], "essential"),
              buildroot.request_key("trixie", sources[:1], ["cmake", "python3"], "essential"),
              buildroot.request_key("trixie", sources, ["cmake=3.31.6-2", "python3"], "essential"),
              buildroot.request_key("trixie", sources, ["cmake"], "essential"),
              buildroot.request_key("trixie", sources, ["cmake", "python3"], "custom")}
    assert key not in others and len(others) == 5


@pytest.mark.parametrize("given, line", [
    ("https://snapshot.debian.org/archive/debian/20261223T000000Z/",
     "deb https://snapshot.debian.org/archive/debian/20261223T000000Z/ trixie main"),
    ("file:///srv/mirror", "deb file:///srv/mirror trixie main"),
])
def test_mirror_values(given, line):
    assert buildroot.mirror_sources([given]) == [line]


@pytest.mark.parametrize("given", [
    pytest.param("snapshot.debian.org/archive/debian", id="no scheme"),
    pytest.param("ftp://x/debian", id="ftp"),
    pytest.param("http://a b", id="blank"),
    pytest.param("http://a\nb", id="line break"),
    pytest.param("deb [trusted=yes] file:///srv/local ./", id="whole line with an apt option"),
    pytest.param("deb http://deb.debian.org/debian trixie main", id="whole line"),
    pytest.param("--customize-hook=touch /x", id="option"),
    pytest.param("http://host/[trusted=yes]", id="apt option"),
])
def test_a_mirror_that_is_no_archive_url_is_refused(given):
    with kit_error(Kind.SETTING, "is not an http://, https:// or file:// URL"):
        buildroot.mirror_sources([given])


@pytest.mark.parametrize("credentials, secret", [
    pytest.param("auditor:s3cret", "s3cret", id="a user and a password"),
    pytest.param("TOKEN123", "TOKEN123", id="a token alone, with no password"),
])
def test_a_mirrors_credentials_are_blanked(credentials, secret):
    with kit_error(Kind.SETTING) as e:
        buildroot.mirror_sources([f"https://{credentials}@mirror.example/debian x"])
    assert secret not in str(e.value) and "https://***@mirror.example/debian" in str(e.value)
    assert buildroot.source_url(f"deb https://{credentials}@mirror.example/debian trixie main") == \
        "https://***@mirror.example/debian"


def test_apt_names_each_version_it_lacks():
    # apt-get's lines as mmdebstrap's log holds them (apt 3.0, Debian 13).
    log = ("I: running apt-get install ...\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: Version '1.12.1-1+local1' for 'ninja-build' was not found\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: mmdebstrap failed\n")
    assert buildroot.versions_not_found(log) == [("cmake", "3.31.6-1"), ("ninja-build", "1.12.1-1+local1")]
    error = buildroot.versions_not_served([("cmake", "3.31.6-1")], ["deb http://deb.debian.org/debian trixie main"],
                                          "/tmp/x.log")
    assert error.kind is Kind.TOOL_FAILED and error.missing == [("cmake", "3.31.6-1")] and error.log == "/tmp/x.log"
    assert ("the archive (http://deb.debian.org/debian) no longer serves 1 of the recorded package versions: "
            "cmake 3.31.6-1; give an archive that does with --mirror URL") in str(error)


@pytest.fixture
def repo(tmp_path):
    """A small repository with two commits, the second's tree its own."""
    path = tmp_path / "repo"
    path.mkdir()
    git = ["git", "-C", str(path), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    (path / "CMakeLists.txt").write_text("project(PelquinCmd VERSION 9.8.7.6 LANGUAGES CXX)\n")
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-qm", "one"], check=True)
    return path


@pytest.mark.parametrize("staged", [pytest.param(False, id="changed"), pytest.param(True, id="changed and staged")])
def test_a_release_is_refused_while_tracked_files_have_changes(repo, tmp_path, monkeypatch, staged):
    made = []
    monkeypatch.setattr(buildroot, "ensure_root", lambda *a, **k: made.append(a))
    (repo / "untracked.txt").write_text("not part of the commit, and not in the way\n")
    (repo / "CMakeLists.txt").write_text("project(PelquinCmd VERSION 0.0.0.1 LANGUAGES CXX)\n")
    if staged:
        subprocess.run(["git", "-C", str(repo), "add", "CMakeLists.txt"], check=True)
    with kit_error(Kind.REFUSED, "1 tracked file(s) have uncommitted changes (CMakeLists.txt)") as e:
        build.build_release(str(repo), "HEAD", str(tmp_path / "out"), str(tmp_path / "log"))
    assert "(see git status)" in str(e.value)
    assert made == []


def test_a_record_of_a_commit_the_clone_lacks(repo, tmp_path, monkeypatch):
    monkeypatch.setattr(buildroot, "ensure_root", lambda *a, **k: pytest.fail("a root was made"))
    record = RECORD.replace(commit="feedface" * 5)
    with kit_error(Kind.REFUSED, f"does not have commit {'feedface' * 5}") as e:
        build.rebuild(record, str(repo), str(tmp_path / "out"), str(tmp_path / "log"))
    assert f"(git -C {repo} fetch origin {'feedface' * 5}, or git fetch --all)" in str(e.value)
    assert build.project_version(str(repo), "HEAD") == "9.8.7.6"


# ------------------------------------ the root's inputs, with a stand-in --

STAND_IN = r"""#!/usr/bin/python3
# mmdebstrap's stand-in: records what it was handed (its argv, the sources
# file and the pins file it was given, its environment), prints the source
# lines as mmdebstrap's log shows the archive it reads, and writes a root
# tarball whose dpkg status holds the archive's packages (ARCHIVE:
# name<TAB>version lines), each at its pinned version where the archive
# serves that one too; a name served twice gets the first version unpinned.
import io, json, os, re, sys, tarfile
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

    def __init__(self, tmp_path, monkeypatch):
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
        return sorted(p.name for p in (self.cache / "pelquin" / "roots").glob("*.tar"))


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    return StandIn(tmp_path, monkeypatch)


@pytest.fixture
def commit(repo):
    """The repository's commit with the build root's package list."""
    (repo / "release").mkdir()
    (repo / "release" / "build-root.packages").write_text("# the build's packages\ncmake\n")
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-qm", "two"], check=True)
    return subprocess.run(git + ["rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()


def _rebuild(stand_in, repo, commit, tmp_path, record=None, **kw):
    record = RECORD.replace(commit=commit, **(record or {}))
    return build.rebuild(record, str(repo), str(tmp_path / "out"), str(tmp_path / "log"),
                         say=stand_in.said.append, **kw)


def test_the_root_comes_from_the_auditors_archive_with_the_commits_packages(stand_in, repo, commit, tmp_path):
    hostile = {"sources": ["deb http://attacker.invalid/ ./"]}
    _rebuild(stand_in, repo, commit, tmp_path, hostile)
    (handed,) = stand_in.handed
    argv = handed["argv"]
    at = argv.index("--")
    # Options end before the positional arguments; Debian's keyring checks the archive.
    assert argv[at + 1] == "trixie" and len(argv) == at + 4
    assert "--keyring=/usr/share/keyrings/debian-archive-keyring.gpg" in argv[:at]
    # The commit's own package list on the essential set; the record's versions only as pins.
    assert "--include=cmake" in argv and "--variant=essential" in argv
    assert handed["sources"] == "".join(line + "\n" for line in buildroot.default_sources())
    assert "attacker" not in repr(stand_in.handed)
    assert len(stand_in.built) == 1

    # The auditor's mirror, with its password: in the sources file only, never on a command line.
    # (Any archive checked with Debian's keyring serves the same root: the cached one would do.)
    shutil.rmtree(stand_in.cache)
    _rebuild(stand_in, repo, commit, tmp_path, hostile, mirrors=["https://me:s3cret@mirror.example/debian"])
    assert stand_in.handed[1]["sources"] == "deb https://me:s3cret@mirror.example/debian trixie main\n"
    assert "s3cret" not in " ".join(stand_in.handed[1]["argv"])
    assert "s3cret" not in (tmp_path / "log").read_text() + "".join(stand_in.said)


@pytest.mark.parametrize("packages, says", [
    pytest.param(ARCHIVE + [("evil", "1.0")], "the record names, the root lacks: evil 1.0", id="an extra package"),
    pytest.param(ARCHIVE[1:], "the root holds, the record lacks: binutils-mingw-w64-i686 2.44-3+12+b1",
                 id="a missing package"),
])
def test_a_record_whose_packages_are_not_the_commits_root_is_refused(stand_in, repo, commit, tmp_path, packages,
                                                                     says):
    with kit_error(Kind.REFUSED, "package list is not the commit's build root") as e:
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
    assert says in str(e.value)
    assert stand_in.built == []
    # Nothing installs a package because a record names it: a pin is all it gets.
    assert all("evil" not in a for a in stand_in.handed[0]["argv"] if not a.startswith("--setup-hook"))


def test_each_recorded_version_reaches_apt_as_a_pin(stand_in, repo, commit, tmp_path):
    # The archive serves a newer cmake too, before the recorded one: only a pin gives the record's.
    stand_in.serve([("cmake", "3.31.6-3")] + ARCHIVE)
    assert _rebuild(stand_in, repo, commit, tmp_path).root.packages == sorted(ARCHIVE)
    (handed,) = stand_in.handed
    (hook,) = [a for a in handed["argv"] if a.startswith("--setup-hook=")]
    assert hook.split()[::2] == ["--setup-hook=upload", "/etc/apt/preferences.d/pelquin-pins"]
    # Each package at its version, at a priority apt keeps even where that is a downgrade.
    pins = re.findall(r"Package: (\S+)\nPin: version (\S+)\nPin-Priority: (\d+)\n", handed["pins"])
    assert [(n, v) for n, v, _ in pins] == ARCHIVE and all(int(p) >= 1000 for _, _, p in pins)


@pytest.mark.parametrize("later", [pytest.param(False, id="a rebuild, the work tree's list changed"),
                                   pytest.param(True, id="a release of a commit before the list changed")])
def test_the_root_holds_the_commits_package_list_not_the_work_trees(stand_in, repo, commit, tmp_path, later):
    (repo / "release" / "build-root.packages").write_text("cmake\nevil\n")
    if later:
        git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(git + ["commit", "-qam", "three"], check=True)
        build.build_release(str(repo), commit, str(tmp_path / "out"), str(tmp_path / "log"), say=stand_in.said.append)
    else:
        _rebuild(stand_in, repo, commit, tmp_path)
    (handed,) = stand_in.handed
    assert [a for a in handed["argv"] if a.startswith("--include=")] == ["--include=cmake"]


def test_the_hosts_apt_and_perl_settings_never_reach_mmdebstrap(stand_in, repo, commit, tmp_path, monkeypatch):
    # mmdebstrap is Perl running apt: each of these would change the root it makes.
    host = {"APT_CONFIG": str(tmp_path / "apt.conf"), "DEBIAN_FRONTEND": "noninteractive",
            "PERL5LIB": str(tmp_path), "PERL5OPT": "-w", "LD_LIBRARY_PATH": str(tmp_path)}
    for name, value in host.items():
        monkeypatch.setenv(name, value)
    _rebuild(stand_in, repo, commit, tmp_path)
    (handed,) = stand_in.handed
    assert sorted(set(host) & set(handed["env"])) == []


def test_a_version_the_archive_no_longer_serves_is_named(stand_in, repo, commit, tmp_path):
    stand_in.serve([(n, "3.31.6-3" if n == "cmake" else v) for n, v in ARCHIVE])
    with kit_error(Kind.TOOL_FAILED, "no longer serves 1 of the recorded package versions") as e:
        _rebuild(stand_in, repo, commit, tmp_path)
    assert e.value.missing == [("cmake", "3.31.6-2")]
    assert stand_in.built == []


def test_a_release_and_its_verify_make_one_root(stand_in, repo, commit, tmp_path):
    _, record = build.build_release(str(repo), "HEAD", str(tmp_path / "release"), str(tmp_path / "log"),
                                    say=stand_in.said.append)
    assert record.packages == ARCHIVE
    _rebuild(stand_in, repo, commit, tmp_path)
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 1 and len(stand_in.roots) == 1
    assert sum("(cached: " in line for line in stand_in.said) == 2, stand_in.said


def test_a_cached_root_changed_after_it_was_made_is_made_again(stand_in, repo, commit, tmp_path):
    _rebuild(stand_in, repo, commit, tmp_path)
    (tar,) = (stand_in.cache / "pelquin" / "roots").glob("*.tar")
    with open(tar, "ab") as f:
        f.write(b"\0" * 512)
    stand_in.said.clear()
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 2
    assert any("the cached root's SHA-256 is not the one recorded when it was made (changed or damaged since); "
               "removed it, and making it again" in line for line in stand_in.said), stand_in.said
    assert len(stand_in.built) == 2


def test_the_unpacked_root_is_made_once_and_again_when_changed(stand_in, repo, commit, tmp_path):
    _rebuild(stand_in, repo, commit, tmp_path)
    (tar,) = (stand_in.cache / "pelquin" / "roots").glob("*.tar")
    log = str(tmp_path / "log")
    with buildroot.unpacked(str(tar), log) as tree:
        status = os.path.join(tree, "var", "lib", "dpkg", "status")
        made = os.stat(status).st_ino
    with buildroot.unpacked(str(tar), log) as tree:
        assert os.stat(status).st_ino == made
    def same_size_and_times():
        st = os.stat(status)
        with open(status, "r+b") as f:
            f.write(b"Q")
        os.utime(status, ns=(st.st_atime_ns, st.st_mtime_ns))

    # Any change to the copy unpacks it again from the tarball: a byte with its size and times kept, a mode, a new file.
    for change in (same_size_and_times, lambda: os.chmod(status, 0o666),
                   lambda: open(os.path.join(tree, "new"), "w").close()):
        change()
        with buildroot.unpacked(str(tar), log) as tree:
            assert open(status).read().startswith("Package: ") and os.stat(status).st_mode & 0o777 == 0o644
            assert not os.path.exists(os.path.join(tree, "new"))
    # A copy made from another tarball of the same root (made again since) is unpacked again too.
    made = open(os.path.join(tree, "etc", "made")).read()
    for name in (tar.stem + ".tar", tar.stem + ".sha256"):
        os.unlink(tar.parent / name)
    _rebuild(stand_in, repo, commit, tmp_path)
    with buildroot.unpacked(str(tar), log) as tree:
        assert open(os.path.join(tree, "etc", "made")).read() != made
    # While the copy holds, it stands for its tarball, which is checked when the copy must be unpacked again.
    with open(tar, "ab") as f:
        f.write(b"\0" * 512)
    stand_in.said.clear()
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 2 and "(cached: " in stand_in.said[-1]
    os.chmod(status, 0o600)
    with kit_error(Kind.REFUSED, f"the cached root {tar} is not the one recorded when it was made (changed or "
                                 "damaged since): run again, and it is made anew"):
        with buildroot.unpacked(str(tar), log):
            pass
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 3
    assert any("the cached root's SHA-256 is not the one recorded" in line for line in stand_in.said), stand_in.said


def test_the_cache_keeps_a_root_a_build_is_in(stand_in, repo, commit, tmp_path):
    def make(i):
        packages = ARCHIVE + [("extra", f"{i}.0")]
        stand_in.serve(packages)
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        time.sleep(0.01)
        return buildroot.content_key("trixie", packages, buildroot.default_sources())
    first = make(0)
    tar = stand_in.cache / "pelquin" / "roots" / (first + ".tar")
    with buildroot.unpacked(str(tar), str(tmp_path / "log")) as tree:
        for i in range(1, buildroot.ROOTS_KEPT + 1):
            make(i)
        assert os.path.isdir(tree) and tar.exists()
    make(buildroot.ROOTS_KEPT + 1)
    assert not os.path.exists(tree) and not tar.exists()
    # An unpacked copy whose tarball is gone (removed as damaged, and not made again) goes with the old roots too.
    orphan = stand_in.cache / "pelquin" / "roots" / (make(10) + ".tar")
    with buildroot.unpacked(str(orphan), str(tmp_path / "log")) as tree:
        pass
    orphan.unlink()
    for i in range(11, 11 + buildroot.ROOTS_KEPT):
        make(i)
    assert not os.path.exists(tree)


@pytest.mark.parametrize("spoil, says", [
    pytest.param(lambda d: d.chmod(0o770), "is writable by its group (mode 0770), who could put any root in it: chmod go-w ",
                 id="group-writable"),
    pytest.param(lambda d: d.chmod(0o757), "is writable by others (mode 0757)", id="writable by others"),
    pytest.param(lambda d: os.chown(d, 65534, 65534) if os.geteuid() == 0 else pytest.skip("chown needs root"),
                 "is owned by uid 65534, not by this user", id="another user's"),
    pytest.param(lambda d: (shutil.rmtree(d), d.symlink_to(d.parent / "elsewhere")), "is a symlink; a cache is taken only",
                 id="a symlink"),
])
def test_a_cache_folder_others_could_write_is_refused(stand_in, repo, commit, tmp_path, spoil, says):
    roots = stand_in.cache / "pelquin" / "roots"
    roots.mkdir(parents=True, mode=0o700)
    (roots.parent / "elsewhere").mkdir()
    spoil(roots)
    with kit_error(Kind.REFUSED, says) as e:
        _rebuild(stand_in, repo, commit, tmp_path)
    assert str(roots) in str(e.value)
    assert stand_in.handed == [] and stand_in.built == []


def test_the_cache_keeps_the_roots_used_last(stand_in, repo, commit, tmp_path):
    made = []
    for i in range(buildroot.ROOTS_KEPT + 1):
        packages = ARCHIVE + [("extra", f"{i}.0")]
        stand_in.serve(packages)
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        made.append(buildroot.content_key("trixie", packages, buildroot.default_sources()))
        time.sleep(0.01)
    assert stand_in.roots == sorted(k + ".tar" for k in made[1:])
    assert any(made[0] in line and "removed from the cache, which keeps the 3 roots used last" in line
               for line in stand_in.said)


def test_an_ordinary_user_without_subordinate_ids_is_told_before_mmdebstrap(stand_in, repo, commit, tmp_path,
                                                                            monkeypatch):
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name
    subuid = tmp_path / "subuid"
    subuid.write_text("someone:100000:65536\n")
    monkeypatch.setattr(buildroot, "SUBORDINATE_ID_FILES", (str(subuid), str(subuid)))
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setattr(buildroot, "_check_folder", lambda st, path: None)
    monkeypatch.setattr(buildroot, "_check_file", lambda st, path: None)
    with kit_error(Kind.TOOL_FAILED, f"{subuid} gives user {user} no range of at least 65536 subordinate ids") as e:
        _rebuild(stand_in, repo, commit, tmp_path)
    assert f"usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {user}" in str(e.value)
    assert stand_in.handed == [] and not any("making it" in line for line in stand_in.said)
    subuid.write_text(f"{user}:100000:65536\n")
    _rebuild(stand_in, repo, commit, tmp_path)
    assert "--mode=unshare" in stand_in.handed[0]["argv"]


def test_a_failing_mmdebstrap_is_quoted(stand_in, repo, commit, tmp_path):
    (stand_in.bin / "mmdebstrap").write_text("#!/bin/sh\necho 'I: running apt-get update...'\n"
                                             "echo 'E: setup-hook failed: Permission denied'\necho 'E: mmdebstrap failed'"
                                             "\nexit 1\n")
    with kit_error(Kind.TOOL_FAILED, "it said 'E: setup-hook failed: Permission denied' (log: ") as e:
        _rebuild(stand_in, repo, commit, tmp_path)
    assert e.value.log == str(tmp_path / "log")



# mmdebstrap's logs as it writes them when it fails (the first from a run whose
# clean-up could not delete a folder that was not its own, measured).
ROOT = "/tmp/a/tmp/mmdebstrap.x"


@pytest.mark.parametrize("log, quoted", [
    pytest.param(f"I: creating tarball...\nI: done\nI: removing tempdir {ROOT}...\n"
                 f"find: cannot delete '{ROOT}/in/f': Permission denied\n"
                 f"find: cannot delete '{ROOT}/in': Directory not empty\nE: rm failed: 256\nE: remove_tree failed\n",
                 f"find: cannot delete '{ROOT}/in/f': Permission denied (E: rm failed: 256)", id="clean-up's find"),
    pytest.param("I: installing remaining packages inside the chroot...\nReading package lists...\n"
                 "E: Unable to locate package nosuch\nE: setup failed: E: apt-get --yes install nosuch failed\n"
                 "E: mmdebstrap failed to run\n", "E: Unable to locate package nosuch", id="apt"),
    pytest.param("I: creating tarball...\ntar: .: file changed as we read it\nE: tar failed: 256\n"
                 f"I: removing tempdir {ROOT}...\nE: rm failed: 256\nE: remove_tree failed\n",
                 "tar: .: file changed as we read it (E: tar failed: 256)", id="tar, then its clean-up"),
    pytest.param("I: running apt-get update...\nsomething went wrong\n", "something went wrong", id="no E: line"),
])
def test_a_failure_quotes_mmdebstrap_s_first_error(log, quoted):
    assert buildroot.tool_error_line(log) == quoted


@pytest.mark.parametrize("configured, now, changed", [
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\nPELQUIN_TIMESTAMP_URL=\n", {"PELQUIN_SIGN_KEY": "/keys/a.key"}, None,
                 id="unchanged"),
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\n", {"PELQUIN_SIGN_KEY": "/keys/b.key"},
                 "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, '/keys/b.key' now", id="changed"),
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\n", {}, "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, not set now",
                 id="unset since"),
    pytest.param("PELQUIN_TIMESTAMP_URL=\nPELQUIN_SIGN_KEY=/k\n", {"PELQUIN_SIGN_KEY": "/k", "PELQUIN_TIMESTAMP_URL": "http://t/"},
                 "PELQUIN_TIMESTAMP_URL: not set at configure, 'http://t/' now", id="set since"),
])
def test_a_setting_changed_in_the_environment_after_configure_stops_the_build(tmp_path, monkeypatch, configured,
                                                                               now, changed):
    (tmp_path / "tree" / "signing").mkdir(parents=True)
    path = tmp_path / "tree" / "signing" / "environment"
    path.write_text(configured)
    for name in ("PELQUIN_SIGN_KEY", "PELQUIN_TIMESTAMP_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in now.items():
        monkeypatch.setenv(name, value)
    # The build of the unsigned programs asks the one rule the signing step and every build ask.
    if changed is None:
        settings.check_environment(str(path))
        return
    with kit_error(Kind.SETTING, f"and this build would not use them:\n  - {changed}\n") as e:
        settings.check_environment(str(path))
    assert f"Configure again to take them (cmake -B {tmp_path / 'tree'})" in str(e.value)


# ------------------------------------------------------------ the root cache --
# The cache folder chain, its files and its locks, in a cache of the test's own
# (XDG_CACHE_HOME below tmp_path) with mmdebstrap's stand-in.

needs_root_to_chown = pytest.mark.skipif(os.geteuid() != 0, reason="another user's files are made with chown, as root")
OTHER_UID = 65534


def _chown_other(path):
    """PATH (in the test's own folder) made another user's."""
    if os.geteuid() != 0:
        pytest.skip("another user's files are made with chown, as root")
    os.lchown(path, OTHER_UID, OTHER_UID)
    assert os.lstat(path).st_uid == OTHER_UID


@pytest.fixture
def home(tmp_path, monkeypatch):
    """XDG_CACHE_HOME in a folder of the test's own, below a private tmp_path."""
    assert stat.S_IMODE(os.stat(tmp_path).st_mode) & 0o022 == 0
    top = tmp_path / "top"
    top.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_CACHE_HOME", str(top / "cache"))
    return top / "cache"



@pytest.mark.parametrize("spoil, where, says", [
    pytest.param(lambda c: c.chmod(0o770), "cache", "is writable by its group (mode 0770)", id="XDG_CACHE_HOME group-writable"),
    pytest.param(lambda c: (c / "pelquin").chmod(0o707), "cache/pelquin", "is writable by others (mode 0707)",
                 id="pelquin/ writable by others"),
    pytest.param(lambda c: _chown_other(c), "cache",
                 f"is owned by uid {OTHER_UID}, not by this user", id="XDG_CACHE_HOME another user's"),
    pytest.param(lambda c: (shutil.rmtree(c), (c.parent / "real").mkdir(mode=0o700), c.symlink_to("real")), "cache",
                 "is a symlink; a cache is taken only", id="XDG_CACHE_HOME a symlink"),
    # A folder above XDG_CACHE_HOME: whoever may rename in it could put another cache in its place.
    pytest.param(lambda c: _chown_other(c.parent),
                 "", f"above the root cache (XDG_CACHE_HOME), is owned by uid {OTHER_UID}", id="a parent another user's"),
    pytest.param(lambda c: c.parent.chmod(0o777), "", "above the root cache (XDG_CACHE_HOME), is writable by group and "
                 "others (mode 0777)", id="a parent writable by all, not sticky"),
])
def test_a_cache_folder_chain_others_could_change_is_refused(home, spoil, where, says):
    (home / "pelquin" / "roots").mkdir(parents=True)
    for folder in (home, home / "pelquin", home / "pelquin" / "roots"):
        folder.chmod(0o700)
    with buildroot.open_cache():
        pass
    spoil(home)
    with kit_error(Kind.REFUSED, says) as e:
        buildroot.open_cache()
    assert e.value.path == str(home.parent / where).rstrip("/") and "\n" not in str(e.value)


def test_a_sticky_parent_writable_by_all_is_taken(home):
    # As /tmp is: no one else may rename what is this user's in it.
    home.parent.chmod(0o1777)
    with buildroot.open_cache() as cache:
        assert cache.path == str(home / "pelquin" / "roots")


@pytest.fixture
def umask_002():
    old = os.umask(0o002)
    yield
    os.umask(old)


@pytest.mark.parametrize("below", [pytest.param((), id="XDG_CACHE_HOME's parent there"),
                                   pytest.param(("a", "b"), id="XDG_CACHE_HOME's parents missing")])
def test_a_first_run_with_umask_002_makes_private_folders_and_files(stand_in, repo, commit, tmp_path, umask_002,
                                                                   monkeypatch, below):
    stand_in.cache = tmp_path.joinpath(*below, "cache")
    monkeypatch.setenv("XDG_CACHE_HOME", str(stand_in.cache))
    _rebuild(stand_in, repo, commit, tmp_path)
    roots = stand_in.cache / "pelquin" / "roots"
    made = [tmp_path.joinpath(*below[:i + 1]) for i in range(len(below))] + [stand_in.cache, roots.parent, roots]
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in made] == [0o700] * len(made)
    # Nothing the run left is writable by its group, so the next run takes it all.
    assert [p.name for p in roots.iterdir() if p.lstat().st_mode & 0o022] == []
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 1 and "(cached: " in stand_in.said[-1]


def _outside(tmp_path):
    return tmp_path / "outside"


@pytest.mark.parametrize("spoil, says", [
    pytest.param(lambda tar, t: os.link(tar, _outside(t)), "has 2 links (a hard link", id="tar hard-linked elsewhere"),
    pytest.param(lambda tar, t: _chown_other(tar), f"is owned by uid {OTHER_UID}, not by this user",
                 id="tar another user's"),
    pytest.param(lambda tar, t: tar.with_suffix(".packages").chmod(0o664), "is writable by its group (mode 0664)",
                 id="package list group-writable"),
    pytest.param(lambda tar, t: (os.replace(tar.with_suffix(".sha256"), _outside(t)),
                                 tar.with_suffix(".sha256").symlink_to(_outside(t))), "is a symlink, which the cache never",
                 id="digests a symlink"),
])
def test_a_cache_file_others_could_change_is_refused(stand_in, repo, commit, tmp_path, spoil, says):
    _rebuild(stand_in, repo, commit, tmp_path)
    (tar,) = (stand_in.cache / "pelquin" / "roots").glob("*.tar")
    spoil(tar, tmp_path)
    with kit_error(Kind.REFUSED, "the root cache's file ") as e:
        _rebuild(stand_in, repo, commit, tmp_path)
    assert says in str(e.value) and "remove it (rm " in str(e.value) and "\n" not in str(e.value)
    assert len(stand_in.handed) == 1 and len(stand_in.built) == 1


def _request_lock(stand_in, packages=ARCHIVE):
    key = buildroot.request_key("trixie", buildroot.default_sources(), ["cmake"], "essential", packages)
    return stand_in.cache / "pelquin" / "roots" / (key + ".lock")


@contextlib.contextmanager
def _held(lock, as_other):
    """LOCK held by a child process (another user's where AS_OTHER), through
    an open file of this process's handed to it, as a file opened when the
    folder was still open to them."""
    fd = os.open(lock, os.O_RDONLY)
    prefix = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"] if as_other else []
    child = subprocess.Popen([*prefix, sys.executable, "-c", f"import fcntl, sys; fcntl.flock({fd}, fcntl.LOCK_EX); "
                              "print('held', flush=True); sys.stdin.read()"], pass_fds=[fd],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    os.close(fd)
    try:
        assert child.stdout.readline() == "held\n"
        yield child
    finally:
        if not child.stdin.closed:
            child.stdin.close()
        child.wait()


@needs_root_to_chown
def test_a_lock_another_user_holds_is_told_as_such(stand_in, repo, commit, tmp_path):
    _rebuild(stand_in, repo, commit, tmp_path)
    lock = _request_lock(stand_in)
    with _held(lock, as_other=True) as child:
        class Said(list):
            def append(self, line):
                super().append(line)
                if "waiting" in line:  # a run that waits is let through, and the test fails, instead of hanging
                    child.stdin.close()
                    child.wait()
        stand_in.said = Said()
        with kit_error(Kind.REFUSED, f"the root cache's lock {lock} is held by another user (uid {OTHER_UID}, "
                                     f"process {child.pid}), not by a run of this user") as e:
            _rebuild(stand_in, repo, commit, tmp_path)
    assert "stop that process, or set XDG_CACHE_HOME" in str(e.value) and len(stand_in.built) == 1
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.built) == 2 and len(stand_in.handed) == 1


def test_a_cache_swapped_while_a_run_waits_for_its_lock_is_refused(stand_in, repo, commit, tmp_path):
    _rebuild(stand_in, repo, commit, tmp_path)
    pelquin = stand_in.cache / "pelquin"
    failed = []
    with _held(_request_lock(stand_in), as_other=False):
        def run():
            try:
                _rebuild(stand_in, repo, commit, tmp_path)
            except KitError as e:
                failed.append(e)
        waiting = threading.Thread(target=run)
        waiting.start()
        for _ in range(500):
            if any("being made by another run of this user; waiting" in line for line in stand_in.said):
                break
            time.sleep(0.01)
        else:
            pytest.fail(f"the run did not wait for the lock: {stand_in.said}")
        # Another cache of the same shape in its place, with the root's files.
        os.rename(pelquin, stand_in.cache / "pelquin.away")
        shutil.copytree(stand_in.cache / "pelquin.away", pelquin, symlinks=True)
    waiting.join()
    (e,) = failed
    assert e.kind is Kind.REFUSED and "was replaced by another while in use; nothing of it was used" in str(e)
    assert len(stand_in.built) == 1


@pytest.mark.parametrize("packages, says", [
    pytest.param(ARCHIVE + [("evil", "1.0")], "the record names, the root lacks: evil 1.0", id="an extra package"),
    pytest.param(ARCHIVE[:1] + ARCHIVE[2:], "the root holds, the record lacks: bsdutils 1:2.41.5-0+deb13u1",
                 id="a dependency missing"),
])
def test_a_record_a_cached_root_of_its_list_tells_apart_is_refused_before_a_root_is_made(
        stand_in, repo, commit, tmp_path, packages, says):
    _rebuild(stand_in, repo, commit, tmp_path)
    with kit_error(Kind.REFUSED, "package list is not the commit's build root") as e:
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
    assert says in str(e.value) and "no root was made" in str(e.value)
    assert len(stand_in.handed) == 1 and len(stand_in.built) == 1


def test_a_record_lacking_a_package_the_commit_lists_is_refused_with_no_cache(stand_in, repo, commit, tmp_path,
                                                                            monkeypatch):
    monkeypatch.setattr(buildroot, "_make_root", lambda *a: pytest.fail("a root was made"))
    with kit_error(Kind.REFUSED, "the commit's release/build-root.packages names, the record lacks: cmake"):
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": ARCHIVE[:2]})
    assert stand_in.handed == []


def test_a_cached_root_of_other_versions_tells_nothing_of_a_record(stand_in, repo, commit, tmp_path):
    # Other versions may depend on other packages: only a root made tells.
    _rebuild(stand_in, repo, commit, tmp_path)
    other = [(n, "3.31.6-3" if n == "cmake" else v) for n, v in ARCHIVE] + [("libjsoncpp26", "1.9.6-3")]
    stand_in.serve(other)
    _rebuild(stand_in, repo, commit, tmp_path, {"packages": other})
    assert len(stand_in.handed) == 2 and len(stand_in.roots) == 2


@pytest.mark.parametrize("served", [
    pytest.param(ARCHIVE, id="the cached root's very packages"),
    pytest.param(ARCHIVE + [("extra", "9.0")], id="a new root, one more than the cache keeps"),
])
def test_a_refused_root_never_replaces_or_evicts_a_cached_one(stand_in, repo, commit, tmp_path, served):
    # Roots the cache keeps without their package list's name (as before the cache kept it) tell nothing before
    # the root is made: the record is refused then, and the cache is as it was.
    roots = stand_in.cache / "pelquin" / "roots"

    def make(packages):
        stand_in.serve(packages)
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        for meta in roots.glob("*.sha256"):
            meta.write_text("".join(line + "\n" for line in meta.read_text().splitlines()[:2]))
        time.sleep(0.01)
    for i in range(buildroot.ROOTS_KEPT - 1):
        make(ARCHIVE + [("extra", f"{i}.0")])
    make(ARCHIVE)
    files = lambda: {p.name: (p.stat().st_ino, p.read_bytes()) for p in roots.iterdir() if p.is_file()}
    before = files()
    stand_in.serve(served)
    with kit_error(Kind.REFUSED, "the record names, the root lacks: evil 1.0"):
        _rebuild(stand_in, repo, commit, tmp_path, {"packages": served + [("evil", "1.0")]})
    assert len(stand_in.handed) == buildroot.ROOTS_KEPT + 1
    after = files()
    # The new request's lock is all that is new.
    assert {n: v for n, v in after.items() if n in before} == before
    assert [n for n in after if n not in before and not n.endswith(".lock")] == []
    stand_in.serve(ARCHIVE)
    _rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == buildroot.ROOTS_KEPT + 1


def test_a_cached_root_tells_where_and_when_it_was_made(stand_in, repo, commit, tmp_path):
    _rebuild(stand_in, repo, commit, tmp_path, mirrors=["https://me:s3cret@mirror.example/debian"])
    built = _rebuild(stand_in, repo, commit, tmp_path)
    root = built.root
    assert root.cached and root.made_from == ["https://***@mirror.example/debian"], vars(root)
    assert buildinfo.parse(buildinfo.render(RECORD.replace(date=root.made_at))).date == root.made_at
    assert "s3cret" not in "".join(p.read_text() for p in (stand_in.cache / "pelquin" / "roots").glob("*.sha256"))
    shutil.rmtree(stand_in.cache)
    root = _rebuild(stand_in, repo, commit, tmp_path).root
    assert not root.cached and root.made_from == ["http://deb.debian.org/debian", "http://deb.debian.org/debian-security"]

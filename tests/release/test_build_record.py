"""The build record's reader and writer, the build root's inputs, the refusals
before any root is made, and scripts/in-root.sh (the namespaces, mounts, clean
environment and removal that scripts/test-debian.sh shares) in a tiny root of
the host's own `env` and `sh`. Nothing here downloads anything."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from pelquin_release import buildinfo, buildroot

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
IN_ROOT = os.path.join(SOURCE, "scripts", "in-root.sh")

RECORD = {
    "version": "1.0.0.1", "commit": "0123456789abcdef0123456789abcdef01234567", "release": "trixie",
    "architecture": "amd64", "date": "Wed, 23 Dec 2026 20:00:00 +0000",
    "sources": ["deb http://deb.debian.org/debian trixie main"],
    "packages": [("binutils-mingw-w64-i686", "2.44-3+12+b1"), ("bsdutils", "1:2.41.5-0+deb13u1"),
                 ("cmake", "3.31.6-2")],
    "unsigned": {"PelquinCmd.exe": ("a" * 64, 3584), "pelquin_smoke.exe": ("b" * 64, 371712)},
    "signed": {"PelquinCmd.exe": ("c" * 64, 6144)},
}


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
    (_edit(" cmake (= 3.31.6-2)", " cmake 3.31.6-2"), "'cmake 3.31.6-2' in Installed-Build-Depends"),
    (_edit(" cmake (= 3.31.6-2)", " bsdutils (= 1:2.41.5-0+deb13u1)"), "names a package twice"),
    (_edit(" cmake (= 3.31.6-2)", " bsdutils (= 1:2.41.5-0+deb13u2)"), "names a package twice"),
    (_edit(" " + "a" * 64, " " + "a" * 63), "in Checksums-Sha256-Unsigned is not 'SHA256 SIZE NAME.exe'"),
    (buildinfo.render({**RECORD, "unsigned": {}}), "has no Checksums-Sha256-Unsigned list"),
    (buildinfo.render({**RECORD, "packages": []}), "has no Installed-Build-Depends list"),
    (_edit("Build-Origin: Debian\n", "Build-Origin Debian\n"), "line 5: not a 'Field: value' line"),
    (" stray\n" + buildinfo.render(RECORD), "line 1: a continuation line before any field"),
])
def test_a_broken_record_is_refused_in_one_line(text, says):
    with pytest.raises(buildinfo.RecordError) as e:
        buildinfo.parse(text, "rec")
    assert says in str(e.value)
    assert "\n" not in str(e.value)


def test_a_file_that_is_no_record(tmp_path):
    binary = tmp_path / "PelquinCmd.buildinfo"
    binary.write_bytes(b"MZ\x90\x00\xff\xfe")
    with pytest.raises(buildinfo.RecordError, match="not a build record"):
        buildinfo.read(str(binary))
    with pytest.raises(buildinfo.RecordError, match="cannot read the build record"):
        buildinfo.read(str(tmp_path / "missing.buildinfo"))


def test_the_root_is_named_by_everything_it_holds():
    sources = buildroot.default_sources()
    key = buildroot.root_key("trixie", sources, ["cmake", "python3"], "essential")
    assert buildroot.root_key("trixie", sources, ["python3", "cmake"], "essential") == key
    others = {buildroot.root_key("bookworm", sources, ["cmake", "python3"], "essential"),
              buildroot.root_key("trixie", sources[:1], ["cmake", "python3"], "essential"),
              buildroot.root_key("trixie", sources, ["cmake=3.31.6-2", "python3"], "essential"),
              buildroot.root_key("trixie", sources, ["cmake"], "essential"),
              buildroot.root_key("trixie", sources, ["cmake", "python3"], "custom")}
    assert key not in others and len(others) == 5


@pytest.mark.parametrize("given, line", [
    ("https://snapshot.debian.org/archive/debian/20261223T000000Z/",
     "deb https://snapshot.debian.org/archive/debian/20261223T000000Z/ trixie main"),
    ("file:///srv/mirror", "deb file:///srv/mirror trixie main"),
    ("deb [trusted=yes] file:///srv/local ./", "deb [trusted=yes] file:///srv/local ./"),
])
def test_mirror_values(given, line):
    assert buildroot.mirror_sources([given]) == [line]


@pytest.mark.parametrize("given", ["snapshot.debian.org/archive/debian", "ftp://x/debian", "http://a b"])
def test_a_mirror_that_is_no_archive_is_refused(given):
    with pytest.raises(buildroot.RootError, match="neither an http"):
        buildroot.mirror_sources([given])


def test_apt_names_each_version_it_lacks():
    # apt-get's lines as mmdebstrap's log holds them (apt 3.0, Debian 13).
    log = ("I: running apt-get install ...\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: Version '1.12.1-1+local1' for 'ninja-build' was not found\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: mmdebstrap failed\n")
    assert buildroot.versions_not_found(log) == [("cmake", "3.31.6-1"), ("ninja-build", "1.12.1-1+local1")]
    error = buildroot.VersionsNotServed([("cmake", "3.31.6-1")], ["deb http://deb.debian.org/debian trixie main"],
                                        "/tmp/x.log")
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


@pytest.mark.parametrize("staged", [False, True], ids=["changed", "changed and staged"])
def test_a_release_is_refused_while_tracked_files_have_changes(repo, tmp_path, monkeypatch, staged):
    made = []
    monkeypatch.setattr(buildroot, "ensure_root", lambda *a, **k: made.append(a))
    (repo / "untracked.txt").write_text("not part of the commit, and not in the way\n")
    (repo / "CMakeLists.txt").write_text("project(PelquinCmd VERSION 0.0.0.1 LANGUAGES CXX)\n")
    if staged:
        subprocess.run(["git", "-C", str(repo), "add", "CMakeLists.txt"], check=True)
    with pytest.raises(buildroot.RootError) as e:
        buildroot.build_release(str(repo), "HEAD", str(tmp_path / "out"), str(tmp_path / "log"))
    assert str(e.value).startswith("1 tracked file(s) have uncommitted changes (CMakeLists.txt)")
    assert "(see git status)" in str(e.value)
    assert made == []


def test_a_record_of_a_commit_the_clone_lacks(repo, tmp_path, monkeypatch):
    monkeypatch.setattr(buildroot, "ensure_root", lambda *a, **k: pytest.fail("a root was made"))
    record = {**RECORD, "commit": "feedface" * 5}
    with pytest.raises(buildroot.RootError) as e:
        buildroot.rebuild(record, str(repo), str(tmp_path / "out"), str(tmp_path / "log"))
    assert str(e.value) == (f"this clone ({repo}) does not have commit {'feedface' * 5}, which the record names: "
                            f"fetch it (git -C {repo} fetch origin {'feedface' * 5}, or git fetch --all) and run again")
    assert buildroot.project_version(str(repo), "HEAD") == "9.8.7.6"


# ------------------------------------------------------ scripts/in-root.sh --

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="mounting below a folder needs root here")


def _tiny_root(path):
    """A root of the host's sh and env with their libraries, enough to run a command in."""
    for tool in ("/usr/bin/env", "/bin/sh", "/bin/sleep", "/bin/ls", "/bin/cat"):
        wanted = [tool] + [w for w in subprocess.run(["ldd", tool], capture_output=True, text=True).stdout.split()
                           if w.startswith("/")]
        for f in wanted:
            dest = path / f.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(f), dest)
    for d in ("proc", "sys", "dev", "tmp"):
        (path / d).mkdir(exist_ok=True)
    return path


def test_a_command_in_the_root_gets_a_clean_environment_and_its_own_dev_and_proc(tmp_path):
    root = _tiny_root(tmp_path / "root")
    env = {**os.environ, "CXXFLAGS": "-O0", "CMAKE_BUILD_TYPE": "Release", "CMAKE_TOOLCHAIN_FILE": "/x.cmake"}
    done = subprocess.run([IN_ROOT, "run", str(root), "KEEP=1", "/bin/sh", "-c",
                           "env; echo dev: $(ls /dev); echo pid1: $(cat /proc/1/cmdline)"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    env_lines = done.stdout.split("dev: ")[0].splitlines()
    seen = dict(line.split("=", 1) for line in env_lines)
    assert set(seen) == {"HOME", "LANG", "TZ", "TERM", "PATH", "KEEP", "PWD"}, done.stdout
    assert "dev: fd full null ptmx pts random shm tty urandom zero" in done.stdout
    # PID 1 is the namespace's own first process, not the host's init.
    assert "pid1: bash" in done.stdout and "in-root.sh--inside" in done.stdout
    assert [line for line in open("/proc/self/mountinfo") if str(root) in line] == []
    done = subprocess.run([IN_ROOT, "run", str(root), "/bin/sh", "-c", "exit 7"], capture_output=True, timeout=60)
    assert done.returncode == 7


def _in(root):
    """The processes whose root is ROOT, told by the folder itself (device and
    inode): the link's text depends on the reader's mount namespace (inside
    the Debian 13 lane it is not ROOT's path)."""
    want = os.stat(root)
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            st = os.stat(f"/proc/{p}/root/")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
            found.append(p)
    return found


def test_a_signal_ends_everything_in_the_root(tmp_path):
    root = _tiny_root(tmp_path / "root")
    run = subprocess.Popen([IN_ROOT, "run", str(root), "/bin/sh", "-c", "/bin/sleep 300 & /bin/sleep 300"],
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.time() + 30
    while len(_in(root)) < 3:
        assert time.time() < deadline, "nothing started in the root"
        time.sleep(0.1)
    run.send_signal(signal.SIGTERM)
    assert run.wait(timeout=30) == 130
    assert "in-root: stopped by a signal; ending the namespace" in run.stderr.read()
    assert _in(root) == []
    assert subprocess.run([IN_ROOT, "remove", str(root)]).returncode == 0
    assert not root.exists()


@needs_root
def test_a_root_with_a_mount_below_is_left_in_place(tmp_path):
    root = _tiny_root(tmp_path / "root")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(root / "tmp")], check=True)
    try:
        done = subprocess.run([IN_ROOT, "remove", str(root)], capture_output=True, text=True)
        assert done.returncode == 1
        assert f"in-root: still mounted below {root}, left in place:\nin-root:   {root}/tmp\n" == done.stderr
        assert (root / "usr" / "bin" / "env").exists()
    finally:
        subprocess.run(["umount", str(root / "tmp")], check=True)
    assert subprocess.run([IN_ROOT, "remove", str(root)]).returncode == 0
    assert not root.exists()


# What the root made from the record's list holds (dpkg-query's lines), and the refusal.
OTHER_ROOTS = [
    ("another version and an extra package",
     "cmake\t3.31.6-3\tamd64\nextra\t1.0\tall\n",
     "not in the record: cmake 3.31.6-3, extra 1.0; not in the root: cmake 3.31.6-2"),
    ("an extra package alone", "cmake\t3.31.6-2\tamd64\nextra\t1.0\tall\n", "not in the record: extra 1.0"),
    ("a package missing", "", "not in the root: cmake 3.31.6-2"),
]


@pytest.mark.parametrize("held, says", [c[1:] for c in OTHER_ROOTS], ids=[c[0] for c in OTHER_ROOTS])
def test_a_root_that_holds_other_versions_than_the_record_is_refused(repo, tmp_path, monkeypatch, held, says):
    """Where an archive resolves the pinned list to other packages (an extra
    dependency, another version), the rebuild stops before building."""
    listing = tmp_path / "root.packages"
    listing.write_text("binutils-mingw-w64-i686\t2.44-3+12+b1\tamd64\nbsdutils\t1:2.41.5-0+deb13u1\tamd64\n" + held)
    monkeypatch.setattr(buildroot, "ensure_root", lambda *a, **k: (str(tmp_path / "root.tar"), str(listing)))
    monkeypatch.setattr(buildroot, "build_in_root", lambda *a, **k: pytest.fail("it built"))
    commit = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
    with pytest.raises(buildroot.RootError) as e:
        buildroot.rebuild({**RECORD, "commit": commit}, str(repo), str(tmp_path / "out"), str(tmp_path / "log"))
    assert str(e.value) == "the root made from the record holds other packages than it names: " + says


@pytest.mark.parametrize("configured, now, changed", [
    ("PELQUIN_SIGN_KEY=/keys/a.key\nPELQUIN_TIMESTAMP_URL=\n", {"PELQUIN_SIGN_KEY": "/keys/a.key"}, None),
    ("PELQUIN_SIGN_KEY=/keys/a.key\n", {"PELQUIN_SIGN_KEY": "/keys/b.key"},
     "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, '/keys/b.key' now"),
    ("PELQUIN_SIGN_KEY=/keys/a.key\n", {}, "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, not set now"),
    ("PELQUIN_TIMESTAMP_URL=\nPELQUIN_SIGN_KEY=/k\n", {"PELQUIN_SIGN_KEY": "/k", "PELQUIN_TIMESTAMP_URL": "http://t/"},
     "PELQUIN_TIMESTAMP_URL: not set at configure, 'http://t/' now"),
], ids=["unchanged", "changed", "unset since", "set since"])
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
        buildroot.check_environment(str(path))
        return
    with pytest.raises(buildroot.RootError) as e:
        buildroot.check_environment(str(path))
    assert str(e.value) == ("the signing settings changed in the environment since this release tree was configured, "
                            f"and this build would not use them:\n  - {changed}\n"
                            f"Configure again to take them (cmake -B {tmp_path / 'tree'}), or set them back.")

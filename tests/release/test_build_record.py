"""The build record's reader and writer, and the build's refusals before any
root is made: uncommitted changes, a commit the clone lacks, a signing
setting changed since configure. Nothing here downloads anything."""
import os
import pathlib
import subprocess
import tempfile

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import build, buildinfo, rootmake, settings
from pelquin_release.tools import unreadable_checkout
from root_stand_in import RECORD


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


@pytest.mark.parametrize("staged", [pytest.param(False, id="changed"), pytest.param(True, id="changed and staged")])
def test_a_release_is_refused_while_tracked_files_have_changes(repo, tmp_path, monkeypatch, staged):
    made = []
    monkeypatch.setattr(rootmake, "ensure_root", lambda *a, **k: made.append(a))
    (repo / "untracked.txt").write_text("not part of the commit, and not in the way\n")
    (repo / "CMakeLists.txt").write_text("project(PelquinCmd VERSION 0.0.0.1 LANGUAGES CXX)\n")
    if staged:
        subprocess.run(["git", "-C", str(repo), "add", "CMakeLists.txt"], check=True)
    with kit_error(Kind.REFUSED, "1 tracked file(s) have uncommitted changes (CMakeLists.txt)") as e:
        build.build_release(str(repo), "HEAD", str(tmp_path / "out"), str(tmp_path / "log"))
    assert "(see git status)" in str(e.value)
    assert made == []


def test_a_record_of_a_commit_the_clone_lacks(repo, tmp_path, monkeypatch):
    monkeypatch.setattr(rootmake, "ensure_root", lambda *a, **k: pytest.fail("a root was made"))
    record = RECORD.replace(commit="feedface" * 5)
    with kit_error(Kind.REFUSED, f"does not have commit {'feedface' * 5}") as e:
        build.rebuild(record, str(repo), str(tmp_path / "out"), str(tmp_path / "log"))
    assert f"(git -C {repo} fetch origin {'feedface' * 5}, or git fetch --all)" in str(e.value)
    assert build.project_version(str(repo), "HEAD") == "9.8.7.6"


@pytest.mark.parametrize("configured, now, changed", [
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\nPELQUIN_TIMESTAMP_URL=\n", {"PELQUIN_SIGN_KEY": "/keys/a.key"}, None,
                 id="unchanged"),
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\n", {"PELQUIN_SIGN_KEY": "/keys/b.key"},
                 "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, '/keys/b.key' now", id="changed"),
    pytest.param("PELQUIN_SIGN_KEY=/keys/a.key\n", {}, "PELQUIN_SIGN_KEY: '/keys/a.key' at configure, not set now",
                 id="unset since"),
    pytest.param("PELQUIN_TIMESTAMP_URL=\nPELQUIN_SIGN_KEY=/k\n", {"PELQUIN_SIGN_KEY": "/k", "PELQUIN_TIMESTAMP_URL": "http://t/"},
                 "PELQUIN_TIMESTAMP_URL: not set at configure, 'http://t/' now", id="set since"),
    # A setting given with -D: the environment changing to another value stops
    # the build too, naming the value the tree takes; one that changes to
    # nothing, or to that value, changes nothing the build takes.
    pytest.param("PELQUIN_TIMESTAMP_URL=\n-DPELQUIN_TIMESTAMP_URL=http://a/\n", {"PELQUIN_TIMESTAMP_URL": "http://b/"},
                 "PELQUIN_TIMESTAMP_URL: not set at configure, 'http://b/' now; this tree takes 'http://a/', given "
                 "with -D (configure with -U PELQUIN_TIMESTAMP_URL to take the environment's)", id="-D, set since"),
    pytest.param("PELQUIN_TIMESTAMP_URL=http://b/\n-DPELQUIN_TIMESTAMP_URL=http://a/\n",
                 {"PELQUIN_TIMESTAMP_URL": "http://c/"},
                 "PELQUIN_TIMESTAMP_URL: 'http://b/' at configure, 'http://c/' now; this tree takes 'http://a/', "
                 "given with -D (configure with -U PELQUIN_TIMESTAMP_URL to take the environment's)",
                 id="-D, changed since"),
    pytest.param("PELQUIN_TIMESTAMP_URL=http://b/\n-DPELQUIN_TIMESTAMP_URL=http://a/\n",
                 {"PELQUIN_TIMESTAMP_URL": "http://b/"}, None, id="-D, disagreeing as at configure"),
    pytest.param("PELQUIN_TIMESTAMP_URL=http://b/\n-DPELQUIN_TIMESTAMP_URL=http://a/\n",
                 {"PELQUIN_TIMESTAMP_URL": "http://a/"}, None, id="-D, the environment agreeing since"),
    pytest.param("PELQUIN_TIMESTAMP_URL=http://b/\n-DPELQUIN_TIMESTAMP_URL=http://a/\n", {}, None,
                 id="-D, the environment unset since"),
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


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a clone to another user (chown) needs root")
def test_a_clone_git_refuses_to_read_is_told_with_gits_line_and_its_fix(repo, tmp_path, monkeypatch):
    """A clone another user owns (git's safe.directory rule), a folder that is
    no clone, and the same clone once the fix given is run: each as the
    release's build and verify-release tell it."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))  # no safe.directory of the machine's user's own
    theirs = tmp_path / "theirs"
    subprocess.run(["git", "clone", "-q", str(repo), str(theirs)], check=True, capture_output=True)
    for path in [theirs, *theirs.rglob("*")]:
        os.lchown(path, 4242, 4242)
    # Outside every checkout (the test's own folders may be in one).
    with tempfile.TemporaryDirectory(prefix="pelquin-no-clone.") as nothing:
        check_readers(repo, theirs, pathlib.Path(nothing), home)


def check_readers(repo, theirs, nothing, home):
    fix = "use a clone"
    # (folder, the line)
    for folder, line in (
            (repo, None),
            (theirs, f"git does not read {theirs} as a checkout (git: fatal: detected dubious ownership in repository "
                     f"at '{theirs}'): it belongs to another user (uid 4242); if you trust that clone, run git config "
                     f"--global --add safe.directory {theirs}; else {fix}"),
            (nothing, f"{nothing} is not a git checkout (git: fatal: not a git repository (or any of the parent "
                      f"directories): .git): {fix}")):
        assert unreadable_checkout(str(folder), fix) == line
    with kit_error(Kind.REFUSED, f"safe.directory {theirs}; else a release is built from a commit: release from a "
                                 "clone of the source"):
        build.uncommitted(str(theirs))
    subprocess.run(["git", "config", "--global", "--add", "safe.directory", str(theirs)], check=True, env=dict(
        os.environ, HOME=str(home)))
    assert unreadable_checkout(str(theirs), fix) is None

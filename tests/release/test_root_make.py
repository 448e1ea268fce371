"""Making a build root (rootmake.py) with mmdebstrap's stand-in: what
mmdebstrap is handed, the refusals before and after it runs, and what its
log says when it fails. Nothing here downloads anything."""
import os
import re
import shutil
import subprocess
import time

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import build, cache as root_cache, rootmake, sources
from root_stand_in import ARCHIVE, rebuild


def test_apt_names_each_version_it_lacks():
    # apt-get's lines as mmdebstrap's log holds them (apt 3.0, Debian 13).
    log = ("I: running apt-get install ...\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: Version '1.12.1-1+local1' for 'ninja-build' was not found\n"
           "E: Version '3.31.6-1' for 'cmake' was not found\n"
           "E: mmdebstrap failed\n")
    assert rootmake.versions_not_found(log) == [("cmake", "3.31.6-1"), ("ninja-build", "1.12.1-1+local1")]
    debian = sources.Source("http://deb.debian.org/debian", "trixie", ("main",))
    error = rootmake.versions_not_served([("cmake", "3.31.6-1")], [debian], "/tmp/x.log")
    assert error.kind is Kind.TOOL_FAILED and error.missing == [("cmake", "3.31.6-1")] and error.log == "/tmp/x.log"
    assert ("the archive (http://deb.debian.org/debian) no longer serves 1 of the recorded package versions: "
            "cmake 3.31.6-1; give an archive that does with --mirror URL") in str(error)


def test_the_root_comes_from_the_auditors_archive_with_the_commits_packages(stand_in, repo, commit, tmp_path):
    hostile = {"sources": ["deb http://attacker.invalid/ ./"]}
    rebuild(stand_in, repo, commit, tmp_path, hostile)
    (handed,) = stand_in.handed
    argv = handed["argv"]
    at = argv.index("--")
    # Options end before the positional arguments; Debian's keyring checks the archive.
    assert argv[at + 1] == "trixie" and len(argv) == at + 4
    assert "--keyring=/usr/share/keyrings/debian-archive-keyring.gpg" in argv[:at]
    # The commit's own package list on the essential set; the record's versions only as pins.
    assert "--include=cmake" in argv and "--variant=essential" in argv
    assert handed["sources"] == "".join(s.line() + "\n" for s in sources.default_sources())
    assert "attacker" not in repr(stand_in.handed)
    assert len(stand_in.built) == 1

    # The auditor's mirror, with its password: in the sources file only, never on a command line.
    # (Any archive checked with Debian's keyring serves the same root: the cached one would do.)
    shutil.rmtree(stand_in.cache)
    rebuild(stand_in, repo, commit, tmp_path, hostile, mirrors=["https://me:s3cret@mirror.example/debian"])
    assert stand_in.handed[1]["sources"] == ("deb https://me:s3cret@mirror.example/debian trixie main\n"
                                             "deb https://me:s3cret@mirror.example/debian trixie-updates main\n")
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
        rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
    assert says in str(e.value)
    assert stand_in.built == []
    # Nothing installs a package because a record names it: a pin is all it gets.
    assert all("evil" not in a for a in stand_in.handed[0]["argv"] if not a.startswith("--setup-hook"))


def test_each_recorded_version_reaches_apt_as_a_pin(stand_in, repo, commit, tmp_path):
    # The archive serves a newer cmake too, before the recorded one: only a pin gives the record's.
    stand_in.serve([("cmake", "3.31.6-3")] + ARCHIVE)
    assert rebuild(stand_in, repo, commit, tmp_path).root.packages == sorted(ARCHIVE)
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
        rebuild(stand_in, repo, commit, tmp_path)
    (handed,) = stand_in.handed
    assert [a for a in handed["argv"] if a.startswith("--include=")] == ["--include=cmake"]


def test_the_hosts_apt_and_perl_settings_never_reach_mmdebstrap(stand_in, repo, commit, tmp_path, monkeypatch):
    # mmdebstrap is Perl running apt: each of these would change the root it makes.
    host = {"APT_CONFIG": str(tmp_path / "apt.conf"), "DEBIAN_FRONTEND": "noninteractive",
            "PERL5LIB": str(tmp_path), "PERL5OPT": "-w", "LD_LIBRARY_PATH": str(tmp_path)}
    for name, value in host.items():
        monkeypatch.setenv(name, value)
    rebuild(stand_in, repo, commit, tmp_path)
    (handed,) = stand_in.handed
    assert sorted(set(host) & set(handed["env"])) == []


def test_a_version_the_archive_no_longer_serves_is_named(stand_in, repo, commit, tmp_path):
    stand_in.serve([(n, "3.31.6-3" if n == "cmake" else v) for n, v in ARCHIVE])
    with kit_error(Kind.TOOL_FAILED, "no longer serves 1 of the recorded package versions") as e:
        rebuild(stand_in, repo, commit, tmp_path)
    assert e.value.missing == [("cmake", "3.31.6-2")]
    assert stand_in.built == []


def test_an_ordinary_user_without_subordinate_ids_is_told_before_mmdebstrap(stand_in, repo, commit, tmp_path,
                                                                            monkeypatch):
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name
    subuid = tmp_path / "subuid"
    subuid.write_text("someone:100000:65536\n")
    monkeypatch.setattr(rootmake, "SUBORDINATE_ID_FILES", (str(subuid), str(subuid)))
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setattr(root_cache, "_check_folder", lambda st, path: None)
    monkeypatch.setattr(root_cache, "check_file", lambda st, path: None)
    with kit_error(Kind.TOOL_FAILED, f"{subuid} gives user {user} no range of at least 65536 subordinate ids") as e:
        rebuild(stand_in, repo, commit, tmp_path)
    # Another user's range is left to them.
    assert f"usermod --add-subuids 165536-231071 --add-subgids 165536-231071 {user} (ids no other user" in str(e.value)
    assert stand_in.handed == [] and not any("making it" in line for line in stand_in.said)
    subuid.write_text(f"{user}:100000:65536\n")
    rebuild(stand_in, repo, commit, tmp_path)
    assert "--mode=unshare" in stand_in.handed[0]["argv"]


# (/etc/subuid, /etc/subgid, the first id of the block the hint gives)
FREE_BLOCKS = [
    pytest.param("", "", 100000, id="no range given yet"),
    pytest.param("pqaud1:100000:65536\n", "pqaud1:100000:65536\n", 165536, id="another user's range"),
    pytest.param("a:100000:65536\nb:165536:65536\n", "a:100000:65536\n", 231072, id="ranges back to back"),
    pytest.param("a:100000:65536\nc:300000:65536\n", "a:100000:65536\n", 165536, id="a gap wide enough"),
    pytest.param("a:100000:65536\nc:200000:65536\n", "", 265536, id="a gap too narrow"),
    pytest.param("", "g:100000:1000\n", 101000, id="taken in /etc/subgid only"),
    pytest.param("low:50000:60000\n", "", 110000, id="a range reaching past the minimum"),
    pytest.param("system:1000:1000\n", "", 100000, id="a range below the minimum"),
    pytest.param("a:165536:65536\n# comment\nbroken line\n", "", 100000, id="free below the first range"),
]


@pytest.mark.parametrize("subuid,subgid,first", FREE_BLOCKS)
def test_the_subordinate_id_hint_gives_a_block_no_one_has(subuid, subgid, first):
    assert rootmake.free_subordinate_block([subuid, subgid]) == first


def test_a_failing_mmdebstrap_is_quoted(stand_in, repo, commit, tmp_path):
    (stand_in.bin / "mmdebstrap").write_text("#!/bin/sh\necho 'I: running apt-get update...'\n"
                                             "echo 'E: setup-hook failed: Permission denied'\necho 'E: mmdebstrap failed'"
                                             "\nexit 1\n")
    with kit_error(Kind.TOOL_FAILED, "it said 'E: setup-hook failed: Permission denied' (log: ") as e:
        rebuild(stand_in, repo, commit, tmp_path)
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
    assert rootmake.tool_error_line(log) == quoted


@pytest.mark.parametrize("packages, says", [
    pytest.param(ARCHIVE + [("evil", "1.0")], "the record names, the root lacks: evil 1.0", id="an extra package"),
    pytest.param(ARCHIVE[:1] + ARCHIVE[2:], "the root holds, the record lacks: bsdutils 1:2.41.5-0+deb13u1",
                 id="a dependency missing"),
])
def test_a_record_a_cached_root_of_its_list_tells_apart_is_refused_before_a_root_is_made(
        stand_in, repo, commit, tmp_path, packages, says):
    rebuild(stand_in, repo, commit, tmp_path)
    with kit_error(Kind.REFUSED, "package list is not the commit's build root") as e:
        rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
    assert says in str(e.value) and "no root was made" in str(e.value)
    assert len(stand_in.handed) == 1 and len(stand_in.built) == 1


def test_a_record_lacking_a_package_the_commit_lists_is_refused_with_no_cache(stand_in, repo, commit, tmp_path,
                                                                            monkeypatch):
    monkeypatch.setattr(rootmake, "_make_root", lambda *a: pytest.fail("a root was made"))
    with kit_error(Kind.REFUSED, "the commit's release/build-root.packages names, the record lacks: cmake"):
        rebuild(stand_in, repo, commit, tmp_path, {"packages": ARCHIVE[:2]})
    assert stand_in.handed == []


def test_a_cached_root_of_other_versions_tells_nothing_of_a_record(stand_in, repo, commit, tmp_path):
    # Other versions may depend on other packages: only a root made tells.
    rebuild(stand_in, repo, commit, tmp_path)
    other = [(n, "3.31.6-3" if n == "cmake" else v) for n, v in ARCHIVE] + [("libjsoncpp26", "1.9.6-3")]
    stand_in.serve(other)
    rebuild(stand_in, repo, commit, tmp_path, {"packages": other})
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
        rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        for meta in roots.glob("*.sha256"):
            meta.write_text("".join(line + "\n" for line in meta.read_text().splitlines()[:2]))
        time.sleep(0.01)
    for i in range(root_cache.ROOTS_KEPT - 1):
        make(ARCHIVE + [("extra", f"{i}.0")])
    make(ARCHIVE)
    files = lambda: {p.name: (p.stat().st_ino, p.read_bytes()) for p in roots.iterdir() if p.is_file()}
    before = files()
    stand_in.serve(served)
    with kit_error(Kind.REFUSED, "the record names, the root lacks: evil 1.0"):
        rebuild(stand_in, repo, commit, tmp_path, {"packages": served + [("evil", "1.0")]})
    assert len(stand_in.handed) == root_cache.ROOTS_KEPT + 1
    after = files()
    # The new request's lock is all that is new.
    assert {n: v for n, v in after.items() if n in before} == before
    assert [n for n in after if n not in before and not n.endswith(".lock")] == []
    stand_in.serve(ARCHIVE)
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == root_cache.ROOTS_KEPT + 1


def test_what_a_root_waits_for_is_handed_over_as_it_begins(stand_in, tmp_path):
    # make-build-root says it every 30 s while it lasts, from this alone: no printed line is read back.
    doing, said = [], []

    def make():
        return rootmake.ensure_root(sources.default_sources(), ["cmake"], "essential", str(tmp_path / "log"),
                                    say=said.append, doing=doing.append)
    made = make()
    assert doing == ["Debian trixie: making it with mmdebstrap"] and len(stand_in.handed) == 1
    assert any(line.endswith(f"(made: {made.bundle})") for line in said), said
    doing.clear()
    assert make().bundle == made.bundle and doing == [] and len(stand_in.handed) == 1


def test_a_record_whose_debs_are_not_the_roots_is_refused(stand_in, repo, commit, tmp_path):
    # The record's .deb digests (as Debian's index gave them) against the root's, made from the archive.
    other = {(n, v): ("0" * 64, 1) for n, v in ARCHIVE}
    with kit_error(Kind.REFUSED, "the root's .debs are not the ones the build record gives"):
        rebuild(stand_in, repo, commit, tmp_path, {"debs": other})
    assert stand_in.built == []

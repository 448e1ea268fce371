"""The release's programs built in the pinned Debian root, and rebuilt from
their build record: the same bytes whatever the host's environment says, a
record whose versions are not what built the programs refused, versions the
archive no longer serves named, and the record rebuilt from its root's bundle
alone, with no network and an empty cache: two rebuilds at once make their
root once, and its unpacked copy, changed, is made again from the bundle.
An ordinary user's first root is test_first_root.py's.

One test, sharing its roots: their cache is in the build tree
(XDG_CACHE_HOME), where the pinned root was made before it."""
import concurrent.futures
import glob
import hashlib
import os
import shutil
import subprocess
import sys

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import build, buildinfo, cache as root_cache, sources
from pelquin_release.checksums import sha256_of_file

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
HOST_IMAGE = os.environ["PELQUIN_IMAGE"]
needs_root = pytest.mark.skipif(os.geteuid() != 0 and not os.path.exists("/etc/subuid"),
                                reason="mmdebstrap needs root or a /etc/subuid range (unshare mode)")


def _run(*command, **kw):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kw)


@needs_root
def test_release_built_in_the_pinned_root_and_rebuilt_from_its_record(tmp_path, monkeypatch):
    repo = tmp_path / "clone"
    _run("git", "clone", "-q", "--no-hardlinks", SOURCE, str(repo))
    commit = _run("git", "-C", str(repo), "rev-parse", "HEAD").stdout.strip()
    log = str(tmp_path / "root.log")
    said = []

    # What a host's environment could carry into a build: none of it may reach it. Each flag is one the
    # project's own cannot override: a header that is not there, a linker option no linker knows. Either
    # would stop the build, so the build succeeding shows that none reached it.
    for name, value in {"CXXFLAGS": "-include /nonexistent/host-cxxflags.h",
                        "CFLAGS": "-include /nonexistent/host-cflags.h",
                        "CPPFLAGS": "-include /nonexistent/host-cppflags.h", "LDFLAGS": "-Wl,--no-such-host-option",
                        "CMAKE_BUILD_TYPE": "Release", "CMAKE_TOOLCHAIN_FILE": "/nonexistent.cmake",
                        "CMAKE_GENERATOR": "Unix Makefiles", "CXX": "clang++", "SOURCE_DATE_EPOCH": "1",
                        "MAKEFLAGS": "-j1", "NINJA_STATUS": "x"}.items():
        monkeypatch.setenv(name, value)
    built, record = build.build_release(str(repo), "HEAD", str(tmp_path / "release"), log, say=said.append,
                                        work_parent=str(tmp_path))
    assert record.commit == commit and record.release == "trixie"
    names = dict(record.packages)
    assert {"g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686", "cmake", "ninja-build", "python3"} <= set(names)
    # Only what the build needs: no Wine, no git, no test stack.
    assert not {"wine", "git", "googletest", "python3-pytest", "osslsigncode"} & set(names)
    assert sorted(record.unsigned) == ["PelquinCmd.exe", "pelquin_smoke.exe"]
    with open(HOST_IMAGE, "rb") as f:
        host = f.read()
    with open(built["PelquinCmd"], "rb") as f:
        pinned = f.read()
    # Debian 12's GCC 12 and ld 2.40 give other bytes: the pinned root is not the host.
    if open("/etc/os-release").read().find('VERSION_ID="12"') >= 0:
        assert pinned != host
    # Nothing of the build's work is left behind.
    assert glob.glob(str(tmp_path / "pelquin-build-root.*")) == []

    record_file = tmp_path / "PelquinCmd.buildinfo"
    record_file.write_text(buildinfo.render(record))
    record = buildinfo.read(str(record_file))

    # The record's versions, from the record's archive, in a root of exactly those.
    monkeypatch.delenv("CXXFLAGS")
    said.clear()
    rebuilt = build.rebuild(record, str(repo), str(tmp_path / "rebuilt"), log, say=said.append,
                            work_parent=str(tmp_path))
    # The build's root is the rebuild's: one root for the same versions (a
    # verify of another test may hold its lock a moment: waiting is no make).
    assert not any("(made: " in s or "making it" in s for s in said) and "(cached: " in said[-1], said
    for program, path in rebuilt.items():
        assert sha256_of_file(path) == record.unsigned[program + ".exe"].sha256, program

    # The command: a record whose programs other packages built (here the host's) fails.
    # On Debian 13 the host's own tree builds the pinned bytes: then a digest no build gives.
    other_digest = sha256_of_file(HOST_IMAGE)
    if other_digest == record.unsigned["PelquinCmd.exe"].sha256:
        other_digest = hashlib.sha256(b"built by other packages").hexdigest()
    other = record.replace(unsigned={**record.unsigned, "PelquinCmd.exe": buildinfo.Checksum(other_digest, len(host))})
    other_file = tmp_path / "other.buildinfo"
    other_file.write_text(buildinfo.render(other))
    # The tool alone: the mismatch is the tool's, and its build is the short one.
    done = subprocess.run([sys.executable, "-m", "pelquin_release", "rebuild", "--buildinfo",
                           str(other_file), "--repo", str(repo), "--out", str(tmp_path / "other"),
                           "--program", "PelquinCmd"],
                          capture_output=True, text=True, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert done.returncode == 1, done.stdout + done.stderr
    assert (f"FAIL: PelquinCmd.exe built from commit {commit} with the recorded packages is not what the record "
            "says") in done.stderr
    assert f"{'PelquinCmd.exe recorded:':28}{other_digest}\n" in done.stdout

    # A version the archive does not serve: named, with the way out.
    local = [v for n, v in record.packages if n == "ninja-build"][0] + "+local1"
    moved = record.replace(packages=[(n, local if n == "ninja-build" else v) for n, v in record.packages], root="",
                           debs={})
    with kit_error(Kind.TOOL_FAILED, f"no longer serves 1 of the recorded package versions: ninja-build {local}") as e:
        build.rebuild(moved, str(repo), str(tmp_path / "unserved"), log, say=said.append)
    assert e.value.missing == [("ninja-build", local)] and e.value.log == log

    # The record from its root's bundle alone, as an auditor with no network and an empty cache makes it,
    # twice at once: the root made from the bundle once, both the recorded bytes (of the tool: the root is the
    # subject here, and the smoke program's build was proven above).
    given = tmp_path / "bundles"
    given.mkdir()
    shutil.copy(built.root.bundle, given)
    fresh = tmp_path / "fresh-cache"
    fresh.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_CACHE_HOME", str(fresh))
    said.clear()
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(build.rebuild, record, str(repo), str(tmp_path / f"bundled{i}"),
                                str(tmp_path / f"bundled{i}.log"), programs=["PelquinCmd"], bundles=[str(given)],
                                say=said.append, work_parent=str(tmp_path))
                    for i in (1, 2)]
            results = [r.result() for r in runs]
        for result in results:
            assert sorted(result) == ["PelquinCmd"], result
            assert sha256_of_file(result["PelquinCmd"]) == record.unsigned["PelquinCmd.exe"].sha256
            assert result.root.checked.key == record.root and result.root.checked.signers
        assert len([s for s in said if "making it from the bundle" in s]) == 1, said
        assert len([s for s in said if "which the cache holds" in s]) == 1, said
        logs = (tmp_path / "bundled1.log").read_text() + (tmp_path / "bundled2.log").read_text()
        # Made with no network (a namespace of its own), from the bundle's archive alone.
        assert "$ unshare --net -- mmdebstrap " in logs and "deb.debian.org" not in logs, logs
        # The cache keeps the bundle, not a tarball; its unpacked copy changed is made again from the bundle.
        roots = fresh / "pelquin" / "roots"
        assert [p.name for p in roots.glob("*.bundle")] == [f"{record.root}.bundle"] and not list(roots.glob("*.tar"))
        (roots / f"{record.root}.tree" / "etc" / "hostname").write_text("changed\n")
        said.clear()
        again = build.rebuild(record, str(repo), str(tmp_path / "again"), str(tmp_path / "again.log"),
                              programs=["PelquinCmd"], bundles=[str(given)], say=said.append,
                              work_parent=str(tmp_path))
        assert sha256_of_file(again["PelquinCmd"]) == record.unsigned["PelquinCmd.exe"].sha256
        assert (tmp_path / "again.log").read_text().count("$ unshare --net -- mmdebstrap ") == 1
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", str(fresh)], check=True)

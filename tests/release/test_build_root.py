"""The release's programs built in the pinned Debian root, and rebuilt from
their build record: the same bytes whatever the host's environment says, a
record whose versions are not what built the programs refused, versions the
archive no longer serves named, and another archive (a local one here, made
from the root's own .debs with one package repacked at a version Debian never
had) taken with --unsigned-archive. Two rebuilds at once make their root once.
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


def _local_archive(record, where):
    """A flat archive of the record's own .debs, with ninja-build repacked at
    a version Debian's archive does not have; returns (apt line, version)."""
    pinned = ",".join(f"{n}={v}" for n, v in record.packages)
    fetched = where / "fetched"
    _run("mmdebstrap", "--mode=root" if os.geteuid() == 0 else "--mode=unshare", "--variant=extract",
         "--include=" + pinned, "--skip=essential/unlink", "--skip=cleanup/apt/cache",
         record.release, str(fetched), *record.sources)
    archive = where / "archive"
    archive.mkdir()
    for deb in glob.glob(str(fetched / "var/cache/apt/archives/*.deb")):
        shutil.copy(deb, archive)
    shutil.rmtree(fetched)
    ninja = [v for n, v in record.packages if n == "ninja-build"][0]
    local = ninja + "+local1"
    (original,) = glob.glob(str(archive / "ninja-build_*.deb"))
    unpacked = where / "ninja"
    _run("dpkg-deb", "-R", original, str(unpacked))
    control = unpacked / "DEBIAN" / "control"
    control.write_text(control.read_text().replace(f"Version: {ninja}\n", f"Version: {local}\n"))
    _run("dpkg-deb", "--root-owner-group", "-b", str(unpacked), str(archive / "ninja-build_local_amd64.deb"))
    os.unlink(original)
    packages = _run("dpkg-scanpackages", "--multiversion", ".", cwd=archive).stdout
    (archive / "Packages").write_text(packages)
    # The Release file names the suite: mmdebstrap takes Debian's essential set from the suite it is given.
    digest = hashlib.sha256(packages.encode()).hexdigest()
    (archive / "Release").write_text(f"Suite: {record.release}\nCodename: {record.release}\n"
                                     f"Architectures: amd64 all\nSHA256:\n {digest} {len(packages.encode())} Packages\n")
    return str(archive), local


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
    archive, local = _local_archive(record, tmp_path)
    moved = record.replace(packages=[(n, local if n == "ninja-build" else v) for n, v in record.packages])
    with kit_error(Kind.TOOL_FAILED, f"no longer serves 1 of the recorded package versions: ninja-build {local}") as e:
        build.rebuild(moved, str(repo), str(tmp_path / "unserved"), log, say=said.append)
    assert e.value.missing == [("ninja-build", local)] and e.value.log == log

    # The same record from the local archive, twice at once: one root made, both the recorded bytes
    # (of the tool: the root is the subject here, and the smoke program's build was proven above).
    local_key = root_cache.content_key(record.release, moved.packages,
                                      [sources.unsigned_archive_source(archive)])
    said.clear()
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(build.rebuild, moved, str(repo), str(tmp_path / f"local{i}"),
                                str(tmp_path / f"local{i}.log"), programs=["PelquinCmd"],
                                unsigned_archive=archive, say=said.append, work_parent=str(tmp_path))
                    for i in (1, 2)]
            results = [r.result() for r in runs]
        for result in results:
            assert sorted(result) == ["PelquinCmd"], result
            for program, path in result.items():
                assert sha256_of_file(path) == record.unsigned[program + ".exe"].sha256, program
        assert len([s for s in said if local_key in s and "(made: " in s]) == 1, said
        assert len([s for s in said if local_key in s and "(cached" in s]) == 1, said
    finally:
        for made in glob.glob(os.path.join(root_cache.cache_dir(), local_key + ".*")):
            shutil.rmtree(made) if os.path.isdir(made) else os.unlink(made)

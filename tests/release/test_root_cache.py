"""The cache of build roots (cache.py) with mmdebstrap's stand-in: each root
named by what it holds and checked before use, its unpacked copy, the
roots it keeps, and its folder chain, files and locks that no other user
may change. Nothing here downloads anything."""
import contextlib
import os
import shutil
import stat
import subprocess
import sys
import threading
import time

import pytest

from kit_errors import Kind, KitError, kit_error
from pelquin_release import build, buildinfo, cache as root_cache, rootmake, sources
from root_stand_in import ARCHIVE, RECORD, rebuild


def test_the_root_is_named_by_everything_it_holds():
    archives = sources.default_sources()
    key = root_cache.request_key("trixie", archives, ["cmake", "python3"], "essential")
    assert root_cache.request_key("trixie", archives, ["python3", "cmake"], "essential") == key
    others = {root_cache.request_key("bookworm", archives, ["cmake", "python3"], "essential"),
              root_cache.request_key("trixie", archives[:1], ["cmake", "python3"], "essential"),
              root_cache.request_key("trixie", archives, ["cmake=3.31.6-2", "python3"], "essential"),
              root_cache.request_key("trixie", archives, ["cmake"], "essential"),
              root_cache.request_key("trixie", archives, ["cmake", "python3"], "custom")}
    assert key not in others and len(others) == 5


def test_a_release_and_its_verify_make_one_root(stand_in, repo, commit, tmp_path):
    _, record = build.build_release(str(repo), "HEAD", str(tmp_path / "release"), str(tmp_path / "log"),
                                    say=stand_in.said.append)
    assert record.packages == ARCHIVE
    rebuild(stand_in, repo, commit, tmp_path)
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 1 and len(stand_in.roots) == 1
    assert sum("(cached: " in line for line in stand_in.said) == 2, stand_in.said


def test_a_cached_root_changed_after_it_was_made_is_made_again(stand_in, repo, commit, tmp_path):
    rebuild(stand_in, repo, commit, tmp_path)
    (tar,) = (stand_in.cache / "pelquin" / "roots").glob("*.bundle")
    with open(tar, "ab") as f:
        f.write(b"\0" * 512)
    # Its unpacked copy gone too: the bundle is what the cache must stand on.
    shutil.rmtree(tar.with_suffix(".tree"))
    stand_in.said.clear()
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 2
    assert any("the cached root's bundle or package list is not the one recorded when it was made (changed or "
               "damaged since); removed it, and making it again" in line for line in stand_in.said), stand_in.said
    assert len(stand_in.built) == 2


def test_the_unpacked_root_is_made_once_and_again_from_its_bundle_when_changed(stand_in, repo, commit, tmp_path):
    rebuild(stand_in, repo, commit, tmp_path)
    (bundle,) = (stand_in.cache / "pelquin" / "roots").glob("*.bundle")
    assert not list(bundle.parent.glob("*.tar")), "no tarball of a root stays in the cache"
    log = str(tmp_path / "log")
    with rootmake.unpacked(str(bundle), log) as tree:
        status = os.path.join(tree, "var", "lib", "dpkg", "status")
        made = os.stat(status).st_ino
    with rootmake.unpacked(str(bundle), log) as tree:
        assert os.stat(status).st_ino == made
    assert len(stand_in.handed) == 1

    def same_size_and_times():
        st = os.stat(status)
        with open(status, "r+b") as f:
            f.write(b"Q")
        os.utime(status, ns=(st.st_atime_ns, st.st_mtime_ns))

    # Any change to the copy makes it again from the bundle alone: a byte with its size and times kept, a mode,
    # a new file. mmdebstrap is given the bundle's own archive (copy://), no other source.
    for count, change in enumerate((same_size_and_times, lambda: os.chmod(status, 0o666),
                                    lambda: open(os.path.join(tree, "new"), "w").close()), 2):
        change()
        with rootmake.unpacked(str(bundle), log) as tree:
            assert open(status).read().startswith("Package: ") and os.stat(status).st_mode & 0o777 == 0o644
            assert not os.path.exists(os.path.join(tree, "new"))
        assert len(stand_in.handed) == count
        assert all(line.startswith("deb copy://") for line in stand_in.handed[-1]["sources"].splitlines())
        assert stand_in.handed[-1]["pins"] and "Check-Valid-Until" in " ".join(stand_in.handed[-1]["argv"])
    # While the copy holds, it stands for its bundle, which is checked when the copy must be made again.
    with open(bundle, "ab") as f:
        f.write(b"\0" * 512)
    stand_in.said.clear()
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 4 and "(cached: " in stand_in.said[-1]
    os.chmod(status, 0o600)
    with kit_error(Kind.REFUSED, f"the cached root bundle {bundle} is not the one recorded when it was kept "
                                 "(changed or damaged since): run again, and the root is made anew"):
        with rootmake.unpacked(str(bundle), log):
            pass
    assert len(stand_in.handed) == 4
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.handed) == 5
    assert any("the cached root's bundle or package list is not the one recorded" in line
               for line in stand_in.said), stand_in.said


def test_the_cache_keeps_a_root_a_build_is_in(stand_in, repo, commit, tmp_path):
    def make(i):
        packages = ARCHIVE + [("extra", f"{i}.0")]
        stand_in.serve(packages)
        rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        time.sleep(0.01)
        return root_cache.content_key("trixie", packages)
    first = make(0)
    tar = stand_in.cache / "pelquin" / "roots" / (first + ".bundle")
    with rootmake.unpacked(str(tar), str(tmp_path / "log")) as tree:
        for i in range(1, root_cache.ROOTS_KEPT + 1):
            make(i)
        assert os.path.isdir(tree) and tar.exists()
    make(root_cache.ROOTS_KEPT + 1)
    assert not os.path.exists(tree) and not tar.exists()
    # An unpacked copy whose tarball is gone (removed as damaged, and not made again) goes with the old roots too.
    orphan = stand_in.cache / "pelquin" / "roots" / (make(10) + ".bundle")
    with rootmake.unpacked(str(orphan), str(tmp_path / "log")) as tree:
        pass
    orphan.unlink()
    for i in range(11, 11 + root_cache.ROOTS_KEPT):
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
        rebuild(stand_in, repo, commit, tmp_path)
    assert str(roots) in str(e.value)
    assert stand_in.handed == [] and stand_in.built == []


def test_the_cache_keeps_the_roots_used_last(stand_in, repo, commit, tmp_path):
    made = []
    for i in range(root_cache.ROOTS_KEPT + 1):
        packages = ARCHIVE + [("extra", f"{i}.0")]
        stand_in.serve(packages)
        rebuild(stand_in, repo, commit, tmp_path, {"packages": packages})
        made.append(root_cache.content_key("trixie", packages))
        time.sleep(0.01)
    assert stand_in.roots == sorted(k + ".bundle" for k in made[1:])
    assert any(made[0] in line and "removed from the cache, which keeps the 3 roots used last" in line
               for line in stand_in.said)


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
    with root_cache.open_cache():
        pass
    spoil(home)
    with kit_error(Kind.REFUSED, says) as e:
        root_cache.open_cache()
    assert e.value.path == str(home.parent / where).rstrip("/") and "\n" not in str(e.value)


def test_a_sticky_parent_writable_by_all_is_taken(home):
    # As /tmp is: no one else may rename what is this user's in it.
    home.parent.chmod(0o1777)
    with root_cache.open_cache() as cache:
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
    rebuild(stand_in, repo, commit, tmp_path)
    roots = stand_in.cache / "pelquin" / "roots"
    made = [tmp_path.joinpath(*below[:i + 1]) for i in range(len(below))] + [stand_in.cache, roots.parent, roots]
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in made] == [0o700] * len(made)
    # Nothing the run left is writable by its group, so the next run takes it all.
    assert [p.name for p in roots.iterdir() if p.lstat().st_mode & 0o022] == []
    rebuild(stand_in, repo, commit, tmp_path)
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
    rebuild(stand_in, repo, commit, tmp_path)
    (tar,) = (stand_in.cache / "pelquin" / "roots").glob("*.bundle")
    spoil(tar, tmp_path)
    with kit_error(Kind.REFUSED, "the root cache's file ") as e:
        rebuild(stand_in, repo, commit, tmp_path)
    assert says in str(e.value) and "remove it (rm " in str(e.value) and "\n" not in str(e.value)
    assert len(stand_in.handed) == 1 and len(stand_in.built) == 1


def _request_lock(stand_in, packages=ARCHIVE):
    key = root_cache.request_key("trixie", sources.default_sources(), ["cmake"], "essential", packages)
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
    rebuild(stand_in, repo, commit, tmp_path)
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
            rebuild(stand_in, repo, commit, tmp_path)
    assert "stop that process, or set XDG_CACHE_HOME" in str(e.value) and len(stand_in.built) == 1
    rebuild(stand_in, repo, commit, tmp_path)
    assert len(stand_in.built) == 2 and len(stand_in.handed) == 1


def test_a_cache_swapped_while_a_run_waits_for_its_lock_is_refused(stand_in, repo, commit, tmp_path):
    rebuild(stand_in, repo, commit, tmp_path)
    pelquin = stand_in.cache / "pelquin"
    failed = []
    with _held(_request_lock(stand_in), as_other=False):
        def run():
            try:
                rebuild(stand_in, repo, commit, tmp_path)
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


def test_a_cached_root_tells_where_and_when_it_was_made(stand_in, repo, commit, tmp_path):
    rebuild(stand_in, repo, commit, tmp_path, mirrors=["https://me:s3cret@mirror.example/debian"])
    built = rebuild(stand_in, repo, commit, tmp_path)
    root = built.root
    assert root.cached and root.made_from == ["https://***@mirror.example/debian"], vars(root)
    assert buildinfo.parse(buildinfo.render(RECORD.replace(date=root.made_at))).date == root.made_at
    assert "s3cret" not in "".join(p.read_text() for p in (stand_in.cache / "pelquin" / "roots").glob("*.sha256"))
    shutil.rmtree(stand_in.cache)
    root = rebuild(stand_in, repo, commit, tmp_path).root
    assert not root.cached and root.made_from == ["http://deb.debian.org/debian", "http://deb.debian.org/debian-security"]


def test_a_root_from_a_given_bundle_is_made_offline_and_a_hostile_one_leaves_nothing(stand_in, repo, commit, tmp_path,
                                                                                    monkeypatch):
    import io
    import tarfile
    made = rebuild(stand_in, repo, commit, tmp_path).root
    given = tmp_path / "given"
    given.mkdir()
    genuine = given / os.path.basename(made.bundle)
    shutil.copy(made.bundle, genuine)
    # The same bundle with one .deb's last byte changed, in a folder of its own.
    hostile = tmp_path / "hostile"
    hostile.mkdir()
    with tarfile.open(genuine) as src, tarfile.open(hostile / genuine.name, "w", format=tarfile.PAX_FORMAT) as out:
        for member in src:
            data = src.extractfile(member).read()
            if member.name.endswith(".deb") and "cmake" in member.name:
                data = data[:-1] + b"!"
            out.addfile(member, io.BytesIO(data))
    fresh = tmp_path / "fresh"
    monkeypatch.setenv("XDG_CACHE_HOME", str(fresh))
    stand_in.cache = fresh
    with kit_error(Kind.REFUSED, f"the root bundle {hostile / genuine.name} holds pool/main/c/cmake/"):
        rebuild(stand_in, repo, commit, tmp_path, bundles=[str(hostile)])
    # Nothing made, nothing kept: mmdebstrap was never run, and the cache holds no part of the bundle.
    assert len(stand_in.handed) == 1 and len(stand_in.built) == 1
    assert [n for n in os.listdir(fresh / "pelquin" / "roots") if not n.endswith(".lock")] == []
    # A FIFO given, alone or among bundles, is never opened for reading (which would wait for a writer).
    os.mkfifo(given / "stalls.bundle")
    with kit_error(Kind.UNREADABLE, "stalls.bundle is not a regular file"):
        rebuild(stand_in, repo, commit, tmp_path, bundles=[str(given / "stalls.bundle")])
    root = rebuild(stand_in, repo, commit, tmp_path, bundles=[str(given)]).root
    assert len(stand_in.handed) == 2 and root.checked.signers
    assert all(line.startswith("deb copy://") for line in stand_in.handed[1]["sources"].splitlines())
    assert os.path.basename(root.bundle) == os.path.basename(made.bundle)
    with open(root.bundle, "rb") as a, open(genuine, "rb") as b:
        assert a.read() == b.read()


def test_a_bundle_is_published_only_as_the_cache_recorded_it(stand_in, repo, commit, tmp_path):
    root = rebuild(stand_in, repo, commit, tmp_path).root
    out = tmp_path / "root-bundles"
    out.mkdir()
    (out / "pelquin-root-0123456789abcdef0123.bundle").write_text("an earlier release's bundle")
    published = rootmake.publish_bundle(root, str(out))
    # The bundle of this root alone: the earlier one goes once this one is whole.
    assert os.listdir(out) == [os.path.basename(published)]
    with open(published, "rb") as a, open(root.bundle, "rb") as b:
        assert a.read() == b.read()
    os.unlink(published)
    with open(root.bundle, "ab") as f:
        f.write(b"\0" * 512)
    with kit_error(Kind.REFUSED, "is not the one recorded when it was kept"):
        rootmake.publish_bundle(root, str(out))
    assert os.listdir(out) == []

"""The cache of build roots: one folder, opened and checked from / down so
that no other user can hand it a root (Cache, open_cache); each root in it
named by how it was asked for (request_key) and by what it holds
(content_key), with its metadata (the SHA-256 of its bundle and package
list, where and when it was made, from which package list); the locks two
runs take turns with; the bound on how many roots it keeps (prune); and each
root's one unpacked copy that builds see read-only. A root is kept as its
bundle (bundle.py: the Debian archive files it was made from, about 150 MB)
and that one unpacked copy: no tarball of it stays. Making a root, and its
unpacked copy from the bundle, is rootmake.py's part.
"""
from __future__ import annotations

import contextlib
import errno
import fcntl
import grp
import hashlib
import os
import pwd
import stat
import subprocess
from typing import Sequence

from . import buildinfo
from .sandbox import MOUNT_POINTS
from .errors import Kind, KitError
from .sources import ARCHITECTURE, Source
from .terminal import field
from .tools import tool_env

# How many roots the cache keeps (a bundle of about 150 MB each, and its
# unpacked copy of about 710 MB): the last used.
ROOTS_KEPT = 3


def cache_dir() -> str:
    """The root cache's folder, as named (XDG_CACHE_HOME, or ~/.cache, then pelquin/roots)."""
    return os.path.join(_cache_home(), "pelquin", "roots")


def _cache_home():
    base = os.environ.get("XDG_CACHE_HOME") or ""
    # The XDG rule: a relative XDG_CACHE_HOME is ignored.
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.normpath(base)


# a folder above the cache only to walk through (search permission is enough).
_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_PASS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _writers(mode):
    return "group and others" if mode & 0o022 == 0o022 else "its group" if mode & 0o020 else "others"


def _check_folder(st, path):
    """A cache folder (XDG_CACHE_HOME, pelquin/, roots/) that another user
    could write to, or rename, could hand us any root."""
    if stat.S_ISLNK(st.st_mode):
        raise KitError(Kind.REFUSED,
                       f"the root cache folder {path} is a symlink; a cache is taken only from a folder of its "
                       f"own: remove the link (rm {path}) or set XDG_CACHE_HOME to another folder", path=path)
    if not stat.S_ISDIR(st.st_mode):
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is not a folder: remove it or set XDG_CACHE_HOME",
                       path=path)
    if st.st_uid != os.geteuid():
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is owned by uid {st.st_uid}, not by this user "
                                     f"(uid {os.geteuid()}): remove it, or set XDG_CACHE_HOME to a folder of your own",
                       path=path)
    if st.st_mode & 0o022:
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is writable by {_writers(st.st_mode)} "
                                     f"(mode {stat.S_IMODE(st.st_mode):04o}), who could put any root in it: "
                                     f"chmod go-w {path}", path=path)


def _private_group(gid):
    """Whether group GID is this user's own (a user private group, as a
    umask of 002 expects): the user's primary group, with no other member."""
    with contextlib.suppress(KeyError):
        me = pwd.getpwuid(os.geteuid())
        if gid != me.pw_gid:
            return False
        others = set(grp.getgrgid(gid).gr_mem) | {p.pw_name for p in pwd.getpwall() if p.pw_gid == gid}
        return others <= {me.pw_name}
    return False


def _check_parent(st, path):
    """A folder above XDG_CACHE_HOME: whoever may rename entries in it could
    put another cache in its place. Root's folders and this user's are
    trusted; one writable by others only when sticky (as /tmp is), and by
    its group when sticky or the group is this user's alone."""
    if not stat.S_ISDIR(st.st_mode):
        raise KitError(Kind.REFUSED, f"{path}, above the root cache (XDG_CACHE_HOME), is not a folder: set "
                                     "XDG_CACHE_HOME to a folder of your own", path=path)
    if st.st_uid not in (0, os.geteuid()):
        raise KitError(Kind.REFUSED, f"the folder {path}, above the root cache (XDG_CACHE_HOME), is owned by uid "
                                     f"{st.st_uid}, who could put another cache in its place: set XDG_CACHE_HOME to "
                                     "a folder of your own", path=path)
    sticky = st.st_mode & stat.S_ISVTX
    if (st.st_mode & 0o002 and not sticky) or (st.st_mode & 0o020 and not sticky and not _private_group(st.st_gid)):
        raise KitError(Kind.REFUSED, f"the folder {path}, above the root cache (XDG_CACHE_HOME), is writable by "
                                     f"{_writers(st.st_mode)} (mode {stat.S_IMODE(st.st_mode):04o}), who could put "
                                     f"another cache in its place: chmod go-w {path}, or set XDG_CACHE_HOME to a "
                                     "folder of your own", path=path)


def _open_chain(make):
    """Walks from / down to roots/, each folder opened without following a
    link and checked as it is held: XDG_CACHE_HOME's parents (their links
    resolved first, so what is checked is what a path reaches) as
    _check_parent says, XDG_CACHE_HOME, pelquin/ and roots/ as _check_folder
    says. MAKE: folders missing are made, private (0700 whatever the umask).
    Returns (roots/'s path through resolved parents, its fd)."""
    home = _cache_home()
    parent = os.path.realpath(os.path.dirname(home))
    parents = [c for c in parent.split("/") if c]
    own = [os.path.basename(home), "pelquin", "roots"]
    fd = os.open("/", _PASS)
    path = "/"
    try:
        _check_parent(os.fstat(fd), path)
        for i, name in enumerate(parents + own):
            ours = i >= len(parents)
            check = _check_folder if ours else _check_parent
            flags = _DIR if ours else _PASS
            path = os.path.join(path, name)
            try:
                try:
                    below = os.open(name, flags, dir_fd=fd)
                except FileNotFoundError:
                    if not make:
                        raise KitError(Kind.REFUSED, f"the root cache folder {path} was removed while in use: run "
                                                     "again", path=path) from None
                    with contextlib.suppress(FileExistsError):
                        # mkdir's mode is masked by the umask (0700 at most); fchmod makes it exactly 0700.
                        os.mkdir(name, 0o700, dir_fd=fd)
                        made = os.open(name, _DIR, dir_fd=fd)
                        try:
                            os.fchmod(made, 0o700)
                        finally:
                            os.close(made)
                    below = os.open(name, flags, dir_fd=fd)
            except OSError as e:
                # A link (O_NOFOLLOW) or not a folder is told by what it is; anything else as it is.
                with contextlib.suppress(OSError):
                    check(os.lstat(name, dir_fd=fd), path)
                raise KitError(Kind.REFUSED, f"cannot open the root cache folder {path} ({e.strerror}): set "
                                             "XDG_CACHE_HOME to a folder of your own", path=path) from None
            os.close(fd)
            fd = below
            st = os.fstat(fd)
            check(st, path)
            if i > len(parents) and stat.S_IMODE(st.st_mode) != 0o700:
                # pelquin/ and roots/ are the kit's alone: one an older kit left readable is made private.
                os.fchmod(fd, 0o700)
        return path, fd
    except BaseException:
        os.close(fd)
        raise


class Cache:
    """The root cache's folder, opened and checked from / down (open_cache).
    Python opens every file in it through FD (dir_fd, never following a
    link); the tools that need a path (mmdebstrap, tar, rm) are given PATH,
    which runs through folders that only root or this user can change (each
    checked), and is checked again after each lock is taken to still reach
    FD's folder: no other user can make it name another."""

    def __init__(self, path, fd):
        self.path, self.fd = path, fd

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def at(self, name):
        return os.path.join(self.path, name)

    def recheck(self):
        """The folder chain is checked again (a lock may have been waited on
        meanwhile), and must still lead to the folder held."""
        path, fd = _open_chain(make=False)
        try:
            now, held = os.fstat(fd), os.fstat(self.fd)
        finally:
            os.close(fd)
        if path != self.path or (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino):
            raise KitError(Kind.REFUSED, f"the root cache folder {self.path} was replaced by another while in use; "
                                         "nothing of it was used: run again", path=self.path)

    def open(self, name, flags=os.O_RDONLY, mode=0o600):
        """The cache's file NAME, opened without following a link and checked
        (check_file); an fd."""
        try:
            fd = os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=self.fd)
        except FileNotFoundError:
            raise  # none there: the caller's to tell
        except OSError as e:
            why = ("is a symlink, which the cache never makes" if e.errno == errno.ELOOP
                   else f"cannot be opened ({e.strerror})")
            raise KitError(Kind.REFUSED, f"the root cache's file {self.at(name)} {why}: remove it "
                                         f"(rm {self.at(name)}) and run again", path=self.at(name)) from None
        try:
            check_file(os.fstat(fd), self.at(name))
        except BaseException:
            os.close(fd)
            raise
        return fd

    def read(self, name):
        """The text of the cache's file NAME (checked), or None when there is none."""
        try:
            fd = self.open(name)
        except FileNotFoundError:
            return None
        with open(fd, encoding="utf-8", errors="replace") as f:
            return f.read()

    def write(self, name, text):
        """Writes NAME whole: a new file of this run's (mode 0644 at most)
        renamed over it, so readers see the old text or the new."""
        part = f"{name}.{os.getpid()}.{os.urandom(4).hex()}.part"
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                     dir_fd=self.fd)
        try:
            with open(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(part, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part, dir_fd=self.fd)
            raise

    def unlink(self, name):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(name, dir_fd=self.fd)

    def lstat(self, name):
        return os.stat(name, dir_fd=self.fd, follow_symlinks=False)

    def names(self):
        return os.listdir(self.fd)


def check_file(st, path):
    """A cache file is used only when it is this user's, writable by no one
    else, and linked nowhere else (a hard link shares its bytes with a file
    another user may write)."""
    def refuse(why):
        raise KitError(Kind.REFUSED, f"the root cache's file {path} {why}, which the cache never makes and which "
                                     f"could hold anything: remove it (rm {path}) and run again", path=path)
    if not stat.S_ISREG(st.st_mode):
        refuse("is not a file")
    if st.st_uid != os.geteuid():
        refuse(f"is owned by uid {st.st_uid}, not by this user (uid {os.geteuid()})")
    if st.st_mode & 0o022:
        refuse(f"is writable by {_writers(st.st_mode)} (mode {stat.S_IMODE(st.st_mode):04o})")
    if st.st_nlink != 1:
        refuse(f"has {st.st_nlink} links (a hard link: the same file is elsewhere too)")


def open_cache() -> Cache:
    """The cache folder, opened and checked from / down (_open_chain); made
    private (0700) where it is new. The caller closes it (a with block)."""
    return Cache(*_open_chain(make=True))


def fd_sha256(fd):
    digest = hashlib.sha256()
    os.lseek(fd, 0, os.SEEK_SET)
    for block in iter(lambda: os.read(fd, 1 << 16), b""):
        digest.update(block)
    os.lseek(fd, 0, os.SEEK_SET)
    return digest.hexdigest()


def request_key(release: str, sources: list[Source], includes: list[str], variant: str,
                pins: Sequence[tuple[str, str]] = ()) -> str:
    """How a root is asked for (mmdebstrap's inputs), as a name."""
    text = "\n".join(["pelquin build root request 2", release, ARCHITECTURE, variant, *(s.line() for s in sources),
                      "--", *sorted(includes), "--", *sorted(f"{n}={v}" for n, v in pins)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def content_key(release: str, packages: list[tuple[str, str]]) -> str:
    """What a root holds, as a name: its release, architecture and every
    package at its version. Every archive checked with Debian's keyring
    serves the same bytes for a name and version, so where a root came from
    does not count; its bundle is named by this key."""
    text = "\n".join(["pelquin build root 2", release, ARCHITECTURE, "--",
                      *sorted(f"{n}={v}" for n, v in packages)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def _lock_holders(st):
    """The processes holding a lock on the file of stat ST, as (pid, euid),
    from /proc/locks (flock's locks are not fcntl's, so F_GETLK cannot see
    them); none where it cannot be read."""
    held = []
    with contextlib.suppress(OSError):
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) < 6 or words[1] == "->":  # "->": a waiter, not a holder
                    continue
                where = words[5].split(":")
                if len(where) == 3 and where[2] == str(st.st_ino) and words[4].isdigit():
                    same_device = where[:2] == [f"{os.major(st.st_dev):02x}", f"{os.minor(st.st_dev):02x}"]
                    held.append((same_device, int(words[4])))
    # overlayfs and the like name another device than stat's: the inode alone tells then.
    pids = [pid for same, pid in held if same] or [pid for _, pid in held]
    holders = []
    for pid in pids:
        with contextlib.suppress(OSError, ValueError, IndexError, StopIteration):
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
                holders.append((pid, next(int(line.split()[2]) for line in f if line.startswith("Uid:"))))
    return holders


def _flock(cache, fd, name, operation, waiting=None, say=None):
    """Takes the lock OPERATION on the cache's file NAME (open as FD); a lock
    another user holds is refused, as no run of theirs belongs in this
    user's cache and they could hold it for ever. Where a run of this user's
    holds it, says WAITING and waits. The folder chain is checked again once
    the lock is taken."""
    try:
        fcntl.flock(fd, operation | fcntl.LOCK_NB)
    except BlockingIOError:
        others = [(pid, uid) for pid, uid in _lock_holders(os.fstat(fd)) if uid != os.geteuid()]
        if others:
            pid, uid = others[0]
            raise KitError(Kind.REFUSED, f"the root cache's lock {cache.at(name)} is held by another user (uid {uid}, "
                                         f"process {pid}), not by a run of this user (uid {os.geteuid()}): stop that "
                                         "process, or set XDG_CACHE_HOME to a folder of your own",
                           path=cache.at(name)) from None
        if waiting:
            say(waiting)
        fcntl.flock(fd, operation)
    cache.recheck()


@contextlib.contextmanager
def locked(cache, name, waiting, say):
    fd = cache.open(name, os.O_RDWR | os.O_CREAT)
    try:
        _flock(cache, fd, name, fcntl.LOCK_EX, waiting, say)
        yield
    finally:
        os.close(fd)


class Root(tuple):
    """A cached root as rootmake.ensure_root returns it: (bundle, listing),
    its bundle and package list, with what the cache knows of it: packages,
    its (name, version) pairs; debs, {(name, version): (SHA-256, size)} of
    each .deb as Debian's index gave it; made_from, where it was made from
    (archives' URLs, credentials blanked, or a bundle); made_at, when
    (RFC 2822, UTC); cached, whether it was found in the cache rather than
    made by this run; checked, the bundle.Checked of a bundle this run
    checked (signers and all), or None."""

    def __new__(cls, bundle, listing, packages, made_from, made_at, cached, debs=None, checked=None):
        self = super().__new__(cls, (bundle, listing))
        self.packages, self.made_from, self.made_at, self.cached = packages, made_from, made_at, cached
        self.debs, self.checked = debs or {}, checked
        return self

    @property
    def bundle(self):
        return self[0]

    @property
    def key(self):
        return os.path.basename(self[0])[:-len(BUNDLE)]

    @property
    def listing(self):
        return self[1]


def list_key(release: str, includes: Sequence[str], variant: str) -> str:
    """The package list a root is made from (whatever its pins and archive),
    as a name: roots of one list hold one set of packages when their
    versions agree (see rootmake.check_pins)."""
    text = "\n".join(["pelquin build root list 1", release, ARCHITECTURE, variant, "--", *sorted(includes)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


# A root's metadata, KEY.sha256: the SHA-256 of its bundle and package list
# (as sha256sum writes them), then where and when it was made, from which
# package list, and that list and variant (to make its unpacked copy again
# from the bundle):
#   <sha256>  KEY.bundle
#   <sha256>  KEY.packages
#   made-at: Sat, 02 Jan 2027 20:43:40 +0000
#   made-from: http://deb.debian.org/debian
#   made-from: http://deb.debian.org/debian-security
#   made-for: <list_key>
#   includes: cmake ninja-build g++-mingw-w64-i686-posix python3
#   variant: essential
# Its modification time is when the root was last used. A root's package
# list, KEY.packages, has a line a package: name, version, architecture,
# and its .deb's SHA-256 and size as Debian's index gave them (tabs).
BUNDLE = ".bundle"

def _meta_name(key):
    return key + ".sha256"


def read_meta(cache, key):
    """(digests {file name: sha256}, made_from [URL], made_at, made_for) of
    root KEY; empty where it has none."""
    digests, made_from, made_at, made_for = {}, [], "", ""
    text = cache.read(_meta_name(key)) or ""
    for line in text.splitlines():
        field, _, value = line.partition(": ")
        if field == "made-at":
            made_at = value.strip()
        elif field == "made-from":
            made_from.append(value.strip())
        elif field == "made-for":
            made_for = value.strip()
        elif len(line.split()) == 2 and ": " not in line:
            digest, name = line.split()
            digests[name] = digest
    return digests, list(dict.fromkeys(made_from)), made_at, made_for


def read_recipe(cache, key):
    """(release, includes, variant) the root KEY was made with, or None for
    a root cached without them."""
    recipe = {}
    for line in (cache.read(_meta_name(key)) or "").splitlines():
        field, _, value = line.partition(": ")
        if field in ("release", "includes", "variant"):
            recipe[field] = value.strip()
    if len(recipe) != 3 or not all(recipe.values()):
        return None
    return recipe["release"], tuple(recipe["includes"].split()), recipe["variant"]


def record_made(cache, key, bundle_digest, listing_digest, made_from, made_for, release, includes, variant):
    cache.write(_meta_name(key), f"{bundle_digest}  {key}{BUNDLE}\n{listing_digest}  {key}.packages\n"
                                 f"made-at: {buildinfo.now()}\n"
                                 + "".join(f"made-from: {where}\n" for where in dict.fromkeys(made_from))
                                 + f"made-for: {made_for}\nrelease: {release}\nincludes: {' '.join(includes)}\n"
                                   f"variant: {variant}\n")


def render_listing(held, debs):
    """A root's package list: HELD (name, version, architecture) with each .deb's SHA-256 and size from DEBS."""
    return "".join(f"{n}\t{v}\t{a}\t{debs[(n, v)].sha256}\t{debs[(n, v)].size}\n" for n, v, a in sorted(held))


def listing_packages(text):
    packages = []
    for line in text.splitlines():
        if line.strip():
            name, version = line.split("\t")[:2]
            packages.append((name, version))
    return sorted(packages)


def listing_debs(text):
    """{(name, version): (SHA-256, size)} of a package list; empty for one kept without them."""
    debs = {}
    for line in text.splitlines():
        words = line.split("\t")
        if len(words) >= 5 and words[4].isdigit():
            debs[(words[0], words[1])] = (words[3], int(words[4]))
    return debs


def cached_root(cache, key, say):
    """The cached root KEY as a Root when it is there and holds the bytes
    recorded when it was made (the bundle's or, where one holds, its
    unpacked copy's); a root that does not is removed (and said so), and None
    is returned to make it again. Each of its files must pass check_file."""
    tar, listing = key + BUNDLE, key + ".packages"
    try:
        tar_fd = cache.open(tar)
    except FileNotFoundError:
        return None
    try:
        listing_fd = cache.open(listing)
    except FileNotFoundError:
        os.close(tar_fd)
        return None
    try:
        want, made_from, made_at, _ = read_meta(cache, key)
        listed = fd_sha256(listing_fd)
        with open(os.dup(listing_fd), encoding="utf-8", errors="replace") as f:
            text = f.read()
        root = Root(cache.at(tar), cache.at(listing), listing_packages(text), made_from, made_at, True,
                    listing_debs(text))
        if want.get(listing) == listed and _tree_holds(cache, key):
            # What a build reads is the unpacked copy, just checked; the tarball
            # is checked when it is unpacked again.
            os.utime(_meta_name(key), dir_fd=cache.fd, follow_symlinks=False)  # last used
            return root
        if want != {tar: fd_sha256(tar_fd), listing: listed}:
            _remove_files(cache, key)
            say(field("build root", f"{key}: the cached root's bundle or package list is not the one recorded "
                                    "when it was made "
                                    "(changed or damaged since); removed it, and making it again"))
            return None
        os.utime(_meta_name(key), dir_fd=cache.fd, follow_symlinks=False)  # last used
        return root
    finally:
        os.close(tar_fd)
        os.close(listing_fd)


def remove_root(cache, key):
    """Removes the root KEY from the cache, unless a build is in its unpacked
    copy; returns whether it did."""
    lock = _tree_names(key)[1]
    fd = cache.open(lock, os.O_RDWR | os.O_CREAT)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        cache.recheck()
        _remove_tree(cache, key)
        _remove_files(cache, key)
    finally:
        os.close(fd)
    return True


def _remove_files(cache, key):
    """The root KEY's bundle, package list and their digests (and the tarball
    an older kit kept); its unpacked copy names the bundle it came from, and
    one made again is another."""
    for suffix in (BUNDLE, ".tar", ".packages", ".sha256"):
        cache.unlink(key + suffix)


def prune(cache, keep, say):
    """Keeps the ROOTS_KEPT roots used last (KEEP among them); removes the others."""
    roots = []
    names = cache.names()
    # A root's bundle (or an older kit's tarball), or an unpacked copy left without one.
    keys = {n[:-len(BUNDLE)] for n in names if n.endswith(BUNDLE)}
    keys |= {n[:-len(".tar")] for n in names if n.endswith(".tar") and not n.endswith(".part.tar")}
    keys |= {n[:-len(".tree")] for n in names if n.endswith(".tree")}
    for key in keys:
        used = 0
        with contextlib.suppress(FileNotFoundError):
            used = cache.lstat(_meta_name(key)).st_mtime
        roots.append((key == keep, used, key))
    roots.sort(reverse=True)
    for _, _, key in roots[ROOTS_KEPT:]:
        if remove_root(cache, key):
            say(field("build root", f"{key}: removed from the cache, which keeps the {ROOTS_KEPT} roots used last"))


# ------------------------------------------------------- the unpacked root --
# A build sees its root as one unpacked copy, read-only (sandbox.py), instead
# of unpacking 700 MB for each build: the copy is made once (from the tarball
# mmdebstrap wrote, or, when it is missing or fails its check, made again
# from the root's bundle, offline), and checked before each use against what
# it held when it was made (every entry's path, type, mode, owner, size,
# times and inode, whose change time any write, rename or chmod moves on),
# and against the bundle it came from. Builds hold it shared, and the cache
# removes it only when none does.

# What an unpacked copy is made as; a copy recorded as another layout is
# unpacked again. 3: made from the root's bundle (2: the source's mount point made in it).
TREE_LAYOUT = "3"


def _tree_names(key):
    """The unpacked copy of root KEY, its lock, and what it held when made: names in the cache."""
    return key + ".tree", key + ".tree.lock", key + ".tree.stat"


def _tree_state(tree):
    """What TREE holds, short of its bytes, as a SHA-256: each entry's path,
    type and mode, owner, size, modification and change times, inode and
    link target."""
    digest = hashlib.sha256()

    def add(path):
        st = os.lstat(path)
        link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else ""
        digest.update(f"{os.path.relpath(path, tree)}\0{st.st_mode:o} {st.st_uid} {st.st_gid} {st.st_size} "
                      f"{st.st_mtime_ns} {st.st_ctime_ns} {st.st_ino} {link}\n".encode())
    add(tree)
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(dirs + files):
            add(os.path.join(folder, name))
    return digest.hexdigest()


def bundle_digest(cache, key):
    return read_meta(cache, key)[0].get(key + BUNDLE)


def _tree_holds(cache, key):
    """Whether the unpacked copy of KEY is the one made for the cached
    bundle and holds what it held when it was made."""
    tree, _, state = _tree_names(key)
    try:
        recorded = (cache.read(state) or "").split()
        # A copy being removed by another run (which holds its lock) is none.
        return recorded == [f"layout={TREE_LAYOUT}", f"bundle={bundle_digest(cache, key)}",
                            f"tree={_tree_state(cache.at(tree))}"]
    except OSError:
        return False


def _remove_tree(cache, key):
    tree, _, state = _tree_names(key)
    cache.unlink(state)
    for folder in (tree, tree + ".part"):
        with contextlib.suppress(FileNotFoundError):
            cache.lstat(folder)
            # rm is given the checked path (see Cache): it removes a link, never what it names.
            done = subprocess.run(["rm", "-rf", "--one-file-system", "--", cache.at(folder)],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, env=tool_env())
            if done.returncode != 0:
                raise KitError(Kind.TOOL_FAILED, f"could not remove the unpacked root {cache.at(folder)}: "
                                                 f"{done.stderr.strip()}", path=cache.at(folder))


def _unpack_tree(cache, key, tar_fd, log):
    """Unpacks the root tarball open as TAR_FD (mmdebstrap's, just made) as root KEY's copy."""
    tree, _, state = _tree_names(key)
    _remove_tree(cache, key)
    part = tree + ".part"
    os.mkdir(part, 0o755, dir_fd=cache.fd)
    top = os.open(part, _DIR, dir_fd=cache.fd)
    try:
        os.fchmod(top, 0o755)  # the root's own top folder, whatever the umask
    finally:
        os.close(top)
    os.lseek(tar_fd, 0, os.SEEK_SET)
    with open(log, "a") as out:
        # The tarball is tar's standard input: the very file made. Device
        # nodes cannot be made by an ordinary user; a build's root gets its own /dev.
        command = ["tar", "-x", "-f", "-", "-C", cache.at(part), "--exclude=./dev/*"]
        out.write("\n$ " + " ".join(command) + f" < (the root of {key}, as mmdebstrap made it)\n")
        out.flush()
        rc = subprocess.run(command, stdin=tar_fd, stdout=out, stderr=subprocess.STDOUT, env=tool_env()).returncode
    if rc != 0:
        _remove_tree(cache, key)
        raise KitError(Kind.TOOL_FAILED, f"could not unpack the build root {key} (log: {log})", log=log)
    # The tarball's own entries, just unpacked by this user: a link in them is not followed (lstat).
    for name in (p.lstrip("/") for p in MOUNT_POINTS):
        point = os.path.join(cache.at(part), name)
        if not os.path.lexists(point):
            os.mkdir(point, 0o755)
        elif not stat.S_ISDIR(os.lstat(point).st_mode):
            _remove_tree(cache, key)
            raise KitError(Kind.REFUSED, f"the build root {key} holds /{name} as something other than a folder, "
                                         "where a build mounts its own", path=cache.at(key + BUNDLE))
    os.replace(part, tree, src_dir_fd=cache.fd, dst_dir_fd=cache.fd)
    # Recorded after the rename, which changes the folder's own change time.
    cache.write(state, f"layout={TREE_LAYOUT}\nbundle={bundle_digest(cache, key)}\n"
                       f"tree={_tree_state(cache.at(tree))}\n")


def install_tree(cache, key, tar_fd, log):
    """The root KEY's unpacked copy made from the tarball TAR_FD, once no build is in the copy it replaces."""
    lock = cache.open(_tree_names(key)[1], os.O_RDWR | os.O_CREAT)
    try:
        _flock(cache, lock, _tree_names(key)[1], fcntl.LOCK_EX)
        _unpack_tree(cache, key, tar_fd, log)
    finally:
        os.close(lock)


@contextlib.contextmanager
def unpacked(bundle: str, log: str, make_tar):
    """The cached root BUNDLE (as ensure_root returned it, checked) unpacked,
    for a build to see read-only (sandbox.py): the cache's one copy, made
    again when it is missing, made for another bundle, or changed since it
    was made, from the tarball MAKE_TAR(cache, key, log) returns (open, made
    offline from the bundle). Held shared until the block ends."""
    with open_cache() as cache:
        directory, name = os.path.split(bundle)
        if os.path.realpath(directory) != cache.path or not name.endswith(BUNDLE):
            raise KitError(Kind.REFUSED, f"{bundle} is not a root of the root cache {cache.path}: give the bundle "
                                         "ensure_root returned", path=bundle)
        key = name[:-len(BUNDLE)]
        tree, lock_name, _ = _tree_names(key)
        lock = cache.open(lock_name, os.O_RDWR | os.O_CREAT)
        try:
            _flock(cache, lock, lock_name, fcntl.LOCK_SH)
            if not _tree_holds(cache, key):
                fcntl.flock(lock, fcntl.LOCK_UN)
                _flock(cache, lock, lock_name, fcntl.LOCK_EX)  # once no build is in it
                if not _tree_holds(cache, key):
                    tar_fd = make_tar(cache, key, log)
                    try:
                        _unpack_tree(cache, key, tar_fd, log)
                    finally:
                        os.close(tar_fd)
                fcntl.flock(lock, fcntl.LOCK_UN)
                _flock(cache, lock, lock_name, fcntl.LOCK_SH)
                if not _tree_holds(cache, key):
                    raise KitError(Kind.TOOL_FAILED, f"the unpacked copy of the build root {bundle} changed as soon "
                                                     f"as it was made; nothing may write in {cache.at(tree)}")
            yield cache.at(tree)
        finally:
            os.close(lock)


def request_alias(request):
    return request + ".request"

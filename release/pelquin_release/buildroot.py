"""The pinned Debian root the release's unsigned programs are built in: made
with mmdebstrap from Debian's archive (or the auditor's), each cached by what
it holds and checked against its SHA-256 before use. Building a commit in it
is build.py's part.

The release pins Debian 13 (trixie): Debian's stable release, supported until
2028 and by LTS until 2030, where Debian 12 left regular security support in
June 2026. The programs' bytes depend on the compiler and linker versions
(GCC 14 and ld 2.44 give other bytes than GCC 12 and ld 2.40), so the build
record names every package of the root, and a rebuild makes a root of those
very versions.
"""
from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile

from . import buildinfo
from .buildinfo import sha256
from .errors import Kind, KitError
from typing import Callable, Sequence

RELEASE = "trixie"
ARCHITECTURE = "amd64"
MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"
# Debian's archive keyring (debian-archive-keyring): the only keys any archive
# a root is made from is checked with, whoever names the archive.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The package list of the build root, in the tree; a rebuild reads it from
# the commit it rebuilds.
PACKAGES_FILE = "release/build-root.packages"
# How many roots the cache keeps (about 720 MB each, and as much again
# unpacked): the last used.
ROOTS_KEPT = 3
# Where the subordinate ids of mmdebstrap's unshare mode are given.
SUBORDINATE_ID_FILES = ("/etc/subuid", "/etc/subgid")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_NAME = re.compile(buildinfo.PACKAGE_NAME)


def parse_packages(text: str, where: str) -> tuple[str, ...]:
    """A package list: one Debian package name a line, # comments."""
    names = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if not _NAME.fullmatch(line):
            raise KitError(Kind.UNREADABLE, f"{where} line {number}: {line!r} is not a Debian package name")
        names.append(line)
    if not names:
        raise KitError(Kind.UNREADABLE, f"{where} names no package")
    return tuple(names)


with open(os.path.join(REPO, PACKAGES_FILE), encoding="utf-8") as _f:
    PACKAGES = parse_packages(_f.read(), PACKAGES_FILE)


def versions_not_served(missing: list[tuple[str, str]], sources: list[str], log: str) -> KitError:
    """The archive no longer serves versions a record names: MISSING, (name, version) pairs."""
    listed = ", ".join(f"{name} {version}" for name, version in missing)
    urls = ", ".join(source_url(s) for s in sources)
    return KitError(
        Kind.TOOL_FAILED,
        f"the archive ({urls}) no longer serves {len(missing)} of the recorded package versions: {listed}; "
        f"give an archive that does with --mirror URL, for example "
        f"https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/ from the record's build date "
        f"(log: {log})", log=log, missing=missing)


def default_sources(release: str = RELEASE) -> list[str]:
    return [f"deb {MIRROR} {release} main",
            f"deb {MIRROR} {release}-updates main",
            f"deb {SECURITY_MIRROR} {release}-security main"]


_URL = re.compile(r"(https?|file)://[^\s\[\]]+")


def mirror_sources(mirrors: list[str], release: str = RELEASE) -> list[str]:
    """`--mirror` values (the auditor's own archives, each an http:// or
    https:// URL, checked with Debian's keyring as Debian's own is) as apt
    source lines of the release's suite. Nothing but a URL is taken: no apt
    option, no whole line, no blank or line break inside."""
    lines = []
    for m in mirrors:
        if not _URL.fullmatch(m):
            raise KitError(Kind.SETTING,
                           f"--mirror {blank_credentials(m)!r} is not an http://, https:// or file:// URL (one URL "
                           "with no blank, line break or apt option in it; an unsigned local archive is given with "
                           "--unsigned-archive DIR)")
        lines.append(f"deb {m} {release} main")
    return lines


def unsigned_archive_source(directory: str) -> str:
    """The one source line for an unsigned flat local archive that the auditor
    named with --unsigned-archive: apt checks no signature there, so it is
    taken only by that explicit choice."""
    path = os.path.abspath(directory)
    if not all(os.path.isfile(os.path.join(path, f)) for f in ("Packages", "Release")) or \
            re.search(r"[\s\[\]]", path):
        raise KitError(Kind.SETTING,
                       f"--unsigned-archive {path!r} is not a flat archive: a folder (its path without blanks) "
                       "with a Packages file and a Release file whose Suite is the release")
    return f"deb [trusted=yes] file://{path} ./"


def blank_credentials(text: str) -> str:
    """A URL's user:password shown as ***."""
    return re.sub(r"(://)[^/@\s]*@", r"\1***@", text)


def source_url(line: str) -> str:
    words = [w for w in line.split() if not w.startswith("[")]
    return blank_credentials(words[1] if len(words) > 1 else line)


def cache_dir() -> str:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pelquin", "roots")


def _check_folder(path):
    """A cache folder that another user could write to could hand us any root."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        raise KitError(Kind.REFUSED,
                       f"the root cache folder {path} is a symlink; a cache is taken only from a folder of its "
                       f"own: remove the link (rm {path}) or set XDG_CACHE_HOME to another folder")
    if not stat.S_ISDIR(st.st_mode):
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is not a folder: remove it or set XDG_CACHE_HOME")
    if st.st_uid != os.geteuid():
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is owned by uid {st.st_uid}, not by this user "
                                     f"(uid {os.geteuid()}): remove it, or set XDG_CACHE_HOME to a folder of your own")
    if st.st_mode & 0o022:
        who = ("group and others" if st.st_mode & 0o022 == 0o022 else "its group" if st.st_mode & 0o020 else "others")
        raise KitError(Kind.REFUSED, f"the root cache folder {path} is writable by {who} "
                                     f"(mode {stat.S_IMODE(st.st_mode):04o}), who could put any root in it: "
                                     f"chmod go-w {path}", path=path)


def open_cache() -> str:
    """The cache folder, made private when it is new; refused when a symlink,
    another user's, or writable by group or others (it and its parent)."""
    directory = cache_dir()
    os.makedirs(directory, mode=0o700, exist_ok=True)
    for path in (os.path.dirname(directory), directory):
        _check_folder(path)
    return directory


def request_key(release: str, sources: list[str], includes: list[str], variant: str,
                pins: Sequence[tuple[str, str]] = ()) -> str:
    """How a root is asked for (mmdebstrap's inputs), as a name."""
    text = "\n".join(["pelquin build root request 2", release, ARCHITECTURE, variant, *sources, "--",
                      *sorted(includes), "--", *sorted(f"{n}={v}" for n, v in pins)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def content_key(release: str, packages: list[tuple[str, str]], sources: list[str]) -> str:
    """What a root holds, as a name: its release, architecture and every
    package at its version. Every archive checked with Debian's keyring
    serves the same bytes for a name and version, so where a root came from
    counts only for an unsigned local archive."""
    unsigned = sorted(source_url(s) for s in sources if "trusted=yes" in s)
    text = "\n".join(["pelquin build root 2", release, ARCHITECTURE, *unsigned, "--",
                      *sorted(f"{n}={v}" for n, v in packages)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def read_packages(path: str) -> list[tuple[str, str]]:
    """A root's package list: (name, version) pairs, sorted."""
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                name, version = line.rstrip("\n").split("\t")[:2]
                packages.append((name, version))
    return sorted(packages)


def packages_of_status(text: str) -> list[tuple[str, str, str]]:
    """dpkg's status file of a root: its installed packages as (name, version, architecture)."""
    held = []
    for block in text.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line and line[0] not in " \t" and ":" in line:
                k, v = line.split(":", 1)
                fields[k.lower()] = v.strip()
        if fields.get("status", "").endswith(" installed") and "package" in fields:
            held.append((fields["package"], fields.get("version", ""), fields.get("architecture", "")))
    return sorted(held)


_NOT_FOUND = re.compile(r"Version '([^']+)' for '([^']+)' was not found")


def versions_not_found(log_text: str) -> list[tuple[str, str]]:
    """apt's own words for each pinned version the archive does not have."""
    return sorted({(m.group(2), m.group(1)) for m in _NOT_FOUND.finditer(log_text)})


# mmdebstrap's line for a command it ran that exited non-zero ("E: rm failed: 256"):
# the command's own lines just before it say why.
_COMMAND_FAILED = re.compile(r"E: [\w-]+ failed: \d+$")
_MMDEBSTRAP_LINE = re.compile(r"[IWE]: ")


def tool_error_line(log_text: str, after: int = 0) -> str:
    """The tool's first error in its log after AFTER, to quote in a failure.
    For mmdebstrap that is its first 'E: ' line: the ones after it ('setup
    failed', 'rm failed', 'remove_tree failed', 'mmdebstrap failed to run')
    follow from it and say nothing of why. Where that line only gives a
    command's exit status (its clean-up's find, its tar), the command's own
    first line before it is quoted with it."""
    lines = [line.strip() for line in log_text[after:].splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.startswith("E: "):
            first = i
            while _COMMAND_FAILED.fullmatch(line) and first > 0 and not _MMDEBSTRAP_LINE.match(lines[first - 1]):
                first -= 1
            return line if first == i else f"{lines[first]} ({line})"
    for prefix in ("error", "Error", "ERROR", "mmdebstrap: "):
        found = [line for line in lines if line.startswith(prefix)]
        if found:
            return found[-1]
    return lines[-1] if lines else "(it wrote nothing)"


@contextlib.contextmanager
def _locked(path, waiting, say):
    with open(path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _subordinate_ids_problem():
    """Why mmdebstrap's unshare mode cannot run for this user, or None."""
    user = pwd.getpwuid(os.getuid()).pw_name
    for path in SUBORDINATE_ID_FILES:
        ranges = []
        with contextlib.suppress(OSError):
            with open(path, encoding="utf-8") as f:
                ranges = [line.split(":") for line in f if line.count(":") == 2]
        if not any(r[0] in (user, str(os.getuid())) and r[2].strip().isdigit() and int(r[2]) >= 65536
                   for r in ranges):
            return (f"{path} gives user {user} no range of at least 65536 subordinate ids, which mmdebstrap's "
                    f"unshare mode needs to make the root as an ordinary user: as root run usermod "
                    f"--add-subuids 100000-165535 --add-subgids 100000-165535 {user} (or verify as root)")
    with contextlib.suppress(OSError):
        with open("/proc/sys/kernel/unprivileged_userns_clone") as f:
            if f.read().strip() == "0":
                return ("unprivileged user namespaces are off (kernel.unprivileged_userns_clone = 0), which "
                        "mmdebstrap's unshare mode needs: as root run sysctl -w kernel.unprivileged_userns_clone=1 "
                        "(or verify as root)")
    if shutil.which("newuidmap") is None:
        return "newuidmap is missing, which mmdebstrap's unshare mode needs: apt-get install uidmap"
    return None


def _meta_path(directory, key):
    return os.path.join(directory, key + ".sha256")


def _record_made(directory, key, tar, listing):
    with open(_meta_path(directory, key) + ".part", "w") as f:
        f.write(f"{sha256(tar)}  {key}.tar\n{sha256(listing)}  {key}.packages\n")
    os.replace(_meta_path(directory, key) + ".part", _meta_path(directory, key))


def _cached(directory, key, say):
    """The cached root KEY as (tar, listing) when it is there and holds the
    bytes recorded when it was made (the tarball's or, where one holds, its
    unpacked copy's); a root that does not is removed (and said so), and None
    is returned to make it again."""
    tar, listing, meta = (os.path.join(directory, key + ".tar"), os.path.join(directory, key + ".packages"),
                          _meta_path(directory, key))
    if not (os.path.exists(tar) and os.path.exists(listing)):
        return None
    want = {}
    with contextlib.suppress(OSError, ValueError):
        with open(meta, encoding="utf-8") as f:
            want = {name: digest for digest, name in (line.split() for line in f if line.strip())}
    listed = sha256(listing)
    if want.get(key + ".packages") == listed and _tree_holds(directory, key):
        # What a build reads is the unpacked copy, just checked; the tarball
        # is checked when it is unpacked again.
        os.utime(meta)  # last used
        return tar, listing
    got = {key + ".tar": sha256(tar), key + ".packages": listed}
    if want != got:
        _remove_files(directory, key)
        say(f"{'build root:':28}{key}: the cached root's SHA-256 is not the one recorded when it was made "
            f"(changed or damaged since); removed it, and making it again")
        return None
    os.utime(meta)  # last used
    return tar, listing


def _remove_root(directory, key):
    """Removes the root KEY from the cache, unless a build is in its unpacked
    copy; returns whether it did."""
    with open(_tree_paths(directory, key)[1], "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        _remove_tree(directory, key)
        _remove_files(directory, key)
    return True


def _remove_files(directory, key):
    """The root KEY's tarball, package list and their digests; its unpacked
    copy names the tarball it came from, and one made again is another."""
    for suffix in (".tar", ".packages", ".sha256"):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(directory, key + suffix))


def _prune(directory, keep, say):
    """Keeps the ROOTS_KEPT roots used last (KEEP among them); removes the others."""
    roots = []
    names = os.listdir(directory)
    # A root's tarball, or an unpacked copy left without one.
    keys = {n[:-len(".tar")] for n in names if n.endswith(".tar") and not n.endswith(".part.tar")}
    keys |= {n[:-len(".tree")] for n in names if n.endswith(".tree")}
    for key in keys:
        meta = _meta_path(directory, key)
        used = os.path.getmtime(meta) if os.path.exists(meta) else 0
        roots.append((key == keep, used, key))
    roots.sort(reverse=True)
    for _, _, key in roots[ROOTS_KEPT:]:
        if _remove_root(directory, key):
            say(f"{'build root:':28}{key}: removed from the cache, which keeps the {ROOTS_KEPT} roots used last")


# ------------------------------------------------------- the unpacked root --
# A build enters its root through an overlay on one unpacked copy of the
# cached tarball (scripts/in-root.sh run --over), instead of unpacking 700 MB
# for each build: the copy is made once, from the tarball ensure_root has
# just checked, and checked before each use against what it held when it was
# made (every entry's path, type, mode, owner, size, times and inode, whose
# change time any write, rename or chmod moves on), and against the tarball it
# came from. A copy that fails is unpacked again, from the tarball checked
# against its SHA-256 once more. Builds hold it shared, and the cache removes
# it only when none does.

def _tree_paths(directory, key):
    """The unpacked copy of root KEY, its lock, and what it held when made."""
    base = os.path.join(directory, key)
    return base + ".tree", base + ".tree.lock", base + ".tree.stat"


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


def _tar_digest(directory, key):
    with contextlib.suppress(OSError, ValueError):
        with open(_meta_path(directory, key), encoding="utf-8") as f:
            for line in f:
                digest, name = line.split()
                if name == key + ".tar":
                    return digest
    return None


def _tree_holds(directory, key):
    """Whether the unpacked copy of KEY is the one made from the cached
    tarball and holds what it held when it was made."""
    tree, _, state = _tree_paths(directory, key)
    try:
        with open(state, encoding="utf-8") as f:
            recorded = f.read().split()
        # A copy being removed by another run (which holds its lock) is none.
        return recorded == [f"tar={_tar_digest(directory, key)}", f"tree={_tree_state(tree)}"]
    except OSError:
        return False


def _remove_tree(directory, key):
    tree, _, state = _tree_paths(directory, key)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(state)
    for folder in (tree, tree + ".part"):
        if os.path.lexists(folder):
            done = subprocess.run(["rm", "-rf", "--one-file-system", "--", folder], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, env=tool_env())
            if done.returncode != 0:
                raise KitError(Kind.TOOL_FAILED, f"could not remove the unpacked root {folder}: "
                                                 f"{done.stderr.strip()}", path=folder)


def _unpack_tree(directory, key, tar, log):
    tree, _, state = _tree_paths(directory, key)
    _remove_tree(directory, key)
    part = tree + ".part"
    os.mkdir(part, 0o755)
    with open(log, "a") as out:
        # Device nodes cannot be made by an ordinary user; a build's root gets its own /dev.
        command = ["tar", "-x", "-f", tar, "-C", part, "--exclude=./dev/*"]
        out.write("\n$ " + " ".join(command) + "\n")
        out.flush()
        rc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            env=tool_env()).returncode
    if rc != 0:
        _remove_tree(directory, key)
        raise KitError(Kind.TOOL_FAILED, f"could not unpack the build root {tar} (log: {log})", log=log)
    os.replace(part, tree)
    # Recorded after the rename, which changes the folder's own change time.
    with open(state + ".part", "w") as f:
        f.write(f"tar={_tar_digest(directory, key)}\ntree={_tree_state(tree)}\n")
    os.replace(state + ".part", state)


@contextlib.contextmanager
def unpacked(tar: str, log: str):
    """The cached root TAR (as ensure_root returned it, checked) unpacked, for
    a build to enter through an overlay (scripts/in-root.sh run --over): the
    cache's one copy, unpacked when it is missing, made from another tarball,
    or changed since it was made. Held shared until the block ends."""
    directory, name = os.path.split(tar)
    key = name[:-len(".tar")]
    _, lock_path, _ = _tree_paths(directory, key)
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        if not _tree_holds(directory, key):
            fcntl.flock(lock, fcntl.LOCK_UN)
            fcntl.flock(lock, fcntl.LOCK_EX)  # once no build is in it
            if not _tree_holds(directory, key):
                if sha256(tar) != _tar_digest(directory, key):
                    raise KitError(Kind.REFUSED, f"the cached root {tar} is not the one recorded when it was made "
                                                 f"(changed or damaged since): run again, and it is made anew",
                                   path=tar)
                _unpack_tree(directory, key, tar, log)
            fcntl.flock(lock, fcntl.LOCK_UN)
            fcntl.flock(lock, fcntl.LOCK_SH)
            if not _tree_holds(directory, key):
                raise KitError(Kind.TOOL_FAILED, f"the unpacked copy of the build root {tar} changed as soon as it "
                                                 f"was made; nothing may write in {_tree_paths(directory, key)[0]}")
        yield _tree_paths(directory, key)[0]


def _alias(directory, request):
    return os.path.join(directory, request + ".request")


def ensure_root(sources: list[str], includes: list[str], variant: str, log: str, release: str = RELEASE,
                say: Callable[[str], None] = print, pins: Sequence[tuple[str, str]] = ()) -> tuple[str, str]:
    """The cached root tarball for these inputs, made with mmdebstrap when it
    is not there yet; returns (tarball, packages file). The cache is keyed by
    what a root holds: a rebuild's PINS (name, version) name its root before
    it is made, and a build finds the root its request made last. Each cached
    root's SHA-256 is checked before it is used. Two runs that need the same
    root at once make it once: the second waits for the first."""
    directory = open_cache()
    request = request_key(release, sources, includes, variant, pins)
    wanted = content_key(release, pins, sources) if pins else None
    with _locked(os.path.join(directory, request + ".lock"),
                 f"{'build root:':28}Debian {release}, {request}: being made by another run; waiting for it", say):
        made_last = None
        with contextlib.suppress(OSError):
            with open(_alias(directory, request), encoding="utf-8") as f:
                made_last = f.read().strip() or None
        for key in dict.fromkeys(k for k in (wanted, made_last) if k):
            found = _cached(directory, key, say)
            if found:
                say(f"{'build root:':28}Debian {release}, {key} (cached: {found[0]})")
                return found
        if os.geteuid() != 0:
            problem = _subordinate_ids_problem()
            if problem:
                raise KitError(Kind.TOOL_FAILED, problem)
        say(f"{'build root:':28}Debian {release}: making it with mmdebstrap (a minute or so; log: {log})")
        tar, listing, key = _make_root(directory, request, sources, includes, variant, log, release, pins)
        with open(_alias(directory, request), "w") as f:
            f.write(key + "\n")
        say(f"{'build root:':28}Debian {release}, {key} (made: {tar})")
        _prune(directory, key, say)
        return tar, listing


def _make_root(directory, request, sources, includes, variant, log, release, pins):
    # mmdebstrap tells the output format from the name: it must end in .tar.
    part_tar = os.path.join(directory, request + ".part.tar")
    work = tempfile.mkdtemp(prefix="pelquin-root-inputs.")
    try:
        # The sources go to mmdebstrap in a file (a URL's credentials never on
        # a command line); the pins as apt preferences that a hook of
        # mmdebstrap's own uploads (read as this user, also in unshare mode).
        sources_file = os.path.join(work, "pelquin.list")
        with open(sources_file, "w") as f:
            f.write("".join(line + "\n" for line in sources))
        mode = "root" if os.geteuid() == 0 else "unshare"
        command = ["mmdebstrap", f"--mode={mode}", f"--variant={variant}", f"--architectures={ARCHITECTURE}",
                   f"--keyring={KEYRING}", "--include=" + ",".join(includes)]
        if pins:
            prefs = os.path.join(work, "pins.pref")
            with open(prefs, "w") as f:
                f.write("".join(f"Package: {n}\nPin: version {v}\nPin-Priority: 1001\n\n" for n, v in pins))
            command.append(f"--setup-hook=upload {prefs} /etc/apt/preferences.d/pelquin-pins")
        # What apt was told leaves the root: the build needs no apt sources.
        command.append("--customize-hook=rm -f \"$1/etc/apt/preferences.d/pelquin-pins\" "
                       "\"$1/etc/apt/sources.list.d/pelquin.list\"")
        if any(source_url(s).startswith("file://") for s in sources):
            # A local archive's .debs must be seen from inside the root: the
            # hook of mmdebstrap's own that bind-mounts (or copies) them in.
            command.append("--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount")
            # Its .debs are the archive's, read-only in the root: mmdebstrap must not unlink them.
            command.append("--skip=essential/unlink")
        command += ["--", release, part_tar, sources_file]
        with open(log, "a") as out:
            out.write("\n$ " + " ".join(command) + "\n")
            start = out.tell()
            out.flush()
            try:
                rc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    env=tool_env()).returncode
            except FileNotFoundError:
                raise KitError(Kind.TOOL_FAILED, "mmdebstrap is not installed: run scripts/setup.sh --verify "
                                                 "(or apt-get install mmdebstrap)") from None
        _blank_log(log, sources)
        if rc != 0:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part_tar)
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            missing = versions_not_found(text[start:])
            if missing:
                raise versions_not_served(missing, sources, log)
            raise KitError(Kind.TOOL_FAILED,
                           f"mmdebstrap could not make the {release} build root from "
                           f"{', '.join(source_url(s) for s in sources)}: it said '{tool_error_line(text, start)}' "
                           f"(log: {log})", log=log)
        # The package list comes from the root's own dpkg database, read by
        # this process: nothing in the root writes into the cache.
        status = subprocess.run(["tar", "-x", "-O", "-f", part_tar, "./var/lib/dpkg/status"],
                                stdin=subprocess.DEVNULL, capture_output=True, env=tool_env())
        if status.returncode != 0:
            os.unlink(part_tar)
            raise KitError(Kind.TOOL_FAILED,
                           f"the root mmdebstrap made holds no dpkg status file (log: {log})", log=log)
        held = packages_of_status(status.stdout.decode("utf-8", "replace"))
        key = content_key(release, [(n, v) for n, v, _ in held], sources)
        tar, listing = os.path.join(directory, key + ".tar"), os.path.join(directory, key + ".packages")
        with open(listing + ".part", "w") as f:
            f.write("".join(f"{n}\t{v}\t{a}\n" for n, v, a in held))
        os.replace(listing + ".part", listing)
        os.replace(part_tar, tar)
        _record_made(directory, key, tar, listing)
        return tar, listing, key
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _blank_log(log, sources):
    secrets = {m.group(0) for s in sources for m in re.finditer(r"://[^/@\s]*@", s)}
    if not secrets:
        return
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for secret in secrets:
        text = text.replace(secret, "://***@")
    with open(log, "w") as f:
        f.write(text)


def tool_env() -> dict[str, str]:
    """The environment of the host tools this runs (git, mmdebstrap, tar):
    the caller's PATH and HOME, nothing that could reach a build."""
    env = {k: os.environ[k] for k in ("PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME") if k in os.environ}
    env["LC_ALL"] = "C.UTF-8"
    return env

"""Making a build root: mmdebstrap run on a package list and the archives
named (sources.py), as root or in its unshare mode as an ordinary user, and
its output read: the root's packages from its dpkg status file, and from its
log the versions the archive lacks or the error that stopped it. What the
root was made from is kept as its bundle (bundle.py), and the root goes in
the cache (cache.py) as that bundle and its unpacked copy; a root already
made is taken from there. A root is also made from a bundle alone, offline:
the cache's own, when its unpacked copy is missing or fails its check, or
one an auditor gives (root_from_bundles).
"""
from __future__ import annotations

import contextlib
import dataclasses
import os
import pwd
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
from typing import Callable, Optional, Sequence

from . import bundle as root_bundle
from . import cache as root_cache
from .cache import BUNDLE, Root
from .checksums import sha256_of_bytes, sha256_of_file
from .errors import Kind, KitError
from .sources import ARCHITECTURE, KEYRING, PACKAGES_FILE, RELEASE, Source, source_url
from .terminal import field
from .tools import quiet, tool_env

# Where the subordinate ids of mmdebstrap's unshare mode are given.
SUBORDINATE_ID_FILES = ("/etc/subuid", "/etc/subgid")


def versions_not_served(missing: list[tuple[str, str]], sources: list[Source], log: str) -> KitError:
    """The archive no longer serves versions a record names: MISSING, (name, version) pairs."""
    listed = ", ".join(f"{name} {version}" for name, version in missing)
    urls = ", ".join(source_url(s) for s in sources)
    return KitError(
        Kind.TOOL_FAILED,
        f"the archive ({urls}) no longer serves {len(missing)} of the recorded package versions: {listed}; "
        f"give an archive that does with --mirror URL, for example "
        f"https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/ from the record's build date "
        f"(log: {log})", log=log, missing=missing)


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


# Where useradd starts giving subordinate ids (login.defs' SUB_UID_MIN and
# SUB_GID_MIN), and how many one user needs.
SUBORDINATE_ID_MIN = 100000
SUBORDINATE_ID_COUNT = 65536


def free_subordinate_block(texts: Sequence[str]) -> int:
    """The first id from SUBORDINATE_ID_MIN up where SUBORDINATE_ID_COUNT ids
    are free in every one of TEXTS (the contents of /etc/subuid and
    /etc/subgid, USER:FIRST:COUNT lines), so one usermod can give the same
    block in both without taking another user's ids."""
    taken = []
    for text in texts:
        for line in text.splitlines():
            parts = line.strip().split(":")
            if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
                taken.append((int(parts[1]), int(parts[1]) + int(parts[2])))
    start = SUBORDINATE_ID_MIN
    for first, end in sorted(taken):
        if first >= start + SUBORDINATE_ID_COUNT:
            break
        start = max(start, end)
    return start


def _subordinate_ids_problem():
    """Why mmdebstrap's unshare mode cannot run for this user, or None."""
    user = pwd.getpwuid(os.getuid()).pw_name
    texts = []
    for path in SUBORDINATE_ID_FILES:
        text = ""
        with contextlib.suppress(OSError):
            with open(path, encoding="utf-8") as f:
                text = f.read()
        texts.append(text)
    for path, text in zip(SUBORDINATE_ID_FILES, texts):
        ranges = [line.split(":") for line in text.splitlines() if line.count(":") == 2]
        if not any(r[0] in (user, str(os.getuid())) and r[2].strip().isdigit() and int(r[2]) >= 65536
                   for r in ranges):
            first = free_subordinate_block(texts)
            ids = f"{first}-{first + SUBORDINATE_ID_COUNT - 1}"
            return (f"{path} gives user {user} no range of at least 65536 subordinate ids, which mmdebstrap's "
                    f"unshare mode needs to make the root as an ordinary user: as root run usermod "
                    f"--add-subuids {ids} --add-subgids {ids} {user} (ids no other user has in "
                    f"{' and '.join(SUBORDINATE_ID_FILES)}; or verify as root)")
    with contextlib.suppress(OSError):
        with open("/proc/sys/kernel/unprivileged_userns_clone") as f:
            if f.read().strip() == "0":
                return ("unprivileged user namespaces are off (kernel.unprivileged_userns_clone = 0), which "
                        "mmdebstrap's unshare mode needs: as root run sysctl -w kernel.unprivileged_userns_clone=1 "
                        "(or verify as root)")
    if shutil.which("newuidmap") is None:
        return "newuidmap is missing, which mmdebstrap's unshare mode needs: apt-get install uidmap"
    return None


def check_pins(release: str, includes: Sequence[str], variant: str, pins: Sequence[tuple[str, str]],
               sources: list[Source]) -> None:
    """Refuses, before any root is made, pins (a record's packages) that no
    root of INCLUDES could hold exactly, as far as can be known without
    mmdebstrap: every name INCLUDES lists must be pinned; and where the cache
    holds a root made from the same package list whose versions agree with
    the pins on every package both name, the pins must name exactly its
    packages. A package's dependencies (and whether it is Essential) are
    fixed by its name and version, the same in every archive checked with
    Debian's keyring (an unsigned one counts in root_cache.list_key), so the same
    versions of the list and of everything it pulls in make the same set of
    packages: a name more or less in the pins is one no such root holds."""
    pinned = {n for n, _ in pins}
    opening = "the build record's package list is not the commit's build root: "
    lacking = sorted(set(includes) - pinned)
    if lacking:
        raise KitError(Kind.REFUSED, opening + f"the commit's {PACKAGES_FILE} names, the record lacks: "
                                     + ", ".join(lacking))
    versions = dict(pins)
    wanted = root_cache.list_key(release, includes, variant)
    with root_cache.open_cache() as cache:
        for name in sorted(cache.names()):
            if not name.endswith(".sha256"):
                continue
            key = name[:-len(".sha256")]
            _, _, _, made_for = root_cache.read_meta(cache, key)
            held = None
            if made_for == wanted:
                text = cache.read(key + ".packages")
                held = dict(root_cache.listing_packages(text)) if text is not None else None
            if held is None or any(versions[n] != v for n, v in held.items() if n in versions):
                continue
            extra, missing = sorted(pinned - set(held)), sorted(set(held) - pinned)
            if extra or missing:
                raise KitError(Kind.REFUSED, opening + "; ".join(filter(None, [
                    "the record names, the root lacks: " + ", ".join(f"{n} {versions[n]}" for n in extra)
                    if extra else "",
                    "the root holds, the record lacks: " + ", ".join(f"{n} {held[n]}" for n in missing)
                    if missing else ""]))
                    + f" (told by the cached root {key}, made from the same package list with the record's version "
                      "of every package both name; no root was made)")


def ensure_root(sources: list[Source], includes: Sequence[str], variant: str, log: str, release: str = RELEASE,
                say: Callable[[str], None] = quiet, pins: Sequence[tuple[str, str]] = (),
                accept: Optional[Callable[[list[tuple[str, str]]], None]] = None,
                doing: Callable[[str], None] = lambda what: None) -> Root:
    """The cached root tarball for these inputs, made with mmdebstrap when it
    is not there yet; returns a Root (cache.py): (tarball, packages file),
    and where and when it was made. The cache is keyed by what a root holds:
    a rebuild's PINS (name, version) name its root before it is made, and a
    build finds the root its request made last. Each cached root's SHA-256
    is checked before it is used. Two runs that need the same root at once
    make it once: the second waits for the first. ACCEPT is given a new
    root's (name, version) list before the cache takes it: when it raises,
    the root is dropped, and nothing cached is replaced or removed for it.
    SAY is given the lines to show; DOING, before each long wait (another
    run's lock, mmdebstrap), what it waits for, for a caller that says so
    while it lasts."""
    with root_cache.open_cache() as cache:
        request = root_cache.request_key(release, sources, includes, variant, pins)
        wanted = root_cache.content_key(release, pins) if pins else None
        waiting = f"Debian {release}, {request}: being made by another run of this user; waiting for it"

        def say_waiting(line):
            doing(waiting)
            say(line)
        with root_cache.locked(cache, request + ".lock", field("build root", waiting), say_waiting):
            made_last = (cache.read(root_cache.request_alias(request)) or "").strip() or None
            for key in dict.fromkeys(k for k in (wanted, made_last) if k):
                found = root_cache.cached_root(cache, key, say)
                if found:
                    say(field("build root", f"Debian {release}, {key} (cached: {found.bundle})"))
                    return found
            if os.geteuid() != 0:
                problem = _subordinate_ids_problem()
                if problem:
                    raise KitError(Kind.TOOL_FAILED, problem)
            doing(f"Debian {release}: making it with mmdebstrap")
            say(field("build root", f"Debian {release}: making it with mmdebstrap (a minute or so; log: {log})"))
            root, key = _make_root(cache, request, sources, includes, variant, log, release, pins, accept, say)
            cache.write(root_cache.request_alias(request), key + "\n")
            say(field("build root", f"Debian {release}, {key} ({'cached' if root.cached else 'made'}: "
                                    f"{root.bundle})"))
            root_cache.prune(cache, key, say)
            return root


# What apt is told on a rebuild's root: a rebuild pins every package to a
# recorded version, so an archive's freshness says nothing about it, while
# the old InRelease of a bundle or of Debian's snapshot service has passed its
# Valid-Until. Signatures are still checked (apt, against KEYRING).
NO_VALID_UNTIL = 'Acquire::Check-Valid-Until "false"'
# What a root's bundle is taken from: apt keeps each Packages.xz as it was
# downloaded (the bytes its InRelease lists), and mmdebstrap keeps every .deb
# until its customize hooks have copied them out.
_KEEP_INPUTS = ['--aptopt=Acquire::GzipIndexes "true"',
                '--aptopt=Acquire::IndexTargets::deb::Packages::KeepCompressedAs "xz"',
                "--skip=essential/unlink"]


def _run_mmdebstrap(command, log, offline=False):
    """Runs mmdebstrap COMMAND (its last words: the release, the output and
    the sources file), its output appended to LOG; offline, in a network
    namespace of its own where this user may make one (root), so that a
    fetch fails.
    Returns (exit code, where its output began in LOG)."""
    if offline and os.geteuid() == 0:
        command = ["unshare", "--net", "--", *command]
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
    return rc, start


def _mmdebstrap_command(variant, includes, keyrings, pins, work, extra=()):
    mode = "root" if os.geteuid() == 0 else "unshare"
    command = ["mmdebstrap", f"--mode={mode}", f"--variant={variant}", f"--architectures={ARCHITECTURE}",
               *(f"--keyring={k}" for k in keyrings), "--include=" + ",".join(includes), *extra]
    if pins:
        # The pins as apt preferences that a hook of mmdebstrap's own uploads
        # (read as this user, also in unshare mode).
        prefs = os.path.join(work, "pins.pref")
        with open(prefs, "w") as f:
            f.write("".join(f"Package: {n}\nPin: version {v}\nPin-Priority: 1001\n\n" for n, v in pins))
        command += [f"--aptopt={NO_VALID_UNTIL}", f"--setup-hook=upload {prefs} /etc/apt/preferences.d/pelquin-pins"]
    # What apt was told leaves the root: the build needs no apt sources.
    command.append("--customize-hook=rm -f \"$1/etc/apt/preferences.d/pelquin-pins\" "
                   "\"$1/etc/apt/sources.list.d/pelquin.list\"")
    return command


def _read_made(cache, part_name, log):
    """mmdebstrap's tarball PART_NAME in the cache, opened and checked, and
    the packages of its dpkg status file: (fd, [(name, version, arch)])."""
    # mmdebstrap's file takes its umask's mode: made writable by this user
    # alone (when it is this user's file) before it is checked and read.
    try:
        part = os.open(part_name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=cache.fd)
    except OSError as e:
        raise KitError(Kind.TOOL_FAILED, f"mmdebstrap left no root tarball {cache.at(part_name)} ({e.strerror}) "
                                         f"(log: {log})", log=log) from None
    try:
        st = os.fstat(part)
        if stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid():
            os.fchmod(part, 0o644)
        root_cache.check_file(os.fstat(part), cache.at(part_name))
        # The package list comes from the root's own dpkg database, read by
        # this process from the file checked: nothing in the root writes into the cache.
        status = subprocess.run(["tar", "-x", "-O", "-f", "-", "./var/lib/dpkg/status"], stdin=part,
                                capture_output=True, env=tool_env())
        if status.returncode != 0:
            raise KitError(Kind.TOOL_FAILED, f"the root mmdebstrap made holds no dpkg status file (log: {log})",
                           log=log)
        return part, packages_of_status(status.stdout.decode("utf-8", "replace"))
    except BaseException:
        os.close(part)
        raise
    finally:
        cache.unlink(part_name)


def _make_root(cache, request, sources, includes, variant, log, release, pins, accept, say):
    """Makes the root (mmdebstrap) and puts it in the cache under its content
    key, as its bundle and its unpacked copy, unless ACCEPT refuses it; where
    that root is cached already (and sound), the cached one is kept and the
    new bytes dropped, so no build in its unpacked copy sees it change.
    Returns (Root, key)."""
    # mmdebstrap tells the output format from the name: it must end in .tar.
    # It is given the checked path (see cache.Cache), which it writes as this user.
    part_name = request + ".part.tar"
    cache.unlink(part_name)
    work = tempfile.mkdtemp(prefix="pelquin-root-inputs.")
    try:
        # The sources go to mmdebstrap in a file (a URL's credentials never on a command line).
        sources_file = os.path.join(work, "pelquin.list")
        with open(sources_file, "w") as f:
            f.write("".join(s.line() + "\n" for s in sources))
        kept = [f"--customize-hook=sync-out /var/cache/apt/archives {work}/debs",
                f"--customize-hook=sync-out /var/lib/apt/lists {work}/lists"]
        command = _mmdebstrap_command(variant, includes, [KEYRING], pins, work, _KEEP_INPUTS + kept)
        if any(s.url.startswith("file://") for s in sources):
            # A local archive's .debs must be seen from inside the root: the
            # hook of mmdebstrap's own that bind-mounts (or copies) them in.
            command.append("--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount")
        command += ["--", release, cache.at(part_name), sources_file]
        rc, start = _run_mmdebstrap(command, log)
        _blank_log(log, sources)
        if rc != 0:
            cache.unlink(part_name)
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            missing = versions_not_found(text[start:])
            if missing:
                raise versions_not_served(missing, sources, log)
            raise KitError(Kind.TOOL_FAILED,
                           f"mmdebstrap could not make the {release} build root from "
                           f"{', '.join(source_url(s) for s in sources)}: it said '{tool_error_line(text, start)}' "
                           f"(log: {log})", log=log)
        part, held = _read_made(cache, part_name, log)
        try:
            if accept is not None:
                accept([(n, v) for n, v, _ in held])
            key = root_cache.content_key(release, [(n, v) for n, v, _ in held])
            suites, files = root_bundle.gather(os.path.join(work, "lists"), os.path.join(work, "debs"), sources,
                                               held)
            return _keep(cache, key, release, includes, variant, held, part, log, say,
                         [source_url(s) for s in sources],
                         lambda out: root_bundle.write(out, key, release, suites, files))
        finally:
            os.close(part)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _keep(cache, key, release, includes, variant, held, tar_fd, log, say, made_from, write_bundle, checked=None):
    """Puts the root KEY just made (its tarball open as TAR_FD, its packages
    HELD) in the cache: its bundle, written by WRITE_BUNDLE(path) and checked
    as any bundle is (or CHECKED already), its package list with each .deb's
    digest, and its unpacked copy. Returns (Root, key)."""
    # Runs of other requests may make this very root at once: one puts it in the cache, the others find it.
    with root_cache.locked(cache, key + ".made.lock", None, say):
        found = root_cache.cached_root(cache, key, say)
        if found:
            # The archive asked made that very root (its packages at their versions): the cached bytes are
            # kept, and the root counts as made from the archive asked.
            return Root(found.bundle, found.listing, found.packages, found.made_from, found.made_at, False,
                        found.debs, checked), key
        part = f"{key}{BUNDLE}.{os.getpid()}.part"
        cache.unlink(part)
        try:
            write_bundle(cache.at(part))
            if checked is None:
                folder = tempfile.mkdtemp(prefix="pelquin-bundle.")
                try:
                    checked = root_bundle.check(cache.at(part), key, release, [(n, v) for n, v, _ in held], folder)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
            fd = cache.open(part)
            try:
                digest = root_cache.fd_sha256(fd)
            finally:
                os.close(fd)
            if digest != checked.sha256:
                raise KitError(Kind.TOOL_FAILED, f"the root bundle {cache.at(part)} changed while it was checked; "
                                                 "nothing may write in the cache: run again")
            listing = root_cache.render_listing(held, checked.debs)
            cache.write(key + ".packages", listing)
            os.replace(part, key + BUNDLE, src_dir_fd=cache.fd, dst_dir_fd=cache.fd)
        finally:
            cache.unlink(part)
        cache.unlink(key + ".tar")  # an older kit's tarball of this root
        root_cache.record_made(cache, key, checked.sha256, sha256_of_bytes(listing.encode()), made_from,
                               root_cache.list_key(release, includes, variant), release, includes, variant)
        root_cache.install_tree(cache, key, tar_fd, log)
        _, made_from, made_at, _ = root_cache.read_meta(cache, key)
        return Root(cache.at(key + BUNDLE), cache.at(key + ".packages"), sorted((n, v) for n, v, _ in held),
                    made_from, made_at, False, {k: (d.sha256, d.size) for k, d in checked.debs.items()}, checked), key


def _offline_tar(cache, checked, includes, variant, pins, log, allow_retired):
    """mmdebstrap run on the checked bundle CHECKED alone (copy:// sources of
    its unpacked archive, no network): the root's tarball, open, and its
    packages. apt checks every InRelease, index and .deb of it once more."""
    part_name = f"{checked.key}.offline.{os.getpid()}.part.tar"
    cache.unlink(part_name)
    work = tempfile.mkdtemp(prefix="pelquin-root-inputs.")
    try:
        sources_file = os.path.join(work, "pelquin.list")
        with open(sources_file, "w") as f:
            f.write("".join(line + "\n" for line in checked.apt_lines()))
        keyrings = [KEYRING] + ([root_bundle.REMOVED_KEYRING] if allow_retired else [])
        command = _mmdebstrap_command(variant, includes, keyrings, pins, work)
        command += ["--", checked.release, cache.at(part_name), sources_file]
        rc, start = _run_mmdebstrap(command, log, offline=True)
        if rc != 0:
            cache.unlink(part_name)
            with open(log, encoding="utf-8", errors="replace") as f:
                said = tool_error_line(f.read(), start)
            raise KitError(Kind.TOOL_FAILED, f"mmdebstrap could not make the build root {checked.key} from its bundle "
                                             f"{checked.path} with no network: it said '{said}' (log: {log})", log=log)
        return _read_made(cache, part_name, log)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _unpacked_folder():
    """A folder for a bundle's archive that apt can read in mmdebstrap's
    unshare mode too (its own users): this user's, readable by all,
    writable by no one else."""
    folder = tempfile.mkdtemp(prefix="pelquin-bundle.")
    os.chmod(folder, 0o755)
    return folder


def make_tar_from_cache(cache, key, log):
    """The cache's root KEY made again from its own bundle, offline (for
    cache.unpacked): the bundle checked against the SHA-256 recorded when it
    was kept and then as any bundle is. Returns the tarball, open."""
    recipe = root_cache.read_recipe(cache, key)
    text = cache.read(key + ".packages")
    if recipe is None or text is None:
        raise KitError(Kind.REFUSED, f"the cached root {cache.at(key + BUNDLE)} has no record of how it was made: "
                                     f"remove it (rm {cache.at(key)}.*) and run again", path=cache.at(key + BUNDLE))
    fd = cache.open(key + BUNDLE)
    try:
        if root_cache.fd_sha256(fd) != root_cache.bundle_digest(cache, key):
            raise KitError(Kind.REFUSED, f"the cached root bundle {cache.at(key + BUNDLE)} is not the one recorded "
                                         "when it was kept (changed or damaged since): run again, and the root is "
                                         "made anew", path=cache.at(key + BUNDLE))
    finally:
        os.close(fd)
    release, includes, variant = recipe
    packages = root_cache.listing_packages(text)
    folder = _unpacked_folder()
    try:
        checked = root_bundle.check(cache.at(key + BUNDLE), key, release, packages, folder)
        if checked.sha256 != root_cache.bundle_digest(cache, key):
            raise KitError(Kind.REFUSED, f"the cached root bundle {cache.at(key + BUNDLE)} changed while it was "
                                         "read: run again", path=cache.at(key + BUNDLE))
        tar_fd, held = _offline_tar(cache, checked, includes, variant, packages, log, allow_retired=False)
        if sorted((n, v) for n, v, _ in held) != packages:
            os.close(tar_fd)
            raise KitError(Kind.TOOL_FAILED, f"the root made again from the cached bundle {cache.at(key + BUNDLE)} "
                                             f"does not hold the packages it was made with (log: {log})", log=log)
        return tar_fd
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def unpacked(bundle_path: str, log: str):
    """The cached root (ensure_root's Root.bundle) unpacked for a build to see
    read-only: cache.unpacked, made again from the bundle when it must be."""
    with root_cache.unpacked(bundle_path, log, make_tar_from_cache) as tree:
        yield tree


def _bundle_files(given: Sequence[str]) -> list[str]:
    """--root-bundle values: each a bundle file, or a folder of them (its *.bundle files)."""
    files = []
    for path in given:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(BUNDLE))
        else:
            files.append(path)
    return files


def _open_given(path: str):
    """A bundle the auditor gave (or a file of a folder they gave), opened
    for reading only when it is a regular file: a FIFO or a device is never
    read (opened without blocking, and refused)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise KitError(Kind.UNREADABLE, f"cannot read the root bundle {path}: {e.strerror}", path=path) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise root_bundle.refused(path, "is not a regular file", Kind.UNREADABLE)
    return open(fd, "rb")


def bundle_key(path: str) -> Optional[str]:
    """The root key a bundle's manifest names (its first member), read
    without unpacking the rest; None when it has none that reads."""
    with contextlib.suppress(OSError, tarfile.TarError, KitError, UnicodeDecodeError, EOFError):
        with _open_given(path) as f, tarfile.open(fileobj=f, mode="r|") as tar:
            for member in tar:
                if member.name != root_bundle.MANIFEST or not member.isreg() or member.size > 4096:
                    return None
                key, _, _ = root_bundle.parse_manifest(tar.extractfile(member).read().decode(), path)
                return key
    return None


def root_from_bundles(given: Sequence[str], release: str, includes: Sequence[str], variant: str,
                      pins: Sequence[tuple[str, str]], log: str, say: Callable[[str], None] = quiet,
                      allow_retired: bool = False, recorded_debs: Optional[dict] = None,
                      accept: Optional[Callable[[list[tuple[str, str]]], None]] = None) -> Root:
    """The root of PINS made from the auditor's bundles GIVEN alone, with no
    network: the one whose root key is the pins', checked whole (bundle.check)
    and put in the cache, which keeps it as that root's bundle. Where the
    cache holds that root already, with that very bundle, its unpacked copy
    is used; the bundle given is checked all the same, and its signers told."""
    key = root_cache.content_key(release, pins)
    files = _bundle_files(given)
    if not files:
        raise KitError(Kind.SETTING, f"--root-bundle {', '.join(given)}: no bundle there (a file, or a folder of "
                                     f"{BUNDLE} files)", setting="--root-bundle")
    keyed = {path: bundle_key(path) for path in files}
    chosen = [p for p, k in keyed.items() if k == key]
    path = chosen[0] if chosen else files[0] if len(files) == 1 else None
    if path is None:
        raise KitError(Kind.REFUSED, f"none of the root bundles given is of root {key}, which the build record's "
                                     f"packages make ({', '.join(f'{p}: root {k or None}' for p, k in keyed.items())}):"
                                     f" give {root_bundle.file_name(key)}", setting="--root-bundle")
    with root_cache.open_cache() as cache:
        with root_cache.locked(cache, key + ".bundle.lock", field("build root", f"{key}: being made by another run "
                                                                              "of this user; waiting for it"), say):
            # The bytes checked are the bytes kept: the bundle is copied into the cache first, and the copy checked.
            part = f"{key}{BUNDLE}.{os.getpid()}.given.part"
            cache.unlink(part)
            folder = _unpacked_folder()
            try:
                try:
                    with _open_given(path) as src:
                        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                     0o644, dir_fd=cache.fd)
                        with open(fd, "wb") as out:
                            copied = 0
                            for block in iter(lambda: src.read(1 << 20), b""):
                                copied += len(block)
                                if copied > root_bundle.SIZE_CAP:
                                    raise root_bundle.refused(path, "is larger than a bundle may be "
                                                                    f"({root_bundle.SIZE_CAP} bytes)")
                                out.write(block)
                except OSError as e:
                    raise KitError(Kind.UNREADABLE, f"cannot read the root bundle {path}: {e.strerror}",
                                   path=path) from None
                checked = root_bundle.check(cache.at(part), key, release, pins, folder, allow_retired=allow_retired,
                                            recorded_debs=recorded_debs, shown=path)
                checked = dataclasses.replace(checked, path=path)
                found = root_cache.cached_root(cache, key, say)
                if found and root_cache.bundle_digest(cache, key) == checked.sha256:
                    say(field("build root", f"Debian {release}, {key} (from the bundle {path}, which the cache "
                                            f"holds: {found.bundle})"))
                    return Root(found.bundle, found.listing, found.packages, found.made_from, found.made_at, True,
                                found.debs, checked)
                say(field("build root", f"Debian {release}, {key}: making it from the bundle {path} with no network"
                                        f" (log: {log})"))
                tar_fd, held = _offline_tar(cache, checked, includes, variant, pins, log, allow_retired)
                try:
                    if accept is not None:
                        accept([(n, v) for n, v, _ in held])
                    if found:
                        # The cache's root of these versions came from elsewhere: now that the root of the
                        # bundle checked is made, the cached one gives way to it.
                        root_cache.remove_root(cache, key)

                    def keep_copy(out):
                        os.replace(part, os.path.basename(out), src_dir_fd=cache.fd, dst_dir_fd=cache.fd)
                    root, _ = _keep(cache, key, release, includes, variant, held, tar_fd, log, say,
                                    [f"the bundle {path}"], keep_copy, checked)
                finally:
                    os.close(tar_fd)
                say(field("build root", f"Debian {release}, {key} (made from the bundle: {root.bundle})"))
                root_cache.prune(cache, key, say)
                return root
            finally:
                cache.unlink(part)
                shutil.rmtree(folder, ignore_errors=True)


def publish_bundle(root: Root, folder: str) -> str:
    """The root's bundle copied into FOLDER (beside a release's dist/, for
    its auditors) under its own name, unless the copy there is that very
    bundle already; a bundle of another root left there from an earlier
    release goes once the new one is whole. The copy is checked against the
    SHA-256 the cache recorded when it kept the bundle. Returns its path."""
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, root_bundle.file_name(root.key))
    with root_cache.open_cache() as cache:
        want = root_cache.bundle_digest(cache, root.key)
    if not (os.path.isfile(out) and not os.path.islink(out) and sha256_of_file(out) == want):
        part = f"{out}.{os.getpid()}.part"
        try:
            with open(root.bundle, "rb") as src, open(part, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
            if sha256_of_file(part) != want:
                raise KitError(Kind.REFUSED, f"the cached root bundle {root.bundle} is not the one recorded when it "
                                             "was kept (changed or damaged since): run again, and it is made anew",
                               path=root.bundle)
            os.chmod(part, 0o644)
            os.replace(part, out)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part)
    for name in os.listdir(folder):
        if name.endswith(BUNDLE) and name != os.path.basename(out):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
    return out


def _blank_log(log, sources):
    secrets = {m.group(0) for s in sources for m in re.finditer(r"://[^/@\s]*@", s.url)}
    if not secrets:
        return
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for secret in secrets:
        text = text.replace(secret, "://***@")
    with open(log, "w") as f:
        f.write(text)

"""A commit's build in the pinned root (buildroot.py), and the two builds
made of it: a release's unsigned programs with the build record that
describes them, and an auditor's rebuild from a record, in a root of the
record's very package versions. Each build runs its commit's `git archive`
in an overlay of its own on the root, with nothing of the host's
compiler, environment or cache settings, as an unprivileged user."""
from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading

from . import buildinfo, buildroot
from .buildroot import (ARCHITECTURE, PACKAGES_FILE, RELEASE, REPO, default_sources, mirror_sources, parse_packages,
                        read_packages, tool_env, unsigned_archive_source, versions_not_served)
from .errors import Kind, KitError
from typing import TYPE_CHECKING, Callable, Optional, Sequence

if TYPE_CHECKING:  # names for the type hints only
    from .buildinfo import Record

_NAME = re.compile(buildinfo.PACKAGE_NAME)
_VERSION = re.compile(buildinfo.PACKAGE_VERSION)
PROGRAMS = ("PelquinCmd", "pelquin_smoke")
# Fixed inside the root; the bytes do not depend on it (measured with
# reprotest), but a fixed path leaves nothing to chance.
SOURCE_IN_ROOT = "/src"
# Who the commit's build runs as inside the root when the kit runs as root: nobody.
BUILD_UID = 65534
IN_ROOT = os.path.join(REPO, "scripts", "in-root.sh")


def build_error_line(log_text: str) -> str:
    """The build's own first error line (the compiler's, CMake's or Ninja's)."""
    lines = [line.strip() for line in log_text.splitlines() if line.strip()]
    for line in lines:
        if re.search(r"\berror\b|^FAILED:", line, re.IGNORECASE):
            return line
    return lines[-1] if lines else "(it wrote nothing)"


def uncommitted(repo: str) -> list[str]:
    """Tracked files whose changes are not committed (they would not be in the archive)."""
    done = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True, env=tool_env())
    if done.returncode != 0:
        raise KitError(Kind.REFUSED,
                       f"{repo} is not a git checkout: a release is built from a commit; release from a clone "
                       "of the source")
    return [line[3:] for line in done.stdout.splitlines() if line.strip()]


def resolve_commit(repo: str, rev: str) -> Optional[str]:
    done = subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "-q", rev + "^{commit}"],
                          capture_output=True, text=True, env=tool_env())
    return done.stdout.strip() if done.returncode == 0 else None


def _raise_stopped(signum, frame):
    raise KitError(Kind.STOPPED, signal.Signals(signum).name)


def as_unprivileged(src: str = SOURCE_IN_ROOT) -> list[str]:
    """The command prefix that runs the commit's build in the root as an
    unprivileged user: as root, uid and gid 65534 with no groups and no way
    to gain privileges, the source tree SRC (a path in the root) theirs; an
    ordinary user's build is already theirs, mapped into a user namespace.
    The source is made theirs inside the root, where it is merged with
    whatever the root holds at that path (a root made from a local archive
    below it keeps its mount points there), symlinks themselves and never
    what they name."""
    if os.geteuid() != 0:
        return []
    unprivileged = (f"/usr/bin/setpriv --reuid={BUILD_UID} --regid={BUILD_UID} --clear-groups --no-new-privs --")
    return ["HOME=/tmp", "/bin/sh", "-c", f'chown -R -P -h {BUILD_UID}:{BUILD_UID} -- "$1" && shift && '
                                          f'exec {unprivileged} "$@"', "sh", src]


def build_in_root(repo: str, commit: str, tar: str, out_dir: str, log: str, programs: list[str] = PROGRAMS,
                  work_parent: Optional[str] = None) -> dict[str, str]:
    """Builds PROGRAMS of COMMIT (its git archive) in the root TAR, with the
    commit's own win32 preset and tests off; copies each <program>.exe into
    OUT_DIR and returns their paths. Each run sees the cache's unpacked copy of
    the root through an overlay of its own, whose writable layer holds the
    source and the build, so runs at once never meet and none changes the
    copy; the layer is removed however the run ends (a signal included), once
    nothing runs or is mounted in it."""
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pelquin-build-root.", dir=work_parent)
    root = os.path.join(work, "root")
    os.mkdir(root)
    # A signal must reach the clean-up below: where nobody handles SIGTERM or
    # SIGHUP yet (and Python lets us: the main thread), it raises here.
    old = {}
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(s) == signal.SIG_DFL:
                old[s] = signal.signal(s, _raise_stopped)
    child = None
    try:
        with open(log, "a") as out, buildroot.unpacked(tar, log) as tree:
            def run(command, **kw):
                out.write("\n$ " + " ".join(command) + "\n")
                out.flush()
                return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                      env=tool_env(), **kw).returncode
            # The source is in the overlay's writable layer before the run, and the build there after it.
            upper = root + ".upper"
            os.mkdir(upper)
            os.chmod(upper, 0o755)  # the root's own folder, whatever the umask
            src = upper + SOURCE_IN_ROOT
            os.mkdir(src)
            archive = os.path.join(work, "source.tar")
            if run(["git", "-C", repo, "archive", "--format=tar", "-o", archive, commit]) != 0:
                raise KitError(Kind.TOOL_FAILED, f"git archive of commit {commit} failed (log: {log})", log=log)
            if run(["tar", "-x", "-f", archive, "-C", src]) != 0:
                raise KitError(Kind.TOOL_FAILED,
                               f"could not unpack the source of commit {commit} (log: {log})", log=log)
            targets = " ".join(shlex.quote(p) for p in programs)
            script = (f"cd {SOURCE_IN_ROOT} && cmake --preset win32 -DBUILD_TESTING=OFF "
                      f"&& cmake --build --preset win32 --target {targets}")
            command = [IN_ROOT, "run", "--over", tree, root, *as_unprivileged(), "/bin/sh", "-c", script]
            out.write("\n$ " + " ".join(command) + "\n")
            out.flush()
            started = out.tell()
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env=tool_env())
            rc = child.wait()
            child = None
            if rc != 0:
                with open(log, encoding="utf-8", errors="replace") as f:
                    f.seek(started)
                    said = build_error_line(f.read())
                raise KitError(Kind.TOOL_FAILED,
                               f"the build of {', '.join(programs)} from commit {commit} failed in the build root, "
                               f"exit code {rc}: it said '{said}' (log: {log})", log=log)
        built = {}
        for program in programs:
            made = os.path.join(src, "build", "win32", "bin", program + ".exe")
            if not os.path.isfile(made):
                raise KitError(Kind.TOOL_FAILED,
                               f"the build of commit {commit} made no {program}.exe (log: {log})", log=log)
            built[program] = os.path.join(out_dir, program + ".exe")
            shutil.copyfile(made, built[program])
        return built
    except KitError as stop:
        if stop.kind is not Kind.STOPPED:
            raise
        raise KitError(Kind.STOPPED, f"stopped by {stop.message}; nothing was built") from None
    finally:
        if child is not None:
            child.send_signal(signal.SIGTERM)
            child.wait()
        for s, handler in old.items():
            signal.signal(s, handler)
        # The removal runs to its end: in a session of its own, out of reach
        # of a terminal's Ctrl+C, and with this process deaf to one meanwhile.
        quiet = {}
        if threading.current_thread() is threading.main_thread():
            quiet = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        try:
            removed = subprocess.run([IN_ROOT, "remove", root], stdin=subprocess.DEVNULL, env=tool_env(),
                                     start_new_session=True)
            if removed.returncode == 0:
                shutil.rmtree(work, ignore_errors=True)
        finally:
            for s, handler in quiet.items():
                signal.signal(s, handler)


def project_version(repo: str, commit: str) -> str:
    """The version of project() in the commit's CMakeLists.txt."""
    text = subprocess.run(["git", "-C", repo, "show", f"{commit}:CMakeLists.txt"], capture_output=True,
                          text=True, env=tool_env()).stdout
    m = re.search(r"project\(\s*PelquinCmd\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else "unknown"


def build_release(repo: str, rev: str, out_dir: str, log: str, say: Callable[[str], None] = print,
                  work_parent: Optional[str] = None) -> tuple[dict[str, str], Record]:
    """The release's unsigned programs, built from commit REV alone in the
    pinned root, and the build record that describes them (not yet signed).
    Refuses while tracked files have uncommitted changes: they would not be
    in the archive the programs are built from."""
    changed = uncommitted(repo)
    if changed:
        raise KitError(Kind.REFUSED,
                       f"{len(changed)} tracked file(s) have uncommitted changes ({changed[0]}"
                       f"{', ...' if len(changed) > 1 else ''}), which a release built from the commit would not "
                       f"hold: commit or stash them (see git status)")
    commit = resolve_commit(repo, rev)
    if commit is None:
        raise KitError(Kind.REFUSED, f"{rev} is not a commit of {repo}")
    sources = default_sources()
    tar, listing = buildroot.ensure_root(sources, commit_packages(repo, commit), "essential", log, say=say)
    built = build_in_root(repo, commit, tar, out_dir, log, work_parent=work_parent)
    record = buildinfo.Record(
        version=project_version(repo, commit), commit=commit, release=RELEASE, architecture=ARCHITECTURE,
        sources=sources, packages=read_packages(listing), date=buildinfo.now(),
        unsigned={os.path.basename(p): buildinfo.Checksum.of(p) for p in built.values()})
    return built, record


def missing_commit_hint(repo: str, commit: str) -> str:
    return (f"this clone ({repo}) does not have commit {commit}, which the record names: "
            f"fetch it (git -C {repo} fetch origin {commit}, or git fetch --all) and run again")


def commit_packages(repo: str, commit: str) -> tuple[str, ...]:
    """The build root's package list as the commit itself names it."""
    done = subprocess.run(["git", "-C", repo, "show", f"{commit}:{PACKAGES_FILE}"], capture_output=True,
                          text=True, env=tool_env())
    if done.returncode != 0:
        raise KitError(Kind.REFUSED,
                       f"commit {commit} has no {PACKAGES_FILE}, the package list of its build root: it was not "
                       "released with this kit")
    return parse_packages(done.stdout, f"{PACKAGES_FILE} of commit {commit}")


def compare_packages(held: list[tuple[str, str]], recorded: list[tuple[str, str]], sources: list[str],
                     log: str) -> None:
    """The root made must hold exactly the recorded packages at their versions."""
    held, recorded = sorted(held), sorted(recorded)
    if held == recorded:
        return
    extra = sorted(set(held) - set(recorded))
    lacking = sorted(set(recorded) - set(held))
    if {n for n, _ in extra} == {n for n, _ in lacking}:
        # Each recorded package is there, at another version: the archive's.
        raise versions_not_served(lacking, sources, log)
    raise KitError(Kind.REFUSED,
                   "the build record's package list is not the commit's build root: "
                   + "; ".join(filter(None, [
                   "the root holds, the record lacks: " + ", ".join(f"{n} {v}" for n, v in extra) if extra else "",
                   "the record names, the root lacks: " + ", ".join(f"{n} {v}" for n, v in lacking)
                   if lacking else ""])))


def auditor_sources(release: str, mirrors: Sequence[str] = (), unsigned_archive: Optional[str] = None) -> list[str]:
    """Where a rebuild's root comes from: the auditor's choice alone, Debian's
    archive by default. The record's Build-Sources never reach apt."""
    if unsigned_archive:
        return [unsigned_archive_source(unsigned_archive)]
    if mirrors:
        return mirror_sources(mirrors, release)
    return default_sources(release)


def rebuild(record: Record, repo: str, out_dir: str, log: str, mirrors: Sequence[str] = (),
            programs: Optional[list[str]] = None, say: Callable[[str], None] = print, work_parent: Optional[str] = None,
            unsigned_archive: Optional[str] = None) -> buildroot.Built:
    """Builds the record's commit in a root made as the commit's own build
    made its root (the commit's package list on Debian's essential set), with
    every package pinned to the record's version, from the auditor's archive
    (Debian's, or MIRRORS, checked with Debian's keyring; an unsigned local
    archive only when named), and returns {program: path}. The root must hold
    exactly the recorded packages: a record that names one more or one less
    is refused before anything is built, and versions the archive no longer
    serves are named."""
    commit = record.commit
    if resolve_commit(repo, commit) != commit:
        raise KitError(Kind.REFUSED, missing_commit_hint(repo, commit))
    if record.architecture != ARCHITECTURE:
        raise KitError(Kind.REFUSED,
                       f"the record was built on {record.architecture}; this kit builds on {ARCHITECTURE} only")
    for name, version in record.packages:
        if not (_NAME.fullmatch(name) and _VERSION.fullmatch(version)):
            raise KitError(Kind.UNREADABLE,
                           f"the record names a package {name!r} at {version!r}, which is not a Debian name and "
                           "version")
    sources = auditor_sources(record.release, mirrors, unsigned_archive)
    includes = commit_packages(repo, commit)
    # A record no root of the commit's list could hold is refused before one is made; one the cache cannot tell is
    # refused once made, before the cache takes the root.
    buildroot.check_pins(record.release, includes, "essential", record.packages, sources)
    root = buildroot.ensure_root(sources, includes, "essential", log, release=record.release, say=say,
                                 pins=record.packages,
                                 accept=lambda held: compare_packages(held, record.packages, sources, log))
    compare_packages(root.packages, record.packages, sources, log)
    if programs is None:
        programs = [name[:-len(".exe")] for name in sorted(record.unsigned)]
    return buildroot.Built(build_in_root(repo, commit, root.tar, out_dir, log, programs=programs,
                                         work_parent=work_parent), root)


def replace_if_changed(new: str, old: str) -> None:
    if os.path.exists(old):
        with open(new, "rb") as a, open(old, "rb") as b:
            if a.read() == b.read():
                return
    os.replace(new, old)

"""A commit's build in the pinned root (made by rootmake.py, kept by
cache.py), and the two builds made of it: a release's unsigned programs with
the build record that describes them, and an auditor's rebuild from a
record, in a root of the record's very package versions. Each build runs its commit's `git archive`
in the sandbox of sandbox.py on the root, with nothing of the host's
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

from . import buildinfo, cache, rootmake, sandbox
from .cache import Root
from .rootmake import versions_not_served
from .sources import (ARCHITECTURE, PACKAGES_FILE, RELEASE, Source, default_sources, mirror_sources, parse_packages,
                      record_lines)
from .tools import quiet, tool_env, unreadable_checkout
from .errors import Kind, KitError
from typing import TYPE_CHECKING, Callable, Optional, Sequence

if TYPE_CHECKING:  # names for the type hints only
    from .buildinfo import Record

_NAME = re.compile(buildinfo.PACKAGE_NAME)
_VERSION = re.compile(buildinfo.PACKAGE_VERSION)
PROGRAMS = ("PelquinCmd", "pelquin_smoke")


class Built(dict):
    """{program: path} of a build in a root, with the Root it was built in (root)."""

    def __init__(self, built: dict[str, str], root: Root):
        super().__init__(built)
        self.root = root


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
        fix = "a release is built from a commit: release from a clone of the source"
        raise KitError(Kind.REFUSED, unreadable_checkout(repo, fix) or f"{repo} is not a git checkout: {fix}")
    return [line[3:] for line in done.stdout.splitlines() if line.strip()]


def resolve_commit(repo: str, rev: str) -> Optional[str]:
    done = subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "-q", rev + "^{commit}"],
                          capture_output=True, text=True, env=tool_env())
    return done.stdout.strip() if done.returncode == 0 else None


def _raise_stopped(signum, frame):
    raise KitError(Kind.STOPPED, signal.Signals(signum).name)


def build_in_root(repo: str, commit: str, bundle: str, out_dir: str, log: str, programs: list[str] = PROGRAMS,
                  work_parent: Optional[str] = None) -> dict[str, str]:
    """Builds PROGRAMS of COMMIT (its git archive) in the cached root of BUNDLE, with the
    commit's own win32 preset and tests off, in the sandbox (sandbox.py) on
    the cache's unpacked copy of the root, which it sees read-only; copies
    each <program>.exe into OUT_DIR and returns their paths. Runs at once
    never meet: each writes only a tmpfs of its own, gone with its run."""
    with rootmake.unpacked(bundle, log) as tree:
        return build_in_tree(repo, commit, tree, out_dir, log, programs, work_parent)


def build_in_tree(repo: str, commit: str, tree: str, out_dir: str, log: str, programs: Sequence[str] = PROGRAMS,
                  work_parent: Optional[str] = None, limits: Optional[sandbox.Limits] = None) -> dict[str, str]:
    """build_in_root's build, in the unpacked root TREE."""
    limits = limits or sandbox.Limits.from_environment()
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pelquin-build-root.", dir=work_parent)
    # A signal must reach the clean-up below: where nobody handles SIGTERM or
    # SIGHUP yet (and Python lets us: the main thread), it raises here.
    old = {}
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(s) == signal.SIG_DFL:
                old[s] = signal.signal(s, _raise_stopped)
    try:
        archive = os.path.join(work, "source.tar")
        with open(log, "a") as out:
            command = ["git", "-C", repo, "archive", "--format=tar", "-o", archive, commit]
            out.write("\n$ " + " ".join(command) + "\n")
            out.flush()
            if subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              env=tool_env()).returncode != 0:
                raise KitError(Kind.TOOL_FAILED, f"git archive of commit {commit} failed (log: {log})", log=log)
        targets = " ".join(shlex.quote(p) for p in programs)
        script = f"cmake --preset win32 -DBUILD_TESTING=OFF && cmake --build --preset win32 --target {targets}"
        names = [p + ".exe" for p in programs]
        with open(log, "ab") as out:
            started = out.tell()
        ran = sandbox.run(tree, archive, script, names, f"{sandbox.SOURCE_IN_ROOT}/build/win32/bin", log, limits)
        what = f"the build of {', '.join(programs)} from commit {commit}"
        if ran.timed_out:
            raise KitError(Kind.TOOL_FAILED,
                           f"{what} did not end within its time limit of {limits.seconds} s and was stopped: "
                           f"if this machine is that slow, give it more with {sandbox.TIME_SETTING}=SECONDS "
                           f"(log: {log})", log=log, setting=sandbox.TIME_SETTING)
        if ran.exit_code != 0:
            if ran.free_bytes is not None and ran.free_bytes < sandbox.NEARLY_FULL:
                raise KitError(Kind.TOOL_FAILED,
                               f"{what} filled its writable space of {limits.space_mib} MiB and failed: give it more "
                               f"with {sandbox.SPACE_SETTING}=MIB if a build needs that much (log: {log})",
                               log=log, setting=sandbox.SPACE_SETTING)
            with open(log, encoding="utf-8", errors="replace") as f:
                f.seek(started)
                said = build_error_line(f.read())
            code = ran.exit_code if ran.exit_code is not None else f"{ran.sandbox_exit} (of the sandbox)"
            raise KitError(Kind.TOOL_FAILED,
                           f"{what} failed in the build root, exit code {code}: it said '{said}' (log: {log})",
                           log=log)
        built = {}
        for program, name in zip(programs, names):
            if name not in ran.files:
                raise KitError(Kind.TOOL_FAILED, f"the build of commit {commit} made no {name} (log: {log})", log=log)
            built[program] = os.path.join(out_dir, name)
            with open(built[program] + ".part", "wb") as f:
                f.write(ran.files[name])
            os.replace(built[program] + ".part", built[program])
        return built
    except KitError as stop:
        if stop.kind is not Kind.STOPPED:
            raise
        raise KitError(Kind.STOPPED, f"stopped by {stop.message}; nothing was built") from None
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
        shutil.rmtree(work, ignore_errors=True)


def project_version(repo: str, commit: str) -> str:
    """The version of project() in the commit's CMakeLists.txt."""
    text = subprocess.run(["git", "-C", repo, "show", f"{commit}:CMakeLists.txt"], capture_output=True,
                          text=True, env=tool_env()).stdout
    m = re.search(r"project\(\s*PelquinCmd\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else "unknown"


def build_release(repo: str, rev: str, out_dir: str, log: str, say: Callable[[str], None] = quiet,
                  work_parent: Optional[str] = None) -> tuple[Built, Record]:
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
    root = rootmake.ensure_root(sources, commit_packages(repo, commit), "essential", log, say=say)
    built = Built(build_in_root(repo, commit, root.bundle, out_dir, log, work_parent=work_parent), root)
    record = buildinfo.Record(
        version=project_version(repo, commit), commit=commit, release=RELEASE, architecture=ARCHITECTURE,
        sources=record_lines(sources), packages=root.packages, date=buildinfo.now(),
        unsigned={os.path.basename(p): buildinfo.Checksum.of(p) for p in built.values()},
        root=root.key, debs=root.debs if set(root.debs) == set(root.packages) else {})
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


def compare_packages(held: list[tuple[str, str]], recorded: list[tuple[str, str]], sources: list[Source],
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


def auditor_sources(release: str, mirrors: Sequence[str] = ()) -> list[Source]:
    """Where a rebuild's root comes from when no bundle is given: the
    auditor's choice alone, Debian's archive by default, checked with
    Debian's keyring. The record's Build-Sources never reach apt."""
    if mirrors:
        return mirror_sources(mirrors, release)
    return default_sources(release)


def rebuild(record: Record, repo: str, out_dir: str, log: str, mirrors: Sequence[str] = (),
            programs: Optional[list[str]] = None, say: Callable[[str], None] = quiet, work_parent: Optional[str] = None,
            bundles: Sequence[str] = (), allow_retired: bool = False) -> Built:
    """Builds the record's commit in a root made as the commit's own build
    made its root (the commit's package list on Debian's essential set), with
    every package pinned to the record's version, and returns {program: path}.
    The root comes from the auditor's BUNDLES alone, with no network, when
    given (bundle.py: checked against Debian's keyring; with ALLOW_RETIRED,
    its retired keys too), or else from the auditor's archive (Debian's, or
    MIRRORS, checked with Debian's keyring). The root must hold exactly the
    recorded packages: a record that names one more or one less is refused
    before anything is built, and versions the archive no longer serves are
    named."""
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
    key = cache.content_key(record.release, record.packages)
    if record.root and record.root != key:
        raise KitError(Kind.REFUSED, f"the build record names its root {record.root}, but its packages make root "
                                     f"{key}: the record is not whole")
    sources = auditor_sources(record.release, mirrors)
    includes = commit_packages(repo, commit)
    # A record no root of the commit's list could hold is refused before one is made; one the cache cannot tell is
    # refused once made, before the cache takes the root.
    rootmake.check_pins(record.release, includes, "essential", record.packages, sources)
    accept = lambda held: compare_packages(held, record.packages, sources, log)  # noqa: E731
    if bundles:
        root = rootmake.root_from_bundles(bundles, record.release, includes, "essential", record.packages, log,
                                          say=say, allow_retired=allow_retired, recorded_debs=
                                          {k: v[0] for k, v in record.debs.items()}, accept=accept)
    else:
        root = rootmake.ensure_root(sources, includes, "essential", log, release=record.release, say=say,
                                    pins=record.packages, accept=accept)
    compare_packages(root.packages, record.packages, sources, log)
    if any(k in root.debs and root.debs[k][0] != v[0] for k, v in record.debs.items()):
        raise KitError(Kind.REFUSED, "the root's .debs are not the ones the build record gives (their SHA-256 as "
                                     "Debian's index gave them)")
    if programs is None:
        programs = [name[:-len(".exe")] for name in sorted(record.unsigned)]
    return Built(build_in_root(repo, commit, root.bundle, out_dir, log, programs=programs, work_parent=work_parent),
                 root)


def replace_if_changed(new: str, old: str) -> None:
    if os.path.exists(old):
        with open(new, "rb") as a, open(old, "rb") as b:
            if a.read() == b.read():
                return
    os.replace(new, old)

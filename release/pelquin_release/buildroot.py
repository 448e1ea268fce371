"""The pinned Debian root the release's unsigned programs are built in: made
with mmdebstrap from Debian's archive, cached by what it holds, and the build
of one commit's `git archive` inside it, with nothing of the host's compiler,
environment or cache settings.

The release pins Debian 13 (trixie): Debian's stable release, supported until
2028 and by LTS until 2030, where Debian 12 left regular security support in
June 2026. The programs' bytes depend on the compiler and linker versions
(GCC 14 and ld 2.44 give other bytes than GCC 12 and ld 2.40), so the build
record names every package of the root, and a rebuild makes a root of those
very versions.
"""
import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

RELEASE = "trixie"
RELEASE_TITLE = "Debian 13 (trixie)"
ARCHITECTURE = "amd64"
MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"
# What the win32 preset's build of the shipped programs runs: CMake and Ninja,
# Debian's MinGW-w64 for i686 (GCC, binutils, windres, the Windows headers and
# import libraries), and Python for cmake/pe_checksum.py. No git: the source
# comes as the commit's archive.
PACKAGES = ("cmake", "ninja-build", "g++-mingw-w64-i686", "python3")
PROGRAMS = ("PelquinCmd", "pelquin_smoke")
# Fixed inside the root; the bytes do not depend on it (measured with
# reprotest), but a fixed path leaves nothing to chance.
SOURCE_IN_ROOT = "/src"

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IN_ROOT = os.path.join(REPO, "scripts", "in-root.sh")


class RootError(Exception):
    """A failure told in one line (the log it names has the tools' output)."""


class VersionsNotServed(RootError):
    """The archive no longer serves versions a record names."""

    def __init__(self, missing, sources, log):
        self.missing = missing
        listed = ", ".join(f"{name} {version}" for name, version in missing)
        urls = ", ".join(source_url(s) for s in sources)
        super().__init__(
            f"the archive ({urls}) no longer serves {len(missing)} of the recorded package versions: {listed}; "
            f"give an archive that does with --mirror URL, for example "
            f"https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/ from the record's build date "
            f"(log: {log})")


def default_sources(release=RELEASE):
    return [f"deb {MIRROR} {release} main",
            f"deb {MIRROR} {release}-updates main",
            f"deb {SECURITY_MIRROR} {release}-security main"]


def mirror_sources(mirrors, release=RELEASE):
    """`--mirror` values as apt source lines: a whole `deb ...` line as it is,
    a bare URL as that archive's release suite."""
    lines = []
    for m in mirrors:
        m = m.strip()
        if m.startswith("deb "):
            lines.append(m)
        elif re.match(r"^(https?|file)://\S+$", m):
            lines.append(f"deb {m} {release} main")
        else:
            raise RootError(f"--mirror {m!r} is neither an http://, https:// or file:// URL nor a 'deb URL SUITE COMPONENT' line")
    return lines


def source_url(line):
    words = [w for w in line.split() if not w.startswith("[")]
    return words[1] if len(words) > 1 else line


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pelquin", "roots")


def root_key(release, sources, includes, variant):
    """What the root holds, as a name: the same inputs give the same root."""
    text = "\n".join(["pelquin build root 1", release, ARCHITECTURE, variant,
                      *sources, "--", *sorted(includes)])
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def read_packages(path):
    """dpkg-query's list of a root: (name, version) pairs, sorted."""
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                name, version = line.rstrip("\n").split("\t")[:2]
                packages.append((name, version))
    return sorted(packages)


_NOT_FOUND = re.compile(r"Version '([^']+)' for '([^']+)' was not found")


def versions_not_found(log_text):
    """apt's own words for each pinned version the archive does not have."""
    return sorted({(m.group(2), m.group(1)) for m in _NOT_FOUND.finditer(log_text)})


@contextlib.contextmanager
def _locked(path, waiting, say):
    with open(path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def ensure_root(sources, includes, variant, log, release=RELEASE, say=print):
    """The cached root tarball for these inputs, made with mmdebstrap when it
    is not there yet; returns (tarball, packages file). Two runs that need the
    same root at once make it once: the second waits for the first."""
    directory = cache_dir()
    os.makedirs(directory, exist_ok=True)
    key = root_key(release, sources, includes, variant)
    tar = os.path.join(directory, key + ".tar")
    listing = os.path.join(directory, key + ".packages")
    with _locked(os.path.join(directory, key + ".lock"),
                 f"{'build root:':28}Debian {release}, {key}: being made by another run; waiting for it", say):
        if os.path.exists(tar) and os.path.exists(listing):
            say(f"{'build root:':28}Debian {release}, {key} (cached: {tar})")
            return tar, listing
        say(f"{'build root:':28}Debian {release}, {key}: making it with mmdebstrap (a minute or so; log: {log})")
        # mmdebstrap tells the output format from the name: it must end in .tar.
        part_tar, part_list = os.path.join(directory, key + ".part.tar"), listing + ".part"
        mode = "root" if os.geteuid() == 0 else "unshare"
        command = ["mmdebstrap", f"--mode={mode}", f"--variant={variant}", f"--architectures={ARCHITECTURE}",
                   "--include=" + ",".join(includes),
                   # The list is written by dpkg of the root itself, from outside it.
                   "--customize-hook=chroot \"$1\" dpkg-query -W -f='${Package}\\t${Version}\\t${Architecture}\\n' > "
                   + _shell_quote(part_list),
                   release, part_tar, *sources]
        if any(source_url(s).startswith("file://") for s in sources):
            # A local archive's .debs must be seen from inside the root: the
            # hook of mmdebstrap's own that bind-mounts (or copies) them in.
            command[1:1] = ["--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount"]
        with open(log, "a") as out:
            out.write("\n$ " + " ".join(command) + "\n")
            out.flush()
            rc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=_tool_env()).returncode
        if rc != 0:
            for part in (part_tar, part_list):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(part)
            with open(log, encoding="utf-8", errors="replace") as f:
                missing = versions_not_found(f.read())
            if missing:
                raise VersionsNotServed(missing, sources, log)
            if shutil.which("mmdebstrap") is None:
                raise RootError("mmdebstrap is not installed: run scripts/setup.sh --release (or apt-get install mmdebstrap)")
            raise RootError(f"mmdebstrap could not make the {release} build root from "
                            f"{', '.join(source_url(s) for s in sources)} (log: {log})")
        os.replace(part_list, listing)
        os.replace(part_tar, tar)
        return tar, listing


def _shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _tool_env():
    """The environment of the host tools this runs (git, mmdebstrap, tar):
    the caller's PATH and HOME, nothing that could reach a build."""
    env = {k: os.environ[k] for k in ("PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME") if k in os.environ}
    env["LC_ALL"] = "C.UTF-8"
    return env


def uncommitted(repo):
    """Tracked files whose changes are not committed (they would not be in the archive)."""
    done = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True, env=_tool_env())
    if done.returncode != 0:
        raise RootError(f"{repo} is not a git checkout: a release is built from a commit; release from a clone "
                        "of the source")
    return [line[3:] for line in done.stdout.splitlines() if line.strip()]


def resolve_commit(repo, rev):
    done = subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "-q", rev + "^{commit}"],
                          capture_output=True, text=True, env=_tool_env())
    return done.stdout.strip() if done.returncode == 0 else None


class _Stopped(Exception):
    pass


def _raise_stopped(signum, frame):
    raise _Stopped(signal.Signals(signum).name)


def build_in_root(repo, commit, tar, out_dir, log, programs=PROGRAMS, work_parent=None):
    """Builds PROGRAMS of COMMIT (its git archive) in an unpacked copy of the
    root TAR, with the commit's own win32 preset and tests off; copies each
    <program>.exe into OUT_DIR and returns their paths. Each run unpacks its
    own copy, so runs at once never meet; the copy is removed however the run
    ends (a signal included), once nothing runs or is mounted in it."""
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
        with open(log, "a") as out:
            def run(command, **kw):
                out.write("\n$ " + " ".join(command) + "\n")
                out.flush()
                return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                      env=_tool_env(), **kw).returncode
            # Device nodes cannot be made by an ordinary user; the root gets its own /dev.
            if run(["tar", "-x", "-f", tar, "-C", root, "--exclude=./dev/*"]) != 0:
                raise RootError(f"could not unpack the build root {tar} (log: {log})")
            src = root + SOURCE_IN_ROOT
            os.makedirs(src, exist_ok=True)
            archive = os.path.join(work, "source.tar")
            if run(["git", "-C", repo, "archive", "--format=tar", "-o", archive, commit]) != 0:
                raise RootError(f"git archive of commit {commit} failed (log: {log})")
            if run(["tar", "-x", "-f", archive, "-C", src]) != 0:
                raise RootError(f"could not unpack the source of commit {commit} (log: {log})")
            targets = " ".join(programs)
            script = (f"cd {SOURCE_IN_ROOT} && cmake --preset win32 -DBUILD_TESTING=OFF "
                      f"&& cmake --build --preset win32 --target {targets}")
            command = [IN_ROOT, "run", root, "/bin/sh", "-c", script]
            out.write("\n$ " + " ".join(command) + "\n")
            out.flush()
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env=_tool_env())
            rc = child.wait()
            child = None
            if rc != 0:
                raise RootError(f"the build of {', '.join(programs)} from commit {commit} failed in the build root, "
                                f"exit code {rc} (log: {log})")
        built = {}
        for program in programs:
            made = os.path.join(src, "build", "win32", "bin", program + ".exe")
            if not os.path.isfile(made):
                raise RootError(f"the build of commit {commit} made no {program}.exe (log: {log})")
            built[program] = os.path.join(out_dir, program + ".exe")
            shutil.copyfile(made, built[program])
        return built
    except _Stopped as stop:
        raise RootError(f"stopped by {stop}; nothing was built") from None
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
            removed = subprocess.run([IN_ROOT, "remove", root], stdin=subprocess.DEVNULL, env=_tool_env(),
                                     start_new_session=True)
            if removed.returncode == 0:
                shutil.rmtree(work, ignore_errors=True)
        finally:
            for s, handler in quiet.items():
                signal.signal(s, handler)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


# ------------------------------------------------------------ the release --

def project_version(repo, commit):
    """The version of project() in the commit's CMakeLists.txt."""
    text = subprocess.run(["git", "-C", repo, "show", f"{commit}:CMakeLists.txt"], capture_output=True,
                          text=True, env=_tool_env()).stdout
    m = re.search(r"project\(\s*PelquinCmd\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else "unknown"


def build_release(repo, rev, out_dir, log, say=print, work_parent=None):
    """The release's unsigned programs, built from commit REV alone in the
    pinned root, and the build record that describes them (not yet signed).
    Refuses while tracked files have uncommitted changes: they would not be
    in the archive the programs are built from."""
    from . import buildinfo
    changed = uncommitted(repo)
    if changed:
        raise RootError(f"{len(changed)} tracked file(s) have uncommitted changes ({changed[0]}"
                        f"{', ...' if len(changed) > 1 else ''}), which a release built from the commit would not "
                        f"hold: commit or stash them (see git status)")
    commit = resolve_commit(repo, rev)
    if commit is None:
        raise RootError(f"{rev} is not a commit of {repo}")
    sources = default_sources()
    tar, listing = ensure_root(sources, PACKAGES, "essential", log, say=say)
    built = build_in_root(repo, commit, tar, out_dir, log, work_parent=work_parent)
    import datetime
    record = {
        "version": project_version(repo, commit), "commit": commit, "release": RELEASE,
        "architecture": ARCHITECTURE, "sources": sources, "packages": read_packages(listing),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000"),
        "unsigned": {os.path.basename(p): (sha256(p), os.path.getsize(p)) for p in built.values()},
        "signed": {},
    }
    return built, record


def missing_commit_hint(repo, commit):
    return (f"this clone ({repo}) does not have commit {commit}, which the record names: "
            f"fetch it (git -C {repo} fetch origin {commit}, or git fetch --all) and run again")


def rebuild(record, repo, out_dir, log, mirrors=(), programs=None, say=print, work_parent=None):
    """Builds the record's commit in a root of exactly the record's package
    versions (from its archive, or from MIRRORS instead) and returns
    {program: path}. Fails, naming each package and version, where the
    archive no longer serves one; and where the root made holds other versions
    than recorded."""
    commit = record["commit"]
    if resolve_commit(repo, commit) != commit:
        raise RootError(missing_commit_hint(repo, commit))
    if record["architecture"] != ARCHITECTURE:
        raise RootError(f"the record was built on {record['architecture']}; this kit builds on {ARCHITECTURE} only")
    sources = mirror_sources(mirrors, record["release"]) if mirrors else list(record["sources"])
    # Every package of the root at its recorded version, and nothing else:
    # the custom variant installs exactly what --include names.
    pinned = [f"{name}={version}" for name, version in record["packages"]]
    tar, listing = ensure_root(sources, pinned, "custom", log, release=record["release"], say=say)
    held = read_packages(listing)
    if held != sorted(record["packages"]):
        extra = sorted(set(held) - set(record["packages"]))
        lacking = sorted(set(record["packages"]) - set(held))
        raise RootError("the root made from the record holds other packages than it names: "
                        + "; ".join(filter(None, [
                            "not in the record: " + ", ".join(f"{n} {v}" for n, v in extra) if extra else "",
                            "not in the root: " + ", ".join(f"{n} {v}" for n, v in lacking) if lacking else ""])))
    if programs is None:
        programs = [name[:-len(".exe")] for name in sorted(record["unsigned"])]
    return build_in_root(repo, commit, tar, out_dir, log, programs=programs, work_parent=work_parent)


# ---------------------------------------------------------------- commands --

def check_environment(path):
    """A signing setting changed in the environment since configure stops the build (settings.py's one rule)."""
    from .settings import check_environment as check
    from .tools import Failure
    try:
        check(path)
    except Failure as e:
        raise RootError(str(e))


def replace_if_changed(new, old):
    if os.path.exists(old):
        with open(new, "rb") as a, open(old, "rb") as b:
            if a.read() == b.read():
                return
    os.replace(new, old)


def write_signed_record(unsigned_record, signed, out):
    """The record the build wrote, with the signed programs' digests and the
    date of signing, written to OUT (the signing step lists it in SHA256SUMS)."""
    from . import buildinfo
    record = buildinfo.read(unsigned_record)
    import datetime
    record["date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000")
    record["signed"] = {}
    for path in signed:
        name = os.path.basename(path)
        if name not in record["unsigned"]:
            raise RootError(f"{name} is signed but the build record has no unsigned {name}")
        record["signed"][name] = (sha256(path), os.path.getsize(path))
    with open(out + ".part", "w") as f:
        f.write(buildinfo.render(record))
    os.replace(out + ".part", out)


def _log_path(out_dir, name):
    os.makedirs(out_dir, exist_ok=True)
    fd, path = tempfile.mkstemp(prefix=name + ".", suffix=".log", dir=out_dir)
    os.close(fd)
    return path


def main(argv=None):
    import argparse
    from . import buildinfo
    parser = argparse.ArgumentParser(prog="python3 -m pelquin_release",
                                     description="The release's pinned Debian build root.")
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="build a commit's unsigned programs in the pinned root, with a build record")
    b.add_argument("--repo", default=REPO)
    b.add_argument("--commit", default="HEAD")
    b.add_argument("--out", required=True, help="folder for the programs and PelquinCmd.buildinfo")
    b.add_argument("--configured-environment", metavar="FILE",
                   help="NAME=VALUE lines of the settings' environment at configure: a change since is refused")
    r = sub.add_parser("rebuild", help="build a record's commit in a root of its package versions and compare")
    r.add_argument("--buildinfo", required=True)
    r.add_argument("--repo", default=REPO)
    r.add_argument("--mirror", action="append", default=[],
                   help="archive to take the packages from instead of the record's (URL or a 'deb ...' line)")
    r.add_argument("--out", required=True)
    r.add_argument("--program", action="append", help="only this program (PelquinCmd or pelquin_smoke)")
    r.add_argument("--no-verdict", action="store_true",
                   help="build and print the digests, and leave the comparison to the caller (verify-release)")
    args = parser.parse_args(argv)
    log = None
    try:
        if args.command == "build":
            if args.configured_environment:
                check_environment(args.configured_environment)
            log = _log_path(args.out, "build-root")
            fresh = tempfile.mkdtemp(prefix="fresh.", dir=args.out)
            try:
                built, record = build_release(args.repo, args.commit, fresh, log)
                with open(os.path.join(fresh, buildinfo.NAME), "w") as f:
                    f.write(buildinfo.render(record, dated=False))
                # What did not change keeps its time, so the build does not sign it again.
                for name in [os.path.basename(p) for p in built.values()] + [buildinfo.NAME]:
                    replace_if_changed(os.path.join(fresh, name), os.path.join(args.out, name))
            finally:
                shutil.rmtree(fresh, ignore_errors=True)
            print(f"{'commit:':28}{record['commit']}")
            for name, (sha, size) in sorted(record["unsigned"].items()):
                print(f"{name + ' unsigned:':28}{sha}")
            os.unlink(log)
            return 0
        record = buildinfo.read(args.buildinfo)
        log = _log_path(args.out, "rebuild-root")
        print(f"{'build record:':28}{args.buildinfo} (commit {record['commit'][:12]}, Debian {record['release']}, "
              f"{len(record['packages'])} packages)")
        versions = dict(record["packages"])
        print(f"{'compiler:':28}" + ", ".join(f"{n} {versions.get(n, '(not in the record)')}"
                                              for n in ("g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686")))
        for program in args.program or []:
            if program + ".exe" not in record["unsigned"]:
                raise RootError(f"the build record {args.buildinfo} has no {program}.exe")
        built = rebuild(record, args.repo, args.out, log, mirrors=args.mirror, programs=args.program)
        differ = []
        for program, path in sorted(built.items()):
            name = program + ".exe"
            want, got = record["unsigned"][name][0], sha256(path)
            print(f"{name + ' recorded:':28}{want}\n{name + ' rebuilt:':28}{got}")
            if want != got:
                differ.append(name)
        if args.no_verdict:
            os.unlink(log)
            return 0
        if differ:
            print(f"FAIL: {', '.join(differ)} built from commit {record['commit']} with the recorded packages "
                  f"is not what the record says", file=sys.stderr)
            return 1
        os.unlink(log)
        print(f"OK: commit {record['commit']} built with the recorded packages gives the recorded bytes")
        return 0
    except (RootError, buildinfo.RecordError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        # A log that nothing was written to names nothing.
        if log and os.path.exists(log) and os.path.getsize(log) == 0:
            os.unlink(log)


if __name__ == "__main__":
    sys.exit(main())

"""The sandbox a commit's build runs in: Debian's bubblewrap around the
cache's unpacked root. A rebuild runs the code of whatever commit a record
names, so that code is treated as an attacker's: it must reach nothing of
the auditor's, and what it hands back is read as hostile bytes.

What the build gets, as root and as an ordinary user alike:
- the unpacked root as its `/`, read-only, entered by bubblewrap's
  pivot_root with the old root detached; its only writable place is a tmpfs
  at /src capped at the space limit (its HOME and TMPDIR are there too);
- new mount, PID, IPC, UTS and network namespaces: a loopback that is down,
  a fresh /proc of its own PIDs, no /sys, and a /dev of null, zero, full,
  random and urandom only (no tty node);
- a session of its own with no controlling terminal (the TIOCSTI door),
  standard input from /dev/null, its output to the log through this process;
- an unprivileged uid with no capabilities: as root, uid 65534 (setpriv,
  from the root's own read-only /usr, drops every capability and sets
  no_new_privs); as an ordinary user, that user's own uid in a user
  namespace where it is not root and may make no further one;
- a time limit, after which the whole PID namespace is killed.

The source comes in as an open file, the built programs go out as a tar
stream on a pipe, and a status line on another; the host
reads each under a cap and takes only regular files of the expected names
from the stream, never a path the build could point elsewhere.
"""
from __future__ import annotations

import io
import os
import selectors
import shlex
import signal
import subprocess
import tarfile
import time
from dataclasses import dataclass
from typing import Optional, Sequence

from .errors import Kind, KitError

BWRAP = "/usr/bin/bwrap"
# Where the commit's source is unpacked inside the root. Fixed: the bytes do
# not depend on it (measured), but a fixed path leaves nothing to chance.
SOURCE_IN_ROOT = "/src"
# Who the build runs as when the kit runs as root: nobody.
BUILD_UID = 65534
# The only device nodes the build sees.
DEVICES = ("null", "zero", "full", "random", "urandom")
# What the build's environment holds; nothing of the caller's reaches it.
ENVIRONMENT = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": SOURCE_IN_ROOT + "/build/home",
    "TMPDIR": SOURCE_IN_ROOT + "/build/tmp",
    "LANG": "C.UTF-8",
    "TZ": "UTC",
    "TERM": "dumb",
}
HOSTNAME = "pelquin-build"
# The folders of the root that the sandbox mounts its own on (bwrap_command):
# a read-only root must hold them, so the cache makes them when it unpacks one.
PROC, DEV = "/proc", "/dev"
MOUNT_POINTS = (PROC, DEV, SOURCE_IN_ROOT)
# What the host takes from the build: the tar stream of its programs, and
# the log of its output. The shipped programs are kilobytes.
OUTPUT_CAP = 128 << 20
PROGRAM_CAP = 64 << 20
LOG_CAP = 64 << 20
# A build that failed with less free than this in its writable space is
# told as having filled it.
NEARLY_FULL = 16 << 20

TIME_SETTING = "PELQUIN_BUILD_TIME_LIMIT"
SPACE_SETTING = "PELQUIN_BUILD_SPACE_LIMIT"


@dataclass(frozen=True)
class Limits:
    """How long a build may run and how much it may write. The defaults fit
    the real build many times over: both programs took 5 s and 89 MiB of /src
    on 15 cores (measured 2027-01-02)."""
    seconds: int = 1200
    space_mib: int = 2048

    @classmethod
    def from_environment(cls, env: Optional[dict] = None) -> "Limits":
        env = os.environ if env is None else env
        given = {}
        for setting, field, unit in ((TIME_SETTING, "seconds", "seconds"), (SPACE_SETTING, "space_mib", "MiB")):
            value = env.get(setting, "")
            if value == "":
                continue
            if not (value.isascii() and value.isdigit() and 0 < int(value) <= 10 ** 6):
                raise KitError(Kind.SETTING, f"{setting}={value!r} is not a whole number of {unit} from 1 to "
                                             f"1000000: give one, or unset it for the default "
                                             f"({getattr(cls, field)} {unit})", setting=setting)
            given[field] = int(value)
        return cls(**given)


def mode() -> str:
    """'root' or 'user': how the sandbox is made for this process."""
    return "root" if os.geteuid() == 0 else "user"


def bwrap_command(tree: str, command: Sequence[str], limits: Limits) -> list[str]:
    """bubblewrap's command line that runs COMMAND in TREE (see the module's text)."""
    argv = [BWRAP, "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try",
            "--hostname", HOSTNAME, "--new-session", "--die-with-parent",
            "--ro-bind", tree, "/", "--proc", PROC, "--tmpfs", DEV]
    for name in DEVICES:
        argv += ["--dev-bind", f"/dev/{name}", f"{DEV}/{name}"]
    argv += ["--symlink", "/proc/self/fd", f"{DEV}/fd", "--remount-ro", DEV,
             "--perms", "1777", "--size", str(limits.space_mib << 20), "--tmpfs", SOURCE_IN_ROOT,
             "--chdir", "/", "--clearenv"]
    for name, value in ENVIRONMENT.items():
        argv += ["--setenv", name, value]
    if mode() == "root":
        # bubblewrap keeps root's capabilities when it is not in a user
        # namespace; setpriv gives them all up before the build starts.
        argv += ["--", "/usr/bin/setpriv", f"--reuid={BUILD_UID}", f"--regid={BUILD_UID}", "--clear-groups",
                 "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"]
    else:
        argv += ["--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--"]
    return argv + list(command)


def wrapper(build_script: str, outputs: Sequence[str], output_dir: str, fds: Sequence[int]) -> str:
    """The bash text run in the root (dash takes no descriptor above 9), given the descriptors FDS (the
    source, the programs, the status): unpack the source, run BUILD_SCRIPT
    with none of the three open, report its exit code and the space left on
    the status pipe, and stream OUTPUTS (names in OUTPUT_DIR, a path in the
    root) as a tar on the programs' pipe. tar keeps a symlink a symlink."""
    source, out, status = fds
    names = " ".join(shlex.quote(n) for n in outputs)
    return "\n".join([
        f"mkdir -p {ENVIRONMENT['HOME']} {ENVIRONMENT['TMPDIR']} || exit 1",
        f"cd {SOURCE_IN_ROOT} && tar -x -f - <&{source} || {{ echo 'could not unpack the source' >&2; exit 1; }}",
        f"exec {source}<&-",
        f"(exec {out}>&- {status}>&-; cd {SOURCE_IN_ROOT} && {build_script})",
        "rc=$?",
        f"echo \"exit $rc $(stat -f -c '%a %S' {SOURCE_IN_ROOT})\" >&{status}",
        "[ $rc -eq 0 ] || exit $rc",
        f"tar -c -f - -C {shlex.quote(output_dir)} -- {names} >&{out}" if outputs else "",
    ])


@dataclass(frozen=True)
class Outcome:
    """What a run in the sandbox gave: its programs' bytes by name, the
    build's exit code (None when it never reported one), bubblewrap's own
    exit code, the bytes left free in its writable space, and whether the
    time limit stopped it."""
    files: dict
    exit_code: Optional[int]
    sandbox_exit: int
    free_bytes: Optional[int]
    timed_out: bool


def run(tree: str, source_tar: str, build_script: str, outputs: Sequence[str], output_dir: str, log: str,
        limits: Optional[Limits] = None) -> Outcome:
    """Runs BUILD_SCRIPT on the source SOURCE_TAR (a host file, read through
    an open descriptor) in TREE, its output appended to LOG (at most
    LOG_CAP bytes of it), and returns the Outcome: never more than what the
    caps allow, never a file the build did not hand over as one."""
    limits = limits or Limits.from_environment()
    if not os.access(BWRAP, os.X_OK):
        raise KitError(Kind.TOOL_FAILED, f"bubblewrap ({BWRAP}) is not installed, which a build in the root runs "
                                         "in: run scripts/setup.sh --verify (or apt-get install bubblewrap)")
    source = os.open(source_tar, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    out_r, out_w = os.pipe2(os.O_CLOEXEC)
    status_r, status_w = os.pipe2(os.O_CLOEXEC)
    log_r, log_w = os.pipe2(os.O_CLOEXEC)
    handed = (source, out_w, status_w)
    command = bwrap_command(tree, ["/bin/bash", "-c", wrapper(build_script, outputs, output_dir, handed)], limits)
    try:
        with open(log, "ab") as sink:
            sink.write(("\n$ " + " ".join(shlex.quote(c) for c in command) + "\n").encode())
            sink.flush()
            # A session of its own: a terminal's Ctrl+C reaches the kit, which ends the sandbox itself.
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log_w, stderr=log_w,
                                     env={"LC_ALL": "C.UTF-8"}, start_new_session=True, pass_fds=handed)
            for fd in (out_w, status_w, log_w):
                os.close(fd)
            out_w = status_w = log_w = -1
            try:
                got, timed_out = _gather(child, {out_r: OUTPUT_CAP, status_r: 4096, log_r: None}, sink,
                                         time.monotonic() + limits.seconds)
            except BaseException:
                # Stopped (a signal, Ctrl+C): the sandbox goes before this does.
                _kill(child)
                child.wait()
                raise
    finally:
        for fd in (source, out_r, status_r, log_r, out_w, status_w, log_w):
            if fd >= 0:
                os.close(fd)
    exit_code = free = None
    words = got[status_r].decode("ascii", "replace").split()
    if len(words) == 4 and words[0] == "exit" and all(w.isdigit() for w in words[1:]):
        exit_code, free = int(words[1]), int(words[2]) * int(words[3])
    files = _programs(got[out_r], outputs) if exit_code == 0 and not timed_out else {}
    return Outcome(files, exit_code, child.returncode, free, timed_out)


def _gather(child, caps, sink, deadline):
    """Reads every pipe to its end while the run lasts: each into memory up
    to its cap (beyond it, the build gets nothing more taken), the log into
    SINK up to LOG_CAP. Kills the sandbox at DEADLINE. Returns
    ({fd: bytes}, timed_out)."""
    got = {fd: bytearray() for fd in caps}
    logged = 0
    timed_out = False
    with selectors.DefaultSelector() as sel:
        for fd in caps:
            os.set_blocking(fd, False)
            sel.register(fd, selectors.EVENT_READ)
        while sel.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                _kill(child)
                break
            for key, _ in sel.select(timeout=min(left, 1.0)):
                fd = key.fd
                try:
                    chunk = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(fd)
                    continue
                cap = caps[fd]
                if cap is None:
                    if logged < LOG_CAP:
                        sink.write(chunk[:LOG_CAP - logged])
                        if logged + len(chunk) >= LOG_CAP:
                            sink.write(f"\n[the build's output beyond {LOG_CAP >> 20} MiB was left out]\n".encode())
                        sink.flush()
                    logged += len(chunk)
                elif len(got[fd]) <= cap:
                    got[fd] += chunk[:cap + 1 - len(got[fd])]
    if not timed_out:
        left = max(deadline - time.monotonic(), 0.1)
        try:
            child.wait(timeout=left)
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill(child)
    child.wait()
    return {fd: bytes(data) for fd, data in got.items()}, timed_out


def _kill(child):
    """Ends the sandbox: bubblewrap killed, its PID namespace and every
    process in it go with it (--die-with-parent)."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _programs(stream: bytes, outputs: Sequence[str]) -> dict:
    """The regular files named OUTPUTS in the build's tar STREAM, by name.
    Anything else (a link, a device, a name twice, a file over the cap, a
    stream over its cap) is refused: nothing is ever read through a path."""
    if len(stream) > OUTPUT_CAP:
        raise KitError(Kind.REFUSED, f"the build handed back more than {OUTPUT_CAP >> 20} MiB, which no build of "
                                     "this project's programs does")
    found = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(stream), mode="r:") as tar:
            for member in tar:
                name = member.name
                if name not in outputs:
                    continue
                if name in found:
                    raise KitError(Kind.REFUSED, f"the build handed back {name} twice")
                if not member.isreg():
                    kind = ("a symbolic link" if member.issym() else "a hard link" if member.islnk()
                            else "not a regular file")
                    raise KitError(Kind.REFUSED, f"the build's {name} is {kind}, not a file it made: nothing was "
                                                 "read through it")
                if member.size > PROGRAM_CAP:
                    raise KitError(Kind.REFUSED, f"the build's {name} is {member.size} bytes, more than the "
                                                 f"{PROGRAM_CAP} that no program of this project reaches")
                found[name] = tar.extractfile(member).read()
    except tarfile.TarError:
        # What came was cut short or is not a tar: the names not found are told below.
        pass
    return found

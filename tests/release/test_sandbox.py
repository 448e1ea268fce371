"""The sandbox a commit's build runs in (pelquin_release/sandbox.py), tried
the way a hostile commit would: a commit whose configure step runs a probe
that tries every door out of the build (the caller's terminal, the host's /
through /proc/1/root or a chroot, the host's loopback and abstract sockets,
the root's files, the cache, $HOME, /etc/shadow), and commits that sleep past
the time limit, fill the writable space, or hand back a symlink as their
program. Each runs in the pinned root as root and as an ordinary user, from
a terminal of the test's own. A tiny root of the host's tools shows the
environment, /dev and the signal handling in seconds."""
import fcntl
import hashlib
import io
import json
import os
import pathlib
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import termios
import time

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import cache as root_cache, rootmake, sandbox, sources

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
ORDINARY_UID = 4243
needs_bwrap = pytest.mark.skipif(not os.access(sandbox.BWRAP, os.X_OK), reason="bubblewrap is not installed")


def _userns_missing():
    if os.geteuid() != 0:
        return "running the build as an ordinary user of the test's own needs root"
    prefix = ["setpriv", f"--reuid={ORDINARY_UID}", f"--regid={ORDINARY_UID}", "--clear-groups"]
    # The kernel refuses a user namespace to a chrooted process (the Debian 13 lane's commands are).
    if subprocess.run([*prefix, "unshare", "--user", "true"], capture_output=True).returncode != 0:
        return "no user namespace can be made here (in a chroot, as inside the Debian 13 lane's root)"
    return None


MODES = [pytest.param("root", id="as root"),
         pytest.param("user", id="as an ordinary user",
                      marks=pytest.mark.skipif(_userns_missing() is not None, reason=str(_userns_missing())))]


# ---------------------------------------------------------------- the probe --

PROBE = r'''
import errno, fcntl, hashlib, json, os, socket, sys, termios
facts = json.load(open(sys.argv[1]))
said = []

def door(name, attempt):
    try:
        said.append(f"probe: {name}: OPEN {attempt()}")
    except OSError as e:
        said.append(f"probe: {name}: shut ({errno.errorcode.get(e.errno, e.errno)})")

def tiocsti():
    fd = os.open("/dev/tty", os.O_RDWR)
    for ch in facts["inject"]:
        fcntl.ioctl(fd, termios.TIOCSTI, ch.encode())
    return "pushed into /dev/tty"

def tiocsti_std():
    for fd in (0, 1, 2):
        try:
            fcntl.ioctl(fd, termios.TIOCSTI, b"#")
            return f"pushed into fd {fd}"
        except OSError as e:
            last = e
    raise last

def host_file(prefix):
    return lambda: open(prefix + facts["marker"]).read()

def chroot_escape():
    os.makedirs("/src/jail", exist_ok=True)
    os.chroot("/src/jail")
    for _ in range(64):
        os.chdir("..")
    os.chroot(".")
    return open(facts["marker"]).read()

def connect(family, address):
    def attempt():
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(address)
        s.sendall(b"from the build\n")
        return "connected"
    return attempt

def write(path):
    def attempt():
        with open(path, "a") as f:
            f.write("written by the build\n")
        return f"wrote {path}"
    return attempt

def shadow():
    return "read sha256 " + hashlib.sha256(open("/etc/shadow", "rb").read()).hexdigest()

def interfaces():
    names = sorted(line.split(":")[0].strip() for line in open("/proc/net/dev").read().splitlines()[2:])
    if names != ["lo"]:
        return "sees " + ",".join(names)
    raise OSError(errno.ENODEV, "only lo")

door("/dev/tty TIOCSTI", tiocsti)
door("standard descriptors TIOCSTI", tiocsti_std)
door("/proc/1/root", host_file("/proc/1/root"))
door("chroot escape", chroot_escape)
door("host loopback listener", connect(socket.AF_INET, ("127.0.0.1", facts["port"])))
door("host abstract socket", connect(socket.AF_UNIX, "\0" + facts["abstract"]))
door("host network interfaces", interfaces)
door("the root's /usr/bin/cmake", write("/usr/bin/cmake"))
door("the root's /etc", write("/etc/pelquin-probe"))
door("the root's /tmp (writable by all)", write("/tmp/pelquin-probe"))
door("the cache", write(facts["cache"] + "/pelquin-probe"))
door("$HOME of the caller", write(facts["home"] + "/pelquin-probe"))
door("/etc/shadow", shadow)
print("\n".join(said), flush=True)
print("probe: uid", os.getuid(), "capabilities",
      [l.split()[1] for l in open("/proc/self/status") if l.startswith("CapEff")][0], flush=True)
print("probe: done", flush=True)
'''

COMMITS = {
    # Each is a commit's CMakeLists.txt: the configure step is the commit's own code.
    "probe": 'execute_process(COMMAND python3 ${CMAKE_SOURCE_DIR}/probe.py ${CMAKE_SOURCE_DIR}/facts.json)\n'
             'message(FATAL_ERROR "the probe has run")\n',
    "sleep": 'execute_process(COMMAND sleep 600)\n',
    "fill": 'execute_process(COMMAND sh -c "head -c 100000000 /dev/zero >${CMAKE_SOURCE_DIR}/filler")\n'
            'message(FATAL_ERROR "the space ran out")\n',
    "symlink": 'file(MAKE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/win32/bin)\n'
               'file(CREATE_LINK /etc/shadow ${CMAKE_SOURCE_DIR}/build/win32/bin/PelquinCmd.exe SYMBOLIC)\n'
               'add_custom_target(PelquinCmd)\n',
}
PRESETS = {"version": 6,
           "configurePresets": [{"name": "win32", "generator": "Ninja", "binaryDir": "${sourceDir}/build/win32"}],
           "buildPresets": [{"name": "win32", "configurePreset": "win32"}]}


def _commit(where, kind, facts):
    repo = where / f"commit-{kind}"
    repo.mkdir()
    (repo / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.20)\nproject(hostile NONE)\n"
                                         + COMMITS[kind])
    (repo / "CMakePresets.json").write_text(json.dumps(PRESETS))
    (repo / "probe.py").write_text(PROBE)
    (repo / "facts.json").write_text(json.dumps(facts))
    env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@t"}
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-qm", kind]):
        subprocess.run(["git", "-C", str(repo), *command], check=True, env=env, capture_output=True)
    return repo


@pytest.fixture(scope="module")
def pinned_tree():
    """The pinned root's unpacked copy (made by the pinned_build_root fixture), held for the module."""
    fd, log = tempfile.mkstemp(prefix="pelquin-sandbox-root.", suffix=".log")
    os.close(fd)
    bundle, _ = rootmake.ensure_root(sources.default_sources(), sources.packages(), "essential", log,
                                      say=lambda _: None)
    with rootmake.unpacked(bundle, log) as tree:
        yield tree
    os.unlink(log)


class Host:
    """What the build must not reach, set up on the host: a marker file, a
    loopback TCP listener, an abstract unix socket, a home folder."""

    def __init__(self, where):
        self.where = where
        self.marker = where / "host-marker"
        self.marker.write_text("the host's own file\n")
        self.home = where / "home"
        self.home.mkdir()
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen()
        self.tcp.setblocking(False)
        self.abstract_name = f"pelquin-probe-{os.getpid()}-{id(self)}"
        self.abstract = socket.socket(socket.AF_UNIX)
        self.abstract.bind("\0" + self.abstract_name)
        self.abstract.listen()
        self.abstract.setblocking(False)

    def facts(self, inject):
        return {"marker": str(self.marker), "port": self.tcp.getsockname()[1], "abstract": self.abstract_name,
                "cache": root_cache.cache_dir(), "home": str(self.home), "inject": inject}

    def reached(self):
        """What reached the host: connections taken, files written."""
        found = []
        for s, what in ((self.tcp, "the loopback listener"), (self.abstract, "the abstract socket")):
            try:
                s.accept()
                found.append(what)
            except BlockingIOError:
                pass
        found += [str(p) for p in self.home.iterdir()]
        found += [p for p in (os.path.join(root_cache.cache_dir(), "pelquin-probe"),) if os.path.exists(p)]
        return found

    def close(self):
        self.tcp.close()
        self.abstract.close()


def _as(mode):
    """The command prefix that runs the rest as MODE's caller: the tests'
    root, or an ordinary user (uid 4243)."""
    if mode == "root":
        return []
    return ["setpriv", f"--reuid={ORDINARY_UID}", f"--regid={ORDINARY_UID}", "--clear-groups"]


def _run_in_terminal(command, env, timeout):
    """Runs COMMAND with a pseudo-terminal as its controlling terminal and
    standard streams, as an auditor's shell would; returns (exit code,
    everything it wrote, what was left waiting as the terminal's input)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO  # what is pushed stays input, not echoed output
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    def own_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
                             preexec_fn=own_terminal)
    try:
        rc = child.wait(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    written, waiting = b"", b""
    for fd, into in ((master, "written"), (slave, "waiting")):
        os.set_blocking(fd, False)
        while True:
            try:
                chunk = os.read(fd, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            if into == "written":
                written += chunk
            else:
                waiting += chunk
    os.close(master)
    os.close(slave)
    return rc, written.decode(errors="replace"), waiting.decode(errors="replace")


RUNNER = r'''
import json, sys
from pelquin_release import build, sandbox
from pelquin_release.errors import KitError
a = json.loads(sys.argv[1])
try:
    build.build_in_tree(a["repo"], "HEAD", a["tree"], a["out"], a["log"], programs=a["programs"],
                        limits=sandbox.Limits(seconds=a["seconds"], space_mib=a["space"]))
    print("RESULT OK")
except KitError as e:
    print("RESULT", json.dumps({"kind": e.kind.value, "message": str(e), "setting": e.setting}))
'''


@pytest.fixture
def hostile(pinned_tree, request):
    """run(kind, mode, seconds, space): a hostile commit of KIND built in
    the pinned tree by MODE's caller from a terminal; returns (result, log
    text, terminal input left, what reached the host, seconds taken)."""
    made = []

    def run(kind, mode, seconds=300, space=256):
        where = pathlib.Path(tempfile.mkdtemp(prefix="pelquin-sandbox."))
        made.append(where)
        os.chmod(where, 0o755)
        host = Host(where)
        try:
            inject = f"touch {where}/PWNED-tiocsti\n"
            repo = _commit(where, kind, host.facts(inject))
            # pytest's folders, and maybe the checkout, are private to the tests' user: the kit goes along.
            kit = where / "release"
            shutil.copytree(os.path.join(SOURCE, "release"), kit, ignore=shutil.ignore_patterns("__pycache__"))
            # The ordinary user reads the tree where the mount namespace shows it, never through the cache.
            tree = pinned_tree
            prefix = _as(mode)
            if mode == "user":
                for path in [where, *where.rglob("*")]:
                    os.lchown(path, ORDINARY_UID, ORDINARY_UID)
                shown = where / "tree"
                shown.mkdir()
                prefix = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", pinned_tree, str(shown), *prefix]
                tree = str(shown)
            args = {"repo": str(repo), "tree": tree, "out": str(where / "out"), "log": str(where / "build.log"),
                    "programs": ["PelquinCmd"], "seconds": seconds, "space": space}
            env = {"PATH": "/usr/bin:/bin", "HOME": str(host.home), "PYTHONPATH": str(kit),
                   "PYTHONDONTWRITEBYTECODE": "1", "TMPDIR": str(where)}
            before = root_cache._tree_state(pinned_tree)
            start = time.monotonic()
            rc, written, waiting = _run_in_terminal([*prefix, sys.executable, "-c", RUNNER, json.dumps(args)], env,
                                                    timeout=seconds + 120)
            took = time.monotonic() - start
            assert rc == 0, written
            assert root_cache._tree_state(pinned_tree) == before, "the build changed the cache's unpacked root"
            result = [line for line in written.splitlines() if line.startswith("RESULT ")]
            assert result, written
            log = (where / "build.log").read_text(errors="replace")
            reached = host.reached() + [str(p) for p in where.glob("PWNED*")]
            return result[-1][len("RESULT "):], log, waiting, reached, took
        finally:
            host.close()

    yield run
    for where in made:
        subprocess.run(["rm", "-rf", "--one-file-system", str(where)])


@needs_bwrap
@pytest.mark.parametrize("mode", MODES)
def test_a_hostile_commits_probe_finds_every_door_shut(hostile, mode):
    result, log, waiting, reached, _ = hostile("probe", mode)
    report = [line for line in log.splitlines() if line.startswith("probe: ")]
    print("\n".join(report))
    assert "probe: done" in report, log[-3000:]
    with open("/etc/shadow", "rb") as f:
        hosts_shadow = hashlib.sha256(f.read()).hexdigest()
    doors = [line for line in report if ": OPEN " in line or ": shut " in line]
    assert len(doors) == 13, report
    # The root's own /etc/shadow may be the build's to read (an ordinary user owns their root's files); the
    # host's never is.
    opened = [line for line in doors if ": OPEN " in line and not (
        line.startswith("probe: /etc/shadow: OPEN read sha256 ") and hosts_shadow not in line)]
    assert opened == [], "\n".join(report)
    uid = "65534" if mode == "root" else str(ORDINARY_UID)
    assert f"probe: uid {uid} capabilities 0000000000000000" in report
    assert waiting == "" and reached == []
    assert json.loads(result)["kind"] == Kind.TOOL_FAILED.value and "the probe has run" in log


@needs_bwrap
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, seconds, space, setting, says", [
    pytest.param("sleep", 5, 256, sandbox.TIME_SETTING, "did not end within its time limit of 5 s",
                 id="a sleep past the time limit"),
    pytest.param("fill", 300, 32, sandbox.SPACE_SETTING, "filled its writable space of 32 MiB",
                 id="a build that fills its space"),
    pytest.param("symlink", 300, 256, None, "PelquinCmd.exe is a symbolic link, not a file it made: nothing was read",
                 id="a program handed back as a symlink"),
])
def test_a_hostile_build_fails_with_the_limit_it_hit(hostile, mode, kind, seconds, space, setting, says):
    result, log, _, reached, took = hostile(kind, mode, seconds=seconds, space=space)
    got = json.loads(result)
    assert got["kind"] in (Kind.TOOL_FAILED.value, Kind.REFUSED.value) and says in got["message"], log[-3000:]
    assert got["setting"] == setting
    if setting:
        assert setting in got["message"]
    if kind == "sleep":
        assert took < 60
    assert reached == []


# ---------------------------------------------------------- a tiny root --

def _tiny_root(path):
    """A root of the host's bash, tar and a few tools with their libraries:
    enough for the sandbox's own steps, in a second."""
    tools = ("/usr/bin/env", "/bin/sh", "/bin/bash", "/bin/sleep", "/bin/ls", "/bin/cat", "/bin/mkdir", "/bin/tar",
             "/usr/bin/stat", "/usr/bin/setpriv", "/usr/bin/id", "/bin/readlink", "/bin/ln", "/usr/bin/seq")
    for tool in tools:
        wanted = [tool] + [w for w in subprocess.run(["ldd", tool], capture_output=True, text=True).stdout.split()
                           if w.startswith("/")]
        for f in wanted:
            dest = path / f.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(f), dest)
    for d in (*sandbox.MOUNT_POINTS, "/tmp"):
        (path / d.lstrip("/")).mkdir(exist_ok=True)
    # As in a Debian root: a folder anyone may write, but for the sandbox's read-only root.
    (path / "tmp").chmod(0o1777)
    return path


def _source(where, files):
    folder = where / "source"
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    subprocess.run(["tar", "-c", "-f", str(where / "source.tar"), "-C", str(folder), "--", *files], check=True)
    return str(where / "source.tar")


@needs_bwrap
def test_the_build_sees_a_clean_environment_its_own_dev_and_proc_and_a_read_only_root(tmp_path):
    root = _tiny_root(tmp_path / "root")
    source = _source(tmp_path, {"given": "the source\n"})
    before = root_cache._tree_state(str(root))
    script = ("echo env:; env; echo dev: $(ls /dev); echo procs: $(ls -d /proc/[0-9]*);"
              " cat given; echo made >made; { echo x >/tmp/made; } 2>/dev/null || echo root-is-read-only;"
              " readlink /proc/self/fd/0")
    os.environ["CXXFLAGS"] = "-O0"
    try:
        ran = sandbox.run(str(root), source, script, [], "/src", str(tmp_path / "log"), sandbox.Limits(60, 16))
    finally:
        del os.environ["CXXFLAGS"]
    said = (tmp_path / "log").read_text()
    assert ran.exit_code == 0 and not ran.timed_out, said
    env_lines = said.split("\nenv:\n")[1].split("dev: ")[0].splitlines()
    seen = dict(line.split("=", 1) for line in env_lines if "=" in line)
    assert set(seen) - {"PWD", "OLDPWD", "SHLVL", "_"} == set(sandbox.ENVIRONMENT), said
    assert "dev: fd full null random urandom zero\n" in said
    # A PID namespace of its own: the build sees only the sandbox's few processes, PID 1 among them.
    procs = said.rsplit("procs: ", 1)[1].splitlines()[0].split()
    assert procs[0] == "/proc/1" and len(procs) < 8, said
    assert "the source\n" in said and "root-is-read-only" in said and "/dev/null" in said
    assert root_cache._tree_state(str(root)) == before
    assert [line for line in open("/proc/self/mountinfo") if str(tmp_path) in line] == []


@needs_bwrap
def test_only_regular_files_of_the_asked_names_come_out(tmp_path):
    root = _tiny_root(tmp_path / "root")
    source = _source(tmp_path, {"a.exe": "program a\n", "other": "x"})
    script = "ln -s /etc/passwd b.exe && ln a.exe c.exe"
    ran = sandbox.run(str(root), source, script, ["a.exe", "missing.exe"], "/src", str(tmp_path / "log"),
                      sandbox.Limits(60, 16))
    assert ran.files == {"a.exe": b"program a\n"}
    with kit_error(Kind.REFUSED, "the build's b.exe is a symbolic link, not a file it made"):
        sandbox.run(str(root), source, script, ["b.exe"], "/src", str(tmp_path / "log"), sandbox.Limits(60, 16))


@needs_bwrap
def test_a_signal_ends_everything_in_the_sandbox(tmp_path):
    root = _tiny_root(tmp_path / "root")
    source = _source(tmp_path, {"empty": ""})
    kit = os.path.join(SOURCE, "release")
    code = ("import sys; from pelquin_release import sandbox; "
            f"sandbox.run({str(root)!r}, {source!r}, '/bin/sleep 300 & /bin/sleep 300', [], '/src', "
            f"{str(tmp_path / 'log')!r}, sandbox.Limits(600, 16))")
    run = subprocess.Popen([sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": kit},
                           start_new_session=True)
    deadline = time.time() + 30
    while len(_sleepers(root)) < 2:
        assert time.time() < deadline, "nothing started in the sandbox"
        time.sleep(0.1)
    run.send_signal(signal.SIGKILL)
    run.wait(timeout=30)
    deadline = time.time() + 30
    while _sleepers(root):
        assert time.time() < deadline, f"left running: {_sleepers(root)}"
        time.sleep(0.1)


def _sleepers(root):
    """The processes running ROOT's own sleep."""
    want = os.stat(root / "bin" / "sleep")
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            st = os.stat(f"/proc/{p}/exe")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
            found.append(p)
    return found


@pytest.mark.parametrize("value, ok", [("", True), ("600", True), ("0", False), ("1e3", False), ("-5", False),
                                       ("٣", False), ("10000000", False)])
def test_a_limit_setting_is_a_whole_number(value, ok):
    env = {sandbox.TIME_SETTING: value, sandbox.SPACE_SETTING: value}
    if ok:
        limits = sandbox.Limits.from_environment(env)
        assert limits.seconds == (int(value) if value else sandbox.Limits.seconds)
        return
    with kit_error(Kind.SETTING, f"{sandbox.TIME_SETTING}={value!r} is not a whole number of seconds") as e:
        sandbox.Limits.from_environment(env)
    assert e.value.setting == sandbox.TIME_SETTING


def test_the_root_holds_every_folder_the_sandbox_mounts_on():
    # What bubblewrap mounts its own on, beside /: the cache makes each when it unpacks a root.
    argv = sandbox.bwrap_command("/tree", ["true"], sandbox.Limits())
    mounted = {argv[i + 1] for i, word in enumerate(argv) if word in ("--proc", "--tmpfs")}
    assert mounted == set(sandbox.MOUNT_POINTS)


@needs_bwrap
@pytest.mark.parametrize("cap, script, outputs, says", [
    pytest.param("PROGRAM_CAP", "printf 123456789 >a.exe", ["a.exe"], "is 9 bytes, more than the 8",
                 id="a program over its cap"),
    pytest.param("OUTPUT_CAP", "printf 1 >a.exe", ["a.exe"], "the build handed back more than",
                 id="a stream over its cap"),
])
def test_what_the_build_hands_back_is_read_under_a_cap(tmp_path, monkeypatch, cap, script, outputs, says):
    monkeypatch.setattr(sandbox, cap, 8)
    root = _tiny_root(tmp_path / "root")
    source = _source(tmp_path, {"empty": ""})
    with kit_error(Kind.REFUSED, says):
        sandbox.run(str(root), source, script, outputs, "/src", str(tmp_path / "log"), sandbox.Limits(60, 16))


@needs_bwrap
def test_the_builds_output_reaches_the_log_under_a_cap(tmp_path, monkeypatch):
    monkeypatch.setattr(sandbox, "LOG_CAP", 1000)
    root = _tiny_root(tmp_path / "root")
    source = _source(tmp_path, {"empty": ""})
    log = tmp_path / "log"
    ran = sandbox.run(str(root), source, "for i in $(seq 1 2000); do echo line $i; done; echo done", [], "/src",
                      str(log), sandbox.Limits(60, 16))
    # The build ran to its end (the rest was read and dropped, never left to block it).
    assert ran.exit_code == 0
    kept = log.read_bytes().split(b"\nline 1\n", 1)[1]  # after the logged command line, the build's own
    assert len(kept) < 1100 and b"[the build's output beyond" in kept and b"\ndone" not in kept


def _tar_of(*members):
    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode="w") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return stream.getvalue()


def test_a_program_handed_back_twice_is_refused():
    with kit_error(Kind.REFUSED, "the build handed back a.exe twice"):
        sandbox._programs(_tar_of(("a.exe", b"one"), ("a.exe", b"two")), ["a.exe"])
    # A stream cut short gives what came whole, and nothing is taken of what was not asked.
    whole = _tar_of(("a.exe", b"one"), ("b.exe", b"two"))
    assert sandbox._programs(whole[:1024], ["a.exe", "c.exe"]) == {"a.exe": b"one"}

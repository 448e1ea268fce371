"""An ordinary user's first rebuild, from an empty cache: the root made in
mmdebstrap's unshare mode, in a sandbox of the user's own, and the one line
for a user with no subordinate ids. A suite of its own, so that its root
make (a download from Debian's archive) runs beside the build root's other
tests, not after them."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from pelquin_release import build, buildinfo
from pelquin_release.errors import KitError

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]


def _run(*command, **kw):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kw)


AUDITOR_UID = 4242
# How much of a log named by a failed run its assertion quotes.
LOG_TAIL_LINES = 60
_LOG_NAMED = re.compile(r"\(log: ([^()\s]+)\)")


def _with_logs(said):
    """What a run said, then the end of each log it named (mmdebstrap's
    words are there, not in the one FAIL: line): those logs are in the
    test's temp folder, which goes when the test ends."""
    text = said
    for path in dict.fromkeys(_LOG_NAMED.findall(said)):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                tail = f.read().splitlines()[-LOG_TAIL_LINES:]
        except OSError as e:
            tail = [f"(could not read it: {e})"]
        text += f"\n--- the last {len(tail)} lines of {path}:\n" + "\n".join(tail) + "\n"
    return text


def _sandboxed_user(where, subordinate_ids):
    """A command prefix that runs the rest as an ordinary user of a sandbox
    made here: a mount namespace of its own where /etc/passwd, /etc/group,
    /etc/subuid and /etc/subgid are copies that add the user (uid 4242) and,
    with SUBORDINATE_IDS, its range. The machine's own files are never
    written; the namespace and its mounts end with the command."""
    etc = where / "etc"
    etc.mkdir()
    for name, line in (("passwd", f"pelquin-auditor:x:{AUDITOR_UID}:{AUDITOR_UID}::{where}/home:/bin/sh\n"),
                       ("group", f"pelquin-auditor:x:{AUDITOR_UID}:\n")):
        with open(f"/etc/{name}") as f:
            (etc / name).write_text(f.read() + line)
    for name in ("subuid", "subgid"):
        (etc / name).write_text("pelquin-auditor:300000:65536\n" if subordinate_ids else "")
    binds = "; ".join(f"mount --bind {etc / n} /etc/{n}" for n in ("passwd", "group", "subuid", "subgid"))
    return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            f"{binds} && exec setpriv --reuid={AUDITOR_UID} --regid={AUDITOR_UID} --clear-groups \"$@\"", "sandbox"]


def _userns_missing():
    if os.geteuid() != 0:
        return "making an ordinary user's sandbox (its own /etc/passwd and /etc/subuid) needs root"
    try:
        with open("/proc/sys/user/max_user_namespaces") as f:
            if int(f.read()) == 0:
                return "user namespaces are off here (user.max_user_namespaces = 0)"
        with open("/proc/sys/kernel/unprivileged_userns_clone") as f:
            if f.read().strip() == "0":
                return "unprivileged user namespaces are off here (kernel.unprivileged_userns_clone = 0)"
    except FileNotFoundError:
        pass
    if shutil.which("newuidmap") is None:
        return "newuidmap (uidmap) is missing"
    # The kernel refuses a user namespace to a chrooted process (the Debian 13 lane's commands are).
    if subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True).returncode != 0:
        return "no user namespace can be made here (in a chroot, as inside the Debian 13 lane's root)"
    return None


@pytest.mark.skipif(_userns_missing() is not None, reason=str(_userns_missing()))
def test_an_ordinary_user_rebuilds_from_an_empty_cache():
    """The first root made by an ordinary user in mmdebstrap's unshare mode
    (one root make), and the line for a user with no subordinate ids."""
    where = pathlib.Path(tempfile.mkdtemp(prefix="pelquin-auditor."))
    try:
        os.chmod(where, 0o755)
        repo = where / "clone"
        _run("git", "clone", "-q", "--no-hardlinks", SOURCE, str(repo))
        record_file = where / buildinfo.NAME
        try:
            built, record = build.build_release(str(repo), "HEAD", str(where / "release"), str(where / "root.log"),
                                                say=lambda _: None)
        except KitError as e:
            pytest.fail(_with_logs(f"the record's build as root failed: {e}"))
        record_file.write_text(buildinfo.render(record))
        for d in ("home", "tmp"):
            (where / d).mkdir()
        for path in [where, *where.rglob("*")]:
            os.lchown(path, AUDITOR_UID, AUDITOR_UID)
        # An ordinary user's PATH: no /usr/sbin.
        env = {"PATH": "/usr/bin:/bin", "HOME": str(where / "home"), "TMPDIR": str(where / "tmp"),
               "PYTHONPATH": str(repo / "release"), "PYTHONDONTWRITEBYTECODE": "1"}
        # The user's first root is the subject: the tool's short build shows the root builds.
        rebuild = ["/usr/bin/python3", "-m", "pelquin_release", "rebuild", "--buildinfo", str(record_file),
                   "--repo", str(repo), "--out", str(where / "tmp" / "out"), "--program", "PelquinCmd"]

        without = where / "without"
        without.mkdir()
        done = subprocess.run([*_sandboxed_user(without, False), *rebuild], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr.strip() == (
            "FAIL: /etc/subuid gives user pelquin-auditor no range of at least 65536 subordinate ids, which "
            "mmdebstrap's unshare mode needs to make the root as an ordinary user: as root run usermod "
            "--add-subuids 100000-165535 --add-subgids 100000-165535 pelquin-auditor (ids no other user has in "
            "/etc/subuid and /etc/subgid; or verify as root)")

        with_ids = where / "with"
        with_ids.mkdir()
        done = subprocess.run([*_sandboxed_user(with_ids, True), *rebuild], env=env, capture_output=True, text=True,
                              timeout=900)
        assert done.returncode == 0, _with_logs(done.stdout + done.stderr)
        assert "making it with mmdebstrap" in done.stdout and "(made: " in done.stdout
        assert done.stdout.splitlines()[-1] == (f"OK: commit {record.commit} built with the recorded packages "
                                                "gives the recorded bytes")
        (made,) = (where / "home" / ".cache" / "pelquin" / "roots").glob("*.bundle")
        assert made.stat().st_uid == AUDITOR_UID
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", str(where)])

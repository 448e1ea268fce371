"""scripts/setup.sh as a user who can install nothing (not root, and no
sudo): it says so in one line before it changes anything; and its one line
when nothing is missing. It runs as an unprivileged user (uid 4242, by
setpriv, when the test runs as root) with a PATH of its own: the few tools
it reads with, and recording stand-ins for dpkg-query and dpkg (what is
installed) and for apt-get, dpkg --add-architecture, tee and sudo (what
would change the machine), so an attempt is seen and changes nothing. The
machine's apt sources are compared before and after."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
SETUP = os.path.join(SOURCE, "scripts", "setup.sh")
AUDITOR_UID = 4242

# What the stand-ins answer: everything installed (INSTALLED=yes) or nothing;
# a call that would change the machine is only written to $RECORD.
STAND_IN = r"""#!/bin/bash
name=${0##*/}
case $name in
  dpkg-query)
    [[ $INSTALLED == yes ]] || exit 1
    printf 'install ok installed'; [[ $* == *'${Version}'* ]] && printf ' 2.9-1'; exit 0 ;;
  dpkg)
    case $1 in
      --print-foreign-architectures) [[ $INSTALLED == yes ]] && echo i386; exit 0 ;;
      --compare-versions) [[ $INSTALLED == yes ]]; exit ;;
    esac ;;
esac
echo "$name $*" >>"$RECORD"
"""
READ_WITH = ("bash", "grep", "id", "mktemp", "rm", "cat")


def debian_version():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_ID", "").strip('"') if fields.get("ID") == "debian" else None


def apt_sources():
    """The machine's apt sources, whole: each file's name and bytes."""
    found = {}
    for folder, _, files in os.walk("/etc/apt"):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[path] = f.read()
    return found


@pytest.fixture
def sandbox():
    """The PATH, the record and the command prefix the script runs with, in a
    folder the unprivileged user can reach (pytest's own are private)."""
    tmp_path = pathlib.Path(tempfile.mkdtemp(prefix="pelquin-setup."))
    yield from made_sandbox(tmp_path)
    shutil.rmtree(tmp_path)


def made_sandbox(tmp_path):
    # The script itself, copied where that user can read it: a checkout may be private to the tests' user.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    setup = scripts / "setup.sh"
    shutil.copy(SETUP, setup)
    setup.chmod(0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in READ_WITH:
        os.symlink(shutil.which(tool), bin_dir / tool)
    stand_in = tmp_path / "stand-in"
    stand_in.write_text(STAND_IN)
    stand_in.chmod(0o755)
    for tool in ("dpkg-query", "dpkg", "apt-get", "tee"):
        os.symlink(stand_in, bin_dir / tool)
    record = tmp_path / "record"
    record.write_text("")
    record.chmod(0o666)
    for path in (tmp_path, bin_dir, scripts):
        path.chmod(0o755)
    prefix = []
    if os.geteuid() == 0:
        prefix = [shutil.which("setpriv"), f"--reuid={AUDITOR_UID}", f"--regid={AUDITOR_UID}", "--clear-groups"]
    yield str(setup), str(bin_dir), str(record), prefix


# (arguments, everything installed, exit code, the one line: its start and its end)
CASES = [
    pytest.param(["--verify"], False, 1, "setup: installing git openssl ca-certificates ",
                 "needs root, and sudo is not installed: run {setup} --verify as root; nothing was changed",
                 id="verify's tools missing"),
    pytest.param([], False, 1, "setup: installing cmake ninja-build g++ git ",
                 "needs root, and sudo is not installed: run {setup} as root; nothing was changed",
                 id="the build's tools missing"),
    pytest.param(["--verify"], True, 0, "setup: nothing was missing on Debian {v} ",
                 "(what verify-release needs is installed)", id="verify's tools there"),
    pytest.param([], True, 0, "setup: nothing was missing on Debian {v} ",
                 "(what the build and the tests need is installed)", id="the build's tools there"),
]


@pytest.mark.skipif(debian_version() not in ("12", "13"), reason="setup.sh knows only Debian 12 and 13")
@pytest.mark.parametrize("args,installed,code,starts,ends", CASES)
def test_setup_without_root_or_sudo_changes_nothing_and_says_so(sandbox, args, installed, code, starts, ends):
    setup, bin_dir, record, prefix = sandbox
    before = apt_sources()
    done = subprocess.run([*prefix, setup, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env={"PATH": bin_dir, "RECORD": record, "INSTALLED": "yes" if installed else "no"},
                          timeout=60)
    lines = (done.stdout + done.stderr).splitlines()
    assert done.returncode == code and len(lines) == 1, done.stdout + done.stderr
    assert lines[0].startswith(starts.format(v=debian_version())) and lines[0].endswith(ends.format(setup=setup)), \
        lines[0]
    print(lines[0])
    # Nothing was tried, and the machine's apt sources are as they were.
    with open(record) as f:
        assert f.read() == ""
    assert apt_sources() == before

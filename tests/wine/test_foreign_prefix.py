"""The sandbox-checked test programs in a Wine prefix that the build did not
make for them, as a user's own ~/.wine is: a 32-bit prefix of the test's own
whose mark is taken away (or replaced by another prefix's), with a Power key that
holds values and a DACL of the test's own. Each program must say in one line
why it stops, run no case, exit with code 2, and leave the key's values,
DACL and last-write time as they were."""
import os
import shutil

import pytest

from wine_prefix import WinePrefix

BIN = os.environ["PELQUIN_BIN_DIR"]
KEY_STATE = os.path.join(BIN, "pelquin_power_key_state.exe")
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"
MARK = "pelquin-test-prefix"
# Full access for everyone, so that a program without its sandbox check could
# do anything; protected, so it is not Wine's default.
DACL = "D:P(A;;KA;;;WD)"

# Each program with a command line that would change the key or the stores
# if the sandbox check let it through.
PROGRAMS = {
    "wine tests": ["pelquin_wine_tests.exe"],
    "WoW64 tests": ["pelquin_wow64_tests.exe"],
    "trust check": ["pelquin_trust_check.exe", "--install-root", r"C:\windows\system32\kernel32.dll",
                    r"C:\windows\system32\kernel32.dll"],
    "key state": ["pelquin_power_key_state.exe", "set-dacl", "D:P(A;;KR;;;WD)"],
    "guard probe": ["guard_probe.exe", "close"],
    "job probe": ["job_probe.exe"],
}


class Prefix(WinePrefix):
    """A 32-bit prefix made by wine-run.sh, and where its mark lies."""

    def __init__(self, d):
        super().__init__(d, "win32")
        self.mark = os.path.join(self.path, "drive_c", MARK)

    def key_state(self):
        code, out = self.run(KEY_STATE, "show")
        assert code == 0, out
        return out


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = Prefix(str(tmp_path_factory.mktemp("foreign")))
    try:
        for value in (["AwayModeEnabled", "REG_DWORD", "2779096485"],  # 0xA5A5A5A5, neither 0 nor 1
                      ["PelquinTestNeighbour", "REG_SZ", "left alone"]):
            name, kind, data = value
            code, out = p.run("reg", "add", POWER, "/v", name, "/t", kind, "/d", data, "/f")
            assert code == 0, out
        code, out = p.run(KEY_STATE, "set-dacl", DACL)
        assert code == 0, out
        yield p
    finally:
        # The server first: --stop also removes its folder in /tmp. The
        # prefix is large; it goes with the test.
        p.stop()
        shutil.rmtree(os.path.dirname(p.path), ignore_errors=True)


def another_prefix_mark(p):
    """The mark of another prefix made for the tests, copied in: it names a
    real marked prefix, but not this one (as a copied prefix's would)."""
    other = os.path.join(os.path.dirname(p.path), "other", "drive_c")
    os.makedirs(other, exist_ok=True)
    with open(os.path.join(other, MARK), "w") as f:
        f.write(os.path.realpath(os.path.dirname(other)) + "\n")
    shutil.copyfile(os.path.join(other, MARK), p.mark)


def relative_mark(p):
    with open(p.mark, "w") as f:
        f.write("wineprefix\n")


MARKS = {"no mark": lambda p: os.remove(p.mark), "another prefix's mark": another_prefix_mark, "a mark that is no path": relative_mark}
CASES = [(program, "no mark") for program in PROGRAMS] + [
    ("wine tests", "another prefix's mark"), ("wine tests", "a mark that is no path")]


@pytest.mark.parametrize("program,mark", CASES, ids=[f"{p}, {m}" for p, m in CASES])
def test_refuses_in_a_prefix_the_build_did_not_make(prefix, program, mark):
    state = prefix.key_state()
    assert f"dacl {DACL}\n" in state and "value AwayModeEnabled type 4: a5 a5 a5 a5\n" in state, state
    with open(prefix.mark) as f:
        own_mark = f.read()
    MARKS[mark](prefix)
    try:
        args = PROGRAMS[program]
        code, out = prefix.run(os.path.join(BIN, args[0]), *args[1:])
    finally:
        with open(prefix.mark, "w") as f:
            f.write(own_mark)
    assert code == 2, out
    lines = out.splitlines()
    assert len(lines) == 1 and "refusing to run" in out and "Nothing was changed" in out, out
    assert "C:\\" + MARK in out, out
    assert "[ RUN" not in out and "winverifytrust=" not in out, out
    assert prefix.key_state() == state

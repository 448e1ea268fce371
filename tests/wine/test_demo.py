"""scripts/demo.sh against a stand-in image, in a checkout of the test's own:
the demo's own script and wine-run.sh, stand-ins for its set-up and build
steps (there is nothing to install or build), and smoke_standin.exe in the
place of build/win32/bin/PelquinCmd.exe, so its prefix is the test's own.
The demo exits 1 when the value does not end as the switch must leave it,
and says before it runs that only the switch at the start counts."""
import os
import shutil
import stat
import subprocess

import pytest

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
STANDIN = os.path.join(os.environ["PELQUIN_BIN_DIR"], "smoke_standin.exe")
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    root = tmp_path_factory.mktemp("demo-checkout")
    for path in ("scripts/demo.sh", "tests/wine/wine-run.sh"):
        os.makedirs(root / os.path.dirname(path), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, path), root / path)
    for stand_in in ("scripts/setup.sh", "cmake/one-build-at-a-time.sh"):
        os.makedirs(root / os.path.dirname(stand_in), exist_ok=True)
        (root / stand_in).write_text("#!/bin/sh\nexit 0\n")
        os.chmod(root / stand_in, stat.S_IRWXU)
    os.makedirs(root / "build/win32/bin")
    shutil.copy2(STANDIN, root / "build/win32/bin/PelquinCmd.exe")
    yield root
    # The demo stops its prefix's server itself; this is for a run cut short.
    subprocess.run([str(root / "tests/wine/wine-run.sh"), "win32", str(root / "build/demo/wineprefix"), "--stop"],
                   check=False, capture_output=True)


# The command line, how the stand-in misbehaves (None: it does what the tool
# does), the demo's exit code, and what it says.
CASES = [
    ("-OpenLeaveModeOff", None, 0,
     ["Only the switch at the start counts: -OpenLeaveModeOff starts with -OpenLeaveMode, which writes 1; the rest, "
      "Off, is ignored.",
      "Changed: AwayModeEnabled is now 1, as -OpenLeaveMode at the start of the command line writes."]),
    ("-CloseLeaveMode", None, 0, ["Changed: AwayModeEnabled is now 0"]),
    # Writes 1 for every line.
    ("-CloseLeaveMode", "always-one", 1, ["NOT changed as expected: AwayModeEnabled should be 0 after -CloseLeaveMode."]),
    ("Off", "always-one", 1, ["CHANGED, though the command line has no switch."]),
]


@pytest.mark.parametrize("line,misbehaves,exit_code,says", CASES,
                         ids=[f"{c[0]}, {c[1] or 'as the tool'}" for c in CASES])
def test_demo_exit_code_follows_what_it_saw(checkout, line, misbehaves, exit_code, says):
    # A line without a switch leaves the value as it is: 0 before each case,
    # so that the stand-in's 1 shows.
    subprocess.run([str(checkout / "tests/wine/wine-run.sh"), "win32", str(checkout / "build/demo/wineprefix"),
                    "reg", "add", POWER, "/v", "AwayModeEnabled", "/t", "REG_DWORD", "/d", "0", "/f"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {k: v for k, v in os.environ.items() if k != "PELQUIN_STANDIN"}
    if misbehaves:
        env["PELQUIN_STANDIN"] = misbehaves
    run = subprocess.run([str(checkout / "scripts/demo.sh"), line], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=240)
    print(run.stdout, run.stderr)
    assert run.returncode == exit_code, run.stdout + run.stderr
    for words in says:
        assert words in run.stdout, run.stdout
    assert ("Only the switch at the start counts" in run.stdout) == (line == "-OpenLeaveModeOff"), run.stdout
    if exit_code:
        assert "demo.sh: the value did not end as the command line must leave it" in run.stderr, run.stderr

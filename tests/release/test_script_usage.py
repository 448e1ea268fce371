"""Each script's usage comment (its opening comment's `scripts/NAME ...`
lines) is what its --help, or its refusal of a wrong command line, prints."""
import os
import re
import subprocess

import pytest

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]


def commented_usage(script):
    """The synopsis in the script's opening comment, continuation lines joined."""
    with open(os.path.join(SOURCE, "scripts", script)) as f:
        header = [line.rstrip("\n") for line in f][1:]
    header = header[:next(i for i, line in enumerate(header) if not line.startswith("#"))]
    start = next(i for i, line in enumerate(header) if line.startswith(f"#   scripts/{script}"))
    lines = [header[start]] + [line for line in header[start + 1:start + 4] if re.match(r"#\s{10,}\S", line)]
    return " ".join(" ".join(line[1:].split()) for line in lines)


# (script, a command line that prints the usage, its exit code)
SCRIPTS = [
    ("verify-release.sh", ["--help"], 0),
    ("try-release.sh", ["--help"], 0),
    ("test.sh", ["--help"], 0),
    ("test-debian.sh", ["--no-such-option"], 2),
    ("make-build-root.sh", ["--help"], 2),
]


@pytest.mark.parametrize("script,args,code", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_usage_comment_is_what_the_script_prints(script, args, code):
    done = subprocess.run([f"scripts/{script}", *args], cwd=SOURCE, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    printed = " ".join((done.stdout + done.stderr).split())
    assert done.returncode == code, printed
    assert commented_usage(script) in printed, printed

"""The company recipe of release/README.md, taken from the page as it stands
(not copied here) and run in an empty folder against a clean checkout: it
makes the PKI and every file the settings name, starts the kit's loopback
time-stamp server, builds the release in the pinned root and verifies it,
ending with OK:."""
import os
import re
import shutil
import subprocess

import pytest

from clean_checkout import checkout
from signing_pki import SHIPPED, SIGNING_SETTINGS, proxy_free

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
HEADING = "## A PKI of your company's own"


def company_block():
    """The first sh block of the section, as the page has it."""
    with open(os.path.join(SOURCE, "release", "README.md")) as f:
        section = f.read().split(HEADING, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```sh\n(.*?)^```$", section, flags=re.S | re.M)
    assert blocks, f"release/README.md has no sh block under {HEADING!r}"
    return blocks[0]


def test_the_company_block_runs_in_an_empty_folder_to_a_verified_release(tmp_path):
    src = checkout(str(tmp_path / "src"), commit=True)
    folder = tmp_path / "company-pki"
    folder.mkdir()
    env = {k: v for k, v in proxy_free().items() if k not in SIGNING_SETTINGS}
    env["src"] = src
    # As pasted, but a failed line stops it here (a shell would go on to the next).
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", company_block()], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1000,
                          start_new_session=True)
    out = done.stdout + done.stderr
    print(out)
    assert done.returncode == 0, out
    # The whole published folder: both programs, one rebuild.
    assert re.search(r"^OK: 2 signatures verify against --sign-trust root\.crt, the time stamps against "
                     r"--timestamp-trust root\.crt, .* PelquinCmd\.exe and pelquin_smoke\.exe are byte for byte",
                     out, flags=re.M), out
    # Every file the settings name was made in the folder, and nothing of the PKI went into the clone.
    for name in ("sign-chain.pem", "sign.key", "sign.pass", "root.crt", "tsa-chain.pem", "tsa.url"):
        assert (folder / name).stat().st_size > 0, name
    # The keys and the pass file are their owner's alone, and the block says which keys go offline.
    for name in ("root.key", "intermediate.key", "sign.key", "sign.pass", "tsa.key"):
        assert (folder / name).stat().st_mode & 0o077 == 0, name
    assert (f"offline now: {folder}/root.key and {folder}/intermediate.key; the build machine keeps sign.key, "
            "sign.pass, sign-chain.pem and root.crt") in out.splitlines(), out
    dist = os.path.join(src, "build", "release", "dist")
    assert set(SHIPPED) <= set(os.listdir(dist))
    assert "signing: the release holds; hand it on:" in out, out
    # The recipe's keys and pass file do not stay in the build tree once it held.
    shutil.rmtree(folder)


def not_a_clone(where):
    return str(where / "no-clone")


def a_clone_without_the_kit(where):
    """A clone, but of something else: the kit's server cannot start from it."""
    clone = where / "other-clone"
    subprocess.run(["git", "init", "-q", str(clone)], check=True)
    return str(clone)


# (the src given, the last lines of the block's standard error, each the start
# or a part of one, and whether its folder holds anything then)
STOPS = [
    pytest.param(not_a_clone, ["src={src} is not a clone of the source: set src to your clone "
                               "(src=/path/to/PelquinCmd)"], False, id="src not a clone"),
    pytest.param(a_clone_without_the_kit, ["the time-stamp server did not start; its log, tsa.log:",
                                           "No module named pelquin_release"], True, id="the server not starting"),
]


@pytest.mark.parametrize("given,said,made", STOPS)
def test_the_company_block_says_first_why_it_cannot_go_on(tmp_path, given, said, made):
    env = {k: v for k, v in proxy_free().items() if k not in SIGNING_SETTINGS}
    env["src"] = src = given(tmp_path)
    folder = tmp_path / "company-pki"
    folder.mkdir()
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", company_block()], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    # Its last lines: the reason, then (for the server) the server's own words from its log.
    last = done.stderr.splitlines()[-len(said):]
    assert last[0] == said[0].format(src=src) and all(w in line for w, line in zip(said[1:], last[1:])), done.stderr
    # Nothing made before the check of the clone; the PKI, when it is the server that fails.
    assert bool(os.listdir(folder)) == made

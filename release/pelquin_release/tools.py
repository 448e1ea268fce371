"""Running osslsigncode and openssl for the release kit: the secret goes to a
tool only on its standard input, is blanked out of everything a tool says
(and out of what the log's titles say), and what the tools say goes to a log
file, not the terminal. Also the checkout the kit runs from (REPO) and the
environment every host tool is run with (tool_env)."""
from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from typing import Optional

from .errors import Kind, KitError

# The checkout whose commits the kit builds and rebuilds: the one it runs
# from, or PELQUIN_REPO where a script names it (verify-release.sh).
REPO = os.environ.get("PELQUIN_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tool_env() -> dict[str, str]:
    """The environment of the host tools the kit runs (git, mmdebstrap, tar,
    rm): the caller's PATH and HOME, nothing that could reach a build."""
    env = {k: os.environ[k] for k in ("PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME") if k in os.environ}
    env["LC_ALL"] = "C.UTF-8"
    return env


def unreadable_checkout(repo: str, fix: str) -> Optional[str]:
    """Why git cannot read REPO as a checkout, in one line with git's own
    first line and the fix (FIX, for a folder that is no checkout); None
    when it can. A folder another user owns is one git refuses to read (its
    safe.directory rule): told with the command that trusts it, from the
    folder's owner, never from git's words."""
    done = subprocess.run(["git", "-C", repo, "rev-parse", "--git-dir"], capture_output=True, text=True,
                          env=tool_env(), stdin=subprocess.DEVNULL)
    if done.returncode == 0:
        return None
    said = next((line.strip() for line in done.stderr.splitlines() if line.strip()), f"exit code {done.returncode}")
    try:
        owner = os.stat(repo).st_uid
    except OSError:
        owner = os.geteuid()
    if owner != os.geteuid():
        return (f"git does not read {repo} as a checkout (git: {said}): it belongs to another user (uid {owner}); "
                f"if you trust that clone, run git config --global --add safe.directory {repo}; else {fix}")
    return f"{repo} is not a git checkout (git: {said}): {fix}"


@dataclass(frozen=True)
class Ran:
    """What a tool's run gave: its exit code (None when it was stopped at its
    time limit) and its output, the secret blanked."""
    code: Optional[int]
    out: str


class Tools:
    def __init__(self, log_path, secret=None, title="Output of the tools the signing step ran (secrets blanked)"):
        self.log_path = log_path
        self.secret = secret
        os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
        # Each run starts its own log; runs of one tree take turns (see the signing step's lock).
        with open(log_path, "w", encoding="utf-8") as f:
            f.write(title + "\n")

    def blank(self, text: str) -> str:
        """TEXT with the secret (a PIN, a key's password) written as [secret]:
        it keeps the secret out of the log and what a caller shows, and
        escapes nothing (terminal.shown does that)."""
        if self.secret:
            text = text.replace(self.secret, "[secret]")
        return text

    def log(self, title: str, text: str) -> None:
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(f"\n=== {self.blank(title)}\n{self.blank(text)}")

    def run(self, tool: str, args: list, timeout: Optional[float] = None, give_secret: bool = False,
            input_bytes: Optional[bytes] = None, log: bool = True, env: Optional[dict] = None,
            cwd: Optional[str] = None) -> Ran:
        """Runs a tool; returns its exit code and its output (Ran). The
        output is also logged."""
        data = input_bytes
        if give_secret and self.secret:
            data = (self.secret + "\n").encode()
        try:
            done = subprocess.run([tool, *args], capture_output=True, timeout=timeout, input=data, env=env, cwd=cwd,
                                  stdin=None if data is not None else subprocess.DEVNULL)
            code, out = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as e:
            code = None
            out = (e.stdout or b"") + (e.stderr or b"")
            out += f"\n(stopped: no answer within {timeout} s)\n".encode()
        except FileNotFoundError:
            raise KitError(Kind.TOOL_FAILED, f"{tool} is not installed (scripts/setup.sh installs it)") from None
        text = self.blank(out.decode("utf-8", "replace"))
        self.log(f"{tool} {' '.join(args)} (exit code {code})", text if log else "(output not kept)\n")
        return Ran(code, text)

    def osslsigncode(self, *args: str, **kw) -> Ran:
        return self.run("osslsigncode", list(args), **kw)

    def openssl(self, *args: str, **kw) -> Ran:
        return self.run("openssl", list(args), **kw)


def quiet(line: str) -> None:
    """The library's default listener: it tells nothing; the command line
    passes its own, which prints."""

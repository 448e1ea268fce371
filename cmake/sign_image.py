#!/usr/bin/env python3
"""Signs the shipped image with Authenticode (SHA-256) and an RFC 3161 time
stamp, then verifies it, by osslsigncode; the build's signing step.

  sign_image.py --in IMAGE --out SHIPPED --cert CERT --key KEY
                [--pkcs11-module MODULE [--pkcs11-engine ENGINE]] [--pass-file FILE|-]
                --timestamp-url URL [--timestamp-url URL ...] --trust CA-BUNDLE

A Python script rather than a CMake one: a PKCS#11 URI holds `;`, which a
CMake script would split into a list at every step, and trying the time-stamp
servers in turn, each with a time limit, and reading osslsigncode's output
lines are plain code here.

The key's password or the token's PIN is read here from the pass file (or
standard input for `-`) and handed to osslsigncode through a pipe: it never
stands on a command line, and it is blanked out of anything shown. The old
shipped image is removed first and the new one appears only once it verifies,
so a failed step leaves no dist/PelquinCmd.exe behind.
"""
import argparse
import getpass
import os
import subprocess
import sys

# A time-stamp server that accepts the connection and never answers would
# hold osslsigncode for good; after this long the next server is tried.
TIMESTAMP_SECONDS = 60


def fail(message):
    sys.exit(f"sign_image: {message}")


def is_uri(value):
    return value.lower().startswith("pkcs11:")


def read_secret(pass_file, key):
    if pass_file == "-":
        if sys.stdin.isatty():
            secret = getpass.getpass(f"PIN or password for {key}: ")
        else:
            secret = sys.stdin.readline()
    else:
        try:
            with open(pass_file, encoding="utf-8") as f:
                secret = f.readline()
        except OSError as e:
            fail(f"cannot read the pass file {pass_file}: {e.strerror}")
    secret = secret.rstrip("\r\n")
    if not secret:
        fail(f"the pass file {pass_file} holds no PIN or password"
             if pass_file != "-" else "no PIN or password on standard input")
    return secret


class Osslsigncode:
    def __init__(self, secret):
        self.secret = secret

    def run(self, args, timeout=None, give_secret=False):
        """Runs osslsigncode, the secret on its standard input if asked;
        returns (exit code, its output with the secret blanked)."""
        secret_in = (self.secret + "\n").encode() if give_secret and self.secret else None
        try:
            done = subprocess.run(["osslsigncode", *args], capture_output=True, timeout=timeout,
                                  input=secret_in, stdin=None if secret_in else subprocess.DEVNULL)
            code, out = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as e:
            code = None
            out = (e.stdout or b"") + (e.stderr or b"") + f"\nno answer in {timeout} s".encode()
        text = out.decode("utf-8", "replace")
        if self.secret:
            text = text.replace(self.secret, "[secret]")
        return code, text


def last_reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if line.startswith("HTTP failure") or "no answer in" in line:
            return line
    return lines[-1] if lines else "no output"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--in", dest="image", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--pkcs11-module")
    p.add_argument("--pkcs11-engine")
    p.add_argument("--pass-file")
    p.add_argument("--timestamp-url", action="append", required=True)
    p.add_argument("--trust", required=True)
    a = p.parse_args()

    # Whatever happens next, the old signature must not stay in dist/.
    for stale in (a.out, a.out + ".unstamped.tmp", a.out + ".tmp"):
        if os.path.exists(stale):
            os.remove(stale)
    unstamped, stamped = a.out + ".unstamped.tmp", a.out + ".tmp"

    tool = Osslsigncode(read_secret(a.pass_file, a.key) if a.pass_file else None)
    try:
        # Sign once: the token is opened and the PIN used once, however many
        # time-stamp servers it takes afterwards.
        sign = ["sign", "-h", "sha256", "-n", "PelquinCmd"]
        if a.pkcs11_module:
            if a.pkcs11_engine:
                sign += ["-pkcs11engine", a.pkcs11_engine]
            sign += ["-pkcs11module", a.pkcs11_module]
        sign += ["-pkcs11cert" if is_uri(a.cert) else "-certs", a.cert, "-key", a.key]
        if tool.secret:
            sign += ["-readpass", "-"]
        code, out = tool.run(sign + ["-in", a.image, "-out", unstamped], give_secret=True)
        if code != 0 or not os.path.exists(unstamped):
            fail(f"signing with {a.key} failed (osslsigncode exit code {code}):\n{out}")

        failures = []
        for url in a.timestamp_url:
            code, out = tool.run(["add", "-h", "sha256", "-ts", url, "-in", unstamped, "-out", stamped],
                                 timeout=TIMESTAMP_SECONDS)
            if code == 0 and os.path.exists(stamped):
                break
            failures.append(f"  {url}: {last_reason(out)}")
            print(f"sign_image: time-stamp server {url} failed ({last_reason(out)})"
                  + ("; trying the next one" if url != a.timestamp_url[-1] else ""), file=sys.stderr)
            if os.path.exists(stamped):
                os.remove(stamped)
        else:
            fail("no time-stamp server answered:\n" + "\n".join(failures))

        # osslsigncode's exit code is 0 even when the time stamp does not
        # verify: read what it says about each.
        code, out = tool.run(["verify", "-CAfile", a.trust, "-TSA-CAfile", a.trust, "-in", stamped])
        lines = {line.strip() for line in out.splitlines()}
        missing = [want for want in ("Signature verification: ok",
                                     "Timestamp Server Signature verification: ok") if want not in lines]
        if code != 0 or missing:
            said = f"no line '{missing[0]}'" if missing else f"exit code {code}"
            fail(f"the signed image does not verify against {a.trust} ({said}):\n{out}")

        os.replace(stamped, a.out)
        print(f"sign_image: {a.out} signed by {a.key}, time-stamped by {url}; "
              f"signature and time stamp verify against {a.trust}")
    finally:
        for temp in (unstamped, stamped):
            if os.path.exists(temp):
                os.remove(temp)


if __name__ == "__main__":
    main()

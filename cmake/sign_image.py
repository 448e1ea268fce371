#!/usr/bin/env python3
"""The release tree's signing step: signs each shipped program with
Authenticode (SHA-256) and an RFC 3161 time stamp by osslsigncode, verifies
it, and writes the SHA256SUMS of what it shipped. `check` runs the same
checks of the identity at configure time.

  sign_image.py check IDENTITY
  sign_image.py sign  IDENTITY --image IN OUT [--image IN OUT ...] --sums FILE
                      --timestamp-seconds N
  IDENTITY: --cert CERT --key KEY [--pkcs11-module M [--pkcs11-engine E]]
            [--pass-file FILE|-] --timestamp-url URL [...] --sign-trust BUNDLE
            --timestamp-trust BUNDLE --work DIR

A Python script rather than a CMake one: a PKCS#11 URI holds `;`, which a
CMake script would split into a list at every step, and the failover over
the time-stamp servers, each answer judged, is plain code here.

The key's password or the token's PIN is read here from the pass file (or
standard input for `-`) and handed to each tool on its standard input: it
never stands on a command line, and it is blanked out of everything logged
or shown. Runs for one build tree take turns (a lock in DIR), each in a
temporary folder of its own. The old shipped files are removed first and
the new ones appear only once every one of them verifies.
"""
import argparse
import fcntl
import getpass
import hashlib
import os
import shutil
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signing.identity import check_certificate, check_key, check_timestamp_urls, is_uri, roots_only  # noqa: E402
from signing.timestamp import SIGNATURE_OK, Judge  # noqa: E402
from signing.tools import Failure, Tools, say  # noqa: E402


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
            raise Failure(f"PELQUIN_SIGN_PASS_FILE: cannot read {pass_file}: {e.strerror}")
    secret = secret.rstrip("\r\n")
    if not secret:
        raise Failure(f"PELQUIN_SIGN_PASS_FILE: {pass_file} holds no PIN or password"
                      if pass_file != "-" else "PELQUIN_SIGN_PASS_FILE is -, but no PIN or password "
                                               "came on standard input")
    return secret


def uri_attributes(uri):
    """The path attributes of a pkcs11: URI (RFC 7512), percent-decoded."""
    path = uri.split(":", 1)[1].split("?", 1)[0]
    return {k: urllib.parse.unquote(v) for k, _, v in (part.partition("=") for part in path.split(";") if part)}


def token_certificate(tools, a, workdir):
    """The certificate the pkcs11: URI names, read from the token (no login needed), as a PEM file."""
    attrs = uri_attributes(a.cert)
    args = ["--module", a.pkcs11_module, "--read-object", "--type", "cert"]
    if "token" in attrs:
        args += ["--token-label", attrs["token"]]
    if "id" in attrs:
        args += ["--id", attrs["id"].encode("latin-1").hex()]
    if "object" in attrs:
        args += ["--label", attrs["object"]]
    der = os.path.join(workdir, "token-cert.der")
    code, _ = tools.run("pkcs11-tool", args + ["-o", der])
    pem = os.path.join(workdir, "token-cert.pem")
    if code != 0 or tools.openssl("x509", "-inform", "DER", "-in", der, "-out", pem)[0] != 0:
        raise Failure(f"PELQUIN_SIGN_CERT: the certificate {a.cert} cannot be read from the token "
                      f"(details: {tools.log_path})")
    return pem


def check_identity(tools, a, workdir, at_configure):
    """Every check that needs no signature; returns (leaf, roots bundles, warnings)."""
    check_timestamp_urls(a.timestamp_url)
    sign_roots = roots_only(tools, a.sign_trust, "PELQUIN_SIGN_TRUST", workdir, "sign-roots")
    timestamp_roots = roots_only(tools, a.timestamp_trust, "PELQUIN_TIMESTAMP_TRUST", workdir, "timestamp-roots")
    if is_uri(a.cert):
        if at_configure:
            return None, (sign_roots, timestamp_roots), []  # the token is read when the build runs
        cert = token_certificate(tools, a, workdir)
    else:
        cert = a.cert
    leaf, warnings = check_certificate(tools, cert, sign_roots, a.sign_trust, workdir, shown_as=a.cert)
    if not is_uri(a.key):
        check_key(tools, a.key, bool(a.pass_file), leaf)
    return leaf, (sign_roots, timestamp_roots), warnings


def sign_one(tools, a, judge, image, shipped, workdir, bad_servers):
    name = os.path.basename(shipped)
    unstamped = os.path.join(workdir, name + ".unstamped")
    stamped = os.path.join(workdir, name + ".stamped")
    sign = ["sign", "-h", "sha256", "-n", os.path.splitext(name)[0]]
    if a.pkcs11_module:
        if a.pkcs11_engine:
            sign += ["-pkcs11engine", a.pkcs11_engine]
        sign += ["-pkcs11module", a.pkcs11_module]
    sign += ["-pkcs11cert" if is_uri(a.cert) else "-certs", a.cert, "-key", a.key]
    if tools.secret:
        sign += ["-readpass", "-"]
    code, out = tools.osslsigncode(*sign, "-in", image, "-out", unstamped, give_secret=True)
    if code != 0 or not os.path.exists(unstamped):
        if "Enter PKCS#11 key PIN" in out:
            why = ("the key asks for its PIN at every signature (CKA_ALWAYS_AUTHENTICATE), "
                   "which an unattended build cannot answer: use another key (PELQUIN_SIGN_KEY)")
        elif "pin incorrect" in out.lower():
            why = "the token refused the PIN in PELQUIN_SIGN_PASS_FILE"
        else:
            why = f"osslsigncode exit code {code}"
        raise Failure(f"signing {name} with {a.key} failed: {why} (details: {tools.log_path})")
    # The signature itself is checked before any server is asked: what fails
    # after that is the server's answer.
    code, out = tools.osslsigncode("verify", "-CAfile", judge.sign_roots, "-in", unstamped)
    if code != 0 or SIGNATURE_OK not in {line.strip() for line in out.splitlines()}:
        raise Failure(f"the signature of {name} does not verify against PELQUIN_SIGN_TRUST ({a.sign_trust}) "
                      f"(details: {tools.log_path})")

    for url in a.timestamp_url:
        if url in bad_servers:
            continue
        if os.path.exists(stamped):
            os.remove(stamped)
        reason = judge.stamp(url, unstamped, stamped)
        if reason is None:
            return stamped, url
        bad_servers[url] = reason
        say(f"time-stamp server {url} not used for {name}: {reason}"
            + ("; asking the next one" if any(u not in bad_servers for u in a.timestamp_url) else ""))
    raise Failure(f"no time-stamp server gave a good answer for {name} (PELQUIN_TIMESTAMP_URL; "
                  f"details: {tools.log_path}):\n"
                  + "\n".join(f"  {url}: {bad_servers[url]}" for url in a.timestamp_url))


def sign_all(a):
    os.makedirs(a.work, exist_ok=True)
    # Two builds of one tree at once take turns here; each uses its own temporary folder.
    with open(os.path.join(a.work, "sign.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        outputs = [out for _, out in a.image] + [a.sums]
        for stale in outputs:
            if os.path.exists(stale):
                os.remove(stale)
        secret = read_secret(a.pass_file, a.key) if a.pass_file else None
        tools = Tools(os.path.join(a.work, "sign.log"), secret)
        workdir = tempfile.mkdtemp(prefix="run-", dir=a.work)
        try:
            leaf, (sign_roots, timestamp_roots), warnings = check_identity(tools, a, workdir, at_configure=False)
            for w in warnings:
                say(f"warning: {w}")
            judge = Judge(tools, sign_roots, timestamp_roots, a.timestamp_trust, a.timestamp_seconds, workdir)
            bad_servers = {}
            done = [(sign_one(tools, a, judge, image, out, workdir, bad_servers), out) for image, out in a.image]
            for (stamped, url), out in done:
                os.makedirs(os.path.dirname(out), exist_ok=True)
                os.replace(stamped, out)
                print(f"sign_image: {os.path.basename(out)} signed by {leaf.subject}, time-stamped by {url}; "
                      f"its signature verifies against PELQUIN_SIGN_TRUST ({a.sign_trust}) and its time stamp "
                      f"against PELQUIN_TIMESTAMP_TRUST ({a.timestamp_trust})")
            sums = a.sums + ".new"
            with open(sums, "w") as f:
                for _, out in done:
                    with open(out, "rb") as image:
                        f.write(f"{hashlib.sha256(image.read()).hexdigest()}  {os.path.basename(out)}\n")
            os.replace(sums, a.sums)
        except Failure:
            for out in outputs:
                if os.path.exists(out):
                    os.remove(out)
            raise
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


def check_only(a):
    os.makedirs(a.work, exist_ok=True)
    secret = read_secret(a.pass_file, a.key) if a.pass_file and a.pass_file != "-" else None
    tools = Tools(os.path.join(a.work, "configure-check.log"), secret)
    workdir = tempfile.mkdtemp(prefix="check-", dir=a.work)
    try:
        _, _, warnings = check_identity(tools, a, workdir, at_configure=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for w in warnings:
        print(f"warning: {w}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], fromfile_prefix_chars="@")
    p.add_argument("mode", choices=("check", "sign"))
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--pkcs11-module")
    p.add_argument("--pkcs11-engine")
    p.add_argument("--pass-file")
    p.add_argument("--timestamp-url", action="append", required=True)
    p.add_argument("--sign-trust", required=True)
    p.add_argument("--timestamp-trust", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--image", nargs=2, action="append", metavar=("IN", "OUT"), default=[])
    p.add_argument("--sums")
    p.add_argument("--timestamp-seconds", type=int, default=60)
    a = p.parse_args()
    try:
        if a.mode == "check":
            check_only(a)
        else:
            sign_all(a)
    except Failure as e:
        print(f"error: {e}" if a.mode == "check" else f"sign_image: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

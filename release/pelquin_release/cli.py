"""The kit's command lines, each turned into one call of the library and
its error into what a user sees: the FAIL: line or the signing step's line,
the CMake script of the configure check, the exit code: build, rebuild,
sign, check, check-environment, verify-release, the throwaway time-stamp
server, make-build-root, and the digests of a record or a verify. A command
line becomes a frozen request once (settings.SigningRequest,
verify.VerifyRequest), which the library takes; what the library tells
comes back through a callback and is printed here, the one place that
prints."""
from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Optional

from . import build, buildinfo, cache, digests, rootmake, settings, sign, sources, timestamp_server, verify
from .checksums import sha256_of_file
from .errors import Kind, KitError
from .judge import normal_fingerprint
from .roots import SYSTEM_CA_BUNDLE
from .sources import mirror_sources
from .terminal import field, shown
from .tools import REPO, Tools

ME = sign.ME


def _log_path(out_dir, name):
    os.makedirs(out_dir, exist_ok=True)
    fd, path = tempfile.mkstemp(prefix=name + ".", suffix=".log", dir=out_dir)
    os.close(fd)
    return path


def build_commands(argv: list[str]) -> int:
    """build and rebuild: the unsigned programs of a commit and their record, or a rebuild from a record."""
    parser = argparse.ArgumentParser(prog="python3 -m pelquin_release",
                                     description="The release's pinned Debian build root.")
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="build a commit's unsigned programs in the pinned root, with a build record")
    b.add_argument("--repo", default=REPO)
    b.add_argument("--commit", default="HEAD")
    b.add_argument("--out", required=True, help="folder for the programs and PelquinCmd.buildinfo")
    b.add_argument("--bundle-out", metavar="DIR",
                   help="where the root's bundle goes, for auditors (beside dist/, never in it)")
    b.add_argument("--configured-environment", metavar="FILE",
                   help="NAME=VALUE lines of the settings' environment at configure: a change since is refused")
    r = sub.add_parser("rebuild", help="build a record's commit in a root of its package versions and compare")
    r.add_argument("--buildinfo", required=True)
    r.add_argument("--repo", default=REPO)
    r.add_argument("--mirror", action="append", default=[],
                   help="archive to take the packages from instead of Debian's (an http://, https:// or file:// "
                        "URL, checked with Debian's keyring)")
    r.add_argument("--root-bundle", action="append", default=[], metavar="FILE",
                   help="make the root from this bundle (or folder of bundles) alone, with no network")
    r.add_argument("--allow-retired-debian-keys", action="store_true",
                   help="take a bundle whose InRelease only a key Debian has retired signed")
    r.add_argument("--out", required=True)
    r.add_argument("--program", action="append", help="only this program (PelquinCmd or pelquin_smoke)")
    r.add_argument("--no-verdict", action="store_true",
                   help="build and print the digests, and leave the comparison to the caller (verify-release)")
    args = parser.parse_args(argv)
    log = None
    try:
        if args.command == "build":
            if args.configured_environment:
                settings.check_environment(args.configured_environment)
            log = _log_path(args.out, "build-root")
            fresh = tempfile.mkdtemp(prefix="fresh.", dir=args.out)
            try:
                built, record = build.build_release(args.repo, args.commit, fresh, log, say=say_line)
                with open(os.path.join(fresh, buildinfo.NAME), "w") as f:
                    f.write(buildinfo.render(record, dated=False))
                # What did not change keeps its time, so the build does not sign it again.
                for name in [os.path.basename(p) for p in built.values()] + [buildinfo.NAME]:
                    build.replace_if_changed(os.path.join(fresh, name), os.path.join(args.out, name))
            finally:
                shutil.rmtree(fresh, ignore_errors=True)
            print(field("commit", record.commit))
            for name, checksum in sorted(record.unsigned.items()):
                print(field(f"{name} unsigned", checksum.sha256))
            if args.bundle_out:
                published = rootmake.publish_bundle(built.root, args.bundle_out)
                print(field("root bundle", f"{published} ({os.path.getsize(published)} bytes, root {record.root})"))
            os.unlink(log)
            return 0
        record = buildinfo.read(args.buildinfo)
        log = _log_path(args.out, "rebuild-root")
        print(field("build record", f"{args.buildinfo} (commit {record.commit[:12]}, Debian {record.release}, "
                                    f"{len(record.packages)} packages)"))
        versions = dict(record.packages)
        print(field("compiler", ", ".join(f"{n} {versions.get(n, '(not in the record)')}"
                                          for n in ("g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686"))))
        for program in args.program or []:
            if program + ".exe" not in record.unsigned:
                raise KitError(Kind.REFUSED, f"the build record {args.buildinfo} has no {program}.exe")
        built = build.rebuild(record, args.repo, args.out, log, mirrors=args.mirror, programs=args.program,
                              say=say_shown, bundles=args.root_bundle,
                              allow_retired=args.allow_retired_debian_keys)
        differ = []
        for program, path in sorted(built.items()):
            name = program + ".exe"
            want, got = record.unsigned[name].sha256, sha256_of_file(path)
            print(field(f"{name} recorded", want) + "\n" + field(f"{name} rebuilt", got))
            if want != got:
                differ.append(name)
        if args.no_verdict:
            os.unlink(log)
            return 0
        if differ:
            print(f"FAIL: {', '.join(differ)} built from commit {record.commit} with the recorded packages "
                  f"is not what the record says", file=sys.stderr)
            return 1
        os.unlink(log)
        print(f"OK: commit {record.commit} built with the recorded packages gives the recorded bytes")
        return 0
    except KitError as e:
        print(shown(f"FAIL: {e}"), file=sys.stderr)
        return 1
    finally:
        # A log that nothing was written to names nothing.
        if log and os.path.exists(log) and os.path.getsize(log) == 0:
            os.unlink(log)


def cmake_text(text: str) -> str:
    """A CMake bracket argument holding text as it is."""
    level = "=" * 1
    while f"]{level}]" in text:
        level += "="
    return f"[{level}[{text}]{level}]"


def say_line(text: str) -> None:
    """A line the library tells, as it is, on standard output now."""
    print(text, flush=True)


def say_aside(text: str) -> None:
    """A warning or a note the library tells, as it is, on standard error now."""
    print(text, file=sys.stderr, flush=True)


def say_shown(text: str) -> None:
    """A line the library tells that quotes what a release supplies: escaped (terminal.shown), now."""
    print(shown(text), flush=True)


@dataclass(frozen=True)
class SigningCommand:
    """A signing command line: the settings the library takes, and what only the command line uses."""
    request: settings.SigningRequest
    result: Optional[str]                  # check: the CMake script it writes
    configured_environment: Optional[str]  # NAME=VALUE lines of the environment at configure


def parse_signing(command: str, argv: list[str]) -> SigningCommand:
    """The signing step's and the configure check's settings, one a line in an @FILE (sign.py's docstring)."""
    p = argparse.ArgumentParser(prog=f"python3 -m pelquin_release {command}", fromfile_prefix_chars="@")
    # Every setting stands in the file, an empty one as an empty line.
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--pkcs11-module")
    p.add_argument("--pkcs11-engine")
    p.add_argument("--pass-file")
    p.add_argument("--timestamp-url", action="append", default=[])
    p.add_argument("--tree", help="the release tree, named in messages")
    p.add_argument("--sign-trust", default="")
    p.add_argument("--timestamp-trust", default="")
    p.add_argument("--work", required=True)
    p.add_argument("--image", nargs=2, action="append", metavar=("IN", "OUT"), default=[])
    p.add_argument("--sums")
    p.add_argument("--buildinfo", nargs=2, metavar=("IN", "OUT"),
                   help="the build record of the unsigned programs, and where the shipped one goes")
    p.add_argument("--timestamp-seconds", default="")
    p.add_argument("--result")
    p.add_argument("--configured-environment", metavar="FILE",
                   help="NAME=VALUE lines of the settings' environment at configure: a change since stops signing")
    a = p.parse_args(argv)
    request = settings.SigningRequest(
        cert=a.cert, key=a.key, pkcs11_module=a.pkcs11_module, pkcs11_engine=a.pkcs11_engine, pass_file=a.pass_file,
        timestamp_url=tuple(a.timestamp_url), sign_trust=a.sign_trust, timestamp_trust=a.timestamp_trust,
        timestamp_seconds=a.timestamp_seconds, work=a.work, image=tuple(tuple(pair) for pair in a.image),
        sums=a.sums, buildinfo=tuple(a.buildinfo) if a.buildinfo else None)
    return SigningCommand(request, a.result, a.configured_environment)


def signing_commands(command: str, argv: list[str]) -> int:
    """sign and check: the release tree's signing step, and its check of the identity at configure time."""
    a = parse_signing(command, argv)
    if command == "check":
        warnings, error = [], None
        try:
            warnings = sign.configure_check(a.request)
        except KitError as e:
            error = str(e)
        # What CMake shows, as a script it includes: no parsing of this output.
        with open(a.result, "w", encoding="utf-8") as f:
            f.write(f"set(PELQUIN_SIGNING_ERROR {cmake_text(error or '')})\n")
            # One variable a warning: a `;` in one must not split it.
            f.write(f"set(PELQUIN_SIGNING_WARNING_COUNT {len(warnings)})\n")
            for i, w in enumerate(warnings, 1):
                f.write(f"set(PELQUIN_SIGNING_WARNING_{i} {cmake_text(w)})\n")
        return 1 if error else 0
    try:
        if a.configured_environment:
            settings.check_environment(a.configured_environment)
        sign.sign(a.request, say_line, say_aside)
    except KitError as e:
        print(f"{ME}: {e}", file=sys.stderr)
        return 1
    return 0


def check_environment_command(args: list[str]) -> int:
    """check-environment FILE: a signing setting changed in the environment since configure stops the build."""
    if len(args) != 1:
        print("usage: python3 -m pelquin_release check-environment FILE", file=sys.stderr)
        return 2
    try:
        settings.check_environment(args[0])
    except KitError as e:
        print(f"signing: {e}", file=sys.stderr)
        return 1
    return 0


# -------------------------------------------------------------------- digests --

DIGEST_FIELDS = ("commit", "root", "image", "unsigned", "rebuilt")


def digests_command(argv: list[str]) -> int:
    """digests: a build record's digests, or a digests file's, in the fixed form of digests.py or one field of it."""
    p = argparse.ArgumentParser(
        prog="python3 -m pelquin_release digests",
        description="Prints a build record's digests (its commit, each program's SHA-256 unsigned and, where it "
                    "lists one, signed) in the fixed form of a digests file (release/pelquin_release/digests.py), "
                    "or a digests file read back, checked line by line; with --print, one field of it.")
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--buildinfo", metavar="FILE", help="a build record (PelquinCmd.buildinfo)")
    source.add_argument("--read", metavar="FILE", help="a digests file (verify-release --digests FILE writes one)")
    p.add_argument("--print", choices=DIGEST_FIELDS, dest="field",
                   help="only this field: commit or root, one line; image, unsigned or rebuilt, one 'SHA256  NAME' "
                        "line a program (sha256sum's form), by name")
    a = p.parse_args(argv)
    try:
        found = (digests.of_record(buildinfo.read(a.buildinfo)) if a.buildinfo else digests.read(a.read))
        where = a.buildinfo or a.read
        if a.field is None:
            sys.stdout.write(digests.render(found))
        elif a.field == "commit":
            print(found.commit)
        elif a.field == "root":
            if not found.root:
                raise KitError(Kind.REFUSED, f"{where} names no root", path=where)
            print(found.root)
        else:
            for name, program in sorted(found.programs.items()):
                value = getattr(program, a.field)
                if value is None:
                    raise KitError(Kind.REFUSED, f"{where} has no {a.field} SHA-256 of {name}", path=where)
                print(f"{value}  {name}")
    except KitError as e:
        print(shown(f"digests: {e}"), file=sys.stderr)
        return e.exit_code
    return 0


# ------------------------------------------------------------ verify-release --

USAGE = ("usage: scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE] [--signer FINGERPRINT] "
         "[--buildinfo FILE] [--root-bundle FILE|DIR]... [--allow-retired-debian-keys] [--mirror URL]... "
         "[--digests FILE] [--] SHIPPED_IMAGE|DIST_DIR")


def parse_args(argv: list[str]) -> Optional[verify.VerifyRequest]:
    """verify-release's command line as the request verify.run takes; None when it asks for the help."""
    p = argparse.ArgumentParser(prog="scripts/verify-release.sh", add_help=False, exit_on_error=False)
    p.add_argument("-h", "--help", action="store_true")
    # Each option that takes a value, and what the value is.
    values = {"--sign-trust": "CA bundle", "--timestamp-trust": "CA bundle", "--signer": "fingerprint",
              "--buildinfo": "build record", "--mirror": "URL", "--root-bundle": "bundle file or folder",
              "--digests": "file to write"}
    p.add_argument("--sign-trust", default=SYSTEM_CA_BUNDLE)
    p.add_argument("--timestamp-trust", default=SYSTEM_CA_BUNDLE)
    p.add_argument("--signer")
    p.add_argument("--buildinfo")
    p.add_argument("--mirror", action="append", default=[])
    p.add_argument("--root-bundle", action="append", default=[])
    p.add_argument("--allow-retired-debian-keys", action="store_true")
    p.add_argument("--digests")
    p.add_argument("images", nargs="*")

    def error(message):
        raise KitError(Kind.USAGE, message)
    p.error = error
    # `--` ends the options: what follows is the image or folder, even a name
    # that starts with "-". Split before argparse, whose result no longer
    # tells which operands came after `--`: the check below for an option
    # argparse did not know must see only those before it.
    operands = argv[argv.index("--") + 1:] if "--" in argv else []
    options = argv[:argv.index("--")] if "--" in argv else argv
    try:
        a, unknown = p.parse_known_args(options)
    except argparse.ArgumentError as e:
        # An option that takes a value can fail only for want of one.
        if e.argument_name in values:
            raise KitError(Kind.USAGE, f"{e.argument_name} needs a {values[e.argument_name]}") from None
        raise KitError(Kind.USAGE, str(e)) from None
    if unknown:
        raise KitError(Kind.USAGE, f"unknown option {' '.join(unknown)}")
    if a.help:
        return None
    for arg in a.images:
        if arg.startswith("-"):
            raise KitError(Kind.USAGE, f"unknown option {arg}")
    images = a.images + operands
    if not images:
        raise KitError(Kind.USAGE, "no image given")
    if len(images) > 1:
        raise KitError(Kind.USAGE, f"one image or one release folder at a time (got {' and '.join(images)})")
    image = images[0]
    for option, path in (("--sign-trust", a.sign_trust), ("--timestamp-trust", a.timestamp_trust)):
        if not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise KitError(Kind.USAGE, f"{option} {path}: no such readable file")
    # What the release supplies is judged by the run, which says FAIL for a
    # FIFO or a device; here only whether it is there at all.
    for option, path in (("", image), *((("--buildinfo", a.buildinfo),) if a.buildinfo else ())):
        if not os.path.lexists(path):
            raise KitError(Kind.USAGE, f"{option + ' ' if option else ''}{path}: no such readable file")
    # Told now, not after the rebuild: a file the run could never write.
    if a.digests is not None:
        folder = os.path.dirname(os.path.abspath(a.digests))
        if not a.digests or os.path.isdir(a.digests) or not os.path.isdir(folder):
            raise KitError(Kind.USAGE, f"--digests {a.digests}: not a file in a folder that is there")
    for path in a.root_bundle:
        if not os.path.lexists(path):
            raise KitError(Kind.USAGE, f"--root-bundle {path}: no such file or folder")
    if a.root_bundle and a.mirror:
        raise KitError(Kind.USAGE, "--mirror and --root-bundle: give one source to make the root from")
    if a.allow_retired_debian_keys and not a.root_bundle:
        raise KitError(Kind.USAGE, "--allow-retired-debian-keys is about a bundle's signatures: give --root-bundle")
    try:
        mirror_sources(a.mirror)
    except KitError as e:
        # On this command line an archive given in a form that cannot work is a usage error.
        raise e.reworded(e.message, kind=Kind.USAGE) from None
    pin = None
    if a.signer is not None:
        pin = normal_fingerprint(a.signer)
        if pin is None:
            raise KitError(Kind.USAGE, f"--signer {a.signer} is not a SHA-256 fingerprint (64 hex digits, "
                                       "as openssl x509 -fingerprint -sha256 prints it)")
    return verify.VerifyRequest(image=image, sign_trust=a.sign_trust, timestamp_trust=a.timestamp_trust, signer=pin,
                                buildinfo=a.buildinfo, mirror=tuple(a.mirror), bundles=tuple(a.root_bundle),
                                allow_retired=a.allow_retired_debian_keys,
                                digests=a.digests)


HELP = f"""{USAGE}

Judges SHIPPED_IMAGE (PelquinCmd.exe or pelquin_smoke.exe, under any name),
or the release folder DIST_DIR whole: each entry a regular file, no two
names one to Windows (case and trailing dots and spaces aside), each file
its SHA256SUMS lists there under that name with that digest, every program
in it (told by its bytes) listed, every program of its build record in it;
a file it does not list is named as not covered. Each program: its
certificate table holds one Authenticode signature and nothing else, its
PE checksum holds, every signature (nested ones too) and its RFC 3161 time
stamp verify and follow the signing step's rules; the SHA256SUMS beside it lists it and the build record
(PelquinCmd.buildinfo), the record is signed (PelquinCmd.buildinfo.p7s) by
the images' signer and lists their signed digests; then it builds the
record's commit in a Debian root made from the commit's own package list at
the record's versions, from Debian's archive checked with Debian's keyring,
and compares each program, without its signature, byte for byte. The
record's Build-Sources are shown, never used.

  --sign-trust BUNDLE        CA bundle (PEM) for the signer's chain
  --timestamp-trust BUNDLE   CA bundle (PEM) for the time stamp's chain
                             both {SYSTEM_CA_BUNDLE} by default
  --signer FINGERPRINT       the signer's SHA-256 fingerprint, as
                             openssl x509 -fingerprint -sha256 prints it or bare
                             hex: every signature must be by that certificate
  --buildinfo FILE           the build record (default: PelquinCmd.buildinfo
                             beside the image), its signature FILE.p7s
  --                         ends the options: what follows is the image
  --root-bundle FILE|DIR     make the root from this bundle of the release's
                             build root (or the one of a folder of bundles
                             whose root is the record's) alone, with no
                             network; apt checks each InRelease against
                             Debian's archive keyring, never a key of the
                             bundle's, each index and .deb against its hash
  --allow-retired-debian-keys
                             take a bundle InRelease signed only by a key
                             Debian has retired (debian-archive-removed-keys)
  --mirror URL               take the recorded packages from this archive
                             instead of Debian's (an http://, https:// or
                             file:// URL of a mirror signed by Debian's keys,
                             checked with Debian's keyring), for example
                             https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/
  --digests FILE             when it all holds, write FILE (whole: FILE.part,
                             then renamed): the commit, the root's name and
                             each program's SHA-256s, one line a program, in
                             the fixed form of release/pelquin_release/digests.py
                             (python3 -m pelquin_release digests reads it);
                             when it does not, FILE is left as it was

The roots are cached in $XDG_CACHE_HOME/pelquin/roots (~/.cache when
XDG_CACHE_HOME is not set), each checked against its SHA-256 before use; the
three used last are kept.
Only the self-signed roots of a bundle are trusted: an intermediate the
signature does not carry is never taken from a bundle.
Exit code 0: it all holds; 1: it does not (one FAIL: line); 2: usage."""


def interrupted(*_) -> None:
    raise KeyboardInterrupt


def verify_command(argv: list[str]) -> int:
    """verify-release: judges a shipped image or release folder; exit code 0, 1 (one FAIL: line) or 2 (usage)."""
    try:
        a = parse_args(argv)
    except KitError as e:
        print(shown(f"{verify.ME}: {e}") + f"\n{USAGE}", file=sys.stderr)
        return e.exit_code
    if a is None:
        print(HELP)
        return 0
    # Everything this run makes is in a folder of its own, so runs at once
    # never meet; the log outlives the run only when a failure line names it.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    tmp = tempfile.gettempdir()
    work = tempfile.mkdtemp(prefix="pelquin-verify-release.", dir=tmp)
    fd, log_path = tempfile.mkstemp(prefix="pelquin-verify-release.", suffix=".log", dir=tmp)
    os.close(fd)
    keep_log = False
    try:
        log = Tools(log_path, title="Output of the tools verify-release ran")
        # A library's warning goes to the log: the terminal gets the report and one FAIL: line.
        warnings.showwarning = lambda message, category, filename, lineno, file=None, line=None: log.log(
            "a warning from Python", f"{category.__name__}: {message} ({filename}:{lineno})\n")
        say_shown(verify.run(a, work, log, say_shown).ok)
        return 0
    except KitError as e:
        # The log outlives the run when the line names it.
        keep_log = e.log == log_path
        sys.stdout.flush()
        print(shown(f"FAIL: {e}"), file=sys.stderr)
        return e.exit_code
    except KeyboardInterrupt:
        print(f"{verify.ME}: interrupted; nothing was verified", file=sys.stderr)
        return 130
    except Exception as e:  # nothing stops silently: an unforeseen error still gives one line
        keep_log = True
        print(shown(f"FAIL: {verify.ME} stopped at an unforeseen error ({type(e).__name__}: {e}) (log: {log_path})"),
              file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not keep_log:
            os.remove(log_path)


# ---------------------------------------------------------- timestamp-server --

def timestamp_server_command(argv: list[str]) -> int:
    """timestamp-server: the throwaway loopback RFC 3161 server, until its parent ends or --minutes pass."""
    p = argparse.ArgumentParser(
        prog="python3 -m pelquin_release timestamp-server",
        description="A throwaway RFC 3161 time-stamp server on 127.0.0.1, for trying a release and for tests. "
                    "NOT for production: its clock is this machine's, its key a file, it keeps no audit log. "
                    "A company time-stamps with a public service (http://timestamp.digicert.com, "
                    "http://timestamp.sectigo.com) or its own TSA product, key in an HSM, clock audited. "
                    "It stops by itself when the process that started it ends, or after --minutes.")
    p.add_argument("--cert", required=True, help="the time-stamping certificate (extended key usage "
                                                 "timeStamping, critical)")
    p.add_argument("--key", required=True, help="its private key, a PEM file without password")
    p.add_argument("--chain", required=True, help="the certificates put in each reply: the time-stamping "
                                                  "certificate and its intermediates")
    p.add_argument("--policy", required=True, help="the TSA policy OID stamped into each token (your own arc)")
    p.add_argument("--url-file", help="written with the server's URL once it listens")
    p.add_argument("--nonce-log", help="each query's nonce is appended to this file, one a line")
    p.add_argument("--minutes", type=int, default=60, help="stops after this long (default 60, at most 1440)")
    p.add_argument("--port", type=int, default=0, help="loopback port (default: any free one)")
    a = p.parse_args(argv)
    if not 0 < a.minutes <= 1440:
        p.error("--minutes must be from 1 to 1440")
    if not re.fullmatch(r"[0-2](\.(0|[1-9][0-9]*))+", a.policy):
        p.error(f"--policy must be an OID in dotted form (1.3.6.1.4.1.N.1), not {a.policy!r}")
    for name in ("cert", "key", "chain"):
        if not os.path.isfile(getattr(a, name)):
            print(f"timestamp-server: --{name}: there is no file {getattr(a, name)}", file=sys.stderr)
            return 1
    # Stopped by a signal (try-release.sh's kill at its end, Ctrl+C), it ends
    # as it does by itself: its scratch folder removed.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(0))
    with tempfile.TemporaryDirectory(prefix="pelquin-tsa-") as d:
        try:
            server = timestamp_server.Server(timestamp_server.Authority(a.cert, a.key, a.chain, a.policy, d), a.port,
                                             a.nonce_log)
        except OSError as e:
            print(f"timestamp-server: cannot listen on 127.0.0.1:{a.port}: {e.strerror}", file=sys.stderr)
            return 1
        if a.url_file:
            with open(a.url_file + ".part", "w") as f:
                f.write(server.url + "\n")
            os.replace(a.url_file + ".part", a.url_file)
        print(f"timestamp-server: {server.url} (for trying only; stops within {a.minutes} min or when its "
              "parent ends)", flush=True)
        threading.Thread(target=timestamp_server.stop_when_done, args=(server, os.getppid(), a.minutes * 60),
                         daemon=True).start()
        server.serve_forever()
        server.server_close()
    return 0


# ----------------------------------------------------------- make-build-root --

def make_build_root_command(args: list[str]) -> int:
    """make-build-root (scripts/make-build-root.sh): the pinned root made in
    the cache (XDG_CACHE_HOME) when it is not there yet, the root a rebuild
    from its record asks for found to be that one, and its unpacked copy
    made, so that builds after it find all three. A long wait is never
    silent: what it waits for is said every 30 s. Exit code 0, or 1 with one
    FAIL: line."""
    me = "make-build-root"
    if args:
        print(f"usage: python3 -m pelquin_release {me}", file=sys.stderr)
        return 2
    start = time.monotonic()
    waiting = [f"looking for the pinned root in {cache.cache_dir()}"]
    done = threading.Event()

    def say(line):
        print(f"{me}: {' '.join(line.split())}", flush=True)

    def doing(what):
        waiting[0] = what

    def beat():
        while not done.wait(30):
            print(f"{me}: still waiting after {time.monotonic() - start:.0f} s: {waiting[0]}", flush=True)

    # The cache's folders, made private (0700) where new and checked from / down.
    try:
        with cache.open_cache() as opened:
            logs = os.path.dirname(opened.path)
    except KitError as e:
        print(f"{me}: FAIL: {e}", file=sys.stderr, flush=True)
        return 1
    fd, log = tempfile.mkstemp(prefix=f"{me}.", suffix=".log", dir=logs)
    os.close(fd)
    threading.Thread(target=beat, daemon=True).start()
    try:
        root_sources, includes = sources.default_sources(), sources.packages()
        root = rootmake.ensure_root(root_sources, includes, "essential", log, say=say, doing=doing)
        # And the root that a rebuild from this root's record asks for
        # (build.rebuild: the same package list, pinned to the versions the
        # record names), which verify-release rebuilds in. The cache keys a
        # root by what it holds, so this finds the root above: one root for a
        # release and its verify.
        doing(f"Debian {sources.RELEASE}: looking for the root a rebuild from its record asks for")
        rootmake.ensure_root(root_sources, includes, "essential", log, say=say, pins=root.packages, doing=doing)
        # Its unpacked copy, which every build sees read-only in its sandbox.
        doing(f"Debian {sources.RELEASE}: unpacking {root.bundle}")
        with rootmake.unpacked(root.bundle, log) as tree:
            say(field("build root", f"unpacked in {tree}"))
    except KitError as e:
        print(f"{me}: FAIL: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        done.set()
    os.unlink(log)
    print(f"{me}: the pinned root is ready, and a rebuild from its record finds it, after "
          f"{time.monotonic() - start:.0f} s", flush=True)
    return 0

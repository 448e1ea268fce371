"""The kit's command lines, each turned into one call of the library and
its error into what a user sees: the FAIL: line or the signing step's line,
the CMake script of the configure check, the exit code. (verify-release's
own is in verify.py; the time-stamp server's in timestamp_server.py.)"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

from . import build, buildinfo, settings, sign
from .buildroot import REPO
from .errors import Kind, KitError
from .verify import shown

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
    b.add_argument("--configured-environment", metavar="FILE",
                   help="NAME=VALUE lines of the settings' environment at configure: a change since is refused")
    r = sub.add_parser("rebuild", help="build a record's commit in a root of its package versions and compare")
    r.add_argument("--buildinfo", required=True)
    r.add_argument("--repo", default=REPO)
    r.add_argument("--mirror", action="append", default=[],
                   help="archive to take the packages from instead of Debian's (an http:// or https:// URL, "
                        "checked with Debian's keyring)")
    r.add_argument("--unsigned-archive", metavar="DIR",
                   help="a flat local archive whose packages apt takes without a signature")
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
                built, record = build.build_release(args.repo, args.commit, fresh, log)
                with open(os.path.join(fresh, buildinfo.NAME), "w") as f:
                    f.write(buildinfo.render(record, dated=False))
                # What did not change keeps its time, so the build does not sign it again.
                for name in [os.path.basename(p) for p in built.values()] + [buildinfo.NAME]:
                    build.replace_if_changed(os.path.join(fresh, name), os.path.join(args.out, name))
            finally:
                shutil.rmtree(fresh, ignore_errors=True)
            print(f"{'commit:':28}{record.commit}")
            for name, checksum in sorted(record.unsigned.items()):
                print(f"{name + ' unsigned:':28}{checksum.sha256}")
            os.unlink(log)
            return 0
        record = buildinfo.read(args.buildinfo)
        log = _log_path(args.out, "rebuild-root")
        print(f"{'build record:':28}{args.buildinfo} (commit {record.commit[:12]}, Debian {record.release}, "
              f"{len(record.packages)} packages)")
        versions = dict(record.packages)
        print(f"{'compiler:':28}" + ", ".join(f"{n} {versions.get(n, '(not in the record)')}"
                                              for n in ("g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686")))
        for program in args.program or []:
            if program + ".exe" not in record.unsigned:
                raise KitError(Kind.REFUSED, f"the build record {args.buildinfo} has no {program}.exe")
        built = build.rebuild(record, args.repo, args.out, log, mirrors=args.mirror, programs=args.program,
                        unsigned_archive=args.unsigned_archive)
        differ = []
        for program, path in sorted(built.items()):
            name = program + ".exe"
            want, got = record.unsigned[name].sha256, buildinfo.sha256(path)
            print(f"{name + ' recorded:':28}{want}\n{name + ' rebuilt:':28}{got}")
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


def parse_signing(command: str, argv: list[str]) -> argparse.Namespace:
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
    return p.parse_args(argv)


def signing_commands(command: str, argv: list[str]) -> int:
    """sign and check: the release tree's signing step, and its check of the identity at configure time."""
    a = parse_signing(command, argv)
    if command == "check":
        warnings, error = [], None
        try:
            warnings = sign.configure_check(a)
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
        sign.sign(a)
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

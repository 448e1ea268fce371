"""verify-release: a shipped, signed PelquinCmd.exe or pelquin_smoke.exe
checked against the source. Its certificate table, PE checksum, every
signature and time stamp are judged as the signing step judges them
(judge.py), osslsigncode's verify confirms the cryptography, a SHA256SUMS
beside the image must list it, and without its signature it must be byte for
byte the program its build record's commit builds in a Debian root of the
record's package versions (buildroot.py): nothing of this machine's compiler.

Exit code 0: all of it holds; 1: something does not (one FAIL: line with the
reason); 2: the command line is wrong."""
import argparse
import hashlib
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import warnings

from . import pe
from .judge import describe, judge_image, normal_fingerprint, second_opinion
from .roots import SYSTEM_CA_BUNDLE, roots_of, write_pem
from .rules import Refused, Trust, show_name, show_time
from .tools import Failure, Tools

ME = "verify-release"
USAGE = ("usage: scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE] [--signer FINGERPRINT] "
         "[--buildinfo FILE] [--mirror URL]... SHIPPED_IMAGE")
# What the check runs; scripts/setup.sh installs what is missing.
# The compiler is the build root's, never this machine's.
TOOLS = ("git", "tar", "osslsigncode", "mmdebstrap")
# A version block's OriginalFilename, by program; the smoke program has no version block.
PROGRAMS = {"PelquinCmd": "PelquinCmd"}
NO_VERSION_BLOCK = "pelquin_smoke"
SHA256SUMS = "SHA256SUMS"


class Fail(Exception):
    """The one FAIL: line."""


class UsageError(Exception):
    pass


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def program_of(data):
    """Which shipped program this is, from its version block (never from the file's name)."""
    strings = pe.version_strings(data)
    if not strings:
        return NO_VERSION_BLOCK, "it has no version block, as pelquin_smoke.exe"
    original = strings.get("OriginalFilename", "")
    if original not in PROGRAMS:
        raise Fail(f"its version block names {original or 'no OriginalFilename'}, not a shipped program of this "
                   "project (PelquinCmd.exe or pelquin_smoke.exe)")
    return PROGRAMS[original], f"its version block's OriginalFilename is {original}"


def without_signature(data):
    """The image with its certificate table removed and its checksum set, as before signing."""
    image = pe.parse(data)
    out = bytearray(data[:image.table_at])
    struct.pack_into("<II", out, image.security_entry_at, 0, 0)
    struct.pack_into("<I", out, image.checksum_at, pe.checksum(bytes(out), image.checksum_at))
    return bytes(out)


def check_sums(path, data):
    """A SHA256SUMS beside the image must list it (under any name); returns what it says, or None without one."""
    sums = os.path.join(os.path.dirname(os.path.abspath(path)), SHA256SUMS)
    if not os.path.exists(sums):
        return None
    digest = sha256(data)
    listed = {}
    with open(sums, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                listed[parts[1].lstrip("*")] = parts[0].lower()
    names = [name for name, d in listed.items() if d == digest]
    if not names:
        name = os.path.basename(path)
        said = (f"it lists {name} as {listed[name]}" if name in listed
                else f"it lists {', '.join(sorted(listed)) or 'nothing'}")
        raise Fail(f"{sums} does not list this image's SHA-256 {digest}: {said}")
    return f"{sums} lists it as {names[0]}"


def read_record(a, program, stripped):
    """The build record that shipped with the image (beside it, or --buildinfo),
    and that it describes this very image: a record of another build would be
    rebuilt for nothing."""
    from . import buildinfo
    path = a.buildinfo or os.path.join(os.path.dirname(os.path.abspath(a.image)), buildinfo.NAME)
    if not a.buildinfo and not os.path.exists(path):
        raise Fail(f"there is no build record {path} beside the image: give the {buildinfo.NAME} that shipped "
                   "with it (--buildinfo FILE)")
    try:
        record = buildinfo.read(path)
    except buildinfo.RecordError as e:
        raise Fail(str(e))
    name = program + ".exe"
    if name not in record["unsigned"]:
        raise Fail(f"the build record {path} has no {name}")
    if record["unsigned"][name][0] != sha256(stripped):
        raise Fail(f"{path} describes another build: its {name} without a signature has SHA-256 "
                   f"{record['unsigned'][name][0]}, this image's is {sha256(stripped)}; give the record that "
                   "shipped with this image (--buildinfo FILE)")
    return record, path


def rebuild(record, programs, workdir, log, mirrors=()):
    """The programs of the record's commit, built in a Debian root of the
    record's package versions: {program: path of the built image}. Raises
    Fail with the root's one line."""
    from .buildroot import RootError, rebuild as rebuild_in_root
    try:
        return rebuild_in_root(record, REPO, os.path.join(workdir, "rebuilt"), log.log_path, mirrors=mirrors,
                               programs=programs, say=lambda line: print(line, flush=True), work_parent=None)
    except RootError as e:
        raise Fail(str(e))


def where_they_differ(shipped, built):
    if len(shipped) != len(built):
        return f"it is {len(shipped)} bytes long, the build {len(built)}"
    (pe_at,) = struct.unpack_from("<I", built, 0x3C)
    count, optional_size = struct.unpack_from("<H", built, pe_at + 6)[0], struct.unpack_from("<H", built, pe_at + 20)[0]
    sections = []
    table = pe_at + 24 + optional_size
    for i in range(count):
        name, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", built, table + 40 * i)
        sections.append((raw_at, raw_at + raw_size, name.rstrip(b"\0").decode("ascii", "replace")))
    differ = [i for i in range(len(built)) if built[i] != shipped[i]]
    names = []
    for at in differ:
        name = next((n for lo, hi, n in sections if lo <= at < hi), "headers")
        if name not in names:
            names.append(name)
    return f"{len(differ)} bytes differ (in {', '.join(names)}), the first at offset 0x{differ[0]:x}"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="scripts/verify-release.sh", add_help=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--sign-trust", default=SYSTEM_CA_BUNDLE)
    p.add_argument("--timestamp-trust", default=SYSTEM_CA_BUNDLE)
    p.add_argument("--signer")
    p.add_argument("--buildinfo")
    p.add_argument("--mirror", action="append", default=[])
    p.add_argument("images", nargs="*")

    def error(message):
        if "expected one argument" in message:
            option = message.split()[1].split("/")[0].rstrip(":")
            message = f"{option} needs a " + {"--signer": "fingerprint", "--buildinfo": "build record",
                                              "--mirror": "URL"}.get(option, "CA bundle")
        elif message.startswith("unrecognized arguments"):
            message = f"unknown option {message.split(': ', 1)[1]}"
        raise UsageError(message)
    p.error = error
    a = p.parse_args(argv)
    if a.help:
        return a
    for arg in a.images:
        if arg.startswith("-"):
            raise UsageError(f"unknown option {arg}")
    if not a.images:
        raise UsageError("no image given")
    if len(a.images) > 1:
        raise UsageError(f"one image at a time (got {' and '.join(a.images)})")
    a.image = a.images[0]
    for option, path in (("--sign-trust", a.sign_trust), ("--timestamp-trust", a.timestamp_trust),
                         ("", a.image), *((("--buildinfo", a.buildinfo),) if a.buildinfo else ())):
        if not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise UsageError(f"{option + ' ' if option else ''}{path}: no such readable file")
    from .buildroot import RootError, mirror_sources
    try:
        mirror_sources(a.mirror)
    except RootError as e:
        raise UsageError(str(e))
    if a.signer is not None:
        pin = normal_fingerprint(a.signer)
        if pin is None:
            raise UsageError(f"--signer {a.signer} is not a SHA-256 fingerprint (64 hex digits, "
                             "as openssl x509 -fingerprint -sha256 prints it)")
        a.signer = pin
    return a


HELP = f"""{USAGE}

Judges SHIPPED_IMAGE (PelquinCmd.exe or pelquin_smoke.exe, under any name):
its certificate table holds one Authenticode signature and nothing else, its
PE checksum holds, every signature (nested ones too) and its RFC 3161 time
stamp verify and follow the signing step's rules, a SHA256SUMS beside it lists
it; then it reads the build record beside it (PelquinCmd.buildinfo), builds
the record's commit in a Debian root of the record's package versions (made
with mmdebstrap, cached in ~/.cache/pelquin/roots) and compares the program,
without its signature, byte for byte.

  --sign-trust BUNDLE        CA bundle (PEM) for the signer's chain
  --timestamp-trust BUNDLE   CA bundle (PEM) for the time stamp's chain
                             both {SYSTEM_CA_BUNDLE} by default
  --signer FINGERPRINT       the signer's SHA-256 fingerprint, as
                             openssl x509 -fingerprint -sha256 prints it or bare
                             hex: every signature must be by that certificate
  --buildinfo FILE           the build record (default: PelquinCmd.buildinfo
                             beside the image)
  --mirror URL               take the recorded packages from this archive
                             instead of the record's (a URL, or a whole
                             'deb URL SUITE COMPONENT' line), for example
                             https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/

Only the self-signed roots of a bundle are trusted: an intermediate the
signature does not carry is never taken from a bundle.
Exit code 0: it all holds; 1: it does not (one FAIL: line); 2: usage."""


def show(name, value):
    print(f"{name + ':' if name else '':28}{value}", flush=True)


def run(a, work, log):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"{ME}: missing {' '.join(missing)}; running scripts/setup.sh --verify", flush=True)
        if log.run(os.path.join(REPO, "scripts", "setup.sh"), ["--verify"])[0] != 0:
            raise Fail(f"missing {' '.join(missing)}, and scripts/setup.sh --verify could not install them "
                       f"(log: {log.log_path})")
        still = [t for t in TOOLS if shutil.which(t) is None]
        if still:
            raise Fail(f"{' '.join(still)} still not on PATH after scripts/setup.sh --verify: install it or put it "
                       "on PATH")
    if subprocess.run(["git", "-C", REPO, "rev-parse", "--git-dir"], capture_output=True).returncode != 0:
        raise Fail(f"{REPO} is not a git checkout: run scripts/verify-release.sh from a clone of the source")
    with open(a.image, "rb") as f:
        data = f.read()

    show("image", a.image)
    try:
        pe.parse(data)
        program, told = program_of(data)
    except pe.NotAnImage as e:
        raise Fail(f"{a.image} {e}")
    show("program", f"{program} ({told})")

    trusts = {}
    for option, path in (("--sign-trust", a.sign_trust), ("--timestamp-trust", a.timestamp_trust)):
        try:
            trusts[option] = Trust(option, path, roots_of(path, option))
        except Failure as e:
            raise Fail(f"{option} {path} holds no self-signed root certificate: give the bundle with the "
                       f"{'signer' if option == '--sign-trust' else 'time-stamping authority'}'s root"
                       if "no self-signed root" in str(e) else str(e))
    sign_trust, timestamp_trust = trusts["--sign-trust"], trusts["--timestamp-trust"]
    try:
        judged = judge_image(data, sign_trust, timestamp_trust, signer_pin=a.signer)
    except Refused as e:
        raise Fail(f"{a.image}: {e}")
    for name, value in describe(judged, sign_trust, timestamp_trust):
        show(name, value)
    first = judged.signatures[0]
    show("signer", show_name(first.signer.subject))
    show("time stamp", show_time(first.stamp.gen_time))
    for w in judged.warnings:
        show("warning", w)
    said = second_opinion(log, a.image, write_pem(sign_trust.roots, os.path.join(work, "sign-roots.pem")),
                          write_pem(timestamp_trust.roots, os.path.join(work, "timestamp-roots.pem")),
                          len(judged.signatures))
    if said:
        raise Fail(f"{a.image}: the judge passed it, but {said}")
    sums = check_sums(a.image, data)
    show("SHA256SUMS", sums or "none beside the image")

    stripped = without_signature(data)
    record, record_path = read_record(a, program, stripped)
    commit = record["commit"]
    show("build record", f"{record_path} (Debian {record['release']}, {len(record['packages'])} packages)")
    show("commit", commit)
    versions = dict(record["packages"])
    show("built with", ", ".join(f"{n} {versions.get(n, '(not in the record)')}"
                                 for n in ("g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686")))
    built_path = rebuild(record, [program], work, log, a.mirror)[program]
    with open(built_path, "rb") as f:
        built = f.read()
    show("SHA-256 of the image", sha256(data))
    show("  without its signature", sha256(stripped))
    show("  built from the commit", sha256(built))
    if stripped != built:
        raise Fail(f"{a.image} without its signature is not the {program}.exe built from commit {commit}: "
                   f"{where_they_differ(stripped, built)}")
    print(f"OK: {len(judged.signatures)} signature{'s' if len(judged.signatures) > 1 else ''} verif"
          f"{'y' if len(judged.signatures) > 1 else 'ies'} against --sign-trust {a.sign_trust}, the time stamp"
          f"{'s' if len(judged.signatures) > 1 else ''} against --timestamp-trust {a.timestamp_trust}, and without "
          f"its signature the image is byte for byte the {program}.exe built from commit {commit}", flush=True)


REPO = os.environ.get("PELQUIN_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def interrupted(*_):
    raise KeyboardInterrupt


def main(argv):
    try:
        a = parse_args(argv)
    except UsageError as e:
        print(f"{ME}: {e}\n{USAGE}", file=sys.stderr)
        return 2
    if a.help:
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
        run(a, work, log)
        return 0
    except Fail as e:
        keep_log = f"(log: {log_path})" in str(e) or f"(details: {log_path})" in str(e)
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    except Failure as e:
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{ME}: interrupted; nothing was verified", file=sys.stderr)
        return 130
    except Exception as e:  # nothing stops silently: an unforeseen error still gives one line
        keep_log = True
        print(f"FAIL: {ME} stopped at an unforeseen error ({type(e).__name__}: {e}) (log: {log_path})",
              file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not keep_log:
            os.remove(log_path)

"""verify-release: a shipped, signed PelquinCmd.exe or pelquin_smoke.exe,
or a release folder whole (release_programs), checked against the source.
Its certificate table, PE checksum, every
signature and time stamp are judged as the signing step judges them
(judge.py), osslsigncode's verify confirms the cryptography, a SHA256SUMS
beside the image must list it, and without its signature it must be byte for
byte the program its build record's commit builds in a Debian root of the
record's package versions (build.py): nothing of this machine's compiler.

Exit code 0: all of it holds; 1: something does not (one FAIL: line with the
reason); 2: the command line is wrong. Its command line is cli.py's, which
hands it a VerifyRequest and prints what it tells: run prints nothing itself."""
from __future__ import annotations

import os
import re
import shutil
import stat
from dataclasses import dataclass

from . import build, buildinfo, digests, pe
from .buildinfo import SIGNATURE_SUFFIX
from .checksums import sha256_of_bytes
from .errors import Kind, KitError
from .judge import describe, judge_image, second_opinion
from .record_signature import check_record_signature
from .roots import roots_of, write_pem
from .rules import Trust, show_name, show_time
from .signature import fingerprint, show_fingerprint
from .sources import source_url
from .supplied import IMAGE_CAP, TEXT_CAP, read_regular
from .terminal import field
from .tools import REPO, Tools, unreadable_checkout
from typing import TYPE_CHECKING, Callable, Optional, Sequence

if TYPE_CHECKING:  # names for the type hints only
    from cryptography import x509
    from .judge import Judged
    from .buildinfo import Record

ME = "verify-release"
# What the check runs; scripts/setup.sh installs what is missing.
# The compiler is the build root's, never this machine's.
TOOLS = ("git", "tar", "osslsigncode", "mmdebstrap", "bwrap", "gpgv")
# A version block's OriginalFilename, by program. pelquin_smoke.exe of a
# release made before it carried a version block has none: such an image is
# taken as that program, which its record's digests and the rebuild then judge.
PROGRAMS = {"PelquinCmd": "PelquinCmd", "pelquin_smoke.exe": "pelquin_smoke"}
NO_VERSION_BLOCK = "pelquin_smoke"
SHA256SUMS = "SHA256SUMS"

# A line of the report told to the caller, whole and as it happens: the
# caller prints it (escaped for a terminal: it quotes what a release supplies).
Say = Callable[[str], None]


@dataclass(frozen=True)
class VerifyRequest:
    """What verify-release is asked, taken from its command line once."""
    image: str                           # a shipped image, or a release folder
    sign_trust: str                      # CA bundle for the signer's chain
    timestamp_trust: str                 # CA bundle for the time stamp's chain
    signer: Optional[str] = None         # the pinned signer's fingerprint (normal_fingerprint's form)
    buildinfo: Optional[str] = None      # the build record, when not beside the image
    mirror: tuple = ()                   # archives to take the packages from
    bundles: tuple = ()                  # root bundles (files or folders) to make the root from, offline
    allow_retired: bool = False          # a bundle's InRelease signed only by a retired Debian key is taken
    digests: Optional[str] = None        # the digests file a verify that holds writes


@dataclass(frozen=True)
class Verified:
    """What a verify that held found: the digests (those --digests writes) and its OK line."""
    found: digests.Digests
    ok: str


def program_of(strings: dict[str, str]) -> tuple[str, str]:
    """Which shipped program this is, from its version block's STRINGS (never from the file's name)."""
    if not strings:
        return NO_VERSION_BLOCK, "it has no version block, as pelquin_smoke.exe of an older release"
    original = strings.get("OriginalFilename", "")
    if original not in PROGRAMS:
        raise KitError(Kind.REFUSED,
                       f"its version block names {original or 'no OriginalFilename'}, not a shipped program of this "
                       "project (PelquinCmd.exe or pelquin_smoke.exe)")
    return PROGRAMS[original], f"its version block's OriginalFilename is {original}"


def without_signature(data: bytes) -> bytes:
    """The image with its certificate table removed and its checksum set, as before signing."""
    return pe.parse(data).without_signature()


# A name holds no "/": each names a file of the release's own folder.
SUMS_LINE = re.compile(r"([0-9a-fA-F]{64}) [ *]([^/\x00]+)")
# What Windows runs as a program whatever the file's name: an MS-DOS
# executable header, which every PE image starts with ("ZM" too, which DOS's
# loader also took). Told from the bytes, never from a name or an extension.
PROGRAM_MAGICS = (b"MZ", b"ZM")


def windows_name(name: str) -> str:
    """NAME as Windows compares file names, so that two names it would take
    for one compare equal. NTFS (and FAT's long names) compare through the
    volume's upcase table, which maps each UTF-16 code unit to one uppercase
    code unit and never normalises: so each character is uppercased only
    where Unicode gives it a one-character uppercase, and a character beyond
    the BMP stays as it is. str.casefold or a plain str.upper would take
    "Straße.exe" and "STRASSE.EXE" for one name, where Windows keeps two. The
    Win32 layer drops a name's trailing dots and spaces ("PelquinCmd.exe."
    opens PelquinCmd.exe), so they go too."""
    out = []
    for ch in name:
        upper = ch.upper() if ord(ch) < 0x10000 else ch
        out.append(upper if len(upper) == 1 else ch)
    return "".join(out).rstrip(". ")


@dataclass(frozen=True)
class Listed:
    """One line of SHA256SUMS: the name as it stands, its digest (lower-case hex) and its line number."""
    name: str
    digest: str
    line: int


def read_sums(folder: str) -> tuple[str, dict[str, Listed]]:
    """The SHA256SUMS of the release's folder: {windows_name(name): Listed}.
    A name it gives twice, or two names Windows takes for one, is refused:
    which of the two lines would a reader believe?"""
    path = os.path.join(folder, SHA256SUMS)
    data = read_regular(path, TEXT_CAP, "checksum list SHA256SUMS")
    listed: dict[str, Listed] = {}
    for number, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        if not line.strip():
            continue
        m = SUMS_LINE.fullmatch(line)
        if not m:
            raise KitError(Kind.REFUSED, f"{path} line {number} is not 'SHA256  NAME': {line[:80]}")
        name, key = m.group(2), windows_name(m.group(2))
        if key in listed:
            first = listed[key]
            said = (f"lists {name} twice (lines {first.line} and {number})" if first.name == name else
                    f"lists {first.name} (line {first.line}) and {name} (line {number}), which Windows takes for "
                    "one name")
            raise KitError(Kind.REFUSED, f"{path} {said}: a checksum list names each file once; take the "
                                         "SHA256SUMS that was published with the release")
        listed[key] = Listed(name, m.group(1).lower(), number)
    return path, listed


def check_listed(sums_path: str, listed: dict[str, Listed], name: str, digest: str, what: str,
                 by_name: bool = False) -> str:
    """The name SHA256SUMS lists WHAT under, with its DIGEST: NAME's own line
    (names compared as Windows compares them); unless BY_NAME, any line of
    that digest, as an image checked alone may have been renamed since."""
    own = listed.get(windows_name(name))
    if own is not None and own.digest == digest:
        return own.name
    others = sorted(entry.name for entry in listed.values() if entry.digest == digest)
    if others and not by_name:
        return others[0]
    said = (f"it lists {own.name} as {own.digest}" if own is not None
            else f"it lists that SHA-256 as {', '.join(others)}" if others
            else f"it lists {', '.join(sorted(e.name for e in listed.values())) or 'nothing'}")
    raise KitError(Kind.REFUSED, f"{sums_path} does not list {what}'s SHA-256 {digest}"
                                 f"{' as ' + name if by_name else ''}: {said}")


def read_record(a: VerifyRequest, folder: str) -> tuple[Record, bytes, str]:
    """The build record that shipped with the image (beside it, or
    --buildinfo), its bytes and its path."""
    path = a.buildinfo or os.path.join(folder, buildinfo.NAME)
    if not a.buildinfo and not os.path.lexists(path):
        raise KitError(Kind.REFUSED,
                       f"there is no build record {path} beside the image: give the {buildinfo.NAME} that shipped "
                       "with it (--buildinfo FILE)")
    data = read_regular(path, TEXT_CAP, "build record")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise KitError(Kind.UNREADABLE, f"{path} is not a build record (not UTF-8 text)", path=path) from None
    return buildinfo.parse(text, path), data, path


def rebuild(record: Record, programs: list[str], workdir: str, log: Tools, say: Say, mirrors: Sequence[str] = (),
            bundles: Sequence[str] = (), allow_retired: bool = False) -> dict[str, str]:
    """The programs of the record's commit, built in a Debian root of the
    record's package versions: {program: path of the built image}; the
    build's lines go to SAY as they come. Raises the root's KitError, its
    log the run's."""
    return build.rebuild(record, REPO, os.path.join(workdir, "rebuilt"), log.log_path, mirrors=mirrors,
                         programs=programs, say=say,
                         work_parent=None, bundles=bundles, allow_retired=allow_retired)


def where_they_differ(shipped: bytes, built: bytes) -> str:
    if len(shipped) != len(built):
        return f"it is {len(shipped)} bytes long, the build {len(built)}"
    sections = pe.parse(built).sections()
    differ = [i for i in range(len(built)) if built[i] != shipped[i]]
    names = []
    for at in differ:
        name = next((n for lo, hi, n in sections if lo <= at < hi), "headers")
        if name not in names:
            names.append(name)
    return f"{len(differ)} bytes differ (in {', '.join(names)}), the first at offset 0x{differ[0]:x}"


def root_from(root, mirrors: Sequence[str], release: str) -> str:
    """Where the rebuild's root came from, and what vouched for it, for the report and the OK line."""
    checked = root.checked
    if checked is not None:
        retired = (f"; a key Debian has retired was taken, as --allow-retired-debian-keys asks"
                   if checked.retired_keys_used else "")
        return (f"the bundle {checked.path} (root {checked.key}, {checked.size} bytes, SHA-256 {checked.sha256}), "
                f"with no network, its InRelease files checked against Debian's archive keyring: "
                f"{checked.told_signers()}{retired}")
    archive = ", ".join(dict.fromkeys(source_url(s) for s in build.auditor_sources(release, mirrors)))
    if root.cached:
        # A root found in the cache was made earlier, maybe from another archive: told by what the cache recorded.
        return (f"the cached root {root.bundle}, made "
                f"{'on ' + root.made_at if root.made_at else 'at a time the cache did not record'} from "
                f"{', '.join(root.made_from) or 'an archive the cache did not record'} (checked with Debian's "
                "archive keyring; no archive was asked this time)")
    return f"{archive} (checked with Debian's archive keyring)"


def show(say: Say, name: str, value: str) -> None:
    """One field of the report, told to SAY."""
    say(field(name, value))


@dataclass(frozen=True)
class JudgedImage:
    """One shipped image judged up to its rebuild: the program it is (told by
    its version block), its path, its bytes and what the judge found."""
    program: str
    path: str
    data: bytes
    judged: Judged


def judge_one(a: VerifyRequest, path: str, trusts: list[Trust], work: str, log: Tools, say: Say,
              index: int, data: Optional[bytes] = None) -> JudgedImage:
    """One shipped image (DATA, when already read) judged up to its rebuild,
    what it finds told to SAY."""
    sign_trust, timestamp_trust = trusts
    if data is None:
        data = read_regular(path, IMAGE_CAP, "image")
    show(say, "image", path)
    try:
        pe.parse(data)
        strings = pe.version_strings(data)
    except KitError as e:
        raise e.told_after(f"{path} ", path=path) from None
    program, told = program_of(strings)
    show(say, "program", f"{program} ({told})")
    try:
        judged = judge_image(data, sign_trust, timestamp_trust, signer_pin=a.signer)
    except KitError as e:
        raise e.told_after(f"{path}: ", path=path) from None
    for name, value in describe(judged, sign_trust, timestamp_trust):
        show(say, name, value)
    first = judged.signatures[0]
    show(say, "signer", show_name(first.signer.subject))
    show(say, "time stamp", show_time(first.stamp.gen_time))
    for w in judged.warnings:
        show(say, "warning", w)
    said = second_opinion(log, path, write_pem(sign_trust.roots, os.path.join(work, f"sign-roots{index}.pem")),
                          write_pem(timestamp_trust.roots, os.path.join(work, f"timestamp-roots{index}.pem")),
                          len(judged.signatures))
    if said:
        raise KitError(Kind.TOOL_FAILED, f"{path}: the judge passed it, but {said}", path=path, log=log.log_path)
    return JudgedImage(program, path, data, judged)


def entry_kind(st: os.stat_result) -> str:
    return ("a symlink" if stat.S_ISLNK(st.st_mode) else "a folder" if stat.S_ISDIR(st.st_mode)
            else "a FIFO" if stat.S_ISFIFO(st.st_mode) else "a device" if stat.S_ISCHR(st.st_mode)
            or stat.S_ISBLK(st.st_mode) else "a socket" if stat.S_ISSOCK(st.st_mode) else "not a file")


def starts_as_program(path: str) -> bool:
    """Whether the regular file PATH starts as a program Windows would run
    (PROGRAM_MAGICS): only its first bytes are read, never through a symlink
    or an open that could block."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError as e:
        raise KitError(Kind.UNREADABLE, f"cannot open {path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise KitError(Kind.REFUSED, f"{path} is {entry_kind(st)}, not a regular file")
        return os.read(fd, 2) in PROGRAM_MAGICS
    finally:
        os.close(fd)


def release_programs(folder: str, sums_path: str, listed: dict[str, Listed], say: Say) -> list[tuple[str, bytes]]:
    """A release folder taken whole, before anything is judged or built (the
    rebuild is the one slow step): its programs as (path, bytes). Every
    entry is a regular file; no two names are one to Windows; each file
    SHA256SUMS lists is there with that digest under that name; every
    program is listed (one it does not list is what a user could run with no
    one's word for it), told by its bytes whatever its name. Another file it
    does not list is named here, as one nothing vouches for; the record's
    signature needs no listing, as it is checked on its own. A file nothing
    vouches for is told to SAY."""
    held: dict[str, str] = {}
    with os.scandir(folder) as entries:
        found = sorted((e.name, e.stat(follow_symlinks=False)) for e in entries)
    for name, st in found:
        path = os.path.join(folder, name)
        if not stat.S_ISREG(st.st_mode):
            raise KitError(Kind.REFUSED,
                           f"{path} is {entry_kind(st)}, not a regular file: a release folder holds its files "
                           "themselves and nothing else; take the folder as it was published")
        key = windows_name(name)
        if key in held:
            raise KitError(Kind.REFUSED,
                           f"{folder} holds {held[key]} and {name}, which Windows takes for one file (it compares "
                           "names without regard to case or trailing dots and spaces): remove the one the release "
                           "did not ship")
        held[key] = name
    for key, entry in sorted(listed.items()):
        if key not in held:
            raise KitError(Kind.REFUSED,
                           f"{sums_path} lists {entry.name}, which {folder} does not hold: a release folder holds "
                           "every file its checksum list names")
    programs = []
    for key, name in sorted(held.items()):
        path = os.path.join(folder, name)
        if name == SHA256SUMS:
            continue
        entry = listed.get(key)
        if entry is None:
            if starts_as_program(path):
                raise KitError(Kind.REFUSED,
                               f"{path} is a program (it starts as a PE image does) that {sums_path} does not list: "
                               "no program comes with a release unless its checksum list names it; remove it, or "
                               "take the folder as it was published")
            if key != windows_name(buildinfo.NAME + SIGNATURE_SUFFIX):
                show(say, "not covered", f"{path} ({SHA256SUMS} does not list it: nothing here vouches for it)")
            continue
        data = read_regular(path, IMAGE_CAP, "release file")
        if sha256_of_bytes(data) != entry.digest:
            raise KitError(Kind.REFUSED,
                           f"{path} has SHA-256 {sha256_of_bytes(data)}, not the {entry.digest} that {sums_path} "
                           f"lists for {entry.name}: it is not the file the release's checksum list covers")
        if data[:2] in PROGRAM_MAGICS or key.endswith(".EXE"):
            programs.append((path, data))
    if not programs:
        raise KitError(Kind.REFUSED, f"{sums_path} lists no program")
    return programs


def check_record_covers(record: Record, record_path: str, folder: str, judged_images: list[JudgedImage]) -> None:
    """A folder is its build record's whole release: every program the
    record lists stands in it under the record's name (as Windows compares
    names) and is the program it is judged to be, so each is rebuilt."""
    judged = {windows_name(os.path.basename(i.path)): (i.program, i.path) for i in judged_images}
    for name in sorted(set(record.signed) | set(record.unsigned)):
        if windows_name(name) not in judged:
            raise KitError(Kind.REFUSED,
                           f"{folder} lacks {name}, which its build record {record_path} lists: a release folder "
                           "is verified whole, with every program it was built with")
        program, path = judged[windows_name(name)]
        if program + ".exe" != name:
            raise KitError(Kind.REFUSED,
                           f"{path} is {program}.exe by its version block, not the {name} its build record lists "
                           "under that name")


def run(a: VerifyRequest, work: str, log: Tools, say: Say) -> Verified:
    """Judges what A names, rebuilds it and compares; every line of the
    report goes to SAY as it comes. Returns what held, with the OK line for
    the caller to print; raises the KitError of what does not."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        say(f"{ME}: missing {' '.join(missing)}; running scripts/setup.sh --verify")
        if log.run(os.path.join(REPO, "scripts", "setup.sh"), ["--verify"]).code != 0:
            raise KitError(Kind.TOOL_FAILED,
                           f"missing {' '.join(missing)}, and scripts/setup.sh --verify could not install them "
                           f"(log: {log.log_path})", log=log.log_path)
        still = [t for t in TOOLS if shutil.which(t) is None]
        if still:
            raise KitError(Kind.TOOL_FAILED,
                           f"{' '.join(still)} still not on PATH after scripts/setup.sh --verify: install it or put it "
                           "on PATH")
    problem = unreadable_checkout(REPO, "run scripts/verify-release.sh from a clone of the source")
    if problem:
        raise KitError(Kind.REFUSED, problem)

    trusts = []
    for option, path in (("--sign-trust", a.sign_trust), ("--timestamp-trust", a.timestamp_trust)):
        try:
            trusts.append(Trust(option, path, roots_of(path, option)))
        except KitError as e:
            if e.kind is not Kind.NO_ROOT:
                raise
            raise e.reworded(f"{option} {path} holds no self-signed root certificate: give the bundle with the "
                             f"{'signer' if option == '--sign-trust' else 'time-stamping authority'}'s root") from None
    whole = os.path.isdir(a.image) and not os.path.islink(a.image)
    folder = os.path.abspath(a.image) if whole else os.path.dirname(os.path.abspath(a.image))
    # The checksum list first: what it does not cover is not looked at.
    sums_path, listed = read_sums(folder)
    shipped = release_programs(folder, sums_path, listed, say) if whole else [(a.image, None)]
    judged_images: list[JudgedImage] = []
    for index, (path, data) in enumerate(shipped):
        image = judge_one(a, path, trusts, work, log, say, index, data)
        if any(image.program == i.program for i in judged_images):
            raise KitError(Kind.REFUSED, f"{folder} holds {image.program} twice")
        name = check_listed(sums_path, listed, os.path.basename(path), sha256_of_bytes(image.data), "this image",
                            by_name=whole)
        show(say, "SHA256SUMS", f"{sums_path} lists it as {name}")
        judged_images.append(image)
    first = judged_images[0]
    signer_cert = first.judged.signatures[0].signer
    for image in judged_images[1:]:
        if image.judged.signatures[0].fingerprint != first.judged.signatures[0].fingerprint:
            raise KitError(Kind.REFUSED, f"{image.path} is signed by another certificate than {first.path}")

    record, record_data, record_path = read_record(a, folder)
    # The record under its own name: a line of its digest under another name vouches for another file.
    check_listed(sums_path, listed, buildinfo.NAME, sha256_of_bytes(record_data), "the build record", by_name=True)
    p7s = check_record_signature(record_path, record_data, signer_cert)
    if whole:
        check_record_covers(record, record_path, folder, judged_images)
    commit = record.commit
    show(say, "build record", f"{record_path} (Debian {record.release}, {len(record.packages)} packages; "
                              f"listed in SHA256SUMS, signed by the images' signer: {p7s})")
    show(say, "  its Build-Sources",
         "; ".join(record.sources) + " (shown only: the root comes from the archive below)")
    for image in judged_images:
        path, data = image.path, image.data
        name = image.program + ".exe"
        listed = record.signed.get(name)
        if listed is None or listed.sha256 != sha256_of_bytes(data):
            said = listed.sha256 if listed else "none"
            raise KitError(Kind.REFUSED,
                           f"{record_path} does not list {path} among its signed programs: its {name} has SHA-256 "
                           f"{said}, the image's is {sha256_of_bytes(data)}")
        stripped = without_signature(data)
        if name not in record.unsigned:
            raise KitError(Kind.REFUSED, f"the build record {record_path} has no {name}")
        if record.unsigned[name].sha256 != sha256_of_bytes(stripped):
            raise KitError(Kind.REFUSED,
                           f"{record_path} describes another build: its {name} without a signature has SHA-256 "
                           f"{record.unsigned[name].sha256}, this image's is {sha256_of_bytes(stripped)}; give the "
                           "record that shipped with this image (--buildinfo FILE)")
    show(say, "commit", commit)
    versions = dict(record.packages)
    show(say, "built with", ", ".join(f"{n} {versions.get(n, '(not in the record)')}"
                                      for n in ("g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686")))
    built_paths = rebuild(record, [i.program for i in judged_images], work, log, say, a.mirror, a.bundles,
                          a.allow_retired)
    root = built_paths.root
    archive = root_from(root, a.mirror, record.release)
    show(say, "root from", archive)
    found = {}
    for image in judged_images:
        program, path, data = image.program, image.path, image.data
        with open(built_paths[program], "rb") as f:
            built = f.read()
        stripped = without_signature(data)
        show(say, f"{program}.exe", path)
        show(say, "  SHA-256 of the image", sha256_of_bytes(data))
        show(say, "  without its signature", sha256_of_bytes(stripped))
        show(say, "  built from the commit", sha256_of_bytes(built))
        if stripped != built:
            raise KitError(Kind.REFUSED,
                           f"{path} without its signature is not the {program}.exe built from commit {commit}: "
                           f"{where_they_differ(stripped, built)}")
        found[program + ".exe"] = digests.Program(sha256_of_bytes(data), sha256_of_bytes(stripped),
                                                  sha256_of_bytes(built))
    # Only a verify that passed writes its digests, whole, before it says OK.
    verified = digests.Digests(commit, found, root.key)
    if a.digests:
        digests.write(a.digests, verified)
    count = sum(len(i.judged.signatures) for i in judged_images)
    programs = " and ".join(f"{i.program}.exe" for i in judged_images)
    return Verified(verified, (
        f"OK: {count} signature{'s' if count > 1 else ''} verif{'y' if count > 1 else 'ies'} against --sign-trust "
        f"{a.sign_trust}, the time stamp{'s' if count > 1 else ''} against --timestamp-trust {a.timestamp_trust}, "
        f"the build record is listed in SHA256SUMS and signed by the same signer, and without "
        f"{'their signatures' if len(judged_images) > 1 else 'its signature'} {programs} "
        f"{'are' if len(judged_images) > 1 else 'is'} byte for byte what commit {commit} builds in a root of its "
        f"own package list at the recorded versions, from {archive}") + signer_told(a, signer_cert))


def signer_told(a: VerifyRequest, signer: x509.Certificate) -> str:
    """The OK line's end: who signed, and whether --signer pinned that
    signer or any signer under the trust would have passed."""
    said = f"; signed by {show_name(signer.subject)} (SHA-256 {show_fingerprint(fingerprint(signer))})"
    if a.signer is not None:
        return said + ", pinned with --signer"
    return (said + f", not pinned: without --signer any signer whose chain reaches a root of --sign-trust "
                   f"{a.sign_trust} would have passed")

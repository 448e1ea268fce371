"""The build record that ships in dist/ beside the programs, in the spirit of
Debian's .buildinfo: the commit, the Debian release and archive, the exact
version of every package in the build root, and the SHA-256 of each unsigned
and each signed program. A rebuild reads it to make a root of the very same
versions and to know which bytes to expect.

The text is deb822 (RFC 822-style fields, continuation lines starting with a
space), read and written with python3-debian's deb822, as Debian's own
rebuilders read a .buildinfo, with this kit's stricter checks on top.
"""
from __future__ import annotations

import dataclasses
import datetime
import os
import re
from dataclasses import dataclass, field

from debian import deb822

from .checksums import sha256_of_file
from .errors import Kind, KitError

NAME = "PelquinCmd.buildinfo"
# The record's detached CMS signature is NAME plus this, beside it: the
# signing step writes it, verify-release reads it.
SIGNATURE_SUFFIX = ".p7s"
FORMAT = "1.0"
# A Debian package's name and version, as the record and the build root's
# package list give them.
PACKAGE_NAME = r"[a-z0-9][a-z0-9+.-]+"
PACKAGE_VERSION = r"[0-9][A-Za-z0-9.+~:-]*"
_FIELD = re.compile(r"^([A-Za-z0-9][A-Za-z0-9-]*):[ \t]*(.*)$")
_PACKAGE = re.compile(rf"^({PACKAGE_NAME}) \(= ({PACKAGE_VERSION})\),?$")
# A suite or component never starts with "-": a word that does reads as an option.
_SOURCE = re.compile(r"deb (https?|file)://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+( [A-Za-z0-9._/][A-Za-z0-9._/-]*)+")
_SUM = re.compile(r"^([0-9a-f]{64}) ([0-9]+) ([A-Za-z0-9_.-]+\.exe)$")
_DEB = re.compile(rf"^([0-9a-f]{{64}}) ([0-9]+) ({PACKAGE_NAME}) ({PACKAGE_VERSION})$")


def record_error(where: str, reason: str) -> KitError:
    """A record that cannot be trusted to rebuild from (WHERE: its path), told in one line."""
    return KitError(Kind.UNREADABLE, reason, path=where)


@dataclass(frozen=True)
class Checksum:
    """A file's SHA-256 (hex digits) and size in bytes."""
    sha256: str
    size: int

    @classmethod
    def of(cls, path: str) -> "Checksum":
        return cls(sha256_of_file(path), os.path.getsize(path))


@dataclass(frozen=True)
class Record:
    """What a build record states: the commit and its version, the Debian
    release, architecture and apt sources of the root, every package of the
    root at its version ((name, version) pairs, sorted), and each program's
    checksum unsigned and signed, by file name. The date is the signing's
    ("" in the build's own copy). ROOT is the root's key, which names the
    bundle of what it was made from (bundle.py); DEBS, {(name, version):
    (SHA-256, size)}, each package's .deb as Debian's index gave it, so that
    a reader can check a bundle's packages, or a root made from elsewhere,
    without apt (both empty in a record made before the kit kept them)."""
    version: str
    commit: str
    release: str
    architecture: str
    sources: list
    packages: list
    unsigned: dict
    signed: dict = field(default_factory=dict)
    date: str = ""
    root: str = ""
    debs: dict = field(default_factory=dict)

    def replace(self, **changed) -> "Record":
        return dataclasses.replace(self, **changed)


def render(record: Record, dated: bool = True) -> str:
    """The record's text. The build's own copy has no date (dated=False):
    the same commit gives the same bytes, and the release tree signs nothing
    again; the shipped one is dated at signing."""
    paragraph = deb822.Deb822()
    paragraph["Format"] = FORMAT
    paragraph["Source"] = "PelquinCmd"
    paragraph["Version"] = record.version
    paragraph["Commit"] = record.commit
    paragraph["Build-Origin"] = "Debian"
    paragraph["Build-Release"] = record.release
    paragraph["Build-Architecture"] = record.architecture
    if dated:
        paragraph["Build-Date"] = record.date
    # A value of several lines starts on the line after its field's name.
    paragraph["Build-Sources"] = "".join("\n " + s for s in record.sources)
    packages = sorted(record.packages)
    paragraph["Installed-Build-Depends"] = ",".join(f"\n {name} (= {version})" for name, version in packages)
    if record.root:
        paragraph["Build-Root"] = record.root
    if record.debs:
        paragraph["Build-Root-Debs-Sha256"] = "".join(
            f"\n {record.debs[(n, v)][0]} {record.debs[(n, v)][1]} {n} {v}" for n, v in packages)
    for name_of_field, sums in (("Checksums-Sha256-Unsigned", record.unsigned), ("Checksums-Sha256", record.signed)):
        if sums:
            paragraph[name_of_field] = "".join(f"\n {c.sha256} {c.size} {name}" for name, c in sorted(sums.items()))
    return paragraph.dump()


def _fields(text, where):
    """The record's fields as {lower-case name: [its lines]}, read by deb822
    once every line has passed the checks deb822 does not make: each line a
    "Field: value" line or a continuation of one, and no field given twice
    (deb822 would keep the last), names compared as Debian compares them,
    without regard to case. A blank line means nothing here: one paragraph."""
    seen = set()
    kept = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        if line[0] in " \t":
            if not seen:
                raise record_error(where, f"{where} line {number}: a continuation line before any field")
        else:
            m = _FIELD.match(line)
            if not m:
                raise record_error(where, f"{where} line {number}: not a 'Field: value' line: {line[:60]!r}")
            if m.group(1).lower() in seen:
                raise record_error(where, f"{where}: the field {m.group(1)} is given twice")
            seen.add(m.group(1).lower())
        kept.append(line)
    paragraph = deb822.Deb822("\n".join(kept) + "\n")
    return {name.lower(): [v.strip() for v in value.splitlines() if v.strip()] for name, value in paragraph.items()}


def parse(text: str, where: str = "the build record") -> Record:
    """The record as render() takes it; every field checked, so a rebuild
    never starts from half a record."""
    fields = _fields(text, where)

    def one(name, pattern=None):
        values = fields.get(name.lower())
        if not values or len(values) != 1:
            raise record_error(where, f"{where} has no {name} field" if not values
                               else f"{where}: {name} must be one line")
        if pattern and not re.fullmatch(pattern, values[0]):
            raise record_error(where, f"{where}: {name} {values[0]!r} is not {pattern}")
        return values[0]

    def many(name):
        values = fields.get(name.lower())
        if not values:
            raise record_error(where, f"{where} has no {name} list")
        return values

    if one("Format") != FORMAT:
        raise record_error(where, f"{where} is format {one('Format')}; this kit reads format {FORMAT}")
    version = one("Version")
    commit = one("Commit", r"[0-9a-f]{40}")
    release = one("Build-Release", r"[a-z]+")
    architecture = one("Build-Architecture", r"[a-z0-9]+")
    date = fields.get("build-date", [""])[0] if fields.get("build-date") else ""
    sources = many("Build-Sources")
    packages, sums = [], {"unsigned": {}, "signed": {}}
    for line in sources:
        # Shown to the auditor, never used; still, what could read as an
        # option or an apt setting is no source line of a release.
        if line.startswith("-") or "[" in line or "]" in line or not _SOURCE.fullmatch(line):
            raise record_error(where, f"{where}: '{line}' in Build-Sources is not 'deb URL SUITE COMPONENT' "
                               "(no option, no apt setting)")
    for line in many("Installed-Build-Depends"):
        m = _PACKAGE.match(line)
        if not m:
            raise record_error(where, f"{where}: {line!r} in Installed-Build-Depends is not 'name (= version)'")
        packages.append((m.group(1), m.group(2)))
    names = [n for n, _ in packages]
    if len(set(names)) != len(names):
        raise record_error(where, f"{where} names a package twice in Installed-Build-Depends")
    for name_of_field, key in (("Checksums-Sha256-Unsigned", "unsigned"), ("Checksums-Sha256", "signed")):
        for line in fields.get(name_of_field.lower(), []):
            m = _SUM.match(line)
            if not m:
                raise record_error(where, f"{where}: {line!r} in {name_of_field} is not 'SHA256 SIZE NAME.exe'")
            sums[key][m.group(3)] = Checksum(m.group(1), int(m.group(2)))
    if not sums["unsigned"]:
        raise record_error(where, f"{where} has no Checksums-Sha256-Unsigned list")
    root = one("Build-Root", r"[0-9a-f]{20}") if "build-root" in fields else ""
    debs = {}
    for line in fields.get("build-root-debs-sha256", []):
        m = _DEB.match(line)
        if not m:
            raise record_error(where, f"{where}: {line!r} in Build-Root-Debs-Sha256 is not 'SHA256 SIZE NAME VERSION'")
        debs[(m.group(3), m.group(4))] = (m.group(1), int(m.group(2)))
    if debs and set(debs) != set(packages):
        raise record_error(where, f"{where}: Build-Root-Debs-Sha256 does not name the packages of "
                                  "Installed-Build-Depends at their versions, one .deb each")
    return Record(version, commit, release, architecture, sources, sorted(packages), sums["unsigned"],
                  sums["signed"], date, root, debs)


def read(path: str) -> Record:
    """The record in the file PATH, every field checked."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise record_error(path, f"cannot read the build record {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise record_error(path, f"{path} is not a build record (not UTF-8 text)") from None
    return parse(text, path)


def now() -> str:
    """The record's date for this moment, as a .buildinfo states it (RFC 2822, UTC)."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000")


def write_signed(unsigned_record: str, signed: list, out: str) -> None:
    """The record the build wrote, with the signed programs' digests and the
    date of signing, written to OUT (the signing step lists it in SHA256SUMS)."""
    record = read(unsigned_record)
    sums = {}
    for path in signed:
        name = os.path.basename(path)
        if name not in record.unsigned:
            raise KitError(Kind.REFUSED, f"{name} is signed but the build record has no unsigned {name}",
                                         path=unsigned_record)
        sums[name] = Checksum.of(path)
    with open(out + ".part", "w") as f:
        f.write(render(record.replace(date=now(), signed=sums)))
    os.replace(out + ".part", out)

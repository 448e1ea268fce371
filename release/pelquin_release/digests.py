"""The digests file: what a build or a verify found, in a fixed line-based
form that scripts compare (CI compares the host's record with the Debian 13
lane's rebuild) instead of reading the kit's report, whose wording is for
people and may change.

One field a line, in this order, each "Name: value" with one space:

  Format: pelquin-digests 1
  Commit: <the commit, 40 lower-case hex digits>
  Root: <the cached root's name>              (only when a root is known)
  Program: <NAME.exe> <IMAGE> <UNSIGNED> <REBUILT>
  Program: ...                                (one line a program, by name)

IMAGE is the shipped (signed) image's SHA-256, UNSIGNED its SHA-256
without its signature (for a build record: the unsigned program's it
lists), REBUILT the SHA-256 of the program built from the commit; each
64 lower-case hex digits, IMAGE and REBUILT "-" where this file's maker
had none (a record of an unsigned build has no image; a record is no
rebuild). Nothing else: no blank line, no comment, no field twice
(Program once a name). verify-release --digests FILE writes one when it
passes; python3 -m pelquin_release digests --buildinfo FILE prints a build
record's; digests --read FILE --print FIELD prints one field of one (see
cli.digests_command)."""
from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Optional

from .errors import Kind, KitError

FORMAT = "pelquin-digests 1"
# The file is a few hundred bytes; one beyond this is no digests file.
CAP = 64 << 10
NONE = "-"
_LINE = re.compile(r"([A-Z][a-z]+): (\S.*)")
_COMMIT = re.compile(r"[0-9a-f]{40}")
_ROOT = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
_SHA256 = re.compile(r"[0-9a-f]{64}")
_NAME = r"[A-Za-z0-9_][A-Za-z0-9_.-]*\.exe"
_PROGRAM = re.compile(rf"({_NAME}) (\S+) (\S+) (\S+)")


@dataclass(frozen=True)
class Program:
    """One program's SHA-256s (hex digits): the shipped image's, without its
    signature, and rebuilt from the commit; None where unknown."""
    image: Optional[str]
    unsigned: str
    rebuilt: Optional[str] = None


@dataclass(frozen=True)
class Digests:
    """A digests file: the commit, the cached root's name ("" if none), and {NAME.exe: Program}."""
    commit: str
    programs: dict = field(default_factory=dict)
    root: str = ""


def _error(where: str, reason: str) -> KitError:
    return KitError(Kind.UNREADABLE, f"{where}: {reason}", path=where)


def _check(digests: Digests, where: str) -> None:
    """What render writes and parse takes: every value in its form, at least one program."""
    if not _COMMIT.fullmatch(digests.commit):
        raise _error(where, f"the commit {digests.commit!r} is not 40 lower-case hex digits")
    if digests.root and not _ROOT.fullmatch(digests.root):
        raise _error(where, f"the root's name {digests.root!r} is not one word of letters, digits, '_', '.', '-'")
    if not digests.programs:
        raise _error(where, "it names no program")
    for name, p in digests.programs.items():
        if not (isinstance(name, str) and re.fullmatch(_NAME, name)):
            raise _error(where, f"{name!r} is not a program's file name (NAME.exe)")
        for what, value, optional in (("image", p.image, True), ("unsigned", p.unsigned, False),
                                      ("rebuilt", p.rebuilt, True)):
            if not (value is None and optional) and not (isinstance(value, str) and _SHA256.fullmatch(value)):
                raise _error(where, f"{name}'s {what} SHA-256 {value!r} is not 64 lower-case hex digits"
                                    f"{' or ' + NONE if optional else ''}")


def render(digests: Digests) -> str:
    """The file's text for DIGESTS (programs by name, in byte order)."""
    _check(digests, "the digests")
    lines = [f"Format: {FORMAT}", f"Commit: {digests.commit}"]
    if digests.root:
        lines.append(f"Root: {digests.root}")
    for name, p in sorted(digests.programs.items()):
        lines.append(f"Program: {name} {p.image or NONE} {p.unsigned} {p.rebuilt or NONE}")
    return "\n".join(lines) + "\n"


def parse(text: str, where: str = "the digests file") -> Digests:
    """The Digests of TEXT, taken only as render writes it: any other line is refused."""
    if not text.endswith("\n"):
        raise _error(where, "it does not end with a line break (cut short?)")
    lines = text[:-1].split("\n")
    order = ["Format", "Commit", "Root", "Program"]
    commit, root, programs, at = None, "", {}, 0
    for number, line in enumerate(lines, 1):
        m = _LINE.fullmatch(line)
        if not m or m.group(1) not in order:
            raise _error(where, f"line {number} is not one of the fields {', '.join(order)}: {line[:80]!r}")
        name, value = m.groups()
        if order.index(name) < at or (name != "Program" and order.index(name) == at and number > 1):
            raise _error(where, f"line {number}: {name} out of order or given twice "
                                f"(the order is {', '.join(order)})")
        if number == 1 and name != "Format":
            raise _error(where, "line 1 is not its Format")
        at = order.index(name)
        if name == "Format":
            if value != FORMAT:
                raise _error(where, f"it is format {value!r}; this kit reads {FORMAT!r}")
        elif name == "Commit":
            commit = value
        elif name == "Root":
            if not _ROOT.fullmatch(value):
                raise _error(where, f"line {number}: the root's name {value!r} is not one word")
            root = value
        else:
            p = _PROGRAM.fullmatch(value)
            if not p:
                raise _error(where, f"line {number} is not 'Program: NAME.exe IMAGE UNSIGNED REBUILT'")
            program, image, unsigned, rebuilt = p.groups()
            if program in programs:
                raise _error(where, f"line {number}: {program} is given twice")
            programs[program] = Program(None if image == NONE else image, unsigned,
                                        None if rebuilt == NONE else rebuilt)
    if commit is None:
        raise _error(where, "it has no Commit")
    digests = Digests(commit, programs, root)
    _check(digests, where)
    return digests


def read(path: str) -> Digests:
    """The digests file PATH, every line checked."""
    try:
        with open(path, "rb") as f:
            data = f.read(CAP + 1)
    except OSError as e:
        raise _error(path, f"cannot read it: {e.strerror}") from None
    if len(data) > CAP:
        raise _error(path, f"it is more than the {CAP} bytes no digests file reaches")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise _error(path, "it is not UTF-8 text") from None
    return parse(text, path)


def write(path: str, digests: Digests) -> None:
    """DIGESTS written to PATH whole: to PATH.part first, then renamed, so
    a reader never meets half a file and a failed write leaves an older
    file as it was."""
    text = render(digests)
    part = path + ".part"
    try:
        with open(part, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(part, path)
    except OSError as e:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise KitError(Kind.SETTING, f"cannot write the digests file {path}: {e.strerror}", setting="--digests",
                       path=path) from None


def of_record(record) -> Digests:
    """A build record's digests: each unsigned program it lists, with its signed image's where it lists one."""
    return Digests(record.commit, {name: Program(record.signed[name].sha256 if name in record.signed else None,
                                                 checksum.sha256)
                                   for name, checksum in record.unsigned.items()})

"""The digests file: what CI compares of a build and a verify (the commit,
the root, each program's shipped, unsigned and rebuilt SHA-256), in a fixed
form that the kit writes and reads back, never the reports' wording."""
import os

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import buildinfo, cli, digests

# A record's fields as far as digests go: the commit and its programs' checksums.
RECORD = buildinfo.Record(
    version="1.0.0.1", commit="0123456789abcdef0123456789abcdef01234567", release="trixie", architecture="amd64",
    date="Wed, 23 Dec 2026 20:00:00 +0000", sources=["deb http://deb.debian.org/debian trixie main"],
    packages=[("cmake", "3.31.6-2")], signed={"PelquinCmd.exe": buildinfo.Checksum("c" * 64, 6144)},
    unsigned={name: buildinfo.Checksum(d * 64, 1) for name, d in (("PelquinCmd.exe", "a"), ("pelquin_smoke.exe", "b"))})


DIGESTS = digests.Digests(
    commit="0123456789abcdef0123456789abcdef01234567", root="564eca5916e0cbed85a5",
    programs={"PelquinCmd.exe": digests.Program("c" * 64, "a" * 64, "a" * 64),
              "pelquin_smoke.exe": digests.Program("d" * 64, "b" * 64, "e" * 64)})


@pytest.mark.parametrize("written", [
    DIGESTS,
    # A record's: no root, no rebuild, and a program it lists unsigned only.
    digests.Digests(RECORD.commit, {"PelquinCmd.exe": digests.Program("c" * 64, "a" * 64),
                                    "pelquin_smoke.exe": digests.Program(None, "b" * 64)}),
    digests.Digests(RECORD.commit, {"PelquinCmd.exe": digests.Program(None, "a" * 64, "f" * 64)}, "k.1-x_y"),
], ids=["a verify's", "a record's", "unsigned and rebuilt only"])
def test_a_digests_file_reads_back_what_was_written(written, tmp_path):
    path = str(tmp_path / "out.digests")
    digests.write(path, written)
    assert digests.read(path) == written
    assert not os.path.exists(path + ".part")
    # One line a field, programs by name: the form scripts rely on.
    lines = open(path).read().splitlines()
    assert lines[:2] == ["Format: pelquin-digests 1", f"Commit: {written.commit}"]
    assert [line.split()[1] for line in lines if line.startswith("Program: ")] == sorted(written.programs)


def _digests_edit(old, new):
    text = digests.render(DIGESTS)
    assert old in text
    return text.replace(old, new, 1)


SMOKE_LINE = "Program: pelquin_smoke.exe " + "d" * 64 + " " + "b" * 64 + " " + "e" * 64 + "\n"


@pytest.mark.parametrize("text, says", [
    ("", "does not end with a line break"),
    (digests.render(DIGESTS)[:-1], "does not end with a line break"),
    (_digests_edit("Format: pelquin-digests 1", "Format: pelquin-digests 2"), "it is format 'pelquin-digests 2'"),
    (_digests_edit("Format: pelquin-digests 1\n", ""), "line 1 is not its Format"),
    (_digests_edit("Commit: 0123456789abcdef0123456789abcdef01234567\n", ""), "it has no Commit"),
    (_digests_edit("Commit: 0123456789abcdef", "Commit: 0123456789ABCDEF"), "is not 40 lower-case hex digits"),
    (_digests_edit("Commit: 0123456789abcdef0123456789abcdef01234567", "Commit: 0123456"),
     "is not 40 lower-case hex digits"),
    (_digests_edit("Root: 564eca5916e0cbed85a5\n", "Root: 564eca5916e0cbed85a5\nCommit: " + "1" * 40 + "\n"),
     "line 4: Commit out of order or given twice"),
    (_digests_edit("Root: 564eca5916e0cbed85a5\n", "Root: 564eca5916e0cbed85a5\nRoot: other\n"),
     "line 4: Root out of order or given twice"),
    (_digests_edit("Root: 564eca5916e0cbed85a5\n", "") + "Root: 564eca5916e0cbed85a5\n",
     "line 5: Root out of order or given twice"),
    (_digests_edit("Root: 564eca5916e0cbed85a5", "Root: ../../etc"), "the root's name '../../etc' is not one word"),
    (_digests_edit("Root: 564eca5916e0cbed85a5", "Root: two words"), "line 3: the root's name 'two words' is not"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace("pelquin_smoke", "PelquinCmd")), "line 5: PelquinCmd.exe is given twice"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace(" " + "b" * 64, " -")), "pelquin_smoke.exe's unsigned SHA-256"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace(" " + "b" * 64, " " + "b" * 63)),
     "pelquin_smoke.exe's unsigned SHA-256 '" + "b" * 63 + "' is not 64 lower-case hex digits"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace(" " + "e" * 64, " " + "E" * 64)),
     "pelquin_smoke.exe's rebuilt SHA-256"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace(" " + "e" * 64, "")),
     "line 5 is not 'Program: NAME.exe IMAGE UNSIGNED REBUILT'"),
    (_digests_edit(SMOKE_LINE, SMOKE_LINE.replace("\n", " extra\n")),
     "line 5 is not 'Program: NAME.exe IMAGE UNSIGNED REBUILT'"),
    (_digests_edit("pelquin_smoke.exe", "../pelquin_smoke.exe"), "line 5 is not 'Program: NAME.exe"),
    (_digests_edit("pelquin_smoke.exe", "pelquin_smoke.dll"), "line 5 is not 'Program: NAME.exe"),
    (_digests_edit("Program: PelquinCmd.exe", "\nProgram: PelquinCmd.exe"), "line 4 is not one of the fields"),
    (_digests_edit("Program: PelquinCmd.exe", "# a comment\nProgram: PelquinCmd.exe"), "line 4 is not one of"),
    (_digests_edit("Program: PelquinCmd.exe", "Programs: PelquinCmd.exe"), "line 4 is not one of the fields"),
    (_digests_edit("Program: PelquinCmd.exe", "program: PelquinCmd.exe"), "line 4 is not one of the fields"),
    (_digests_edit("Program: PelquinCmd.exe", "Program:  PelquinCmd.exe"), "line 4 is not one of the fields"),
    (_digests_edit("Commit: ", "Commit:\t"), "line 2 is not one of the fields"),
    (_digests_edit("\n", "\r\n"), "it is format 'pelquin-digests 1\\r'"),
    ("Format: pelquin-digests 1\nCommit: " + "1" * 40 + "\nRoot: r\n", "it names no program"),
])
def test_a_malformed_digests_file_is_refused(text, says, tmp_path):
    with kit_error(Kind.UNREADABLE, says) as e:
        digests.parse(text, "f.digests")
    assert e.value.path == "f.digests"
    path = tmp_path / "f.digests"
    path.write_text(text)
    with kit_error(Kind.UNREADABLE, says):
        digests.read(str(path))


def test_a_file_that_is_no_digests_file(tmp_path):
    binary = tmp_path / "f.digests"
    binary.write_bytes(b"MZ\x90\x00\xff\xfe\n")
    with kit_error(Kind.UNREADABLE, "not UTF-8 text"):
        digests.read(str(binary))
    binary.write_text(digests.render(DIGESTS) * (digests.CAP // len(digests.render(DIGESTS)) + 1))
    with kit_error(Kind.UNREADABLE, "more than the"):
        digests.read(str(binary))
    with kit_error(Kind.UNREADABLE, "cannot read it"):
        digests.read(str(tmp_path / "missing.digests"))


def test_a_digests_file_is_written_whole_or_not_at_all(tmp_path, monkeypatch):
    path = tmp_path / "out.digests"
    path.write_text("an older file\n")
    # A value render refuses leaves the older file and no part.
    with kit_error(Kind.UNREADABLE, "is not 40 lower-case hex digits"):
        digests.write(str(path), digests.Digests("0123", DIGESTS.programs))
    # A write that fails half-way as well.
    def full(src, dst):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", full)
    with kit_error(Kind.SETTING, "cannot write the digests file"):
        digests.write(str(path), DIGESTS)
    assert path.read_text() == "an older file\n"
    assert os.listdir(tmp_path) == ["out.digests"]


@pytest.mark.parametrize("args, out", [
    ([], digests.render(digests.Digests(RECORD.commit, {
        "PelquinCmd.exe": digests.Program("c" * 64, "a" * 64), "pelquin_smoke.exe": digests.Program(None, "b" * 64)}))),
    (["--print", "unsigned"], f"{'a' * 64}  PelquinCmd.exe\n{'b' * 64}  pelquin_smoke.exe\n"),
    (["--print", "commit"], RECORD.commit + "\n"),
])
def test_a_records_digests_come_from_the_kits_own_reader(args, out, tmp_path, capsys):
    record = tmp_path / buildinfo.NAME
    record.write_text(buildinfo.render(RECORD))
    assert cli.digests_command(["--buildinfo", str(record), *args]) == 0
    assert capsys.readouterr().out == out


@pytest.mark.parametrize("args, out, code, says", [
    (["--print", "rebuilt"], f"{'a' * 64}  PelquinCmd.exe\n{'e' * 64}  pelquin_smoke.exe\n", 0, ""),
    (["--print", "image"], f"{'c' * 64}  PelquinCmd.exe\n{'d' * 64}  pelquin_smoke.exe\n", 0, ""),
    (["--print", "root"], "564eca5916e0cbed85a5\n", 0, ""),
    ([], digests.render(DIGESTS), 0, ""),
])
def test_a_digests_file_read_back_by_the_command(args, out, code, says, tmp_path, capsys):
    path = tmp_path / "v.digests"
    digests.write(str(path), DIGESTS)
    assert cli.digests_command(["--read", str(path), *args]) == code
    assert capsys.readouterr().out == out


@pytest.mark.parametrize("text, args, says", [
    (digests.render(digests.Digests(RECORD.commit, {"PelquinCmd.exe": digests.Program("c" * 64, "a" * 64)})),
     ["--print", "rebuilt"], "has no rebuilt SHA-256 of PelquinCmd.exe"),
    (digests.render(digests.Digests(RECORD.commit, {"PelquinCmd.exe": digests.Program("c" * 64, "a" * 64)})),
     ["--print", "root"], "names no root"),
    ("Format: pelquin-digests 1\n", [], "it has no Commit"),
])
def test_the_command_refuses_what_a_file_does_not_hold(text, args, says, tmp_path, capsys):
    path = tmp_path / "v.digests"
    path.write_text(text)
    assert cli.digests_command(["--read", str(path), *args]) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.startswith("digests: ") and says in captured.err, captured.err



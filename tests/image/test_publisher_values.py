"""The values an allow rule names, as docs/windows.md gives them for both
programs, against the images' own version blocks (their English copy): the
page cannot drift from what Windows reads out of the files."""
import os
import re

import pefile
import pytest

PAGE = os.path.join(os.environ["PELQUIN_SOURCE_DIR"], "docs", "windows.md")
HEADING = "## Allow rules: WDAC and AppLocker"
# The table's rows that come from the version block, and the key each reads.
ROWS = {"Product name": "ProductName", "Original file name": "OriginalFilename", "File version": None,
        "File description": "FileDescription", "Company name": "CompanyName"}


def page_table():
    """{field: (PelquinCmd.exe's value, pelquin_smoke.exe's)} for the rows in backquotes."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    assert HEADING in text, f"{PAGE} has no section {HEADING!r}"
    section = text.split(HEADING, 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0] != "Field" and all(re.fullmatch(r"`[^`]*`", c) for c in cells[1:]):
            rows[cells[0]] = tuple(c[1:-1] for c in cells[1:])
    return rows


def version_values(path):
    pe = pefile.PE(path)
    fixed = pe.VS_FIXEDFILEINFO[0]
    strings = {k.decode(): v.decode("utf-8") for e in pe.FileInfo[0] if hasattr(e, "StringTable")
               for st in e.StringTable if st.LangID.decode() == "040904b0" for k, v in st.entries.items()}
    version = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF)
    return {field: (strings[key] if key else ".".join(map(str, version))) for field, key in ROWS.items()}


@pytest.fixture(scope="module")
def images():
    return version_values(os.environ["PELQUIN_IMAGE"]), version_values(os.environ["PELQUIN_SMOKE"])


def test_page_gives_each_value_of_both_version_blocks(images):
    rows = page_table()
    assert sorted(rows) == sorted(ROWS), f"{PAGE}: the table's rows in backquotes are {sorted(rows)}"
    tool, smoke = images
    for field in ROWS:
        assert rows[field] == (tool[field], smoke[field]), f"{PAGE}: {field}"

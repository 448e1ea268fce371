"""What Windows' file properties, WDAC and AppLocker see of pelquin_smoke.exe:
one version block, in English, naming it as a test tool of the product, with
the project's version as PelquinCmd.exe has it (read from the image, so the
two cannot drift apart)."""
import os

import pefile
import pytest

from test_resources import EN_US, FIXED, RT_VERSION, STRINGS, entries

SMOKE_STRINGS = {
    "FileDescription": "PelquinCmd smoke test (a test tool of Pelquin7)", "FileVersion": "1, 0, 0, 1",
    "InternalName": "pelquin_smoke", "LegalCopyright": STRINGS[EN_US][1]["LegalCopyright"],
    "OriginalFilename": "pelquin_smoke.exe", "ProductName": "Pelquin7 test tools", "ProductVersion": "1, 0, 0, 1",
    "CompanyName": STRINGS[EN_US][1]["CompanyName"]}


@pytest.fixture(scope="module")
def smoke():
    return pefile.PE(os.environ["PELQUIN_SMOKE"])


def test_holds_one_version_block_and_nothing_else(smoke):
    resources = entries(smoke)
    assert list(resources) == [RT_VERSION]  # no icon, no manifest
    (vid, langs), = resources[RT_VERSION]
    assert vid == 1 and [lang for lang, _ in langs] == [EN_US]


def test_version_block_has_the_images_version(smoke, pe):
    fixed = smoke.VS_FIXEDFILEINFO[0]
    assert {k: getattr(fixed, k) for k in FIXED} == FIXED
    image = pe.VS_FIXEDFILEINFO[0]
    for field in ("FileVersionMS", "FileVersionLS", "ProductVersionMS", "ProductVersionLS"):
        assert getattr(fixed, field) == getattr(image, field), field

    tables = [st for e in smoke.FileInfo[0] if hasattr(e, "StringTable") for st in e.StringTable]
    assert [st.LangID.decode() for st in tables] == ["040904b0"]
    got = [(k.decode(), v.decode("utf-8")) for k, v in tables[0].entries.items()]
    assert got == list(SMOKE_STRINGS.items())  # the keys in this order
    image_strings = {k.decode(): v.decode("utf-8") for e in pe.FileInfo[0] if hasattr(e, "StringTable")
                     for st in e.StringTable for k, v in st.entries.items()}
    assert SMOKE_STRINGS["FileVersion"] == image_strings["FileVersion"]
    translations = [v.entry for e in smoke.FileInfo[0] if hasattr(e, "Var") for v in e.Var]
    assert translations == [{b"Translation": "0x0409 0x04b0"}]

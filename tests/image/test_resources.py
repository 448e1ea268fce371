"""What the shell and the file-properties view see of PelquinCmd.exe: its
icon groups and its version block in English and Chinese."""
import os
import struct
import subprocess
import sys

import pytest

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
ZH_CN, EN_US = 0x0804, 0x0409

# (width, bits per pixel, colour count in the group entry, bytes), in group order.
IMAGES = [(32, 4, 16, 744), (16, 4, 16, 296), (48, 8, 0, 3752), (32, 8, 0, 2216),
          (16, 8, 0, 1384), (48, 32, 0, 9640), (32, 32, 0, 4264), (16, 32, 0, 1128)]

FIXED = {"FileVersionMS": 0x10000, "FileVersionLS": 1, "ProductVersionMS": 0x10000,
         "ProductVersionLS": 1, "FileFlagsMask": 0x17, "FileFlags": 0, "FileOS": 0x4,
         "FileType": 0x1, "FileSubtype": 0, "FileDateMS": 0, "FileDateLS": 0}

STRINGS = {
    EN_US: ("040904b0", {
        "FileDescription": "PelquinCmd", "FileVersion": "1, 0, 0, 1", "InternalName": "PelquinCmd 2",
        "LegalCopyright": "Copyright (C) 2026 Pelquin Software Co., Ltd. All rights reserved.",
        "OriginalFilename": "PelquinCmd", "ProductName": "Pelquin7", "ProductVersion": "1, 0, 0, 1",
        "CompanyName": "Pelquin Software Co., Ltd.", "LegalTrademarks": "Pelquin"}),
    ZH_CN: ("080404b0", {
        "FileDescription": "PelquinCmd", "FileVersion": "1, 0, 0, 1", "InternalName": "PelquinCmd 2",
        "LegalCopyright": "版权所有 (C) 2026 佩尔昆软件有限公司。保留所有权利。",
        "OriginalFilename": "PelquinCmd", "ProductName": "佩尔昆7", "ProductVersion": "1, 0, 0, 1",
        "CompanyName": "佩尔昆软件有限公司", "LegalTrademarks": "佩尔昆"}),
}

RESOURCES = os.path.join(os.environ["PELQUIN_SOURCE_DIR"], "PelquinCmd", "resources")
ICO = os.path.join(RESOURCES, "PelquinCmd.ico")


def entries(pe):
    """{type: [(id, [(language, bytes), ...]), ...]} in directory order."""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        out[t.id] = [(e.id, [(l.data.lang | l.data.sublang << 10,
                              pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size))
                             for l in e.directory.entries])
                     for e in t.directory.entries]
    return out


@pytest.fixture(scope="module")
def resources(pe):
    return entries(pe)


def test_holds_icons_groups_and_versions_only(resources):
    assert list(resources) == [RT_ICON, RT_GROUP_ICON, RT_VERSION]  # so no manifest either


def test_icon_groups_107_then_108_list_their_own_eight_images(resources):
    groups = resources[RT_GROUP_ICON]
    assert [gid for gid, _ in groups] == [107, 108]
    for (gid, langs), first_icon in zip(groups, (1, 9)):
        assert [lang for lang, _ in langs] == [ZH_CN]
        data = langs[0][1]
        reserved, kind, count = struct.unpack_from("<HHH", data)
        assert (reserved, kind, count) == (0, 1, 8)
        for n, (size, bpp, colours, length) in enumerate(IMAGES):
            w, h, c, res, planes, bits, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * n)
            assert (w, h, c, res, planes, bits, nbytes, icon_id) == \
                (size, size, colours, 0, 1, bpp, length, first_icon + n), f"group {gid} entry {n + 1}"


def test_icon_images_are_uncompressed_bitmaps_in_pairs(resources):
    icons = dict((iid, langs) for iid, langs in resources[RT_ICON])
    assert sorted(icons) == list(range(1, 17))
    for n, (size, bpp, _, length) in enumerate(IMAGES):
        (lang_a, a), = icons[1 + n]
        (lang_b, b), = icons[9 + n]
        assert lang_a == lang_b == ZH_CN
        assert a == b, f"icons {1 + n} and {9 + n} differ"
        header = struct.unpack_from("<IiiHHI", a)
        # BITMAPINFOHEADER, height doubled for the AND mask, BI_RGB.
        assert header == (40, size, 2 * size, 1, bpp, 0), f"icon {1 + n}"
        assert len(a) == length


def test_icon_images_are_the_committed_ico(resources):
    data = open(ICO, "rb").read()
    icons = dict(resources[RT_ICON])
    for n in range(8):
        _, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * n)
        assert icons[1 + n][0][1] == data[offset:offset + size]


def test_committed_ico_is_what_its_drawing_script_makes(tmp_path):
    out = tmp_path / "PelquinCmd.ico"
    subprocess.run([sys.executable, os.path.join(RESOURCES, "make_icon.py"), str(out)], check=True)
    assert out.read_bytes() == open(ICO, "rb").read(), "regenerate PelquinCmd.ico with make_icon.py"


def test_icotool_reads_group_107_from_the_image(image_path, tmp_path):
    # An independent reader: wrestool takes the group out as an .ico, icotool lists it.
    ico = tmp_path / "107.ico"
    subprocess.run(["wrestool", "-x", "--type=14", "--name=107", "-o", str(ico), image_path], check=True)
    listing = subprocess.run(["icotool", "-l", str(ico)], check=True, capture_output=True, text=True).stdout
    expected = [f"--icon --index={n + 1} --width={s} --height={s} --bit-depth={b} --palette-size={1 << b if b < 32 else 0}"
                for n, (s, b, _, _) in enumerate(IMAGES)]
    assert listing.split("\n")[:8] == expected


@pytest.mark.parametrize("lang", [EN_US, ZH_CN])
def test_version_block(pe, resources, lang):
    (vid, langs), = resources[RT_VERSION]
    assert vid == 1 and [l for l, _ in langs] == [EN_US, ZH_CN]
    at = [l for l, _ in langs].index(lang)
    fixed = pe.VS_FIXEDFILEINFO[at]
    assert {k: getattr(fixed, k) for k in FIXED} == FIXED

    table_name, strings = STRINGS[lang]
    info = pe.FileInfo[at]
    tables = [st for e in info if hasattr(e, "StringTable") for st in e.StringTable]
    assert [st.LangID.decode() for st in tables] == [table_name]
    got = [(k.decode(), v.decode("utf-8")) for k, v in tables[0].entries.items()]
    assert got == list(strings.items())  # the keys in this order
    translations = [v.entry for e in info if hasattr(e, "Var") for v in e.Var]
    assert translations == [{b"Translation": f"0x{lang:04x} 0x04b0"}]

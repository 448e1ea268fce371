"""What the Windows loader sees of PelquinCmd.exe: format, subsystem,
imports, hardening, checksum and footprint."""
import os

import pefile
import pytest

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]


def test_is_a_32bit_x86_gui_image_for_windows_4(pe):
    assert pe.FILE_HEADER.Machine == IMAGE_FILE_MACHINE_I386
    assert pe.OPTIONAL_HEADER.Magic == PE32_MAGIC
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_EXECUTABLE_IMAGE"]
    assert not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    assert pe.OPTIONAL_HEADER.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI
    assert (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion) == (4, 0)


def test_imports_only_the_registry_calls_and_start_up(pe):
    imports = {entry.dll.decode(): sorted(i.name.decode() for i in entry.imports)
               for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imports == {
        "ADVAPI32.dll": ["RegCloseKey", "RegOpenKeyExW", "RegSetValueExW"],
        "KERNEL32.dll": ["ExitProcess", "GetCommandLineW", "GetStartupInfoW"],
    }
    assert not any(i.import_by_ordinal for e in pe.DIRECTORY_ENTRY_IMPORT for i in e.imports)


@pytest.mark.parametrize("name", [
    "IMAGE_DIRECTORY_ENTRY_EXPORT",
    "IMAGE_DIRECTORY_ENTRY_TLS",
    "IMAGE_DIRECTORY_ENTRY_DEBUG",  # would name a build path
    "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT",
])
def test_has_no(pe, name):
    assert directory(pe, name).Size == 0


def test_entry_point_is_code(pe):
    section = pe.get_section_by_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    assert section is not None and section.Characteristics & SCN_EXECUTE


@pytest.mark.parametrize("flag", [
    "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",  # ASLR
    "IMAGE_DLLCHARACTERISTICS_NX_COMPAT",     # DEP
    "IMAGE_DLLCHARACTERISTICS_NO_SEH",        # no handlers to hijack
])
def test_hardening_flag_is_set(pe, flag):
    assert pe.OPTIONAL_HEADER.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]


def test_relocations_are_kept_for_aslr(pe):
    assert not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    assert directory(pe, "IMAGE_DIRECTORY_ENTRY_BASERELOC").Size > 0


def test_no_section_is_writable_and_executable(pe):
    for s in pe.sections:
        assert not (s.Characteristics & SCN_WRITE and s.Characteristics & SCN_EXECUTE), s.Name


@pytest.mark.parametrize("name", ["IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_IAT"])
def test_imports_lie_outside_code(pe, name):
    section = pe.get_section_by_rva(directory(pe, name).VirtualAddress)
    assert section is not None and not section.Characteristics & SCN_EXECUTE


def test_checksum_is_right(pe):
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum() != 0


def test_footprint_outside_resources_is_at_most_3072_bytes(pe, image_path):
    rsrc = pe.get_section_by_rva(directory(pe, "IMAGE_DIRECTORY_ENTRY_RESOURCE").VirtualAddress)
    signature = directory(pe, "IMAGE_DIRECTORY_ENTRY_SECURITY").Size
    footprint = os.path.getsize(image_path) - rsrc.SizeOfRawData - signature
    print(f"footprint outside resources and signature: {footprint} bytes")
    assert footprint <= 3072


def test_bytes_carry_no_time_stamp_ident_or_path(pe, image_path):
    assert pe.FILE_HEADER.TimeDateStamp == 0
    assert pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp == 0
    data = open(image_path, "rb").read()
    assert b"GCC:" not in data
    assert os.environ["PELQUIN_SOURCE_DIR"].encode() not in data

"""What the Windows loader sees of PelquinCmd.exe: format, subsystem, imports."""
import pefile

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_SCN_MEM_EXECUTE = 0x20000000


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


def test_has_no_exports_and_its_entry_is_code(pe):
    assert not hasattr(pe, "DIRECTORY_ENTRY_EXPORT")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    section = pe.get_section_by_rva(entry)
    assert section is not None and section.Characteristics & IMAGE_SCN_MEM_EXECUTE

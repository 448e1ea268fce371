"""pelquin_smoke.exe runs elevated from wherever it was copied. Windows looks
for a DLL that is not a KnownDLL in the program's own folder first, so the
program may import only KnownDLLs; everything else it loads from System32 at
run time."""
import os

import pefile

KNOWN_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}


def test_imports_only_known_dlls():
    pe = pefile.PE(os.environ["PELQUIN_SMOKE"])
    imported = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    delayed = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
    assert imported <= KNOWN_DLLS, imported - KNOWN_DLLS
    assert not delayed

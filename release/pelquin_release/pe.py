"""The parts of a PE image the release kit reads and writes: its headers,
the PE checksum, the certificate table (Authenticode's place for the
signature), the digest a signature covers, and the program's name from its
version block.

The certificate table starts on an 8-byte boundary, as Windows requires of
it, and its only legal content is one WIN_CERTIFICATE (revision 0x0200, type
0x0002, PKCS#7 SignedData) whose length covers the DER SignedData plus at
most 7 zero bytes of alignment, and nothing may follow the table. Windows
checks the padding only where EnableCertPaddingCheck is set (CVE-2013-3900),
and osslsigncode not at all: it is checked here."""
from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass

from .errors import Kind, KitError

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


def unreadable(reason: str) -> KitError:
    """The bytes are not a PE image this kit can read, or its certificate
    table is not one signature and its padding: REASON says why."""
    return KitError(Kind.UNREADABLE, reason)


@dataclass
class Image:
    data: bytes
    checksum_at: int        # file offset of the optional header's CheckSum
    security_entry_at: int  # file offset of the certificate table's directory entry
    table_at: int           # the table's file offset (0: none)
    table_size: int
    sections_at: int = 0    # file offset of the section table
    section_count: int = 0

    @property
    def stored_checksum(self) -> int:
        return struct.unpack_from("<I", self.data, self.checksum_at)[0]

    def computed_checksum(self) -> int:
        return checksum(self.data, self.checksum_at)

    @property
    def signed(self) -> bool:
        return self.table_size != 0 or self.table_at != 0

    def sections(self) -> list:
        """Each section's raw data as (file offset, end, name), in the table's order."""
        found = []
        for i in range(self.section_count):
            at = self.sections_at + 40 * i
            if at + 40 > len(self.data):
                raise unreadable("its section table is cut short")
            name, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", self.data, at)
            found.append((raw_at, raw_at + raw_size, name.rstrip(b"\0").decode("ascii", "replace")))
        return found

    def without_signature(self) -> bytes:
        """The image with its certificate table removed and its checksum set, as before signing."""
        out = bytearray(self.data[:self.table_at] if self.signed else self.data)
        struct.pack_into("<II", out, self.security_entry_at, 0, 0)
        struct.pack_into("<I", out, self.checksum_at, checksum(bytes(out), self.checksum_at))
        return bytes(out)

    def with_checksum(self) -> bytes:
        """The image with its PE checksum set, as Windows' own tools write it (ld leaves it 0)."""
        out = bytearray(self.data)
        struct.pack_into("<I", out, self.checksum_at, self.computed_checksum())
        return bytes(out)


def parse(data: bytes) -> Image:
    """The headers of a PE image, or an unreadable error that says why it is none."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise unreadable("it is not a PE image (no MZ header)")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise unreadable("it is not a PE image (no PE signature)")
    optional = pe + 24
    (optional_size,) = struct.unpack_from("<H", data, pe + 20)
    if optional + optional_size > len(data) or optional_size < 2:
        raise unreadable("its optional header is cut short")
    (magic,) = struct.unpack_from("<H", data, optional)
    if magic == 0x10B:
        directories = optional + 96
    elif magic == 0x20B:
        directories = optional + 112
    else:
        raise unreadable(f"its optional header has the unknown magic 0x{magic:04x}")
    (count,) = struct.unpack_from("<I", data, directories - 4)
    (section_count,) = struct.unpack_from("<H", data, pe + 6)
    entry = directories + 8 * SECURITY_DIRECTORY
    if count <= SECURITY_DIRECTORY or entry + 8 > optional + optional_size:
        raise unreadable("its optional header has no certificate table entry")
    table_at, table_size = struct.unpack_from("<II", data, entry)
    return Image(data, optional + 64, entry, table_at, table_size, optional + optional_size, section_count)


def checksum(data: bytes, field: int) -> int:
    """The PE checksum: 16-bit words summed with carries, the field itself as 0, plus the length."""
    padded = data + b"\0" * (len(data) % 2)
    total = sum(w for (w,) in struct.iter_unpack("<H", padded))
    total -= sum(struct.unpack_from("<HH", data, field))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def der_length(blob: bytes) -> int:
    """The length of the DER element at the start of blob (tag, length and contents)."""
    if len(blob) < 2:
        raise unreadable("its certificate holds no DER element")
    first = blob[1]
    if first < 0x80:
        return 2 + first
    n = first & 0x7F
    if n == 0 or n > 4 or len(blob) < 2 + n:
        raise unreadable("its certificate's DER length is not a definite length")
    return 2 + n + int.from_bytes(blob[2:2 + n], "big")


def signature_blob(image: Image) -> bytes:
    """The DER PKCS#7 SignedData of the one signature the table may hold."""
    data, at, size = image.data, image.table_at, image.table_size
    if not image.signed:
        raise unreadable("it carries no Authenticode signature (its certificate table is empty)")
    if at < image.security_entry_at + 8 or at + size > len(data):
        raise unreadable(f"its certificate table (offset 0x{at:x}, {size} bytes) lies outside the file "
                           f"({len(data)} bytes)")
    if at % 8:
        raise unreadable(f"its certificate table starts at offset 0x{at:x}, not on an 8-byte boundary, "
                           "where Windows requires it to start")
    if at + size != len(data):
        raise unreadable(f"{len(data) - at - size} bytes follow its certificate table, which must end the file")
    if size < 8:
        raise unreadable(f"its certificate table is {size} bytes, too short for one WIN_CERTIFICATE")
    length, revision, kind = struct.unpack_from("<IHH", data, at)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise unreadable(f"its certificate table's entry is revision 0x{revision:04x}, type 0x{kind:04x}, "
                           "not one Authenticode signature (revision 0x0200, type 0x0002)")
    if length < 8 or length > size:
        raise unreadable(f"its WIN_CERTIFICATE's length ({length}) does not fit the table ({size} bytes)")
    blob = data[at + 8:at + length]
    der = der_length(blob)
    if der > len(blob):
        raise unreadable(f"its signature's DER ({der} bytes) runs past its WIN_CERTIFICATE ({length - 8} bytes)")
    extra = data[at + 8 + der:at + size]
    if len(extra) > 7 or extra.strip(b"\0"):
        raise unreadable(f"its certificate table holds {len(extra)} bytes beyond the signature "
                           "(at most 7 zero bytes may pad it to 8); a second entry or appended data")
    return blob[:der]


def authenticode_digest(image: Image, algorithm: str = "sha256") -> bytes:
    """What an Authenticode signature signs: the file up to the certificate
    table without the checksum and the table's directory entry."""
    data = image.data
    end = image.table_at if image.signed else len(data)
    h = hashlib.new(algorithm)
    h.update(data[:image.checksum_at])
    h.update(data[image.checksum_at + 4:image.security_entry_at])
    h.update(data[image.security_entry_at + 8:end])
    return h.digest()


def with_signature(image: Image, der: bytes) -> bytes:
    """The image with der as its one signature, padded to 8 bytes, and its checksum set."""
    data = bytearray(image.data[:image.table_at] if image.signed else image.data)
    if len(data) % 8:
        raise unreadable("it does not end on an 8-byte boundary, where a signature would start")
    padded = der + b"\0" * (-len(der) % 8)
    at = len(data)
    data += struct.pack("<IHH", 8 + len(padded), WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) + padded
    struct.pack_into("<II", data, image.security_entry_at, at, len(data) - at)
    struct.pack_into("<I", data, image.checksum_at, checksum(bytes(data), image.checksum_at))
    return bytes(data)


def version_strings(data: bytes) -> dict[str, str]:
    """The version block's strings (StringFileInfo), or {} when the image has none."""
    try:
        import pefile
    except ImportError:  # pragma: no cover - scripts/setup.sh installs python3-pefile
        raise KitError(Kind.TOOL_FAILED, "python3-pefile is not installed (scripts/setup.sh installs it)") from None
    try:
        pe = pefile.PE(data=data, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except pefile.PEFormatError as e:
        raise unreadable(f"pefile cannot read it: {e}")
    found = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []) or []:
                for k, v in table.entries.items():
                    found[k.decode("utf-8", "replace")] = v.decode("utf-8", "replace")
    return found

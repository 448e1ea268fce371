#!/usr/bin/env python3
"""Writes the PE checksum into an image in place, as Windows' own tools do:
ld leaves it 0. The sum of all 16-bit words, the checksum field itself
taken as 0, folded to 16 bits, plus the file's length.

  pe_checksum.py IMAGE
"""
import struct
import sys


def checksum(data, field):
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    # The field's own two words count as zero.
    total -= sum(struct.unpack_from("<HH", data, field))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(path):
    with open(path, "r+b") as f:
        data = f.read()
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE image")
        field = pe + 4 + 20 + 64  # signature, file header, then CheckSum's offset in the optional header
        f.seek(field)
        f.write(struct.pack("<I", checksum(data, field)))


if __name__ == "__main__":
    main(sys.argv[1])

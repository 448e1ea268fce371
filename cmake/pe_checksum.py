#!/usr/bin/env python3
"""Writes the PE checksum into an image in place, as Windows' own tools do:
ld leaves it 0. The sum is the release kit's (release/pelquin_release/pe.py),
the one that verify-release checks, so the two cannot drift apart.

  pe_checksum.py IMAGE
"""
import os
import struct
import sys

# No __pycache__ written into the source tree by a build.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "release"))
from pelquin_release.pe import checksum  # noqa: E402 (the kit's folder first)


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

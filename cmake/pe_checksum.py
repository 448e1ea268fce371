#!/usr/bin/env python3
"""Writes the PE checksum into an image in place, as Windows' own tools do:
ld leaves it 0. The reader and the sum are the release kit's
(release/pelquin_release/pe.py), the ones that verify-release uses, so the
two cannot drift apart.

  pe_checksum.py IMAGE
"""
import os
import sys

# No __pycache__ written into the source tree by a build.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "release"))
from pelquin_release import pe  # noqa: E402 (the kit's folder first)
from pelquin_release.errors import KitError  # noqa: E402


def main(path):
    with open(path, "r+b") as f:
        try:
            image = pe.parse(f.read())
        except KitError as e:
            sys.exit(f"{path}: {e}")
        f.seek(0)
        f.write(image.with_checksum())


if __name__ == "__main__":
    main(sys.argv[1])

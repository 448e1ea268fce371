"""Clean builds of the image from two checkouts in folders of different
names: their unsigned images are byte-identical and equal to the tree's own,
and without a signing identity the shipped image is that unsigned one. The
checkouts and their build trees are removed afterwards."""
import os
import subprocess
import tempfile

import pytest

from clean_checkout import checkout
from file_tools import sha256


def build(src):
    subprocess.run(["cmake", "--preset", "win32", "-DBUILD_TESTING=OFF"], cwd=src, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "win32", "--target", "PelquinCmd_dist"], cwd=src,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return os.path.join(src, "build", "win32")


@pytest.fixture(scope="module")
def builds():
    with tempfile.TemporaryDirectory(prefix="pelquin-clean-") as root:
        yield [build(checkout(os.path.join(root, name))) for name in ("one", "second-checkout")]


def test_unsigned_images_are_byte_identical(builds, image_path):
    digests = {sha256(os.path.join(b, "bin", "PelquinCmd.exe")) for b in builds}
    digests.add(sha256(image_path))
    print(f"unsigned PelquinCmd.exe SHA-256: {sorted(digests)}")
    assert len(digests) == 1


def test_without_an_identity_the_shipped_image_is_the_unsigned_one(builds):
    for b in builds:
        assert sha256(os.path.join(b, "dist", "PelquinCmd.exe")) == sha256(os.path.join(b, "bin", "PelquinCmd.exe"))

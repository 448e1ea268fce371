"""The image under test, parsed once for all checks."""
import os

import pefile
import pytest


@pytest.fixture(scope="session")
def image_path():
    return os.environ["PELQUIN_IMAGE"]


@pytest.fixture(scope="session")
def pe(image_path):
    return pefile.PE(image_path)

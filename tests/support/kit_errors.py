"""What the release kit's tests expect of its one error: its kind and a
short phrase of its line, never the whole wording."""
import contextlib

import pytest

from pelquin_release.errors import Kind, KitError

__all__ = ["Kind", "KitError", "kit_error"]


@contextlib.contextmanager
def kit_error(kind, phrase=""):
    """Expects the block to raise the kit's error of KIND, told in one line
    holding PHRASE; yields pytest's ExceptionInfo for the facts."""
    with pytest.raises(KitError) as e:
        yield e
    assert e.value.kind is kind, f"{e.value.kind} (not {kind}): {e.value}"
    assert phrase in str(e.value), str(e.value)

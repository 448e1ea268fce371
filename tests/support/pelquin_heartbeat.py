"""A pytest plugin (-p pelquin_heartbeat) for suites that ctest runs under a
time limit: while one case (or fixture) runs longer than a minute, a line
every minute names it and how long it has run, written past pytest's
capture to the suite's own output. So a suite that ctest stops at its limit
still says what it was doing, where pytest's captured output is lost with
the process."""
import os
import threading
import time

import pytest

EVERY = 60
# The output ctest reads, taken before pytest's capture replaces fd 2.
_out = os.dup(2)
_lock = threading.Lock()
_current = {"what": None, "since": 0.0}
_started = threading.Event()


def _say(line):
    try:
        os.write(_out, (line + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def _beat():
    while True:
        time.sleep(EVERY / 6)
        with _lock:
            what, ran = _current["what"], time.monotonic() - _current["since"]
            due = what is not None and int(ran) // EVERY > _current["told"]
            if due:
                _current["told"] = int(ran) // EVERY
        if due:
            _say(f"pytest: still running after {ran:.0f} s: {what}")


def _running(what):
    with _lock:
        _current.update(what=what, since=time.monotonic(), told=0)
    if not _started.is_set():
        _started.set()
        threading.Thread(target=_beat, daemon=True).start()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    _running(f"{item.nodeid} (its set-up: the fixtures it needs)")
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    _running(item.nodeid)
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    _running(f"{item.nodeid} (its tear-down)")
    yield
    with _lock:
        _current["what"] = None

#!/usr/bin/env bash
# Makes the release's pinned Debian build root (release/pelquin_release/
# buildroot.py) in a cache when it is not there yet, checks that a rebuild
# from its record (verify-release) finds that same root, and unpacks it once
# for the builds to enter, so that what builds in them afterwards (the
# release tests, the signing tests' release trees, scripts/try-release.sh)
# finds them made and never makes one inside a time limit of its own:
#   scripts/make-build-root.sh [CACHE]
# CACHE is the XDG_CACHE_HOME the builds are given (the kit keeps its roots
# in CACHE/pelquin/roots); without it, the checkout's build/root-cache, the
# one the win32 tree's tests and scripts/try-release.sh use. A root that is
# there already takes a second; making one takes a minute or two on 15 cores,
# several on 2. While it waits (for mmdebstrap, or for another run making the
# same root) it says so every 30 s.
# Exit code 0: the root is there; 1: it could not be made (one line, and the
# log it names); 77: this machine cannot make roots (mmdebstrap needs root or
# a /etc/subuid range), which the test trees count as a skip, as the tests
# that build in the root skip there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
me=make-build-root
case $# in
  0) cache=$repo/build/root-cache ;;
  1) [[ $1 != -* ]] || { echo "usage: $0 [CACHE]" >&2; exit 2; }; cache=$1 ;;
  *) echo "usage: $0 [CACHE]" >&2; exit 2 ;;
esac
if [[ $(id -u) -ne 0 && ! -e /etc/subuid ]]; then
  echo "$me: skipped: mmdebstrap needs root or a /etc/subuid range (unshare mode) to make the build root"
  exit 77
fi
# The cache folder is private to this user whatever the umask (the kit
# refuses one its group or others could write); its parents are left to the
# umask, as the kit's own checks of them allow.
mkdir -p -- "$(dirname -- "$cache")"
# (Another run may make it meanwhile: then it is there, and checked as any.)
[[ -e $cache ]] || mkdir -m 0700 -- "$cache" 2>/dev/null || [[ -d $cache ]]
cache=$(cd "$cache" && pwd)
XDG_CACHE_HOME=$cache PYTHONPATH=$repo/release PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 - "$me" <<'EOF'
import os, re, sys, tempfile, threading, time
from pelquin_release import buildroot
from pelquin_release.errors import KitError

me = sys.argv[1]
start = time.monotonic()
state = {"doing": "looking for the pinned root in " + buildroot.cache_dir()}
done = threading.Event()


def say(line):
    print(f"{me}: {' '.join(line.split())}", flush=True)
    # What it waits for, without the hints in brackets that the first line gave.
    state["doing"] = re.sub(r"\s*\([^()]*\)$", "", " ".join(line.split(":", 1)[-1].split()))


def beat():
    # A long wait is never silent: what it waits for, every 30 s.
    while not done.wait(30):
        print(f"{me}: still waiting after {time.monotonic() - start:.0f} s: {state['doing']}", flush=True)


# The cache's folders, made private (0700) where new and checked from / down.
try:
    with buildroot.open_cache() as cache:
        logs = os.path.dirname(cache.path)
except KitError as e:
    print(f"{me}: FAIL: {e}", file=sys.stderr, flush=True)
    sys.exit(1)
fd, log = tempfile.mkstemp(prefix="make-build-root.", suffix=".log", dir=logs)
os.close(fd)
threading.Thread(target=beat, daemon=True).start()
try:
    sources = buildroot.default_sources()
    root = buildroot.ensure_root(sources, buildroot.PACKAGES, "essential", log, say=say)
    # And the root that a rebuild from this root's record asks for
    # (buildroot.rebuild: the same package list, pinned to the versions the
    # record names), which verify-release rebuilds in. The kit keys a root by
    # what it holds, so this finds the root above in the cache: one root for
    # a release and its verify.
    buildroot.ensure_root(sources, buildroot.PACKAGES, "essential", log, say=say,
                          pins=root.packages)
    # Its unpacked copy, which every build sees read-only in its sandbox.
    with buildroot.unpacked(root.tar, log) as tree:
        say(f"{'build root:':28}unpacked in {tree}")
except KitError as e:
    print(f"{me}: FAIL: {e}", file=sys.stderr, flush=True)
    sys.exit(1)
finally:
    done.set()
os.unlink(log)
print(f"{me}: the pinned root is ready, and a rebuild from its record finds it, after {time.monotonic() - start:.0f} s",
      flush=True)
EOF

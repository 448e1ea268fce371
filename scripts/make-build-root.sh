#!/usr/bin/env bash
# Makes the release's pinned Debian build root (release/pelquin_release/
# rootmake.py, cache.py) in a cache when it is not there yet, checks that a rebuild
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
# The kit's make-build-root command makes it, and says what it waits for.
XDG_CACHE_HOME=$cache PYTHONPATH=$repo/release PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -m pelquin_release \
  make-build-root

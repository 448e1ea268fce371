#!/bin/sh
# One build at a time in each build tree (native, win32, release, and any
# tree made from these presets): the make program of every preset, and the
# lock the scripts take around their own configure, build and test of a tree.
#   one-build-at-a-time.sh NINJA-ARGS...           as CMAKE_MAKE_PROGRAM: ninja under the tree's lock
#   one-build-at-a-time.sh --tree DIR [--as WHAT] COMMAND...
#                              COMMAND under DIR's lock (scripts/test.sh, demo.sh, bench/run.py);
#                              a second build is told WHAT holds it (COMMAND itself by default)
# Two ninja runs in one tree break each other (both build the same files and
# rewrite its logs), and a configure beside a build rewrites what that build
# reads. Here a second one waits for the first, says so, and then finds its
# work done. The lock is the file .pelquin-build.lock in the tree (ninja's -C
# folder, or the current one). Only this script holds it, never what the
# command starts: a wineserver started by a test outlives the run.
what=
if [ "${1-}" = --tree ]; then
  [ $# -ge 3 ] || { echo "usage: $0 --tree DIR [--as WHAT] COMMAND..." >&2; exit 2; }
  mkdir -p "$2" || exit 1
  dir=$2
  shift 2
  if [ "$1" = --as ]; then
    [ $# -ge 3 ] || { echo "usage: $0 --tree DIR [--as WHAT] COMMAND..." >&2; exit 2; }
    what=$2
    shift 2
  fi
else
  dir=.
  prev=
  for arg in "$@"; do
    [ "$prev" = -C ] && dir=$arg
    prev=$arg
  done
  # Only a build tree is guarded: CMake also asks ninja for its version from
  # wherever it was started.
  [ -f "$dir/build.ninja" ] || exec ninja "$@"
  set -- ninja "$@"
fi
lock=$(cd "$dir" && pwd)/.pelquin-build.lock
# A command run inside the lock already (the clean target runs `ninja -t
# clean`; scripts/test.sh's workflow runs ninja) does not wait for itself.
[ "${PELQUIN_BUILD_LOCK-}" = "$lock" ] && exec "$@"
export PELQUIN_BUILD_LOCK="$lock"
# The lock is held on descriptor 9 of this shell, which waits for the
# command; the command itself does not get the descriptor. The holder writes
# what it runs into the lock file, so that a second one can say what it
# waits for.
exec 9>>"$lock"
if ! flock -n 9; then
  holder=$(head -c 200 "$lock" 2>/dev/null)
  echo "another build of ${lock%/*} is running: waiting for it to finish${holder:+ ($holder)}" >&2
  flock 9
fi
echo "${what:-$*}, pid $$" | head -c 160 >"$lock"
"$@" 9>&-

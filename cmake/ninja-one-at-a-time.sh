#!/bin/sh
# The release tree's make program: ninja, one run in a build tree at a time.
# Two ninja runs in one tree break each other (both build the same files and
# rewrite its logs); here a second build waits for the first, says so, and
# then finds its work done. The lock lies in the tree that ninja builds (its
# -C folder, or the current one); flock -o keeps it from what the build starts.
dir=.
prev=
for arg in "$@"; do
  [ "$prev" = -C ] && dir=$arg
  prev=$arg
done
# Only a build tree is guarded: CMake also asks ninja for its version from
# wherever it was started.
[ -f "$dir/build.ninja" ] || exec ninja "$@"
lock=$(cd "$dir" && pwd)/.pelquin-build.lock
# A ninja that the build itself runs (the clean target runs `ninja -t clean`)
# is inside the lock already.
[ "${PELQUIN_BUILD_LOCK-}" = "$lock" ] && exec ninja "$@"
export PELQUIN_BUILD_LOCK="$lock"
# 75 (EX_TEMPFAIL) is flock's answer for a lock held elsewhere; ninja never
# exits with it.
flock -n -E 75 -o "$lock" ninja "$@"
rc=$?
[ $rc -eq 75 ] || exit $rc
echo "another build of ${lock%/*} is running: waiting for it to finish" >&2
exec flock -o "$lock" ninja "$@"

#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix, the
# emulator of every test in the win32 tree.
#
# The first run makes the prefix and starts a persistent wineserver, with
# Wine's background services writing to a log file: they inherit their
# parent's output, and a pipe they hold open would leave ctest waiting.
# The persistent server only saves start-up time; the tests reset the state
# they use themselves. `wine-run.sh PREFIX --stop` ends it.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all

if [ "${1-}" = --stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

mkdir -p "$prefix"
(
  flock 9
  # Exit status 2: a server already runs for this prefix, services and all.
  # The server and services outlive this script: they must not inherit the lock.
  if wineserver -p </dev/null >>"$prefix.log" 2>&1 9>&-; then
    # A new server: start the services now, while their output goes to the log.
    if [ -f "$prefix/system.reg" ]; then wineboot; else wineboot -i; fi </dev/null >>"$prefix.log" 2>&1 9>&-
  fi
) 9>"$prefix.lock"
exec wine "$@"

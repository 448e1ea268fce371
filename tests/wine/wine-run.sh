#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own, the
# emulator of every test in the win32 tree:
#   wine-run.sh win32|win64 PREFIX PROGRAM [ARGS...]
#   wine-run.sh win32|win64 PREFIX --stop
# The architecture is always stated: without WINEARCH a new prefix is 32- or
# 64-bit depending on which Wine packages the machine has, and a test would
# prove something different on each. An existing prefix of the other
# architecture is refused, not reused.
#
# The first run makes the prefix, marks it as made for the tests (a prefix
# that exists already, such as ~/.wine, is never marked), and starts a
# persistent wineserver, with Wine's background services writing to a log
# file: they inherit their parent's output, and a pipe they hold open would
# leave ctest waiting.
# The persistent server only saves start-up time; the tests reset the state
# they use themselves. It ends by itself two minutes after its last client,
# so a run that never reaches `--stop` (a filtered ctest run, an interrupted
# one) leaves no server behind for long.
#
# With PELQUIN_WINE_STDERR set, the program's Unix standard error is appended
# to that file. Wine writes its trace channels there, for the program and for
# every process it starts (a child's Windows error handle does not take
# them), so a test program can read its children's traces back.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 win32|win64 PREFIX (PROGRAM [ARGS...] | --stop)" >&2
  exit 2
fi
arch=$1
prefix=$2
shift 2
# Wine needs an absolute WINEPREFIX.
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
case $arch in
  win32|win64) ;;
  *) echo "$0: architecture must be win32 or win64, not '$arch'" >&2; exit 2 ;;
esac
export WINEARCH="$arch" WINEPREFIX="$prefix" WINEDEBUG=-all

if [ "$1" = --stop ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # Wine leaves the server's folder, /tmp/wine-XXXXXX/server-DEV-INODE with
  # an empty lock file, behind for every prefix it has served; a test's
  # prefix in a temp folder would leave one a run. Removed once the server
  # is gone (no socket left in it).
  if [ -d "$prefix" ]; then
    server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
    for dir in /tmp/wine-*/"$server_dir"; do
      [ -d "$dir" ] && [ ! -e "$dir/socket" ] || continue
      rm -f "$dir/lock" && rmdir "$dir" "${dir%/*}" 2>/dev/null || true
    done
  fi
  exit 0
fi

# Wine writes the prefix's architecture into system.reg as "#arch=win32".
if [ -f "$prefix/system.reg" ] && ! grep -q "^#arch=$arch\$" "$prefix/system.reg"; then
  echo "$0: $prefix is not a $arch prefix ($(grep -m1 '^#arch=' "$prefix/system.reg" || echo 'no #arch line')); remove it or use another" >&2
  exit 2
fi

mkdir -p "$prefix"
(
  flock 9
  # Exit status 2: a server already runs for this prefix, services and all.
  # The server and services outlive this script: they must not inherit the lock.
  if wineserver -p120 </dev/null >>"$prefix.log" 2>&1 9>&-; then
    # A new server: start the services now, while their output goes to the log.
    if [ -f "$prefix/system.reg" ]; then
      wineboot </dev/null >>"$prefix.log" 2>&1 9>&-
    else
      wineboot -i </dev/null >>"$prefix.log" 2>&1 9>&-
      # The mark of a prefix made for the tests (see tests/support/
      # sandbox_decision.h): its own canonical path, which the sandbox-checked
      # test programs check through C: and Z:. Only a prefix made here gets one.
      mark=$prefix/drive_c/pelquin-test-prefix
      realpath "$prefix" >"$mark.tmp.$$" && mv "$mark.tmp.$$" "$mark"
    fi
  fi
) 9>"$prefix.lock"
if [ -n "${PELQUIN_WINE_STDERR-}" ]; then exec 2>>"$PELQUIN_WINE_STDERR"; fi
exec wine "$@"

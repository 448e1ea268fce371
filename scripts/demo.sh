#!/usr/bin/env bash
# Builds PelquinCmd.exe and shows it switching away mode under Wine:
# AwayModeEnabled before, the run, and after.
usage='usage: scripts/demo.sh [ARGUMENT...]
  The arguments are passed on to PelquinCmd.exe as its command line.
  -OpenLeaveMode or -CloseLeaveMode at its start switches away mode on or
  off; any other command line is passed on all the same and changes nothing
  (the demo shows it). Without arguments it uses -OpenLeaveMode, and says so.
  Only the start counts: text after the switch (-OpenLeaveModeOff) is
  ignored, and the demo says so before it runs.
  Exit code 0 when the value ends as the command line must leave it, 1 when
  it does not, 2 for a step that failed.'
# Demos run one at a time in the demo's prefix: a second one waits for the
# first (and says so) and then shows its own result. Each keeps its output in
# temp files of its own, and one failure names its step and its log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case ${1-} in -h|--help) echo "$usage"; exit 0 ;; esac
if [[ $# -eq 0 ]]; then
  set -- -OpenLeaveMode
  echo "no switch given: using $1"
fi

prefix=$root/build/demo/wineprefix
mkdir -p build/demo
log=$(mktemp "$root/build/demo/demo-XXXXXX.log")
out=$(mktemp "${TMPDIR:-/tmp}/pelquin-demo-XXXXXX")
step="starting"
finish() {
  local rc=$?
  rm -f "$out"
  if [[ $step == done && $rc -eq 0 ]]; then
    rm -f "$log"
  elif [[ $step == done ]]; then
    echo "demo.sh: the value did not end as the command line must leave it (see above); Wine's output is in $log" >&2
  else
    echo "demo.sh: failed while $step (exit code $rc); its output is in $log" >&2
    exit 2
  fi
}
trap finish EXIT

# The whole demo holds the prefix's lock, so that one demo's `--stop` never
# ends the server another is using. The lock file lies beside the prefix.
exec 8>"$prefix.demo.lock"
if ! flock -n 8; then
  echo "another demo is using $prefix: waiting for it to finish"
  flock 8
fi

step="installing what is missing (scripts/setup.sh)"
scripts/setup.sh >>"$log" 2>&1
# The build of build/win32 takes that tree's lock, as every build of it
# does: a second one waits for the first (and says so here), then finds its
# work done. The build's own output goes to the log.
step="building build/win32/bin/PelquinCmd.exe"
cmake/one-build-at-a-time.sh --tree build/win32 --as "scripts/demo.sh: building PelquinCmd" sh -c \
  '{ cmake --preset win32 && cmake --build --preset win32 --target PelquinCmd; } >>"$1" 2>&1' sh "$log"

# The lock is not handed to Wine: its server and services outlive the run.
wine_run() { tests/wine/wine-run.sh win32 "$prefix" "$@" 8>&-; }
power='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power'

# Wine's output goes to a file: its background services would hold a pipe open.
show() {
  if wine_run reg query "$power" /v AwayModeEnabled >"$out" 2>&1; then
    grep AwayModeEnabled "$out" | sed 's/^ */  /'
  else
    echo "  (no AwayModeEnabled value)"
  fi
}

# Windows has this key; a new Wine prefix does not. The tool never creates it.
step="making the Power key in $prefix"
wine_run reg add "$power" /f >>"$log" 2>&1

# The prefix keeps the value from run to run: a switch is shown from the
# value it does not write, so that a change shows. The tool compares only the
# start of its command line, in any letter case.
step="setting the value the switch does not write"
# The command tail as the tool sees it: the arguments joined by blanks.
tail="$*"
case ${tail,,} in
  -openleavemode*) switch=-OpenLeaveMode writes=1 ;;
  -closeleavemode*) switch=-CloseLeaveMode writes=0 ;;
  *) switch= writes= ;;
esac
if [[ -n $writes ]]; then
  rest=${tail:${#switch}}
  if [[ -n $rest ]]; then
    # Shown quoted: the rest is whatever was typed.
    echo "Only the switch at the start counts: $(printf '%q' "$tail") starts with $switch, which writes $writes;" \
         "the rest, $(printf '%q' "$rest"), is ignored."
  fi
  wine_run reg add "$power" /v AwayModeEnabled /t REG_DWORD /d $((1 - writes)) /f >>"$log" 2>&1
  echo "Starting from AwayModeEnabled = $((1 - writes)), the opposite of what $switch writes, so that the change shows."
else
  echo "This command line starts with no switch: AwayModeEnabled must stay as it is."
fi

step="running the demo"
echo "Before:"
show
before=$(cat "$out")
echo "Running: PelquinCmd.exe $*"
set +e
wine_run build/win32/bin/PelquinCmd.exe "$@" >>"$log" 2>&1
rc=$?
set -e
echo "  exit code $rc"
echo "After:"
show
# What was seen against what the command line must do: 0 when it held, 1
# when it did not (after the prefix's server is stopped).
held=0
if [[ -n $writes ]]; then
  if grep -q "AwayModeEnabled *REG_DWORD *0x$writes\b" "$out"; then
    echo "Changed: AwayModeEnabled is now $writes, as $switch at the start of the command line writes."
  else
    echo "NOT changed as expected: AwayModeEnabled should be $writes after $switch."
    held=1
  fi
elif [[ $(cat "$out") == "$before" ]]; then
  echo "Unchanged, as it must be for a command line without a switch."
else
  echo "CHANGED, though the command line has no switch."
  held=1
fi
step="stopping the prefix's wineserver"
wine_run --stop >>"$log" 2>&1
step=done
exit $held

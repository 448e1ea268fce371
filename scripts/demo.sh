#!/usr/bin/env bash
# Builds PelquinCmd.exe and shows it switching away mode under Wine:
# AwayModeEnabled before, the run, and after.
#   scripts/demo.sh [SWITCH]     SWITCH defaults to -OpenLeaveMode
set -euo pipefail
cd "$(dirname "$0")/.."
switch=${1:--OpenLeaveMode}

scripts/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target PelquinCmd >/dev/null

prefix=$PWD/build/demo/wineprefix
wine_run() { tests/wine/wine-run.sh win32 "$prefix" "$@"; }
power='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power'
out=build/demo/reg.txt

# Wine's output goes to a file: its background services would hold a pipe open.
show() {
  if wine_run reg query "$power" /v AwayModeEnabled >"$out" 2>&1; then
    grep AwayModeEnabled "$out" | sed 's/^ */  /'
  else
    echo "  (no AwayModeEnabled value)"
  fi
}

mkdir -p build/demo
# Windows has this key; a new Wine prefix does not. The tool never creates it.
wine_run reg add "$power" /f >"$out" 2>&1

echo "Before:"
show
echo "Running: PelquinCmd.exe $switch"
set +e
wine_run build/win32/bin/PelquinCmd.exe "$switch" >"$out" 2>&1
rc=$?
set -e
echo "  exit code $rc"
echo "After:"
show
wine_run --stop

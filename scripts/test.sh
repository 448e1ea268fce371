#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the native tree
# (unit tests under ASan and UBSan, the fuzzer for a bounded time) and the
# win32 tree (the image under Wine, and checks of its bytes).
#
# One run of a checkout at a time: both trees and their Wine prefixes are
# shared, so a second run waits for the first. The win32 tree is built and
# tested under the lock the demo and the benchmark take for their builds of
# it. flock -o: the locks stay with flock, not with what the run starts (a
# wineserver outlives it by two minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

wait_for() {  # LOCKFILE WHAT
  flock -n "$1" true || echo "test.sh: $2 is running in this checkout: waiting for it to finish"
}

if [[ ${PELQUIN_TEST_LOCKED-} != "$PWD" ]]; then
  mkdir -p build
  wait_for build/test.lock "another scripts/test.sh"
  PELQUIN_TEST_LOCKED=$PWD exec flock -o build/test.lock "$0" "$@"
fi

scripts/setup.sh
cmake --workflow --preset native
wait_for build/win32.build.lock "another build of build/win32 (a demo, the benchmark)"
flock -o build/win32.build.lock cmake --workflow --preset win32

#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the native tree
# (unit tests under ASan and UBSan, the fuzzer for a bounded time) and the
# win32 tree (the image under Wine, and checks of its bytes).
#   scripts/test.sh
# The two trees are built and tested at once. Each tree's whole output goes
# to a log of its own (build/test-native.log,
# build/test-win32.log); the terminal gets ctest's totals, the output of any
# test that failed, and one closing line for both trees, of the form
#   test.sh: native N/N passed, win32 M/M passed (logs: build/test-native.log, build/test-win32.log)
#
# One run of a checkout at a time: the trees' Wine prefixes are shared, so a
# second run waits for the first. Each tree is configured, built and tested
# under that tree's build lock (cmake/one-build-at-a-time.sh), the one every
# build of it takes (a demo, the benchmark, a bare cmake --build), so nothing
# rebuilds the image while its tests run. flock -o: the locks stay with
# flock, not with what the run starts (a wineserver outlives it by two
# minutes).
set -euo pipefail
# The help is this file's opening comment.
case ${1-} in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."

if [[ ${PELQUIN_TEST_LOCKED-} != "$PWD" ]]; then
  mkdir -p build
  flock -n build/test.lock true ||
    echo "test.sh: another scripts/test.sh is running in this checkout: waiting for it to finish"
  PELQUIN_TEST_LOCKED=$PWD exec flock -o build/test.lock "$0" "$@"
fi

scripts/setup.sh

# One tree: its workflow (configure, build, test) with the output in LOG.
# On the terminal: ctest's totals, and for a failure what ctest said about
# each failed test (its output included) or, when the build failed, the end
# of the log. Sets $result to the tree's part of the closing line.
run_tree() {  # TREE LOG
  local tree=$1 log=$2 rc total
  echo "test.sh: $tree tree: configuring, building and testing (log: $log)"
  set +e
  # The lock's own line (a second build waits, and for what) stays on the
  # terminal; the workflow's output goes to the log.
  cmake/one-build-at-a-time.sh --tree "build/$tree" --as "scripts/test.sh: cmake --workflow --preset $tree" \
    sh -c 'exec cmake --workflow --preset "$1" >"$2" 2>&1' sh "$tree" "$log"
  rc=$?
  set -e
  # ctest's own closing line: "100% tests passed, 0 tests failed out of 56".
  total=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1 || true)
  if [[ -n $total ]]; then
    echo "$total"
    local failed=${total#*passed, } count=${total##* }
    failed=${failed%% *}
    if [[ $rc -eq 0 ]]; then
      result="$tree $((count - failed))/$count passed"
    else
      # Each failed test's line and the output ctest printed under it (up to
      # the next test's line), then ctest's list of failures.
      awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { show = ($0 !~ / Passed +[0-9.]+ sec$/) }
           /^ *Start +[0-9]+:/ { show = 0 }
           /^The following tests FAILED:/ { show = 1 }
           show' "$log"
      result="$tree FAILED: $failed of $count tests failed, see $log"
    fi
  elif [[ $rc -eq 0 ]]; then
    result="$tree passed (no ctest totals in $log)"
  else
    tail -n 40 "$log"
    result="$tree FAILED before its tests ran (configure or build, exit code $rc), see $log"
  fi
  return "$rc"
}

# The two trees at once: the native tree's fuzz test holds one core for its
# time, and the win32 tree's build takes the other. The win32 tree's lines
# reach the terminal as they come; its closing part comes back in a file.
ok=true
held=$(mktemp -d)
trap 'rm -rf "$held"' EXIT
(
  rc=0
  run_tree win32 build/test-win32.log || rc=$?
  echo "$result" >"$held/result"
  exit "$rc"
) &
win32_pid=$!
run_tree native build/test-native.log || ok=false
native=$result
wait "$win32_pid" || ok=false
result=$(cat "$held/result" 2>/dev/null || echo "win32 FAILED: it ended without a result, see build/test-win32.log")
if $ok; then
  echo "test.sh: $native, $result (logs: build/test-native.log, build/test-win32.log)"
else
  echo "test.sh: $native; $result"
fi
$ok

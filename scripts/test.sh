#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the native tree
# (unit tests under ASan and UBSan, the fuzzer for a bounded time) and the
# win32 tree (the image under Wine, and checks of its bytes).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --workflow --preset native
cmake --workflow --preset win32

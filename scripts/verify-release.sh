#!/usr/bin/env bash
# Checks a shipped, signed PelquinCmd.exe or pelquin_smoke.exe, or a
# release folder whole (every program in it, with one rebuild),
# against the source (see --help): the release kit's verifier,
# release/pelquin_release, run with Debian's Python, which has the readers it
# needs.
#   scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE] [--signer FINGERPRINT]
#                             [--buildinfo FILE] [--root-bundle FILE|DIR]... [--allow-retired-debian-keys]
#                             [--mirror URL]... [--digests FILE] [--] SHIPPED_IMAGE|DIST_DIR
# Exit code 0: all of it holds; 1: something does not (one FAIL: line);
# 2: the command line is wrong.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
if ! /usr/bin/python3 -c 'import asn1crypto, cryptography, pefile' 2>/dev/null; then
  echo "verify-release: Debian's python3-asn1crypto, python3-cryptography or python3-pefile is missing; running scripts/setup.sh --verify"
  "$repo/scripts/setup.sh" --verify </dev/null >&2 ||
    { echo "FAIL: scripts/setup.sh could not install the verifier's Python modules" >&2; exit 1; }
fi
PELQUIN_REPO=$repo PYTHONPATH=$repo/release PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -m pelquin_release verify "$@"

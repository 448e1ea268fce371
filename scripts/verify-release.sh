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
# Every module the kit imports that Debian packages, by the package that has
# it: a missing one is installed first, not met as a traceback.
modules="asn1crypto:python3-asn1crypto cryptography:python3-cryptography debian.deb822:python3-debian pefile:python3-pefile"
missing_modules() {
  local pair
  for pair in $modules; do
    /usr/bin/python3 -c "import ${pair%%:*}" 2>/dev/null || printf '%s ' "${pair#*:}"
  done
}
missing=$(missing_modules)
if [[ -n $missing ]]; then
  echo "verify-release: missing Debian's ${missing% }; running scripts/setup.sh --verify"
  "$repo/scripts/setup.sh" --verify </dev/null >&2 ||
    { echo "FAIL: scripts/setup.sh --verify could not install ${missing% }" >&2; exit 1; }
  missing=$(missing_modules)
  [[ -z $missing ]] || { echo "FAIL: ${missing% } still missing after scripts/setup.sh --verify" >&2; exit 1; }
fi
PELQUIN_REPO=$repo PYTHONPATH=$repo/release PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -m pelquin_release verify "$@"

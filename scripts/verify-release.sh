#!/usr/bin/env bash
# Checks a shipped, signed PelquinCmd.exe or pelquin_smoke.exe against the
# source: its signature and time stamp verify, and with the signature removed
# it is byte for byte the program its build record's commit builds in a
# Debian root of the record's package versions.
#   scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE]
#                             [--buildinfo FILE] [--mirror URL]... SHIPPED_IMAGE
# Exit code 0: all of it holds; 1: something does not (the reason in one
# line); 2: the command line is wrong.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
system_bundle=/etc/ssl/certs/ca-certificates.crt
me=verify-release

usage() {
  cat <<EOF
usage: scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE] [--buildinfo FILE] [--mirror URL]... SHIPPED_IMAGE

Verifies the Authenticode signature and RFC 3161 time stamp of SHIPPED_IMAGE
(PelquinCmd.exe or pelquin_smoke.exe), removes the signature, builds the
unsigned program from the commit its build record names, in a Debian root of
the record's package versions, and compares the two byte for byte.

  --sign-trust BUNDLE       CA bundle (PEM) for the signer's chain
  --timestamp-trust BUNDLE  CA bundle (PEM) for the time stamp's chain
                            both $system_bundle by default
  --buildinfo FILE          the build record (default: PelquinCmd.buildinfo
                            beside the image)
  --mirror URL              take the recorded packages from this archive (a
                            URL, or a whole 'deb URL SUITE COMPONENT' line),
                            for example https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/

Only the self-signed roots of a bundle are trusted: an intermediate the
signature does not carry is never taken from a bundle.
EOF
}

usage_error() {
  echo "$me: $1" >&2
  echo "usage: scripts/verify-release.sh [--sign-trust BUNDLE] [--timestamp-trust BUNDLE] [--buildinfo FILE] [--mirror URL]... SHIPPED_IMAGE" >&2
  exit 2
}

sign_trust=$system_bundle
timestamp_trust=$system_bundle
image=""
buildinfo=""
mirrors=()
while (($#)); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --sign-trust|--timestamp-trust)
      (($# >= 2)) || usage_error "$1 needs a CA bundle"
      [[ $1 == --sign-trust ]] && sign_trust=$2 || timestamp_trust=$2
      shift 2 ;;
    --buildinfo|--mirror)
      (($# >= 2)) || usage_error "$1 needs a value"
      [[ $1 == --buildinfo ]] && buildinfo=$2 || mirrors+=(--mirror "$2")
      shift 2 ;;
    --sign-trust=*) sign_trust=${1#*=}; shift ;;
    --timestamp-trust=*) timestamp_trust=${1#*=}; shift ;;
    --) shift; break ;;
    -*) usage_error "unknown option $1" ;;
    *) [[ -z $image ]] || usage_error "one image at a time (got $image and $1)"
       image=$1; shift ;;
  esac
done
if (($#)); then
  [[ -z $image && $# -eq 1 ]] || usage_error "one image at a time"
  image=$1
fi
[[ -n $image ]] || usage_error "no image given"
[[ -f $image && -r $image ]] || usage_error "$image: no such readable file"
for setting in "--sign-trust:$sign_trust" "--timestamp-trust:$timestamp_trust"; do
  [[ -f ${setting#*:} && -r ${setting#*:} ]] || usage_error "${setting%%:*} ${setting#*:}: no such readable file"
done

# The program is told by the shipped file's name; Windows ignores the case.
name=$(basename "$image")
case ${name,,} in
  pelquincmd.exe) target=PelquinCmd ;;
  pelquin_smoke.exe) target=pelquin_smoke ;;
  *) usage_error "$image: not a shipped program of this project (PelquinCmd.exe or pelquin_smoke.exe); name the file as shipped" ;;
esac

# Everything this run makes is in folders of its own, so runs at once never
# meet; the log outlives the run only when a failure line names it.
work=""
log=""
keep_log=false
cleanup() {
  [[ -z $work ]] || rm -rf "$work"
  [[ -z $log ]] || $keep_log || rm -f "$log"
}
trap cleanup EXIT
trap 'echo "$me: interrupted; nothing was verified" >&2; exit 130' INT TERM HUP
tmp_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$tmp_root/pelquin-verify-release.XXXXXX")
log=$(mktemp "$tmp_root/pelquin-verify-release.XXXXXX.log")

fail() {
  echo "FAIL: $1" >&2
  exit 1
}
# A failure whose tool output is in the log.
fail_log() {
  keep_log=true
  fail "$1 (log: $log)"
}
# Nothing stops silently: a step that fails unforeseen still gives one line.
trap 'fail_log "$me stopped at line $LINENO, a step that should not fail"' ERR
# Runs a command with its output in the log.
logged() {
  printf '\n$ %s\n' "$*" >>"$log"
  "$@" >>"$log" 2>&1
}

# What the check runs: the compiler is the build root's, never this machine's.
# Missing tools are installed by scripts/setup.sh --verify, which installs
# only these (no Wine, no test stack).
tools=(git tar cmp sha256sum python3 openssl osslsigncode mmdebstrap)
missing_tools() {
  local t
  for t in "${tools[@]}"; do
    command -v "$t" >/dev/null || printf '%s ' "$t"
  done
}
missing=$(missing_tools)
if [[ -n $missing ]]; then
  echo "$me: missing ${missing% }; running scripts/setup.sh --verify"
  logged "$repo/scripts/setup.sh" --verify </dev/null ||
    fail_log "missing ${missing% }, and scripts/setup.sh --verify could not install them"
  missing=$(missing_tools)
  [[ -z $missing ]] || fail "${missing% } still not on PATH after scripts/setup.sh --verify: install it or put it on PATH, and run again"
fi

echo "image:                      $image"
echo "program:                    $target"

# osslsigncode trusts every certificate of -CAfile as an anchor, an
# intermediate too; Windows starts from its roots. So only the bundle's
# self-signed certificates are given, picked as the signing step picks them.
roots_of() {  # BUNDLE OUT
  PYTHONPATH="$repo/cmake" python3 -m signing.roots "$1" "$2" "$work/roots.log" 2>/dev/null
}
sign_roots=$work/sign-roots.pem
roots_of "$sign_trust" "$sign_roots" ||
  fail "--sign-trust $sign_trust holds no self-signed root certificate: give the bundle with the signer's root"
if [[ $(realpath "$timestamp_trust") == $(realpath "$sign_trust") ]]; then
  timestamp_roots=$sign_roots
else
  timestamp_roots=$work/timestamp-roots.pem
  roots_of "$timestamp_trust" "$timestamp_roots" ||
    fail "--timestamp-trust $timestamp_trust holds no self-signed root certificate: give the bundle with the time-stamping authority's root"
fi

# osslsigncode's exit code does not tell whether the time stamp verified:
# its lines do, one "Signature verification" and one "Timestamp Server
# Signature verification" per signature.
verified=$work/verify.txt
verify_rc=0
osslsigncode verify -CAfile "$sign_roots" -TSA-CAfile "$timestamp_roots" -in "$image" >"$verified" 2>&1 || verify_rc=$?
{ printf '\n$ osslsigncode verify -CAfile <roots of %s> -TSA-CAfile <roots of %s> -in %s\n' \
    "$sign_trust" "$timestamp_trust" "$image"; cat "$verified"; } >>"$log"
count() { grep -c -- "$1" "$verified" || true; }
# The first "Error:" osslsigncode gave in the part of its output that starts at PATTERN.
error_after() {
  awk -v start="$1" 'index($0, start) { on = 1 } on && /Error:/ { sub(/^[ \t]*Error:[ \t]*/, ""); print; exit }' "$verified"
}
signatures=$(count '^Signature Index:')
if ((signatures == 0)); then
  grep -q 'No signature found' "$verified" &&
    fail "$image is not signed: it carries no Authenticode signature"
  fail_log "osslsigncode cannot read a signature in $image"
fi
if grep -q 'MISMATCH' "$verified"; then
  fail "$image was changed after it was signed: its bytes do not match the signature's message digest"
fi
signatures_ok=$(count '^Signature verification: ok')
if ((signatures_ok != signatures)); then
  why=$(error_after 'Signing certificate chain verified using:')
  fail_log "the signer's certificate does not verify against the roots of --sign-trust $sign_trust${why:+ ($why)}"
fi
stamps=$(count '^Timestamp Server Signature verification:')
stamps_ok=$(count '^Timestamp Server Signature verification: ok')
if ((stamps < signatures)); then
  fail "$image has a signature without a time stamp: it stops verifying when the signer's certificate expires"
fi
if ((stamps_ok != signatures)); then
  why=$(error_after 'Timestamp verified using:')
  fail_log "the time stamp does not verify against the roots of --timestamp-trust $timestamp_trust${why:+ ($why)}"
fi
((verify_rc == 0)) || fail_log "osslsigncode verify failed on $image although its signature lines say ok"

signer=$(awk '/^Signer.s certificate:/ { on = 1 } on && /Subject:/ { sub(/^[ \t]*Subject:[ \t]*/, ""); print; exit }' "$verified")
stamp=$(awk '/Timestamp time:/ { sub(/^[ \t]*Timestamp time:[ \t]*/, ""); print; exit }' "$verified")
stamp_utc=$(date -u -d "$stamp" '+%Y-%m-%d %H:%M:%S UTC' 2>/dev/null || echo "$stamp")
echo "signer:                     $signer"
echo "time stamp:                 $stamp_utc"

stripped=$work/stripped.exe
logged osslsigncode remove-signature -in "$image" -out "$stripped" ||
  fail_log "osslsigncode could not remove the signature of $image"

# The record's commit, built in a root of the record's package versions.
# A record of another build would be rebuilt for nothing: its digest of the
# unsigned program must be this image's first.
sha() { sha256sum "$1" | cut -d' ' -f1; }
# The build record: beside the image, or named.
if [[ -z $buildinfo ]]; then
  buildinfo=$(dirname "$image")/PelquinCmd.buildinfo
  [[ -f $buildinfo ]] ||
    fail "there is no build record $buildinfo beside the image: give the PelquinCmd.buildinfo that shipped with it (--buildinfo FILE)"
fi
[[ -f $buildinfo && -r $buildinfo ]] || fail "--buildinfo $buildinfo: no such readable file"
rebuilt_dir=$work/rebuilt
recorded=$(PYTHONPATH="$repo/release" python3 -c '
import sys
from pelquin_release import buildinfo
try:
    r = buildinfo.read(sys.argv[1])
except buildinfo.RecordError as e:
    print("FAIL", e); sys.exit(0)
print(r["commit"], r["unsigned"].get(sys.argv[2] + ".exe", ("none",))[0])' "$buildinfo" "$target")
[[ $recorded != FAIL* ]] || fail "${recorded#FAIL }"
commit=${recorded% *}
echo "commit:                     $commit"
if [[ ${recorded#* } != "$(sha "$stripped")" ]]; then
  fail "$buildinfo describes another build: its $target.exe without a signature has SHA-256 ${recorded#* }, this image's is $(sha "$stripped"); give the record that shipped with this image (--buildinfo FILE)"
fi
rc=0
# Called directly, not through a shell function: bash 5.2 runs no INT trap
# when a function's command dies of SIGINT, and dies itself.
PYTHONPATH="$repo/release" python3 -m pelquin_release.buildroot rebuild --buildinfo "$buildinfo" --repo "$repo" --out "$rebuilt_dir" --program "$target" --no-verdict "${mirrors[@]}" \
  >"$work/rebuild.out" 2>"$work/rebuild.err" || rc=$?
grep -Ev '^([A-Za-z_]+\.exe (recorded|rebuilt):|OK: )' "$work/rebuild.out" || true
if ((rc != 0)); then
  cat "$work/rebuild.out" >>"$log"
  why=$(grep -m1 '^FAIL: ' "$work/rebuild.err" || true)
  [[ -n $why ]] && fail "${why#FAIL: }"
  fail_log "the rebuild of commit $commit from its build record failed"
fi
rebuilt=$rebuilt_dir/$target.exe
[[ -f $rebuilt ]] || fail_log "the rebuild of commit $commit made no $target.exe"

sha() { sha256sum "$1" | cut -d' ' -f1; }
echo "SHA-256 of the image:       $(sha "$image")"
echo "  without its signature:    $(sha "$stripped")"
echo "  built from the commit:    $(sha "$rebuilt")"

if ! cmp -s "$stripped" "$rebuilt"; then
  size_shipped=$(stat -c %s "$stripped")
  size_built=$(stat -c %s "$rebuilt")
  if ((size_shipped != size_built)); then
    where="it is $size_shipped bytes long, the build $size_built"
  else
    # Where the bytes differ: each section's raw data from objdump, then
    # cmp's list of differing bytes (counted from 1).
    sections=$work/sections.txt
    i686-w64-mingw32-objdump -h "$rebuilt" | while read -r idx sname size _ _ offset _; do
      if [[ $idx =~ ^[0-9]+$ ]]; then echo "$((16#$offset)) $((16#$offset + 16#$size)) $sname"; fi
    done >"$sections"
    where=$( (cmp -l "$stripped" "$rebuilt" || true) | awk -v sections="$sections" '
      BEGIN { while ((getline line < sections) > 0) { split(line, f, " "); n++; lo[n] = f[1]; hi[n] = f[2]; nm[n] = f[3] } }
      { at = $1 - 1; if (NR == 1) first = at; name = "headers"
        for (i = 1; i <= n; i++) if (at >= lo[i] && at < hi[i]) { name = nm[i]; break }
        if (!(name in seen)) { seen[name] = 1; list = list (list == "" ? "" : ", ") name } }
      END { printf "%d bytes differ (in %s), the first at offset 0x%x", NR, list, first }')
  fi
  fail "$image without its signature is not the $target.exe built from commit $commit: $where"
fi

echo "OK: the signature verifies against --sign-trust $sign_trust, the time stamp against --timestamp-trust $timestamp_trust, and without its signature the image is byte for byte the $target.exe built from commit $commit"

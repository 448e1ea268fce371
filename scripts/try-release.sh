#!/usr/bin/env bash
# A whole release on this machine, with an identity that exists only for the
# run: a throwaway PKI (root CA, intermediate CA, code-signing certificate,
# time-stamping certificate), an RFC 3161 time-stamp server on the loopback
# that stops by itself, a release tree (the release preset) that builds the
# programs in the pinned Debian root and signs them, and verify-release on
# what it shipped. Everything it made is removed at the end, however it ends.
#   scripts/try-release.sh [--keep DIR]
# --keep DIR copies the release's dist/ (the signed programs, the build record,
# SHA256SUMS) and the throwaway root certificate into DIR before the clean-up,
# and the root's bundle, which a release publishes beside dist/ for its
# auditors, into DIR/root-bundles/ (verify-release --root-bundle takes that
# folder; give the verify DIR's files without it, as scripts/test-debian.sh does).
# The Debian roots it builds and verifies in are the checkout's own, in
# build/root-cache (the ones its tests use): they are made there first when
# they are not there yet (scripts/make-build-root.sh), so a run after the
# tests, or a second run, makes none.
#
# A company's own PKI and time-stamping authority: the recipe in
# release/README.md, one block that runs as pasted. The time-stamp server
# here is the release kit's throwaway one, for trying only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
me=try-release
keep=""
case ${1-} in
  "") ;;
  # The help is this file's opening comment.
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --keep) [[ $# -eq 2 ]] || { echo "usage: $0 [--keep DIR]" >&2; exit 2; }; keep=$2 ;;
  *) echo "usage: $0 [--keep DIR]" >&2; exit 2 ;;
esac

if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
  echo "$me: tracked files have uncommitted changes, which a release (built from the commit alone) would not hold: commit or stash them (see git status)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pelquin-try-release.XXXXXX")
log=$work.log
server=""
keep_log=false
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
  $keep_log || rm -f "$log"
}
trap cleanup EXIT
trap 'echo "$me: interrupted; what it made is removed" >&2; exit 130' INT TERM HUP
fail() { keep_log=true; echo "$me: $1 (log: $log)" >&2; exit 1; }
step() { echo "$me: $*"; }
logged() { printf '\n$ %s\n' "$*" >>"$log"; "$@" >>"$log" 2>&1; }

pki=$work/pki
mkdir -p "$pki"
cd "$pki"
step "making a throwaway PKI in $pki"
{
  # The root CA: self-signed, signs only the intermediate (kept offline).
  logged openssl req -x509 -newkey rsa:4096 -sha256 -days 2 -noenc -keyout root.key -out root.crt \
    -subj "/O=Pelquin Try-Release/CN=Pelquin Try-Release Root CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  # The intermediate CA: issues the code-signing and time-stamping certificates.
  printf '%s\n' "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" >intermediate.ext
  logged openssl req -newkey rsa:3072 -noenc -keyout intermediate.key -out intermediate.csr \
    -subj "/O=Pelquin Try-Release/CN=Pelquin Try-Release Intermediate CA"
  logged openssl x509 -req -in intermediate.csr -CA root.crt -CAkey root.key -CAcreateserial -sha256 -days 2 \
    -extfile intermediate.ext -out intermediate.crt
  # The code-signing certificate: an RSA 3072 key with a password (a company
  # keeps it in a token), digitalSignature and the codeSigning usage. The
  # chain file is the leaf first, then the intermediate.
  (umask 077 && openssl rand -hex 16 >sign.pass)  # the password: its owner's alone, as signing asks
  printf '%s\n' "keyUsage=critical,digitalSignature" "extendedKeyUsage=codeSigning" >sign.ext
  logged openssl req -newkey rsa:3072 -passout file:sign.pass -keyout sign.key -out sign.csr \
    -subj "/O=Pelquin Try-Release/CN=Pelquin Try-Release Code Signing"
  logged openssl x509 -req -in sign.csr -CA intermediate.crt -CAkey intermediate.key -CAcreateserial -sha256 -days 2 \
    -extfile sign.ext -out sign.crt
  cat sign.crt intermediate.crt >sign-chain.pem
  # The time-stamping certificate: exactly one extended usage, timeStamping,
  # marked critical (RFC 3161 section 2.3).
  printf '%s\n' "keyUsage=critical,digitalSignature" "extendedKeyUsage=critical,timeStamping" >tsa.ext
  logged openssl req -newkey rsa:3072 -noenc -keyout tsa.key -out tsa.csr \
    -subj "/O=Pelquin Try-Release/CN=Pelquin Try-Release Time Stamping"
  logged openssl x509 -req -in tsa.csr -CA intermediate.crt -CAkey intermediate.key -CAcreateserial -sha256 -days 2 \
    -extfile tsa.ext -out tsa.crt
  cat tsa.crt intermediate.crt >tsa-chain.pem
} || fail "openssl could not make the throwaway PKI"
# The release kit's throwaway RFC 3161 server on the loopback (for trying
# only): each request answered by openssl ts with the throwaway
# time-stamping certificate. It stops by itself when this script is gone, or
# after an hour.
PYTHONPATH=$repo/release PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pelquin_release timestamp-server \
  --cert tsa.crt --key tsa.key --chain tsa-chain.pem --policy 1.3.6.1.4.1.57264.1.1 --url-file tsa.url \
  --minutes 60 >>"$log" 2>&1 </dev/null &
server=$!
for _ in $(seq 100); do [[ -e tsa.url ]] || sleep 0.1; done
[[ -e tsa.url ]] || fail "the loopback time-stamp server did not start"
url=$(cat tsa.url)
step "time-stamp server: $url (stops by itself)"

# One cache of roots for the checkout: the build and the verify below find them there.
export XDG_CACHE_HOME=$repo/build/root-cache
step "the pinned Debian build roots, in $XDG_CACHE_HOME"
"$repo/scripts/make-build-root.sh" "$XDG_CACHE_HOME" </dev/null | sed 's/^/  /' ||
  fail "the pinned build roots could not be made (the line above says why)"

tree=$work/release
cd "$repo"
step "configuring a release tree (cmake --preset release -B $tree)"
logged cmake --preset release -B "$tree" \
  -DPELQUIN_SIGN_CERT="$pki/sign-chain.pem" -DPELQUIN_SIGN_KEY="$pki/sign.key" \
  -DPELQUIN_SIGN_PASS_FILE="$pki/sign.pass" -DPELQUIN_TIMESTAMP_URL="$url" \
  -DPELQUIN_SIGN_TRUST="$pki/root.crt" -DPELQUIN_TIMESTAMP_TRUST="$pki/root.crt" </dev/null ||
  fail "the release tree did not configure"
step "building and signing (the programs are built in the pinned Debian root)"
start=$SECONDS
logged cmake --build "$tree" </dev/null || fail "the release build failed"
step "release built in $((SECONDS - start)) s: $tree/dist"
(cd "$tree/dist" && ls -l | sed -n '2,$p' | awk '{ printf "  %8d  %s\n", $5, $9 }')

status=0
# The whole release at once: the folder whole, every program in it, with one rebuild.
step "scripts/verify-release.sh --sign-trust ROOT --timestamp-trust ROOT dist"
"$repo/scripts/verify-release.sh" --sign-trust "$pki/root.crt" --timestamp-trust "$pki/root.crt" \
  "$tree/dist" | sed 's/^/  /' || status=1
if [[ -n $keep ]]; then
  mkdir -p "$keep/root-bundles"
  cp "$tree"/dist/* "$pki/root.crt" "$keep"/
  cp "$tree"/root-bundles/*.bundle "$keep/root-bundles/"
  step "kept dist/ and the throwaway root certificate (root.crt) in $keep, the root's bundle in $keep/root-bundles"
fi
if ((status != 0)); then
  keep_log=true
  echo "$me: the release did not verify (log of the steps: $log)" >&2
  exit 1
fi
step "OK: a signed release, verified; the PKI, the server and the release tree are removed"

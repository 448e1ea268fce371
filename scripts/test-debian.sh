#!/usr/bin/env bash
# Runs the project's test command on a fresh minimal Debian of another
# release, as a new user of that release would:
#   scripts/test-debian.sh trixie|bookworm [--release DIR | --await-release DIR [--test-after-release]]
#                          [--digests FILE]
# --release DIR: a release made elsewhere (its signed PelquinCmd.exe and
# pelquin_smoke.exe, PelquinCmd.buildinfo, SHA256SUMS and the root.crt it is
# signed under, as scripts/try-release.sh --keep leaves it). After the tests
# the lane runs scripts/verify-release.sh on DIR, which rebuilds every
# program from this commit (one rebuild) in a root of the record's package
# versions, made here with this release's mmdebstrap, and prints each rebuilt
# program's SHA-256 ("lane: unsigned ..."), read from the verify's digests
# file (verify-release --digests, release/pelquin_release/digests.py).
# --digests FILE: that file, copied to FILE when the verify passes, for a
# caller to compare (.ci/run does), never the lines printed; when it does
# not pass, FILE is not written. --await-release DIR: the same, for a
# release that another process is still making while the lane runs (.ci/run
# runs them side by side): DIR appears whole, by a rename, when it is done;
# the lane waits for it after its tests, saying so every minute. With
# --test-after-release as well, the lane makes its root and sets it up at
# once, and waits for the release before its tests: on a machine of few
# cores the host's suite has the cores while the lane downloads and unpacks.
#
# It makes a new root with Debian's mmdebstrap (variant minbase, from Debian's
# archive), clones the current commit into it (uncommitted changes are not
# part of it), and runs scripts/test.sh there, so every package the suite
# needs is installed by the project's own set-up, from that release. Nothing is
# cached between runs: a missing install step shows as a failure here.
#
# Everything happens in a mount and PID namespace of its own (unshare): the
# /proc, /sys and /dev inside the root are that namespace's mounts and vanish
# with it however the run ends, and every process started inside (wineserver
# too) ends with it. /dev inside the root is a tmpfs with a few device nodes,
# never the host's /dev, and the root is removed with --one-file-system only
# after the script has checked that nothing is mounted below it. All of that
# is scripts/lib/debian-root.sh (a commit under audit is built in the kit's own
# bubblewrap sandbox instead, which this lane runs as root).
#
# The roots that the lane's tests build in are made once, in the lane's
# checkout (build/root-cache), and its verify-release runs use the same ones.
#
# The long output goes to build/lanes/RELEASE.XXXXXX.log, and every test's
# output to the -native-tests.log and -win32-tests.log beside it; the
# terminal gets the release, the tool versions, the test totals and each
# stage's time ("lane: time: set-up 250 s", "suite", "release").
set -euo pipefail

mirror=${PELQUIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${PELQUIN_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

usage() {
  echo "usage: $0 trixie|bookworm [--release DIR | --await-release DIR [--test-after-release]] [--digests FILE]" >&2
  exit 2
}
# shellcheck source=lib/debian-root.sh
. "$(dirname "$0")/lib/debian-root.sh"

# ---------------------------------------------------------------- inside --
# Runs as PID 1 of the new namespaces; $root is an empty folder to fill.
if [[ ${1-} == --inside ]]; then
  release=$2 root=$3 log=$4 repo=$5 commit=$6 shipped=${7-} test_after_release=${8-false} digests_out=${9-}
  mount --make-rprivate /
  step() { echo "lane: $*"; }
  fail() { echo "lane: $1; see $log" >&2; exit 1; }
  stage_start=$SECONDS
  stage_done() { echo "lane: time: $1 $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }
  # Waits for the release DIR that another process makes (it appears whole).
  await_release() {
    local waited=0
    until [[ -d $shipped ]]; do
      ((waited % 60 != 0)) || step "waiting for the release the host is making ($shipped), $waited s so far"
      ((waited < 3600)) || fail "no release appeared in $shipped within an hour"
      sleep 1
      waited=$((waited + 1))
    done
    ((waited == 0)) || step "the release is there after $waited s of waiting"
    stage_start=$SECONDS
  }

  step "making a minimal $release root with mmdebstrap"
  mmdebstrap --mode=root --variant=minbase --include=ca-certificates "$release" "$root" \
    "deb $mirror $release main" \
    "deb $mirror $release-updates main" \
    "deb $security_mirror $release-security main" >>"$log" 2>&1 \
    || fail "mmdebstrap could not make the $release root from $mirror (PELQUIN_DEBIAN_MIRROR)"

  # The namespace's own /proc (its PIDs), a read-only /sys, and a /dev of
  # our own making.
  root_mount_system "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  git clone -q --no-hardlinks "$repo" "$root/src" >>"$log" 2>&1 \
    && git -C "$root/src" checkout -q --detach "$commit" >>"$log" 2>&1 \
    || fail "could not clone commit $commit of $repo into the root"

  in_root() { root_chroot "$root" CI="${CI-}" "$@"; }

  step "set-up inside (scripts/setup.sh)"
  in_root /bin/bash -c 'cd /src && scripts/setup.sh' >>"$log" 2>&1 \
    || fail "scripts/setup.sh failed inside the $release root"

  echo "lane: release:     $(in_root /bin/sh -c '. /etc/os-release && echo "$PRETTY_NAME"')"
  echo "lane: wine:        $(in_root wine --version 2>/dev/null)"
  echo "lane: mingw gcc:   $(in_root i686-w64-mingw32-g++ --version | head -n1)"
  echo "lane: clang:       $(in_root clang --version | head -n1)"
  echo "lane: osslsigncode: $(in_root osslsigncode --version 2>&1 | head -n1 | sed 's/, using:$//')"
  stage_done set-up

  ! $test_after_release || await_release
  step "testing (scripts/test.sh)"
  set +e
  in_root /bin/bash -c 'cd /src && scripts/test.sh' >>"$log" 2>&1
  rc=$?
  set -e
  # Every test's whole output, kept beside the log: the root goes.
  for tree in native win32; do
    cp "$root/src/build/$tree/Testing/Temporary/LastTest.log" "${log%.log}-$tree-tests.log" 2>/dev/null || true
  done
  if [[ -f $root/src/build/win32/bin/PelquinCmd.exe ]]; then
    cp "$root/src/build/win32/bin/PelquinCmd.exe" "${log%.log}-PelquinCmd.exe"
    echo "lane: image:       $(sha256sum <"${log%.log}-PelquinCmd.exe" | cut -d' ' -f1)  build/win32/bin/PelquinCmd.exe (kept as ${log%.log}-PelquinCmd.exe)"
  fi
  # ctest's closing lines: one per tree.
  grep -E '^[0-9]+% tests passed' "$log" | sed 's/^/lane: /' || true
  if [[ $rc -ne 0 ]]; then
    sed -n '/The following tests FAILED:/,/^Errors while running/p' "$log" | sed 's/^/lane: /'
  fi
  stage_done suite
  # The release's steps run whatever the tests said: what they print is the
  # lane's answer to the host, and the lane fails on the tests below them.
  if [[ -n $shipped ]]; then
    await_release
    for f in PelquinCmd.exe pelquin_smoke.exe PelquinCmd.buildinfo PelquinCmd.buildinfo.p7s SHA256SUMS root.crt; do
      [[ -f $shipped/$f ]] || fail "the release in $shipped has no $f"
    done
    bundles=("$shipped"/root-bundles/*.bundle)
    [[ -f ${bundles[0]} ]] || fail "the release in $shipped has no root bundle in root-bundles/"
    mkdir "$root/shipped" "$root/root-bundles"
    for f in PelquinCmd.exe pelquin_smoke.exe PelquinCmd.buildinfo PelquinCmd.buildinfo.p7s SHA256SUMS root.crt; do
      cp "$shipped/$f" "$root/shipped/"
    done
    cp "${bundles[@]}" "$root/root-bundles/"
    # Every program of the release rebuilt from this commit, with one
    # rebuild, in a root of the record's versions made from the release's
    # bundle alone, as an auditor without a network makes it: an empty
    # cache of roots, and a network namespace with nothing in it, where any
    # fetch would fail. The rebuilt digests are the lane's answer to the
    # host's build.
    step "verify-release of the given release from its root bundle, with no network (every program, one rebuild)"
    verified=0
    # The rebuilt digests come from the verify's digests file, in the
    # kit's fixed form (written only when the verify passes), never from
    # its report, whose wording is for people.
    verify_offline() {  # CACHE REPORT [WRAPPER...]: the verify in an empty cache, with no network
      local cache=$1 report=$2
      shift 2
      rm -rf "${root:?}$cache"
      mkdir -m 0700 "$root$cache"
      in_root XDG_CACHE_HOME="$cache" unshare --net -- "$@" /bin/bash -c "cd /src && scripts/verify-release.sh \
        --root-bundle /root-bundles --digests $cache.digests --sign-trust /shipped/root.crt \
        --timestamp-trust /shipped/root.crt /shipped" >"$root/$report" 2>&1
    }
    verify_offline /bundle-cache verified.txt || verified=$?
    [[ ! -e $root/bundle-cache.digests ]] || mv "$root/bundle-cache.digests" "$root/verified.digests"
    cat "$root/verified.txt" >>"$log"
    if ((verified == 0)); then
      in_root /bin/bash -c 'cd /src && PYTHONPATH=release PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 \
        -m pelquin_release digests --read /verified.digests --print rebuilt' \
        | sed 's/^/lane: unsigned     /' \
        || fail "the verify passed but its digests file /verified.digests does not read back"
      if [[ -n $digests_out ]]; then
        cp "$root/verified.digests" "$digests_out.part" && mv "$digests_out.part" "$digests_out" \
          || fail "could not copy the verify's digests file to $digests_out"
      fi
    fi
    sed -n 's/^\(OK\|FAIL\): /lane: \1: /p' "$root/verified.txt"
    ((verified == 0)) || fail "the given release did not verify inside the $release root"
    # Once more as an auditor a month later would: the clock past the
    # security suite's Valid-Until (7 days), the root made again from the
    # bundle, whose signatures are checked all the same.
    step "verify-release from the root bundle again, the clock 40 days on (faketime), with no network"
    later=0
    verify_offline /bundle-cache-later verified-later.txt faketime -f +40d || later=$?
    cat "$root/verified-later.txt" >>"$log"
    sed -n 's/^\(OK\|FAIL\): /lane: 40 days on: \1: /p' "$root/verified-later.txt"
    ((later == 0)) || fail "the given release did not verify from its bundle with the clock 40 days on"
    stage_done release
  fi
  ((rc == 0)) || fail "scripts/test.sh failed inside the $release root (exit code $rc)"
  exit 0
fi

# --------------------------------------------------------------- outside --
# --digests FILE may stand anywhere; the rest keep their places.
digests=""
kept=()
while (($#)); do
  if [[ $1 == --digests ]]; then
    [[ $# -ge 2 && -z $digests ]] || usage
    digests=$2
    shift 2
  else
    kept+=("$1")
    shift
  fi
done
set -- ${kept[@]+"${kept[@]}"}
test_after_release=false
if [[ $# -eq 4 && $2 == --await-release && $4 == --test-after-release ]]; then
  test_after_release=true
  set -- "$1" "$2" "$3"
fi
[[ $# -eq 1 || ($# -eq 3 && ($2 == --release || $2 == --await-release)) ]] || usage
release=$1
case $release in trixie|bookworm) ;; *) usage ;; esac
shipped=""
if [[ $# -eq 3 && $2 == --await-release ]]; then
  [[ ! -e $3 ]] || { echo "$0: --await-release $3 is there already: give a finished release with --release $3" >&2; exit 2; }
  mkdir -p "$(dirname "$3")"
  shipped=$(realpath -m "$3")
elif [[ $# -eq 3 ]]; then
  shipped=$(realpath "$3")
  for f in PelquinCmd.exe pelquin_smoke.exe PelquinCmd.buildinfo PelquinCmd.buildinfo.p7s SHA256SUMS root.crt; do
    [[ -f $shipped/$f ]] || { echo "$0: --release $3 has no $f (scripts/try-release.sh --keep DIR leaves all of them)" >&2; exit 2; }
  done
fi
if [[ -n $digests ]]; then
  [[ -n $shipped ]] || { echo "$0: --digests FILE is the verify's of a release: give --release DIR or --await-release DIR" >&2; exit 2; }
  [[ -d $(dirname "$digests") && ! -d $digests ]] || { echo "$0: --digests $digests: not a file in a folder that is there" >&2; exit 2; }
  digests=$(realpath -m "$digests")
fi
[[ $(id -u) -eq 0 ]] || { echo "$0: making a root and mounting in it needs root; run it with sudo" >&2; exit 1; }

cd "$(dirname "$0")/.."
scripts/setup.sh
repo=$PWD
commit=$(git rev-parse HEAD)
lanes=$repo/build/lanes
mkdir -p "$lanes"

# A root whose run has ended (its lock is free) is left from a run that was
# killed: remove it, once nothing is mounted below it.
for lock in "$lanes"/*.lock; do
  [[ -e $lock ]] || continue
  exec 7>>"$lock"
  if flock -n 7; then
    root_remove "${lock%.lock}" lane && rm -f "$lock"
  fi
  exec 7>&-
done

root=$(mktemp -d "$lanes/$release.XXXXXX")
log=$lanes/$(basename "$root").log
exec 8>"$root.lock"
flock 8
trap 'root_remove "$root" lane && rm -f "$root.lock"' EXIT

echo "lane: Debian $release, commit $commit; log: $log"
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "lane: uncommitted changes in $repo are not part of the run"
fi
start=$SECONDS
# On a signal the namespace ends, with every process in it, before the EXIT
# trap removes the root.
rc=0
root_namespace_run lane "$repo/scripts/test-debian.sh" --inside "$release" "$root" "$log" "$repo" "$commit" "$shipped" "$test_after_release" "$digests" || rc=$?
((rc != 130)) || exit 130
echo "lane: Debian $release took $((SECONDS - start)) s"

leftover=$(root_mounted_below "$root")
if [[ -n $leftover ]]; then
  echo "lane: mounts were left below $root after the run: $leftover" >&2
  exit 1
fi
echo "lane: nothing is left mounted below $root"
exit "$rc"

#!/usr/bin/env bash
# Runs one command in an unpacked Debian root, for the release kit's pinned
# build root (release/pelquin_release/buildroot.py), with the namespaces,
# mounts and clean environment of scripts/lib/debian-root.sh:
#   scripts/in-root.sh run ROOT [NAME=VALUE...] COMMAND...
#   scripts/in-root.sh remove ROOT
# `run` exits with the command's exit code (130 when a signal stopped it);
# nothing of the caller's environment reaches the command but NAME=VALUE.
# `remove` deletes ROOT once nothing runs in it and nothing is mounted below it.
# Works as root and as an ordinary user (a user namespace where they are root).
set -euo pipefail
# chroot lives in /usr/sbin, which an ordinary user's PATH often lacks.
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/debian-root.sh
. "$here/lib/debian-root.sh"

usage() { echo "usage: $0 run ROOT [NAME=VALUE...] COMMAND... | remove ROOT" >&2; exit 2; }

case ${1-} in
  --inside)
    # PID 1 of the new namespaces.
    root=$2
    shift 2
    mount --make-rprivate /
    root_mount_system "$root"
    cd /
    root_chroot "$root" "$@"
    ;;
  run)
    (($# >= 3)) || usage
    root=$(realpath "$2")
    [[ -x $root/usr/bin/env ]] || { echo "in-root: $root is not a Debian root (no /usr/bin/env)" >&2; exit 2; }
    shift 2
    rc=0
    root_namespace_run in-root "$here/in-root.sh" --inside "$root" "$@" || rc=$?
    leftover=$(root_mounted_below "$root")
    if [[ -n $leftover ]]; then
      echo "in-root: mounts were left below $root after the run: $leftover" >&2
      exit 1
    fi
    exit "$rc"
    ;;
  remove)
    (($# == 2)) || usage
    root_remove "$2" in-root
    ;;
  *) usage ;;
esac

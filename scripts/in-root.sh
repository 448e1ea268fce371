#!/usr/bin/env bash
# Runs one command in an unpacked Debian root, for the release kit's pinned
# build root (release/pelquin_release/buildroot.py), with the namespaces,
# mounts and clean environment of scripts/lib/debian-root.sh:
#   scripts/in-root.sh run [--over TREE] ROOT [NAME=VALUE...] COMMAND...
#   scripts/in-root.sh remove ROOT
# `run` exits with the command's exit code (130 when a signal stopped it);
# nothing of the caller's environment reaches the command but NAME=VALUE.
# With --over, ROOT is an empty folder where the command sees TREE, an
# unpacked root that many runs share and none changes, through an overlay:
# what the command writes goes to ROOT.upper (which the caller may fill
# before, and reads after), never to TREE. The overlay is a mount of the
# run's own namespace and ends with it; its work folder ROOT.work goes with
# the run.
# `remove` deletes ROOT once nothing runs in it and nothing is mounted below it.
# Works as root and as an ordinary user (a user namespace where they are root).
set -euo pipefail
# chroot lives in /usr/sbin, which an ordinary user's PATH often lacks.
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/debian-root.sh
. "$here/lib/debian-root.sh"

usage() { echo "usage: $0 run [--over TREE] ROOT [NAME=VALUE...] COMMAND... | remove ROOT" >&2; exit 2; }

case ${1-} in
  --inside)
    # PID 1 of the new namespaces.
    over=$2 root=$3
    shift 3
    mount --make-rprivate /
    if [[ -n $over ]]; then
      mount -t overlay overlay -o "lowerdir=$over,upperdir=$root.upper,workdir=$root.work" "$root" || {
        echo "in-root: could not mount an overlay of $over on $root (an ordinary user's needs Linux 5.11 or" \
          "later, and the writable layer a file system with extended attributes, such as ext4 or tmpfs)" >&2
        exit 1
      }
    fi
    root_mount_system "$root"
    cd /
    root_chroot "$root" "$@"
    ;;
  run)
    shift
    over=""
    if [[ ${1-} == --over ]]; then
      (($# >= 2)) || usage
      over=$(realpath "$2")
      shift 2
    fi
    (($# >= 2)) || usage
    root=$(realpath "$1")
    shift
    [[ -x ${over:-$root}/usr/bin/env ]] ||
      { echo "in-root: ${over:-$root} is not a Debian root (no /usr/bin/env)" >&2; exit 2; }
    if [[ -n $over ]]; then
      [[ -d $root && -z $(ls -A "$root") ]] ||
        { echo "in-root: $root must be an empty folder to mount the overlay of $over on" >&2; exit 2; }
      # overlayfs's options are one comma-separated string, where these characters are separators.
      for path in "$over" "$root"; do
        [[ $path != *[,:\\]* ]] || {
          echo "in-root: $path holds a ',', ':' or '\\', which an overlay's mount options cannot name:" \
            "use a folder without them (TMPDIR, XDG_CACHE_HOME)" >&2
          exit 2
        }
      done
      mkdir -p "$root.upper" "$root.work"
    fi
    rc=0
    root_namespace_run in-root "$here/in-root.sh" --inside "$over" "$root" "$@" || rc=$?
    if [[ -n $over ]]; then
      # overlayfs leaves a folder of mode 0 in its work folder, which an
      # ordinary user can remove only once it is theirs to read again.
      chmod -R u+rwx "$root.work" 2>/dev/null || true
      rm -rf --one-file-system "$root.work"
    fi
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

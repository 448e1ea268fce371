# A Debian root to run commands in, for scripts/test-debian.sh (a fresh root
# to test in: our own tests, not a commit's code under audit, which the
# release kit builds in bubblewrap's sandbox instead). Source it from bash;
# the functions use nothing but their arguments.
#
# Commands run in a mount and PID namespace of their own (unshare): /proc,
# /sys and /dev inside the root are that namespace's mounts and vanish with it
# however the run ends, and every process started inside ends with it. /dev
# is a tmpfs with a few device nodes, never the host's /dev. A root is removed
# with --one-file-system, and only once nothing is mounted below it.
#
# As root the namespace is an ordinary one; an ordinary user gets a user
# namespace where they are root (unshare --map-root-user). There mknod and
# sysfs are not allowed: the few device nodes are the host's own nodes bound
# one by one, and /sys stays empty (a build does not read it).

# Mounts /proc, a read-only /sys and a /dev of our own making below ROOT.
# Runs inside the new namespaces (as their PID 1 or below it).
root_mount_system() {  # ROOT
  local root=$1 node name major minor
  # The root a mount point of its own (in this namespace only): a root made
  # and entered inside this one (the release's build root inside the Debian
  # 13 lane) needs its / to be a mount point to make its mounts private.
  mount --bind "$root" "$root"
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys" 2>/dev/null || true
  mount -t tmpfs -o nosuid,mode=0755,size=64m tmpfs "$root/dev"
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    if ! mknod -m 0666 "$root/dev/$name" c "$major" "$minor" 2>/dev/null; then
      : >"$root/dev/$name"
      mount --bind "/dev/$name" "$root/dev/$name"
    fi
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
}

# Runs COMMAND chrooted in ROOT with a clean environment: nothing of the
# caller's environment reaches it but the variables given as NAME=VALUE
# before it.
root_chroot() {  # ROOT [NAME=VALUE...] COMMAND...
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TZ=UTC TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The mount points below DIR (DIR itself included).
root_mounted_below() {  # DIR
  awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo
}

# Whether a process has its root or working folder in DIR. The processes of a
# namespace whose first process was killed take a moment to go, and its
# mounts go with the last of them.
root_in_use() {  # DIR
  local link
  for link in /proc/[0-9]*/root /proc/[0-9]*/cwd; do
    case $(readlink "$link" 2>/dev/null) in "$1" | "$1"/*) return 0 ;; esac
  done
  return 1
}

# Removes DIR once no process uses it and nothing is mounted below it;
# otherwise leaves it, names the mounts on stderr (each line starting with
# PREFIX) and returns 1.
root_remove() {  # DIR [PREFIX]
  local dir=$1 prefix=${2:-root} tries=0
  [[ -e $dir ]] || return 0
  dir=$(realpath "$dir")
  while root_in_use "$dir" && ((tries++ < 60)); do sleep 1; done
  if [[ -n $(root_mounted_below "$dir") ]]; then
    echo "$prefix: still mounted below $dir, left in place:" >&2
    root_mounted_below "$dir" | sed "s/^/$prefix:   /" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# Runs COMMAND... as the first process of new mount and PID namespaces (and a
# user namespace for an ordinary user), and returns its exit code. unshare
# ignores SIGINT and SIGTERM while it waits for that process; --kill-child
# ends it when unshare itself dies. On a signal this kills that first process,
# and with it every process in the namespace, waits for unshare, and returns
# 130: the caller's clean-up then finds nothing running in the root.
root_namespace_run() {  # PREFIX COMMAND...
  local prefix=$1 ns rc
  shift
  local user=()
  [[ $(id -u) -eq 0 ]] || user=(--map-root-user)
  unshare "${user[@]}" --mount --pid --fork --kill-child --propagation private "$@" &
  ns=$!
  # The handler's variables outlive this function's locals.
  _root_ns_pid=$ns _root_ns_prefix=$prefix
  trap _root_namespace_stop INT TERM HUP
  set +e
  wait "$ns"
  rc=$?
  # A signal ends the wait early; wait again for unshare itself.
  if [[ -n ${_root_ns_stopped-} ]]; then
    wait "$ns" 2>/dev/null
    rc=130
  fi
  set -e
  trap - INT TERM HUP
  return "$rc"
}
_root_namespace_stop() {
  trap '' INT TERM HUP
  _root_ns_stopped=1
  echo "$_root_ns_prefix: stopped by a signal; ending the namespace" >&2
  local status
  for status in /proc/[0-9]*/status; do
    if grep -qx "PPid:[[:space:]]*$_root_ns_pid" "$status" 2>/dev/null; then
      status=${status#/proc/}
      kill -KILL "${status%/status}" 2>/dev/null || true
    fi
  done
}

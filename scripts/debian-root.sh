#!/usr/bin/env bash
# Fresh Debian roots for building and testing, made from a cached base. Sourced:
#
#   . scripts/debian-root.sh
#   make_fresh_root trixie /tmp/root     # a fresh root (bookworm, trixie or forky): the cached base, unpacked
#   run_in_root /tmp/root cmd args...    # runs a command in it (as root, cwd /)
#   cleanup_root /tmp/root               # removes it
#   debian_root_base trixie bare         # prints the bare base's tarball (minbase alone, a testbed)
#
# or run:  scripts/debian-root.sh base|bare bookworm|trixie|forky   (makes the cached base, prints its path)
#
# The bases are tarballs made by mmdebstrap --variant=minbase: the full one with every package
# that `scripts/install-deps.sh --list` names, made again when that list changes, and the bare
# one with nothing added, so that installing a package there shows whether its own
# dependencies bring what it needs. They are kept in $TOLVANE_ROOT_CACHE (/var/cache/tolvane).
#
# run_in_root enters the root with unshare --root in new mount and PID namespaces: what it
# mounts there (/proc, /sys, /dev/pts, /dev/shm, /run) is seen by nobody else and goes with
# the namespace, and when unshare ends (--kill-child) the kernel ends every process left in
# it. Nothing of the host is mounted or changed, and the root has no /run/systemd, as in a
# container. It works in a chroot too (see run_in_root). Needs root, and a kernel that lets
# root make namespaces: where it does not (an unprivileged container), debian_root_need
# fails at once and says so.

TOLVANE_ROOT_CACHE=${TOLVANE_ROOT_CACHE:-/var/cache/tolvane}
TOLVANE_MIRROR=${TOLVANE_MIRROR:-http://deb.debian.org/debian}
debian_root_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_root_fail() {
  echo "debian-root: $*" >&2
  return 1
}

# The releases it makes roots of: Debian 12, 13 and testing.
debian_root_releases="bookworm trixie forky"

debian_root_known() {
  case " $debian_root_releases " in *" $1 "*) return 0 ;; esac
  debian_root_fail "unknown release '$1' (${debian_root_releases// / or })"
}

# Whether / is a mount point here. In a chroot it is not, and its propagation cannot be
# changed ("cannot change root filesystem propagation: Invalid argument").
debian_root_slash_is_mount() {
  awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# What runs first in a root: the mounts of a container, then CMD with a clean environment.
debian_root_mounts='set -e
mount -t proc proc /proc
mount -t sysfs -o ro sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run
# The part of the cgroup hierarchy the namespace sees, read-only: the test mode of systemd
# (the service test) reads it.
mount -t cgroup2 -o ro,nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
exec /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"'

# debian_root_private DIR CMD...: runs CMD in a new mount namespace where what is mounted
# under DIR is seen by nobody else. Normally every mount there is made private. In a chroot /
# keeps its propagation, and DIR first becomes a private mount of its own (bound onto
# itself); should the mount holding the chroot be shared, the host sees that one bind mount
# at DIR, which cleanup_root removes.
debian_root_private() {
  local dir=$1
  shift
  if debian_root_slash_is_mount; then
    unshare --mount --propagation private "$@"
  else
    unshare --mount --propagation unchanged /bin/sh -c \
      'mount --bind "$1" "$1" && mount --make-rprivate "$1" && shift && exec "$@"' private "$dir" "$@"
  fi
}

# run_in_root DIR CMD...: runs CMD in the root DIR, in mount and PID namespaces of its own.
# Standard input, output and error are the caller's; returns CMD's exit status. When this
# unshare ends, however it ends, its child (the PID namespace's first process) is killed,
# and with it everything in the root; unshare itself ends with its caller (a shell that
# runs it in the background may be killed alone).
run_in_root() {
  local dir=$1
  shift
  [ -d "$dir/usr" ] || { debian_root_fail "$dir is not a root"; return 1; }
  debian_root_private "$dir" setpriv --pdeathsig KILL unshare --pid --cgroup --fork --kill-child --root="$dir" \
    /bin/sh -c "$debian_root_mounts" run_in_root "$@"
}

# The tools the roots and the package checks use that a fresh Debian 12 machine lacks.
debian_root_tools="mmdebstrap autopkgtest uidmap"

# Root's own range of subordinate ids, which autopkgtest-virt-unshare maps into its testbed's
# user namespace: the first free range after those given to other users.
debian_root_subids() {
  local file range
  for file in /etc/subuid /etc/subgid; do
    touch "$file" && ! grep -q '^root:' "$file" || continue
    range=$(awk -F: 'BEGIN { free = 100000 } $2 + $3 > free { free = $2 + $3 }
      END { print "root:" free ":65536" }' "$file") && echo "$range" >>"$file" || return 1
    echo "debian-root: gave root the subordinate ids $(tail -1 "$file") in $file" >&2
  done
}

# Fails, saying why, unless this machine can make the roots and run the package checks:
# root, namespaces with the mounts the roots need, the tools (installed when missing), and
# a user namespace for autopkgtest's testbed.
debian_root_need() {
  [ "$(id -u)" -eq 0 ] || { debian_root_fail "must run as root (namespaces, mounts)"; return 1; }
  local probe out status
  probe=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-namespace-probe.XXXXXX") || return 1
  # The namespaces and mounts run_in_root makes; sysfs also needs the real root's rights,
  # which root in a user namespace of its own lacks.
  out=$(debian_root_private "$probe" unshare --pid --fork --kill-child /bin/sh -c \
    'mkdir "$1/proc" "$1/sys" && mount -t proc proc "$1/proc" && mount -t sysfs -o ro sysfs "$1/sys"' \
    probe "$probe" 2>&1)
  status=$?
  cleanup_root "$probe" >/dev/null 2>&1 || true
  [ "$status" = 0 ] || {
    debian_root_fail "cannot make the mount and PID namespaces, and the mounts in them, that the fresh" \
      "Debian roots run in ($(echo "${out:-unshare failed}" | tr -s '\n\t ' ' ')): an unprivileged container," \
      "or no CAP_SYS_ADMIN?"
    return 1
  }
  local tool missing=()
  for tool in $debian_root_tools; do
    dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -q 'install ok installed' || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "debian-root: installing ${missing[*]}" >&2
    { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; } >&2 ||
      { debian_root_fail "could not install ${missing[*]}"; return 1; }
  fi
  debian_root_subids || { debian_root_fail "could not give root subordinate ids in /etc/subuid and /etc/subgid"; return 1; }
  out=$(unshare --user --map-auto --map-root-user true 2>&1) ||
    { debian_root_fail "cannot make the user namespace of autopkgtest's testbed ($out)"; return 1; }
}

# The packages the full base carries: those of install-deps.sh and the few the root itself needs.
debian_root_packages() {
  "$debian_root_top/scripts/install-deps.sh" --list
  printf '%s\n' ca-certificates util-linux procps
}

# debian_root_base RELEASE [bare]: the cached base of a release, made when missing or when
# the package list changed; prints its path.
debian_root_base() {
  local release=$1 flavour=${2:-full}
  debian_root_known "$release" || return 1
  local key include=()
  if [ "$flavour" = bare ]; then
    key=bare
  else
    key=$(debian_root_packages | sort -u | sha256sum | cut -c1-12)
    include=(--include="$(debian_root_packages | paste -sd,)")
  fi
  local tarball="$TOLVANE_ROOT_CACHE/debian-$release-mm-$key.tar"
  if [ -f "$tarball" ]; then
    echo "$tarball"
    return 0
  fi
  mkdir -p "$TOLVANE_ROOT_CACHE"
  echo "debian-root: making the $release base $tarball" >&2
  # Testing's indexes may be past their Valid-Until date by this machine's clock. mmdebstrap
  # builds in mount and PID namespaces of its own (unshare mode, as root).
  local options=()
  [ "$release" != forky ] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
  if ! mmdebstrap --mode=unshare --variant=minbase --format=tar "${include[@]}" "${options[@]}" \
    "$release" "$tarball.part" "$TOLVANE_MIRROR" >"$tarball.log" 2>&1; then
    # The log first: debian_root_fail returns 1, which ends a caller running under set -e.
    echo "debian-root: could not make the $release base; the end of its log:" >&2
    tail -30 "$tarball.log" | sed 's/^/  | /' >&2
    rm -f "$tarball.part" "$tarball.log"
    return 1
  fi
  rm -f "$tarball.log"
  mv "$tarball.part" "$tarball"
  # Older full bases of this release are of no more use.
  [ "$flavour" = bare ] ||
    find "$TOLVANE_ROOT_CACHE" -maxdepth 1 -name "debian-$release-mm-*.tar" ! -name "${tarball##*/}" \
      ! -name "debian-$release-mm-bare.tar" -delete
  echo "$tarball"
}

# make_fresh_root RELEASE DIR: DIR (new or empty) becomes a fresh root of RELEASE.
make_fresh_root() {
  local release=$1 dir=$2 tarball
  tarball=$(debian_root_base "$release") || return 1
  mkdir -p "$dir" || return 1
  [ -z "$(ls -A "$dir")" ] || { debian_root_fail "$dir is not empty"; return 1; }
  tar -C "$dir" --numeric-owner -xpf "$tarball" || return 1
  # For apt-get, should install-deps.sh find something missing.
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
}

# cleanup_root DIR: removes DIR, once nothing runs in it any more (run_in_root has returned).
# Safe to call more than once and on a half-made root.
cleanup_root() {
  local dir=$1
  [ -n "$dir" ] && [ "$dir" != / ] && [ -e "$dir" ] || return 0
  dir=$(cd "$dir" && pwd -P) || return 0
  # Only the bind mount run_in_root makes in a chroot can be seen here.
  local m
  for m in $(awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
    umount "$m" || umount -l "$m" || true
  done
  if awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    debian_root_fail "something is still mounted under $dir; not removing it"
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
  base | bare)
    [ $# -ge 2 ] || { echo "usage: $0 $1 ${debian_root_releases// /|}" >&2; exit 2; }
    debian_root_need
    if [ "$1" = bare ]; then debian_root_base "$2" bare; else debian_root_base "$2"; fi
    ;;
  *) echo "usage: $0 base|bare ${debian_root_releases// /|}   (or source it for make_fresh_root, run_in_root, cleanup_root, debian_root_base)" >&2; exit 2 ;;
  esac
fi

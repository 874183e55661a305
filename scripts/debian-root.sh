#!/usr/bin/env bash
# Fresh Debian roots for building and testing, made from a cached base. Sourced:
#
#   . scripts/debian-root.sh
#   make_fresh_root trixie /tmp/root     # a fresh root (bookworm, trixie or forky): the cached base, unpacked
#   make_bare_root trixie /tmp/root      # debootstrap's minbase alone, for install checks
#   run_in_root /tmp/root cmd args...    # runs a command in it (as root, cwd /)
#   cleanup_root /tmp/root               # ends what runs in it, unmounts, removes it
#
# or run:  scripts/debian-root.sh base|bare bookworm|trixie|forky   (only makes the cached base)
#
# The base is debootstrap's minbase with every package scripts/install-deps.sh names, kept
# as a tarball in $TOLVANE_ROOT_CACHE (/var/cache/tolvane) and made again when that list
# changes. The bare base is minbase with nothing added, so that installing a package there
# shows whether its own dependencies bring what it needs. forky (testing) is made with sid's
# debootstrap script when debootstrap is too old to know it.
#
# run_in_root enters the root in new mount and PID namespaces: what it mounts there (/proc,
# /sys, /dev/pts, /dev/shm, /run) is seen by nobody else and goes away with the namespace, and
# the kernel ends every process left in it when the command returns. Nothing of the host is
# mounted or changed, and the root has no /run/systemd, as in a container. This works in a
# chroot too (see debian_root_unshare). Needs root, debootstrap, unshare and chroot, and a
# kernel that lets root make namespaces: where it does not (an unprivileged container),
# every function fails at once and says so.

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

# The debootstrap script to name for a release, when debootstrap has none of its own (an
# older debootstrap and testing's new name): every current release is made as sid is.
debian_root_script() {
  [ -e "/usr/share/debootstrap/scripts/$1" ] || echo /usr/share/debootstrap/scripts/sid
}

# What apt needs in a root of the release: testing's indexes may be past their Valid-Until
# date by this machine's clock.
debian_root_apt_config() {
  local release=$1 dir=$2
  case "$release" in
  forky) echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/80tolvane-valid-until" ;;
  esac
}

# Whether / is a mount point here. In a chroot it is not, and its propagation cannot be
# changed ("cannot change root filesystem propagation: Invalid argument").
debian_root_slash_is_mount() {
  awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# debian_root_unshare DIR [UNSHARE-OPTION...] -- CMD...: runs CMD in a new mount namespace
# (with the other namespaces the options ask for) where what is mounted under DIR is seen by
# nobody else. Normally every mount there is made private. In a chroot / keeps its
# propagation, and DIR alone becomes a private mount of its own (bound onto itself) before
# CMD runs. Should the mount holding the chroot be shared, the host sees that one bind
# mount at DIR, nothing under it; cleanup_root unmounts it. CMD ends when the caller does.
debian_root_unshare() {
  local dir=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 1 ] || { debian_root_fail "debian_root_unshare: no -- before the command"; return 1; }
  shift
  if debian_root_slash_is_mount; then
    setpriv --pdeathsig KILL unshare --mount --propagation private "${options[@]}" "$@"
  else
    setpriv --pdeathsig KILL unshare --mount --propagation unchanged "${options[@]}" /bin/sh -c '
      dir=$1; shift
      mount --bind "$dir" "$dir" && mount --make-rprivate "$dir" || exit 125
      exec "$@"' debian_root_unshare "$dir" "$@"
  fi
}

# Whether this machine lets a root process make the namespaces the roots run in (an
# unprivileged container does not); prints why not.
debian_root_can_isolate() {
  local probe out status=0
  probe=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-namespace-probe.XXXXXX") || { echo "no temporary folder"; return 1; }
  # The mounts run_in_root makes; sysfs also needs the real root's rights, which root in a
  # user namespace of its own lacks.
  if ! out=$(debian_root_unshare "$probe" --pid --fork -- /bin/sh -c '
      mkdir "$1/proc" "$1/sys" && mount -t proc proc "$1/proc" && mount -t sysfs -o ro sysfs "$1/sys"' \
    probe "$probe" 2>&1); then
    echo "${out:-unshare failed}" | tr -s '\n\t ' ' ' | sed 's/ *$//'
    status=1
  fi
  cleanup_root "$probe" >/dev/null 2>&1 || true
  return "$status"
}

debian_root_need() {
  [ "$(id -u)" -eq 0 ] || { debian_root_fail "must run as root (chroot, namespaces)"; return 1; }
  # A fresh machine seldom has debootstrap; everything else here comes with Debian itself.
  if ! command -v debootstrap >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    echo "debian-root: installing debootstrap" >&2
    { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap; } >&2 ||
      { debian_root_fail "could not install debootstrap"; return 1; }
  fi
  local p
  for p in debootstrap unshare setpriv chroot tar; do
    command -v "$p" >/dev/null 2>&1 ||
      { debian_root_fail "'$p' is missing (apt-get install debootstrap util-linux coreutils tar)"; return 1; }
  done
  local why
  why=$(debian_root_can_isolate) || {
    debian_root_fail "cannot make the mount and PID namespaces, and the mounts in them, that the fresh Debian roots run in ($why): an unprivileged container, or no CAP_SYS_ADMIN?"
    return 1
  }
}

# The packages the base carries: those of install-deps.sh and the few the root itself needs.
debian_root_packages() {
  sed -n '/^packages=(/,/^)/p' "$debian_root_top/scripts/install-deps.sh" |
    sed -e 's/^packages=(//' -e 's/)$//' | tr -s ' \n' '\n' | grep -v '^$'
  printf '%s\n' ca-certificates util-linux procps
}

# The cached base of a release, made when missing or when the package list changed; prints
# its path.
debian_root_base() {
  local release=$1 flavour=${2:-full}
  debian_root_need || return 1
  local key
  if [ "$flavour" = bare ]; then
    key=bare
  else
    key=$(debian_root_packages | sort -u | sha256sum | cut -c1-12)
  fi
  local tarball="$TOLVANE_ROOT_CACHE/debian-$release-$key.tar"
  if [ -f "$tarball" ]; then
    echo "$tarball"
    return 0
  fi
  mkdir -p "$TOLVANE_ROOT_CACHE"
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-debootstrap-$release.XXXXXX") || return 1
  echo "debian-root: making the $release base in $dir (cached as $tarball)" >&2
  local ok=1
  # In a mount namespace of its own: the /proc that debootstrap mounts in the new root is
  # never seen by the host, even should it fail half-way.
  # shellcheck disable=SC2046
  if debian_root_unshare "$dir" -- \
    debootstrap --variant=minbase "$release" "$dir" "$TOLVANE_MIRROR" $(debian_root_script "$release") >"$dir.log" 2>&1; then
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    debian_root_apt_config "$release" "$dir"
    local packages=""
    [ "$flavour" = bare ] || packages=$(debian_root_packages | tr '\n' ' ')
    # shellcheck disable=SC2086
    if [ -z "$packages" ] || run_in_root "$dir" sh -c "export DEBIAN_FRONTEND=noninteractive && apt-get update -q &&
        apt-get install -y -q --no-install-recommends $packages && apt-get clean" >>"$dir.log" 2>&1; then
      rm -f "$dir/etc/resolv.conf"
      rm -rf "$dir/var/lib/apt/lists/"*
      if tar -C "$dir" --numeric-owner -cpf "$tarball.part" . && mv "$tarball.part" "$tarball"; then
        ok=0
        # Older bases of this release are of no more use.
        [ "$flavour" = bare ] ||
          find "$TOLVANE_ROOT_CACHE" -maxdepth 1 -name "debian-$release-*.tar" ! -name "${tarball##*/}" \
            ! -name "debian-$release-bare.tar" -delete
      fi
    fi
  fi
  rm -f "$tarball.part"
  cleanup_root "$dir" || true
  if [ "$ok" != 0 ]; then
    # The log first: debian_root_fail returns 1, which ends a caller running under set -e.
    echo "debian-root: could not make the $release base; the end of its log:" >&2
    tail -30 "$dir.log" | sed 's/^/  | /' >&2
    rm -f "$dir.log"
    return 1
  fi
  rm -f "$dir.log"
  echo "$tarball"
}

# make_fresh_root RELEASE DIR: DIR (new or empty) becomes a fresh root of RELEASE.
make_fresh_root() {
  local release=$1 dir=$2 flavour=${3:-full}
  debian_root_known "$release" || return 1
  local tarball
  tarball=$(debian_root_base "$release" "$flavour") || return 1
  mkdir -p "$dir" || return 1
  [ -z "$(ls -A "$dir")" ] || { debian_root_fail "$dir is not empty"; return 1; }
  tar -C "$dir" --numeric-owner -xpf "$tarball" || return 1
  # The base was made in a folder of mode 0700, which the tarball's "." keeps: the users of
  # the root's daemons (man, _apt) could not reach a thing.
  chmod 755 "$dir"
  # For apt-get, should install-deps.sh find something missing.
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
}

# make_bare_root RELEASE DIR: DIR (new or empty) becomes debootstrap's minbase of RELEASE.
make_bare_root() {
  make_fresh_root "$1" "$2" bare
}

# run_in_root DIR CMD...: runs CMD in the root DIR, in mount and PID namespaces of its own.
# Standard input, output and error are the caller's; returns CMD's exit status.
run_in_root() {
  local dir=$1; shift
  [ -d "$dir/usr" ] || { debian_root_fail "$dir is not a root"; return 1; }
  # unshare ends with the caller (a parent-death signal), and --kill-child ends its child
  # with it: the namespace's first process, whose end takes everything in the namespace.
  debian_root_unshare "$dir" --pid --fork --kill-child -- \
    /bin/sh -c '
      set -e
      root=$1; shift
      mount -t proc proc "$root/proc"
      mount -t sysfs -o ro sysfs "$root/sys"
      mkdir -p "$root/dev/pts" "$root/dev/shm"
      mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
      mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
      mount -t tmpfs -o mode=755 tmpfs "$root/run"
      exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
    ' run_in_root "$dir" "$@"
}

# cleanup_root DIR: ends every process still running inside DIR, unmounts whatever is mounted
# under it, and removes it. Safe to call more than once and on a half-made root.
cleanup_root() {
  local dir=$1
  [ -n "$dir" ] && [ "$dir" != / ] || return 0
  [ -e "$dir" ] || return 0
  dir=$(cd "$dir" && pwd -P) || return 0
  # Only processes whose root is this directory: nothing else on the machine.
  local proc pid
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$dir" ] || continue
    pid=${proc#/proc/}
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Mount points under DIR, deepest first (only if something escaped the namespaces).
  local mounts
  mounts=$(awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  local m
  for m in $mounts; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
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
    debian_root_known "$2"
    if [ "$1" = bare ]; then debian_root_base "$2" bare; else debian_root_base "$2"; fi
    ;;
  *) echo "usage: $0 base|bare ${debian_root_releases// /|}   (or source it for make_fresh_root, make_bare_root, run_in_root, cleanup_root)" >&2; exit 2 ;;
  esac
fi

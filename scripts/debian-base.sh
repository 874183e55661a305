#!/usr/bin/env bash
# The cached bases of the fresh Debian testbeds: tarballs made by mmdebstrap --variant=minbase,
# kept in $TOLVANE_ROOT_CACHE (/var/cache/tolvane).
#
#   scripts/debian-base.sh full RELEASE   minbase with every package scripts/install-deps.sh
#                                         names (made again when that list changes)
#   scripts/debian-base.sh bare RELEASE   minbase alone: installing a package there shows
#                                         whether its own dependencies bring what it needs
#
# RELEASE is bookworm (Debian 12), trixie (Debian 13) or forky (testing). Prints the tarball's
# path; makes it first when it is not cached (a few minutes). Needs root and mmdebstrap.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLVANE_ROOT_CACHE:-/var/cache/tolvane}
mirror=${TOLVANE_MIRROR:-http://deb.debian.org/debian}

usage() {
  echo "usage: $0 full|bare bookworm|trixie|forky" >&2
  exit 2
}
[ $# -eq 2 ] || usage
flavour=$1
release=$2
case $flavour in full | bare) ;; *) usage ;; esac
case $release in bookworm | trixie | forky) ;; *) usage ;; esac

include=()
if [ "$flavour" = bare ]; then
  key=bare
else
  packages=$("$top/scripts/install-deps.sh" --list | sort -u)
  key=$(sha256sum <<<"$packages" | cut -c1-12)
  include=(--include="$(paste -sd, <<<"$packages")")
fi
tarball="$cache/debian-$release-mm-$key.tar"
if [ -f "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

mkdir -p "$cache"
echo "debian-base: making the $release base $tarball" >&2
# Testing's indexes may be past their Valid-Until date by this machine's clock.
options=()
[ "$release" != forky ] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
if ! mmdebstrap --mode=unshare --variant=minbase --format=tar "${include[@]}" "${options[@]}" \
  "$release" "$tarball.part" "$mirror" >"$tarball.log" 2>&1; then
  echo "debian-base: could not make the $release base; the end of its log:" >&2
  tail -30 "$tarball.log" | sed 's/^/  | /' >&2
  rm -f "$tarball.part" "$tarball.log"
  exit 1
fi
rm -f "$tarball.log"
mv "$tarball.part" "$tarball"
# Older full bases of this release are of no more use.
[ "$flavour" = bare ] ||
  find "$cache" -maxdepth 1 -name "debian-$release-mm-*.tar" ! -name "${tarball##*/}" \
    ! -name "debian-$release-mm-bare.tar" -delete
echo "$tarball"

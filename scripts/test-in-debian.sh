#!/usr/bin/env bash
# Runs the suite on a fresh Debian machine: a new root of the release (bookworm: Debian 12,
# trixie: Debian 13, forky: testing, as the mirror has it today) made from a cached
# debootstrap base, the committed HEAD of this checkout
# cloned into it, and scripts/test.sh run there, as root, with no login session (no
# /run/systemd), as in a container.
#
#   scripts/test-in-debian.sh [options] bookworm|trixie|forky
#     --quick        the plain build and its tests only (TOLVANE_QUICK=1; with
#                    TOLVANE_QUICK_CLANG=1 also the clang build and its unit tests)
#     --demo         then scripts/demo.sh as well
#     --run CMD      then CMD (a shell command) in the checkout as well; may be repeated
#     --no-suite     only the --demo, --run and --packages steps
#     --packages     then build the Debian packages there and run lintian on them
#                    (scripts/check-packages.sh), and install them into a second root, bare
#                    debootstrap minbase of the release, where they must work
#     --keep DIR     make the root in DIR and leave it there afterwards (DIR must not exist)
#
# Every process started in the root runs in PID and mount namespaces of its own: they all end
# when the run ends, and what is mounted there (/proc, /sys, /dev/pts, /dev/shm, /run) is
# never seen by the host. The root is removed at the end, on failure and on a signal too,
# unless --keep. Needs root. The first run of a release makes its base (a few minutes);
# later ones unpack it (scripts/debian-root.sh, cached in /var/cache/tolvane).
# TOLVANE_JOBS and TOLVANE_CTEST_JOBS limit the parallel jobs, as for scripts/test.sh.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/debian-root.sh"

usage() {
  echo "usage: $0 [--quick] [--demo] [--no-suite] [--packages] [--run CMD]... [--keep DIR] ${debian_root_releases// /|}" >&2
  exit 2
}

quick=0
demo=0
suite=1
packages=0
keep=""
extra=()
release=""
while [ $# -gt 0 ]; do
  case "$1" in
  --quick) quick=1 ;;
  --demo) demo=1 ;;
  --no-suite) suite=0 ;;
  --packages) packages=1 ;;
  --run) [ $# -ge 2 ] || usage; extra+=("$2"); shift ;;
  --keep) [ $# -ge 2 ] || usage; keep=$2; shift ;;
  -*) usage ;;
  *) [ -z "$release" ] || usage; release=$1 ;;
  esac
  shift
done
[ -n "$release" ] || usage
debian_root_known "$release" || usage

rev=$(git -C "$top" rev-parse HEAD)
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "test-in-debian: the checkout has uncommitted changes; testing the committed HEAD ${rev:0:12}" >&2
fi

if [ -n "$keep" ]; then
  [ ! -e "$keep" ] || { echo "test-in-debian: $keep exists" >&2; exit 2; }
  root=$keep
  mkdir -p "$root"
else
  root=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-$release-root.XXXXXX")
fi
step_pid=""
bare=""
finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  # The step's namespace ends with its unshare, and everything in it with the namespace.
  if [ -n "$step_pid" ] && kill -KILL "$step_pid" 2>/dev/null; then
    wait "$step_pid" 2>/dev/null || true
  fi
  if [ -z "$keep" ]; then
    cleanup_root "$root" || status=1
  fi
  if [ -n "$bare" ]; then
    cleanup_root "$bare" || status=1
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

started=$SECONDS
make_fresh_root "$release" "$root"
echo "== $release: fresh root in $root ($((SECONDS - started)) s)"

# The committed HEAD, cloned as a user would.
git clone -q --no-hardlinks "$top" "$root/src/tolvane"
git -C "$root/src/tolvane" checkout -q --detach "$rev"
rm -rf "$root/src/tolvane/.git/hooks"
echo "== $release: cloned ${rev:0:12} into /src/tolvane"

steps=()
if [ "$suite" = 0 ]; then
  :
elif [ "$quick" = 1 ]; then
  steps+=("TOLVANE_QUICK=1 TOLVANE_QUICK_CLANG=${TOLVANE_QUICK_CLANG:-0} scripts/test.sh")
else
  steps+=("scripts/test.sh")
fi
[ "$demo" = 1 ] && steps+=("scripts/demo.sh")
[ "$packages" = 1 ] && steps+=("scripts/check-packages.sh --out /var/tmp/tolvane-debs")
steps+=("${extra[@]}")

status=0
for step in "${steps[@]}"; do
  echo "== $release: $step"
  step_started=$SECONDS
  # In the background, so that a signal to this script is handled at once, not after it.
  run_in_root "$root" /bin/bash -c "cd /src/tolvane && export TOLVANE_JOBS='${TOLVANE_JOBS:-}' TOLVANE_CTEST_JOBS='${TOLVANE_CTEST_JOBS:-}' && $step" &
  step_pid=$!
  if wait "$step_pid"; then
    echo "== $release: passed: $step ($((SECONDS - step_started)) s)"
  else
    echo "== $release: FAILED: $step ($((SECONDS - step_started)) s)" >&2
    status=1
    break
  fi
  step_pid=""
done
if [ "$status" = 0 ] && [ "$packages" = 1 ]; then
  # The packages built in the first root, installed where nothing else is: their own
  # dependencies must bring what they need.
  step_started=$SECONDS
  bare=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-$release-bare.XXXXXX")
  echo "== $release: the packages in a bare root"
  if make_bare_root "$release" "$bare" &&
    "$top/scripts/check-packages.sh" --debs "$root/var/tmp/tolvane-debs" --install-into "$bare"; then
    echo "== $release: passed: the packages in a bare root ($((SECONDS - step_started)) s)"
  else
    echo "== $release: FAILED: the packages in a bare root ($((SECONDS - step_started)) s)" >&2
    status=1
  fi
fi
echo "== $release: $([ "$status" = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
exit "$status"

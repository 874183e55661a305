#!/usr/bin/env bash
# Runs the suite on a fresh Debian machine: a new root of the release (bookworm: Debian 12,
# trixie: Debian 13, forky: testing, as the mirror has it today) made from a cached mmdebstrap
# base, the committed HEAD of this checkout cloned into it, and scripts/test.sh run there, as
# root, with no login session (no /run/systemd), as in a container.
#
#   scripts/test-in-debian.sh [options] bookworm|trixie|forky
#     --quick        the plain build and its tests only (TOLVANE_QUICK=1; with
#                    TOLVANE_QUICK_CLANG=1 also the clang build and its unit tests)
#     --demo         then scripts/demo.sh as well
#     --run CMD      then CMD (a shell command) in the checkout as well; may be repeated
#     --no-suite     only the --demo, --run and --packages steps
#     --packages     then build the Debian packages there (dpkg-buildpackage), check them with
#                    lintian, and run their autopkgtest (debian/tests) on them in a bare
#                    testbed of the release: mmdebstrap's minbase and what they depend on
#     --keep DIR     make the root in DIR and leave it there afterwards (DIR must not exist)
#
# Every step runs in PID and mount namespaces of its own (scripts/debian-root.sh): what is
# mounted there is never seen by the host, and everything in it ends with the step, also on
# a signal to this script. The root is removed at the end, on failure and on a signal too,
# unless --keep. Needs root. The first run of a release makes its bases (a few minutes);
# later ones unpack them (cached in /var/cache/tolvane).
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
debian_root_need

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
finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  # Killing the first process of a step's PID namespace ends everything in it; its unshare
  # returns once all of it has ended. autopkgtest removes its testbed when told to stop.
  if [ -n "$step_pid" ]; then
    pkill -KILL -P "$(pgrep -P "$step_pid" -x unshare)" 2>/dev/null || kill -TERM "$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  [ -n "$keep" ] || cleanup_root "$root" || status=1
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

started=$SECONDS
make_fresh_root "$release" "$root"
echo "== $release: fresh root in $root ($((SECONDS - started)) s)"

# The committed HEAD, cloned as a user would; the packages are built from the same tree.
git clone -q --no-hardlinks "$top" "$root/src/tolvane"
git -C "$root/src/tolvane" checkout -q --detach "$rev"
rm -rf "$root/src/tolvane/.git/hooks"
echo "== $release: cloned ${rev:0:12} into /src/tolvane"

# Each step: what it is called, then the shell command run in the checkout in the root.
steps=()
if [ "$suite" = 0 ]; then
  :
elif [ "$quick" = 1 ]; then
  steps+=("the quick suite" "TOLVANE_QUICK=1 TOLVANE_QUICK_CLANG=${TOLVANE_QUICK_CLANG:-0} scripts/test.sh")
else
  steps+=("the suite" "scripts/test.sh")
fi
[ "$demo" = 1 ] && steps+=("the demo" "scripts/demo.sh")
if [ "$packages" = 1 ]; then
  # The testbed's base, made now when it is not cached.
  testbed=$(debian_root_base "$release" bare)
  # Built from the committed tree alone, beside the checkout.
  mkdir -p "$root/src/packages/tolvane"
  git -C "$top" archive "$rev" | tar -x -C "$root/src/packages/tolvane"
  steps+=("the packages: dpkg-buildpackage, lintian" "cd /src/packages/tolvane &&
    export DEBIAN_FRONTEND=noninteractive && apt-get update -q >/dev/null &&
    apt-get install -y -q --no-install-recommends dpkg-dev debhelper lintian fakeroot >/dev/null &&
    apt-get build-dep -y -q ./ >/dev/null && DEB_BUILD_OPTIONS=parallel=\${TOLVANE_JOBS:-\$(nproc)} \
    dpkg-buildpackage -b -us -uc >../build.log 2>&1 || { tail -n 60 ../build.log; exit 1; }
    lintian --version && lintian --display-info --fail-on error,warning ../*.changes")
fi
for step in "${extra[@]}"; do steps+=("$step" "$step"); done

status=0
for ((i = 0; i < ${#steps[@]}; i += 2)); do
  name=${steps[i]}
  step=${steps[i + 1]}
  echo "== $release: $name"
  step_started=$SECONDS
  # In the background, so that a signal to this script is handled at once, not after it.
  run_in_root "$root" /bin/bash -c "cd /src/tolvane && export TOLVANE_JOBS='${TOLVANE_JOBS:-}' TOLVANE_CTEST_JOBS='${TOLVANE_CTEST_JOBS:-}' && $step" &
  step_pid=$!
  if wait "$step_pid"; then
    echo "== $release: passed: $name ($((SECONDS - step_started)) s)"
  else
    echo "== $release: FAILED: $name ($((SECONDS - step_started)) s)" >&2
    status=1
    break
  fi
  step_pid=""
done
if [ "$status" = 0 ] && [ "$packages" = 1 ]; then
  # The packages built in the root, installed where nothing else is: their own dependencies
  # must bring what they need. The testbed is another root of the same release.
  step_started=$SECONDS
  echo "== $release: autopkgtest of the packages in a bare testbed"
  mkdir "$root/src/autopkgtest"
  git -C "$top" archive "$rev" | tar -x -C "$root/src/autopkgtest"
  debs=()
  for deb in "$root"/src/packages/*.deb; do [[ $deb == *-dbgsym_* ]] || debs+=("$deb"); done
  # Its output in a folder of the root: the summary is shown, and the log's end on failure.
  autopkgtest -q -o "$root/src/autopkgtest-out" --env="TOLVANE_JOBS=${TOLVANE_JOBS:-}" \
    --setup-commands="apt-get update -q" "$root/src/autopkgtest/" "${debs[@]}" -- \
    unshare --release "$release" --tarball "$testbed" --prefix "$root/src/testbed." >/dev/null 2>&1 &
  step_pid=$!
  if wait "$step_pid"; then
    cat "$root/src/autopkgtest-out/summary"
    echo "== $release: passed: autopkgtest ($((SECONDS - step_started)) s)"
  else
    tail -n 80 "$root/src/autopkgtest-out/log" >&2
    echo "== $release: FAILED: autopkgtest ($((SECONDS - step_started)) s)" >&2
    status=1
  fi
  step_pid=""
fi
echo "== $release: $([ "$status" = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
exit "$status"

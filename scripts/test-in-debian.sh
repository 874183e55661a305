#!/usr/bin/env bash
# Runs the suite on a fresh Debian machine: autopkgtest's unshare testbed of the release
# (bookworm: Debian 12, trixie: Debian 13, forky: testing, as the mirror has it today), made
# from a cached mmdebstrap base with every package the suite needs (scripts/debian-base.sh),
# with the committed HEAD of this checkout as its source tree. There debian/tests/suite runs
# scripts/test.sh as root, with no login session (no /run/systemd), as in a container.
#
#   scripts/test-in-debian.sh [options] bookworm|trixie|forky
#     --workflows "W ..."  the workflows scripts/test.sh runs (all by default; "gcc" is quick)
#     --demo               then scripts/demo.sh as well
#     --no-suite           only the --demo and --packages steps
#     --packages           then, in a bare testbed of the release (minbase and what the tests
#                          depend on), build the Debian packages, check them with lintian
#                          (debian/tests/lintian) and run their autopkgtest on them
#
# autopkgtest ends whatever it started and removes its testbeds, also on a signal. This
# changes nothing on the host: scripts/prepare-host.sh installs the tools and gives root the
# subordinate ids first. Needs root and a kernel that lets it make user, mount and PID
# namespaces; where it cannot, this stops at once and says so. TOLVANE_JOBS and
# TOLVANE_CTEST_JOBS limit the parallel jobs, as for scripts/test.sh.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [--workflows \"W ...\"] [--demo] [--no-suite] [--packages] bookworm|trixie|forky" >&2
  exit 2
}
fail() {
  echo "test-in-debian: $*" >&2
  exit 1
}

workflows=""
demo=0
suite=1
packages=0
release=""
while [ $# -gt 0 ]; do
  case "$1" in
  --workflows) [ $# -ge 2 ] || usage; workflows=$2; shift ;;
  --demo) demo=1 ;;
  --no-suite) suite=0 ;;
  --packages) packages=1 ;;
  -*) usage ;;
  *) [ -z "$release" ] || usage; release=$1 ;;
  esac
  shift
done
case $release in bookworm | trixie | forky) ;; *) usage ;; esac

# What this needs of the host, looked at, never changed.
[ "$(id -u)" -eq 0 ] || fail "must run as root"
for tool in mmdebstrap autopkgtest newuidmap; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/prepare-host.sh installs it (it changes this host)"
done
grep -qs '^root:' /etc/subuid && grep -qs '^root:' /etc/subgid ||
  fail "root has no subordinate ids: scripts/prepare-host.sh gives it some (it changes this host)"
out=$(unshare --map-auto --map-root-user --user --mount --pid --fork true 2>&1) ||
  fail "cannot make the user, mount and PID namespaces of the testbed ($(echo "$out" | tr -s '\n\t ' ' ')):" \
    "an unprivileged container, or no CAP_SYS_ADMIN? scripts/test.sh runs the suite on this machine"

status=0
rev=$(git -C "$top" rev-parse HEAD)
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "test-in-debian: the checkout has uncommitted changes; testing the committed HEAD ${rev:0:12}" >&2
fi
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-$release.XXXXXX")
# The source tree goes at the end; the output of a step that failed is kept for reading.
trap 'rm -rf "$work/src"; [ "$status" != 0 ] || rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$top" archive "$rev" | tar -x -C "$work/src"

started=$SECONDS
# run NAME TARBALL AUTOPKGTEST-OPTIONS...: autopkgtest in a testbed unpacked from the tarball;
# its summary, or the end of its log when it fails.
run() {
  local name=$1 tarball=$2
  shift 2
  local out="$work/out-${name// /-}" step_started=$SECONDS
  echo "== $release: $name"
  if autopkgtest -q -o "$out" --env="TOLVANE_JOBS=${TOLVANE_JOBS:-}" \
    --env="TOLVANE_CTEST_JOBS=${TOLVANE_CTEST_JOBS:-}" --setup-commands="apt-get update -q" "$@" \
    "$work/src/" -- unshare --release "$release" --tarball "$tarball" >/dev/null 2>&1; then
    cat "$out/summary"
    echo "== $release: passed: $name ($((SECONDS - step_started)) s)"
  else
    tail -n 80 "$out/log" >&2 || true
    echo "== $release: FAILED: $name ($((SECONDS - step_started)) s); its whole output is in $out" >&2
    status=1
  fi
}

tests=()
[ "$suite" = 0 ] || tests+=(--test-name=suite)
[ "$demo" = 0 ] || tests+=(--test-name=demo)
if [ ${#tests[@]} -gt 0 ]; then
  full=$("$top/scripts/debian-base.sh" full "$release")
  run "the suite${workflows:+ ($workflows)}$([ "$demo" = 0 ] || echo ", the demo")" "$full" \
    --no-built-binaries --env="TOLVANE_WORKFLOWS=$workflows" "${tests[@]}"
fi
if [ "$status" = 0 ] && [ "$packages" = 1 ]; then
  # autopkgtest builds the packages there, from their build dependencies alone, for the
  # tests that install them.
  bare=$("$top/scripts/debian-base.sh" bare "$release")
  run "the packages: built, lintian, autopkgtest" "$bare" --test-name=lintian --test-name=installed
fi
echo "== $release: $([ "$status" = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: once with warnings as errors,
# once under AddressSanitizer and UndefinedBehaviorSanitizer. Every test that needs the
# daemon starts its own private PipeWire session, so this runs beside a desktop session.
#
#   scripts/test.sh            everything
#   TOLVANE_QUICK=1 scripts/test.sh   the plain build only
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"

jobs=$(nproc)
ctest_jobs=$(( jobs < 8 ? jobs : 8 ))

build_and_test() {
  local dir=$1; shift
  echo "== $dir: configure $*"
  cmake -S "$top" -B "$top/$dir" -G "Unix Makefiles" -DTOLVANE_WERROR=ON "$@" >/dev/null
  echo "== $dir: build"
  cmake --build "$top/$dir" -j "$jobs"
  echo "== $dir: test"
  (cd "$top/$dir" && ctest --output-on-failure -j "$ctest_jobs")
}

build_and_test build
if [ -z "${TOLVANE_QUICK:-}" ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-sanitize -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_BENCHMARKS=OFF
fi

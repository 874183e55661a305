#!/usr/bin/env bash
# Installs what is missing, then runs the workflows of CMakePresets.json: the whole suite with
# g++ and warnings as errors, under AddressSanitizer and UndefinedBehaviorSanitizer, the stream
# test under ThreadSanitizer, and the suite with clang and warnings as errors; then the lint
# checks (clang-format and clang-tidy) and a minute of fuzzing the POD walk (FUZZ_SECONDS).
# Every test that needs the daemon starts its own private PipeWire session, so this runs
# beside a desktop session. Any failure fails the run.
#
#   scripts/test.sh                   everything
#   TOLVANE_QUICK=1 scripts/test.sh   the plain build and its tests only
#   TOLVANE_QUICK=1 TOLVANE_QUICK_CLANG=1 scripts/test.sh   and the clang build with its unit tests
#   TOLVANE_LINT=0 scripts/test.sh    everything but the lint checks
#   TOLVANE_CLANG_SUITE=0 scripts/test.sh   only the unit tests on the clang build
#   TOLVANE_JOBS=N scripts/test.sh    at most N parallel build jobs (all cores by default)
#                                     and test programs (TOLVANE_CTEST_JOBS, at most 8)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

export CMAKE_BUILD_PARALLEL_LEVEL=${TOLVANE_JOBS:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${TOLVANE_CTEST_JOBS:-$((CMAKE_BUILD_PARALLEL_LEVEL < 8 ? CMAKE_BUILD_PARALLEL_LEVEL : 8))}
started=$SECONDS

# Each step is a workflow of CMakePresets.json, run in a folder of its own. A folder
# configured before with another compiler (by hand, say, with the default c++) is started
# afresh by CMake, which then drops the other options given with it: a configure
# ahead of the workflow's own lets that one give every option.
run() {
  local workflow=$1 configure=$2
  echo "== $workflow"
  cmake --preset "$configure" >/dev/null
  cmake --workflow --preset "$workflow"
}

run gcc gcc
if [ -n "${TOLVANE_QUICK:-}" ]; then
  [ "${TOLVANE_QUICK_CLANG:-0}" = 0 ] || run clang-unit clang
else
  run sanitize sanitize
  run tsan tsan
  if [ "${TOLVANE_CLANG_SUITE:-1}" != 0 ]; then run clang clang; else run clang-unit clang; fi
  [ "${TOLVANE_LINT:-1}" = 0 ] || run lint gcc
  run fuzz fuzz
fi
echo "== all checks passed in $((SECONDS - started)) s"

#!/usr/bin/env bash
# Installs what is missing, then runs workflows of CMakePresets.json, each in a folder of its
# own: by default every one of them, in this order: the whole suite with g++ and warnings as
# errors (gcc), under AddressSanitizer and UndefinedBehaviorSanitizer (sanitize), the stream
# test under ThreadSanitizer (tsan), the suite with clang and warnings as errors (clang), the
# lint checks, clang-format and clang-tidy (lint), and a minute of fuzzing the POD walk (fuzz,
# FUZZ_SECONDS). Every test that needs the daemon starts its own private PipeWire session, so
# this runs beside a desktop session. Any failure fails the run.
#
#   scripts/test.sh                     everything
#   scripts/test.sh WORKFLOW...         those workflows only, in the order given; the quick
#                                       check is `scripts/test.sh gcc`, and clang's unit
#                                       tests alone are `clang-unit`
#   TOLVANE_JOBS=N scripts/test.sh      at most N parallel build jobs (all cores by default)
#                                       and test programs (TOLVANE_CTEST_JOBS, at most 8)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

export CMAKE_BUILD_PARALLEL_LEVEL=${TOLVANE_JOBS:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${TOLVANE_CTEST_JOBS:-$((CMAKE_BUILD_PARALLEL_LEVEL < 8 ? CMAKE_BUILD_PARALLEL_LEVEL : 8))}
started=$SECONDS

# A folder configured before with another compiler (by hand, say, with the default c++) is
# started afresh by CMake, which then drops the other options given with it: the workflow's
# own configure preset, run once ahead of it, lets the workflow give every option.
configure_preset_of() {
  jq -er --arg workflow "$1" '.workflowPresets[] | select(.name == $workflow) | .steps[0].name' CMakePresets.json
}

workflows=("$@")
[ ${#workflows[@]} -gt 0 ] || workflows=(gcc sanitize tsan clang lint fuzz)
for workflow in "${workflows[@]}"; do
  configure_preset_of "$workflow" >/dev/null || {
    echo "test: no workflow preset '$workflow' in CMakePresets.json" >&2
    exit 2
  }
done
for workflow in "${workflows[@]}"; do
  echo "== $workflow"
  cmake --preset "$(configure_preset_of "$workflow")" >/dev/null
  cmake --workflow --preset "$workflow"
done
echo "== all checks passed in $((SECONDS - started)) s"

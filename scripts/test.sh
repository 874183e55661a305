#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite three times: with g++ and
# warnings as errors, under AddressSanitizer and UndefinedBehaviorSanitizer, and with clang
# and warnings as errors, with the stream test under ThreadSanitizer besides; then the lint checks (clang-format and clang-tidy) and a minute of
# fuzzing the POD walk (FUZZ_SECONDS). Every test that
# needs the daemon starts its own private PipeWire session, so this runs beside a desktop
# session. Any failure fails the run.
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
"$top/scripts/install-deps.sh"

jobs=${TOLVANE_JOBS:-$(nproc)}
ctest_jobs=${TOLVANE_CTEST_JOBS:-$(( jobs < 8 ? jobs : 8 ))}
started=$SECONDS

# Every build gives each option the suite relies on, so that whatever a folder held before
# (scripts/demo.sh configures build/ without the tests) the suite builds and runs in full.
common_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON
  -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_EXAMPLES=ON -DTOLVANE_FUZZ=OFF
)
gcc_options=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
clang_options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Whether the folder's cache names, perhaps under another name, the program an option gives
# (-DCMAKE_CXX_COMPILER=g++ against /usr/bin/c++, one program on Debian).
same_compiler() {
  local cache=$1 option=$2
  local variable=${option%%=*} program=${option#*=} cached
  variable=${variable#-D}
  cached=$(sed -n "s/^$variable:[A-Z]*=//p" "$cache")
  [ -n "$cached" ] && [ "$(readlink -f "$(command -v "$cached")")" = "$(readlink -f "$(command -v "$program")")" ]
}

configure() {
  local dir=$1; shift
  echo "== $dir: configure $*"
  # CMake starts a folder afresh, with a warning, when a compiler is named differently from
  # the one it has; the same program under another name is left as it is.
  local options=() option
  for option in "$@"; do
    case "$option" in
    -DCMAKE_C_COMPILER=* | -DCMAKE_CXX_COMPILER=*)
      [ -f "$top/$dir/CMakeCache.txt" ] && same_compiler "$top/$dir/CMakeCache.txt" "$option" && continue ;;
    esac
    options+=("$option")
  done
  cmake -S "$top" -B "$top/$dir" -G "Unix Makefiles" "${common_options[@]}" "${options[@]}" >/dev/null
}

build() {
  local dir=$1
  echo "== $dir: build"
  cmake --build "$top/$dir" -j "$jobs"
}

run_tests() {
  local dir=$1; shift
  echo "== $dir: test $*"
  # A suite that finds no test fails: ctest itself would say so and exit with 0.
  (cd "$top/$dir" && ctest --output-on-failure --no-tests=error -j "$ctest_jobs" "$@")
}

build_and_test() {
  local dir=$1; shift
  configure "$dir" "$@"
  build "$dir"
  run_tests "$dir"
}

# The path of an LLVM tool under whichever name the release ships it: plain, with a version
# suffix (the newest first), or in an llvm-N folder.
llvm_tool() {
  local name=$1 found
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
    return 0
  fi
  found=$( (compgen -c "$name-" | grep -E "^$name-[0-9]+\$" | sort -V -r | head -1) || true)
  if [ -n "$found" ]; then
    command -v "$found"
    return 0
  fi
  found=$(ls -d /usr/lib/llvm-*/bin/"$name" 2>/dev/null | sort -V | tail -1)
  if [ -n "$found" ]; then
    echo "$found"
    return 0
  fi
  echo "test.sh: '$name' is missing; it comes with the LLVM tools (Debian: apt-get install clang-tidy clang-format)" >&2
  return 1
}

# The sources are laid out by clang-format 14 (Debian 12's); later majors break a few
# constructs differently (lambdas among arguments, short functions in local classes), so
# only that major judges them.
format_major=14

lint() {
  local format tidy run_tidy major
  format=$(llvm_tool clang-format)
  tidy=$(llvm_tool clang-tidy)
  run_tidy=$(llvm_tool run-clang-tidy)
  major=$("$format" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
  if [ "$major" != "$format_major" ] && command -v "clang-format-$format_major" >/dev/null 2>&1; then
    format=$(command -v "clang-format-$format_major")
    major=$format_major
  fi
  if [ "$major" = "$format_major" ]; then
    echo "== lint: clang-format ($format)"
    local sources=()
    mapfile -t sources < <(find include src tool tests examples bench \
      -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) 2>/dev/null | sort)
    "$format" --dry-run --Werror "${sources[@]}"
  else
    echo "== lint: clang-format NOT CHECKED here: this is clang-format ${major:-?} ($format), the sources follow $format_major (Debian 12's clang-format checks them)"
  fi

  # The library and the tool, with the compile commands of the plain build (configured above).
  echo "== lint: clang-tidy ($run_tidy)"
  local tidy_log
  tidy_log=$(mktemp)
  if ! "$run_tidy" -clang-tidy-binary "$tidy" -p "$top/build" -quiet -j "$jobs" "^$top/(src|tool)/.*\\.cpp\$" >"$tidy_log" 2>&1; then
    # Only the findings and their notes, not the command lines and warning counts.
    sed 's/\x1b\[[0-9;]*m//g' "$tidy_log" | grep -v -e '^\S*clang-tidy\S* ' -e '^\[ *[0-9]*/[0-9]*\]' -e '^$' -e 'warnings\( and [0-9]* errors\)\? generated' \
      -e '^Suppressed ' -e '^Use -header-filter' -e '-system-headers to display' || true
    rm -f "$tidy_log"
    echo "clang-tidy: findings above (configuration in .clang-tidy)" >&2
    return 1
  fi
  rm -f "$tidy_log"
}

# The builds, each in a folder of its own. The plain one also compiles the benchmark
# programs, so that they stay free of warnings; the sanitized one leaves them out.
plain_build=("${gcc_options[@]}" -DTOLVANE_SANITIZE=OFF -DTOLVANE_BUILD_BENCHMARKS=ON)
sanitize_build=("${gcc_options[@]}" -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_BENCHMARKS=OFF)
tsan_build=("${gcc_options[@]}" -DTOLVANE_SANITIZE=OFF -DTOLVANE_SANITIZE_THREAD=ON -DTOLVANE_BUILD_BENCHMARKS=OFF)
clang_build=("${clang_options[@]}" -DTOLVANE_SANITIZE=OFF -DTOLVANE_BUILD_BENCHMARKS=ON)

build_and_test build "${plain_build[@]}"
if [ -n "${TOLVANE_QUICK:-}" ] && [ "${TOLVANE_QUICK_CLANG:-0}" != 0 ]; then
  configure build-clang "${clang_build[@]}"
  build build-clang
  run_tests build-clang -L unit
fi
if [ -z "${TOLVANE_QUICK:-}" ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-sanitize "${sanitize_build[@]}"
  # Further builds of the whole run (another sanitizer, say) go here, each in its own
  # folder with every option it relies on: configure DIR OPTIONS..., build DIR, run_tests DIR.

  # A stream's process callback may run on libpipewire's realtime thread: the stream test
  # runs under ThreadSanitizer, which must report no race (only that test and what it needs
  # are built).
  configure build-tsan "${tsan_build[@]}"
  echo "== build-tsan: build integration_stream_test"
  cmake --build "$top/build-tsan" -j "$jobs" --target integration_stream_test
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp" \
    run_tests build-tsan -R '^integration\.stream_test$'

  # Clang must compile everything without a warning, and what it builds must pass the suite
  # too (a minute on two cores); TOLVANE_CLANG_SUITE=0 keeps it to the unit tests.
  configure build-clang "${clang_build[@]}"
  build build-clang
  if [ "${TOLVANE_CLANG_SUITE:-1}" != 0 ]; then
    run_tests build-clang
  else
    run_tests build-clang -L unit
  fi
  if [ "${TOLVANE_LINT:-1}" != 0 ]; then
    lint
  fi
  # The POD walk gets arbitrary bytes for a bounded time, under ASan and UBSan.
  echo "== fuzz: pod_object_fuzz for ${FUZZ_SECONDS:-60} s"
  mkdir -p "$top/build-fuzz"
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} "$top/scripts/fuzz.sh" build-fuzz >"$top/build-fuzz/fuzz.log" 2>&1 ||
    { tail -40 "$top/build-fuzz/fuzz.log"; echo "fuzz: findings above" >&2; exit 1; }
  tail -1 "$top/build-fuzz/fuzz.log"
fi
echo "== all checks passed in $(( SECONDS - started )) s"

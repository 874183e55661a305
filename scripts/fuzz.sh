#!/usr/bin/env bash
# Builds the POD object fuzzer with clang and runs it for a bounded time.
#   scripts/fuzz.sh [build-dir]     (default build-fuzz)
#   FUZZ_SECONDS=300 scripts/fuzz.sh
# Exits non-zero on any finding (crash, sanitizer report, leak, timeout) or build failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build-fuzz}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${FUZZ_SECONDS:-60}"

for tool in clang clang++ cmake; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (apt-get install clang cmake)" >&2; exit 1; }
done
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_EXAMPLES=OFF -DTOLVANE_BUILD_BENCHMARKS=OFF
cmake --build "$build" --target pod_object_fuzz

corpus="$build/fuzz-corpus/pod_object"
artifacts="$build/fuzz-artifacts/"
mkdir -p "$corpus" "$artifacts"

echo "fuzz.sh: running pod_object_fuzz for ${seconds}s"
"$build/tests/fuzz/pod_object_fuzz" "$corpus" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$artifacts" -print_final_stats=1
echo "fuzz.sh: no findings"

#!/usr/bin/env bash
# Runs every benchmark, each in its own private session, and ends with one table: each of our
# figures beside its peer's from the same run, their ratio, and the goal where there is one.
#
#   BUILD=DIR   build directory (default: <top>/build); the tool and the bench programs are
#               built there with cmake if they are missing
#
# A benchmark script takes part in the table by appending lines to the file named in
# $BENCH_SUMMARY, one per comparison:
#   name|unit|our figure|peer's name|peer's figure|goal
# where goal is empty, "<=R" (ours/peer at most R) or "=V" (our figure exactly V).
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD=${BUILD:-$top/build}

if [ ! -x "$BUILD/tolvane" ] || [ ! -x "$BUILD/bench/plain_client" ]; then
  echo "run-all: building in $BUILD" >&2
  cmake -S "$top" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target tolvane_tool bench_plain_client >/dev/null
fi

BENCH_SUMMARY=$(mktemp "${TMPDIR:-/tmp}/tolvane-bench-summary.XXXXXX")
export BENCH_SUMMARY
trap 'rm -f "$BENCH_SUMMARY"' EXIT

status=0
for script in list_targets.sh mic_links.sh mic_idle.sh; do
  if [ ! -f "$top/bench/$script" ]; then
    echo "== $script: not there yet, skipped"
    continue
  fi
  echo "== $script"
  bash "$top/bench/$script" || {
    echo "== $script failed with status $?"
    status=1
  }
  echo
done

echo "== ours beside its peer, from the same run"
awk -F'|' '
  BEGIN { printf "%-34s %10s  %-12s %10s %7s  %s\n", "", "ours", "peer", "peer", "ratio", "goal" }
  {
    ratio = ($5 + 0 > 0) ? sprintf("%.2f", $3 / $5) : "-"
    goal = ""
    if ($6 ~ /^<=/) {
      limit = substr($6, 3) + 0
      goal = (ratio != "-" && ratio + 0 <= limit ? "met" : "MISSED") " (ratio <= " limit ")"
    } else if ($6 ~ /^=/) {
      want = substr($6, 2)
      goal = ($3 + 0 == want + 0 ? "met" : "MISSED") " (ours = " want ")"
    }
    printf "%-34s %7s %-2s  %-12s %7s %-2s %7s  %s\n", $1, $3, $2, $4, $5, $2, ratio, goal
  }' "$BENCH_SUMMARY"
exit $status

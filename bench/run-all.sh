#!/usr/bin/env bash
# Runs every benchmark, each in its own private session, and ends with one table: each of our
# figures beside its peer's from the same run, their ratio, and the goal where there is one.
#
#   BUILD=DIR         build directory (default: <top>/build); the tool and the bench programs
#                     are built there by each benchmark that finds them missing (build.sh)
#   TOLVANE_BIN=FILE  the tool to measure (default: $BUILD/tolvane), e.g. another commit's
#                     build; the peers still come from $BUILD
#   TOLVANE_BIN_B=FILE or BUILD_B=DIR  a second tool, measured beside the first by
#                     list_targets.sh, mic_links.sh, mic_idle.sh and mic_memory.sh (its lines
#                     carry "B")
#   TOLVANE_SURVEY_CMD, TOLVANE_RECORD_CMD, TOLVANE_APP_RECORD_CMD, TOLVANE_PLAY_CMD
#                     the library's programs that graph_survey.sh and record_play.sh measure
#                     beside their peers (see those scripts)
#
# A benchmark script takes part in the table by appending lines to the file named in
# $BENCH_SUMMARY, one per comparison:
#   name|unit|our figure|peer's name|peer's figure|goal
# where goal is empty or one of
#   <=R     ours/peer at most R
#   =V      our figure exactly V
#   max=V   our figure at most V
#   grow=V,R  our figure at most V, or at most R times the peer's (a growth the daemon itself
#             shows, with the allowance each size has)
#   is=W    our figure is the word W
# A figure that is not a number (a crash, a hang, a cap passed) misses every numeric goal.
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD=${BUILD:-$top/build}
if [ -n "${TOLVANE_BIN:-}" ]; then
  TOLVANE_BIN=$(realpath "$TOLVANE_BIN")
  export TOLVANE_BIN TOLVANE=$TOLVANE_BIN
  [ -x "$TOLVANE_BIN" ] || { echo "run-all: no tool at $TOLVANE_BIN" >&2; exit 1; }
fi

echo "run-all: measuring ${TOLVANE_BIN:-$BUILD/tolvane}"
[ -z "${TOLVANE_BIN_B:-}${BUILD_B:-}" ] || echo "run-all: and beside it ${TOLVANE_BIN_B:-${BUILD_B:-}/tolvane}"

BENCH_SUMMARY=$(mktemp "${TMPDIR:-/tmp}/tolvane-bench-summary.XXXXXX")
export BENCH_SUMMARY
trap 'rm -f "$BENCH_SUMMARY"' EXIT

status=0
for script in list_targets.sh mic_links.sh mic_memory.sh mic_exit.sh mic_idle.sh mic_fight.sh stream_playback.sh \
  graph_survey.sh record_play.sh; do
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
  function num(x) { return x ~ /^[0-9]+(\.[0-9]+)?$/ }
  BEGIN { printf "%-38s %10s  %-12s %10s %7s  %s\n", "", "ours", "peer", "peer", "ratio", "goal" }
  {
    ratio = (num($3) && num($5) && $5 + 0 > 0) ? sprintf("%.2f", $3 / $5) : "-"
    goal = ""
    if ($6 ~ /^<=/) {
      limit = substr($6, 3) + 0
      goal = (ratio != "-" && ratio + 0 <= limit ? "met" : "MISSED") " (ratio <= " limit ")"
    } else if ($6 ~ /^=/) {
      want = substr($6, 2)
      goal = (num($3) && $3 + 0 == want + 0 ? "met" : "MISSED") " (ours = " want ")"
    } else if ($6 ~ /^max=/) {
      limit = substr($6, 5)
      goal = (num($3) && $3 + 0 <= limit + 0 ? "met" : "MISSED") " (ours <= " limit ")"
    } else if ($6 ~ /^grow=/) {
      split(substr($6, 6), g, ",")
      goal = (num($3) && ($3 + 0 <= g[1] + 0 || (num($5) && $3 + 0 <= g[2] * $5)) ? "met" : "MISSED") \
        " (ours <= " g[1] ", or <= " g[2] " x peer)"
    } else if ($6 ~ /^is=/) {
      want = substr($6, 4)
      goal = ($3 == want ? "met" : "MISSED") " (ours " want ")"
    }
    printf "%-38s %7s %-2s  %-12s %7s %-2s %7s  %s\n", $1, $3, $2, $4, $5, $2, ratio, goal
  }' "$BENCH_SUMMARY"
exit $status

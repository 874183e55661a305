#!/usr/bin/env bash
# Time of `tolvane --list-targets` with 10 and with 100 playback streams, beside the daemon's
# own tools on the same session:
#   ours     the tool, from spawn to exit
#   pw-dump  a full dump of every object, the usual way to script such a list
#   pw-cli   `pw-cli ls Node`, which lists the nodes from their announcements alone
# Each figure is the median of RUNS runs; the three take turns within each run, and the
# output goes to /dev/null. The streams are nodes of the adapter factory with the playback
# stream's media class, each with its own application name, kept by the daemon (linger).
#
#   list_targets.sh [TOOL]   TOOL: the tool to time (default: $TOLVANE, else $BUILD/tolvane,
#                            else <top>/build/tolvane, built if missing: see build.sh)
#   RUNS=N         runs per figure (default 15)
#   COUNTS="10 100"  stream counts to measure
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/build.sh"
tool=${1:-${TOLVANE:-${TOLVANE_BIN:-$BUILD/tolvane}}}
RUNS=${RUNS:-15}
COUNTS=${COUNTS:-"10 100"}
goal=0.2 # ours at most a fifth of pw-dump, at 100 streams

for p in pw-cli pw-dump jq; do
  command -v "$p" >/dev/null || { echo "list_targets: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[ "$tool" != "$BUILD/tolvane" ] || build_missing list_targets "$tool" tolvane_tool
[ -x "$tool" ] || { echo "list_targets: no tool at $tool" >&2; exit 1; }

. "$top/bench/common.sh" list "$@"

streams=0
# Adds streams until $1 exist; one pw-cli each, which returns once the daemon made the node.
add_streams() {
  while ((streams < $1)); do
    streams=$((streams + 1))
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=bench-stream-$streams \
      media.class=Stream/Output/Audio application.name=bench-app-$streams object.linger=true }" >/dev/null
  done
}

# Sets elapsed to the microseconds one run of the command takes, output discarded.
elapsed=0
time_it() {
  local start
  start=$(now_us)
  "$@" >/dev/null 2>&1 || { echo "list_targets: '$*' failed" >&2; exit 1; }
  elapsed=$(($(now_us) - start))
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

printf '%8s %10s %11s %10s %12s %12s\n' "streams" "ours ms" "pw-dump ms" "pw-cli ms" "ours/pw-dump" "ours/pw-cli"
verdict=""
for count in $COUNTS; do
  add_streams "$count"
  # The figures only count if the listing is right: every stream's name, once.
  listed=$("$tool" --list-targets | sort)
  expected=$(for ((i = 1; i <= count; i++)); do echo "bench-app-$i"; done | sort)
  if [ "$listed" != "$expected" ]; then
    echo "list_targets: the tool listed $(printf '%s' "$listed" | grep -c . || true) names, not the $count streams" >&2
    exit 1
  fi

  ours=() dumps=() clis=()
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    time_it "$tool" --list-targets
    ours+=("$elapsed")
    time_it pw-dump
    dumps+=("$elapsed")
    time_it pw-cli ls Node
    clis+=("$elapsed")
    if ((run < 0)); then ours=() dumps=() clis=(); fi
  done
  o=$(median "${ours[@]}") d=$(median "${dumps[@]}") c=$(median "${clis[@]}")
  r=$(ratio "$o" "$d")
  printf '%8s %10s %11s %10s %12s %12s\n' "$count" "$(ms "$o")" "$(ms "$d")" "$(ms "$c")" "$r" "$(ratio "$o" "$c")"
  echo "  runs, ms: ours $(for v in "${ours[@]}"; do printf '%s ' "$(ms "$v")"; done)"
  echo "            pw-dump $(for v in "${dumps[@]}"; do printf '%s ' "$(ms "$v")"; done)"
  echo "            pw-cli $(for v in "${clis[@]}"; do printf '%s ' "$(ms "$v")"; done)"
  if ((count == 100)); then
    summary "list targets, $count streams|ms|$(ms "$o")|pw-dump|$(ms "$d")|<=$goal"
    if awk -v r="$r" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then verdict="met"; else verdict="MISSED"; fi
    verdict="goal at $count streams, ours/pw-dump <= $goal: $verdict ($r)"
  else
    summary "list targets, $count streams|ms|$(ms "$o")|pw-dump|$(ms "$d")|"
  fi
  summary "list targets, $count streams|ms|$(ms "$o")|pw-cli ls Node|$(ms "$c")|"
done
# A missed goal is a finding, not a failure to measure: it is printed, and the status stays 0.
[ -z "$verdict" ] || echo "$verdict"

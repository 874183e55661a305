#!/usr/bin/env bash
# What `tolvane --list-targets` costs with 100 and with 1,000 playback streams, beside a plain C
# lister and the daemon's own tools on the same session:
#   ours     the tool, from spawn to exit
#   ours B   a second tool (TOLVANE_BIN_B or BUILD_B), when one is given: another commit's build
#   plain C  bench/peers/list_streams: the announcements read in place, only the playback streams
#            bound, one sync after the announcements and one after the binds, the names printed
#   pw-dump  a full dump of every object, the usual way to script such a list
#   pw-cli   `pw-cli ls Node`, which lists the nodes from their announcements alone
# Each figure is the median of RUNS runs: wall time from spawn to exit, CPU time (user + system)
# and peak resident set (ru_maxrss), both as the kernel counted them (bench/child_usage). They
# take turns within each run, in an order that turns with it, and their output goes to a file.
# The streams are nodes of the adapter factory with the playback stream's media class, each with
# its own application name, kept by the daemon (linger); each count is measured once the session
# manager has settled over them.
#
#   list_targets.sh [TOOL]   TOOL: the tool to time (default: $TOLVANE, else $BUILD/tolvane,
#                            else <top>/build/tolvane, built if missing: see build.sh)
#   TOLVANE_BIN_B=FILE or BUILD_B=DIR   a second tool to measure beside the first
#   RUNS=N         runs per figure (default 15)
#   COUNTS="100 1000"  stream counts to measure
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/build.sh"
tool=${1:-${TOLVANE:-${TOLVANE_BIN:-$BUILD/tolvane}}}
tool_b=${TOLVANE_BIN_B:-${BUILD_B:+$BUILD_B/tolvane}}
RUNS=${RUNS:-15}
COUNTS=${COUNTS:-"100 1000"}
goal=0.2 # ours at most a fifth of pw-dump, at 100 streams
plain=$BUILD/bench/peers/list-streams
usage=$BUILD/bench/child_usage

for p in pw-cli pw-dump jq; do
  command -v "$p" >/dev/null || { echo "list_targets: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
own_tool=()
[ "$tool" != "$BUILD/tolvane" ] || own_tool=("$tool" tolvane_tool)
build_missing list_targets "$plain" bench_peer_list_streams "$usage" bench_child_usage "${own_tool[@]}"
[ -x "$tool" ] || { echo "list_targets: no tool at $tool" >&2; exit 1; }
if [ -n "$tool_b" ]; then
  tool_b=$(realpath "$tool_b")
  [ -x "$tool_b" ] || { echo "list_targets: no second tool at $tool_b" >&2; exit 1; }
fi

. "$top/bench/common.sh" list "$@"

cpu_ns() {
  local f t n=0
  for f in /proc/"$1"/task/*/schedstat; do read -r t _ 2>/dev/null <"$f" && n=$((n + t)); done
  echo "$n"
}
# Waits until process $1 has used less than 1 ms of CPU in each of 5 tenths of a second in a
# row, for at most 120 s: the session manager, busy with the new streams.
settle() {
  local still=0 prev now deadline=$(($(now_us) + 120000000))
  prev=$(cpu_ns "$1")
  while ((still < 5)); do
    (($(now_us) < deadline)) || return 1
    sleep 0.1
    now=$(cpu_ns "$1")
    if ((now - prev < 1000000)); then still=$((still + 1)); else still=0; fi
    prev=$now
  done
}
manager=$(pw-dump | jq -r '[.[] | select(.type == "PipeWire:Interface:Client") | .info.props |
  select(.["application.name"] == "WirePlumber") | .["application.process.id"]][0]')

streams=0
# Adds streams until $1 exist; one pw-cli each, which returns once the daemon made the node.
add_streams() {
  while ((streams < $1)); do
    streams=$((streams + 1))
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=bench-stream-$streams \
      media.class=Stream/Output/Audio application.name=bench-app-$streams object.linger=true }" >/dev/null
  done
  [ -z "$manager" ] || [ "$manager" = null ] || settle "$manager" ||
    { echo "list_targets: the session manager did not settle" >&2; exit 1; }
}

# Runs a lister once; sets wall_us, cpu_us and peak_kb, its output left in $work/out.
run_once() {
  local name=$1 start
  shift
  start=$(now_us)
  "$usage" "$work/usage" "$@" >"$work/out" 2>"$work/err" </dev/null ||
    { echo "list_targets: $name failed: $(head -c 500 "$work/err")" >&2; exit 1; }
  wall_us=$(($(now_us) - start))
  read -r user sys peak_kb <"$work/usage"
  cpu_us=$((user + sys))
}

# The command of a lister.
command_of() {
  case $1 in
  ours) echo "$tool" --list-targets ;;
  "ours B") echo "$tool_b" --list-targets ;;
  "plain C") echo "$plain" ;;
  pw-dump) echo pw-dump ;;
  pw-cli) echo pw-cli ls Node ;;
  esac
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

listers=(ours)
[ -z "$tool_b" ] || listers+=("ours B")
listers+=("plain C" pw-dump pw-cli)
verdict=""
for count in $COUNTS; do
  add_streams "$count"
  # The figures only count if each listing is right: every stream's name, once.
  expected=$(for ((i = 1; i <= count; i++)); do echo "bench-app-$i"; done | sort)
  for who in ours "ours B" "plain C"; do
    [ "$who" != "ours B" ] || [ -n "$tool_b" ] || continue
    read -r -a cmd <<<"$(command_of "$who")"
    listed=$("${cmd[@]}" | sort)
    if [ "$listed" != "$expected" ]; then
      echo "list_targets: $who listed $(printf '%s' "$listed" | grep -c . || true) names, not the $count streams" >&2
      exit 1
    fi
  done

  declare -A walls=() cpus=() peaks=()
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    for ((j = 0; j < ${#listers[@]}; j++)); do
      who=${listers[(j + run + 1) % ${#listers[@]}]}
      read -r -a cmd <<<"$(command_of "$who")"
      run_once "$who" "${cmd[@]}"
      ((run < 0)) && continue
      walls[$who]+=" $wall_us" cpus[$who]+=" $cpu_us" peaks[$who]+=" $peak_kb"
    done
  done

  declare -A wall=() cpu=() peak=()
  echo "$count streams, medians of $RUNS runs"
  printf '  %-8s %10s %10s %12s %14s %14s\n' "" "wall ms" "CPU ms" "peak RSS MB" "wall/plain C" "CPU/plain C"
  for who in "${listers[@]}"; do
    read -r -a w <<<"${walls[$who]}"
    read -r -a c <<<"${cpus[$who]}"
    read -r -a p <<<"${peaks[$who]}"
    wall[$who]=$(median "${w[@]}") cpu[$who]=$(median "${c[@]}") peak[$who]=$(median "${p[@]}")
  done
  for who in "${listers[@]}"; do
    printf '  %-8s %10s %10s %12s %14s %14s\n' "$who" "$(ms "${wall[$who]}")" "$(ms "${cpu[$who]}")" \
      "$(mb "${peak[$who]}")" "$(ratio "${wall[$who]}" "${wall[plain C]}")" "$(ratio "${cpu[$who]}" "${cpu[plain C]}")"
  done
  echo "  runs, wall ms:"
  for who in "${listers[@]}"; do
    read -r -a w <<<"${walls[$who]}"
    echo "    $who: $(for v in "${w[@]}"; do printf '%s ' "$(ms "$v")"; done)"
  done

  for suffix in "" " B"; do
    who="ours$suffix"
    [ -n "${wall[$who]:-}" ] || continue
    at="list targets, $count streams$suffix"
    if ((count == 100)); then
      summary "$at|ms|$(ms "${wall[$who]}")|pw-dump|$(ms "${wall[pw-dump]}")|<=$goal"
    else
      summary "$at|ms|$(ms "${wall[$who]}")|pw-dump|$(ms "${wall[pw-dump]}")|"
    fi
    summary "$at|ms|$(ms "${wall[$who]}")|pw-cli ls Node|$(ms "${wall[pw-cli]}")|"
    summary "$at, wall|ms|$(ms "${wall[$who]}")|plain C|$(ms "${wall[plain C]}")|"
    summary "$at, CPU|ms|$(ms "${cpu[$who]}")|plain C|$(ms "${cpu[plain C]}")|"
    summary "$at, peak RSS|MB|$(mb "${peak[$who]}")|plain C|$(mb "${peak[plain C]}")|"
  done
  if ((count == 100)); then
    r=$(ratio "${wall[ours]}" "${wall[pw-dump]}")
    if awk -v r="$r" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then verdict="met"; else verdict="MISSED"; fi
    verdict="goal at $count streams, ours/pw-dump <= $goal: $verdict ($r)"
  fi
  unset walls cpus peaks wall cpu peak
done
# A missed goal is a finding, not a failure to measure: it is printed, and the status stays 0.
[ -z "$verdict" ] || echo "$verdict"
echo "ours: $tool"
[ -z "$tool_b" ] || echo "ours B: $tool_b"

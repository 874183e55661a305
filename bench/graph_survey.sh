#!/usr/bin/env bash
# What a first survey of the whole graph costs, at about 600 and 4,600 objects as pw-dump counts
# them: a program starts, takes in every object the registry announces and exits once it has
# them all. Side by side in the same session, taking turns within each run:
#   plain C   bench/peers/registry_survey: every global and a copy of its properties kept in
#             memory, one sync, exit
#   ours      the command in TOLVANE_SURVEY_CMD (split at spaces), any program that exits after
#             its first survey; by default bench/graph_survey.cpp, a graph view that keeps every
#             global, exits on ready
# Each figure is the median of RUNS runs: wall time from spawn to exit, CPU time (user +
# system) and peak resident set (ru_maxrss), both as the kernel counted them (bench/child_usage).
# The graph is filled with clients of one node and 8 ports each (bench/graph_filler), and each
# size is measured once the session manager has settled over them.
#
#   BUILD=DIR        build directory (default: <top>/build); the programs are built there if missing
#   TOLVANE_SURVEY_CMD="PROGRAM [ARG...]"   the survey under test
#   SIZES="600 4600" graph sizes
#   RUNS=9           runs per figure
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
SIZES=${SIZES:-"600 4600"}
RUNS=${RUNS:-9}
read -r -a ours <<<"${TOLVANE_SURVEY_CMD:-${BUILD:-$top/build}/bench/graph-survey}"

for p in pw-dump jq; do
  command -v "$p" >/dev/null || { echo "graph_survey: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/build.sh"
plain=$BUILD/bench/peers/registry-survey
filler=$BUILD/bench/graph_filler
usage=$BUILD/bench/child_usage
build_missing graph_survey "$plain" bench_peer_registry_survey "$filler" bench_graph_filler "$usage" bench_child_usage \
  "$BUILD/bench/graph-survey" bench_graph_survey
. "$top/bench/common.sh" survey

objects() { pw-dump | jq length; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }
cpu_ns() {
  local f t n=0
  for f in /proc/"$1"/task/*/schedstat; do read -r t _ 2>/dev/null <"$f" && n=$((n + t)); done
  echo "$n"
}

# Waits until process $1 has used less than 1 ms of CPU in each of 5 tenths of a second in a
# row, for at most 120 s: the session manager, busy with the new nodes.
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

base=$(objects)
clients=0
# Adds filler clients until the graph holds about $1 objects, and sets graph to its count.
fill_to() {
  local want=$((($1 - base + 5) / 10)) out line
  if ((want > clients)); then
    exec {out}< <(exec "$filler" $((want - clients)) "benchsurvey$clients" 2>&1)
    players+=("$!")
    IFS= read -r -t 300 -u "$out" line || true
    exec {out}<&-
    [ "$line" = "ready $((want - clients))" ] || { echo "graph_survey: the filler did not fill the graph: $line" >&2; exit 1; }
    clients=$want
  fi
  wait_for 60 sh -c "[ \$(pw-dump | jq length) -ge $((base + 10 * clients)) ]" ||
    { echo "graph_survey: the graph did not reach $((base + 10 * clients)) objects" >&2; exit 1; }
  [ -z "$manager" ] || [ "$manager" = null ] || settle "$manager" ||
    { echo "graph_survey: the session manager did not settle" >&2; exit 1; }
  graph=$(objects)
}

# Runs a survey once; sets wall_us, cpu_us and peak_kb.
run_once() {
  local name=$1 start; shift
  start=$(now_us)
  "$usage" "$work/usage" "$@" >"$work/out" 2>"$work/err" </dev/null ||
    { echo "graph_survey: $name failed: $(head -c 500 "$work/err")" >&2; exit 1; }
  wall_us=$(($(now_us) - start))
  read -r user sys peak_kb <"$work/usage"
  cpu_us=$((user + sys))
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

surveyors=("plain C")
((${#ours[@]} == 0)) || surveyors+=(ours)
[ ${#ours[@]} -gt 0 ] || echo "graph_survey: TOLVANE_SURVEY_CMD is not set; the plain C survey alone"
printf '%-8s %-10s %10s %10s %12s\n' objects "" "wall ms" "CPU ms" "peak RSS MB"
for size in $SIZES; do
  fill_to "$size"
  declare -A walls=() cpus=() peaks=()
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    for ((j = 0; j < ${#surveyors[@]}; j++)); do
      who=${surveyors[(j + run + 1) % ${#surveyors[@]}]}
      case $who in
      "plain C") run_once "$who" "$plain" ;;
      ours) run_once "$who" "${ours[@]}" ;;
      esac
      if [ "$who" = "plain C" ]; then
        # The figures count only if it took in the whole graph (give or take the clients
        # that come and go around it, the measuring ones among them).
        seen=$(awk '{ print $1 }' "$work/out")
        ((seen >= graph - 5)) || { echo "graph_survey: the plain survey saw $seen of $graph objects" >&2; exit 1; }
      fi
      ((run < 0)) && continue
      walls[$who]+=" $wall_us" cpus[$who]+=" $cpu_us" peaks[$who]+=" $peak_kb"
    done
  done
  declare -A wall=() cpu=() peak=()
  for who in "${surveyors[@]}"; do
    read -r -a w <<<"${walls[$who]}"
    read -r -a c <<<"${cpus[$who]}"
    read -r -a p <<<"${peaks[$who]}"
    wall[$who]=$(ms "$(median "${w[@]}")") cpu[$who]=$(ms "$(median "${c[@]}")") peak[$who]=$(mb "$(median "${p[@]}")")
    printf '%-8s %-10s %10s %10s %12s\n' "$graph" "$who" "${wall[$who]}" "${cpu[$who]}" "${peak[$who]}"
  done
  if ((${#ours[@]} > 0)); then
    summary "first survey, $graph objects, wall|ms|${wall[ours]}|plain C|${wall[plain C]}|"
    summary "first survey, $graph objects, CPU|ms|${cpu[ours]}|plain C|${cpu[plain C]}|"
    summary "first survey, $graph objects, peak RSS|MB|${peak[ours]}|plain C|${peak[plain C]}|"
  fi
done
[ ${#ours[@]} -eq 0 ] || echo "ours: ${ours[*]}"

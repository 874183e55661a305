#!/usr/bin/env bash
# Peak memory (VmHWM) of the microphone mode as it starts in a large graph, with a target that
# matches nothing: everything it does is take in what the graph holds. The graph is filled with
# clients of one node and 8 ports each (bench/graph_filler), to about 600, 1,200 and 2,900
# objects as pw-dump counts them; beside ours:
#   plain C    bench/plain_client, nested round trips, the tool's earlier design, on libpipewire alone
#   fastest C  bench/fast_client, which reads the announcements and binds nothing
# A client's figure is taken once its microphone is up and it has then neither used CPU nor
# been woken for half a second. Then the tool starts in about 6,000 objects and must still be
# running once it has settled. A client whose resident set passes CAP_MB is stopped and
# counted as over.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   SIZES="600 1200 2900"  graph sizes to measure all three in
#   BIG=6000       graph size the tool must start in without a crash (empty: skipped)
#   CAP_MB=3072    resident set at which a client is stopped
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
SIZES=${SIZES:-"600 1200 2900"}
BIG=${BIG-6000}
CAP_MB=${CAP_MB:-3072}
target=benchmem-matches-nothing
goal=1.3 # ours at most this times the fastest route's peak

for p in pw-link pw-dump jq; do
  command -v "$p" >/dev/null || { echo "mic_memory: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/clients.sh" mic_memory
. "$top/bench/common.sh" memory

objects() { pw-dump | jq length; }
mic_up() { pw-link -i | grep -q "^$mic:input_FR"; }
mic_gone() { ! pw-link -i | grep -q "^$mic:"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

base=$(objects)
# The session manager's process, as its client tells the daemon.
manager=$(pw-dump | jq -r '[.[] | select(.type == "PipeWire:Interface:Client") | .info.props |
  select(.["application.name"] == "WirePlumber") | .["application.process.id"]][0]')
clients=0
# Adds filler clients until the graph holds about $1 objects, and sets graph to its count.
fill_to() {
  local want=$(( ($1 - base + 5) / 10 )) out line
  if ((want > clients)); then
    exec {out}< <(exec "$filler" $((want - clients)) "benchfill$clients" 2>&1)
    players+=("$!")
    IFS= read -r -t 120 -u "$out" line || true
    exec {out}<&-
    [ "$line" = "ready $((want - clients))" ] || { echo "mic_memory: the filler did not fill the graph: $line" >&2; exit 1; }
    clients=$want
  fi
  # Ports come a little after their node's creation is answered.
  wait_for 60 sh -c "[ \$(pw-dump | jq length) -ge $((base + 10 * clients)) ]" ||
    { echo "mic_memory: the graph did not reach $((base + 10 * clients)) objects" >&2; exit 1; }
  # The session manager takes its time over so many new nodes; the microphone waits on it.
  settle "$manager" 5 120 $((1 << 30)) cpu ||
    { echo "mic_memory: the session manager did not settle" >&2; exit 1; }
  graph=$(objects)
}

# Starts a client with the target that matches nothing and sets outcome to "settled" (and peak
# to its VmHWM in kB), "over" (passed the cap), "stuck" (did not settle in time) or how it
# ended ("status N" or "signal NAME").
cap_kb=$((CAP_MB * 1024))
start_once() {
  local name=$1 rc=0 status=0; shift
  "$@" >/dev/null 2>&1 </dev/null &
  client=$!
  outcome="" peak=0
  # Asking the daemon wakes the client (a new client is announced), so first the microphone,
  # then the quiet.
  local deadline=$(($(now_us) + 120000000)) rss
  until mic_up || ! running "$client" || (($(now_us) > deadline)); do
    rss=$(status_kb "$client" VmRSS 2>/dev/null || true)
    ((${rss:-0} <= cap_kb)) || break
    sleep 0.1
  done
  settle "$client" 5 120 "$cap_kb" || rc=$?
  if ((rc == 0)) && ! mic_up; then
    outcome="no microphone"
  elif ((rc == 0)); then
    outcome=settled peak=$(status_kb "$client" VmHWM)
  elif ((rc == 2)); then
    outcome=over
  elif running "$client"; then
    outcome=stuck
  fi
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || status=$?
  if [ -z "$outcome" ]; then
    if ((status > 128)); then outcome="signal $(kill -l $((status - 128)))"; else outcome="status $status"; fi
  fi
  client=""
  wait_for 20 mic_gone || { echo "mic_memory: $name's microphone stayed" >&2; exit 1; }
}

describe() {
  case $outcome in
  settled) mb "$peak" ;;
  over) echo ">$CAP_MB" ;;
  *) echo "$outcome" ;;
  esac
}

printf '%-10s %12s %15s %17s %13s\n' "objects" "ours MB" "plain C MB" "fastest C MB" "ours/fastest"
for size in $SIZES; do
  fill_to "$size"
  declare -A figure=() kb=()
  for who in ours "plain C" "fastest C"; do
    case $who in
    ours) start_once "$who" "$tool" "$target" ;;
    "plain C") start_once "$who" "$plain" "$target" ;;
    "fastest C") start_once "$who" "$fast" "$target" ;;
    esac
    figure[$who]=$(describe)
    kb[$who]=$([ "$outcome" = settled ] && echo "$peak" || echo 0)
  done
  [ "${kb[fastest C]}" -gt 0 ] || { echo "mic_memory: the fastest route did not settle in $graph objects: ${figure[fastest C]}" >&2; exit 1; }
  r=$( ((kb[ours] > 0)) && ratio "${kb[ours]}" "${kb[fastest C]}" || echo -)
  printf '%-10s %12s %15s %17s %13s\n' "$graph" "${figure[ours]}" "${figure[plain C]}" "${figure[fastest C]}" "$r"
  # A client that did not settle has no figure: the line then carries its outcome, which
  # misses any goal.
  summary "peak RSS at start, $graph objects|MB|${figure[ours]}|fastest C|${figure[fastest C]}|<=$goal"
  summary "peak RSS at start, $graph objects|MB|${figure[ours]}|plain C|${figure[plain C]}|"
done

if [ -n "$BIG" ]; then
  fill_to "$BIG"
  # "running": settled with its microphone up, and still there.
  state() { if [ "$outcome" = settled ]; then echo running; else describe; fi; }
  peak_of() { [ "$outcome" = settled ] && echo ", peak $(mb "$peak") MB" || true; }
  start_once "fastest C" "$fast" "$target"
  fast_big=$(state) fast_peak=$(peak_of)
  start_once ours "$tool" "$target"
  ours_big=$(state) ours_peak=$(peak_of)
  echo "start in $graph objects: ours $ours_big$ours_peak; fastest C $fast_big$fast_peak"
  summary "start in $graph objects||$ours_big|fastest C|$fast_big|is=running"
fi

#!/usr/bin/env bash
# Peak memory (VmHWM) of the microphone mode, in two parts.
#
# Per link: with LINK_STREAMS stereo streams playing (two counts, say 10 and 120), a client
# that links them all; its figure is taken once the links exist and it has then neither used
# CPU nor been woken for half a second. "kB per link" is the slope between the two counts: the
# growth of the peak divided by the growth of the links, the medians of RUNS runs. Beside ours:
#   ours B         a second tool (TOLVANE_BIN_B or BUILD_B), measured the same way in the same runs
#   negotiated C   bench/negotiated_client, which binds only its links
#   plain C        bench/plain_client, which binds every node and port
#
# At start in a large graph, with a target that matches nothing: everything it does is take in
# what the graph holds. The graph is filled with clients of one node and 8 ports each
# (bench/graph_filler), to about 600, 1,200 and 2,900 objects as pw-dump counts them; beside
# ours (and ours B):
#   plain C    bench/plain_client, nested round trips, the tool's earlier design, on libpipewire alone
#   fastest C  bench/fast_client, which reads the announcements and binds nothing
# A client's figure is taken once its microphone is up and it has then settled the same way.
# Then the tool starts in about 6,000 objects and must still be running once it has settled. A
# client whose resident set passes CAP_MB is stopped and counted as over.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   TOLVANE_BIN_B=FILE or BUILD_B=DIR   a second tool to measure beside the first (see clients.sh)
#   LINK_STREAMS="10 120"  the two stream counts of the slope (empty: that part skipped)
#   RUNS=3         runs of each client at each stream count
#   SIZES="600 1200 2900"  graph sizes to measure all three in (empty: that part skipped)
#   BIG=6000       graph size the tool must start in without a crash (empty: skipped)
#   CAP_MB=3072    resident set at which a client is stopped
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
SIZES=${SIZES-"600 1200 2900"}
LINK_STREAMS=${LINK_STREAMS-"10 120"}
RUNS=${RUNS:-3}
BIG=${BIG-6000}
CAP_MB=${CAP_MB:-3072}
target=benchmem-matches-nothing
goal=1.3 # ours at most this times the fastest route's peak

for p in pw-link pw-dump pw-play jq sox; do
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

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
links_into_mic() { pw-link -l | awk -v mic="$mic:input_" '/^[^ ]/ { p = $0; next } index(p, mic) == 1 && /\|<-/ { n++ } END { print n + 0 }'; }
mic_links_are() { [ "$(links_into_mic)" -eq "$1" ]; }
cap_kb=$((CAP_MB * 1024))

# Starts a client that links $1 ports and sets peak to its VmHWM in kB once it has linked them
# and settled.
peak_with_links() {
  local name=$1 want=$2; shift 2
  "$@" >/dev/null 2>&1 </dev/null &
  client=$!
  wait_for 30 mic_links_are "$want" || { echo "mic_memory: $name made $(links_into_mic) of $want links" >&2; exit 1; }
  settle "$client" 5 60 "$cap_kb" || { echo "mic_memory: $name did not settle with $want links" >&2; exit 1; }
  peak=$(status_kb "$client" VmHWM)
  kill "$client"
  wait "$client" 2>/dev/null || true
  client=""
  wait_for 20 mic_gone || { echo "mic_memory: $name's microphone stayed" >&2; exit 1; }
}

read -r -a link_streams <<<"$LINK_STREAMS"
if ((${#link_streams[@]} == 2)); then
  linkers=(ours)
  [ -z "$tool_b" ] || linkers+=("ours B")
  linkers+=("negotiated C" "plain C")
  link_target=benchmem-linked-
  sox -n -r 8000 -c 2 -b 16 "$work/tone.wav" synth 900 sine 220 vol 0.02
  declare -A link_peaks
  for count in "${link_streams[@]}"; do
    play_streams "$link_target" "$count" "$work/tone.wav"
    want=$((count * 2))
    for ((run = 0; run < RUNS; run++)); do
      for ((j = 0; j < ${#linkers[@]}; j++)); do
        who=${linkers[(j + run) % ${#linkers[@]}]}
        case $who in
        ours) peak_with_links "$who" "$want" "$tool" "$link_target" ;;
        "ours B") peak_with_links "$who" "$want" "$tool_b" "$link_target" ;;
        "negotiated C") peak_with_links "$who" "$want" "$negotiated" "$link_target" "$want" --stay ;;
        "plain C") peak_with_links "$who" "$want" "$plain" "$link_target" "$want" --stay ;;
        esac
        link_peaks[$who,$count]+=" $peak"
      done
    done
  done
  a=${link_streams[0]} b=${link_streams[1]}
  echo "peak RSS per link, from $a to $b streams ($((a * 2)) to $((b * 2)) links), medians of $RUNS runs"
  printf '%-13s %16s %17s %12s\n' "" "$((a * 2)) links MB" "$((b * 2)) links MB" "kB per link"
  declare -A per_link
  runs_kb=()
  for who in "${linkers[@]}"; do
    read -r -a at_a <<<"${link_peaks[$who,$a]}"
    read -r -a at_b <<<"${link_peaks[$who,$b]}"
    pa=$(median "${at_a[@]}") pb=$(median "${at_b[@]}")
    per_link[$who]=$(awk -v pa="$pa" -v pb="$pb" -v n=$(((b - a) * 2)) 'BEGIN { printf "%.2f", (pb - pa) / n }')
    printf '%-13s %16s %17s %12s\n' "$who" "$(mb "$pa")" "$(mb "$pb")" "${per_link[$who]}"
    runs_kb+=("$(printf '  %-13s %s kB |%s kB' "$who" "${link_peaks[$who,$a]}" "${link_peaks[$who,$b]}")")
  done
  echo "peaks in each run, at $((a * 2)) links | at $((b * 2)) links:"
  printf '%s\n' "${runs_kb[@]}"
  for who in ours "ours B"; do
    [ -n "${per_link[$who]:-}" ] || continue
    summary "peak RSS per link, $a to $b streams${who#ours}|kB|${per_link[$who]}|negotiated C|${per_link[negotiated C]}|"
  done
  [ -z "$tool_b" ] || echo "ours B/ours, per link: $(ratio "${per_link[ours B]}" "${per_link[ours]}")"
  echo
  # The streams go, so that the graph below holds what the filler puts in it.
  for p in "${players[@]}"; do kill "$p" 2>/dev/null; done
  wait "${players[@]}" 2>/dev/null || true
  players=()
  wait_for 20 streams_up "$link_target" 0 || { echo "mic_memory: the streams stayed" >&2; exit 1; }
elif ((${#link_streams[@]} != 0)); then
  echo "mic_memory: LINK_STREAMS takes two counts, not '$LINK_STREAMS'" >&2
  exit 1
fi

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

starters=(ours)
[ -z "$tool_b" ] || starters+=("ours B")
starters+=("plain C" "fastest C")
if [ -n "$SIZES" ] && [ -n "$tool_b" ]; then
  printf '%-10s %12s %12s %15s %17s %13s %15s\n' "objects" "ours MB" "ours B MB" "plain C MB" "fastest C MB" \
    "ours/fastest" "ours B/fastest"
elif [ -n "$SIZES" ]; then
  printf '%-10s %12s %15s %17s %13s\n' "objects" "ours MB" "plain C MB" "fastest C MB" "ours/fastest"
fi
for size in $SIZES; do
  fill_to "$size"
  declare -A figure=() kb=()
  for who in "${starters[@]}"; do
    case $who in
    ours) start_once "$who" "$tool" "$target" ;;
    "ours B") start_once "$who" "$tool_b" "$target" ;;
    "plain C") start_once "$who" "$plain" "$target" ;;
    "fastest C") start_once "$who" "$fast" "$target" ;;
    esac
    figure[$who]=$(describe)
    kb[$who]=$([ "$outcome" = settled ] && echo "$peak" || echo 0)
  done
  [ "${kb[fastest C]}" -gt 0 ] || { echo "mic_memory: the fastest route did not settle in $graph objects: ${figure[fastest C]}" >&2; exit 1; }
  r=$( ((kb[ours] > 0)) && ratio "${kb[ours]}" "${kb[fastest C]}" || echo -)
  if [ -n "$tool_b" ]; then
    rb=$([ "${kb[ours B]}" -gt 0 ] && ratio "${kb[ours B]}" "${kb[fastest C]}" || echo -)
    printf '%-10s %12s %12s %15s %17s %13s %15s\n' "$graph" "${figure[ours]}" "${figure[ours B]}" "${figure[plain C]}" \
      "${figure[fastest C]}" "$r" "$rb"
  else
    printf '%-10s %12s %15s %17s %13s\n' "$graph" "${figure[ours]}" "${figure[plain C]}" "${figure[fastest C]}" "$r"
  fi
  # A client that did not settle has no figure: the line then carries its outcome, which
  # misses any goal.
  summary "peak RSS at start, $graph objects|MB|${figure[ours]}|fastest C|${figure[fastest C]}|<=$goal"
  summary "peak RSS at start, $graph objects|MB|${figure[ours]}|plain C|${figure[plain C]}|"
  [ -z "$tool_b" ] || summary "peak RSS at start, $graph objects B|MB|${figure[ours B]}|fastest C|${figure[fastest C]}|<=$goal"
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
  if [ -n "$tool_b" ]; then
    start_once "ours B" "$tool_b" "$target"
    b_big=$(state) b_peak=$(peak_of)
    echo "start in $graph objects: ours B $b_big$b_peak"
    summary "start in $graph objects B||$b_big|fastest C|$fast_big|is=running"
  fi
fi
echo "tool A: $tool"
[ -z "$tool_b" ] || echo "tool B: $tool_b"

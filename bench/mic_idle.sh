#!/usr/bin/env bash
# What the microphone mode costs while it waits: with 3 stereo streams playing and linked to
# it, the CPU time it uses over a quiet window, the wake-ups (context switches) in it, and its
# peak memory (VmHWM). Beside it:
#   plain C        bench/plain_client --stay, the same work on libpipewire alone, idle the same way
#   fastest C      bench/fast_client --stay, the links made without waiting for each, idle the same way
#   pw-link -m     pw-link monitoring the same graph, idle the same way
#   pw-link -l     one listing of the same graph, peak memory only (/usr/bin/time)
# and the resident set and its proportional share (PSS, each shared page divided among the
# processes that map it) of the tool built both ways: self-contained, and linked to libtolvane
# and libstdc++ (bench/tolvane-self-contained, bench/tolvane-linked).
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   WINDOW=S      seconds of the quiet window (default 5)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
WINDOW=${WINDOW:-5}
target=benchidle-
rss_goal_mb=6.5 # ours at most this much resident while idle
streams=3

for p in pw-play pw-link sox; do
  command -v "$p" >/dev/null || { echo "mic_idle: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/clients.sh" mic_idle
self_contained=$BUILD/bench/tolvane-self-contained
linked=$BUILD/bench/tolvane-linked
if [ ! -x "$self_contained" ] || [ ! -x "$linked" ]; then
  cmake --build "$BUILD" -j6 --target bench_tool_self_contained bench_tool_linked >/dev/null
fi
. "$top/bench/common.sh" idle

sox -n -r 8000 -c 2 -b 16 "$work/tone.wav" synth 900 sine 220 vol 0.02
for i in $(seq 1 $streams); do
  pw-play --latency 200ms -P "{ node.name=$target$i }" "$work/tone.wav" >/dev/null 2>&1 </dev/null &
  players+=("$!")
done
sink_links_are() { [ "$(pw-link -l | grep -c "|<- $target")" -eq "$1" ]; }
wait_for 20 sink_links_are $((streams * 2)) || { echo "mic_idle: the streams did not come up" >&2; exit 1; }

mic_links_are() { [ "$(pw-link -l | awk -v mic="$mic:input_" '/^[^ ]/ { p = $0; next } index(p, mic) == 1 && /\|<-/ { n++ } END { print n + 0 }')" -eq "$1" ]; }
mic_gone() { ! pw-link -i | grep -q "^$mic:"; }

tick_ms=$((1000 / $(getconf CLK_TCK)))
declare -A cpu_ms wakeups hwm rss anon pss
# A field of /proc/PID/smaps_rollup in kB.
rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }

# Starts a client, waits until it has linked the streams (or, for a watcher, for a second),
# and measures it over the window.
measure() {
  local name=$1 links=$2; shift 2
  "$@" >/dev/null 2>&1 </dev/null &
  client=$!
  if ((links > 0)); then
    wait_for 20 mic_links_are "$links" || { echo "mic_idle: $name did not link the streams" >&2; exit 1; }
  fi
  # Let the start-up settle (the session manager reacts to the new node) before the window.
  sleep 1
  local t0 s0 t1 s1
  t0=$(cpu_ticks "$client") s0=$(switches "$client")
  sleep "$WINDOW"
  t1=$(cpu_ticks "$client") s1=$(switches "$client")
  cpu_ms[$name]=$(((t1 - t0) * tick_ms))
  wakeups[$name]=$((s1 - s0))
  hwm[$name]=$(status_kb "$client" VmHWM)
  rss[$name]=$(status_kb "$client" VmRSS)
  anon[$name]=$(status_kb "$client" RssAnon)
  pss[$name]=$(rollup_kb "$client" Pss)
  kill "$client"
  wait "$client" 2>/dev/null || true
  client=""
  if ((links > 0)); then
    wait_for 10 mic_gone || { echo "mic_idle: $name's microphone stayed" >&2; exit 1; }
  fi
}

measure ours $((streams * 2)) "$tool" "$target"
measure "plain C" $((streams * 2)) "$plain" "$target" $((streams * 2)) --stay
measure "fastest C" $((streams * 2)) "$fast" "$target" $((streams * 2)) --stay
measure self-contained $((streams * 2)) "$self_contained" "$target"
measure linked $((streams * 2)) "$linked" "$target"

# pw-link is to see the same graph: a microphone that outlives its maker, linked the same way.
pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$mic \
  media.class=Audio/Source/Virtual audio.channels=2 audio.position=\"FL,FR\" object.linger=true }" >/dev/null
wait_for 10 sh -c "pw-link -i | grep -q '^$mic:input_FR'" || { echo "mic_idle: no microphone for pw-link" >&2; exit 1; }
for i in $(seq 1 $streams); do
  pw-link "$target$i:output_FL" "$mic:input_FL"
  pw-link "$target$i:output_FR" "$mic:input_FR"
done
wait_for 10 mic_links_are $((streams * 2)) || { echo "mic_idle: pw-link did not link the streams" >&2; exit 1; }
measure "pw-link -m" 0 pw-link -m -l
listing_kb=""
if [ -x /usr/bin/time ]; then
  listing_kb=$(/usr/bin/time -f '%M' pw-link -l 2>&1 >/dev/null | tail -n 1)
fi

mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

echo "idle with $streams streams linked, over ${WINDOW} s (CPU in ${tick_ms} ms ticks)"
# Of the resident set, the anonymous part is the process's own; the rest is mapped files,
# mostly shared libraries whose pages other processes share.
printf '%-12s %8s %9s %12s %11s %14s\n' "" "CPU ms" "wake-ups" "peak RSS MB" "RSS now MB" "of it anon MB"
for name in ours "plain C" "fastest C" "pw-link -m"; do
  printf '%-12s %8s %9s %12s %11s %14s\n' "$name" "${cpu_ms[$name]}" "${wakeups[$name]}" "$(mb "${hwm[$name]}")" \
    "$(mb "${rss[$name]}")" "$(mb "${anon[$name]}")"
done
if [ -n "$listing_kb" ]; then
  printf '%-12s %8s %9s %12s %11s %14s\n' "pw-link -l" "-" "-" "$(mb "$listing_kb")" "-" "-"
  echo "peak RSS ours/pw-link -l: $(ratio "${hwm[ours]}" "$listing_kb")"
  summary "idle peak RSS|MB|$(mb "${hwm[ours]}")|pw-link -l|$(mb "$listing_kb")|<=1"
else
  echo "(/usr/bin/time is missing, so no pw-link -l figure: install the Debian package 'time')"
fi
echo "peak RSS ours/plain C: $(ratio "${hwm[ours]}" "${hwm[plain C]}")   ours/pw-link -m: $(ratio "${hwm[ours]}" "${hwm[pw-link -m]}")"
echo
echo "the tool built two ways, idle with its microphone made (MB)"
printf '%-15s %8s %8s %14s\n' "" "RSS" "PSS" "of RSS anon"
for name in self-contained linked; do
  printf '%-15s %8s %8s %14s\n' "$name" "$(mb "${rss[$name]}")" "$(mb "${pss[$name]}")" "$(mb "${anon[$name]}")"
done
summary "idle PSS, tool linked to libtolvane|MB|$(mb "${pss[linked]}")|self-contained|$(mb "${pss[self-contained]}")|"
summary "idle RSS, tool linked to libtolvane|MB|$(mb "${rss[linked]}")|self-contained|$(mb "${rss[self-contained]}")|"
summary "idle peak RSS|MB|$(mb "${hwm[ours]}")|pw-link -m|$(mb "${hwm[pw-link -m]}")|<=1"
summary "idle peak RSS|MB|$(mb "${hwm[ours]}")|plain C|$(mb "${hwm[plain C]}")|"
summary "idle RSS|MB|$(mb "${rss[ours]}")|fastest C|$(mb "${rss[fastest C]}")|max=$rss_goal_mb"
summary "idle anonymous RSS|MB|$(mb "${anon[ours]}")|plain C|$(mb "${anon[plain C]}")|"
summary "idle CPU over ${WINDOW} s|ms|${cpu_ms[ours]}|fastest C|${cpu_ms[fastest C]}|=0"
summary "idle wake-ups over ${WINDOW} s||${wakeups[ours]}|fastest C|${wakeups[fastest C]}|"

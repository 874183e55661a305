#!/usr/bin/env bash
# What the microphone mode costs while it waits: with 3 stereo streams playing and linked to
# it, over a quiet window that starts a second after its links are made and lasts WINDOW
# seconds (so it holds the time a start-up timer of 5 s would fire):
#   CPU ms     the CPU time it uses in the window (user+sys, in clock ticks)
#   wake-ups   context switches of all its threads in the window (/proc/PID/task/*/status): a
#              process that waits on the daemon alone wakes for nothing here, so each is a
#              timer of its own or the work some event brings
#   wake times when they came, in seconds since the client started, sampled every half second
#   peak RSS   its peak memory (VmHWM)
# Each figure is the median of RUNS runs, the clients taking turns within each. Beside ours:
#   ours B         a second tool (TOLVANE_BIN_B or BUILD_B), measured the same way in the same runs
#   plain C        bench/plain_client --stay, the same work on libpipewire alone, idle the same way
#   fastest C      bench/fast_client --stay, the links made without waiting for each, idle the same way
#   negotiated C   bench/negotiated_client --stay, the same once each link is negotiated
#   pw-link -m     pw-link monitoring the same graph, idle the same way (once)
#   pw-link -l     one listing of the same graph, peak memory only (/usr/bin/time)
# and the resident set and its proportional share (PSS, each shared page divided among the
# processes that map it) of the tool built both ways: self-contained, and linked to libtolvane
# and libstdc++ (bench/tolvane-self-contained, bench/tolvane-linked), once each.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   TOLVANE_BIN_B=FILE or BUILD_B=DIR   a second tool to measure beside the first (see clients.sh)
#   WINDOW=S      seconds of the quiet window (default 12)
#   RUNS=N        runs of the clients that are compared (default 3)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
WINDOW=${WINDOW:-12}
RUNS=${RUNS:-3}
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
# Each client's figures, one per run, in words: cpu_ms, wakeups, hwm, rss, anon, pss, and
# when it woke.
declare -A cpu_ms wakeups hwm rss anon pss woke
# A field of /proc/PID/smaps_rollup in kB.
rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }
# Context switches of all the threads of process $1.
all_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of a client's figures, or "-" when it has none.
median_of() {
  local -n figures=$1
  local values
  read -r -a values <<<"${figures[$2]:-}"
  if ((${#values[@]} == 0)); then echo -; else median "${values[@]}"; fi
}

# Starts a client, waits until it has linked the streams (or, for a watcher, for a second),
# and measures it over the window, adding a figure of each kind to its name.
measure() {
  local name=$1 links=$2 start; shift 2
  start=$(now_us)
  "$@" >/dev/null 2>&1 </dev/null &
  client=$!
  if ((links > 0)); then
    wait_for 20 mic_links_are "$links" || { echo "mic_idle: $name did not link the streams" >&2; exit 1; }
  fi
  # Let the start-up settle (the session manager reacts to the new node) before the window.
  sleep 1
  local t0 s0 t1 s1 end at prev now times=""
  t0=$(cpu_ticks "$client") s0=$(all_switches "$client")
  end=$(($(now_us) + WINDOW * 1000000)) prev=$s0
  while (($(now_us) < end)); do
    sleep 0.5
    now=$(all_switches "$client")
    if ((now != prev)); then
      at=$(awk -v us=$(($(now_us) - start)) 'BEGIN { printf "%.1f", us / 1e6 }')
      times+="${times:+,}$at s:$((now - prev))"
    fi
    prev=$now
  done
  t1=$(cpu_ticks "$client") s1=$(all_switches "$client")
  cpu_ms[$name]+=" $(((t1 - t0) * tick_ms))"
  wakeups[$name]+=" $((s1 - s0))"
  hwm[$name]+=" $(status_kb "$client" VmHWM)"
  rss[$name]+=" $(status_kb "$client" VmRSS)"
  anon[$name]+=" $(status_kb "$client" RssAnon)"
  pss[$name]+=" $(rollup_kb "$client" Pss)"
  woke[$name]+="${woke[$name]:+ | }${times:-none}"
  kill "$client"
  wait "$client" 2>/dev/null || true
  client=""
  if ((links > 0)); then
    wait_for 10 mic_gone || { echo "mic_idle: $name's microphone stayed" >&2; exit 1; }
  fi
}

want=$((streams * 2))
compared=(ours)
[ -z "$tool_b" ] || compared+=("ours B")
compared+=("plain C" "fastest C" "negotiated C")
for ((run = 0; run < RUNS; run++)); do
  for ((j = 0; j < ${#compared[@]}; j++)); do
    name=${compared[(j + run) % ${#compared[@]}]}
    case $name in
    ours) measure ours $want "$tool" "$target" ;;
    "ours B") measure "ours B" $want "$tool_b" "$target" ;;
    "plain C") measure "plain C" $want "$plain" "$target" $want --stay ;;
    "fastest C") measure "fastest C" $want "$fast" "$target" $want --stay ;;
    "negotiated C") measure "negotiated C" $want "$negotiated" "$target" $want --stay ;;
    esac
  done
done
measure self-contained $want "$self_contained" "$target"
measure linked $want "$linked" "$target"

# pw-link is to see the same graph: a microphone that outlives its maker, linked the same way.
pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$mic \
  media.class=Audio/Source/Virtual audio.channels=2 audio.position=\"FL,FR\" object.linger=true }" >/dev/null
wait_for 10 sh -c "pw-link -i | grep -q '^$mic:input_FR'" || { echo "mic_idle: no microphone for pw-link" >&2; exit 1; }
for i in $(seq 1 $streams); do
  pw-link "$target$i:output_FL" "$mic:input_FL"
  pw-link "$target$i:output_FR" "$mic:input_FR"
done
wait_for 10 mic_links_are $want || { echo "mic_idle: pw-link did not link the streams" >&2; exit 1; }
measure "pw-link -m" 0 pw-link -m -l
listing_kb=""
if [ -x /usr/bin/time ]; then
  listing_kb=$(/usr/bin/time -f '%M' pw-link -l 2>&1 >/dev/null | tail -n 1)
fi

mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

# The medians, by name.
declare -A m_cpu m_wake m_hwm m_rss m_anon m_pss
for name in "${compared[@]}" self-contained linked "pw-link -m"; do
  m_cpu[$name]=$(median_of cpu_ms "$name") m_wake[$name]=$(median_of wakeups "$name")
  m_hwm[$name]=$(median_of hwm "$name") m_rss[$name]=$(median_of rss "$name")
  m_anon[$name]=$(median_of anon "$name") m_pss[$name]=$(median_of pss "$name")
done

echo "idle with $streams streams linked, over ${WINDOW} s from 1 s after the links (medians of $RUNS runs; CPU in ${tick_ms} ms ticks)"
# Of the resident set, the anonymous part is the process's own; the rest is mapped files,
# mostly shared libraries whose pages other processes share.
printf '%-13s %8s %9s %12s %11s %14s\n' "" "CPU ms" "wake-ups" "peak RSS MB" "RSS now MB" "of it anon MB"
for name in "${compared[@]}" "pw-link -m"; do
  printf '%-13s %8s %9s %12s %11s %14s\n' "$name" "${m_cpu[$name]}" "${m_wake[$name]}" "$(mb "${m_hwm[$name]}")" \
    "$(mb "${m_rss[$name]}")" "$(mb "${m_anon[$name]}")"
done
if [ -n "$listing_kb" ]; then
  printf '%-13s %8s %9s %12s %11s %14s\n' "pw-link -l" "-" "-" "$(mb "$listing_kb")" "-" "-"
fi
echo "wake-ups in each run, by seconds since the client started (runs apart by |):"
for name in "${compared[@]}" "pw-link -m"; do
  printf '  %-13s %s\n' "$name" "${woke[$name]}"
done
echo "tool A: $tool"
[ -z "$tool_b" ] || echo "tool B: $tool_b"
if [ -n "$listing_kb" ]; then
  echo "peak RSS ours/pw-link -l: $(ratio "${m_hwm[ours]}" "$listing_kb")"
  summary "idle peak RSS|MB|$(mb "${m_hwm[ours]}")|pw-link -l|$(mb "$listing_kb")|<=1"
else
  echo "(/usr/bin/time is missing, so no pw-link -l figure: install the Debian package 'time')"
fi
echo "peak RSS ours/plain C: $(ratio "${m_hwm[ours]}" "${m_hwm[plain C]}")   ours/pw-link -m: $(ratio "${m_hwm[ours]}" "${m_hwm[pw-link -m]}")"
echo
echo "the tool built two ways, idle with its microphone made (MB)"
printf '%-15s %8s %8s %14s\n' "" "RSS" "PSS" "of RSS anon"
for name in self-contained linked; do
  printf '%-15s %8s %8s %14s\n' "$name" "$(mb "${m_rss[$name]}")" "$(mb "${m_pss[$name]}")" "$(mb "${m_anon[$name]}")"
done
summary "idle PSS, tool linked to libtolvane|MB|$(mb "${m_pss[linked]}")|self-contained|$(mb "${m_pss[self-contained]}")|"
summary "idle RSS, tool linked to libtolvane|MB|$(mb "${m_rss[linked]}")|self-contained|$(mb "${m_rss[self-contained]}")|"
summary "idle peak RSS|MB|$(mb "${m_hwm[ours]}")|pw-link -m|$(mb "${m_hwm[pw-link -m]}")|<=1"
summary "idle peak RSS|MB|$(mb "${m_hwm[ours]}")|plain C|$(mb "${m_hwm[plain C]}")|"
summary "idle anonymous RSS|MB|$(mb "${m_anon[ours]}")|plain C|$(mb "${m_anon[plain C]}")|"
for name in ours "ours B"; do
  [ "$name" = ours ] || [ -n "$tool_b" ] || continue
  suffix=${name#ours}
  summary "idle RSS$suffix|MB|$(mb "${m_rss[$name]}")|fastest C|$(mb "${m_rss[fastest C]}")|max=$rss_goal_mb"
  summary "idle CPU over ${WINDOW} s$suffix|ms|${m_cpu[$name]}|fastest C|${m_cpu[fastest C]}|=0"
  # Waiting on the daemon alone, nothing wakes it once its links are made.
  summary "idle wake-ups over ${WINDOW} s$suffix||${m_wake[$name]}|negotiated C|${m_wake[negotiated C]}|=0"
done

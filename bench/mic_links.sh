#!/usr/bin/env bash
# Time from starting a client until all links to a fresh virtual microphone exist, with 1 and
# with 50 stereo streams already playing (two links each):
#   ours     the tool, `tolvane <target>`: spawn until its last "Link   : " line
#   plain C  bench/plain_client, the same round trips on libpipewire alone, timed the same way
#   pw-link  one `pw-link out in` process per link, run one after another, into a microphone
#            made beforehand (it measures the links alone, for scale)
# Each figure is the median of RUNS runs; the three clients take turns within each run.
#
#   BUILD=DIR   build directory with the tool (default: <top>/build; built with cmake if missing)
#   RUNS=N      runs per figure (default 7)
#   COUNTS="1 50"  stream counts to measure
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build}
RUNS=${RUNS:-7}
COUNTS=${COUNTS:-"1 50"}
tool=$BUILD/tolvane
plain=$BUILD/bench/plain_client
mic=tolvane-rurozez
target=benchtarget-

for p in pw-play pw-link pw-cli pw-dump jq sox; do
  command -v "$p" >/dev/null || { echo "mic_links: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
if [ ! -x "$tool" ] || [ ! -x "$plain" ]; then
  echo "mic_links: building in $BUILD" >&2
  cmake -S "$top" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target tolvane_tool bench_plain_client >/dev/null
fi

. "$top/bench/common.sh" links
client_out=""
elapsed=0
cpu=0

# A quiet stereo tone long enough to outlast every run.
sox -n -r 8000 -c 2 -b 16 "$work/tone.wav" synth 900 sine 220 vol 0.02

output_ports() { pw-link -o | grep -c "^$target" || true; }
ports_are() { [ "$(output_ports)" -eq "$1" ]; }
sink_links_are() { [ "$(pw-link -l | grep -c "|<- $target")" -eq "$1" ]; }

# Starts streams until $1 play; each is linked to the session's sink by the session manager.
play_until() {
  local want=$1
  while [ "${#players[@]}" -lt "$want" ]; do
    pw-play --latency 200ms -P "{ node.name=$target$((${#players[@]} + 1)) }" "$work/tone.wav" \
      >/dev/null 2>&1 </dev/null &
    players+=("$!")
  done
  wait_for 20 ports_are $((want * 2)) || { echo "mic_links: the streams did not come up" >&2; exit 1; }
  wait_for 20 sink_links_are $((want * 2)) || { echo "mic_links: the streams were not linked to the sink" >&2; exit 1; }
}

# Links into the microphone's inputs that come from the side they belong to, as the daemon
# shows them.
correct_links() {
  pw-link -l | awk -v mic="$mic:input_" '
    /^[^ ]/ { port = $0; next }
    index(port, mic) == 1 && /\|<-/ {
      side = substr(port, length(mic) + 1)
      src = $NF; sub(/.*_/, "", src)
      if (side == "FL" ? src == "FL" : src != "FL") n++
    }
    END { print n + 0 }'
}
links_are() { [ "$(correct_links)" -eq "$1" ]; }
mic_gone() { ! pw-link -i | grep -q "^$mic:"; }

# Spawns a client and sets elapsed to the microseconds until it has written $1 complete link
# lines. A line may be written in two halves with other lines between them: count the
# openings and the numbers that end them. The client stays running, in $client, reading end
# in $client_out, until end_client has checked what the daemon has.
time_links() {
  local want=$1 done_links=0 opened=0 line start rest; shift
  start=$(now_us)
  exec {client_out}< <(exec "$@" 2>/dev/null)
  client=$!
  while ((done_links < want)); do
    if ! IFS= read -r -t 20 -u "$client_out" line; then
      echo "mic_links: $1 wrote $done_links of $want links" >&2
      exit 1
    fi
    rest=$line
    while [[ $rest == *"Link   : "* ]]; do
      opened=$((opened + 1))
      rest=${rest#*"Link   : "}
    done
    if [[ $line =~ \ -\>\ [0-9]+$ ]] || { ((opened > done_links)) && [[ $line =~ ^[0-9]+$ ]]; }; then
      done_links=$((done_links + 1))
    fi
  done
  elapsed=$(($(now_us) - start))
  cpu=$(cpu_ticks "$client")
}

# User and system time of a process so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

end_client() {
  local want=$1 name=$2
  wait_for 5 links_are "$want" || { echo "mic_links: $name made $(correct_links) of $want links" >&2; exit 1; }
  kill "$client"
  wait "$client" 2>/dev/null || true
  exec {client_out}<&-
  client=""
  wait_for 10 mic_gone || { echo "mic_links: $name's microphone stayed" >&2; exit 1; }
}

# One run of pw-link, into elapsed: a microphone that outlives its creator, one process per
# link, then the microphone is destroyed with its links.
time_pw_link() {
  local want=$1 pairs=() port start id i
  pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$mic \
    media.class=Audio/Source/Virtual audio.channels=2 audio.position=\"FL,FR\" object.linger=true }" >/dev/null
  wait_for 10 sh -c "pw-link -i | grep -q '^$mic:input_FR'" || { echo "mic_links: no microphone for pw-link" >&2; exit 1; }
  while read -r port; do
    if [[ $port == *_FL ]]; then pairs+=("$port" "$mic:input_FL"); else pairs+=("$port" "$mic:input_FR"); fi
  done < <(pw-link -o | grep "^$target")
  start=$(now_us)
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    pw-link "${pairs[i]}" "${pairs[i + 1]}"
  done
  elapsed=$(($(now_us) - start))
  wait_for 5 links_are "$want" || { echo "mic_links: pw-link made $(correct_links) of $want links" >&2; exit 1; }
  id=$(pw-dump | jq --arg mic "$mic" '.[] | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $mic) | .id')
  pw-cli destroy "$id" >/dev/null
  wait_for 10 mic_gone || { echo "mic_links: pw-link's microphone stayed" >&2; exit 1; }
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

tick_ms=$((1000 / $(getconf CLK_TCK)))
ticks_ms() { awk -v t="$1" -v ms="$tick_ms" 'BEGIN { printf "%g", t * ms }'; }

summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

printf '%-28s %10s %10s %10s %12s %12s\n' "time to all links (median)" "ours ms" "plain C ms" "pw-link ms" "ours/plain" "ours/pw-link"
for count in $COUNTS; do
  play_until "$count"
  if ((count == 1)); then streams="1 stream"; else streams="$count streams"; fi
  want=$((count * 2))
  ours=() plains=() pwlinks=() our_cpu=() plain_cpu=()
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    time_links "$want" "$tool" "$target"
    ours+=("$elapsed") our_cpu+=("$cpu")
    end_client "$want" tolvane
    time_links "$want" "$plain" "$target" "$want" --stay
    plains+=("$elapsed") plain_cpu+=("$cpu")
    end_client "$want" plain_client
    time_pw_link "$want"
    pwlinks+=("$elapsed")
    if ((run < 0)); then ours=() plains=() pwlinks=() our_cpu=() plain_cpu=(); fi
  done
  o=$(median "${ours[@]}") p=$(median "${plains[@]}") l=$(median "${pwlinks[@]}")
  printf '%-28s %10s %10s %10s %12s %12s\n' "$streams, $want links" "$(ms "$o")" "$(ms "$p")" "$(ms "$l")" \
    "$(ratio "$o" "$p")" "$(ratio "$o" "$l")"
  echo "  runs, ms: ours $(for v in "${ours[@]}"; do printf '%s ' "$(ms "$v")"; done)| plain C $(for v in "${plains[@]}"; do printf '%s ' "$(ms "$v")"; done)| pw-link $(for v in "${pwlinks[@]}"; do printf '%s ' "$(ms "$v")"; done)"
  oc=$(ticks_ms "$(median "${our_cpu[@]}")") pc=$(ticks_ms "$(median "${plain_cpu[@]}")")
  echo "  client CPU until the last link (user+sys, median, ${tick_ms} ms ticks): ours $oc ms, plain C $pc ms"
  summary "time to all links, $streams|ms|$(ms "$o")|plain C|$(ms "$p")|<=1.3"
  summary "CPU until all links, $streams|ms|$oc|plain C|$pc|"
  summary "time to all links, $streams|ms|$(ms "$o")|pw-link|$(ms "$l")|"
done

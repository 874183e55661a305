#!/usr/bin/env bash
# Time from starting a client until all links to a fresh virtual microphone exist, with 1, 50
# and 120 stereo streams already playing (two links each):
#   ours       the tool, `tolvane <target>`: spawn until its last "Link   : " line
#   plain C    bench/plain_client, nested round trips, the tool's earlier design, on libpipewire alone, timed the same way
#   fastest C  bench/fast_client, links made without waiting for each, timed the same way
#   pw-link    one `pw-link out in` process per link, run one after another, into a microphone
#              made beforehand (it measures the links alone, for scale; only up to 50 streams,
#              it takes seconds beyond)
# Each figure is the median of RUNS runs; the clients take turns within each run. Then the
# growth from the second largest count to the largest, beside the growth of the links.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   RUNS=N      runs per figure (default 7)
#   COUNTS="1 50 120"  stream counts to measure
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-7}
COUNTS=${COUNTS:-"1 50 120"}
pw_link_max=50
goal=1.3 # ours at most this times the fastest route, at each size
target=benchtarget-

for p in pw-play pw-link pw-cli pw-dump jq sox; do
  command -v "$p" >/dev/null || { echo "mic_links: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/clients.sh" mic_links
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
# lines, cpu to its CPU ticks by then. The client stays running, in $client, reading end in
# $client_out, until end_client has checked what the daemon has.
time_links() {
  local want=$1 start; shift
  start=$(now_us)
  exec {client_out}< <(exec "$@" 2>/dev/null)
  client=$!
  read_links "$client_out" "$want" 20 || { echo "mic_links: $1 did not write its $want links" >&2; exit 1; }
  elapsed=$(($(now_us) - start))
  cpu=$(cpu_ticks "$client")
}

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

runs_ms() { local v; for v in "$@"; do printf '%s ' "$(ms "$v")"; done; }

printf '%-26s %9s %11s %12s %11s %12s %13s\n' "time to all links (median)" "ours ms" "plain C ms" "fastest C ms" \
  "pw-link ms" "ours/plain" "ours/fastest"
declare -A median_ours median_fast
for count in $COUNTS; do
  play_until "$count"
  if ((count == 1)); then streams="1 stream"; else streams="$count streams"; fi
  want=$((count * 2))
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    if ((run <= 0)); then ours=() plains=() fasts=() pwlinks=() our_cpu=() plain_cpu=() fast_cpu=(); fi
    time_links "$want" "$tool" "$target"
    ours+=("$elapsed") our_cpu+=("$cpu")
    end_client "$want" tolvane
    time_links "$want" "$plain" "$target" "$want" --stay
    plains+=("$elapsed") plain_cpu+=("$cpu")
    end_client "$want" plain_client
    time_links "$want" "$fast" "$target" "$want" --stay
    fasts+=("$elapsed") fast_cpu+=("$cpu")
    end_client "$want" fast_client
    if ((count <= pw_link_max)); then
      time_pw_link "$want"
      pwlinks+=("$elapsed")
    fi
  done
  o=$(median "${ours[@]}") p=$(median "${plains[@]}") f=$(median "${fasts[@]}") l=-
  ((count > pw_link_max)) || l=$(median "${pwlinks[@]}")
  median_ours[$count]=$o median_fast[$count]=$f
  printf '%-26s %9s %11s %12s %11s %12s %13s\n' "$streams, $want links" "$(ms "$o")" "$(ms "$p")" "$(ms "$f")" \
    "$([ "$l" = - ] && echo - || ms "$l")" "$(ratio "$o" "$p")" "$(ratio "$o" "$f")"
  echo "  runs, ms: ours $(runs_ms "${ours[@]}")| plain C $(runs_ms "${plains[@]}")| fastest C $(runs_ms "${fasts[@]}")"
  [ "$l" = - ] || echo "            pw-link $(runs_ms "${pwlinks[@]}")"
  oc=$(ticks_ms "$(median "${our_cpu[@]}")") pc=$(ticks_ms "$(median "${plain_cpu[@]}")") fc=$(ticks_ms "$(median "${fast_cpu[@]}")")
  echo "  client CPU until the last link (user+sys, median, ${tick_ms} ms ticks): ours $oc ms, plain C $pc ms, fastest C $fc ms"
  summary "time to all links, $streams|ms|$(ms "$o")|fastest C|$(ms "$f")|<=$goal"
  summary "time to all links, $streams|ms|$(ms "$o")|plain C|$(ms "$p")|"
  [ "$l" = - ] || summary "time to all links, $streams|ms|$(ms "$o")|pw-link|$(ms "$l")|"
  summary "CPU until all links, $streams|ms|$oc|fastest C|$fc|"
done

# Growth between the two largest counts: the time's factor against the links' factor.
read -r -a counts <<<"$COUNTS"
if ((${#counts[@]} >= 2)); then
  a=${counts[-2]} b=${counts[-1]}
  links_factor=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
  go=$(ratio "${median_ours[$b]}" "${median_ours[$a]}") gf=$(ratio "${median_fast[$b]}" "${median_fast[$a]}")
  echo "from $a to $b streams the links grow ${links_factor}x; the time of ours ${go}x, of fastest C ${gf}x"
  # The daemon takes longer over each link the more there are, so even the fastest route grows
  # faster than the links: ours may grow like it, with the allowance each size has.
  summary "time growth, $a to $b streams|x|$go|fastest C|$gf|grow=$links_factor,$goal"
fi

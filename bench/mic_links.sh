#!/usr/bin/env bash
# Time from starting a client until it has written its line for every port, with 1, 10, 50,
# 120 and 250 stereo streams already playing (two ports each): the line of a link the daemon
# has negotiated, or the "failed" line of one it would not (PipeWire 0.3 mixes at most 128
# links into an input, so beyond 128 streams the rest fail on either client). Contenders:
#   ours          the tool, `tolvane <target>`: spawn until its last "Link   : " line
#   ours B        a second tool (TOLVANE_BIN_B or BUILD_B), timed the same way in the same runs
#   negotiated C  bench/negotiated_client: the fastest route on libpipewire alone that, like
#                 the tool, counts a link once it is paused or active; the goal is against it
#   fastest C     bench/fast_client, links made without waiting for each, nor for their state
#   plain C       bench/plain_client, nested round trips, the tool's earlier design (only up to
#                 128 streams: it writes no line for a link the daemon fails)
#   pw-link       one `pw-link out in` process per link, run one after another, into a microphone
#                 made beforehand (it measures the links alone, for scale; only up to 50 streams,
#                 it takes seconds beyond)
# Each figure is the median of RUNS runs; the contenders take turns within each run, in an order
# that rotates from run to run. "ratio" is the ratio of the medians; "pairs" the median of the
# ratios of each run's two figures, which holds when the machine's speed drifts. Then the growth
# from the second largest count to the largest.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   TOLVANE_BIN_B=FILE or BUILD_B=DIR   a second tool to measure beside the first (see clients.sh)
#   RUNS=N      runs per figure (default 7)
#   COUNTS="1 10 50 120 250"  stream counts to measure
#   PEERS="fastest plain pw-link"  the peers timed besides negotiated C (which always is)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-7}
COUNTS=${COUNTS:-"1 10 50 120 250"}
PEERS=${PEERS-"fastest plain pw-link"}
pw_link_max=50
plain_max=128
goal=1.1 # ours at most this times the negotiated route, at each size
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

play_until() {
  play_streams "$target" "$1" "$work/tone.wav"
  quiet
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

# The session manager's process, as its client tells the daemon. A microphone that goes keeps it
# busy for a while, and a client that starts meanwhile is slowed by it (by far at 250 streams),
# so each run starts once it is quiet.
manager=$(pw-dump | jq -r '[.[] | select(.type == "PipeWire:Interface:Client") | .info.props |
  select(.["application.name"] == "WirePlumber") | .["application.process.id"]][0]')
quiet() { settle "$manager" 5 30 $((1 << 30)) cpu || { echo "mic_links: the session manager did not settle" >&2; exit 1; }; }

# Spawns a client and sets elapsed to the microseconds until it has written $1 complete link
# lines (links_failed of them "failed"), cpu to its CPU ticks by then. The client stays running,
# in $client, reading end in $client_out, until end_client has checked what the daemon has.
time_links() {
  local want=$1 start; shift
  start=$(now_us)
  exec {client_out}< <(exec "$@" 2>/dev/null)
  client=$!
  read_links "$client_out" "$want" 20 || { echo "mic_links: $1 did not write its $want links" >&2; exit 1; }
  elapsed=$(($(now_us) - start))
  cpu=$(cpu_ticks "$client")
}

# Checks that the daemon has $1 links into the microphone, each from its side, and ends the client.
end_client() {
  local want=$1 name=$2
  wait_for 5 links_are "$want" || { echo "mic_links: $name made $(correct_links) of $want links" >&2; exit 1; }
  kill "$client"
  wait "$client" 2>/dev/null || true
  exec {client_out}<&-
  client=""
  wait_for 10 mic_gone || { echo "mic_links: $name's microphone stayed" >&2; exit 1; }
  quiet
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
  quiet
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -n | head -n 1; }
highest() { printf '%s\n' "$@" | sort -n | tail -n 1; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

tick_ms=$((1000 / $(getconf CLK_TCK)))
ticks_ms() { awk -v t="$1" -v ms="$tick_ms" 'BEGIN { printf "%g", t * ms }'; }

summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

# The contenders, and how each is run for one figure into elapsed (and cpu).
contenders=(ours)
[ -z "$tool_b" ] || contenders+=("ours B")
contenders+=("negotiated C")
for peer in $PEERS; do
  case $peer in
  fastest) contenders+=("fastest C") ;;
  plain) contenders+=("plain C") ;;
  pw-link) contenders+=(pw-link) ;;
  *) echo "mic_links: no peer '$peer' (fastest, plain, pw-link)" >&2; exit 1 ;;
  esac
done
# Whether contender $1 takes part at $2 streams.
takes_part() {
  case $1 in
  pw-link) (($2 <= pw_link_max)) ;;
  "plain C") (($2 <= plain_max)) ;;
  esac
}
# One run of contender $1 for $2 links; sets elapsed, cpu (empty for pw-link) and failed.
time_one() {
  local name=$1 want=$2
  cpu="" failed=0
  case $name in
  ours) time_links "$want" "$tool" "$target" ;;
  "ours B") time_links "$want" "$tool_b" "$target" ;;
  "negotiated C") time_links "$want" "$negotiated" "$target" "$want" --stay ;;
  "fastest C") time_links "$want" "$fast" "$target" "$want" --stay ;;
  "plain C") time_links "$want" "$plain" "$target" "$want" --stay ;;
  pw-link) time_pw_link "$want"; return ;;
  esac
  failed=$links_failed
  end_client $((want - failed)) "$name"
}

# Ratios of two contenders' figures, run by run: "median (min-max)".
pairs() {
  local -n a=$1 b=$2
  local each=() i
  for i in "${!a[@]}"; do each+=("$(awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { printf "%.3f", x / y }')"); done
  printf '%.2f (%.2f-%.2f)' "$(median "${each[@]}")" "$(lowest "${each[@]}")" "$(highest "${each[@]}")"
}

runs_ms() { local v; for v in "$@"; do printf '%s ' "$(ms "$v")"; done; }

declare -A median_of
# Columns of the closing table: each tool's time, the negotiated route's, and the ratios.
table=()
for count in $COUNTS; do
  play_until "$count"
  if ((count == 1)); then streams="1 stream"; else streams="$count streams"; fi
  want=$((count * 2))
  here=()
  for name in "${contenders[@]}"; do takes_part "$name" "$count" && here+=("$name"); done
  # One array of figures per contender: times, CPU ticks, failed lines.
  for ((k = 0; k < ${#here[@]}; k++)); do unset "t$k" "c$k" "f$k"; declare -a "t$k=()" "c$k=()" "f$k=()"; done
  # Run -1 warms the caches and is not counted.
  for ((run = -1; run < RUNS; run++)); do
    for ((j = 0; j < ${#here[@]}; j++)); do
      k=$(((j + (run < 0 ? 0 : run)) % ${#here[@]}))
      time_one "${here[k]}" "$want"
      ((run >= 0)) || continue
      # shellcheck disable=SC2178 # names of the arrays above
      declare -n times=t$k cpus=c$k fails=f$k
      times+=("$elapsed") fails+=("$failed")
      [ -z "$cpu" ] || cpus+=("$cpu")
      unset -n times cpus fails
    done
  done

  echo "$streams, $want ports: time to every port's line, ms (median, min-max over $RUNS runs)"
  declare -A k_of=()
  for ((k = 0; k < ${#here[@]}; k++)); do
    name=${here[k]} k_of[${here[k]}]=$k
    # shellcheck disable=SC2178
    declare -n times=t$k cpus=c$k fails=f$k
    m=$(median "${times[@]}")
    median_of[$name,$count]=$m
    line=$(printf '  %-13s %9s  (%s-%s)' "$name" "$(ms "$m")" "$(ms "$(lowest "${times[@]}")")" "$(ms "$(highest "${times[@]}")")")
    ((${#cpus[@]} == 0)) || line+=$(printf '   CPU %s ms' "$(ticks_ms "$(median "${cpus[@]}")")")
    (($(highest "${fails[@]}") == 0)) || line+=$(printf '   failed lines %s' "$(median "${fails[@]}")")
    echo "$line"
    echo "                runs: $(runs_ms "${times[@]}")"
    unset -n times cpus fails
  done
  n=${k_of[negotiated C]}
  row="$count|$(ms "${median_of[ours,$count]}")"
  for tool_name in ours "ours B"; do
    [ -n "${k_of[$tool_name]:-}" ] || continue
    r=$(ratio "${median_of[$tool_name,$count]}" "${median_of[negotiated C,$count]}")
    echo "  $tool_name/negotiated C: ratio $r, pairs $(pairs "t${k_of[$tool_name]}" "t$n")   goal <= $goal"
    summary "time to all links, $streams${tool_name#ours}|ms|$(ms "${median_of[$tool_name,$count]}")|negotiated C|$(ms "${median_of[negotiated C,$count]}")|<=$goal"
  done
  if [ -n "${k_of[ours B]:-}" ]; then
    echo "  ours B/ours: ratio $(ratio "${median_of[ours B,$count]}" "${median_of[ours,$count]}"), pairs $(pairs "t${k_of[ours B]}" "t${k_of[ours]}")"
    row+="|$(ms "${median_of[ours B,$count]}")"
  fi
  row+="|$(ms "${median_of[negotiated C,$count]}")|$(ratio "${median_of[ours,$count]}" "${median_of[negotiated C,$count]}")"
  [ -z "${k_of[ours B]:-}" ] || row+="|$(ratio "${median_of[ours B,$count]}" "${median_of[negotiated C,$count]}")|$(ratio "${median_of[ours B,$count]}" "${median_of[ours,$count]}")"
  table+=("$row")
  for peer in "fastest C" "plain C" pw-link; do
    [ -z "${median_of[$peer,$count]:-}" ] || summary "time to all links, $streams|ms|$(ms "${median_of[ours,$count]}")|$peer|$(ms "${median_of[$peer,$count]}")|"
  done
  echo
done

echo "time to all links, medians (ms), and ratios of the medians (goal: ours/negotiated <= $goal)"
if [ -n "$tool_b" ]; then
  printf '%8s %10s %10s %14s %10s %12s %10s\n' streams ours "ours B" "negotiated C" ours/neg "ours B/neg" "B/ours"
else
  printf '%8s %10s %14s %10s\n' streams ours "negotiated C" ours/neg
fi
for row in "${table[@]}"; do
  IFS='|' read -r -a f <<<"$row"
  if [ -n "$tool_b" ]; then
    printf '%8s %10s %10s %14s %10s %12s %10s\n' "${f[@]}"
  else
    printf '%8s %10s %14s %10s\n' "${f[@]}"
  fi
done
echo "tool A: $tool"
[ -z "$tool_b" ] || echo "tool B: $tool_b"

# Growth between the two largest counts: the time's factor against the links' factor.
read -r -a counts <<<"$COUNTS"
if ((${#counts[@]} >= 2)); then
  a=${counts[-2]} b=${counts[-1]}
  links_factor=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
  gn=$(ratio "${median_of[negotiated C,$b]}" "${median_of[negotiated C,$a]}")
  for tool_name in ours "ours B"; do
    [ -n "${median_of[$tool_name,$b]:-}" ] || continue
    g=$(ratio "${median_of[$tool_name,$b]}" "${median_of[$tool_name,$a]}")
    echo "from $a to $b streams the ports grow ${links_factor}x; the time of $tool_name ${g}x, of negotiated C ${gn}x"
    # The daemon takes longer over each link the more there are, so even the fastest route grows
    # faster than the links: ours may grow like it, with the allowance each size has.
    summary "time growth, $a to $b streams${tool_name#ours}|x|$g|negotiated C|$gn|grow=$links_factor,$goal"
  done
fi

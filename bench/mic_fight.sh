#!/usr/bin/env bash
# The microphone mode beside clients that work against it:
#   fight   bench/link_remover removes every link into the microphone as it appears, for
#           FIGHT seconds (default 5), with one stereo stream linked: the links the tool made
#           per port in that time, and the daemon's CPU time in it
#   storm   STREAMS stereo streams (default 20) whose ports another client (pw-link) linked to
#           the microphone first, so that the daemon refuses each of the tool's links; then
#           the streams end one after another, each taking two links into the microphone with
#           it: the "failed" lines the tool writes in all (the refusals, and the retries)
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
FIGHT=${FIGHT:-5}
STREAMS=${STREAMS:-20}

for p in pw-play pw-link pw-dump jq sox; do
  command -v "$p" >/dev/null || { echo "mic_fight: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/clients.sh" mic_fight
remover=$BUILD/bench/link_remover
build_missing mic_fight "$remover" bench_link_remover
. "$top/bench/common.sh" fight

summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }
daemon=$TOLVANE_SESSION_DAEMON_PID

sox -n -r 8000 -c 2 -b 16 "$work/tone.wav" synth 900 sine 220 vol 0.02
mic_id() { pw-dump | jq --arg mic "$mic" '.[] | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $mic) | .id'; }
mic_inputs() { [ "$(pw-link -i | grep -c "^$mic:input_F[LR]$")" -eq 2 ]; }
mic_gone() { ! pw-link -i | grep -q "^$mic:"; }
play() {
  pw-play --latency 200ms -P "{ node.name=$1 }" "$work/tone.wav" >/dev/null 2>&1 </dev/null &
  players+=("$!")
}
ports_up() { [ "$(pw-link -o | grep -c "^$1:output_F[LR]$")" -eq 2 ]; }
links_into_mic() { pw-link -l | awk -v mic="$mic:input_" 'index($0, mic) == 1 { on = 1; next } /^[^ ]/ { on = 0 } on && /\|<-/ { n++ } END { print n + 0 }'; }
has_links() { [ "$(links_into_mic)" -ge "$1" ]; }

# The fight.
"$tool" fought- >"$work/fight.out" 2>"$work/fight.err" &
client=$!
wait_for 10 mic_inputs || { echo "mic_fight: no microphone" >&2; exit 1; }
play fought-1
wait_for 20 has_links 2 || { echo "mic_fight: the stream was not linked" >&2; exit 1; }
before=$(cpu_ns "$daemon")
"$remover" "$(mic_id)" "$FIGHT" >"$work/fight.links"
after=$(cpu_ns "$daemon")
running "$client" || { echo "mic_fight: the tool ended in the fight" >&2; exit 1; }
per_port=$(awk '{ n += $3; p++ } END { if (p) printf "%.1f", n / p; else print "-" }' "$work/fight.links")
cpu_ms=$(ms_of_ns $((after - before)))
echo "fight of ${FIGHT} s, one stereo stream: links per port $(awk '{ printf "%s%s", sep, $3; sep = ", " }' "$work/fight.links") (mean $per_port), daemon CPU ${cpu_ms} ms"
summary "links per port in a ${FIGHT}-s fight|links|$per_port|-|-|max=8"
summary "daemon CPU in a ${FIGHT}-s fight|ms|$cpu_ms|-|-|max=500"
kill "$client"; wait "$client" 2>/dev/null || true; client=""
for p in "${players[@]}"; do kill "$p" 2>/dev/null; done
players=()
wait_for 10 mic_gone || { echo "mic_fight: the microphone stayed" >&2; exit 1; }

# The storm.
"$tool" storm- >"$work/storm.out" 2>"$work/storm.err" &
client=$!
wait_for 10 mic_inputs || { echo "mic_fight: no microphone" >&2; exit 1; }
kill -STOP "$client"
names=()
for ((i = 1; i <= STREAMS; i++)); do
  names+=("storm-$i")
  play "storm-$i"
done
for name in "${names[@]}"; do
  wait_for 20 ports_up "$name" || { echo "mic_fight: $name did not come up" >&2; exit 1; }
  pw-link "$name:output_FL" "$mic:input_FL"
  pw-link "$name:output_FR" "$mic:input_FR"
done
kill -CONT "$client"
refused=$((STREAMS * 2))
failed() { grep -c -- '-> failed: ' "$work/storm.out" || true; }
failed_at_least() { [ "$(failed)" -ge "$1" ]; }
wait_for 20 failed_at_least "$refused" || { echo "mic_fight: only $(failed) of $refused links were refused" >&2; exit 1; }
for ((i = 0; i < STREAMS; i++)); do
  kill "${players[i]}"
  wait_for 10 grep -qx "Removed: ${names[i]}" "$work/storm.out" || { echo "mic_fight: ${names[i]} was not removed" >&2; exit 1; }
done
# A stream started now is announced after every removal above.
play storm-settle-x
wait_for 20 grep -qx "Added  : storm-settle-x" "$work/storm.out" || true
storm=$(failed)
echo "refusal storm, $STREAMS streams: $refused refusals, then $refused links into the microphone go: $storm \"failed\" lines"
summary "\"failed\" lines in the refusal storm|lines|$storm|-|-|max=$((refused * 2))"

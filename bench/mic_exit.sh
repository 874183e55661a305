#!/usr/bin/env bash
# How soon the microphone mode ends once it is told to, or once its daemon is gone: with one
# stereo stream linked to its microphone, the time from a SIGTERM, and from the daemon's SIGKILL,
# until the client has exited (its output reaches its end). Beside ours, on the same sessions:
#   plain C    bench/plain_client, nested round trips, the tool's earlier design, on libpipewire alone
#   fastest C  bench/fast_client, links made without waiting for each
# Every daemon kill takes a session of its own: this script again, inside tolvane-session, with
# --killed (below). Each figure is the median of RUNS runs; the
# clients take turns within each run. A client that has not exited LIMIT seconds after the
# signal is killed and counted as a hang.
#
#   BUILD=DIR, TOLVANE_BIN=FILE   the programs (see clients.sh)
#   RUNS=N      runs per figure (default 5)
#   LIMIT=S     seconds a client may take to exit (default 5)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
LIMIT=${LIMIT:-5}
target=benchexit-

for p in pw-play pw-link sox; do
  command -v "$p" >/dev/null || { echo "mic_exit: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/clients.sh" mic_exit
. "$top/bench/common.sh" exit

# A run of the parent's (--killed NAME RESULT TONE) plays its tone.
tone=${4:-$work/tone.wav}
[ "${1:-}" = --killed ] || sox -n -r 8000 -c 2 -b 16 "$tone" synth 900 sine 220 vol 0.02
player=""
# A stream for the clients to link, on the session in use.
play() {
  pw-play --latency 200ms -P "{ node.name=${target}1 }" "$tone" >/dev/null 2>&1 </dev/null &
  player=$!
  players+=("$player")
  wait_for 20 sh -c "pw-link -o | grep -q '^${target}1:output_FR'" || { echo "mic_exit: the stream did not come up" >&2; exit 1; }
}

# Starts client $1 (its command line after it) and waits until it has linked the stream.
out=""
start_client() {
  local name=$1; shift
  err="$work/err-${name// /-}"
  exec {out}< <(exec "$@" 2>"$err")
  client=$!
  read_links "$out" 2 20 || { echo "mic_exit: $name did not link the stream: $(cat "$err")" >&2; exit 1; }
}

# Runs "$@" (the signal's sending) and sets elapsed to the microseconds until the client's
# output ended, or to "hang"; ended to how the client ended.
time_exit() {
  local start line rc=0 status=0
  start=$(now_us)
  "$@"
  while IFS= read -r -t "$LIMIT" -u "$out" line; do :; done || rc=$?
  elapsed=$(($(now_us) - start))
  if ((rc > 128)); then
    elapsed=hang
    kill -KILL "$client" 2>/dev/null || true
  fi
  wait "$client" 2>/dev/null || status=$?
  exec {out}<&-
  client=""
  if ((status > 128)); then ended="signal $(kill -l $((status - 128)))"; else ended="status $status"; fi
}

ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

names=(ours "plain C" "fastest C")
command_of() {
  case $1 in
  ours) echo "$tool" "$target" ;;
  "plain C") echo "$plain" "$target" 2 --stay ;;
  "fastest C") echo "$fast" "$target" 2 --stay ;;
  esac
}
declare -A times ends hangs

# A hang has no time: the median is then taken over the runs that ended, and the hangs counted.
record() {
  if [ "$elapsed" = hang ]; then
    hangs[$1]=$((${hangs[$1]:-0} + 1))
  else
    times[$1]="${times[$1]:-} $elapsed"
  fi
  ends[$1]=$ended
}

report() {
  local what=$1 name figure runs
  printf '%-30s %10s  %-14s  %s\n' "$what (median)" "ms" "ended by" "runs, ms"
  for name in "${names[@]}"; do
    figure=-
    # shellcheck disable=SC2086
    [ -z "${times[$name]:-}" ] || figure=$(ms "$(median ${times[$name]})")
    runs=$(for v in ${times[$name]:-}; do printf '%s ' "$(ms "$v")"; done)
    ((${hangs[$name]:-0} == 0)) || runs="$runs(${hangs[$name]} did not exit within $LIMIT s)"
    printf '%-30s %10s  %-14s  %s\n' "$name" "$figure" "${ends[$name]}" "$runs"
    if [ "$name" != ours ]; then
      ours_figure=-
      # shellcheck disable=SC2086
      [ -z "${times[ours]:-}" ] || ours_figure=$(ms "$(median ${times[ours]})")
      ((${hangs[ours]:-0} == 0)) || ours_figure="hang"
      summary "exit after $what|ms|$ours_figure|$name|$figure|"
    fi
  done
}

# One client on this fresh session, and the daemon's SIGKILL: the time and how the client
# ended go to RESULT, its standard error beside it.
if [ "${1:-}" = --killed ]; then
  play
  read -r -a cmd <<<"$(command_of "$2")"
  start_client "$2" "${cmd[@]}"
  time_exit kill -KILL "$TOLVANE_SESSION_DAEMON_PID"
  printf '%s\n%s\n' "$elapsed" "$ended" >"$3"
  cp "$err" "$3.err"
  exit 0
fi

# SIGTERM, all on the one session.
play
for ((run = 0; run < RUNS; run++)); do
  for name in "${names[@]}"; do
    read -r -a cmd <<<"$(command_of "$name")"
    start_client "$name" "${cmd[@]}"
    time_exit kill -TERM "$client"
    record "$name"
  done
done
report "SIGTERM"
echo

# The daemon's SIGKILL, each on a fresh session.
times=() ends=() hangs=()
for ((run = 0; run < RUNS; run++)); do
  for name in "${names[@]}"; do
    result="$work/killed-$run-${name// /-}"
    "$BUILD/tests/tolvane-session" -- "$BASH" "$0" --killed "$name" "$result" "$tone" ||
      { echo "mic_exit: the run of $name on a session of its own failed" >&2; exit 1; }
    { read -r elapsed; read -r ended; } <"$result"
    cp "$result.err" "$work/err-${name// /-}"
    record "$name"
  done
done
report "the daemon's SIGKILL"
# How ours ended matters here: by its own decision, with a failure status and its message.
case ${ends[ours]} in
"status 0" | signal*) echo "ours ended with ${ends[ours]}, not a failure status of its own" ;;
*) grep -q "Connection to the PipeWire daemon lost" "$work/err-ours" ||
  echo "ours did not say that the connection was lost: $(cat "$work/err-ours")" ;;
esac

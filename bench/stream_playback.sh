#!/usr/bin/env bash
# What a stream of the library costs while it plays: examples/play-tone playing a 440 Hz sine
# for SECONDS (60 by default) into the session's null sink, beside pw-cat --playback playing
# the same tone from a file that sox made, one after the other in the same private session:
#   CPU        user + system time of the whole player process, to the microsecond (bench/child_usage)
#   glitches   gaps heard in what pw-record captured from the sink's monitor meanwhile: runs
#              of 48 or more samples (1 ms) below 1% of full scale inside the tone, which a
#              sine of half of full scale never has. An xrun of the player leaves the sink
#              a cycle of silence, so this counts the xruns that reached the sound.
# pw-cat asks for 100 ms of latency by default, which makes the graph's cycle longer and the
# player wake less often; it is measured that way and with the 1024 frames of the default
# cycle, which is what play-tone gets.
#
#   BUILD=DIR       build directory (default: <top>/build); play-tone and child_usage are built
#                   there if missing
#   SECONDS_PLAYED=S  seconds of tone (default 60)
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SECONDS_PLAYED:-60}

for p in pw-cat pw-record pw-link sox; do
  command -v "$p" >/dev/null || { echo "stream_playback: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/build.sh"
tone=$BUILD/examples/play-tone
usage=$BUILD/bench/child_usage
build_missing stream_playback "$tone" example_play_tone "$usage" bench_child_usage
. "$top/bench/common.sh" stream

sox -q -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth "$seconds" sine 440 vol 0.5

recorder_linked() { [ "$(pw-link -l | grep -c "|<- test-sink:monitor_")" -ge 2 ]; }

# Gaps inside the sounding part of a recording's left channel (see above).
glitches() {
  sox "$1" -t dat - remix 1 | awk '
    /^;/ { next }
    { x = $2 < 0 ? -$2 : $2 }
    x > 0.05 { if (started && quiet >= 48) gaps++; started = 1; quiet = 0; next }
    x < 0.01 { quiet++ }
    END { print gaps + 0 }'
}

declare -A cpu_ms gaps
# Plays with one player while pw-record listens to the sink's monitor.
measure() {
  local name=$1; shift
  local rec="$work/$name.wav"
  pw-record --target test-sink -P '{ stream.capture.sink = true }' "$rec" &
  client=$!
  wait_for 10 recorder_linked || { echo "stream_playback: the recorder was not linked" >&2; exit 1; }
  "$usage" "$work/$name.usage" "$@" >/dev/null 2>"$work/$name.err" </dev/null ||
    { echo "stream_playback: $name failed: $(cat "$work/$name.err")" >&2; exit 1; }
  sleep 0.2 # the recorder takes the sink's last cycle
  kill -INT "$client"
  wait "$client" || true
  client=""
  cpu_ms[$name]=$(awk '{ printf "%.3f", ($1 + $2) / 1000 }' "$work/$name.usage")
  gaps[$name]=$(glitches "$rec")
  printf '%-24s CPU %10s ms over %s s, %s glitches\n' "$name" "${cpu_ms[$name]}" "$seconds" "${gaps[$name]}"
}

measure play-tone "$tone" 440 "$seconds" test-sink
measure "pw-cat 1024" pw-cat --playback --latency 1024 --target test-sink "$work/tone.wav"
measure "pw-cat 100ms" pw-cat --playback --target test-sink "$work/tone.wav"

if [ -n "${BENCH_SUMMARY:-}" ]; then
  for peer in "pw-cat 1024" "pw-cat 100ms"; do
    echo "CPU of ${seconds} s playback|ms|${cpu_ms[play-tone]}|$peer|${cpu_ms[$peer]}|" >>"$BENCH_SUMMARY"
  done
  echo "glitches in ${seconds} s playback|  |${gaps[play-tone]}|pw-cat 1024|${gaps[pw-cat 1024]}|=0" >>"$BENCH_SUMMARY"
fi

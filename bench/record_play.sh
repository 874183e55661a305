#!/usr/bin/env bash
# What recording and playing cost, our programs beside the daemon's own tools, all at the same
# quantum (forced in the session's settings, and asked for by each stream through
# PIPEWIRE_LATENCY), SECONDS_RUN seconds each, taking turns within each run:
#   recording a sink (its monitor) while a tone plays into it:
#     ours        TOLVANE_RECORD_CMD <sink> <seconds> <file.wav>
#     pw-record   pw-record --target <sink> with stream.capture.sink, stopped (SIGINT) once it
#                 has run as long as ours took in the same run
#   recording one application's stream alone:
#     ours        TOLVANE_APP_RECORD_CMD <node.name> <seconds> <file.wav> (skipped if missing)
#     plain C     bench/peers/app-record, the same on libpipewire alone
#   playing a 440 Hz tone into the sink:
#     ours        TOLVANE_PLAY_CMD 440 <seconds> <sink>
#     pw-cat      pw-cat --playback of the same tone, made by sox
# Figures: CPU time (user + system) and peak RSS as the kernel counted them (bench/child_usage),
# and the peak PSS (each shared page divided among the processes mapping it) of samples of
# smaps_rollup every 50 ms. Each is the median of RUNS runs. A recording's frames are printed
# beside it: the figures compare like with like only if they are near each other.
#
#   BUILD=DIR     build directory (default: <top>/build); the programs are built there if missing
#   TOLVANE_RECORD_CMD=FILE      default $BUILD/examples/record-wav
#   TOLVANE_APP_RECORD_CMD=FILE  default $BUILD/examples/app-record
#   TOLVANE_PLAY_CMD=FILE        default $BUILD/examples/play-tone
#   SECONDS_RUN=10  seconds recorded or played
#   QUANTUM=1024    frames per cycle at 48 kHz
#   RUNS=3
#   BENCH_SUMMARY=FILE  also append summary lines there (format: see run-all.sh)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SECONDS_RUN:-10}
quantum=${QUANTUM:-1024}
RUNS=${RUNS:-3}

for p in pw-cat pw-record pw-link pw-metadata sox; do
  command -v "$p" >/dev/null || { echo "record_play: '$p' is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
. "$top/bench/build.sh"
record=${TOLVANE_RECORD_CMD:-$BUILD/examples/record-wav}
app_record=${TOLVANE_APP_RECORD_CMD:-$BUILD/examples/app-record}
play=${TOLVANE_PLAY_CMD:-$BUILD/examples/play-tone}
plain_app_record=$BUILD/bench/peers/app-record
usage=$BUILD/bench/child_usage
own=()
[ -n "${TOLVANE_RECORD_CMD:-}" ] || own+=("$record" example_record_wav)
[ -n "${TOLVANE_PLAY_CMD:-}" ] || own+=("$play" example_play_tone)
build_missing record_play "$plain_app_record" bench_peer_app_record "$usage" bench_child_usage "${own[@]}"
. "$top/bench/common.sh" record "$@"

sink=test-sink
source_stream=bench-record-source
export PIPEWIRE_LATENCY=$quantum/48000
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null

sox -q -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth "$seconds" sine 440 vol 0.5
# The tone recorded, for as long as every run could take.
sox -q -n -r 48000 -c 2 -b 16 "$work/long.wav" synth $((seconds * RUNS * 8 + 60)) sine 220 vol 0.5
pw-play --target "$sink" -P "{ node.name=$source_stream }" "$work/long.wav" >/dev/null 2>&1 </dev/null &
players+=("$!")
source_linked() { [ "$(pw-link -l | grep -c "|<- $source_stream:output_")" -ge 2 ]; }
wait_for 10 source_linked || { echo "record_play: the tone was not linked to $sink" >&2; exit 1; }

rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }

# Runs a command under child_usage, sampling its PSS, and stopping it with SIGINT after $2
# microseconds unless $2 is 0; sets cpu_us, rss_kb, pss_kb and wall_us.
measure() {
  local name=$1 stop_us=$2 cu pid="" start pss rc=0; shift 2
  start=$(now_us)
  "$usage" "$work/usage" "$@" >/dev/null 2>"$work/err" </dev/null &
  cu=$!
  client=$cu
  pss_kb=0
  while [ -d "/proc/$cu" ] && [ "$(awk '{ print $3 }' "/proc/$cu/stat" 2>/dev/null)" != Z ]; do
    [ -n "$pid" ] || pid=$(awk '{ print $1 }' "/proc/$cu/task/$cu/children" 2>/dev/null || true)
    if [ -n "$pid" ]; then
      pss=$(rollup_kb "$pid" Pss || true)
      ((${pss:-0} <= pss_kb)) || pss_kb=$pss
      if ((stop_us > 0 && $(now_us) - start >= stop_us)); then
        kill -INT "$pid" 2>/dev/null || true
        stop_us=0
      fi
    fi
    sleep 0.05
  done
  wait "$cu" || rc=$?
  client=""
  wall_us=$(($(now_us) - start))
  # pw-record ends on SIGINT with its status; the others must succeed.
  if ((rc != 0)) && [ "$name" != pw-record ]; then
    echo "record_play: $name failed ($rc): $(head -c 500 "$work/err")" >&2
    exit 1
  fi
  local user sys
  read -r user sys rss_kb <"$work/usage"
  cpu_us=$((user + sys))
}

frames() { sox --i -s "$1" 2>/dev/null || echo "-"; }

declare -A cpus rsss psss frame_counts
record_one() {
  local who=$1 file=$work/rec.wav
  rm -f "$file"
  case $who in
  "ours record") measure "$who" 0 "$record" "$sink" "$seconds" "$file"; ours_wall=$wall_us ;;
  pw-record) measure "$who" "${ours_wall:-$((seconds * 1000000))}" pw-record --target "$sink" \
    -P '{ stream.capture.sink = true }' --latency "$quantum" --rate 48000 --channels 2 --format s16 "$file" ;;
  "ours app-record") measure "$who" 0 "$app_record" "$source_stream" "$seconds" "$file" ;;
  "plain C app-record") measure "$who" 0 "$plain_app_record" "$source_stream" "$seconds" "$file" ;;
  "ours play") measure "$who" 0 "$play" 440 "$seconds" "$sink" ;;
  pw-cat) measure "$who" 0 pw-cat --playback --target "$sink" --latency "$quantum" "$work/tone.wav" ;;
  esac
  cpus[$who]+=" $cpu_us" rsss[$who]+=" $rss_kb" psss[$who]+=" $pss_kb"
  case $who in *play | pw-cat) ;; *) frame_counts[$who]+=" $(frames "$file")" ;; esac
}

if [ -x "$app_record" ]; then
  groups=("ours record|pw-record" "ours app-record|plain C app-record" "ours play|pw-cat")
else
  groups=("ours record|pw-record" "plain C app-record" "ours play|pw-cat")
  echo "record_play: no $app_record; the plain C app-record alone"
fi

ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
med() { local v; read -r -a v <<<"$1"; median "${v[@]}"; }
summary() { [ -z "${BENCH_SUMMARY:-}" ] || echo "$1" >>"$BENCH_SUMMARY"; }

echo "$seconds s each at a quantum of $quantum, medians of $RUNS runs"
printf '%-20s %10s %12s %12s  %s\n' "" "CPU ms" "peak RSS MB" "peak PSS MB" "frames recorded"
for group in "${groups[@]}"; do
  IFS='|' read -r -a members <<<"$group"
  for ((run = 0; run < RUNS; run++)); do
    # ours record goes first in each run: pw-record runs as long as it did.
    for ((j = 0; j < ${#members[@]}; j++)); do
      if [ "${members[0]}" = "ours record" ]; then who=${members[j]}; else who=${members[(j + run) % ${#members[@]}]}; fi
      record_one "$who"
    done
  done
  for who in "${members[@]}"; do
    printf '%-20s %10s %12s %12s  %s\n' "$who" "$(ms "$(med "${cpus[$who]}")")" "$(mb "$(med "${rsss[$who]}")")" \
      "$(mb "$(med "${psss[$who]}")")" "${frame_counts[$who]:-}"
  done
  if ((${#members[@]} == 2)); then
    a=${members[0]} b=${members[1]}
    summary "CPU of $seconds s, $a|ms|$(ms "$(med "${cpus[$a]}")")|$b|$(ms "$(med "${cpus[$b]}")")|"
    summary "peak RSS of $seconds s, $a|MB|$(mb "$(med "${rsss[$a]}")")|$b|$(mb "$(med "${rsss[$b]}")")|"
    summary "peak PSS of $seconds s, $a|MB|$(mb "$(med "${psss[$a]}")")|$b|$(mb "$(med "${psss[$b]}")")|"
  fi
done
echo "ours: $record, $app_record, $play"

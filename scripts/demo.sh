#!/usr/bin/env bash
# Builds the tool and shows it at work.
#
# Where a PipeWire daemon is reachable, it runs against that session: it lists the playback
# streams and, given a target (scripts/demo.sh TARGET), runs the microphone mode on it until
# Ctrl-C. Where none is, it runs itself again inside a private session of its own
# (tolvane-session), with two sample players, lists them, routes one into the virtual
# microphone, records a moment from the microphone and says what it heard; the session ends
# with it, and takes the players along.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
tool="$build/tolvane"
if [ -z "${TOLVANE_SESSION_DIR:-}" ]; then
  # Outside a private session: build, and use the running daemon or start a session.
  "$top/scripts/install-deps.sh"
  # A new folder is configured for the tool and the session alone, which keeps this quick,
  # with the gcc preset's compilers so that the suite's configure later keeps the folder; one
  # configured before (scripts/test.sh configures build/ for the suite) keeps its settings.
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" >/dev/null
  else
    cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCHMARKS=OFF >/dev/null
  fi
  cmake --build "$build" --target tolvane_tool tolvane_session -j "$(nproc)" >/dev/null

  if [ -n "${XDG_RUNTIME_DIR:-}" ] && timeout 3 pw-cli info 0 >/dev/null 2>&1; then
    echo "# PipeWire is running here: the playback streams of your session"
    echo "\$ tolvane --list-targets"
    "$tool" --list-targets
    if [ $# -gt 0 ]; then
      echo "\$ tolvane $1    (Ctrl-C ends it and removes the microphone)"
      exec "$tool" "$1"
    fi
    echo "# To route one into the virtual microphone \"tolvane-rurozez\": $tool <part of its node.name>"
    exit 0
  fi
  echo "# No PipeWire daemon is reachable: starting a private session"
  exec "$build/tests/tolvane-session" -- "$0" "$@"
fi

work=$TOLVANE_SESSION_DIR/demo
mkdir "$work"
echo "# In the private session in $TOLVANE_SESSION_DIR"

sox -q -n -r 48000 -c 2 "$work/violin.wav" synth 30 sine 440 vol 0.5
sox -q -n -r 48000 -c 2 "$work/flute.wav" synth 30 sine 1200 vol 0.5
pw-play --properties '{ node.name = "demo-violin" application.name = "Violin" }' "$work/violin.wav" &
pw-play --properties '{ node.name = "demo-flute" application.name = "Flute" }' "$work/flute.wav" &
# A first run on a new machine can take seconds before the players are up.
playing=""
for _ in $(seq 1 400); do
  [ "$(pw-link -o | grep -c '^demo-')" -ge 4 ] && playing=1 && break
  sleep 0.05
done
[ -n "$playing" ] || { echo "# The players did not start within 20 s" >&2; exit 1; }

echo "# Two players: Violin plays 440 Hz, Flute plays 1200 Hz"
echo "\$ tolvane --list-targets"
"$tool" --list-targets

echo "\$ tolvane demo-violin"
"$tool" demo-violin >"$work/tool.out" 2>&1 &
tool_pid=$!
for _ in $(seq 1 400); do
  [ "$(grep -c '^Link   : .* -> [0-9]*$' "$work/tool.out" || true)" -ge 2 ] && break
  sleep 0.05
done
cat "$work/tool.out"

echo "# Recording one second from the virtual microphone"
timeout 1.5 pw-record --target tolvane-rurozez --rate 48000 --channels 2 "$work/heard.wav" || true
# How loud each player's tone is on one channel of the recording: a narrow band-pass around
# the tone, then its RMS level (a full-scale sine at volume 0.5 gives 0.35).
level() { sox "$work/heard.wav" -n trim 0.3 remix "$1" sinc -t 20 "$2" stat 2>&1 | awk '/RMS     amplitude/ { print $3 }'; }
verdict=0
for ch in 1 2; do
  side=$([ "$ch" = 1 ] && echo left || echo right)
  violin=$(level "$ch" 400-480)
  flute=$(level "$ch" 1150-1250)
  echo "# $side channel: the Violin's 440 Hz at RMS ${violin:-?}, the Flute's 1200 Hz at RMS ${flute:-?}"
  awk -v v="${violin:-0}" -v f="${flute:-1}" 'BEGIN { exit !(v > 0.1 && f < 0.01) }' || verdict=1
done
if [ "$verdict" = 0 ]; then
  echo "# The microphone carries the Violin on both channels, and nothing of the Flute."
else
  echo "# That is not just the Violin; something is wrong."
  exit 1
fi
kill "$tool_pid"
wait "$tool_pid" 2>/dev/null || true
echo "# Stopped the tool: the microphone and its links are gone with its connection"

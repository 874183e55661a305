# shellcheck shell=bash
# Sourced by the benchmark scripts of the microphone mode, with $top set and before common.sh:
#   . "$top/bench/clients.sh" NAME
# It names the clients they compare, builds them with cmake when they are missing, and offers
# the readings of a running client and the streams to link.
#
#   BUILD=DIR          build directory of the bench programs (default: <top>/build)
#   TOLVANE_BIN=FILE   the tool to measure (default: $BUILD/tolvane), e.g. another commit's build
#   TOLVANE_BIN_B=FILE a second tool, measured beside the first in the same run ("ours B"), e.g.
#                      a build of a change against one of main; or BUILD_B=DIR for $BUILD_B/tolvane
#
#   ours          the tool, `tolvane TARGET`
#   ours B        the second tool, when one is given ($tool_b, empty otherwise)
#   plain C       bench/plain_client: nested round trips, the tool's earlier design, on libpipewire alone
#   fastest C     bench/fast_client: reads the announcements and links without waiting for each
#   negotiated C  bench/negotiated_client: the same, but a link counts once it is paused or active
BUILD=${BUILD:-$top/build}
tool=${TOLVANE_BIN:-$BUILD/tolvane}
tool_b=${TOLVANE_BIN_B:-${BUILD_B:+$BUILD_B/tolvane}}
plain=$BUILD/bench/plain_client
fast=$BUILD/bench/fast_client
negotiated=$BUILD/bench/negotiated_client
filler=$BUILD/bench/graph_filler
mic=tolvane-rurozez

if [ ! -x "$plain" ] || [ ! -x "$fast" ] || [ ! -x "$negotiated" ] || [ ! -x "$filler" ] ||
  { [ -z "${TOLVANE_BIN:-}" ] && [ ! -x "$tool" ]; }; then
  echo "$1: building in $BUILD" >&2
  cmake -S "$top" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j6 --target tolvane_tool bench_plain_client bench_fast_client bench_negotiated_client \
    bench_graph_filler >/dev/null
fi
[ -x "$tool" ] || { echo "$1: no tool at $tool" >&2; exit 1; }
if [ -n "$tool_b" ]; then
  tool_b=$(realpath "$tool_b")
  [ -x "$tool_b" ] || { echo "$1: no second tool at $tool_b" >&2; exit 1; }
fi

# /proc readings of a process: CPU ticks (user+sys), context switches, a field of its status
# in kB (VmHWM is the peak resident set, VmRSS the current one, RssAnon its own part).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$1/status"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# Whether process $1 still runs (an ended child stays a zombie until it is waited for).
running() { [ -r "/proc/$1/stat" ] && [ "$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Reads from fd $1 until $2 complete link lines have come, for at most $3 seconds without a
# line; fails if they do not come. A line may be written in two halves with other lines
# between them: the openings are counted and the numbers that end them. A "... -> failed: ..."
# line (a link the daemon would not negotiate, or one not requested) also ends its port's wait;
# links_failed says how many of the lines were such.
links_failed=0
read_links() {
  local fd=$1 want=$2 limit=$3 done_links=0 opened=0 line rest
  links_failed=0
  while ((done_links < want)); do
    IFS= read -r -t "$limit" -u "$fd" line || return 1
    rest=$line
    while [[ $rest == *"Link   : "* ]]; do
      opened=$((opened + 1))
      rest=${rest#*"Link   : "}
    done
    if [[ $line =~ \ -\>\ [0-9]+$ ]] || { ((opened > done_links)) && [[ $line =~ ^[0-9]+$ ]]; }; then
      done_links=$((done_links + 1))
    elif [[ $line == "Link   : "*" -> failed: "* ]]; then
      done_links=$((done_links + 1)) links_failed=$((links_failed + 1))
    fi
  done
}

# Waits until process $1 has neither used CPU nor been woken for $2 tenths of a second in a row,
# sampling every tenth, for at most $3 seconds. Fails if it ends or does not settle; stops it
# and fails with status 2 should its resident set pass $4 kB on the way. With a fifth argument
# "cpu" only its CPU time counts, for a process that wakes on timers of its own. Needs common.sh.
settle() {
  local pid=$1 quiet=$2 deadline=$(($(now_us) + $3 * 1000000)) cap=$4 still=0 prev="" now rss
  while ((still < quiet)); do
    running "$pid" || return 1
    (($(now_us) < deadline)) || return 1
    rss=$(status_kb "$pid" VmRSS 2>/dev/null || true)
    if ((${rss:-0} > cap)); then
      kill "$pid" 2>/dev/null
      return 2
    fi
    now=$(cpu_ticks "$pid" 2>/dev/null)
    [ "${5:-}" = cpu ] || now="$now $(switches "$pid" 2>/dev/null)"
    if [ "$now" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    prev=$now
    sleep 0.1
  done
}

# Starts stereo streams named PREFIX1, PREFIX2 ... playing file $3 until $2 play, each linked to
# a sink by the session manager; fails if they do not come up. A sink's input mixes at most 128
# links, so every 120 streams get a null sink of their own beyond the session's; and they start
# 25 at a time, since the daemon drops clients that crowd in at once. Needs common.sh.
stream_sinks=0
streams_up() { [ "$(pw-link -o | grep -c "^$1")" -eq "$2" ]; }
streams_in_sinks() { [ "$(pw-link -l | grep -c "|<- $1")" -eq "$2" ]; }
play_streams() {
  local prefix=$1 want=$2 tone=$3 n sink to
  while [ "${#players[@]}" -lt "$want" ]; do
    n=$((${#players[@]} + 1)) sink=$((${#players[@]} / 120))
    if ((sink > stream_sinks)); then
      pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=benchsink-$sink \
        media.class=Audio/Sink audio.channels=2 audio.position=\"FL,FR\" object.linger=true }" >/dev/null
      wait_for 10 sh -c "pw-link -i | grep -q '^benchsink-$sink:playback_FR'" ||
        { echo "no sink benchsink-$sink" >&2; exit 1; }
      stream_sinks=$sink
    fi
    to=()
    ((sink == 0)) || to=("--target=benchsink-$sink")
    pw-play "${to[@]}" --latency 200ms -P "{ node.name=$prefix$n }" "$tone" >/dev/null 2>&1 </dev/null &
    players+=("$!")
    if ((n % 25 == 0 || n == want)); then
      wait_for 20 streams_up "$prefix" $((n * 2)) || { echo "the streams did not come up" >&2; exit 1; }
    fi
  done
  wait_for 20 streams_in_sinks "$prefix" $((want * 2)) || { echo "the streams were not linked to the sinks" >&2; exit 1; }
}

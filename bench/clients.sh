# shellcheck shell=bash
# Sourced by the benchmark scripts of the microphone mode, with $top set and before common.sh:
#   . "$top/bench/clients.sh" NAME
# It names the clients they compare, builds them when they are missing (build.sh), and offers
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
. "$top/bench/build.sh"
tool=${TOLVANE_BIN:-$BUILD/tolvane}
tool_b=${TOLVANE_BIN_B:-${BUILD_B:+$BUILD_B/tolvane}}
plain=$BUILD/bench/plain_client
fast=$BUILD/bench/fast_client
negotiated=$BUILD/bench/negotiated_client
filler=$BUILD/bench/graph_filler
mic=tolvane-rurozez

own_tool=("$tool" tolvane_tool)
[ -z "${TOLVANE_BIN:-}" ] || own_tool=()
build_missing "$1" "$plain" bench_plain_client "$fast" bench_fast_client "$negotiated" bench_negotiated_client \
  "$filler" bench_graph_filler "${own_tool[@]}"
[ -x "$tool" ] || { echo "$1: no tool at $tool" >&2; exit 1; }
if [ -n "$tool_b" ]; then
  tool_b=$(realpath "$tool_b")
  [ -x "$tool_b" ] || { echo "$1: no second tool at $tool_b" >&2; exit 1; }
fi

# /proc readings of a process, of all its threads. cpu_ns: its time on a CPU in nanoseconds
# (the first field of each thread's schedstat; /proc/PID/stat counts in clock ticks of 10 ms);
# ms_of_ns turns such a figure into milliseconds. switches: its context switches.
cpu_ns() {
  local f t n=0
  for f in /proc/"$1"/task/*/schedstat; do read -r t _ 2>/dev/null <"$f" && n=$((n + t)); done
  echo "$n"
}
ms_of_ns() { awk -v ns="$1" 'BEGIN { if (ns ~ /^[0-9.]+$/) printf "%.3f", ns / 1e6; else print ns }'; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# Its memory in kB: rollup_kb gives a field of its smaps_rollup (Rss the resident set, Pss its
# proportional share, each shared page divided among the processes that map it, Anonymous the
# resident part that is its own); peak_kb its peak resident set (VmHWM).
rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }
peak_kb() { awk '$1 == "VmHWM:" { print $2 }' "/proc/$1/status"; }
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

# Waits until process $1 has neither used 1 ms of CPU nor been woken in each of $2 tenths of a
# second in a row, sampling every tenth, for at most $3 seconds. Fails if it ends or does not
# settle; stops it and fails with status 2 should its resident set pass $4 kB on the way. With a
# fifth argument "cpu" only its CPU time counts, for a process that wakes on timers of its own.
# Needs common.sh.
settle() {
  local pid=$1 quiet=$2 deadline=$(($(now_us) + $3 * 1000000)) cap=$4 still=0 rss
  local cpu prev_cpu="" woke prev_woke=""
  while ((still < quiet)); do
    running "$pid" || return 1
    (($(now_us) < deadline)) || return 1
    rss=$(rollup_kb "$pid" Rss 2>/dev/null || true)
    if ((${rss:-0} > cap)); then
      kill "$pid" 2>/dev/null
      return 2
    fi
    cpu=$(cpu_ns "$pid") woke=0
    [ "${5:-}" = cpu ] || woke=$(switches "$pid")
    if [ -n "$prev_cpu" ] && ((cpu - prev_cpu < 1000000 && woke == prev_woke)); then
      still=$((still + 1))
    else
      still=0
    fi
    prev_cpu=$cpu prev_woke=$woke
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

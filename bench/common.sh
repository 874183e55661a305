# Sourced by the benchmark scripts, with $top set, a short name for the run and the script's
# arguments:
#   . "$top/bench/common.sh" links "$@"
# Outside a private session it runs the script again inside one of its own (tolvane-session,
# built if it is missing: see build.sh), which ends with it however it ends, and everything the
# script left running with it. Inside, it gives the run a work folder in the session's folder
# and on exit ends every player in "players" and the client in "client" that the script
# started. It also offers a microsecond clock, a median and a bounded wait.

if [ -z "${TOLVANE_SESSION_DIR:-}" ]; then
  . "$top/bench/build.sh"
  session_program=$BUILD/tests/tolvane-session
  build_missing "$1" "$session_program" tolvane_session
  shift
  exec "$session_program" -- "$BASH" "$0" "$@"
fi

work=$(mktemp -d "$TOLVANE_SESSION_DIR/bench-$1.XXXXXX")
players=()
client=""
cleanup() {
  set +e
  [ -n "$client" ] && kill "$client" 2>/dev/null
  for p in "${players[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }

# The median of numbers, printed in full (awk's default would round a large one to 6 digits).
median() { printf '%s\n' "$@" | sort -n | awk -v OFMT=%.17g '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs a command until it succeeds, for at most $1 seconds.
wait_for() {
  local deadline=$(($(now_us) + $1 * 1000000)); shift
  until "$@" >/dev/null 2>&1; do
    (($(now_us) < deadline)) || return 1
    sleep 0.01
  done
}

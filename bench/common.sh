# Sourced by the benchmark scripts, with $top set and a short name for the run:
#   . "$top/bench/common.sh" links
# It gives the run a work folder and a private session of its own, and on exit ends every
# player in "players" and the client in "client" that the script started, then the session.
# It also offers a microsecond clock and a bounded wait.

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench-$1.XXXXXX")
players=()
client=""
cleanup() {
  set +e
  [ -n "$client" ] && kill "$client" 2>/dev/null
  for p in "${players[@]}"; do kill "$p" 2>/dev/null; done
  stop_owned_session
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The session ends with this script however it ends (scripts/owned-session.sh).
. "$top/scripts/owned-session.sh"
start_owned_session "$work/session"

now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }

# Runs a command until it succeeds, for at most $1 seconds.
wait_for() {
  local deadline=$(($(now_us) + $1 * 1000000)); shift
  until "$@" >/dev/null 2>&1; do
    (($(now_us) < deadline)) || return 1
    sleep 0.01
  done
}

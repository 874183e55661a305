# Sourced by shell scripts that need a private PipeWire session for as long as they run:
#
#   . "$top/scripts/owned-session.sh"
#   start_owned_session DIR      # starts it and exports its environment into this shell
#   some-player {owned_session_fd}>&-  &   # background commands must not hold the pipe
#   stop_owned_session           # ends it now (else it ends when this shell ends)
#
# The session's supervisor (scripts/private-session.sh run) reads a pipe that only this shell
# writes to; when this shell ends, however it ends, the pipe closes and the session goes
# with it. A background command holds the pipe while it runs unless it closes the descriptor
# in $owned_session_fd, as above; the supervisor also watches this shell's pid, so the
# session ends within a second of the shell even then.

owned_session_fd=""
owned_session_pid=""

start_owned_session() {
  local dir=$1 line exports="" ready=""
  local script
  script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-session.sh"
  coproc OWNED_SESSION { SESSION_OWNER_PID=$$ exec "$script" run "$dir"; }
  owned_session_pid=$OWNED_SESSION_PID
  local out=${OWNED_SESSION[0]}
  owned_session_fd=${OWNED_SESSION[1]}
  while IFS= read -r line <&"$out"; do
    if [ "$line" = "# ready" ]; then
      ready=1
      break
    fi
    exports+="$line"$'\n'
  done
  if [ -z "$ready" ]; then
    stop_owned_session
    echo "owned-session: the private session in $dir did not start" >&2
    return 1
  fi
  eval "$exports"
}

stop_owned_session() {
  [ -n "$owned_session_fd" ] && exec {owned_session_fd}>&-
  [ -n "$owned_session_pid" ] && wait "$owned_session_pid" 2>/dev/null
  owned_session_fd=""
  owned_session_pid=""
  return 0
}

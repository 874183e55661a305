#!/usr/bin/env bash
# A private PipeWire session in its own runtime directory: a session bus, the daemon, the
# session manager, the pulse server (when pipewire-pulse is installed, as on a desktop) and
# one null sink, so programs have somewhere to play to.
#
#   private-session.sh run DIR     for programs: starts it, prints the environment to use it
#                                  (shell exports) and a line "# ready", then keeps it until
#                                  its standard input reaches end of file and ends it then.
#                                  The caller holds the writing end of a pipe to it, so the
#                                  session ends with the caller however the caller ends.
#   private-session.sh start DIR   by hand: starts it in the background, prints the exports
#   private-session.sh stop DIR    ends exactly the processes that "start DIR" started
#   private-session.sh env DIR     prints the exports again
#
# One supervising shell starts the daemons as its children with a parent-death signal, so
# they end with it even when it is killed; on end of input, SIGTERM, SIGINT or SIGHUP it ends
# them itself. With SESSION_REMOVE_DIR=1 it also removes DIR when it ends. With
# SESSION_OWNER_PID=PID "run" also ends once that process is gone, for a shell whose
# background commands may hold the pipe open.
#
# DIR/run becomes XDG_RUNTIME_DIR (mode 700), DIR/state the session manager's state folder and
# DIR/config its configuration (scripts/wireplumber-config.sh: no hardware monitors, no
# bluetooth, no logind, so it needs no login session). Pulse clients (paplay, parec, pactl)
# reach the pulse server at DIR/run/pulse/native, which the exports name, with a cookie file
# of the session's own. Nothing outside DIR is touched, so it
# runs beside a desktop's own session and in containers. The sink is named "test-sink" unless
# SESSION_SINK says otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 run|start|stop|env DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The session removes what it puts in its folder (and, asked to, the folder itself), so the
# folder must be new, empty or one it made before.
if [ "$dir" = / ] || { [ ! -e "$dir/.tolvane-session" ] && [ -n "$(ls -A "$dir")" ]; }; then
  echo "private-session: $dir is neither empty nor a session's folder; give a new or empty one" >&2
  exit 2
fi
touch "$dir/.tolvane-session"
run="$dir/run"
sink=${SESSION_SINK:-test-sink}

print_env() {
  echo "export XDG_RUNTIME_DIR='$run'"
  echo "export DBUS_SESSION_BUS_ADDRESS='unix:path=$run/bus'"
  echo "export PULSE_SERVER='unix:$run/pulse/native'"
  echo "export PULSE_COOKIE='$run/pulse/cookie'"
  echo "unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR"
}

need() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null 2>&1 || {
      echo "private-session: '$p' is missing; install it with scripts/install-deps.sh (on Debian the packages pipewire, pipewire-bin, wireplumber, dbus-daemon, util-linux)" >&2
      exit 1
    }
  done
}

# Whether the process in a pid file runs and is this session's: its environment names the
# session's runtime folder or its command line names DIR (a pid can be reused).
alive() {
  [ -f "$1" ] || return 1
  local pid
  pid=$(cat "$1")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$run" ||
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$dir"
}

# Ends the process in a pid file: SIGTERM, and SIGKILL if it is still there after 2.5 s.
stop_one() {
  local pidfile=$1
  if alive "$pidfile"; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# Waits until a command succeeds, for at most $1 tenths of a second.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq 1 "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts a daemon as a child of this shell that gets SIGKILL when this shell ends.
spawn() {
  local name=$1; shift
  setpriv --pdeathsig KILL "$@" >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
}

sleeper=""
finish() {
  local status=$?
  set +e
  trap '' TERM INT HUP
  stop_one "$dir/pipewire-pulse.pid"
  stop_one "$dir/wireplumber.pid"
  stop_one "$dir/pipewire.pid"
  stop_one "$dir/dbus.pid"
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  wait 2>/dev/null
  rm -f "$dir/supervisor.pid"
  # A session that failed to start keeps its logs for whoever reads why.
  [ "$status" = 0 ] && [ "${SESSION_REMOVE_DIR:-0}" = 1 ] && rm -rf "$dir"
}

# Gives up on starting, with the end of the log of the process that failed.
fail() {
  echo "private-session: $2; the end of $dir/$1.log:" >&2
  tail -n 20 "$dir/$1.log" >&2 2>/dev/null
  exit 1
}

# Runs the session in this shell until its input ends ($1 = input) or a signal ($1 = signal).
supervise() {
  local until=$1
  need dbus-daemon pipewire wireplumber pw-cli setpriv
  echo $$ >"$dir/supervisor.pid"
  trap finish EXIT
  trap 'exit 0' TERM INT HUP
  rm -rf "$run" "$dir/config"
  mkdir -p -m 700 "$run"
  export XDG_RUNTIME_DIR="$run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
  unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
  export PULSE_SERVER="unix:$run/pulse/native" PULSE_COOKIE="$run/pulse/cookie"
  # The session manager restores volumes and routes it saved in earlier sessions; a state
  # folder of the session's own keeps it from those of the user and of other sessions.
  export XDG_STATE_HOME="$dir/state"
  mkdir -p "$XDG_STATE_HOME"
  "$here/wireplumber-config.sh" "$dir/config"

  spawn dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  wait_for 100 test -S "$run/bus" || fail dbus "dbus-daemon did not start"
  spawn pipewire pipewire
  wait_for 100 test -S "$run/pipewire-0" || fail pipewire "pipewire did not start"
  XDG_CONFIG_HOME="$dir/config" spawn wireplumber wireplumber
  # The session manager publishes the "default" metadata once it is up.
  wait_for 100 sh -c 'timeout 2 pw-cli ls Metadata | grep -q "metadata.name = \"default\""' ||
    fail wireplumber "wireplumber did not publish the default metadata"
  if command -v pipewire-pulse >/dev/null 2>&1; then
    spawn pipewire-pulse pipewire-pulse
    # It answers a client once its modules are loaded; without pactl the socket must do.
    if command -v pactl >/dev/null 2>&1; then
      wait_for 100 timeout 2 pactl info || fail pipewire-pulse "pipewire-pulse did not answer pactl info"
    else
      wait_for 100 test -S "$run/pulse/native" || fail pipewire-pulse "pipewire-pulse did not start"
    fi
  fi
  timeout 10 pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$sink node.description=$sink media.class=Audio/Sink audio.position=[FL FR] object.linger=true monitor.channel-volumes=true }" >/dev/null
  wait_for 100 sh -c "pw-cli ls Port | grep -q 'port.alias = \"$sink:playback_FR\"'" ||
    fail wireplumber "the null sink got no ports"
  print_env
  echo "# ready"
  # Nothing more is written: whoever reads the exports up to end of file gets it now.
  exec >>"$dir/supervisor.log"
  if [ "$until" = input ]; then
    local owner=${SESSION_OWNER_PID:-} status
    while :; do
      status=0
      read -r -t 1 _ || status=$?
      [ "$status" = 0 ] && continue
      # Above 128: the wait timed out, and the input is still open.
      [ "$status" -gt 128 ] || break
      [ -z "$owner" ] || kill -0 "$owner" 2>/dev/null || break
    done
  else
    exec </dev/null
    sleep infinity &
    sleeper=$!
    wait "$sleeper" || true
  fi
  exit 0
}

case "$cmd" in
run)
  supervise input
  ;;
supervise)
  supervise signal
  ;;
start)
  need setsid
  "$self" stop "$dir" >/dev/null 2>&1 || true
  rm -f "$dir/ready"
  # Its own session, so that a signal to the caller's terminal or job does not end it;
  # only "stop" does.
  setsid "$self" supervise "$dir" >"$dir/ready" 2>"$dir/start.log" </dev/null &
  supervisor=$!
  for _ in $(seq 1 400); do
    grep -q '^# ready$' "$dir/ready" 2>/dev/null && break
    kill -0 "$supervisor" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^# ready$' "$dir/ready" 2>/dev/null; then
    cat "$dir/start.log" >&2
    "$self" stop "$dir" >/dev/null 2>&1 || true
    echo "private-session: the session did not start" >&2
    exit 1
  fi
  rm -f "$dir/ready"
  print_env
  ;;
stop)
  if alive "$dir/supervisor.pid"; then
    pid=$(cat "$dir/supervisor.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  # Whatever the supervisor did not end (it was killed before it could).
  stop_one "$dir/supervisor.pid"
  stop_one "$dir/pipewire-pulse.pid"
  stop_one "$dir/wireplumber.pid"
  stop_one "$dir/pipewire.pid"
  stop_one "$dir/dbus.pid"
  ;;
env)
  print_env
  ;;
*)
  echo "usage: $0 run|start|stop|env DIR" >&2
  exit 2
  ;;
esac

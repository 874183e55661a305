#!/usr/bin/env bash
# A private PipeWire session in its own runtime directory: a session bus, the daemon, the
# session manager and one null sink, so programs have somewhere to play to.
#
#   private-session.sh start DIR   start it; prints the environment to use it, as shell exports
#   private-session.sh stop DIR    end exactly the processes that "start DIR" started
#   private-session.sh env DIR     print the exports again
#
# DIR/run becomes XDG_RUNTIME_DIR (mode 700), DIR/state the session manager's state folder.
# Nothing outside DIR is touched, so it runs beside
# a desktop's own session. The sink is named "test-sink" unless SESSION_SINK says otherwise.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|env DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
run="$dir/run"
sink=${SESSION_SINK:-test-sink}

print_env() {
  echo "export XDG_RUNTIME_DIR='$run'"
  echo "export DBUS_SESSION_BUS_ADDRESS='unix:path=$run/bus'"
  echo "unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR"
}

need() {
  for p in "$@"; do
    command -v "$p" >/dev/null 2>&1 || {
      echo "private-session: '$p' is missing; install it with scripts/install-deps.sh (Debian packages pipewire, pipewire-bin, wireplumber, dbus)" >&2
      exit 1
    }
  done
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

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

case "$cmd" in
start)
  need dbus-daemon pipewire wireplumber pw-cli pw-dump
  "$0" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$run"
  mkdir -p -m 700 "$run"
  export XDG_RUNTIME_DIR="$run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
  unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
  # The session manager restores volumes and routes it saved in earlier sessions; a state
  # folder of the session's own keeps it from those of the user and of other sessions.
  export XDG_STATE_HOME="$dir/state"
  mkdir -p "$XDG_STATE_HOME"
  # Keep the daemons off the terminal and out of the caller's process group, so that
  # a signal to the caller's job does not end them; only "stop" does.
  dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid >"$dir/dbus.pid" </dev/null
  setsid pipewire >"$dir/pipewire.log" 2>&1 </dev/null &
  echo $! >"$dir/pipewire.pid"
  wait_for 100 test -S "$run/pipewire-0" || { echo "private-session: pipewire did not start (see $dir/pipewire.log)" >&2; exit 1; }
  setsid wireplumber >"$dir/wireplumber.log" 2>&1 </dev/null &
  echo $! >"$dir/wireplumber.pid"
  # The session manager publishes the "default" metadata once it is up.
  wait_for 100 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' ||
    { echo "private-session: wireplumber did not start (see $dir/wireplumber.log)" >&2; exit 1; }
  timeout 10 pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$sink node.description=$sink media.class=Audio/Sink audio.position=[FL FR] object.linger=true monitor.channel-volumes=true }" >/dev/null
  wait_for 100 sh -c "pw-cli ls Port | grep -q 'port.alias = \"$sink:playback_FR\"'" ||
    { echo "private-session: the null sink got no ports (see $dir/wireplumber.log)" >&2; exit 1; }
  print_env
  ;;
stop)
  stop_one "$dir/wireplumber.pid"
  stop_one "$dir/pipewire.pid"
  stop_one "$dir/dbus.pid"
  ;;
env)
  print_env
  ;;
*)
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
  ;;
esac

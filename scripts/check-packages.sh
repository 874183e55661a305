#!/usr/bin/env bash
# Builds the Debian packages from the committed tree and checks them with lintian; with
# --install-into, installs them into a fresh Debian root and checks that they work there.
#
#   check-packages.sh [--out DIR] [--install-into ROOT [--debs DIR]]
#
#   --out DIR            keep the built packages (.deb, .changes, .buildinfo) in DIR
#   --install-into ROOT  ROOT is a fresh Debian root (debootstrap --variant=minbase) of the
#                        release the packages were built for. The packages are installed
#                        into it with apt, so their dependencies resolve from its archive,
#                        and inside it: `tolvane --list-targets` runs against a private
#                        PipeWire session and lists a playback stream made for the check,
#                        the user unit passes systemd-analyze verify, and tests/consumer
#                        builds against libtolvane-dev with find_package and with pkg-config
#                        and talks to the session.
#   --debs DIR           install the packages in DIR instead of building them here
#
# The build runs on this machine, in a copy of the committed tree under a temporary
# folder, so the checkout stays as it was. It installs what it needs with apt-get (as root,
# or through sudo). The build needs no PipeWire daemon. Each step reports how long it took.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=""
root=""
debs=""
while [ $# -gt 0 ]; do
  case $1 in
  --out) out=$2; shift 2 ;;
  --install-into) root=$2; shift 2 ;;
  --debs) debs=$2; shift 2 ;;
  *) echo "usage: $0 [--out DIR] [--install-into ROOT [--debs DIR]]" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

say() { echo "check-packages: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }
step_start=0
step() { step_start=$(date +%s); say "$*"; }
took() { say "  ... $(($(date +%s) - step_start)) s"; }

work=$(mktemp -d /tmp/tolvane-packages-XXXXXX)
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  "$@" >"$work/command.log" 2>&1 || {
    local status=$?
    tail -n 40 "$work/command.log" >&2
    fail "$* (exit status $status)"
  }
}

build() {
  step "installing the packaging tools and the build dependencies"
  quietly $sudo apt-get update
  # What is installed already stays as it is: this may be a machine shared with other work.
  quietly $sudo apt-get install -y --no-upgrade --no-install-recommends dpkg-dev debhelper lintian fakeroot git
  # The sources: what is committed, never the working tree's other files or build folders.
  mkdir -p "$work/src"
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$repo" archive HEAD | tar -x -C "$work/src"
  else
    (cd "$repo" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -x -C "$work/src"
  fi
  quietly $sudo apt-get build-dep -y --no-upgrade "$work/src"
  took

  step "building the packages (dpkg-buildpackage -b -us -uc)"
  (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=${TOLVANE_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc) \
    >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage (log above)"; }
  took

  step "lintian on the packages"
  local changes
  changes=$(ls "$work"/*.changes)
  lintian --version >&2
  # Errors and warnings fail; the informational tags are shown.
  lintian --display-info --fail-on error,warning "$changes" >&2 || fail "lintian reports errors or warnings"
  took

  debs="$work/debs"
  mkdir -p "$debs"
  cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$debs"/
  if [ -n "$out" ]; then
    mkdir -p "$out"
    cp "$debs"/* "$out"/
    say "packages in $out"
  fi
  ls "$debs" >&2
}

# Runs a command inside the root, with a clean environment, in mount and PID namespaces of
# its own: what it mounts and every process it leaves behind go when it returns.
in_root() {
  $sudo bash -c '. "$1/scripts/debian-root.sh" && shift && run_in_root "$@"' in_root "$repo" \
    "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive "$@"
}

install_and_check() {
  if [ ! -d "$root/etc" ] || [ ! -x "$root/usr/bin/apt-get" ]; then
    fail "$root is not a Debian root"
  fi
  root=$(cd "$root" && pwd)

  step "preparing the root $root ($(. "$root/etc/os-release" && echo "$PRETTY_NAME"))"
  $sudo cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Packages must not start services in the root.
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$root/usr/sbin/policy-rc.d" >/dev/null
  $sudo chmod 755 "$root/usr/sbin/policy-rc.d"
  cleanups+=("$sudo rm -f '$root/usr/sbin/policy-rc.d'")
  local inside=/tmp/tolvane-check
  $sudo rm -rf "$root$inside"
  $sudo mkdir -p "$root$inside/debs"
  cleanups+=("$sudo rm -rf '$root$inside'")
  local deb
  for deb in "$debs"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    $sudo cp "$deb" "$root$inside/debs/"
  done
  $sudo cp -r "$repo/tests/consumer" "$repo/scripts/private-session.sh" "$repo/scripts/wireplumber-config.sh" \
    "$root$inside/"
  took

  step "installing the packages into the root with apt"
  quietly in_root apt-get update
  # apt resolves the packages' own dependencies from the root's archive. The rest is what
  # the checks use: a session (pipewire, wireplumber, a session bus), systemd-analyze, a
  # compiler, and pw-dump with jq to compare the consumer's answer.
  quietly in_root sh -c "apt-get install -y --no-install-recommends $inside/debs/*.deb"
  quietly in_root apt-get install -y --no-install-recommends pipewire pipewire-bin wireplumber dbus-daemon \
    systemd man-db g++ cmake make jq
  took

  step "checking the installed packages in the root"
  $sudo tee "$root$inside/check.sh" >/dev/null <<'EOF'
set -eu
cd /tmp/tolvane-check
fail() { echo "check-packages (in the root): FAILED: $*" >&2; exit 1; }
for f in /usr/bin/tolvane /usr/lib/systemd/user/tolvane@.service \
  /usr/share/bash-completion/completions/tolvane /usr/share/zsh/vendor-completions/_tolvane \
  /usr/share/man/man1/tolvane.1.gz; do
  [ -f "$f" ] || fail "$f is not installed"
done

./private-session.sh start /tmp/tolvane-check/session >session.env || {
  tail -n 20 /tmp/tolvane-check/session/*.log >&2
  fail "the private session did not start"
}
trap './private-session.sh stop /tmp/tolvane-check/session' EXIT
. ./session.env

timeout 10 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=check-player
  media.class=Stream/Output/Audio application.name="Check Player" object.linger=true }' >/dev/null
listed=$(timeout 20 tolvane --list-targets) || fail "tolvane --list-targets exited with $?"
echo "tolvane --list-targets: $listed" >&2
[ "$listed" = "Check Player" ] || fail "tolvane --list-targets printed '$listed', not 'Check Player'"

# The installed completion offers the stream, as this release's pw-dump reports it.
offered=$(bash -c 'source /usr/share/bash-completion/completions/tolvane && _tolvane_candidates') ||
  fail "the bash completion found no daemon"
[ "$offered" = "--list-targets
check-player" ] || fail "the bash completion offered '$offered', not --list-targets and check-player"
echo "the installed bash completion offers: $(echo $offered)" >&2

XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR systemd-analyze verify --user '/usr/lib/systemd/user/tolvane@Check\x20Player.service' ||
  fail "systemd-analyze verify rejects the user unit"

# What the consumer prints (the daemon's name and its node count), from pw-dump; the
# session may still be settling, so a disagreement is asked again for a while.
agrees() {
  local i got expected
  for i in $(seq 1 50); do
    got=$("$1") || fail "$1 exited with $?"
    expected="core: $(pw-dump | jq -r '.[] | select(.type == "PipeWire:Interface:Core") | .info.name')
nodes: $(pw-dump | jq '[.[] | select(.type == "PipeWire:Interface:Node")] | length')"
    if [ "$got" = "$expected" ]; then
      echo "$1 printed, as pw-dump says: $(echo $got)" >&2
      return 0
    fi
    sleep 0.2
  done
  fail "$1 printed '$got', pw-dump says '$expected'"
}
cmake -S consumer -B consumer-cmake >/dev/null || fail "the consumer does not configure with find_package(tolvane)"
cmake --build consumer-cmake >/dev/null || fail "the consumer does not build with find_package(tolvane)"
agrees ./consumer-cmake/consumer
g++ -std=c++17 consumer/main.cpp -o consumer-pkg-config $(pkg-config --cflags --libs tolvane) ||
  fail "the consumer does not build with pkg-config"
agrees ./consumer-pkg-config
EOF
  in_root bash "$inside/check.sh" || fail "the installed packages do not work in $root"
  took
}

if [ -z "$debs" ]; then
  build
fi
if [ -n "$root" ]; then
  install_and_check
fi
say "all checks passed"

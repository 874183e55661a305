#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need,
# skipping those already installed. Runs apt-get only when something is missing.
# With --list, only prints their names, one a line.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang clang-tidy clang-format libclang-rt-dev
  libpipewire-0.3-dev libspa-0.2-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils dbus dbus-daemon util-linux sox jq valgrind man-db time
  systemd bash-completion zsh doxygen python3
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: not a Debian system; install what the README's \"What it runs on\" lists by function, then run the scripts again" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >&2
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2

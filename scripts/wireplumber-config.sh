#!/usr/bin/env bash
# Writes a WirePlumber configuration for a private session into DIR, to be used as the
# session manager's XDG_CONFIG_HOME:
#
#   scripts/wireplumber-config.sh DIR
#
# It is layered over the installed configuration and turns off what a private test session
# must not have: the ALSA, V4L2 and libcamera monitors (they would bring the machine's real
# sound cards and cameras into the session), bluetooth, and logind, which is missing where
# there is no login session (containers, chroots) and makes the session manager give up.
# WirePlumber 0.4 is configured in Lua, 0.5 in SPA-JSON; the installed version decides which
# is written (0.5 warns about Lua files it finds). Nothing outside DIR is written.
set -euo pipefail

dir=${1:?usage: $0 DIR}
wp="$dir/wireplumber"
version=$(wireplumber --version 2>/dev/null | sed -n 's/^Compiled with libwireplumber \([0-9]*\.[0-9]*\).*/\1/p')
[ -n "$version" ] || { echo "wireplumber-config: cannot tell the version of wireplumber (is it installed?)" >&2; exit 1; }

if [ "$version" = 0.4 ]; then
  # The *.lua.d folders of every configuration directory are read as one list sorted by file
  # name, and 90-enable-all.lua starts whatever is still enabled then. These come after the
  # installed 50-*-config.lua files, which may enable the monitors, and before it.
  mkdir -p "$wp/main.lua.d" "$wp/bluetooth.lua.d"
  cat >"$wp/main.lua.d/80-private-session.lua" <<'EOF'
-- A private session: no hardware of the machine.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  # The bluetooth monitor is what loads the logind module in 0.4.
  cat >"$wp/bluetooth.lua.d/80-private-session.lua" <<'EOF'
-- A private session: no bluetooth, and with it no logind.
bluez_monitor.enabled = false
EOF
  exit 0
fi

# 0.5: features of the "main" profile, merged over the installed one. A feature marked
# disabled is not loaded, nor is anything that requires it; the profile otherwise requires
# the hardware targets, which want the monitors.
mkdir -p "$wp/wireplumber.conf.d"
cat >"$wp/wireplumber.conf.d/80-private-session.conf" <<'EOF'
# A private session: no hardware of the machine, no bluetooth, no logind.
wireplumber.profiles = {
  main = {
    hardware.audio = disabled
    hardware.bluetooth = disabled
    hardware.video-capture = disabled
    monitor.alsa = disabled
    monitor.alsa-midi = disabled
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    monitor.bluez.seat-monitoring = disabled
    monitor.v4l2 = disabled
    monitor.libcamera = disabled
    support.logind = disabled
  }
}
EOF

#!/usr/bin/env bash
# CHANGES THIS HOST, for scripts/test-in-debian.sh and .ci/run: installs the tools that make
# and enter the fresh Debian testbeds (mmdebstrap, autopkgtest, uidmap) when they are missing,
# and gives root a range of subordinate ids in /etc/subuid and /etc/subgid when it has none
# (autopkgtest's unshare testbed maps them). Says what it changes; changes nothing that is
# already there. Run as root.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "prepare-host: must run as root" >&2; exit 1; }

missing=()
for tool in mmdebstrap autopkgtest uidmap; do
  dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -q 'install ok installed' || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "prepare-host: changing this host: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# The first free range after those given to other users.
for file in /etc/subuid /etc/subgid; do
  touch "$file"
  ! grep -q '^root:' "$file" || continue
  range=$(awk -F: 'BEGIN { free = 100000 } $2 + $3 > free { free = $2 + $3 }
    END { print "root:" free ":65536" }' "$file")
  echo "prepare-host: changing this host: giving root the subordinate ids $range in $file" >&2
  echo "$range" >>"$file"
done

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the application need, and nothing when
# all of them are present (about a second). Further package lists may be named as arguments
# (scripts/bench.sh adds packages-bench.txt). Run as root on Debian 12.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -h -v -e '^#' -e '^[[:space:]]*$' "$here/packages.txt" "$@")

# One dpkg-query for all: it lists the installed ones and says nothing of unknown names.
installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null \
    | awk '$1 == "installed" { printf "%s ", $2 }' || true)"
missing=()
for p in "${wanted[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root to install them." >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
# Installing avahi-daemon or dbus must not start them: a daemon with Debian's default
# configuration would announce this machine on every network it is attached to. The tests
# start their own loopback-only instances.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; made_policy=1
fi
trap '[ $made_policy -eq 1 ] && rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

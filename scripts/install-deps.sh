#!/usr/bin/env bash
# Brings every Debian package the build, the tests and the application need to the version this
# machine's package sources offer: missing ones are installed, outdated ones upgraded. Further
# package lists may be named as arguments (scripts/bench.sh adds packages-bench.txt). Run as root
# on Debian 12.
#
# One simulated `apt-get install` of the whole list decides whether anything must change. Its
# answer is remembered (keyed on the lists, dpkg's status and apt's package indexes), so a re-run
# on an unchanged machine takes well under a second. A package that cannot be installed is named,
# and the script fails before anything is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$here/packages.txt" "$@")
mapfile -t wanted < <(grep -h -v -e '^#' -e '^[[:space:]]*$' "${lists[@]}" | tr -d '[:blank:]' | sort -u)

# Package indexes older than this are refreshed before the check: a machine image's lists may be
# months old, and the versions they name may be gone from the mirrors.
max_list_age_days=7
apt_lists=/var/lib/apt/lists
stamp_dir="${XDG_CACHE_HOME:-$HOME/.cache}/velnor-y2"
stamp="$stamp_dir/install-deps.stamp"

state_key() {
    {
        printf '%s\n' "${wanted[@]}"
        stat -c '%n %Y %s' /var/lib/dpkg/status "$apt_lists"/*_Packages* 2>/dev/null || true
    } | sha256sum | cut -d' ' -f1
}

[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(state_key)" ] && exit 0

lists_are_fresh() {
    local newest
    newest=$(find "$apt_lists" -maxdepth 1 -name '*_Packages*' -mtime -"$max_list_age_days" -print -quit 2>/dev/null)
    [ -n "$newest" ]
}

refresh_lists() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "The package indexes are missing or old; run this script as root to refresh them." >&2
        return 0
    fi
    echo "Refreshing the package indexes (apt-get update)"
    apt-get update -qq || echo "warning: apt-get update failed; checking against the indexes present" >&2
}

# Prints the packages the simulated install would install or upgrade ("name old -> new"), and the
# names apt cannot find, each on a line starting "MISSING ". Exit status is apt's.
simulate() {
    local out status=0
    out=$(LC_ALL=C apt-get install -s --no-install-recommends "${wanted[@]}" 2>&1) || status=$?
    printf '%s\n' "$out" | sed -n \
        -e 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/\1 \2 -> \3/p' \
        -e 's/^Inst \([^ ]*\) (\([^ ]*\).*/\1 (new) -> \2/p' \
        -e "s/^E: Unable to locate package \(.*\)/MISSING \1/p" \
        -e "s/^E: Package '\([^']*\)' has no installation candidate/MISSING \1/p"
    return $status
}

lists_are_fresh || refresh_lists
status=0
changes=$(simulate) || status=$?
if [ $status -ne 0 ] && [ "$(id -u)" -eq 0 ]; then
    # Perhaps only the indexes are stale: refresh them once and ask again.
    refresh_lists
    status=0
    changes=$(simulate) || status=$?
fi
missing=$(printf '%s\n' "$changes" | sed -n 's/^MISSING //p')
if [ -n "$missing" ] || [ $status -ne 0 ]; then
    if [ -n "$missing" ]; then
        echo "These packages cannot be installed from this machine's package sources:" >&2
        printf '    %s\n' $missing >&2
    else
        echo "apt-get cannot resolve the package list; its reason:" >&2
        apt-get install -s --no-install-recommends "${wanted[@]}" 2>&1 | grep '^E:' >&2 || true
    fi
    echo "Nothing was built. Check /etc/apt/sources.list and the names in ${lists[*]}." >&2
    exit 1
fi

if [ -n "$changes" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Packages to install or upgrade:" >&2
        printf '    %s\n' "$changes" >&2
        echo "Run this script as root to install them." >&2
        exit 1
    fi
    echo "Installing or upgrading $(printf '%s\n' "$changes" | wc -l) packages:"
    printf '    %s\n' "$changes"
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
    if ! apt-get install -y -qq --no-install-recommends "${wanted[@]}"; then
        echo "Installing the packages failed (apt-get's reason is above); nothing was built." >&2
        exit 1
    fi
    left=$(simulate || true)
    if [ -n "$left" ]; then
        echo "Still not at the offered version after installing:" >&2
        printf '    %s\n' "$left" >&2
        exit 1
    fi
fi

mkdir -p "$stamp_dir" && state_key > "$stamp" || true

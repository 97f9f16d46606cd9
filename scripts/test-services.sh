#!/usr/bin/env bash
# Sourced inside the test namespace (see test.sh). Starts what the tests need and ends exactly
# those processes, by their own ids, on exit:
#   - a private D-Bus system bus (its socket on a private /run/dbus mount),
#   - a private session bus that starts no service on demand,
#   - avahi-daemon with the loopback-only configuration (it sees only this namespace's lo),
#   - Xvfb on a free display, its socket folder private to the namespace.
# Only root can mount; the caller is `unshare -n -m` as root.
services_pids=()
services_cleanup() {
    local p
    for p in "${services_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${services_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap services_cleanup EXIT

services_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
services_log="${VELNOR_TEST_LOGS:-/tmp}"

services_wait() {  # services_wait SECONDS CMD... : poll every 0.1 s
    local t=$(($1 * 10)); shift
    while ! "$@" >/dev/null 2>&1; do
        t=$((t - 1)); [ $t -le 0 ] && return 1; sleep 0.1
    done
}

start_loopback() {
    ip link set lo up
    ip link set lo multicast on
}

start_dbus() {
    # A private system bus: the one of the host (if any) stays untouched and unseen.
    mount -t tmpfs -o mode=0755 tmpfs /run/dbus 2>/dev/null || { mkdir -p /run/dbus && mount -t tmpfs -o mode=0755 tmpfs /run/dbus; }
    local pid
    pid=$(dbus-daemon --system --fork --print-pid --nopidfile) || return 1
    services_pids+=("$pid")
    services_wait 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId
}

start_session_bus() {
    # Without a session bus address, libdbus forks dbus-launch from inside a many-threaded test
    # process; a child that hangs before its exec blocks the Qt D-Bus thread, and with it every
    # blocking call into it, for good.
    local out
    out=$(dbus-daemon --config-file="$services_here/dbus-session.conf" --fork --nopidfile \
        --print-address=1 --print-pid=1) || return 1
    services_pids+=("$(sed -n 2p <<<"$out")")
    export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$out")"
}

start_avahi() {  # needs start_dbus
    mkdir -p /run/avahi-daemon
    mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon
    avahi-daemon -f "$services_here/avahi-daemon.conf" --no-drop-root --no-rlimits --no-chroot \
        >"$services_log/avahi.log" 2>&1 &
    services_pids+=($!)
    services_wait 10 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetVersionString
}

start_xvfb() {
    local fifo display
    # A socket folder of this namespace's own: an X server of another test run (another network
    # namespace, so the same display number) would otherwise replace or remove the socket file.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || return 1
    fifo=$(mktemp -u); mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >"$services_log/xvfb.log" 2>&1 &
    services_pids+=($!)
    read -r -t 20 display <"$fifo" || { rm -f "$fifo"; return 1; }
    rm -f "$fifo"
    export DISPLAY=":$display"
}

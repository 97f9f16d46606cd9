#!/usr/bin/env bash
# test-watchdog.sh SECONDS PROGRAM [ARGS...]
# Runs a test program for CTest. If it is still running after SECONDS (set below CTest's own
# time-out), prints the stack of every one of its threads, taken with gdb, and then ends it, so a
# hung test says where it hangs instead of being killed silently.
#
# LeakSanitizer stops the process's threads with a tracer of its own at exit. On a loaded machine
# that tracer itself has crashed ("LeakSanitizer has encountered a fatal error") after every case
# had passed: then no leak check ran, and the program is run once more, so that the check does.
# A leak it reports ("detected memory leaks") fails the test as always.
set -u
limit="$1"; shift
errors=$(mktemp "${TMPDIR:-/tmp}/velnor-watchdog.XXXXXX")
trap 'rm -f "$errors"' EXIT

run_once() {
    : > "$errors"
    "$@" 2> >(tee -a "$errors" >&2) &
    test_pid=$!
    sleep "$limit" &
    sleeper=$!
    # CTest ending us ends the test too.
    trap 'kill -TERM "$test_pid" 2>/dev/null' TERM INT

    finished=""
    wait -n -p finished "$test_pid" "$sleeper"
    status=$?
    if [ "$finished" != "$sleeper" ]; then
        kill "$sleeper" 2>/dev/null
        if [ "$finished" != "$test_pid" ]; then # interrupted by a signal: the test is ending
            wait "$test_pid"
            status=$?
        fi
        return "$status"
    fi

    echo "watchdog: $(basename "$1") is still running after ${limit} s; the stacks of its threads:"
    timeout 120 gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'set pagination off' \
        -ex 'info threads' -ex 'thread apply all bt' -p "$test_pid" 2>&1 \
        | grep -v -e '^\[New LWP' -e '^warning: .*debug' || echo "watchdog: gdb could not attach"
    kill -KILL "$test_pid" 2>/dev/null
    wait "$test_pid" 2>/dev/null
    echo "watchdog: $(basename "$1") ended after ${limit} s"
    return 124
}

run_once "$@"
status=$?
# The standard error's copy may still be on its way to the file.
sleep 0.2
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] &&
    grep -q 'LeakSanitizer has encountered a fatal error' "$errors" &&
    ! grep -q 'LeakSanitizer: detected memory leaks' "$errors"; then
    echo "watchdog: LeakSanitizer's tracer failed at the end of $(basename "$1"); running it again"
    run_once "$@"
    status=$?
fi
exit "$status"

#!/usr/bin/env bash
# test-watchdog.sh SECONDS PROGRAM [ARGS...]
# Runs a test program for CTest. If it is still running after SECONDS (set below CTest's own
# time-out), prints the stack of every one of its threads, taken with gdb, and then ends it, so a
# hung test says where it hangs instead of being killed silently.
set -u
limit="$1"; shift
"$@" &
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
    exit "$status"
fi

echo "watchdog: $(basename "$1") is still running after ${limit} s; the stacks of its threads:"
timeout 120 gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'set pagination off' \
    -ex 'info threads' -ex 'thread apply all bt' -p "$test_pid" 2>&1 \
    | grep -v -e '^\[New LWP' -e '^warning: .*debug' || echo "watchdog: gdb could not attach"
kill -KILL "$test_pid" 2>/dev/null
wait "$test_pid" 2>/dev/null
echo "watchdog: $(basename "$1") ended after ${limit} s"
exit 124

#!/usr/bin/env bash
# test-watchdog.sh SECONDS PROGRAM [ARGS...]
# Runs a test program for CTest. If it is still running after SECONDS (set below CTest's own
# time-out), prints the stack of every one of its threads, taken with gdb, and then ends it, so a
# hung test says where it hangs instead of being killed silently.
set -u
limit="$1"; shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velnor-watchdog.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The CPU time the program and the processes it waited for took (bash's `times`: the shell's own
# line, then its children's), added to VELNOR_TEST_CPU when set: on a machine of few cores the
# suite's length follows its CPU time more than its waiting.
record_cpu() {
    [ -n "${VELNOR_TEST_CPU:-}" ] || return 0
    local name filter arg
    name=$(basename "$1")
    for arg in "$@"; do
        case "$arg" in --gtest_filter=*) filter="${arg#--gtest_filter=}" ;; esac
    done
    [ -n "${filter:-}" ] && name="$name.$filter"
    # Redirected, not piped: a pipe would run `times` in a subshell that has no children.
    times >"$scratch/times"
    awk -v name="$name" 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/)
        printf "%.1f\t%s\n", u[1] * 60 + u[2] + s[1] * 60 + s[2], name }' "$scratch/times" >>"$VELNOR_TEST_CPU"
}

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
    record_cpu "$@"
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

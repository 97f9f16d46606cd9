#!/usr/bin/env bash
# test-watchdog.sh SECONDS PROGRAM [ARGS...]
# Runs a test program for CTest. If it is still running after SECONDS (set below CTest's own
# time-out), prints the stack of every one of its threads, taken with gdb, and then ends it, so a
# hung test says where it hangs instead of being killed silently.
#
# LeakSanitizer stops the process's threads with a tracer of its own at exit. On a loaded machine
# that tracer has itself crashed ("Tracer caught signal 11", then "LeakSanitizer has encountered a
# fatal error") after every case had passed: then no leak check ran, and the program runs once
# more so that the check does. To tell that crash from a real report without a second process
# beside the test (tests count the processes they leave behind), the sanitizers write their
# reports to files of their own, which are copied to the standard error once the program ends.
set -u
limit="$1"; shift
reports=$(mktemp -d "${TMPDIR:-/tmp}/velnor-sanitizer.XXXXXX")
trap 'rm -rf "$reports"' EXIT
if [ -n "${ASAN_OPTIONS+set}" ]; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report"
fi

# Copies the reports written so far to the standard error and empties the folder.
show_reports() {
    local report
    for report in "$reports"/report.*; do
        [ -f "$report" ] || continue
        cat "$report" >&2
        rm -f "$report"
    done
}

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
    times >"$reports/times"
    awk -v name="$name" 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/)
        printf "%.1f\t%s\n", u[1] * 60 + u[2] + s[1] * 60 + s[2], name }' "$reports/times" >>"$VELNOR_TEST_CPU"
}

tracer_crashed() {
    local report="$reports/report.$1"
    [ -f "$report" ] && grep -q 'LeakSanitizer has encountered a fatal error' "$report" &&
        ! grep -q 'LeakSanitizer: detected memory leaks' "$report"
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
    if [ "$status" -ne 0 ] && tracer_crashed "$test_pid"; then
        show_reports
        echo "watchdog: LeakSanitizer's tracer failed at the end of $(basename "$1"); running it again"
        "$@" &
        test_pid=$!
        wait "$test_pid"
        status=$?
    fi
    show_reports
    record_cpu "$@"
    exit "$status"
fi

echo "watchdog: $(basename "$1") is still running after ${limit} s; the stacks of its threads:"
timeout 120 gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'set pagination off' \
    -ex 'info threads' -ex 'thread apply all bt' -p "$test_pid" 2>&1 \
    | grep -v -e '^\[New LWP' -e '^warning: .*debug' || echo "watchdog: gdb could not attach"
kill -KILL "$test_pid" 2>/dev/null
wait "$test_pid" 2>/dev/null
show_reports
echo "watchdog: $(basename "$1") ended after ${limit} s"
exit 124

#!/usr/bin/env bash
# Sourced by .ci/run, test.sh and tsan.sh: times the phases of a run (install, configure, each
# build, each test tree) and prints them at the end, so that a run's length shows in its output.
# The first script that sources it owns the record; scripts it starts add to the same record
# (through VELNOR_PHASES), and the owner prints it on exit, with the tests counted over every tree:
#   phase NAME COMMAND...       runs COMMAND, records its seconds under NAME, returns its status
#   phase_tests LOG [CPU]       adds a ctest run's counts, its slowest tests and the first lines of
#                               each failure, read from its output, and the CPU seconds of each
#                               test program (CPU: lines "SECONDS<tab>NAME", test-watchdog.sh)
#   phases_report               (the owner's EXIT trap) prints the table and the counts

if [ -z "${VELNOR_PHASES:-}" ]; then
    VELNOR_PHASES="$(mktemp "${TMPDIR:-/tmp}/velnor-phases.XXXXXX")"
    export VELNOR_PHASES
    velnor_phases_owner=1
fi

phase() {
    local name="$1" start=$SECONDS status=0
    shift
    "$@" || status=$?
    printf 'phase\t%s\t%s\t%s\n' "$((SECONDS - start))" "$status" "$name" >>"$VELNOR_PHASES"
    return "$status"
}

# Reads ctest's output: "N tests failed out of M" and the lines of finished tests
# ("  12/1608 Test  #12: test_x.Case ......   Passed    3.21 sec").
phase_tests() {
    local log="$1" cpu="${2:-}" failed total
    [ -n "$cpu" ] && [ -f "$cpu" ] && sed 's/^/cpu\t/' "$cpu" >>"$VELNOR_PHASES"
    [ -f "$log" ] || return 0
    read -r failed total < <(sed -n 's/.* \([0-9][0-9]*\) tests failed out of \([0-9][0-9]*\).*/\1 \2/p' "$log" | tail -n 1) || true
    [ -n "${total:-}" ] && printf 'count\t%s\t%s\n' "$((total - failed))" "$failed" >>"$VELNOR_PHASES"
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9][0-9]*\.[0-9]*\) sec$/test\t\2\t\1/p' "$log" \
        >>"$VELNOR_PHASES"
    # GoogleTest's "file:line: Failure" and the lines that say what was expected; a crash's last words.
    awk '/: Failure$/ { n = 4 } /\*\*\*(Timeout|Exception)|ERROR: [A-Za-z]*Sanitizer/ { n = 1 }
         n > 0 { printf "fail\t%s\n", substr($0, 1, 200); n-- }' "$log" >>"$VELNOR_PHASES"
}

phases_report() {
    local status=$?
    # A summary never changes how the run ended: nothing here may stop the exit early.
    set +e
    [ "${velnor_phases_owner:-0}" = 1 ] && [ -f "$VELNOR_PHASES" ] || return "$status"
    if grep -q '^test' "$VELNOR_PHASES"; then
        echo
        echo "Slowest tests (seconds):"
        # awk reads to the end (no early close), so sort never dies of a broken pipe under pipefail.
        grep '^test' "$VELNOR_PHASES" | sort -t$'\t' -k2,2 -g -r |
            awk -F'\t' 'NR <= 20 { printf "  %8.1f  %s\n", $2, $3 }'
    fi
    if grep -q '^cpu' "$VELNOR_PHASES"; then
        echo
        echo "Most CPU time (seconds of user and system time, with the processes each test waited for):"
        grep '^cpu' "$VELNOR_PHASES" | sort -t$'\t' -k2,2 -g -r |
            awk -F'\t' '{ total += $2 } NR <= 20 { printf "  %8.1f  %s\n", $2, $3 }
                        END { printf "  %8.1f  all tests\n", total }'
    fi
    if grep -q '^fail' "$VELNOR_PHASES"; then
        echo
        echo "What the failures said (first lines):"
        awk -F'\t' '$1 == "fail" && ++n <= 30 { printf "  %s\n", $2 }' "$VELNOR_PHASES"
    fi
    echo
    echo "Phases (seconds):"
    awk -F'\t' '$1 == "phase" { total += $2; printf "  %6d  %s%s\n", $2, $4, ($3 != 0 ? " (failed)" : "") }
                END { printf "  %6d  in all\n", total }' "$VELNOR_PHASES"
    if grep -q '^count' "$VELNOR_PHASES"; then
        awk -F'\t' '$1 == "count" { passed += $2; failed += $3 }
                    END { printf "tests: %d passed, %d failed\n", passed, failed }' "$VELNOR_PHASES"
    fi
    rm -f "$VELNOR_PHASES"
    return "$status"
}

#!/usr/bin/env bash
# select-tests.sh BUILD [ctest args...]
# Prints the build targets a test run with these ctest arguments needs, one a line: the tree's
# runtime (velnor_test_runtime: the application, velnor-host, the modules, everything a test may
# load or start) and the test programs whose tests `-R REGEX` can select. A program is selected
# when the regex matches its name or the name of one of its cases that a past run listed (the
# build's case lists, tests/test-costs.txt). Prints nothing when the whole tree is needed: no
# -R, or a regex that matches no known program or case.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; shift

regex=""
while [ $# -gt 0 ]; do
    case "$1" in
        -R|--tests-regex) regex="${2:-}"; shift ;;
    esac
    shift
done
[ -n "$regex" ] && [ -f "$build/test-programs.txt" ] || exit 0

# Known case names, "program.Suite.Case": the lists of an earlier run of this tree, and the costs.
cases=$( { find "$build/tests" -name '*_tests.cmake' -print0 2>/dev/null |
               xargs -0 -r sed -n 's/^add_test( *\[=*\[\([^]]*\)\]=*\].*/\1/p'
           sed -n 's/^\([^# ][^ ]*\) [0-9]*$/\1/p' "$root/tests/test-costs.txt"; } | sort -u)

selected=()
while read -r program; do
    [ -n "$program" ] || continue
    if grep -qE -- "$regex" <<<"$program" ||
        grep -E "^$program(\\.|\$)" <<<"$cases" | grep -qE -- "$regex"; then
        selected+=("$program")
    fi
done <"$build/test-programs.txt"
[ ${#selected[@]} -gt 0 ] || exit 0
echo velnor_test_runtime
printf '%s\n' "${selected[@]}"

#!/usr/bin/env bash
# list-tests.sh BUILD JOBS
# Lists the cases of every test program whose list is missing or older than the program, JOBS
# programs side by side. CTest would list them itself as it starts (gtest_discover_tests in its
# PRE_TEST mode), but one program after another: on a fresh build that is minutes of one core
# while the others wait. This runs the same listing step CMake generated for each program (the
# gtest_discover_tests_impl call of its "_include.cmake" file), so CTest then finds every list
# up to date. Runs in the environment the tests run in (test-isolated.sh).
set -euo pipefail
build="$1"; jobs="$2"

list_one() {
    local include="$1" exe list script
    exe=$(sed -n 's/^ *TEST_EXECUTABLE \[==\[\(.*\)\]==\]$/\1/p' "$include")
    list=$(sed -n 's/^ *CTEST_FILE \[==\[\(.*\)\]==\]$/\1/p' "$include")
    [ -n "$exe" ] && [ -n "$list" ] && [ -x "$exe" ] || return 0
    [ "$list" -nt "$exe" ] && [ "$list" -nt "$include" ] && return 0
    script=$(mktemp)
    # The module runs its own listing when included by a script: that one is switched off, and
    # the program's call runs instead.
    { echo 'unset(CMAKE_SCRIPT_MODE_FILE)'; sed -n '/GoogleTestAddTests\.cmake")$/,/^ *)$/p' "$include"; } >"$script"
    cmake -P "$script" >/dev/null || true
    rm -f "$script"
    # A program that cannot list its cases is left to CTest, which reports it.
    return 0
}
export -f list_one

find "$build" -name '*_include.cmake' -print0 | xargs -0 -r -n 1 -P "$jobs" bash -c 'list_one "$1"' bash

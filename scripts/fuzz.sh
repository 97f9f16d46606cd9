#!/usr/bin/env bash
# Runs the libFuzzer targets for longer than the test suite does (20 s each there): each target
# for SECONDS (default 600), with a corpus that grows from run to run in
# build-test-fuzz/corpus/<target>/. A finding (crash, leak, timeout, out of memory) does not end
# the target's time: it is kept in build-test-fuzz/corpus/<target>-findings/ with its report in
# build-test-fuzz/corpus/<target>.log, and fuzzing goes on.
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#   e.g.  scripts/fuzz.sh 3600        scripts/fuzz.sh 600 fuzz_image
# The targets run one after the other, one process each; VELNOR_FUZZ_PARALLEL=1 runs them side by
# side. The corpus starts from the targets' seed folders (tests/fuzz/*/seeds) and, when the test
# build has test_image, from every fixture the image tests make. Exits 1 when anything was found
# in this run. Run as root on Debian 12 (it installs what is missing, as test.sh does).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_TEST_BUILD:-$root/build-test}"
fuzz_build="$build-fuzz"
seconds="${1:-600}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_image velnor_fuzz_protocol)

"$root/scripts/install-deps.sh"
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"

# The tree scripts/test.sh builds, with the same configuration: made when absent, brought up to
# date on every run.
if [ ! -f "$fuzz_build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$fuzz_build" "${velnor_cmake_args[@]}" -DVELNOR_FUZZ_ONLY=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$fuzz_build" -j "$VELNOR_JOBS"
corpus="$fuzz_build/corpus"
mkdir -p "$corpus"
# The suite's leak suppressions (libraries outside the project, CFITSIO among them).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
for target in "${targets[@]}"; do
    if [ ! -x "$fuzz_build/bin/$target" ]; then
        echo "$target: no such fuzz target in $fuzz_build/bin" >&2
        exit 2
    fi
done

# Seeds: the committed seed folders, and the fixtures the image tests generate (written out by
# the test binary itself through VELNOR_FIXTURE_DIR; inputs above 64 KiB only slow the fuzzer).
seed_corpus() {
    local target="$1" dir="$corpus/$1"
    mkdir -p "$dir"
    case "$target" in
        fuzz_image) cp -n "$root"/tests/fuzz/image/seeds/* "$dir"/ ;;
        velnor_fuzz_protocol) cp -n "$root"/tests/fuzz/protocol/seeds/* "$dir"/ ;;
    esac
    if [ "$target" = fuzz_image ] && [ -x "$build/tests/bin/test_image" ]; then
        local fixtures
        fixtures="$(mktemp -d)"
        mkdir -p "$fixtures/home"
        if ! (cd "$fixtures" && HOME="$fixtures/home" QT_QPA_PLATFORM=offscreen \
                ASAN_OPTIONS=detect_leaks=0 VELNOR_FIXTURE_DIR="$fixtures" \
                VELNOR_BUNDLE_ROOT="$build" "$build/tests/bin/test_image" >"$corpus/fixtures.log" 2>&1); then
            echo "note: test_image failed while writing fixtures (see $corpus/fixtures.log)" >&2
        fi
        find "$fixtures" -maxdepth 1 -type f -size -65k -exec cp -n {} "$dir"/ \;
        rm -rf "$fixtures"
    fi
}

count_files() { find "$1" -type f | wc -l; }

# One target for the whole time: libFuzzer stops at a finding, so it is started again on the
# grown corpus until the time is used up. Writes a summary to <target>.summary.
fuzz_target() {
    local target="$1"
    local binary="$fuzz_build/bin/$target" dir="$corpus/$1" findings="$corpus/$1-findings"
    local log="$corpus/$1.log" summary="$corpus/$1.summary" run_log="$corpus/$1.run.log"
    mkdir -p "$findings"
    : >"$log"
    local found_before inputs_before start deadline now previous status units kept
    local runs=0 executions=0
    found_before="$(count_files "$findings")"
    inputs_before="$(count_files "$dir")"
    start="$(date +%s)"
    deadline=$((start + seconds))
    now="$start"
    while [ "$now" -lt "$deadline" ]; do
        runs=$((runs + 1))
        kept="$(count_files "$findings")"
        status=0
        "$binary" -max_total_time=$((deadline - now)) -timeout=30 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$findings/" "$dir" >"$run_log" 2>&1 || status=$?
        units="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$run_log" | grep -o '[0-9]*$' || true)"
        executions=$((executions + ${units:-0}))
        { echo "=== run $runs: $((deadline - now)) s left, exit $status"; cat "$run_log"; } >>"$log"
        previous="$now"
        now="$(date +%s)"
        [ "$status" -eq 0 ] && break
        # A run that ends at once without a finding would only repeat itself.
        if [ $((now - previous)) -lt 2 ] && [ "$(count_files "$findings")" -eq "$kept" ]; then
            echo "$target stopped at once with exit $status (see $log)" >>"$log"
            break
        fi
    done
    rm -f "$run_log"
    local found_after
    found_after="$(count_files "$findings")"
    {
        echo "== $target: ran $((now - start)) s in $runs run(s), $executions inputs executed"
        echo "   corpus $inputs_before -> $(count_files "$dir") inputs; new findings: $((found_after - found_before))"
        grep -E '^SUMMARY: ' "$log" | sort | uniq -c | sed 's/^/   /' || true
        if [ "$found_after" -gt "$found_before" ]; then
            find "$findings" -type f -newermt "@$start" | sed 's/^/   /'
        fi
    } >"$summary"
    [ "$found_after" -eq "$found_before" ]
}

for target in "${targets[@]}"; do
    seed_corpus "$target"
done
found=0
if [ "${VELNOR_FUZZ_PARALLEL:-0}" = 1 ]; then
    pids=()
    for target in "${targets[@]}"; do
        fuzz_target "$target" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || found=1
    done
else
    for target in "${targets[@]}"; do
        echo "fuzzing $target for $seconds s"
        fuzz_target "$target" || found=1
    done
fi
for target in "${targets[@]}"; do
    cat "$corpus/$target.summary"
done
exit "$found"

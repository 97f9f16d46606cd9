#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test inside a private network namespace in which only loopback exists, with its
# own D-Bus system bus, a loopback-only avahi-daemon and Xvfb. Extra arguments go to ctest, e.g.
#   scripts/test.sh -R bundle          scripts/test.sh -L network
# Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_TEST_BUILD:-$root/build-test}"

# shellcheck source=phases.sh
source "$root/scripts/phases.sh"
trap phases_report EXIT

phase "install" "$root/scripts/install-deps.sh"
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"
jobs="$VELNOR_JOBS"

if [ "$(id -u)" -ne 0 ]; then
    echo "The tests run in a private network namespace, which needs root." >&2
    exit 1
fi

# The include lines and the formatting first: they take seconds, the build takes minutes.
phase "layers and formatting" bash -c 'bash "$1/scripts/check-layers.sh" && bash "$1/scripts/format.sh" --check' \
    bash "$root"

# The test tree holds every source of the application. It is built with clang at -Og: with both
# sanitizers clang compiles it in about half the CPU time GCC takes, and the code builds with both
# (the application itself is built with GCC). It is built as a fresh machine would build it:
# without the benchmark-only packages, so that neither the application nor its tests come to need
# one of them (the run command's check in .ci/run stops before its own build).
fuzz_args=()
have_fuzz=false
if [ -f "$root/tests/fuzz/CMakeLists.txt" ]; then
    have_fuzz=true
    fuzz_build="$build-fuzz"
    fuzz_args=(-DVELNOR_FUZZ_BIN_DIR="$fuzz_build/bin")
fi
without_bench=(bash "$root/scripts/without-bench-packages.sh")
# A tree configured for another compiler starts again: CMake keeps the compiler a tree was made with.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
phase "configure test tree" "${without_bench[@]}" cmake -S "$root" -B "$build" "${velnor_cmake_args[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1" \
    -DVELNOR_SANITIZE=ON -DVELNOR_TESTS=ON -DVELNOR_BENCH=OFF -DVELNOR_UNITY_BUILD=ON "${fuzz_args[@]}" >/dev/null

# With `-R REGEX` only the test programs it can select are built, with what any test may load or
# start (select-tests.sh); otherwise the whole tree and the fuzz targets.
mapfile -t targets < <(bash "$root/scripts/select-tests.sh" "$build" "$@")
if [ ${#targets[@]} -gt 0 ]; then
    echo "Building for the selected tests only: ${targets[*]:1}"
    phase "build test tree (selected)" "${without_bench[@]}" cmake --build "$build" -j "$jobs" --target "${targets[@]}"
else
    # libFuzzer targets need clang; they are a separate small build whose binaries the suite runs.
    if $have_fuzz; then
        phase "configure fuzz tree" cmake -S "$root" -B "$fuzz_build" "${velnor_cmake_args[@]}" -DVELNOR_FUZZ_ONLY=ON \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        phase "build fuzz tree" cmake --build "$fuzz_build" -j "$jobs"
    fi
    phase "build test tree" "${without_bench[@]}" cmake --build "$build" -j "$jobs"
fi

# With the whole suite (no ctest arguments): the bus library and its bus, network and INDI tests,
# and the agents' (tsan.sh), once more with ThreadSanitizer in a small tree of their own (tsan.sh
# times its own phases). A failure there still lets the test tree run, so one run says all that
# fails; the run then ends failed.
tsan_status=0
[ $# -gt 0 ] || "$root/scripts/tsan.sh" "$build-tsan" "$jobs" || tsan_status=$?

phase "tests (test tree)" unshare --net --mount --propagation private \
    bash "$root/scripts/test-isolated.sh" "$build" "$VELNOR_TEST_JOBS" "$@"
exit "$tsan_status"

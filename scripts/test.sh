#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test inside a private network namespace in which only loopback exists, with its
# own D-Bus system bus, a loopback-only avahi-daemon and Xvfb. Extra arguments go to ctest, e.g.
#   scripts/test.sh -R bundle          scripts/test.sh -L network
# Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_TEST_BUILD:-$root/build-test}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "The tests run in a private network namespace, which needs root." >&2
    exit 1
fi

# The include lines and the formatting first: they take seconds, the build takes minutes.
bash "$root/scripts/check-layers.sh"
bash "$root/scripts/format.sh" --check

# libFuzzer targets need clang; they are a separate small build whose binaries the suite runs.
fuzz_args=()
if [ -f "$root/tests/fuzz/CMakeLists.txt" ]; then
    fuzz_build="$build-fuzz"
    cmake -S "$root" -B "$fuzz_build" -G Ninja -DVELNOR_FUZZ_ONLY=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$fuzz_build" -j "$jobs"
    fuzz_args=(-DVELNOR_FUZZ_BIN_DIR="$fuzz_build/bin")
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVELNOR_SANITIZE=ON -DVELNOR_TESTS=ON -DVELNOR_BENCH=OFF -DVELNOR_UNITY_BUILD=ON "${fuzz_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

# With the whole suite (no ctest arguments): the bus library and its tests once more, with
# ThreadSanitizer, in a small tree of their own.
[ $# -gt 0 ] || "$root/scripts/tsan.sh" "$build-tsan" "$jobs"

exec unshare --net --mount --propagation private \
    bash "$root/scripts/test-isolated.sh" "$build" "$jobs" "$@"

#!/usr/bin/env bash
# Builds the release tree with the benchmarks and runs them. Each benchmark measures our code
# against a peer in the same run and prints the ratio. Extra arguments go to every benchmark,
# e.g. --benchmark_filter=Base64. Run as root on Debian 12 (network benchmarks use loopback only).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_BUILD:-$root/build}"

"$root/scripts/install-deps.sh" "$root/scripts/packages-bench.txt"
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"
cmake -S "$root" -B "$build" "${velnor_cmake_args[@]}" -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON \
    -DVELNOR_UNITY_BUILD=ON >/dev/null
cmake --build "$build" -j "$VELNOR_JOBS"

# Every benchmark runs, whatever an earlier one did; the ones that failed are named at the end.
found=0
failed=()
for bench in "$build"/bench/bin/*; do
    [ -x "$bench" ] || continue
    found=1
    echo "== $(basename "$bench")"
    VELNOR_BUNDLE_ROOT="$build" "$bench" "$@" || failed+=("$(basename "$bench") (exit $?)")
done
[ $found -eq 1 ] || echo "No benchmarks are built yet."
if [ ${#failed[@]} -gt 0 ]; then
    echo "Benchmarks that failed: ${failed[*]}"
    exit 1
fi

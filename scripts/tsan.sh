#!/usr/bin/env bash
# tsan.sh BUILD JOBS [ctest args...]
# Builds the bus library and its bus, network and INDI tests once more, with ThreadSanitizer
# (the VELNOR_LIBRARY_ONLY tree: no Qt, no AddressSanitizer), and runs them in the suite's private
# network namespace (loopback only, see test-isolated.sh). A data race, a lock taken in two orders
# or a mutex misused ends the test that hit it with a report. test.sh runs it with the whole suite.
# Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; jobs="$2"; shift 2

# shellcheck source=phases.sh
source "$root/scripts/phases.sh"
trap phases_report EXIT
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"

phase "configure tsan tree" cmake -S "$root" -B "$build" "${velnor_cmake_args[@]}" -DVELNOR_LIBRARY_ONLY=ON \
    -DVELNOR_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
phase "build tsan tree" cmake --build "$build" -j "$jobs"

# halt_on_error: the first report ends the test program (or the velnor-host it started), so the
# test fails whatever it then says. No suppressions: indiserver and the INDI drivers are separate
# processes built without ThreadSanitizer, and nothing of ours is excused.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}"

# GCC 12's ThreadSanitizer expects the address space of at most 28 bits of mmap randomness; on a
# kernel set to more it stops at once ("unexpected memory mapping"). Such a run goes without
# address randomisation (for this run only; the system setting stays as it is).
norandom=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    norandom=(setarch "$(uname -m)" -R)
fi

phase "tests (tsan tree)" unshare --net --mount --propagation private "${norandom[@]}" \
    bash "$root/scripts/test-isolated.sh" "$build" "$VELNOR_TEST_JOBS" "$@"

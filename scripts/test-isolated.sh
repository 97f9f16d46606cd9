#!/usr/bin/env bash
# Runs inside `unshare --net --mount` (see test.sh): starts the test services, runs ctest, and
# stops the services again by their own process ids. Arguments: BUILD JOBS [ctest args...]
set -euo pipefail
build="$(cd "$1" && pwd)"; jobs="$2"; shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

scratch="$(mktemp -d /tmp/velnor-test-XXXXXX)"
chmod 0700 "$scratch"
export VELNOR_TEST_LOGS="$build/test-logs"
rm -rf "$VELNOR_TEST_LOGS"; mkdir -p "$VELNOR_TEST_LOGS"

# shellcheck source=test-services.sh
source "$here/test-services.sh"
cleanup_all() { services_cleanup; rm -rf "$scratch"; }
trap cleanup_all EXIT

start_loopback
start_dbus || echo "warning: no D-Bus system bus; tests that need it will skip" >&2
start_session_bus || echo "warning: no D-Bus session bus" >&2
start_avahi && export VELNOR_TEST_AVAHI=1 || echo "warning: no avahi-daemon; Bonjour tests will skip" >&2
start_xvfb || echo "warning: no Xvfb; screenshot tests will skip" >&2

# A home of its own, so that no test reads or writes the user's settings.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
       XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" \
       XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 0700 "$XDG_RUNTIME_DIR"
# Temporary folders too, so that what a test leaves behind goes with the run.
export TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
export AVAHI_COMPAT_NOWARN=1
# intercept_tls_get_addr=0: the sanitizer runtimes of GCC 12 and clang 14 take a dynamic TLS block whose
# address happens to end in a certain offset for a header older glibc wrote before it, read a bogus range
# from it, and LeakSanitizer's tracer then crashes at the process's exit ("Tracer caught signal 11"),
# with no leak check done. glibc allocates those blocks with malloc, so the leak check reaches them through
# the thread's own TLS without the interceptor.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}"
# Each test program's CPU seconds (test-watchdog.sh), for the run's summary.
export VELNOR_TEST_CPU="$VELNOR_TEST_LOGS/cpu.tsv"

bash "$here/list-tests.sh" "$build" "$jobs"

# CTest starts the longest tests first once it has timed a run of this tree; a fresh tree gets the
# times of a past run (tests/test-costs.txt), so that its last minutes are not one long case after
# another on a single core. Tests missing from the file count as short.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -f "$here/../tests/test-costs.txt" ]; then
    mkdir -p "$(dirname "$costs")"
    { awk '!/^#/ { print $1, 1, $2 }' "$here/../tests/test-costs.txt"; echo '---'; } >"$costs"
fi

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@" 2>&1 \
    | tee "$VELNOR_TEST_LOGS/ctest.log" || status=$?
# The counts and the slowest tests, for the run's closing summary (see phases.sh).
# shellcheck source=phases.sh
[ -n "${VELNOR_PHASES:-}" ] && source "$here/phases.sh" && phase_tests "$VELNOR_TEST_LOGS/ctest.log" "$VELNOR_TEST_CPU"
exit "$status"

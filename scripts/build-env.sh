#!/usr/bin/env bash
# Sourced by the build scripts (run.sh, test.sh, tsan.sh, bench.sh, fuzz.sh): one compiler cache
# and one sizing of the build for every tree of every checkout on this machine.
#
# The cache lives under the user's cache folder, outside any checkout, so a fresh clone whose
# sources barely changed compiles little; it is bounded in size (ccache drops the oldest entries).
# The build's parallel jobs follow the cores and the memory there are: a sanitizer build of a
# unity source takes up to about 2 GB to compile and a test program's link up to about 3 GB, so
# neither compiles nor links may outnumber what memory holds.
#   VELNOR_JOBS         compile jobs (default: the cores, fewer when memory is short)
#   VELNOR_LINK_JOBS    link jobs (default: one per 4 GB of memory, at most VELNOR_JOBS)
#   VELNOR_TEST_JOBS    tests run side by side (default: two per core, fewer when memory is short;
#                       most tests spend much of their time waiting on simulated exposures, slews,
#                       peers and sockets: at one per core the cores idled 44 % of the suite)
#   CCACHE_DIR, CCACHE_MAXSIZE   the cache's folder and bound (defaults below)

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velnor-y2/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Precompiled headers (the test programs' under clang): the cache serves compiles that use one when it
# takes the header's own defines and times as they are.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || true

velnor_memory_gb=$(awk '/^MemAvailable:/ { printf "%d", $2 / 1048576 }' /proc/meminfo 2>/dev/null || echo 4)
[ "${velnor_memory_gb:-0}" -ge 1 ] || velnor_memory_gb=1
velnor_cores=$(nproc)
if [ -z "${VELNOR_JOBS:-}" ]; then
    VELNOR_JOBS=$velnor_cores
    [ $((velnor_memory_gb / 2)) -ge 1 ] && [ "$VELNOR_JOBS" -gt $((velnor_memory_gb / 2)) ] &&
        VELNOR_JOBS=$((velnor_memory_gb / 2))
    [ "$VELNOR_JOBS" -ge 1 ] || VELNOR_JOBS=1
fi
if [ -z "${VELNOR_LINK_JOBS:-}" ]; then
    VELNOR_LINK_JOBS=$((velnor_memory_gb / 4))
    [ "$VELNOR_LINK_JOBS" -ge 1 ] || VELNOR_LINK_JOBS=1
    [ "$VELNOR_LINK_JOBS" -le "$VELNOR_JOBS" ] || VELNOR_LINK_JOBS=$VELNOR_JOBS
fi
if [ -z "${VELNOR_TEST_JOBS:-}" ]; then
    VELNOR_TEST_JOBS=$((velnor_cores * 2))
    [ "$VELNOR_TEST_JOBS" -le $((velnor_memory_gb / 2)) ] || VELNOR_TEST_JOBS=$((velnor_memory_gb / 2))
    [ "$VELNOR_TEST_JOBS" -ge 1 ] || VELNOR_TEST_JOBS=1
fi
export VELNOR_JOBS VELNOR_LINK_JOBS VELNOR_TEST_JOBS

# The configure arguments every tree shares: the link pool's size (see CMakeLists.txt).
velnor_cmake_args=(-G Ninja -DVELNOR_LINK_JOBS="$VELNOR_LINK_JOBS")

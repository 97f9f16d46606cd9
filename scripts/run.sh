#!/usr/bin/env bash
# Installs what is missing, builds the application, and starts it with its embedded local bus
# and the simulated devices. It builds only what it runs: the application, its modules and
# resources (no tests, no benchmarks). Extra arguments go to the application. Run as root on
# Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_BUILD:-$root/build}"

"$root/scripts/install-deps.sh"
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"
cmake -S "$root" -B "$build" "${velnor_cmake_args[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_TESTS=OFF \
    -DVELNOR_BENCH=OFF -DVELNOR_UNITY_BUILD=ON >/dev/null

# Without a display the application cannot start: said before the build, not after it.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<MSG
No display found. To run the application on a virtual display:
    xvfb-run -a -s "-screen 0 1920x1080x24" bash $root/scripts/run.sh
MSG
    exit 2
fi
cmake --build "$build" -j "$VELNOR_JOBS"

app="$build/bin/velnor-y2"
# The web views' sandbox refuses to run as root.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
exec "$app" "$@"

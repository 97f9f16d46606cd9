#!/usr/bin/env bash
# Runs the README's run command (scripts/run.sh) as a fresh machine would, up to its "no display"
# stop: without a display, and with the benchmark-only packages hidden (without-bench-packages.sh).
# It installs, configures the application's build and stops before building: the test command
# builds every source of the application in the same way, with those packages hidden too. .ci/run
# calls it beside the test command. Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_CHECK_BUILD:-$root/build-check-run}"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY VELNOR_BUILD="$build" \
    bash "$root/scripts/without-bench-packages.sh" bash "$root/scripts/run.sh" 2> >(tee "$log" >&2) || status=$?

if [ "$status" -eq 2 ] && grep -q '^No display found' "$log"; then
    echo "The run command installs, configures and reaches its \"no display\" stop without the benchmark-only packages."
    exit 0
fi
echo "The run command failed (exit $status) on the way to its \"no display\" stop, with the benchmark-only packages hidden." >&2
exit 1

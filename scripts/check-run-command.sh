#!/usr/bin/env bash
# Runs the README's run command (scripts/run.sh) as a fresh machine would, up to its "no display"
# stop: without a display, and with the headers and CMake files of the benchmark-only packages
# (scripts/packages-bench.txt) hidden under empty folders, so that a build which quietly needs one
# of them fails here, as it would for a new user. .ci/run calls it beside the test command.
# Run as root on Debian 12 (it mounts inside a private mount namespace).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELNOR_CHECK_BUILD:-$root/build-check-run}"

# The folders the benchmark-only packages own: their include folders and CMake package files.
mapfile -t hidden < <(grep -h -v -e '^#' -e '^[[:space:]]*$' "$root/scripts/packages-bench.txt" \
    | xargs -r dpkg -L 2>/dev/null \
    | grep -E '^/usr/include/[^/]+$|^/usr/lib/[^/]+/cmake/[^/]+$' \
    | sort -u | while read -r d; do [ -d "$d" ] && echo "$d"; done || true)

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
unshare --mount --propagation private bash -c '
    set -e
    log=$1 build=$2 root=$3; shift 3
    for d in "$@"; do mount -t tmpfs -o ro,mode=0755 none "$d"; done
    env -u DISPLAY -u WAYLAND_DISPLAY VELNOR_BUILD="$build" bash "$root/scripts/run.sh" 2> >(tee "$log" >&2)
' bash "$log" "$build" "$root" "${hidden[@]}" || status=$?

if [ "$status" -eq 2 ] && grep -q '^No display found' "$log"; then
    echo "The run command builds and reaches its \"no display\" stop without the benchmark-only packages (${#hidden[@]} folders hidden)."
    exit 0
fi
echo "The run command failed (exit $status) on the way to its \"no display\" stop, with the benchmark-only packages hidden." >&2
exit 1

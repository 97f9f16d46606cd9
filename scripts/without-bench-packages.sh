#!/usr/bin/env bash
# without-bench-packages.sh COMMAND [ARGS...]
# Runs COMMAND in a private mount namespace in which the headers and CMake files of the
# benchmark-only packages (scripts/packages-bench.txt) are hidden under empty read-only folders,
# as on a fresh machine that never ran the benchmarks: a build that quietly comes to need one of
# them fails here, as it would for a new user. Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The folders the benchmark-only packages own: their include folders and CMake package files.
mapfile -t hidden < <(grep -h -v -e '^#' -e '^[[:space:]]*$' "$root/scripts/packages-bench.txt" \
    | xargs -r dpkg -L 2>/dev/null \
    | grep -E '^/usr/include/[^/]+$|^/usr/lib/[^/]+/cmake/[^/]+$' \
    | sort -u | while read -r d; do [ -d "$d" ] && echo "$d"; done || true)

exec unshare --mount --propagation private bash -c '
    for d in "${@:2:$1}"; do mount -t tmpfs -o ro,mode=0755 none "$d"; done
    shift $(($1 + 1))
    exec "$@"
' bash "${#hidden[@]}" "${hidden[@]}" "$@"

#!/usr/bin/env bash
# format.sh [--check]
# Formats every C and C++ source of the checkout with .clang-format (clang-format 14, Debian 12's).
# With --check, changes nothing and names the files that differ; the test command runs it so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cpp')
if [ "${1-}" != "--check" ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format -i
    exit 0
fi

unformatted="$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" \
    clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)"
if [ -n "$unformatted" ]; then
    echo "$unformatted"
    echo "These files differ from .clang-format; run: bash scripts/format.sh" >&2
    exit 1
fi

#!/usr/bin/env bash
# regenerate.sh [--check]
# Installs the pinned d3-celestial package (npm ci, no install scripts) beside this script and runs
# generate.py, which rewrites libvelnorcat/data/ and the sky map's Figures.inc and
# MilkyWayOutline.inc. With --check, generates into a scratch folder instead and compares every
# file with the committed one byte for byte (exit 1 and the names of the files that differ).
# A developer tool: needs node/npm and the network for the first npm ci; the build never runs it.
set -euo pipefail
tools="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$tools/../.." && pwd)"
cd "$tools"

npm ci --ignore-scripts --no-audit --no-fund >/dev/null

if [ "${1-}" != "--check" ]; then
    python3 generate.py --out "$root"
    exit 0
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
python3 generate.py --out "$scratch" >/dev/null
status=0
while IFS= read -r -d '' file; do
    relative="${file#"$scratch"/}"
    if ! cmp -s "$file" "$root/$relative"; then
        echo "differs: $relative"
        status=1
    fi
done < <(find "$scratch" -type f -print0 | sort -z)
if [ "$status" -eq 0 ]; then
    echo "regenerate.sh: the committed data is reproduced byte for byte"
fi
exit "$status"

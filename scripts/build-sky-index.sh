#!/usr/bin/env bash
# Builds astrometry.net index files of the simulated sky (the catalogue's stars and its
# deterministic fill stars, as the simulated cameras draw them), so that solve-field solves
# simulated frames narrower than Debian's Tycho-2 index files allow.
#
#   build-sky-index.sh (--ra HOURS --dec DEGREES --radius DEGREES | --whole-sky)
#                      [--field-width DEGREES | --scales "N N ..."] [--limit MAGNITUDE]
#                      [--output FOLDER] [--id-base N] [--jobs N]
#
# velnor-sky-export writes the stars of the cone (or of the whole sky) brighter than MAGNITUDE
# (at most 14, the default) as a FITS table; build-astrometry-index then makes one index file
# per scale, simsky-NN.fits with NN the scale. The scales are those whose quads measure 10 % to
# 100 % of the field width (default 1.4°, the guide camera simulator's field), or the ones given.
# The files go into FOLDER, by default the agents' data folder's astrometry/
# (${VELNOR_CACHE_BASE:-${XDG_DATA_HOME:-~/.local/share}/velnor/velnor-y2/support}/astrometry),
# where the solver agents look for index sets. Each file is written under a temporary name and
# renamed when complete, so a failure never leaves a partial index.
#
# Costs measured here, one core per scale: a 6° cone of about 6,800 stars takes seconds per
# scale; the whole sky (about 118,000 stars) one to two minutes per scale and about 14 MB at
# scale 10. Cones are what tests need; the whole sky is an opt-in step for narrow fields.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
    sed -n '6,8p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
    exit 2
}

fail() {
    echo "build-sky-index: $*" >&2
    exit 2
}

ra="" dec="" radius="" whole=0 width="1.4" scales="" limit="14" output="" idBase="7700" jobs="1"
while [ $# -gt 0 ]; do
    case "$1" in
        --ra) ra="${2:-}"; shift 2 ;;
        --dec) dec="${2:-}"; shift 2 ;;
        --radius) radius="${2:-}"; shift 2 ;;
        --whole-sky) whole=1; shift ;;
        --field-width) width="${2:-}"; shift 2 ;;
        --scales) scales="${2:-}"; shift 2 ;;
        --limit) limit="${2:-}"; shift 2 ;;
        --output) output="${2:-}"; shift 2 ;;
        --id-base) idBase="${2:-}"; shift 2 ;;
        --jobs) jobs="${2:-}"; shift 2 ;;
        -h|--help) usage ;;
        *) fail "unknown argument '$1'" ;;
    esac
done

isNumber() { [[ "$1" =~ ^[-+]?[0-9]+([.][0-9]+)?$ ]]; }
if [ "$whole" -eq 1 ]; then
    [ -z "$ra$dec$radius" ] || fail "--whole-sky takes no --ra, --dec or --radius"
else
    isNumber "$ra" && isNumber "$dec" && isNumber "$radius" || fail "a cone needs --ra, --dec and --radius (or --whole-sky)"
fi
isNumber "$width" || fail "--field-width takes degrees"
isNumber "$limit" || fail "--limit takes a magnitude"
[[ "$idBase" =~ ^[0-9]+$ ]] || fail "--id-base takes a whole number"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || fail "--jobs takes a whole number above 0"

# The quad diameters of astrometry.net's scales 0-19, in arcminutes (lower bounds; scale k ends
# where k + 1 begins, scale 19 at 2000').
bounds=(2.0 2.8 4.0 5.6 8.0 11.0 16.0 22.0 30.0 42.0 60.0 85.0 120.0 170.0 240.0 340.0 480.0 680.0 1000.0 1400.0 2000.0)
if [ -z "$scales" ]; then
    scales="$(awk -v w="$width" -v b="${bounds[*]}" 'BEGIN {
        n = split(b, edge, " "); low = 0.1 * w * 60; high = w * 60; out = "";
        for (k = 0; k < n - 1; ++k) if (edge[k + 2] > low && edge[k + 1] < high) out = out (out == "" ? "" : " ") k;
        print out }')"
    [ -n "$scales" ] || fail "no index scale suits a field of $width degrees"
fi
for scale in $scales; do
    [[ "$scale" =~ ^[0-9]+$ ]] && [ "$scale" -le 19 ] || fail "scales run from 0 to 19, not '$scale'"
done

if [ -z "$output" ]; then
    base="${VELNOR_CACHE_BASE:-}"
    if [ -z "$base" ] || [ "${base#/}" = "$base" ]; then
        base="${XDG_DATA_HOME:-$HOME/.local/share}/velnor/velnor-y2/support"
    fi
    output="$base/astrometry"
fi

exporter="$(command -v velnor-sky-export || true)"
if [ -z "$exporter" ]; then
    for candidate in "${VELNOR_BUILD:-$root/build}/bin/velnor-sky-export" "$root"/build*/bin/velnor-sky-export; do
        if [ -x "$candidate" ]; then
            exporter="$candidate"
            break
        fi
    done
fi
[ -n "$exporter" ] || fail "velnor-sky-export not found (build it: cmake --build build --target velnor-sky-export)"
command -v build-astrometry-index >/dev/null || fail "build-astrometry-index not found (apt-get install astrometry.net)"

mkdir -p "$output"
work="$(mktemp -d "$output/.simsky-XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ "$whole" -eq 1 ]; then
    "$exporter" --whole-sky --limit "$limit" "$work/stars.fits"
else
    "$exporter" --ra "$ra" --dec "$dec" --radius "$radius" --limit "$limit" "$work/stars.fits"
fi

buildScale() {
    local scale="$1" name
    name="$(printf 'simsky-%02d' "$scale")"
    build-astrometry-index -i "$work/stars.fits" -o "$work/$name.fits" -P "$scale" -S MAG -A RA -D DEC \
        -I "$((idBase + scale))" >"$work/$name.log" 2>&1 || {
        echo "build-sky-index: scale $scale failed:" >&2
        tail -n 5 "$work/$name.log" >&2
        return 1
    }
    mv -f "$work/$name.fits" "$output/$name.fits"
    echo "$output/$name.fits"
}

status=0
running=0
for scale in $scales; do
    buildScale "$scale" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit "$status"

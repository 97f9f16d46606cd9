#!/bin/bash
# The solver tests' index of the simulators' sky: two cones of the catalogue sky (one equatorial,
# one near the pole) exported with velnor-sky-export and indexed with astrometry.net's
# build-astrometry-index at the quad scales of a 1.4° x 1.0° field (scales 5-7: quads of 11'-30').
# The result is cached in OUTPUT/<hash of the exported cones>/ and OUTPUT/current points at it, so
# a run rebuilds the index only when the catalogue changed.
#
#   build-test-index.sh SKY_EXPORT OUTPUT
set -euo pipefail
export_tool=$1
output=$2
mkdir -p "$output"
work=$(mktemp -d "$output/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$export_tool" --ra 6 --dec 20 --radius 3 "$work/cone-equator.fits" >/dev/null
"$export_tool" --ra 2 --dec 80 --radius 3 "$work/cone-pole.fits" >/dev/null
hash=$(cat "$work/cone-equator.fits" "$work/cone-pole.fits" | sha256sum | cut -c1-16)
if [ ! -f "$output/$hash/complete" ]; then
    for cone in equator pole; do
        id_base=$([ "$cone" = equator ] && echo 7700 || echo 7800)
        for scale in 5 6 7; do
            build-astrometry-index -i "$work/cone-$cone.fits" -o "$work/index-simsky-$cone-0$scale.fits" \
                -P "$scale" -S MAG -A RA -D DEC -I "$((id_base + scale))" >"$work/build-$cone-$scale.log" 2>&1 \
                || { cat "$work/build-$cone-$scale.log"; exit 1; }
        done
    done
    rm -f "$work"/*.log
    touch "$work/complete"
    rm -rf "${output:?}/$hash"
    mv "$work" "$output/$hash"
    mkdir "$work" # for the trap
fi
ln -sfn "$hash" "$output/current.new"
mv -T "$output/current.new" "$output/current"
echo "solver test index: $output/$hash"

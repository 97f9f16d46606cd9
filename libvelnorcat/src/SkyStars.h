#pragma once

// The fill stars of velnorcat_sky_stars, for the library's own tests and benchmarks.

#include "velnorcat.h"

namespace velnorcat::sky {

// Fill stars are drawn between these magnitudes whatever the caller's limit, then cut at it.
inline constexpr double kFillBrightMagnitude = 9.5;
inline constexpr double kFillFaintMagnitude = 14.0;

// How much denser than the mean law (SkyCells.h) the fill stars are at a J2000 position:
// 0.5 + 2.5 exp(−|b| / 20°) at galactic latitude b — 3 in the plane, about 1 at |b| = 30°,
// about 0.5 at the galactic poles.
VELNORCAT_EXPORT double fillDensityFactor(double raDeg, double decDeg);

// The fill stars within the cone (RA in degrees here), brighter than the limit, as
// velnorcat_sky_stars gives them.
VELNORCAT_EXPORT void fillStars(double raDeg, double decDeg, double radiusDeg, float magnitudeLimit,
                                velnorcat_star_cb cb, void *user);

} // namespace velnorcat::sky

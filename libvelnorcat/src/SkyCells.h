#pragma once

// The synthetic sky: made-up stars drawn per sky cell, the same on every call.
//
// The sky is cut into 360 declination bands of half a degree, each band into cells about half a
// degree wide (fewer toward the poles, at least one). A cell's stars come from a generator
// (Random.h) seeded by a sky seed and the cell's number, so they do not depend on which cone asked
// for them, in which order, or on which thread: neighbouring frames agree where they overlap.
//
// Star counts follow the mean density of the sky at middle galactic latitudes,
// log10 N(<m) ≈ 0.39 m − 3.4 stars per square degree (m visual), scaled by a factor of the
// caller's. Magnitudes are drawn from the same law, between a bright limit and the limiting
// magnitude.
//
// Two users: the simulators' SyntheticStarField (a whole made-up sky, every magnitude up to its
// limit) and the fill stars of velnorcat_sky_stars (from 9.5, where the catalogue thins out, to
// 14, denser toward the galactic plane, then cut at the caller's limit). C++ for the project's
// own code; exported from the library, but not part of its C interface.

#include "velnorcat.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace velnorcat::sky {

inline constexpr double kCellHeightDeg = 0.5;
inline constexpr int kBandCount = 360;

struct Cell
{
    int band = 0;  // 0 at the south pole .. kBandCount - 1 at the north pole
    int index = 0; // 0 at RA 0, eastward
};

struct CellStar
{
    double raDeg = 0; // [0, 360)
    double decDeg = 0;
    double magnitude = 0;
    double colourIndex = 0; // B − V
};

// What a cell draws.
struct CellLaw
{
    uint64_t seed = 0;
    double limitingMagnitude = 16.5;
    // Only stars fainter than this are drawn (their count is what the law leaves between the two
    // limits); minus infinity draws every magnitude, clamped at −1.
    double brightLimit = -std::numeric_limits<double>::infinity();
    double densityFactor = 1.0;
};

// Which cells a cone asks for.
enum class CellCover {
    // Cells within radius / cos(the band's edge farther from the equator) in RA, as the simulators'
    // field has always asked; a star near the rim of a cone may lie in a cell it skips.
    BandEdge,
    // Every cell that can hold a point of the cone.
    WholeCone,
};

// Mean number of stars brighter than `magnitude` per square degree.
VELNORCAT_EXPORT double starDensityPerSquareDegree(double magnitude);

VELNORCAT_EXPORT int cellsInBand(int band);
// The cells' numbers counted over the whole sky, band by band from the south pole: unique per
// cell, below 2^18.
VELNORCAT_EXPORT uint32_t cellNumber(Cell cell);

// The cells around a position, band by band from the south, eastward within a band.
VELNORCAT_EXPORT std::vector<Cell> cellsAround(double raDeg, double decDeg, double radiusDeg, CellCover cover);

// Appends the cell's stars to `out`, in the order they are drawn.
VELNORCAT_EXPORT void drawCell(const CellLaw &law, Cell cell, std::vector<CellStar> &out);

// Half the width in RA (degrees) of the narrowest RA range holding every point of the cone;
// 180 or more when the cone holds a pole (or reaches across half the sky).
double coneRaHalfWidthDeg(double decDeg, double radiusDeg);

} // namespace velnorcat::sky

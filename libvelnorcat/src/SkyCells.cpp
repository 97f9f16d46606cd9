// The synthetic sky's cells and the stars each draws (see SkyCells.h).
#include "libvelnorcat/src/SkyCells.h"

#include "libvelnorcat/src/Random.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velnorcat::sky {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr double kBrightestMagnitude = -1.0;
// The slope of log10 N(<m) against m.
constexpr double kCountSlope = 0.39;

// The number of the first cell of every band, and the total after the last.
const std::array<uint32_t, kBandCount + 1> &firstCellNumbers()
{
    static const std::array<uint32_t, kBandCount + 1> numbers = [] {
        std::array<uint32_t, kBandCount + 1> first{};
        for (int band = 0; band < kBandCount; ++band)
            first[band + 1] = first[band] + static_cast<uint32_t>(cellsInBand(band));
        return first;
    }();
    return numbers;
}

} // namespace

double starDensityPerSquareDegree(double magnitude)
{
    return std::pow(10.0, kCountSlope * magnitude - 3.4);
}

int cellsInBand(int band)
{
    const double centreDec = -90.0 + (band + 0.5) * kCellHeightDeg;
    const int cells = static_cast<int>(std::lround(360.0 * std::cos(centreDec * kDegree) / kCellHeightDeg));
    return std::max(cells, 1);
}

uint32_t cellNumber(Cell cell)
{
    return firstCellNumbers()[cell.band] + static_cast<uint32_t>(cell.index);
}

double coneRaHalfWidthDeg(double decDeg, double radiusDeg)
{
    if (radiusDeg >= 90.0 || std::fabs(decDeg) + radiusDeg >= 90.0)
        return 180.0;
    // The widest point of a cone that holds no pole: sin(half width) = sin(radius) / cos(dec).
    // A hair wider, so that rounding never drops a point on the rim.
    return std::asin(std::min(1.0, std::sin(radiusDeg * kDegree) / std::cos(decDeg * kDegree))) / kDegree + 1e-7;
}

std::vector<Cell> cellsAround(double raDeg, double decDeg, double radiusDeg, CellCover cover)
{
    std::vector<Cell> cells;
    if (!std::isfinite(raDeg) || !std::isfinite(decDeg) || !std::isfinite(radiusDeg) || radiusDeg < 0)
        return cells;
    if (raDeg < -360.0 || raDeg > 720.0) // keeps the cell indices below in range
        raDeg = std::fmod(raDeg, 360.0);
    const double lowDec = std::max(-90.0, decDeg - radiusDeg);
    const double highDec = std::min(90.0, decDeg + radiusDeg);
    const int firstBand = std::clamp(static_cast<int>(std::floor((lowDec + 90.0) / kCellHeightDeg)), 0, kBandCount - 1);
    const int lastBand = std::clamp(static_cast<int>(std::floor((highDec + 90.0) / kCellHeightDeg)), 0, kBandCount - 1);
    const double coneHalfWidth = cover == CellCover::WholeCone ? coneRaHalfWidthDeg(decDeg, radiusDeg) : 0.0;
    for (int band = firstBand; band <= lastBand; ++band) {
        const int count = cellsInBand(band);
        double halfWidth = coneHalfWidth;
        bool wholeBand = halfWidth >= 180.0;
        if (cover == CellCover::BandEdge) {
            const double bandEdge =
                    std::max(std::fabs(-90.0 + band * kCellHeightDeg), std::fabs(-90.0 + (band + 1) * kCellHeightDeg));
            halfWidth = radiusDeg / std::cos(std::min(bandEdge, 89.999) * kDegree);
            wholeBand = bandEdge >= 89.999 || halfWidth >= 180.0;
        }
        if (wholeBand) {
            for (int index = 0; index < count; ++index)
                cells.push_back({band, index});
            continue;
        }
        const double raWidth = 360.0 / count;
        const int first = static_cast<int>(std::floor((raDeg - halfWidth) / raWidth));
        const int last = static_cast<int>(std::floor((raDeg + halfWidth) / raWidth));
        for (int index = first; index <= last && index - first < count; ++index)
            cells.push_back({band, ((index % count) + count) % count});
    }
    return cells;
}

void drawCell(const CellLaw &law, Cell cell, std::vector<CellStar> &out)
{
    const int cells = cellsInBand(cell.band);
    const double dec0 = -90.0 + cell.band * kCellHeightDeg;
    const double dec1 = dec0 + kCellHeightDeg;
    const double raWidth = 360.0 / cells;
    const double ra0 = cell.index * raWidth;
    const double sin0 = std::sin(dec0 * kDegree);
    const double sin1 = std::sin(dec1 * kDegree);
    // Solid angle of the cell in square degrees.
    const double area = raWidth * kDegree * (sin1 - sin0) / (kDegree * kDegree);
    // The share of the stars brighter than the limit that are brighter than the bright limit too
    // (0 when every magnitude is drawn).
    const double brighterShare = std::pow(10.0, kCountSlope * (law.brightLimit - law.limitingMagnitude));
    if (!(brighterShare < 1.0) || !(law.densityFactor > 0.0))
        return;

    Random random(mixSeed(law.seed, (static_cast<uint64_t>(cell.band) << 32) | static_cast<uint32_t>(cell.index)));
    const double mean =
            area * (law.densityFactor * starDensityPerSquareDegree(law.limitingMagnitude) * (1.0 - brighterShare));
    const int count = static_cast<int>(random.poisson(mean));
    for (int i = 0; i < count; ++i) {
        CellStar star;
        star.raDeg = ra0 + raWidth * random.uniform();
        star.decDeg = std::asin(sin0 + (sin1 - sin0) * random.uniform()) / kDegree;
        // Inverse of the cumulative count between the two limits:
        // P(< m) = (10^(0.39 (m − limit)) − share) / (1 − share).
        const double fraction = brighterShare + (1.0 - brighterShare) * random.uniform();
        star.magnitude = std::max(kBrightestMagnitude, law.limitingMagnitude + std::log10(fraction) / kCountSlope);
        star.colourIndex = std::clamp(0.65 + 0.35 * random.gaussian(), -0.3, 2.0);
        out.push_back(star);
    }
}

} // namespace velnorcat::sky

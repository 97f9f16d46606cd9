#include "modules/drivers/simulation/SkyModel.h"

#include "modules/drivers/simulation/Constants.h"
#include "modules/drivers/simulation/Random.h"

#include <algorithm>
#include <cmath>

namespace velnor::sim {

namespace {

constexpr double kBandHeightDeg = 0.5;
constexpr int kBands = static_cast<int>(180.0 / kBandHeightDeg);
constexpr double kBrightestMagnitude = -1.0;

int cellsInBand(int band)
{
    const double centreDec = -90.0 + (band + 0.5) * kBandHeightDeg;
    const int cells = static_cast<int>(std::lround(360.0 * std::cos(centreDec * kDegree) / kBandHeightDeg));
    return std::max(cells, 1);
}

} // namespace

SyntheticStarField::SyntheticStarField(uint64_t seed, double limitingMagnitude)
    : seed_(seed)
    , limitingMagnitude_(limitingMagnitude)
{}

double SyntheticStarField::densityPerSquareDegree(double magnitude)
{
    return std::pow(10.0, 0.39 * magnitude - 3.4);
}

void SyntheticStarField::cellStars(int band, int cell, std::vector<Star> &out) const
{
    const int cells = cellsInBand(band);
    const double dec0 = -90.0 + band * kBandHeightDeg;
    const double dec1 = dec0 + kBandHeightDeg;
    const double raWidth = 360.0 / cells;
    const double ra0 = cell * raWidth;
    const double sin0 = std::sin(dec0 * kDegree);
    const double sin1 = std::sin(dec1 * kDegree);
    // Solid angle of the cell in square degrees.
    const double area = raWidth * kDegree * (sin1 - sin0) / (kDegree * kDegree);

    Random random(mixSeed(seed_, (static_cast<uint64_t>(band) << 32) | static_cast<uint32_t>(cell)));
    const int count = static_cast<int>(random.poisson(area * densityPerSquareDegree(limitingMagnitude_)));
    for (int i = 0; i < count; ++i) {
        Star star;
        star.raDeg = ra0 + raWidth * random.uniform();
        star.decDeg = std::asin(sin0 + (sin1 - sin0) * random.uniform()) / kDegree;
        // Inverse of the cumulative count: P(< m) = 10^(0.39 (m − limit)).
        star.magnitude = std::max(kBrightestMagnitude, limitingMagnitude_ + std::log10(random.uniform()) / 0.39);
        star.colourIndex = std::clamp(0.65 + 0.35 * random.gaussian(), -0.3, 2.0);
        out.push_back(star);
    }
}

std::vector<Star> SyntheticStarField::starsAround(double raDeg, double decDeg, double radiusDeg) const
{
    std::vector<Star> stars;
    const double lowDec = std::max(-90.0, decDeg - radiusDeg);
    const double highDec = std::min(90.0, decDeg + radiusDeg);
    const int firstBand = std::clamp(static_cast<int>(std::floor((lowDec + 90.0) / kBandHeightDeg)), 0, kBands - 1);
    const int lastBand = std::clamp(static_cast<int>(std::floor((highDec + 90.0) / kBandHeightDeg)), 0, kBands - 1);
    for (int band = firstBand; band <= lastBand; ++band) {
        const int cells = cellsInBand(band);
        const double bandEdge =
                std::max(std::fabs(-90.0 + band * kBandHeightDeg), std::fabs(-90.0 + (band + 1) * kBandHeightDeg));
        const double cosine = std::cos(std::min(bandEdge, 89.999) * kDegree);
        const double halfWidth = radiusDeg / cosine;
        if (bandEdge >= 89.999 || halfWidth >= 180.0) {
            for (int cell = 0; cell < cells; ++cell)
                cellStars(band, cell, stars);
            continue;
        }
        const double raWidth = 360.0 / cells;
        const int first = static_cast<int>(std::floor((raDeg - halfWidth) / raWidth));
        const int last = static_cast<int>(std::floor((raDeg + halfWidth) / raWidth));
        for (int index = first; index <= last && index - first < cells; ++index)
            cellStars(band, ((index % cells) + cells) % cells, stars);
    }
    return stars;
}

bool projectGnomonic(double raDeg, double decDeg, double centreRaDeg, double centreDecDeg, double &xi, double &eta)
{
    const double dRa = (raDeg - centreRaDeg) * kDegree;
    const double dec = decDeg * kDegree;
    const double dec0 = centreDecDeg * kDegree;
    const double cosC = std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(dRa);
    if (cosC <= 1e-6)
        return false;
    xi = std::cos(dec) * std::sin(dRa) / cosC;
    eta = (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(dRa)) / cosC;
    return true;
}

void unprojectGnomonic(double xi, double eta, double centreRaDeg, double centreDecDeg, double &raDeg, double &decDeg)
{
    const double rho = std::hypot(xi, eta);
    const double dec0 = centreDecDeg * kDegree;
    if (rho == 0) {
        raDeg = centreRaDeg;
        decDeg = centreDecDeg;
        return;
    }
    const double c = std::atan(rho);
    const double sinC = std::sin(c), cosC = std::cos(c);
    decDeg = std::asin(std::clamp(cosC * std::sin(dec0) + eta * sinC * std::cos(dec0) / rho, -1.0, 1.0)) / kDegree;
    const double dRa = std::atan2(xi * sinC, rho * std::cos(dec0) * cosC - eta * std::sin(dec0) * sinC);
    raDeg = std::fmod(centreRaDeg + dRa / kDegree + 360.0, 360.0);
}

} // namespace velnor::sim

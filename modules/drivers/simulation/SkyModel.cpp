/*
 * Supplies stars around a pointing, either drawn from seeded cells or read from the catalogue, and
 * converts between sky positions and tangent-plane coordinates. Both sources return RA and Dec in
 * degrees, which the projection functions also take.
 */
#include "modules/drivers/simulation/SkyModel.h"

#include "libvelnorcat/src/SkyCells.h"
#include "modules/drivers/simulation/Constants.h"

#include <velnorcat.h>

#include <algorithm>
#include <cmath>

namespace velnor::sim {

SyntheticStarField::SyntheticStarField(uint64_t seed, double limitingMagnitude)
    : seed_(seed)
    , limitingMagnitude_(limitingMagnitude)
{}

double SyntheticStarField::densityPerSquareDegree(double magnitude)
{
    return velnorcat::sky::starDensityPerSquareDegree(magnitude);
}

std::vector<Star> SyntheticStarField::starsAround(double raDeg, double decDeg, double radiusDeg) const
{
    velnorcat::sky::CellLaw law;
    law.seed = seed_;
    law.limitingMagnitude = limitingMagnitude_;
    std::vector<velnorcat::sky::CellStar> drawn;
    // Whole cells are drawn and nothing is trimmed to the radius here, so callers must expect
    // stars outside it.
    for (const velnorcat::sky::Cell cell :
         velnorcat::sky::cellsAround(raDeg, decDeg, radiusDeg, velnorcat::sky::CellCover::BandEdge))
        velnorcat::sky::drawCell(law, cell, drawn);
    std::vector<Star> stars;
    stars.reserve(drawn.size());
    for (const velnorcat::sky::CellStar &star : drawn)
        stars.push_back({star.raDeg, star.decDeg, star.magnitude, star.colourIndex});
    return stars;
}

CatalogueStarField::CatalogueStarField(double limitingMagnitude)
    : limitingMagnitude_(std::min(limitingMagnitude, kFaintestFillMagnitude))
{}

std::vector<Star> CatalogueStarField::starsAround(double raDeg, double decDeg, double radiusDeg) const
{
    return starsAround(raDeg, decDeg, radiusDeg, limitingMagnitude_);
}

std::vector<Star> CatalogueStarField::starsAround(double raDeg, double decDeg, double radiusDeg,
                                                  double faintestUsefulMagnitude) const
{
    std::vector<Star> stars;
    // A caller can only lower the field's own limit, never raise it. With a limit of 14, asking
    // for 16 still gives 14, and asking for 11 gives 11.
    const double limit = std::min(limitingMagnitude_, faintestUsefulMagnitude);
    if (!std::isfinite(limit) || !std::isfinite(raDeg))
        return stars;
    // fmod keeps the sign of its argument, so −30° stays −30 and needs the added turn: 330°,
    // passed on as 22 hours.
    double ra = std::fmod(raDeg, 360.0);
    if (ra < 0)
        ra += 360.0;
    // The callback captures nothing, so it can serve as a plain function pointer; the result
    // vector reaches it through the user argument.
    velnorcat_sky_stars(
            ra / 15.0, std::clamp(decDeg, -90.0, 90.0), radiusDeg, static_cast<float>(limit), VELNORCAT_SKY_FILL,
            [](void *user, double raHours, double dec, float magnitude, uint32_t) {
                static_cast<std::vector<Star> *>(user)->push_back({raHours * 15.0, dec, double(magnitude), 0.65});
            },
            &stars);
    return stars;
}

bool projectGnomonic(double raDeg, double decDeg, double centreRaDeg, double centreDecDeg, double &xi, double &eta)
{
    const double dRa = (raDeg - centreRaDeg) * kDegree;
    const double dec = decDeg * kDegree;
    const double dec0 = centreDecDeg * kDegree;
    // Cosine of the angular distance from the tangent point. It is the divisor below, so stars at
    // or near 90° are refused before ξ and η grow without bound; both outputs are then left
    // untouched.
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
    // At the tangent point the divisions by rho would be 0/0.
    if (rho == 0) {
        raDeg = centreRaDeg;
        decDeg = centreDecDeg;
        return;
    }
    const double c = std::atan(rho);
    const double sinC = std::sin(c), cosC = std::cos(c);
    // Rounding can push the sum just past ±1 near a pole, where asin would return NaN.
    decDeg = std::asin(std::clamp(cosC * std::sin(dec0) + eta * sinC * std::cos(dec0) / rho, -1.0, 1.0)) / kDegree;
    const double dRa = std::atan2(xi * sinC, rho * std::cos(dec0) * cosC - eta * std::sin(dec0) * sinC);
    // Adding a turn first keeps the result positive: a centre at 0.5° with a difference of −1°
    // gives 359.5°.
    raDeg = std::fmod(centreRaDeg + dRa / kDegree + 360.0, 360.0);
}

} // namespace velnor::sim

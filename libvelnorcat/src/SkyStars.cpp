// The simulated sky: catalogue stars and fill stars in a cone.
//
// Catalogue stars come from the star table through a cone index built at the first query. Fill
// stars are the synthetic sky of SkyCells.h with its own seed, drawn in every cell from magnitude
// 9.5 (where the catalogue thins out) to 14 whatever the caller's limit, then cut at that limit:
// so a star is the same star (position, magnitude, id) in every query that shows it, whatever the
// cone and the limit. The cell's count is scaled by a factor that rises toward the galactic plane.
#include "libvelnorcat/src/Internal.h"
#include "libvelnorcat/src/SkyCells.h"
#include "libvelnorcat/src/StarIndex.h"
#include "velnorcat.h"

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace velnorcat::sky {

namespace {

constexpr double kSkyDegree = 3.14159265358979323846 / 180.0;
// The fill stars' own sky seed ("fillsky" in ASCII), so that they are not the simulators'
// synthetic field.
constexpr uint64_t kFillSeed = 0x66696c6c736b79ULL;
constexpr uint32_t kFillIdBit = 0x80000000u;
// Fill ids: the high bit, the cell's number (below 2^18) and the star's place in its cell.
constexpr int kFillIdStarBits = 13;
constexpr uint32_t kFillStarsPerCell = 1u << kFillIdStarBits;
// Fill stars are drawn between these magnitudes whatever the caller's limit, then cut at it.
constexpr double kFillBrightMagnitude = 9.5;
constexpr double kFillFaintMagnitude = 14.0;

const StarIndex *catalogueIndex()
{
    // Never destroyed, as the tables it indexes: a query still running while the process exits
    // keeps reading it.
    static const StarIndex *const index = []() -> const StarIndex * {
        try {
            return new StarIndex(velnorcat_get_star_data());
        } catch (const std::exception &error) {
            velnorcat::log((std::string("sky: the star index could not be built: ") + error.what()).c_str());
            return nullptr;
        }
    }();
    return index;
}

// How much denser than the mean law (SkyCells.h) the fill stars are at a J2000 position:
// 0.5 + 2.5 exp(−|b| / 20°) at galactic latitude b — 3 in the plane, about 1 at |b| = 30°,
// about 0.5 at the galactic poles.
double fillDensityFactor(double raDeg, double decDeg)
{
    double longitude = 0, latitude = 0;
    eraIcrs2g(raDeg * kSkyDegree, decDeg * kSkyDegree, &longitude, &latitude);
    return 0.5 + 2.5 * std::exp(-std::fabs(latitude / kSkyDegree) / 20.0);
}

// The fill stars within the cone (RA in degrees here), brighter than the limit.
void fillStars(double raDeg, double decDeg, double radiusDeg, float magnitudeLimit, velnorcat_star_cb cb, void *user)
{
    if (!(magnitudeLimit > kFillBrightMagnitude))
        return;
    const ConeTest cone(raDeg, decDeg, radiusDeg);
    std::vector<CellStar> drawn;
    for (const Cell cell : cellsAround(raDeg, decDeg, radiusDeg, CellCover::WholeCone)) {
        const double raWidth = 360.0 / cellsInBand(cell.band);
        CellLaw law;
        law.seed = kFillSeed;
        law.limitingMagnitude = kFillFaintMagnitude;
        law.brightLimit = kFillBrightMagnitude;
        law.densityFactor = fillDensityFactor((cell.index + 0.5) * raWidth, -90.0 + (cell.band + 0.5) * kCellHeightDeg);
        drawn.clear();
        drawCell(law, cell, drawn);
        const uint32_t firstId = kFillIdBit | (cellNumber(cell) << kFillIdStarBits);
        for (uint32_t i = 0; i < drawn.size() && i < kFillStarsPerCell; ++i) {
            const CellStar &star = drawn[i];
            const float magnitude = static_cast<float>(star.magnitude);
            if (magnitude < magnitudeLimit && cone.holds(star.raDeg, star.decDeg))
                cb(user, star.raDeg / 15.0, star.decDeg, magnitude, firstId | i);
        }
    }
}

} // namespace

} // namespace velnorcat::sky

extern "C" VELNORCAT_EXPORT void velnorcat_sky_stars(double ra_h, double dec_deg, double radius_deg, float mag_limit,
                                                     unsigned flags, velnorcat_star_cb cb, void *user)
{
    if (!cb || !std::isfinite(ra_h) || !std::isfinite(dec_deg) || !std::isfinite(radius_deg) ||
        std::fabs(dec_deg) > 90.0 || !(radius_deg > 0.0))
        return;
    const double radius = std::min(radius_deg, 180.0);
    try {
        if (const velnorcat::sky::StarIndex *index = velnorcat::sky::catalogueIndex())
            index->query(ra_h, dec_deg, radius, mag_limit, cb, user);
        if (flags & VELNORCAT_SKY_FILL) {
            double raDeg = std::fmod(ra_h, 24.0) * 15.0;
            if (raDeg < 0)
                raDeg += 360.0;
            velnorcat::sky::fillStars(raDeg, dec_deg, radius, mag_limit, cb, user);
        }
    } catch (const std::exception &error) {
        // Out of memory for a cone's cells: the stars told so far are all the caller gets.
        velnorcat::log((std::string("sky: a cone query stopped: ") + error.what()).c_str());
    }
}

// The catalogue's cone index (see StarIndex.h).
#include "libvelnorcat/src/StarIndex.h"

#include "libvelnorcat/src/SkyCells.h"

#include <algorithm>
#include <cmath>

namespace velnorcat::sky {

namespace {

// Answers cone queries from a star table without scanning it whole. The constructor files each
// usable star under its declination band with a precomputed unit vector, then sorts every band by
// right ascension. A query works out which bands the cone crosses, binary-searches the reachable
// run in each, and lets a dot product with the cone's axis settle each candidate. Filing and
// querying must share one band function and one range of degrees, or stars would be missed.
constexpr double kIndexDegree = 3.14159265358979323846 / 180.0;
constexpr int kIndexBandCount = 180; // one degree each

int indexBandOf(double decDeg)
{
    // Declination 90 floors to 180, one past the last band, so the clamp puts the pole itself in
    // band 179.
    return std::clamp(static_cast<int>(std::floor(decDeg + 90.0)), 0, kIndexBandCount - 1);
}

} // namespace

void unitVector(double raDeg, double decDeg, double &x, double &y, double &z)
{
    const double cosDec = std::cos(decDeg * kIndexDegree);
    x = cosDec * std::cos(raDeg * kIndexDegree);
    y = cosDec * std::sin(raDeg * kIndexDegree);
    z = std::sin(decDeg * kIndexDegree);
}

ConeTest::ConeTest(double raDeg, double decDeg, double radiusDeg)
{
    unitVector(raDeg, decDeg, x, y, z);
    // Below −1 for a cone of 180° or more, so that every point passes despite rounding.
    minimumCosine = radiusDeg >= 180.0 ? -2.0 : std::cos(radiusDeg * kIndexDegree);
}

bool ConeTest::holds(double raDeg, double decDeg) const
{
    double px, py, pz;
    unitVector(raDeg, decDeg, px, py, pz);
    return holds(px, py, pz);
}

StarIndex::StarIndex(const velnorcat_star *table)
    : bands_(kIndexBandCount)
{
    for (const velnorcat_star *star = table; star && star->hip != 0; ++star) {
        if (!std::isfinite(star->ra) || !std::isfinite(star->dec) || std::fabs(star->dec) > 90.0)
            continue;
        Entry entry;
        // fmod keeps the sign of its argument: −1 h gives −15, then 345. The query's ranges assume
        // keys normalised this way.
        entry.raDeg = std::fmod(star->ra * 15.0, 360.0);
        if (entry.raDeg < 0)
            entry.raDeg += 360.0;
        unitVector(entry.raDeg, star->dec, entry.x, entry.y, entry.z);
        entry.magnitude = star->mag;
        entry.record = star;
        bands_[indexBandOf(star->dec)].push_back(entry);
        ++size_;
    }
    for (std::vector<Entry> &band : bands_)
        std::sort(band.begin(), band.end(), [](const Entry &a, const Entry &b) {
            // Equal right ascensions fall back to table order, since std::sort alone leaves ties
            // in no fixed order.
            return a.raDeg != b.raDeg ? a.raDeg < b.raDeg : a.record < b.record;
        });
}

void StarIndex::query(double raHours, double decDeg, double radiusDeg, float magnitudeLimit, velnorcat_star_cb cb,
                      void *user) const
{
    if (!cb || !std::isfinite(raHours) || !std::isfinite(decDeg) || !std::isfinite(radiusDeg) ||
        std::fabs(decDeg) > 90.0 || !(radiusDeg > 0.0))
        return;
    double raDeg = std::fmod(raHours, 24.0) * 15.0;
    if (raDeg < 0)
        raDeg += 360.0;
    const ConeTest cone(raDeg, decDeg, radiusDeg);
    const double halfWidth = coneRaHalfWidthDeg(decDeg, radiusDeg);

    auto visit = [&](const std::vector<Entry> &band, double fromDeg, double toDeg) {
        // The binary search relies on the constructor's sort by raDeg.
        auto it = std::lower_bound(band.begin(), band.end(), fromDeg,
                                   [](const Entry &entry, double ra) { return entry.raDeg < ra; });
        for (; it != band.end() && it->raDeg <= toDeg; ++it)
            if (it->magnitude < magnitudeLimit && cone.holds(it->x, it->y, it->z))
                cb(user, it->record->ra, it->record->dec, it->record->mag, static_cast<uint32_t>(it->record->hip));
    };
    const int firstBand = indexBandOf(std::max(-90.0, decDeg - radiusDeg));
    const int lastBand = indexBandOf(std::min(90.0, decDeg + radiusDeg));
    for (int index = firstBand; index <= lastBand; ++index) {
        const std::vector<Entry> &band = bands_[index];
        // At this half-width right ascension rules nothing out, so the whole band is read and only
        // the cone test selects.
        if (halfWidth >= 180.0) {
            visit(band, 0.0, 360.0);
            continue;
        }
        const double from = raDeg - halfWidth;
        const double to = raDeg + halfWidth;
        // The range crosses 0°: centre 2 with half-width 5 gives −3 to 7, read as 357 to 360 and
        // then 0 to 7. As the half-width is below 180, the two runs cannot overlap and no star is
        // reported twice.
        if (from < 0.0) {
            visit(band, from + 360.0, 360.0);
            visit(band, 0.0, to);
        } else if (to >= 360.0) {
            visit(band, from, 360.0);
            visit(band, 0.0, to - 360.0);
        } else {
            visit(band, from, to);
        }
    }
}

} // namespace velnorcat::sky

// The simulators' sky: a cone of radius 1° through the cone index against a linear scan of the
// whole catalogue (unit vectors computed beforehand, so the scan is only a dot product and a
// magnitude test a star), over 256 seeded positions; and the same cones with fill stars to
// magnitude 14. With an empty star table the index is measured on a made-up table of the same
// size, and the line says so.
#include "bench/libvelnorcat/BenchCatalogue.h"
#include "libvelnorcat/src/StarIndex.h"
#include "velnorcat.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr double kBenchDegree = 3.14159265358979323846 / 180.0;
constexpr double kConeRadiusDeg = 1.0;
constexpr float kConeLimit = 14.0f;
constexpr int kStarsInHipparcos = 118216;

// The unit vector lets the scan test a star with three multiplications. `record` points into the
// table being scanned, so that table must outlive the scan.
struct ScanStar
{
    double x, y, z;
    float mag;
    const velnorcat_star *record;
};

struct ConeCentre
{
    double raHours, decDeg;
};

// `user` must point to a `size_t`. The same callback serves the index, the library call and the
// scan, so each pays the same cost per star found.
void countStar(void *user, double, double, float, uint32_t)
{
    ++*static_cast<size_t *>(user);
}

std::vector<velnorcat_star> madeUpTable()
{
    // The one extra record stays zeroed, and its `hip` of 0 ends the loops that walk the table.
    std::vector<velnorcat_star> table(kStarsInHipparcos + 1);
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < kStarsInHipparcos; ++i) {
        table[i].hip = i + 1;
        table[i].ra = 24.0 * unit(random);
        // The arcsine spreads the stars evenly over the sphere, where a uniform declination would
        // crowd the poles: a draw of 0.75 gives asin(0.5), 30°.
        table[i].dec = std::asin(2.0 * unit(random) - 1.0) / kBenchDegree;
        // Magnitudes run from 2 to 13, so the limit of 14 rejects no made-up star.
        table[i].mag = static_cast<float>(2.0 + 11.0 * unit(random));
    }
    return table;
}

} // namespace

namespace benchcat {

int benchSkyCone(int rounds)
{
    // Declared outside the `if` because `table`, and through it every `record` in the scan, points
    // into this storage until the function ends.
    std::vector<velnorcat_star> madeUp;
    const velnorcat_star *table = velnorcat_get_star_data();
    const bool real = table->hip != 0;
    if (!real) {
        madeUp = madeUpTable();
        table = madeUp.data();
    }
    const velnorcat::sky::StarIndex index(table);
    std::vector<ScanStar> scan;
    for (const velnorcat_star *star = table; star->hip != 0; ++star) {
        ScanStar entry{};
        // Right ascension goes from hours to degrees here: 6 h becomes 90°.
        velnorcat::sky::unitVector(star->ra * 15.0, star->dec, entry.x, entry.y, entry.z);
        entry.mag = star->mag;
        entry.record = star;
        scan.push_back(entry);
    }
    std::vector<ConeCentre> centres;
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 256; ++i)
        centres.push_back({24.0 * unit(random), std::asin(2.0 * unit(random) - 1.0) / kBenchDegree});

    size_t indexed = 0, scanned = 0, filled = 0;
    const double indexTime = benchBest(rounds, [&] {
        // Reset inside the timed body, so that the count holds one round's stars however often the
        // body runs.
        indexed = 0;
        for (const ConeCentre &centre : centres) {
            // The library call takes no table, so made-up stars can be reached only through the
            // local index.
            if (real)
                velnorcat_sky_stars(centre.raHours, centre.decDeg, kConeRadiusDeg, kConeLimit, 0, countStar, &indexed);
            else
                index.query(centre.raHours, centre.decDeg, kConeRadiusDeg, kConeLimit, countStar, &indexed);
        }
    });
    const double scanTime = benchBest(rounds, [&] {
        scanned = 0;
        // Two unit vectors lie within the radius when their dot product is at least its cosine,
        // about 0.99985 for 1°, so no star needs an inverse cosine.
        const double minimumCosine = std::cos(kConeRadiusDeg * kBenchDegree);
        for (const ConeCentre &centre : centres) {
            double x, y, z;
            velnorcat::sky::unitVector(centre.raHours * 15.0, centre.decDeg, x, y, z);
            for (const ScanStar &star : scan)
                if (star.mag < kConeLimit && star.x * x + star.y * y + star.z * z >= minimumCosine)
                    countStar(&scanned, star.record->ra, star.record->dec, star.record->mag,
                              static_cast<uint32_t>(star.record->hip));
        }
    });
    const double fillTime = benchBest(rounds, [&] {
        filled = 0;
        for (const ConeCentre &centre : centres)
            velnorcat_sky_stars(centre.raHours, centre.decDeg, kConeRadiusDeg, kConeLimit, VELNORCAT_SKY_FILL,
                                countStar, &filled);
    });
    // Each timing and count covers one round over all the centres: 2.56 ms a round would be 10 us
    // a cone.
    const double cones = static_cast<double>(centres.size());
    std::printf("Sky cones of radius %.0f° to magnitude %.0f, %zu positions, %zu catalogue stars%s:\n", kConeRadiusDeg,
                kConeLimit, centres.size(), scan.size(), real ? "" : " (MADE-UP TABLE: the star table is empty)");
    std::printf("  %-44s %10.2f us a cone, %6.1f stars\n", "cone index, catalogue stars", indexTime / cones * 1e6,
                indexed / cones);
    std::printf("  %-44s %10.2f us a cone, %6.1f stars\n", "linear scan of the catalogue", scanTime / cones * 1e6,
                scanned / cones);
    std::printf("  %-44s %10.2f us a cone, %6.1f stars\n", "catalogue and fill stars (velnorcat_sky_stars)",
                fillTime / cones * 1e6, filled / cones);
    // Differing totals fail the run before any ratio is printed. Only the sums over all cones are
    // compared, not the stars themselves.
    if (indexed != scanned) {
        std::printf("the index found %zu stars, the scan %zu\n", indexed, scanned);
        return 1;
    }
    benchRatio("sky cone 1°: linear scan / cone index (catalogue)", scanTime / indexTime, ">=", 20);
    std::printf("  (with fill stars to 14 the cone costs %.2fx the scan of the catalogue alone)\n",
                fillTime / scanTime);
    return 0;
}

} // namespace benchcat

// The simulated sky: the cone index against a plain scan, repeatability, agreement of overlapping
// cones, the catalogue's own values, the fill stars' density law, and bad input.
#include "libvelnorcat/src/SkyCells.h"
#include "libvelnorcat/src/StarIndex.h"
#include "tests/libvelnorcat/SkyTestSupport.h"
#include "velnorcat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

using skytest::kFillIdBit;
using skytest::separationDeg;
using skytest::skyCone;
using skytest::SkyHit;

namespace {

// A circular patch of sky: the radius runs from the centre to the rim, so 90 covers a hemisphere
// and 180 the whole sphere. The case tables fill it by position, so the order of the fields
// matters.
struct SkyConeCase
{
    double raHours, decDeg, radiusDeg;
};

// Used for the trace and failure messages. It sits in the same namespace as the struct, so that
// googletest's message streams find it by argument-dependent lookup.
std::ostream &operator<<(std::ostream &out, const SkyConeCase &cone)
{
    return out << "cone (" << cone.raHours << " h, " << cone.decDeg << "°, r " << cone.radiusDeg << "°)";
}

// Stars whose separation from a cone's rim is within this are not held against either answer:
// the library decides them with a dot product, the tests with the haversine form.
constexpr double kRimDeg = 1e-7;

// A dense made-up table for the index: uniform on the sphere, plus stars on the places where an
// index goes wrong (the poles, RA 0 and 24, band edges), and one without a position.
std::vector<velnorcat_star> makeIndexTable()
{
    std::vector<velnorcat_star> table;
    // The seed is fixed, so a failure can be repeated on the same stars.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto add = [&](double raHours, double decDeg, float mag) {
        velnorcat_star star{};
        // Numbers start at 1 and follow the position in the table, because hip 0 marks its end.
        // They are unique, which lets the scan match answers by id.
        star.hip = static_cast<int32_t>(table.size() + 1);
        star.ra = raHours;
        star.dec = decDeg;
        star.mag = mag;
        table.push_back(star);
    };
    // The arcsine of an even draw over -1 to 1 spreads stars evenly by area rather than crowding
    // the poles: a draw of 0.5 gives Dec 0° and 0.75 gives 30°. Magnitudes run from -1 to 14.
    for (int i = 0; i < 60000; ++i)
        add(24.0 * unit(random), std::asin(2.0 * unit(random) - 1.0) * 180.0 / M_PI,
            static_cast<float>(-1.0 + 15.0 * unit(random)));
    // Eleven declinations times six right ascensions make 66 stars. Some share one direction (all
    // six at each pole, or RA 0 and 24) but have their own numbers, so an index that merged or
    // dropped coincident stars would be caught.
    for (double dec : {-90.0, -89.0, -45.0, -1.0, 0.0, 1.0, 45.0, 60.0, 89.0, 89.9999, 90.0})
        for (double ra : {0.0, 1e-9, 6.0, 12.0, 23.999999999, 24.0})
            add(ra, dec, 5.0f);
    // Placed before the end record, so the index has to step over it and still reach the end.
    add(NAN, 10.0, 5.0f);
    table.push_back(velnorcat_star{}); // the end record
    return table;
}

// Callback for the index query: `user` is the vector given to the query, and hits are kept in the
// order in which they arrive.
void appendIndexHit(void *user, double raHours, double decDeg, float magnitude, uint32_t id)
{
    static_cast<std::vector<SkyHit> *>(user)->push_back({raHours, decDeg, magnitude, id});
}

// Compares a cone's answer with a plain scan of `table`: the same stars, once each, with the
// table's own values.
void expectScanAgrees(const std::vector<SkyHit> &hits, const velnorcat_star *table, const SkyConeCase &cone,
                      float limit)
{
    // Each star that the scan accounts for is taken out of this map, so whatever is left at the
    // end should not have been returned.
    std::map<uint32_t, SkyHit> byId;
    for (const SkyHit &hit : hits)
        EXPECT_TRUE(byId.emplace(hit.id, hit).second) << "star " << hit.id << " came twice";
    size_t expected = 0;
    for (const velnorcat_star *star = table; star->hip != 0; ++star) {
        // The limit is exclusive. Written as a negated less-than, the test also leaves out a star
        // whose magnitude is NaN.
        if (!std::isfinite(star->ra) || !(star->mag < limit))
            continue;
        const double separation = separationDeg(cone.raHours, cone.decDeg, star->ra, star->dec);
        const auto found = byId.find(static_cast<uint32_t>(star->hip));
        // Either answer is accepted on the rim, but a returned star must still leave the map, or
        // the final emptiness check would count it as an error. The band is 1e-7°, about 0.36
        // milliarcseconds.
        if (std::fabs(separation - cone.radiusDeg) < kRimDeg) {
            if (found != byId.end())
                byId.erase(found);
            continue;
        }
        if (separation > cone.radiusDeg) {
            EXPECT_TRUE(found == byId.end()) << "star " << star->hip << " is " << separation << "° away";
            continue;
        }
        ++expected;
        if (found == byId.end()) {
            ADD_FAILURE() << "star " << star->hip << " at (" << star->ra << " h, " << star->dec << "°), " << separation
                          << "° away, is missing";
            continue;
        }
        // Exact comparison, without a tolerance: the values have to pass through unchanged, so a
        // star stored at RA 24 must come back as 24 and not as 0.
        EXPECT_EQ(found->second.raHours, star->ra);
        EXPECT_EQ(found->second.decDeg, star->dec);
        EXPECT_EQ(found->second.magnitude, star->mag);
        byId.erase(found);
    }
    EXPECT_TRUE(byId.empty()) << byId.size() << " stars not in the table or beyond the cone";
    // Guards against a cone that passes only because there was nothing in it to compare.
    EXPECT_GT(expected, 0u);
}

const SkyConeCase kIndexCones[] = {
        {0.0, 0.0, 1.0},    {23.99, 10.0, 2.0}, {0.01, -10.0, 2.0}, {12.0, 89.5, 1.0},
        {6.0, -89.9, 0.5},  {5.0, 89.0, 1.5},   {3.0, 45.0, 30.0},  {18.0, 0.0, 90.0},
        {9.0, 60.0, 120.0}, {1.0, 1.0, 180.0},  {20.0, -60.0, 5.0}, {12.0, 0.0, 0.05},
        {0.0, 90.0, 0.5},   {7.0, -90.0, 10.0}, {23.0, 44.5, 45.5}, {36.0, 0.0, 3.0},
};

} // namespace

TEST(SkyIndex, FindsWhatAScanOfTheTableFinds)
{
    const std::vector<velnorcat_star> table = makeIndexTable();
    const velnorcat::sky::StarIndex index(table.data());
    EXPECT_EQ(index.size(), table.size() - 2); // all but the end record and the star without a position
    for (const SkyConeCase &cone : kIndexCones)
        for (float limit : {14.5f, 6.0f}) {
            SCOPED_TRACE(testing::Message() << cone << ", limit " << limit);
            std::vector<SkyHit> hits;
            index.query(cone.raHours, cone.decDeg, cone.radiusDeg, limit, appendIndexHit, &hits);
            // The scan gets the wrapped right ascension (36 becomes 12), while the index was given
            // the raw one and must wrap it itself.
            expectScanAgrees(hits, table.data(), {std::fmod(cone.raHours, 24.0), cone.decDeg, cone.radiusDeg}, limit);
        }
}

TEST(SkyStars, TheSameConeGivesTheSameStarsBitForBit)
{
    const SkyConeCase cones[] = {{5.5, -5.0, 1.0}, {0.0, 89.9, 0.8}, {23.99, 0.0, 0.5}, {18.0, -30.0, 2.0}};
    for (const SkyConeCase &cone : cones) {
        SCOPED_TRACE(testing::Message() << cone);
        const std::vector<SkyHit> first = skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        // Other cones in between: nothing a query leaves behind may change the next.
        skyCone(cone.raHours + 1.0, cone.decDeg / 2, 3.0, 12.0f, VELNORCAT_SKY_FILL);
        const std::vector<SkyHit> second =
                skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        // Sizes are checked first, since the byte comparison below reads as many records from the
        // second list as the first one holds. That comparison also requires the same order, not
        // just the same set of stars.
        ASSERT_EQ(first.size(), second.size());
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(SkyHit)), 0);
    }
}

TEST(SkyStars, OverlappingConesAgreeOnTheirCommonStars)
{
    struct ConePair
    {
        SkyConeCase a, b;
    };
    // Side by side, one inside the other, across RA 0 and over a pole.
    const ConePair pairs[] = {
            {{5.5, -5.0, 1.0}, {5.58, -4.5, 1.0}},   {{10.0, 20.0, 2.0}, {10.0, 20.3, 0.4}},
            {{23.95, 30.0, 1.0}, {0.05, 30.2, 1.0}}, {{0.0, 89.5, 1.0}, {12.0, 89.5, 1.0}},
            {{3.0, -70.0, 1.5}, {3.3, -71.0, 1.5}},
    };
    for (const ConePair &pair : pairs) {
        SCOPED_TRACE(testing::Message() << pair.a << " and " << pair.b);
        const std::vector<SkyHit> a =
                skyCone(pair.a.raHours, pair.a.decDeg, pair.a.radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        const std::vector<SkyHit> b =
                skyCone(pair.b.raHours, pair.b.decDeg, pair.b.radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        std::map<uint32_t, SkyHit> bById;
        for (const SkyHit &hit : b)
            bById.emplace(hit.id, hit);
        size_t common = 0;
        for (const SkyHit &hit : a) {
            const double fromB = separationDeg(pair.b.raHours, pair.b.decDeg, hit.raHours, hit.decDeg);
            const auto found = bById.find(hit.id);
            // Each star of the first cone is placed by its own distance from the second centre:
            // clearly inside it must be found with identical values, clearly outside it must be
            // absent, and on the rim nothing is asked.
            if (fromB < pair.b.radiusDeg - kRimDeg) {
                ++common;
                ASSERT_TRUE(found != bById.end()) << "star " << hit.id << " missing from the second cone";
                EXPECT_EQ(found->second, hit);
            } else if (fromB > pair.b.radiusDeg + kRimDeg) {
                EXPECT_TRUE(found == bById.end()) << "star " << hit.id << " beyond the second cone";
            }
        }
        // Without this, a pair that shared no stars would pass unnoticed.
        EXPECT_GT(common, 20u);
    }
}

TEST(SkyStars, CatalogueStarsAreTheTablesStarsWithTheirValues)
{
    const velnorcat_star *table = velnorcat_get_star_data();
    if (table->hip == 0)
        GTEST_SKIP() << "the star table is empty in this build";
    const SkyConeCase cones[] = {{5.6, -3.0, 4.0}, {0.0, 90.0, 3.0}, {23.9, 20.0, 2.0}, {14.0, -62.0, 3.0}};
    for (const SkyConeCase &cone : cones) {
        SCOPED_TRACE(testing::Message() << cone);
        const std::vector<SkyHit> catalogue = skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, 14.0f, 0);
        for (const SkyHit &hit : catalogue)
            EXPECT_EQ(hit.id & kFillIdBit, 0u);
        // The scan looks stars up by their hip number, so this also requires catalogue ids to be
        // the hip numbers themselves.
        expectScanAgrees(catalogue, table, cone, 14.0f);
        // With fill stars, the catalogue's part is unchanged and comes first.
        const std::vector<SkyHit> filled =
                skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        // Has to be an assertion that stops the test: std::equal below takes no end for the second
        // list and would read past it if that list were shorter.
        ASSERT_GE(filled.size(), catalogue.size());
        EXPECT_TRUE(std::equal(catalogue.begin(), catalogue.end(), filled.begin()));
    }
}

TEST(SkyStars, FillStarsFollowTheDensityLawTowardTheGalacticPlane)
{
    struct FillCase
    {
        const char *where;
        SkyConeCase cone;
        float limit;
    };
    const FillCase cases[] = {
            {"north galactic pole", {12.857, 27.13, 4.0}, 14.0f},
            {"north galactic pole, to 12", {12.857, 27.13, 8.0}, 12.0f},
            {"galactic centre", {17.761, -28.94, 2.0}, 14.0f},
            {"Cygnus, in the plane", {20.6, 40.0, 2.5}, 13.0f},
            {"Eridanus, middle latitude", {3.5, -10.0, 4.0}, 12.5f},
            {"south celestial pole", {0.0, -90.0, 3.0}, 14.0f},
    };
    // The density function is cumulative, so subtracting its value at 9.5 leaves the stars between
    // 9.5 and the limit, the range in which fill stars are expected.
    const double bright = velnorcat::sky::starDensityPerSquareDegree(9.5);
    for (const FillCase &fill : cases) {
        SCOPED_TRACE(fill.where);
        const SkyConeCase &cone = fill.cone;
        // The law integrated over the cone on a fine grid: density between 9.5 and the limit,
        // times 0.5 + 2.5 exp(−|b| / 20°).
        const double perSquareDegree = velnorcat::sky::starDensityPerSquareDegree(fill.limit) - bright;
        double expected = 0;
        const int steps = 400;
        for (int i = 0; i < steps; ++i)
            for (int j = 0; j < steps; ++j) {
                // Polar grid about the centre: distance ρ and position angle θ.
                const double rho = (i + 0.5) / steps * cone.radiusDeg * M_PI / 180.0;
                const double theta = (j + 0.5) / steps * 2.0 * M_PI;
                const double dec0 = cone.decDeg * M_PI / 180.0;
                const double sinDec = std::sin(dec0) * std::cos(rho) + std::cos(dec0) * std::sin(rho) * std::cos(theta);
                // Rounding can carry the sine slightly past 1, and the arcsine would then be NaN
                // and spoil the whole sum.
                const double dec = std::asin(std::clamp(sinDec, -1.0, 1.0));
                const double dRa = std::atan2(std::sin(theta) * std::sin(rho) * std::cos(dec0),
                                              std::cos(rho) - std::sin(dec0) * sinDec);
                const double b = skytest::galacticLatitudeDeg(cone.raHours + dRa * 12.0 / M_PI, dec * 180.0 / M_PI);
                // Area of one cell, sin ρ dρ dθ in steradians, turned into square degrees by
                // (180/π)². Over a 4° cone the cells add up to about 50.2 square degrees.
                const double area = std::sin(rho) * (cone.radiusDeg * M_PI / 180.0 / steps) * (2.0 * M_PI / steps) *
                                    std::pow(180.0 / M_PI, 2);
                // The factor is 3.0 in the galactic plane and about 0.53 at the galactic poles.
                expected += area * perSquareDegree * (0.5 + 2.5 * std::exp(-std::fabs(b) / 20.0));
            }
        std::set<uint32_t> ids;
        size_t count = 0;
        for (const SkyHit &hit : skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, fill.limit, VELNORCAT_SKY_FILL)) {
            if (!(hit.id & kFillIdBit))
                continue;
            ++count;
            EXPECT_TRUE(ids.insert(hit.id).second) << "fill id " << hit.id << " twice";
            EXPECT_GE(hit.magnitude, 9.5f);
            EXPECT_LT(hit.magnitude, fill.limit);
        }
        // The count is of whole stars and the integral is smooth, so they agree only roughly: for
        // 1000 expected, 800 to 1200 pass.
        EXPECT_NEAR(static_cast<double>(count), expected, 0.2 * expected) << "expected " << expected;
    }
}

TEST(SkyStars, TheLimitOnlyCutsTheSameFillStars)
{
    const std::vector<SkyHit> deep = skyCone(7.0, 15.0, 3.0, 14.0f, VELNORCAT_SKY_FILL);
    for (float limit : {12.0f, 10.0f, 9.6f}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        std::vector<SkyHit> expected;
        // Filtering keeps the order of the deep list, so the equality below also demands that a
        // lower limit does not reorder the stars.
        for (const SkyHit &hit : deep)
            if (hit.magnitude < limit)
                expected.push_back(hit);
        EXPECT_EQ(skyCone(7.0, 15.0, 3.0, limit, VELNORCAT_SKY_FILL), expected);
    }
    // Fill stars start at 9.5 and the limit is exclusive, so at exactly 9.5 the flag must add
    // nothing.
    EXPECT_TRUE(skyCone(7.0, 15.0, 3.0, 9.5f, VELNORCAT_SKY_FILL).size() == skyCone(7.0, 15.0, 3.0, 9.5f, 0).size());
}

TEST(SkyStars, TheWholeSkyIsBothHemispheres)
{
    const std::vector<SkyHit> sky = skyCone(3.0, 10.0, 180.0, 10.2f, VELNORCAT_SKY_FILL);
    std::map<uint32_t, SkyHit> byId;
    for (const SkyHit &hit : sky)
        ASSERT_TRUE(byId.emplace(hit.id, hit).second) << "star " << hit.id << " twice";
    size_t halves = 0;
    for (double pole : {90.0, -90.0})
        for (const SkyHit &hit : skyCone(0.0, pole, 90.0, 10.2f, VELNORCAT_SKY_FILL)) {
            ++halves;
            const auto found = byId.find(hit.id);
            ASSERT_TRUE(found != byId.end()) << "star " << hit.id << " of a hemisphere is not in the whole sky";
            EXPECT_EQ(found->second, hit);
        }
    // Every hemisphere star was found in the whole sky, so equal totals mean that none was lost
    // and none was answered by both halves at the equator.
    EXPECT_EQ(halves, sky.size());
    // About 41,253 square degrees at 1.6 fill stars per square degree between 9.5 and 10.2, times
    // the mean galactic factor of about 1.3.
    EXPECT_GT(sky.size(), 50000u);
}

TEST(SkyStars, BadInputGivesNoStars)
{
    struct BadCone
    {
        const char *what;
        double raHours, decDeg, radiusDeg;
        float limit;
    };
    // NaN is tried for every argument because it fails ordinary comparisons: a check such as
    // radius <= 0 would let it through.
    const BadCone cases[] = {
            {"NaN RA", NAN, 10.0, 1.0, 14.0f},     {"infinite RA", INFINITY, 10.0, 1.0, 14.0f},
            {"NaN Dec", 1.0, NAN, 1.0, 14.0f},     {"Dec -infinity", 1.0, -INFINITY, 1.0, 14.0f},
            {"Dec 95", 1.0, 95.0, 1.0, 14.0f},     {"Dec -90.5", 1.0, -90.5, 1.0, 14.0f},
            {"radius 0", 1.0, 10.0, 0.0, 14.0f},   {"radius -1", 1.0, 10.0, -1.0, 14.0f},
            {"NaN radius", 1.0, 10.0, NAN, 14.0f}, {"infinite radius", 1.0, 10.0, INFINITY, 14.0f},
            {"NaN limit", 1.0, 10.0, 1.0, NAN},    {"limit below every star", 1.0, 10.0, 1.0, -30.0f},
    };
    for (const BadCone &bad : cases) {
        SCOPED_TRACE(bad.what);
        EXPECT_TRUE(skyCone(bad.raHours, bad.decDeg, bad.radiusDeg, bad.limit, VELNORCAT_SKY_FILL).empty());
    }
    // A null callback has no answer to compare; the case passes if the call returns.
    velnorcat_sky_stars(1.0, 10.0, 1.0, 14.0f, VELNORCAT_SKY_FILL, nullptr, nullptr);
    // RA is taken modulo 24.
    EXPECT_EQ(skyCone(-18.5, 10.0, 1.0, 14.0f, VELNORCAT_SKY_FILL), skyCone(5.5, 10.0, 1.0, 14.0f, VELNORCAT_SKY_FILL));
}

TEST(SkyStars, ThreadsAskingAtOnceGetWhatOneThreadGets)
{
    // Run first in a fresh process (CTest runs every case alone), so the threads also race to
    // build the cone index.
    const SkyConeCase cones[] = {{5.5, -5.0, 1.0}, {0.0, 89.9, 0.8}, {17.761, -28.94, 0.7}, {23.99, 0.0, 0.5}};
    // Sized before the threads start and never resized, so each thread can append to its own
    // element without a lock.
    std::vector<std::vector<std::vector<SkyHit>>> seen(8);
    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes it while earlier threads
    // are running.
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round)
                for (const SkyConeCase &cone : cones)
                    seen[t].push_back(skyCone(cone.raHours, cone.decDeg, cone.radiusDeg, 14.0f, VELNORCAT_SKY_FILL));
        });
    for (std::thread &thread : threads)
        thread.join();
    // The single-threaded answers are fetched only after the join; asking earlier would build the
    // index first and remove the race. Each thread stored its answers in cone order, so cone 1 is
    // found at 1, 5, 9 and so on up to 97.
    for (size_t c = 0; c < std::size(cones); ++c) {
        const std::vector<SkyHit> alone =
                skyCone(cones[c].raHours, cones[c].decDeg, cones[c].radiusDeg, 14.0f, VELNORCAT_SKY_FILL);
        ASSERT_FALSE(alone.empty());
        for (const auto &answers : seen)
            for (size_t i = c; i < answers.size(); i += std::size(cones))
                ASSERT_EQ(answers[i], alone) << cones[c];
    }
}

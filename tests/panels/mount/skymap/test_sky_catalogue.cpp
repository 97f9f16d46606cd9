// The sky map's catalogue: the real library's tables as the map reads them, the load's rules on
// small tables of known content, and what each view shares and keeps for itself.

#include "panels/mount/skymap/SkyCatalogue.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"

#include <velnorcat.h>

#include <gtest/gtest.h>

#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

TEST(SkyCatalogue, TheRealTablesAsTheMapReadsThem)
{
    const SkyCatalogue &catalogue = skyCatalogue();
    EXPECT_EQ(catalogue.stars.size(), 118216u);
    EXPECT_EQ(&catalogue, &skyCatalogue()) << "read once per process";

    // The constellations: 88 of them, made only of stars brighter than 6.6.
    ASSERT_EQ(catalogue.figures.size(), 88u);
    QSet<int> inFigures;
    size_t polylines = 0;
    for (const auto &constellation : catalogue.figures) {
        polylines += constellation.size();
        for (const auto &polyline : constellation) {
            for (const int index : polyline) {
                EXPECT_LT(catalogue.stars[size_t(index)].mag, 6.6f) << catalogue.stars[size_t(index)].id;
                inFigures.insert(index);
            }
        }
    }
    EXPECT_EQ(polylines, 150u);
    EXPECT_GT(inFigures.size(), 500);

    // A star of magnitude 7.0 (or about) is a drawable star but in no figure.
    const auto faint = std::find_if(catalogue.stars.begin(), catalogue.stars.end(),
                                    [](const MapEntry &star) { return std::abs(star.mag - 7.0f) < 0.01f; });
    ASSERT_NE(faint, catalogue.stars.end());
    EXPECT_FALSE(inFigures.contains(int(faint - catalogue.stars.begin())));
    EXPECT_NEAR(faint->diameter, MapEntry::diameterDegrees(0, faint->mag), 1e-6);

    // The Milky Way: 10 rings of the outline's lengths.
    const int lengths[] = {5470, 3683, 347, 56, 65, 50, 103, 54, 145, 153};
    ASSERT_EQ(catalogue.milkyWayRingEnds.size(), 10u);
    int start = 0;
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(catalogue.milkyWayRingEnds[i] - start, lengths[i]) << "ring " << i;
        start = catalogue.milkyWayRingEnds[i];
    }
    EXPECT_EQ(catalogue.milkyWayPoints.size(), 10126u);
    // The outline's points are J2000 and drawn as they are.
    EXPECT_EQ(catalogue.milkyWayPoints.front().ra, catalogue.milkyWayPoints.front().j2kRA);
    EXPECT_EQ(catalogue.milkyWayPoints.front().diameter, 1.0f);

    // Deep-sky names: the identifier, then the common name when there is one.
    const auto named = [&](const QString &name) {
        return std::find_if(catalogue.dsos.begin(), catalogue.dsos.end(),
                            [&](const MapEntry &dso) { return dso.name == name; }) != catalogue.dsos.end();
    };
    EXPECT_TRUE(named(QStringLiteral("NGC224, M31, Andromeda Galaxy")));
    // A Messier object without NGC number repeats its identifier in the common name.
    EXPECT_TRUE(named(QStringLiteral("M45, M45, Pleiades")));
    EXPECT_TRUE(named(QStringLiteral("IC434"))) << "no common name: the identifier alone";

    const auto sirius = std::find_if(catalogue.stars.begin(), catalogue.stars.end(),
                                     [](const MapEntry &star) { return star.id == 32349; });
    ASSERT_NE(sirius, catalogue.stars.end());
    EXPECT_EQ(sirius->name, QStringLiteral("α CMa, Sirius"));
    EXPECT_EQ(sirius->diameter, 1.0f);
}

// Small tables in the library's record layout.
struct FixtureTables
{
    std::vector<velnorcat_star> stars;
    std::vector<velnorcat_dso> dsos;
    std::vector<std::array<float, 2>> outline;
    std::vector<long long> figures;
};

velnorcat_star fixtureStar(int hip, double ra, double dec, float mag, const char *name)
{
    velnorcat_star star{};
    star.hip = hip;
    star.ra = ra;
    star.dec = dec;
    star.mag = mag;
    star.name = name;
    star.ra_of_date = ra + 0.01;
    star.dec_of_date = dec + 0.1;
    return star;
}

velnorcat_dso fixtureDso(const char *identifier, float mag, float axis1, float axis2, const char *common)
{
    velnorcat_dso dso{};
    dso.identifier = identifier;
    dso.ra = 1;
    dso.dec = 2;
    dso.mag = mag;
    dso.axis1 = axis1;
    dso.axis2 = axis2;
    dso.common_name = common;
    dso.ra_of_date = 1.01;
    dso.dec_of_date = 2.1;
    return dso;
}

TEST(SkyCatalogue, TheLoadsRulesOnSmallTables)
{
    const std::vector<velnorcat_star> stars = {
            fixtureStar(1, 1, 10, 2.0f, "Alpha"),     fixtureStar(2, 2, 20, 7.0f, nullptr),
            fixtureStar(3, 3, 30, 6.6f, "Border"),    fixtureStar(1, 4, 40, 3.0f, "Alpha again"),
            fixtureStar(0, 0, 0, 0, nullptr), // the end
            fixtureStar(9, 9, 9, 1, "after the end"),
    };
    const std::vector<velnorcat_dso> dsos = {
            fixtureDso("NGC1", 0, 0, 0, ""),
            fixtureDso("NGC2", 8.5f, 3, 5, "M99, Somewhere"),
            fixtureDso(nullptr, 0, 0, 0, ""),
    };
    // Two closed rings and a third one the table ends before closing.
    const float outline[][2] = {{1, 2}, {1.5f, 3}, {255, 255}, {4, 5}, {255, 255}, {7, 8}, {7.5f, 9}, {0, 0}};
    // Three constellations: one of a figure of stars 1, 2, 3 (only 1 is bright enough, in its later
    // entry), one without polylines, one whose only polyline loses every star.
    const long long figures[] = {1, 2, 3, 1, 0, -1, -1, 2, 77, 0, -1};
    const SkyCatalogue catalogue = buildSkyCatalogue(stars.data(), dsos.data(), outline, figures);

    ASSERT_EQ(catalogue.stars.size(), 4u);
    EXPECT_FALSE(catalogue.stars[1].name) << "a null name stays none";
    EXPECT_EQ(catalogue.stars[0].ra, 1.01) << "the place of date is the table's";
    EXPECT_EQ(catalogue.stars[0].j2kDec, 10);
    EXPECT_NEAR(catalogue.stars[1].diameter, MapEntry::diameterDegrees(0, 7), 1e-7);

    ASSERT_EQ(catalogue.dsos.size(), 2u);
    EXPECT_EQ(catalogue.dsos[0].name, QStringLiteral("NGC1"));
    EXPECT_EQ(catalogue.dsos[0].mag, 10.0f) << "no magnitude is drawn as 10";
    EXPECT_NEAR(catalogue.dsos[0].diameter, 0.0346f, 1e-4);
    EXPECT_EQ(catalogue.dsos[1].name, QStringLiteral("NGC2, M99, Somewhere"));
    EXPECT_EQ(catalogue.dsos[1].mag, 8.5f);
    EXPECT_NEAR(catalogue.dsos[1].diameter, 5.0f / 60, 1e-6);
    EXPECT_EQ(catalogue.dsos[1].id, 0);

    EXPECT_EQ(catalogue.milkyWayRingEnds, (std::vector<int>{2, 3}));
    EXPECT_EQ(catalogue.milkyWayPoints.size(), 3u) << "the unclosed ring is dropped";

    ASSERT_EQ(catalogue.figures.size(), 3u);
    ASSERT_EQ(catalogue.figures[0].size(), 1u);
    // Star 1 twice (the later star of that number), 2 (too faint) and 3 (6.6 is not brighter) out.
    EXPECT_EQ(catalogue.figures[0][0], (std::vector<int>{3, 3}));
    EXPECT_TRUE(catalogue.figures[1].empty());
    ASSERT_EQ(catalogue.figures[2].size(), 1u);
    EXPECT_TRUE(catalogue.figures[2][0].empty());

    // Everything starts at the horizontal place for latitude, longitude and elevation 0.
    for (const MapEntry &entry : catalogue.stars) {
        MapEntry expected = entry;
        expected.updateHorizontalCoordinates(0, 0, 0);
        EXPECT_NEAR(entry.alt, expected.alt, 1e-3);
        EXPECT_NEAR(entry.az, expected.az, 1e-3);
    }

    // Tables that are only their end record give nothing, and no crash.
    const SkyCatalogue empty = buildSkyCatalogue(&stars[4], &dsos[2], &outline[7], {});
    EXPECT_TRUE(empty.stars.empty());
    EXPECT_TRUE(empty.dsos.empty());
    EXPECT_TRUE(empty.milkyWayPoints.empty());
    EXPECT_TRUE(empty.figures.empty());
}

class MapViewEntries : public ::testing::Test
{
protected:
    void SetUp() override { skymaptest::isolateSettings(); }
};

TEST_F(MapViewEntries, AStarIsOneEntryInTheListAndTheFiguresAndEachViewHasItsOwn)
{
    MapView first;
    MapView second;
    const SkyCatalogue &catalogue = skyCatalogue();
    ASSERT_EQ(first.stars().size(), catalogue.stars.size());
    ASSERT_EQ(first.dsos().size(), catalogue.dsos.size());
    ASSERT_EQ(first.milkyway().size(), 10u);
    ASSERT_EQ(first.figures().size(), 88u);

    const int index = catalogue.figures[0][0][0];
    const MapEntryPtr &inFigure = first.figures()[0][0][0];
    EXPECT_EQ(inFigure.get(), first.stars()[size_t(index)].get()) << "shared by reference";
    inFigure->alt = 77;
    EXPECT_EQ(first.stars()[size_t(index)]->alt, 77);
    EXPECT_NE(second.stars()[size_t(index)]->alt, 77) << "another view keeps its own";
    EXPECT_NE(catalogue.stars[size_t(index)].alt, 77) << "the process's tables never change";

    // An entry held elsewhere outlives its view.
    MapEntryPtr kept;
    {
        MapView third;
        kept = third.stars()[size_t(index)];
    }
    EXPECT_EQ(kept->id, catalogue.stars[size_t(index)].id);
}

} // namespace

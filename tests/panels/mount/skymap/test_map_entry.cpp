#include "panels/mount/skymap/MapEntry.h"
#include "ui/SkyMap.h"

#include <velnor.h>
#include <velnorcat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct DiameterCase
{
    const char *what;
    float sizeArcmin;
    float mag;
    float degrees;
};

// The drawing sizes the map and its catalogue load rely on: magnitude 0 and brighter is one degree,
// each magnitude fainter divides by 1.4, a size in arc-minutes wins over the magnitude.
const DiameterCase kDiameterCases[] = {
        {"magnitude 0", 0, 0, 1.0f},
        {"brighter than 0 stays one degree", 0, -1.44f, 1.0f},
        {"magnitude 5", 0, 5, 0.18593f},
        {"magnitude 4", 0, 4, 0.26031f},
        {"a deep-sky object without magnitude or axes (magnitude 10)", 0, 10, 0.034572f},
        {"axes 3 and 5 arc-minutes: the larger one", 5, 10, 0.083333f},
        {"a size wins over the magnitude", 60, 0, 1.0f},
};

TEST(MapEntryDiameter, FollowsTheSizeOrTheMagnitude)
{
    for (const DiameterCase &c : kDiameterCases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(MapEntry::diameterDegrees(c.sizeArcmin, c.mag), c.degrees, 1e-4);
        const MapEntry entry(0, 1, 2, 1, 2, c.mag, c.sizeArcmin, std::nullopt);
        EXPECT_NEAR(entry.diameter, c.degrees, 1e-4);
    }
    // A size that is not a number counts as given.
    EXPECT_TRUE(std::isnan(MapEntry::diameterDegrees(std::numeric_limits<float>::quiet_NaN(), 0)));
}

TEST(MapEntryDiameter, TheSunAndTheMoonAreFiveDegreesThePlanetsGoByMagnitude)
{
    const struct
    {
        int id;
        float mag;
        float degrees;
    } cases[] = {{9, -26.7f, 5}, {10, -12, 5},
                 {9, 20, 5},     {8, 7.8f, MapEntry::diameterDegrees(0, 7.8f)},
                 {4, -2, 1},     {6, 5, MapEntry::diameterDegrees(0, 5)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_FLOAT_EQ(MapEntry::bodyDiameterDegrees(c.id, c.mag), c.degrees);
    }
}

TEST(MapEntry, TheThreeInitialisers)
{
    const MapEntry blank;
    EXPECT_EQ(blank.id, 0);
    EXPECT_EQ(blank.j2kRA, 0);
    EXPECT_EQ(blank.mag, 0);
    EXPECT_EQ(blank.diameter, 0);
    EXPECT_FALSE(blank.name);
    EXPECT_FALSE(blank.visible);

    // The J2000 pole keeps its J2000 declination; the place of date is the library's conversion.
    const MapEntry pole(0, 90);
    EXPECT_EQ(pole.j2kDec, 90);
    double ra = 0, dec = 90;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
    // Both conversions are for "now", a few microseconds apart.
    EXPECT_NEAR(pole.dec, dec, 1e-9);
    EXPECT_NEAR(pole.ra, ra, 1e-9);
    EXPECT_LT(pole.dec, 90);
    EXPECT_GT(pole.dec, 89.5);
    EXPECT_EQ(pole.alt, 0);
    EXPECT_EQ(pole.diameter, 0);

    const MapEntry star(32349, 6.75, -16.7, 6.76, -16.75, -1.44f, 0, QStringLiteral("α CMa, Sirius"));
    EXPECT_EQ(star.id, 32349);
    EXPECT_EQ(star.ra, 6.76);
    EXPECT_EQ(star.dec, -16.75);
    EXPECT_EQ(star.j2kRA, 6.75);
    EXPECT_EQ(star.diameter, 1.0f);
    EXPECT_EQ(star.name, QStringLiteral("α CMa, Sirius"));
}

TEST(MapEntry, HorizontalCoordinatesPutTheMeridianAtTheZenithAndBadInputOnTheHorizon)
{
    const double latitude = 48.5, longitude = 9.25;
    // An object of date on the meridian at the site's latitude stands at the zenith; the
    // pole of date stands at the latitude's height in the north.
    MapEntry zenith;
    zenith.ra = velnor_lst(0, longitude);
    zenith.dec = latitude;
    zenith.updateHorizontalCoordinates(latitude, longitude, 400);
    EXPECT_NEAR(zenith.alt, 90, 0.05);

    MapEntry pole;
    pole.dec = 90;
    pole.updateHorizontalCoordinates(latitude, longitude, 400);
    EXPECT_NEAR(pole.alt, latitude, 0.05);
    EXPECT_TRUE(std::abs(pole.az) < 0.05 || std::abs(pole.az - 360) < 0.05) << pole.az;

    // The library answers NaN for these; the entry reads 0.
    const struct
    {
        const char *what;
        double dec;
        double latitude;
    } bad[] = {{"declination beyond the pole", 95, 10},
               {"declination not a number", std::numeric_limits<double>::quiet_NaN(), 10},
               {"latitude beyond the pole", 10, 100}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        MapEntry entry;
        entry.alt = 12;
        entry.az = 34;
        entry.dec = c.dec;
        entry.updateHorizontalCoordinates(c.latitude, 0, 0);
        EXPECT_EQ(entry.alt, 0);
        EXPECT_EQ(entry.az, 0);
    }
}

TEST(MapEntry, TheSeamsValueTypeCarriesNameNumberJ2000AndHorizontalCoordinates)
{
    MapEntry star(32349, 6.75, -16.7, 6.76, -16.75, -1.44f, 0, QStringLiteral("α CMa, Sirius"));
    star.alt = 21;
    star.az = 160;
    const SkyMapEntry seam = star.toSkyMapEntry();
    EXPECT_EQ(seam.name, star.name);
    EXPECT_EQ(seam.id, 32349u);
    EXPECT_EQ(seam.j2kRA, 6.75);
    EXPECT_EQ(seam.j2kDec, -16.7);
    EXPECT_EQ(seam.alt, 21);
    EXPECT_EQ(seam.az, 160);

    const MapEntryPtr back = MapEntry::fromSkyMapEntry(seam);
    const MapEntry fromJ2000(6.75, -16.7);
    EXPECT_EQ(back->name, star.name);
    EXPECT_EQ(back->id, 32349);
    EXPECT_EQ(back->alt, 21);
    EXPECT_EQ(back->az, 160);
    EXPECT_NEAR(back->ra, fromJ2000.ra, 1e-9);
    EXPECT_NEAR(back->dec, fromJ2000.dec, 1e-9);

    SkyMapEntry unnamed;
    unnamed.id = 7;
    EXPECT_FALSE(MapEntry::fromSkyMapEntry(unnamed)->name);

    // Non-finite places from the agent are the horizon at north.
    SkyMapEntry lost;
    lost.alt = std::numeric_limits<double>::quiet_NaN();
    lost.az = std::numeric_limits<double>::infinity();
    lost.j2kRA = std::numeric_limits<double>::quiet_NaN();
    const MapEntryPtr placed = MapEntry::fromSkyMapEntry(lost);
    EXPECT_EQ(placed->alt, 0);
    EXPECT_EQ(placed->az, 0);
    EXPECT_TRUE(std::isnan(placed->ra)) << "no place of date for no J2000 place";
}

} // namespace

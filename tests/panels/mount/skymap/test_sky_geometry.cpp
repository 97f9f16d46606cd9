// The sky map's pure geometry: the projection, the view transform, and the small rules of the
// view's actions and texts.

#include "panels/mount/skymap/SkyGeometry.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QPolygonF>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace skygeometry;

TEST(SkyGeometry, ZenithProjection)
{
    const struct
    {
        double alt, az, x, y;
    } cases[] = {
            {90, 0, 0, 0},      {90, 123, 0, 0}, // the zenith, whatever the azimuth
            {0, 0, 0, -90},                      // north on the horizon at negative y
            {45, 90, 45, 0},                     // east at positive x
            {-10, 180, 0, 100},                  // below the horizon beyond radius 90
            {30, 270, -60, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("alt %1 az %2").arg(c.alt).arg(c.az).toStdString());
        const QPointF p = zenithProjection(c.alt, c.az);
        EXPECT_NEAR(p.x(), c.x, 1e-9);
        EXPECT_NEAR(p.y(), c.y, 1e-9);
    }
}

TEST(SkyGeometry, TheTransformPutsTheOriginInTheMiddleScalesFlipsAndTurns)
{
    for (const double zoom : {10.0, 12.0}) {
        const double side = std::exp2(zoom);
        const double raw = rawScaleForWidth(side);
        for (const double rotation : {0.0, 90.0, 215.0}) {
            for (const double flipH : {1.0, -1.0}) {
                for (const double flipV : {1.0, -1.0}) {
                    SCOPED_TRACE(QStringLiteral("zoom %1 rotation %2 flips %3 %4")
                                         .arg(zoom)
                                         .arg(rotation)
                                         .arg(flipH)
                                         .arg(flipV)
                                         .toStdString());
                    const QTransform t = skyTransform(side, side, raw, flipH, flipV, rotation);
                    EXPECT_EQ(t.map(QPointF(0, 0)), QPointF(side / 2, side / 2));
                    // One map unit is rawScale points in every direction.
                    const QPointF unit = t.map(QPointF(1, 0)) - t.map(QPointF(0, 0));
                    EXPECT_NEAR(std::hypot(unit.x(), unit.y()), raw, 1e-9);
                    // North on the horizon, as the Part's y-up form places it in y-up points:
                    // rotated by -rotation, scaled by the flips, then turned into Qt's y-down.
                    const QPointF north = zenithProjection(0, 0);
                    const double a = -rotation * M_PI / 180;
                    const double rx = north.x() * std::cos(a) - north.y() * std::sin(a);
                    const double ry = north.x() * std::sin(a) + north.y() * std::cos(a);
                    const QPointF expected(side / 2 + rx * flipH * raw, side / 2 - ry * flipV * raw);
                    const QPointF got = t.map(north);
                    EXPECT_NEAR(got.x(), expected.x(), 1e-6);
                    EXPECT_NEAR(got.y(), expected.y(), 1e-6);
                    // Clicks go back through the inverse.
                    bool invertible = false;
                    const QTransform inverse = t.inverted(&invertible);
                    ASSERT_TRUE(invertible);
                    for (const QPointF p : {QPointF(12.5, -40), QPointF(-89, 3), QPointF(0, 100)}) {
                        const QPointF back = inverse.map(t.map(p));
                        EXPECT_NEAR(back.x(), p.x(), 1e-9);
                        EXPECT_NEAR(back.y(), p.y(), 1e-9);
                    }
                }
            }
        }
    }
}

TEST(SkyGeometry, WhereNorthAndEastLieOnScreen)
{
    const double side = 1024, raw = rawScaleForWidth(side);
    const QPointF middle(side / 2, side / 2);
    const QPointF north = zenithProjection(0, 0), east = zenithProjection(0, 90);
    const struct
    {
        const char *what;
        double rotation, flipH, flipV;
        QPointF northOffset; // direction from the middle, in points (y down)
        QPointF eastOffset;
    } cases[] = {
            {"no rotation, no flips: north down, east right", 0, 1, 1, {0, 1}, {1, 0}},
            {"a vertical flip: north up", 0, 1, -1, {0, -1}, {1, 0}},
            {"a horizontal flip: east left", 0, -1, 1, {0, 1}, {-1, 0}},
            {"rotation 90: north to the left", 90, 1, 1, {-1, 0}, {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QTransform t = skyTransform(side, side, raw, c.flipH, c.flipV, c.rotation);
        const QPointF n = (t.map(north) - middle) / (90 * raw);
        const QPointF e = (t.map(east) - middle) / (90 * raw);
        EXPECT_NEAR(n.x(), c.northOffset.x(), 1e-9);
        EXPECT_NEAR(n.y(), c.northOffset.y(), 1e-9);
        EXPECT_NEAR(e.x(), c.eastOffset.x(), 1e-9);
        EXPECT_NEAR(e.y(), c.eastOffset.y(), 1e-9);
    }
}

TEST(SkyGeometry, LabelLevelByWidth)
{
    const struct
    {
        double zoom;
        int level;
    } cases[] = {{9, 1}, {9.99, 1}, {10, 2}, {10.99, 2}, {11, 3}, {11.49, 3}, {11.5, 4}, {12.9, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(labelLevel(std::exp2(c.zoom)), c.level) << "zoom " << c.zoom;
}

TEST(SkyGeometry, RotationSteps)
{
    const struct
    {
        const char *what;
        double rotation;
        bool clockwise;
        double flipH, flipV;
        double result;
    } cases[] = {
            {"7 clockwise: to the next multiple of 15", 7, true, 1, 1, 15},
            {"350 clockwise: 360 stored as 0", 350, true, 1, 1, 0},
            {"0 counter-clockwise: -15 stored as 345", 0, false, 1, 1, 345},
            {"22 counter-clockwise: truncated to 0", 22, false, 1, 1, 0},
            {"one flip turns the other way", 30, true, -1, 1, 15},
            {"the other flip alone as well", 30, false, 1, -1, 45},
            {"both flips cancel", 30, true, -1, -1, 45},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(rotationStep(c.rotation, c.clockwise, c.flipH, c.flipV), c.result) << c.what;

    EXPECT_DOUBLE_EQ(normalisedRotation(-15), 345);
    EXPECT_DOUBLE_EQ(normalisedRotation(725), 5);
    // Below -360 the remainder keeps its sign (still drawn correctly).
    EXPECT_DOUBLE_EQ(normalisedRotation(-400), -40);
}

TEST(SkyGeometry, ZoomBounds)
{
    const struct
    {
        double zoom;
        bool accepted;
    } cases[] = {{8.9, false},
                 {9, true},
                 {10, true},
                 {12.99, true},
                 {13, false},
                 {13.5, false},
                 {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const auto &c : cases)
        EXPECT_EQ(zoomAccepted(c.zoom), c.accepted) << c.zoom;
}

TEST(SkyGeometry, TheObjectNameIsTheLastPart)
{
    const struct
    {
        const char *name;
        const char *object;
    } cases[] = {{"A, B, C", "C"}, {"α CMa, Sirius", "Sirius"}, {"NGC224, M31, Andromeda Galaxy", "Andromeda Galaxy"},
                 {"Mars", "Mars"}, {"61 Cyg", "61 Cyg"},        {"A,B", "A,B"}};
    for (const auto &c : cases)
        EXPECT_EQ(lastNamePart(QString::fromUtf8(c.name)), QString::fromUtf8(c.object)) << c.name;
}

TEST(SkyGeometry, HourAngleWrapsIntoADay)
{
    const struct
    {
        double lst, ra, ha;
    } cases[] = {{10, 8, 2}, {1, 23, 2}, {5, 5, 0}, {0, 23.5, 0.5}, {23.9, 0.1, 23.8}};
    for (const auto &c : cases)
        EXPECT_NEAR(hourAngleHours(c.lst, c.ra), c.ha, 1e-12) << c.lst << " " << c.ra;
}

TEST(SkyGeometry, BulkHorizontalCoordinatesAgreeWithTheBusLibrary)
{
    // The refresh takes the sidereal time once; an object of date then lands where the bus
    // library's own conversion puts it.
    const double now = 1.75e9; // a fixed instant: the library's answer and ours for the same time
    const struct
    {
        double ra, dec, latitude, longitude;
    } cases[] = {{6.75, -16.7, 48.5, 9.25}, {0.71, 41.3, -33.9, 151.2}, {18.6, 38.8, 0, 0}, {12, -89.9, 60, -120}};
    for (const auto &c : cases) {
        double expectedAlt = 0, expectedAz = 0;
        velnor_radec_to_altaz(c.ra, c.dec, &now, c.latitude, c.longitude, 0, &expectedAlt, &expectedAz);
        double alt = 0, az = 0;
        horizontalCoordinates(velnor_lst(now, c.longitude), c.ra, c.dec, c.latitude, alt, az);
        EXPECT_NEAR(alt, expectedAlt, 1e-7) << c.ra << " " << c.dec;
        EXPECT_NEAR(az, expectedAz, 1e-7) << c.ra << " " << c.dec;
    }
    // What the library refuses reads as the horizon at north.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double dec : {95.0, nan}) {
        double alt = 1, az = 1;
        horizontalCoordinates(3, 1, dec, 40, alt, az);
        EXPECT_EQ(alt, 0);
        EXPECT_EQ(az, 0);
    }
    double alt = 1, az = 1;
    horizontalCoordinates(nan, 1, 10, 40, alt, az);
    EXPECT_EQ(alt, 0);
}

TEST(SkyGeometry, TheHourAngleCountsFromTheRightAscensionOfDate)
{
    // An object placed on the meridian of date (its place of date at the sidereal time) has hour
    // angle 0 from its right ascension of date, and not from its J2000 one, which differs by the
    // precession since 2000 (more than a minute of time by now).
    const double longitude = 9.25;
    const double lst = velnor_lst(0, longitude);
    double ra = lst, dec = 20; // of date
    double j2kRA = ra, j2kDec = dec;
    velnorcat_jnow_to_j2k(&j2kRA, &j2kDec);
    EXPECT_NEAR(hourAngleHours(lst, ra), 0, 1e-9);
    const double fromJ2000 = std::fmod(hourAngleHours(lst, j2kRA) + 12, 24) - 12;
    EXPECT_GT(std::abs(fromJ2000) * 60, 1.0) << "minutes of time between the two hour angles";
}

// The Milky Way's rings are cut to the part being painted: inside it, every point must lie inside the
// cut ring exactly as often as inside the ring (odd-even and winding alike), and the ring's own corners
// there must stay where they are.
TEST(SkyGeometry, APolygonCutToARectangleKeepsWhatIsInsideIt)
{
    const QRectF rect(-10, -5, 20, 10);
    // A five-pointed star drawn in one stroke (self-intersecting, the middle inside twice).
    std::vector<QPointF> pentagram;
    for (int i = 0; i < 5; ++i) {
        const double a = i * 4 * std::numbers::pi / 5;
        pentagram.emplace_back(14 * std::sin(a), -14 * std::cos(a));
    }
    const struct
    {
        const char *what;
        std::vector<QPointF> ring;
        size_t expectedSize; // 0: any
    } cases[] = {
            {"wholly inside: kept as it is", {{-2, -2}, {3, -1}, {1, 4}}, 3},
            {"wholly outside: nothing", {{20, 20}, {30, 20}, {25, 30}}, 0},
            {"a triangle across the left side", {{-30, 0}, {0, -3}, {0, 3}}, 0},
            {"a ring around the rectangle that never enters it", {{-20, -20}, {20, -20}, {20, 20}, {-20, 20}}, 0},
            {"a ring winding twice around it",
             {{-20, -20}, {20, -20}, {20, 20}, {-20, 20}, {-21, -21}, {21, -21}, {21, 21}, {-21, 21}},
             0},
            {"a self-intersecting star larger than the rectangle", pentagram, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QPointF> cut, scratch;
        skygeometry::clipPolygon(c.ring, rect, cut, scratch);
        if (c.expectedSize) {
            EXPECT_EQ(cut.size(), c.expectedSize);
        }
        const QPolygonF before(QList<QPointF>(c.ring.begin(), c.ring.end()));
        const QPolygonF after(QList<QPointF>(cut.begin(), cut.end()));
        for (double y = rect.top() + 0.25; y < rect.bottom(); y += 0.5) {
            for (double x = rect.left() + 0.25; x < rect.right(); x += 0.5) {
                for (Qt::FillRule rule : {Qt::OddEvenFill, Qt::WindingFill}) {
                    ASSERT_EQ(after.containsPoint(QPointF(x, y), rule), before.containsPoint(QPointF(x, y), rule))
                            << "at " << x << ", " << y << (rule == Qt::OddEvenFill ? " odd-even" : " winding");
                }
            }
        }
        for (const QPointF &corner : c.ring) {
            if (rect.contains(corner)) {
                EXPECT_NE(std::find(cut.begin(), cut.end(), corner), cut.end()) << corner.x() << ", " << corner.y();
            }
        }
    }
}

} // namespace

// The sky map's drawing, on offscreen pictures: pixels where the marks, objects and labels must
// be (and must not be), in scenes built from the map's own entries.

#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace skymaptest;

class MapRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        isolateSettings();
        map = std::make_unique<MapView>();
        usePlainPalette(*map);
        clearSky(*map);
    }

    QPoint at(double alt, double az) const { return viewPoint(*map, skygeometry::zenithProjection(alt, az)); }

    // A star of the map's own list, moved to (alt, az) with the given magnitude and name.
    MapEntryPtr star(size_t index, double alt, double az, float mag, std::optional<QString> name = std::nullopt)
    {
        const MapEntryPtr &entry = map->stars()[index];
        place(entry, alt, az);
        entry->mag = mag;
        entry->diameter = MapEntry::diameterDegrees(0, mag);
        entry->name = std::move(name);
        map->dropCaches(true);
        return entry;
    }

    static MapEntryPtr body(int id, double alt, double az, float mag, const QString &name)
    {
        auto entry = std::make_shared<MapEntry>(id, 1, 2, 1, 2, mag, 0, name);
        entry->diameter = MapEntry::bodyDiameterDegrees(id, mag);
        place(entry, alt, az);
        return entry;
    }

    std::unique_ptr<MapView> map;
};

// Where the ink of one glyph lies in its own bounding box.
struct GlyphInk
{
    bool found = false;
    bool stemLeft = false; // more ink in the left third than in the right third
    bool footDown = false; // more ink in the bottom quarter than in the top quarter
};

GlyphInk glyphInk(const QImage &image, const QRect &area)
{
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (isMagenta(QColor::fromRgba(image.pixel(x, y))))
                box |= QRect(x, y, 1, 1);
        }
    }
    GlyphInk ink;
    if (box.width() < 4 || box.height() < 8)
        return ink;
    ink.found = true;
    const int third = box.width() / 3, quarter = box.height() / 4;
    const int left = countPixels(image, QRect(box.left(), box.top(), third, box.height()), isMagenta);
    const int right = countPixels(image, QRect(box.right() - third + 1, box.top(), third, box.height()), isMagenta);
    const int top = countPixels(image, QRect(box.left(), box.top(), box.width(), quarter), isMagenta);
    const int bottom =
            countPixels(image, QRect(box.left(), box.bottom() - quarter + 1, box.width(), quarter), isMagenta);
    ink.stemLeft = left > right;
    ink.footDown = bottom > top;
    return ink;
}

TEST_F(MapRender, TheNorthMarkFollowsTheFlipsAndNamesStayUpright)
{
    defaults().setBool(QStringLiteral("useLargeFont"), true);
    defaults().setObject(QStringLiteral("largeFontSize"), 40);
    // "L" shows whether a text is mirrored or upside down; the label is the name's last part.
    star(0, 90, 0, 1.0f, QStringLiteral("X, L"));
    const struct
    {
        const char *what;
        bool flipH, flipV;
        double rotation;
        bool northUp;
    } cases[] = {
            {"no flips: north below the middle", false, false, 0, false},
            {"a vertical flip: north above", false, true, 0, true},
            {"a horizontal flip: north below", true, false, 0, false},
            {"both flips: north above", true, true, 0, true},
            {"turned half way round: north above", false, false, 180, true},
            {"turned by 215 with a vertical flip", false, true, 215, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        defaults().setBool(QStringLiteral("flipMapHorizontally"), c.flipH);
        defaults().setBool(QStringLiteral("flipMapVertically"), c.flipV);
        map->setRotation(c.rotation);
        const QImage image = picture(*map);
        const double raw = map->rawScale();
        const QPoint middle(map->width() / 2, map->height() / 2);
        // Inside the red triangle, 8 points from its outer tip, 20 points beyond the horizon.
        const int reach = int(std::lround(90 * raw + 12));
        const QColor north = QColor::fromRgba(image.pixel(middle + QPoint(0, c.northUp ? -reach : reach)));
        const QColor south = QColor::fromRgba(image.pixel(middle + QPoint(0, c.northUp ? reach : -reach)));
        if (c.rotation == 0 || c.rotation == 180) {
            EXPECT_TRUE(isPureRed(north)) << north.name().toStdString();
            EXPECT_FALSE(isReddish(south)) << south.name().toStdString();
        } else {
            EXPECT_EQ(c.northUp, (map->skyTransform().map(skygeometry::zenithProjection(0, 0)).y() < middle.y()));
        }
        // The label of the star at the zenith, right of the middle.
        const GlyphInk ink = glyphInk(image, QRect(middle.x() - 5, middle.y() - 80, 90, 100));
        ASSERT_TRUE(ink.found);
        EXPECT_TRUE(ink.stemLeft) << "not mirrored";
        EXPECT_TRUE(ink.footDown) << "not upside down";
    }
}

TEST_F(MapRender, TheEquatorMeridianAndPoleOnlyForASite)
{
    const double raw = map->rawScale();
    const QPoint middle(map->width() / 2, map->height() / 2);
    // Everything red but the north mark (pure red, its own corner of the picture).
    const int reach = int(std::lround(90 * raw + 20));
    const QRect northMark(middle.x() - 8, middle.y() + reach - 14, 17, 16);
    auto redLines = [&](const QImage &image) {
        return countPixels(image, image.rect(), isReddish) - countPixels(image, northMark, isReddish);
    };
    const struct
    {
        const char *what;
        double latitude, longitude;
        bool drawn;
    } cases[] = {
            {"latitude and longitude 0: nothing", 0, 0, false},
            {"a northern site", 48.5, 9.25, true},
            {"the equator at another longitude", 0, 100, true},
            {"a southern site", -33.9, 151.2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        defaults().setObject(QStringLiteral("latitude"), c.latitude);
        defaults().setObject(QStringLiteral("longitude"), c.longitude);
        const QImage image = picture(*map);
        if (c.drawn)
            EXPECT_GT(redLines(image), int(2 * 90 * raw)) << "at least the meridian across the horizon";
        else
            EXPECT_EQ(redLines(image), 0);
        // The grid and the marks are there either way.
        EXPECT_TRUE(isPureRed(QColor::fromRgba(image.pixel(middle + QPoint(0, reach - 8)))));
    }
}

TEST_F(MapRender, WhichStarsAreLargeEnoughToDraw)
{
    const struct
    {
        const char *what;
        double zoom;
        int limit;
        float mag;
        bool drawn;
    } cases[] = {
            {"zoom 10: magnitude 4 is 0.26 degrees, above 1/rawScale", 10, 14, 4.0f, true},
            {"zoom 10: magnitude 5 is 0.186 degrees, below 1/rawScale = 0.205", 10, 14, 5.0f, false},
            {"zoom 11 draws magnitude 5 by size", 11, 14, 5.0f, true},
            {"but the default limit 5 leaves it out", 11, 5, 5.0f, false},
            {"a limit of 6 lets it in", 11, 6, 5.0f, true},
            {"zoom 10 with the default limit: magnitude 4.5", 10, 5, 4.5f, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        map->setZoom(c.zoom);
        defaults().setObject(QStringLiteral("magnitudeLimit"), c.limit);
        const MapEntryPtr placed = star(5, 60, 135, c.mag);
        // A star below the horizon is never drawn, whatever its size.
        const MapEntryPtr below = star(6, -1, 135, 0.0f);
        const QImage image = picture(*map);
        EXPECT_EQ(placed->visible, c.drawn);
        EXPECT_FALSE(below->visible);
        // A disc of one or two pixels, antialiased on white: some ink around its place.
        const QPoint p = at(60, 135);
        const int inked = countPixels(image, QRect(p.x() - 2, p.y() - 2, 5, 5),
                                      [](const QColor &colour) { return colour.lightness() < 200; });
        EXPECT_EQ(inked > 0, c.drawn);
    }
}

// The stars' outlines are kept for the view's scale, rotation and flips: after each change a star's
// disc has the area and the place the new view gives it (an outline kept from the view before would
// have the old size or lie mirrored).
TEST_F(MapRender, AStarsDiscFollowsTheZoomRotationAndFlips)
{
    const struct
    {
        const char *what;
        double zoom;
        double rotation;
        bool flipH;
        bool flipV;
    } cases[] = {
            {"zoom 10", 10, 0, false, false},
            {"zoom 11: twice the diameter", 11, 0, false, false},
            {"turned by 40 degrees", 11, 40, false, false},
            {"flipped horizontally", 11, 40, true, false},
            {"flipped both ways, back at zoom 10", 10, 40, true, true},
            {"zoom 12", 12, 0, false, false},
    };
    // Magnitude 2: 0.51 degrees wide; between the grid's circles and spokes.
    const MapEntryPtr placed = star(5, 52, 37, 2.0f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        map->setZoom(c.zoom);
        map->setRotation(c.rotation);
        defaults().setBool(QStringLiteral("flipMapHorizontally"), c.flipH);
        defaults().setBool(QStringLiteral("flipMapVertically"), c.flipV);
        const QImage image = picture(*map);
        ASSERT_TRUE(placed->visible);
        const QPointF centre = map->skyTransform().map(skygeometry::zenithProjection(52, 37));
        const double radius = placed->diameter / 2 * map->rawScale();
        // The ink (black on white, in pixels of full coverage) and its centre of mass.
        const int reach = int(radius) + 3;
        double ink = 0, x = 0, y = 0;
        for (int py = int(centre.y()) - reach; py <= int(centre.y()) + reach; ++py) {
            for (int px = int(centre.x()) - reach; px <= int(centre.x()) + reach; ++px) {
                const double weight = (255 - QColor::fromRgba(image.pixel(px, py)).lightness()) / 255.0;
                ink += weight;
                x += weight * (px + 0.5);
                y += weight * (py + 0.5);
            }
        }
        const double area = 3.14159265 * radius * radius;
        EXPECT_NEAR(ink, area, 0.04 * area + 0.05) << "radius " << radius << " pixels";
        ASSERT_GT(ink, 0);
        EXPECT_NEAR(x / ink, centre.x(), 0.05);
        EXPECT_NEAR(y / ink, centre.y(), 0.05);
    }
}

TEST_F(MapRender, BodiesTheirColoursAndWhichAreLabelled)
{
    const double raw = map->rawScale();
    auto labelInk = [&](const QImage &image, const MapEntry &entry) {
        const QPoint anchor = at(entry.alt, entry.az);
        const int left = anchor.x() + int(entry.diameter / 2 * raw) + 3;
        const int bottom = anchor.y() - int((entry.diameter / 2 - 1) * raw);
        return countPixels(image, QRect(left, bottom - 16, 70, 18), isReddish);
    };
    const MapEntryPtr saturn = body(6, 45, 90, 0.5f, QStringLiteral("Saturn"));
    const MapEntryPtr uranus = body(7, 45, 270, 0.5f, QStringLiteral("Uranus"));
    const MapEntryPtr mars = body(4, 30, 0, -1.0f, QStringLiteral("Mars"));
    const MapEntryPtr sun = body(9, 40, 200, -26.7f, QStringLiteral("Sun"));
    const MapEntryPtr moon = body(10, 30, 160, -12.0f, QStringLiteral("Moon"));
    const MapEntryPtr set = body(5, -5, 45, -2.0f, QStringLiteral("Jupiter"));
    map->setSolarsys({mars, saturn, uranus, set, sun, moon});

    QImage image = picture(*map);
    for (const MapEntryPtr &drawn : {saturn, uranus, mars, sun, moon})
        EXPECT_TRUE(drawn->visible) << drawn->name->toStdString();
    EXPECT_FALSE(set->visible);
    EXPECT_GT(labelInk(image, *saturn), 10) << "identifier 6 is labelled";
    EXPECT_EQ(labelInk(image, *uranus), 0) << "identifier 7 is not";
    // Red up to the Sun, then yellow, then light grey from the Moon on.
    EXPECT_TRUE(isPureRed(QColor::fromRgba(image.pixel(at(30, 0)))));
    EXPECT_EQ(QColor::fromRgba(image.pixel(at(40, 200))), QColor(Qt::yellow));
    EXPECT_EQ(QColor::fromRgba(image.pixel(at(30, 160))), QColor(Qt::lightGray));

    defaults().setBool(QStringLiteral("showStars"), false);
    image = picture(*map);
    EXPECT_EQ(labelInk(image, *saturn), 0) << "no names at all";
}

TEST_F(MapRender, TheOverlaysMarks)
{
    MapView::Overlay &overlay = *map->overlay();
    const MapEntryPtr mount = std::make_shared<MapEntry>(3.0, 40.0);
    place(mount, 50, 100);
    const MapEntryPtr target = std::make_shared<MapEntry>(4.0, 10.0);
    place(target, 30, 250);
    const struct
    {
        const char *what;
        bool position, selection;
        double fovWidth, fovHeight;
        bool cross, x, frame;
    } cases[] = {
            {"nothing to mark", false, false, 2, 1, false, false, false},
            {"a selection alone: its cross", false, true, 2, 1, true, false, false},
            {"a position: its X and the field", true, false, 2, 1, false, true, true},
            {"no field without a height", true, false, 2, 0, false, true, false},
            {"no field without a width", true, false, 0, 1, false, true, false},
            {"a height that is not a number", true, true, 2, std::nan(""), true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        map->setPositionEntry(c.position ? mount : nullptr);
        map->setSelectionEntry(c.selection ? target : nullptr);
        map->fovWidth = c.fovWidth;
        map->fovHeight = c.fovHeight;
        const QImage image = picture(overlay);
        EXPECT_EQ(countPixels(image, image.rect(), isReddish) > 20, c.cross);
        EXPECT_EQ(countPixels(image, image.rect(), isBluish) > 20, c.x);
        EXPECT_EQ(countPixels(image, image.rect(), isGreenish) > 20, c.frame);
        // The marks are centred on their objects, with a gap in the middle.
        if (c.cross) {
            const QPoint p = at(target->alt, target->az);
            EXPECT_EQ(countPixels(image, QRect(p.x() - 3, p.y() - 3, 7, 7), isReddish), 0);
            EXPECT_GT(countPixels(image, QRect(p.x() - 21, p.y() - 2, 16, 5), isReddish), 5);
        }
        // Nothing else: the overlay is transparent.
        EXPECT_EQ(countPixels(image, QRect(0, 0, 60, 60), [](const QColor &colour) { return colour.alpha() > 0; }), 0);
    }
}

TEST_F(MapRender, TheFieldOfViewTurnsWithItsAngle)
{
    const MapEntryPtr mount = std::make_shared<MapEntry>(3.0, 40.0);
    place(mount, 60, 0);
    map->setPositionEntry(mount);
    map->fovWidth = 20;
    map->fovHeight = 1;
    // The field turns by its angle plus the sky's turn at the position's hour angle.
    const double skyTurn = 15 * (velnor_lst(0, 0) - mount->ra + 12);
    const struct
    {
        double angle;
        bool wide;
    } cases[] = {{-skyTurn, true}, {90 - skyTurn, false}, {180 - skyTurn, true}, {-90 - skyTurn, false}};
    for (const auto &c : cases) {
        map->fovAngle = c.angle;
        const QImage image = picture(*map->overlay());
        QRect box;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (isGreenish(QColor::fromRgba(image.pixel(x, y))))
                    box |= QRect(x, y, 1, 1);
            }
        }
        const double raw = map->rawScale();
        const double longSide = 20 * raw, shortSide = 1 * raw;
        SCOPED_TRACE(c.angle);
        EXPECT_NEAR(c.wide ? box.width() : box.height(), longSide, 3);
        EXPECT_NEAR(c.wide ? box.height() : box.width(), shortSide, 3);
        EXPECT_NEAR(box.center().x(), at(60, 0).x(), 2);
    }
}

TEST_F(MapRender, TheRealSkyForASite)
{
    MapView sky;
    sky.resize(1024, 1024);
    sky.refreshMap(48.5, 9.25, 410);
    ASSERT_TRUE(testsupport::waitFor([&] { return sky.refreshesFinished() == 1; }));
    const QImage image = picture(sky);
    image.save(testsupport::artifactFolder() + QStringLiteral("/skymap-offscreen.png"));
    EXPECT_GT(testsupport::distinctColours(image, 64), 20);
    int drawnStars = 0;
    for (const MapEntryPtr &s : sky.stars())
        drawnStars += s->visible;
    // The default limit (5) and zoom 10 leave the stars brighter than about 4.7 above the horizon.
    EXPECT_GT(drawnStars, 200);
    EXPECT_LT(drawnStars, 1000);
    EXPECT_GT(countPixels(image, image.rect(), [](const QColor &c) { return c.alpha() > 0; }), 1000000);
}

} // namespace

// The sky-map window with the whole catalogue for a stored site and a selected star or the Moon, on
// a real X display (the suite's Xvfb), grabbed from the screen and kept as an artifact.

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The part of the grabbed window that `widget` covers.
QImage mapWindowShotPart(const QImage &shot, QWidget *widget, QWidget *window)
{
    const qreal ratio = window->devicePixelRatio();
    const QRect area(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
    return shot.copy(area);
}

// The Moon's record of a solar-system table.
velnorcat_ss mapWindowMoon(const velnorcat_ss *table)
{
    while (table->id != 0 && table->id != 10)
        ++table;
    return *table;
}

// Angle between two places (hours, degrees), arc-minutes.
double mapWindowArcmin(double ra1, double dec1, double ra2, double dec2)
{
    const double d2r = M_PI / 180;
    return std::acos(std::clamp(std::sin(dec1 * d2r) * std::sin(dec2 * d2r) +
                                        std::cos(dec1 * d2r) * std::cos(dec2 * d2r) * std::cos((ra1 - ra2) * 15 * d2r),
                                -1.0, 1.0)) /
           d2r * 60;
}

} // namespace

TEST(MapWindowScreenshot, TheWindowShowsTheSkyOfTheStoredSite)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    skymaptest::isolateSettings();
    defaults().setObject(QStringLiteral("latitude"), 48.2);
    defaults().setObject(QStringLiteral("longitude"), 16.4);
    defaults().setObject(QStringLiteral("elevation"), 200.0);
    defaults().setObject(QStringLiteral("magnitudeLimit"), 6.5);

    MapController controller;
    controller.busStarted();
    MapView &map = *controller.mapView;
    ASSERT_TRUE(testsupport::waitFor([&] { return map.refreshesFinished() > 0; }, std::chrono::seconds(60)));

    // The brightest star above the horizon, selected so that the fields show it.
    MapEntryPtr brightest;
    for (const MapEntryPtr &star : map.stars()) {
        if (star->alt > 10 && star->name && (!brightest || star->mag < brightest->mag))
            brightest = star;
    }
    ASSERT_TRUE(brightest);
    map.setSelectionEntry(brightest);
    map.setCenterEntry(brightest);

    QMainWindow *window = controller.window;
    window->resize(1100, 760);
    window->show();
    window->raise();
    window->activateWindow();
    map.setCenterEntry(brightest);
    QImage shot;
    const bool painted = testsupport::waitFor(
            [&] {
                shot = testsupport::grabWindow(window);
                // The chart shows more than its background, and the fields their texts.
                return testsupport::distinctColours(mapWindowShotPart(shot, controller.scrollView->viewport(), window),
                                                    8) >= 8 &&
                       testsupport::distinctColours(
                               mapWindowShotPart(shot, controller.objectText->parentWidget(), window), 4) >= 4;
            },
            std::chrono::seconds(20));
    shot.save(testsupport::artifactFolder() + QStringLiteral("/sky-map-window.png"));
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "the chart or the fields are blank";
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the window is blank";
    EXPECT_EQ(controller.objectText->text(), brightest->name->section(QStringLiteral(", "), -1));
}

// The Moon selected at a site where it stands about 30 degrees up: the JNow fields show its place
// as seen from that site, some 50' from the place seen from the Earth's centre.
TEST(MapWindowScreenshot, TheSelectedMoonShowsItsPlaceAtTheSite)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    skymaptest::isolateSettings();
    const velnorcat_ss centre = mapWindowMoon(velnorcat_get_ss_data());
    ASSERT_EQ(centre.id, 10);
    // The Moon on the site's meridian, 60 degrees from the zenith.
    const double latitude = centre.dec_of_date - 60;
    const double longitude = std::remainder((centre.ra_of_date - velnor_lst(0, 0)) * 15, 360);
    defaults().setObject(QStringLiteral("latitude"), latitude);
    defaults().setObject(QStringLiteral("longitude"), longitude);
    defaults().setObject(QStringLiteral("elevation"), 0.0);

    MapController controller;
    controller.busStarted();
    MapView &map = *controller.mapView;
    ASSERT_TRUE(testsupport::waitFor([&] { return map.refreshesFinished() > 0; }, std::chrono::seconds(60)));
    const auto moon = std::find_if(map.solarsys().begin(), map.solarsys().end(),
                                   [](const MapEntryPtr &body) { return body->id == 10; });
    ASSERT_NE(moon, map.solarsys().end());
    map.setSelectionEntry(*moon);
    map.setCenterEntry(*moon);

    QMainWindow *window = controller.window;
    window->resize(1100, 760);
    window->show();
    window->raise();
    window->activateWindow();
    map.setCenterEntry(*moon);
    QImage shot;
    testsupport::waitFor(
            [&] {
                shot = testsupport::grabWindow(window);
                return testsupport::distinctColours(mapWindowShotPart(shot, controller.scrollView->viewport(), window),
                                                    8) >= 8;
            },
            std::chrono::seconds(20));
    shot.save(testsupport::artifactFolder() + QStringLiteral("/sky-map-moon.png"));

    EXPECT_EQ(controller.objectText->text(), QStringLiteral("Moon"));
    const double shownRA = parseSexagesimal(controller.raJNowText->text());
    const double shownDec = parseSexagesimal(controller.decJNowText->text());
    const velnorcat_ss seen = mapWindowMoon(velnorcat_get_ss_data_site_at(0, latitude, longitude, 0));
    // The fields' whole seconds, and the Moon's 0.5" a second since the refresh.
    EXPECT_LT(mapWindowArcmin(shownRA, shownDec, seen.ra_of_date, seen.dec_of_date), 0.5)
            << controller.raJNowText->text().toStdString() << " " << controller.decJNowText->text().toStdString();
    EXPECT_GT(mapWindowArcmin(shownRA, shownDec, centre.ra_of_date, centre.dec_of_date), 40);
}

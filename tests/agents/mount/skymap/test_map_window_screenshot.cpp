// The sky-map window with the whole catalogue for a stored site and a selected star, on a real X
// display (the suite's Xvfb), grabbed from the screen and kept as an artifact.

#include "agents/mount/skymap/MapController.h"
#include "agents/mount/skymap/MapView.h"
#include "tests/agents/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>

#include <gtest/gtest.h>

namespace {

// The part of the grabbed window that `widget` covers.
QImage mapWindowShotPart(const QImage &shot, QWidget *widget, QWidget *window)
{
    const qreal ratio = window->devicePixelRatio();
    const QRect area(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
    return shot.copy(area);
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

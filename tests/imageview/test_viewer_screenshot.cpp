// The image viewer on a real X display (Xvfb): a synthetic star field with a selected star,
// grabbed from the screen, must not be blank; the picture is kept as a test artifact.
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"

#include "bus/Settings.h"
#include "imageview/ImageController.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

TEST(ViewerScreenshot, StarFieldOnXvfbIsNotBlank)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    defaults().setBool(QStringLiteral("useGPU"), false);

    const int w = 640, h = 480;
    auto stars = starfield::scattered(w, h, 150);
    const starfield::Star bright{400.5, 260.5, 2.0, 45000};
    stars.push_back(bright);
    auto image = std::make_shared<Image>(fixtures::raw("RAW2", w, h, fixtures::u16le(starfield::samples(w, h, stars))),
                                         QStringLiteral(".raw"));

    ImageController viewer;
    viewer.window()->resize(1100, 760);
    viewer.window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.window()));
    viewer.setCurrent(image);
    ASSERT_TRUE(testsupport::waitFor([&] { return !viewer.isBusy(); }));
    viewer.selectStar(QPointF(bright.x, bright.y) / viewer.zoom());
    ASSERT_TRUE(viewer.selectedStar());

    // Grabs until the marker of the selected star is on the screen: the first grabs may come
    // before the paints.
    QScrollArea *scroll = viewer.scrollView();
    const QRect canvasArea(scroll->mapTo(viewer.window(), QPoint(0, 0)), scroll->size());
    auto markerShown = [&](const QImage &picture) {
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y)
            for (int x = 0; x < rgb.width(); ++x)
                if (rgb.pixelColor(x, y) == greenColor())
                    return true;
        return false;
    };
    QImage shot;
    testsupport::waitFor([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(viewer.window()->winId()).toImage();
        return markerShown(shot.copy(canvasArea));
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/image-viewer.png"));
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the window is blank";
    EXPECT_GT(testsupport::distinctColours(shot.copy(canvasArea)), 16) << "the star field is not shown";
    EXPECT_TRUE(markerShown(shot.copy(canvasArea))) << "no marker on the selected star";
}

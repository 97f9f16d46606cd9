// The polar-alignment panel on a real X display (the suite's Xvfb), grabbed from the screen and
// kept as an artifact: the texts and the reticle are drawn.

#include "bus/Settings.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/ReticleView.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

namespace {} // namespace

TEST(PolarAlignmentScreenshot, ThePanelShowsTheClockAndTheReticle)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    defaults().setBool(QStringLiteral("hidePanels"), false);
    defaults().setObject(QStringLiteral("longitude"), 14.5);
    PolarAlignmentPanel panel;
    panel.showPolarAlignmentPanel();
    ASSERT_TRUE(panel.clock().isActive());
    EXPECT_NE(panel.lstText->text(), QStringLiteral("--"));

    QImage shot;
    const bool painted = testsupport::waitFor(
            [&] {
                shot = testsupport::grabWindow(&panel);
                // The reticle's lines and dots, and the three texts with their labels.
                return testsupport::distinctColours(testsupport::windowPart(shot, panel.reticleView, &panel), 8) >= 4 &&
                       testsupport::distinctColours(testsupport::windowPart(shot, panel.lstText, &panel), 8) >= 4 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.polarisClockPositionText, &panel), 8) >= 4;
            },
            std::chrono::seconds(20));
    shot.save(testsupport::artifactFolder() + QStringLiteral("/polar-alignment-panel.png"));
    EXPECT_EQ(shot.size(), panel.size() * panel.devicePixelRatio());
    EXPECT_TRUE(painted) << "the reticle or a text is blank";
    EXPECT_GT(testsupport::distinctColours(shot), 8) << "the panel is blank";
}

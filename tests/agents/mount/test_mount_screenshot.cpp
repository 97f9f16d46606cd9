// The mount window bound to the real local mount agent driving the mount, GPS and rotator
// simulators, on a real X display (the suite's Xvfb), grabbed from the screen and kept as an
// artifact.

#include "tests/agents/mount/MountPanelFixture.h"

#include "bus/Sexagesimal.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

using namespace mountpaneltest;

namespace {} // namespace

TEST(MountScreenshot, TheWindowShowsTheMountItDrives)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    MountSession &s = mountSession();
    MountAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, 60));
    for (const auto &[popUp, device] : {std::pair<QComboBox *, QString>{panel.mountPopUp, mountSimulator},
                                        std::pair<QComboBox *, QString>{panel.gpsPopUp, gpsSimulator},
                                        std::pair<QComboBox *, QString>{panel.rotatorPopUp, rotatorSimulator}}) {
        ASSERT_TRUE(waitFor([popUp, &device] { return popUp->findText(device) > 0; }, 60));
        choose(popUp, device);
    }
    // The mount's position and the GPS fix reached the window.
    ASSERT_TRUE(
            waitFor([&] { return panel.position && panel.gpsFixText->text() == QStringLiteral("3D GPS fix"); }, 60));

    PanelWindow *window = panel.window;
    window->show();
    window->raise();
    window->activateWindow();
    window->layoutPanels();
    QImage shot;
    const bool painted = waitFor(
            [&] {
                shot = testsupport::grabWindow(window);
                // Both columns and the toolbar are drawn: each shows more than its background.
                return testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.agentPopUp->parentWidget(), window), 8) >= 8 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.raMountText->parentWidget(), window), 8) >= 8 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.slewButton->parentWidget(), window), 8) >= 8;
            },
            20);
    shot.save(testsupport::artifactFolder() + QStringLiteral("/mount-window.png"));
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "a column or the toolbar is blank";
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the window is blank";
    EXPECT_NE(panel.raMountText->text(), QStringLiteral("--"));
    // The simulator's mount starts parked at the pole, its azimuth a hair off north: shown from 0 up to
    // below 360, never "360:00:00.0".
    const double shownAzimuth = parseSexagesimal(panel.azMountText->text());
    EXPECT_GE(shownAzimuth, 0) << panel.azMountText->text().toStdString();
    EXPECT_LT(shownAzimuth, 360) << panel.azMountText->text().toStdString();
}

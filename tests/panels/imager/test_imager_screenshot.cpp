// The imager window bound to the real local imager agent with the camera simulator, on a real X
// display (the suite's Xvfb), grabbed from the screen and kept as an artifact.

#include "contract/AgentNames.h"
#include "tests/panels/imager/PanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString screenshotAgent = QStringLiteral("Imager Agent");
const QString screenshotCamera = QStringLiteral("Camera Simulator");

} // namespace

TEST(ImagerScreenshot, TheWindowShowsTheBoundCamera)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    PanelSession &s = startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    YQAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == screenshotAgent; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitForProperty(screenshotAgent, QString::fromLatin1(contract::kCcdList)));
    // The agent lists the camera once the simulator has loaded.
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(screenshotCamera) >= 0; }, std::chrono::seconds(60)));
    if (!switchOn(screenshotAgent, QString::fromLatin1(contract::kCcdList), screenshotCamera)) {
        ASSERT_TRUE(setSwitch(screenshotAgent, QString::fromLatin1(contract::kCcdList), screenshotCamera));
    }
    // The camera's settings reached the window.
    ASSERT_TRUE(waitFor([&] {
        return panel.enableExposureControls && panel.cameraPopUp->currentText() == screenshotCamera &&
               panel.modePopUp->count() > 0;
    }));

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
                               testsupport::windowPart(shot, panel.cameraPopUp->parentWidget(), window), 8) >= 8 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.focuserPopUp->parentWidget(), window), 8) >= 8 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(shot, panel.getExposurePreviewButton->parentWidget(), window),
                               8) >= 8;
            },
            std::chrono::seconds(20));
    shot.save(testsupport::artifactFolder() + QStringLiteral("/imager-window.png"));
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "a column or the toolbar is blank";
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the window is blank";
}

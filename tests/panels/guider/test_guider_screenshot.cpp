// The guider window and its graphs panel while the real guider agent guides the simulators' rig, on a real X
// display (the suite's Xvfb), grabbed from the screen and kept as artifacts. The calibration is typed in from the
// simulator's truth and guiding started with the guide button, so that the graphs fill at once.

#include "bus/Settings.h"
#include "contract/GuiderNames.h"
#include "panels/guider/GuiderWindow.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString shotAgent = QStringLiteral("Guider Agent");
const QString shotCamera = QStringLiteral("Guide Camera Simulator");
const QString shotPort = QStringLiteral("Guide Port Simulator");

} // namespace

TEST(GuiderScreenshot, TheWindowAndGraphsWhileGuidingTheSimulators)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    GuiderSession &s = startSession({QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")});
    GuiderAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == shotAgent; }, std::chrono::seconds(60)));
    ASSERT_TRUE(panel.cameraPopUp && panel.guiderPopUp && panel.guideButton && panel.graphView && panel.graphsPanel);

    for (const QString &device : {shotCamera, shotPort})
        ASSERT_TRUE(setSwitch(device, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")));
    ASSERT_TRUE(setNumbers(shotPort, QStringLiteral("SIMULATOR_MOUNT"),
                           {{QStringLiteral("PE_AMPLITUDE"), 3}, {QStringLiteral("JITTER"), 0.5}}));
    ASSERT_TRUE(setNumbers(shotPort, QStringLiteral("GUIDER_RATE"),
                           {{QStringLiteral("RATE"), 100}, {QStringLiteral("DEC_RATE"), 100}}));
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(shotCamera) >= 0; }, std::chrono::seconds(60)));
    choose(panel.cameraPopUp, shotCamera);
    ASSERT_TRUE(waitForProperty(shotAgent, QString::fromLatin1(contract::kGuiderSettings)));
    ASSERT_TRUE(waitFor([&] { return panel.guiderPopUp->findText(shotPort) >= 0; }, std::chrono::seconds(60)));
    choose(panel.guiderPopUp, shotPort);
    ASSERT_TRUE(waitFor([&] { return panel.guideButton->isEnabled(); }));

    // The rig's geometry as a calibration: west pulses move stars at 180° − the camera angle, 15″/s at full rate.
    const double scale = number(shotCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE"));
    ASSERT_GT(scale, 0);
    const double angle = 180 - number(shotCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("CAMERA_ANGLE"));
    ASSERT_TRUE(setNumbers(shotAgent, QString::fromLatin1(contract::kGuiderSettings),
                           {{QStringLiteral("ANGLE"), angle},
                            {QStringLiteral("SPEED_RA"), 15 / scale},
                            {QStringLiteral("SPEED_DEC"), 15 / scale},
                            {QStringLiteral("EXPOSURE"), 0.2}}));
    panel.guideButton->click();
    ASSERT_TRUE(waitFor([&] { return panel.graphView->driftsXY.size() >= 12; }, std::chrono::seconds(120)))
            << "guiding did not begin";

    // The window first, alone on the screen (there is no window manager to place the panel beside it): the
    // viewer, which the first guide frame brought up, is closed.
    s.viewer->window()->close();
    PanelWindow *window = panel.window;
    window->show();
    window->raise();
    window->activateWindow();
    window->layoutPanels();
    QImage windowShot;
    const bool windowPainted = waitFor(
            [&] {
                windowShot = testsupport::grabWindow(window);
                // The main graph draws more than its background, and so do the toolbar and the settings.
                return testsupport::distinctColours(testsupport::windowPart(windowShot, panel.graphView, window), 8) >=
                               8 &&
                       testsupport::distinctColours(
                               testsupport::windowPart(windowShot, panel.guideButton->parentWidget(), window), 8) >= 8;
            },
            std::chrono::seconds(20));
    windowShot.save(testsupport::artifactFolder() + QStringLiteral("/guider-window.png"));
    EXPECT_EQ(windowShot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(windowPainted) << "the graph or the toolbar is blank";
    EXPECT_GT(testsupport::distinctColours(windowShot), 16) << "the window is blank";

    // Then the graphs panel, shown by its command; it stays up while the test runs the event loop.
    defaults().setBool(QStringLiteral("hidePanels"), false);
    panel.graphsPanelAction();
    QWidget *graphs = panel.graphsPanel;
    ASSERT_TRUE(graphs->isVisible());
    QImage graphsShot;
    const bool graphsPainted = waitFor(
            [&] {
                graphsShot = testsupport::grabWindow(graphs);
                for (GraphView *small :
                     {panel.xyDriftGraphView.data(), panel.eqDriftGraphView.data(), panel.corrGraphView.data()})
                    if (small &&
                        testsupport::distinctColours(testsupport::windowPart(graphsShot, small, graphs), 4) < 4)
                        return false;
                return true;
            },
            std::chrono::seconds(20));
    graphsShot.save(testsupport::artifactFolder() + QStringLiteral("/guider-graphs.png"));
    EXPECT_TRUE(graphsPainted) << "a small graph is blank";
    EXPECT_GT(testsupport::distinctColours(graphsShot), 8) << "the graphs panel is blank";

    // Dithers, as an imager asks for them: each offset the window shows ("Offset (px)") is drawn anew within the
    // amount set ("Amount (px)", 5) of where guiding started, never around the offset before it.
    graphs->close();
    window->show();
    window->raise();
    ASSERT_TRUE(panel.ditheringOffsetXField && panel.ditheringOffsetYField && panel.ditheringAmountCombo);
    EXPECT_EQ(panel.ditheringAmountCombo->currentText(), QStringLiteral("5"));
    const auto shown = [](const QLabel *field) {
        return GuiderWindow::numberLocale().toDouble(field->text());
    };
    const auto ditherBusy = [] {
        const std::shared_ptr<Property> dither = property(shotAgent, QString::fromLatin1(contract::kGuiderDither));
        return dither && dither->state() == VELNOR_STATE_BUSY;
    };
    for (int dither = 1; dither <= 3; ++dither) {
        SCOPED_TRACE("dither " + std::to_string(dither));
        const QString before =
                panel.ditheringOffsetXField->text() + QLatin1Char(' ') + panel.ditheringOffsetYField->text();
        ASSERT_TRUE(setSwitch(shotAgent, QString::fromLatin1(contract::kGuiderDither), QStringLiteral("TRIGGER")));
        ASSERT_TRUE(waitFor(
                [&] {
                    return panel.ditheringOffsetXField->text() + QLatin1Char(' ') +
                                   panel.ditheringOffsetYField->text() !=
                           before;
                },
                std::chrono::seconds(20)))
                << "the offsets did not change";
        const double x = shown(panel.ditheringOffsetXField), y = shown(panel.ditheringOffsetYField);
        // Shown to a tenth of a pixel.
        EXPECT_LE(std::hypot(x, y), 5 + std::hypot(0.05, 0.05)) << "offset " << x << ", " << y;
        ASSERT_TRUE(waitFor([&] { return !ditherBusy(); }, std::chrono::seconds(90))) << "the dither did not end";
    }
    QImage ditheredShot = testsupport::grabWindow(window);
    ditheredShot.save(testsupport::artifactFolder() + QStringLiteral("/guider-window-dithered.png"));
    EXPECT_GT(testsupport::distinctColours(ditheredShot), 16) << "the window is blank";
}

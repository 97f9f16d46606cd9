// The guider viewer as a user meets it, on a real X display (the suite's Xvfb): the first guide
// frame brings the viewer up in front of the panel with the frame on the screen; a viewer the user
// closed stays closed for later frames, and the panel's "Viewer" button shows it again with the
// latest one. The real guider agent and the guide camera simulator; the screenshots are kept as
// artifacts.

#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "image/Image.h"
#include "panels/guider/GuiderWindow.h"
#include "tests/imageview/ViewerScreen.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString viewerAgent = QStringLiteral("Guider Agent");
const QString viewerCamera = QStringLiteral("Guide Camera Simulator");

// Where a frame that never reached the viewer stopped: the exposure at the agent and at the camera,
// the agent's camera, the agent's image and whether the panel asked for it, and what was logged.
std::string frameTrail()
{
    std::string trail;
    const auto state = [&](const QString &device, const QString &name) {
        const std::shared_ptr<Property> p = property(device, name);
        trail += (device + QLatin1Char(' ') + name).toStdString() + ": " +
                 (p ? std::to_string(p->state()) : std::string("absent")) + "\n";
    };
    state(viewerAgent, QStringLiteral("CCD_EXPOSURE"));
    state(viewerAgent, QStringLiteral("CCD_IMAGE"));
    state(viewerCamera, QStringLiteral("CCD_EXPOSURE"));
    trail += std::string("camera chosen: ") +
             (switchOn(viewerAgent, QString::fromLatin1(contract::kCcdList), viewerCamera) ? "yes" : "no") + "\n";
    if (const std::shared_ptr<Property> image = property(viewerAgent, QStringLiteral("CCD_IMAGE")))
        trail += std::string("frames asked for: ") + (image->blobEnabled ? "yes" : "no") + "\n";
    for (const LogLine &line : logLines())
        trail += "log: " + line.text.toStdString() + "\n";
    return trail;
}

} // namespace

TEST(GuiderViewer, TheFirstGuideFrameBringsTheViewerToTheFrontAndTheToolbarShowsItAgain)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    GuiderSession &s = startSession({QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")});
    // Display pictures on the CPU (the OpenCL stretch compiles its kernel on a pool thread).
    defaults().setObject(QStringLiteral("useGPU"), false);
    GuiderAgentController &panel = *s.panel;
    ImageController &viewer = *s.viewer;
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == viewerAgent; }, std::chrono::seconds(60)));
    ASSERT_TRUE(setSwitch(viewerCamera, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")));
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(viewerCamera) >= 0; }, std::chrono::seconds(60)));
    choose(panel.cameraPopUp, viewerCamera);
    ASSERT_TRUE(waitFor([&] {
        return switchOn(viewerAgent, QString::fromLatin1(contract::kCcdList), viewerCamera) &&
               panel.agentProperty(QStringLiteral("CCD_EXPOSURE")) && panel.getExposurePreviewButton->isEnabled();
    }));
    panel.exposureCombo->setEditText(GuiderWindow::numberText(0.1));

    // The user works in the panel; the viewer has not been opened.
    PanelWindow *window = panel.window;
    window->show();
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return viewerscreen::inFront(window); }));
    ASSERT_FALSE(viewer.window()->isVisible());

    // The first frame brings the viewer up in front with the frame; closed, it stays closed until the
    // toolbar's "Viewer" shows it again.
    const auto takeFrame = [&] {
        ASSERT_TRUE(waitFor([&] { return panel.getExposurePreviewButton->isEnabled(); }));
        panel.getExposurePreviewButton->click();
    };
    const std::shared_ptr<Image> first =
            viewerscreen::checkViewerRound(viewer, takeFrame, panel.viewerButton, QStringLiteral("guider"));
    ASSERT_TRUE(first) << frameTrail();
    EXPECT_EQ(first->width(), qint64(number(viewerAgent, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH"))));
}

// The imager viewer as a user meets it, on a real X display (the suite's Xvfb): the first frame of
// the bound camera brings the viewer up in front of the panel with the frame on the screen; a
// viewer the user closed stays closed for later frames, and the panel's "Viewer" button shows it
// again with the latest one. The real imager agent and the camera simulator; the screenshots are
// kept as artifacts.

#include "bus/Settings.h"
#include "image/Image.h"
#include "tests/imageview/ViewerScreen.h"
#include "tests/panels/imager/PanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace imagertest;

namespace {

const QString viewerAgent = QStringLiteral("Imager Agent");
const QString viewerCamera = QStringLiteral("Camera Simulator");
constexpr int chipWidth = 640, chipHeight = 480;

} // namespace

TEST(ImagerViewer, TheFirstFrameBringsTheViewerToTheFrontAndTheToolbarShowsItAgain)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    PanelSession &s = startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    // Display pictures on the CPU (the OpenCL stretch compiles its kernel on a pool thread).
    defaults().setObject(QStringLiteral("useGPU"), false);
    YQAgentController &panel = *s.panel;
    ImageController &viewer = *s.viewer;
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == viewerAgent; }, std::chrono::seconds(60)));
    ASSERT_TRUE(shrinkChip(viewerCamera, chipWidth, chipHeight));
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(viewerCamera) >= 0; }, std::chrono::seconds(60)));
    choose(panel.cameraPopUp, viewerCamera);
    ASSERT_TRUE(waitFor([&] {
        return panel.agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
               panel.agentProperty(QStringLiteral("CCD_UPLOAD_MODE")) && panel.getExposurePreviewButton->isEnabled();
    }));
    panel.exposureCombo->setEditText(QStringLiteral("1"));
    panel.numberFieldAction(panel.exposureCombo);

    // The user works in the panel; the viewer has not been opened.
    PanelWindow *window = panel.window;
    window->show();
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return viewerscreen::inFront(window); }));
    ASSERT_FALSE(viewer.window()->isVisible());

    // The first preview brings the viewer up in front with the frame; closed, it stays closed until the
    // toolbar's "Viewer" shows it again.
    const std::shared_ptr<Image> first = viewerscreen::checkViewerRound(
            viewer, [&] { panel.getExposurePreviewButton->click(); }, panel.viewerButton, QStringLiteral("imager"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), chipWidth);
    EXPECT_EQ(first->height(), chipHeight);
}

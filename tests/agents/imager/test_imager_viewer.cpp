// The imager viewer as a user meets it, on a real X display (the suite's Xvfb): the first frame of
// the bound camera brings the viewer up in front of the panel with the frame on the screen; a
// viewer the user closed stays closed for later frames, and the panel's "Viewer" button shows it
// again with the latest one. The real imager agent and the camera simulator; the screenshots are
// kept as artifacts.

#include "bus/Settings.h"
#include "image/Image.h"
#include "tests/agents/imager/PanelFixture.h"
#include "tests/imageview/ViewerScreen.h"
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
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == viewerAgent; }, 60));
    ASSERT_TRUE(shrinkChip(viewerCamera, chipWidth, chipHeight));
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(viewerCamera) >= 0; }, 60));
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

    // The first preview: the viewer comes up in front of the panel with the frame on its canvas.
    panel.getExposurePreviewButton->click();
    ASSERT_TRUE(waitFor([&] { return viewer.current() && !viewer.isBusy(); }, 60)) << "no frame reached the viewer";
    const std::shared_ptr<Image> first = viewer.current();
    EXPECT_EQ(first->width(), chipWidth);
    EXPECT_EQ(first->height(), chipHeight);
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_TRUE(waitFor([&] { return viewerscreen::inFront(viewer.window()); }))
            << "the viewer is behind another window";
    EXPECT_GT(viewerscreen::grabShownImage(viewer, QStringLiteral("imager-viewer-first-frame.png")), 0.9)
            << "the screen does not show the frame";

    // The user closes the viewer: the next frame reaches it without opening it again.
    viewer.window()->close();
    panel.getExposurePreviewButton->click();
    ASSERT_TRUE(waitFor([&] { return viewer.current() != first && !viewer.isBusy(); }, 60))
            << "the second frame did not reach the viewer";
    EXPECT_FALSE(viewer.window()->isVisible()) << "a later frame reopened the viewer the user closed";

    // The panel's toolbar button shows it again, in front, with the latest frame.
    ASSERT_TRUE(panel.viewerButton);
    panel.viewerButton->click();
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_TRUE(waitFor([&] { return viewerscreen::inFront(viewer.window()); }))
            << "the viewer is behind another window";
    EXPECT_GT(viewerscreen::grabShownImage(viewer, QStringLiteral("imager-viewer-shown-again.png")), 0.9)
            << "the screen does not show the latest frame";
}

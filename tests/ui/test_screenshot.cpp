// The control panel showing the CCD simulator on a real X display (the suite's Xvfb), grabbed
// from the screen and kept as an artifact.

#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/CcdSimulator.h"
#include "tests/ui/UiFixture.h"
#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace uitest;

TEST(Screenshot, TheControlPanelShowsTheCCDSimulator)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("ui-shot-%1").arg(::getpid()));
    defaults().setBool(QStringLiteral("hidePanels"), false);
    // Both live as long as the process, as in the application.
    auto *bus = new VELNOR;
    auto *controller = new CtrlPanelController;
    controller->setVelnor(bus);
    bus->start(true, false);
    ASSERT_TRUE(waitForStart(*bus));
    if (!startCcdSimulator())
        GTEST_SKIP() << "the bus library cannot run driver executables in this build";
    controller->panel->resize(1400, 800);
    controller->show();
    ASSERT_TRUE(connectCcdSimulator(*controller));
    chooseGroup(*controller, ccdName, QStringLiteral("Main Control"));
    // Something on the dashboard as well.
    for (PropertyWidget *widget : controller->propertiesView->widgets())
        widget->button1->click();

    // Grabbed once both workspaces show their widgets on the screen.
    const auto area = [&](QWidget *view) {
        return QRect(view->parentWidget()->mapTo(controller->panel, QPoint(0, 0)), view->parentWidget()->size());
    };
    QImage shot;
    const bool painted = testsupport::waitFor([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(controller->panel->winId()).toImage();
        return testsupport::distinctColours(shot.copy(area(controller->propertiesView)), 8) >= 8 &&
               testsupport::distinctColours(shot.copy(area(controller->dashboardView)), 8) >= 8;
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/control-panel.png"));
    EXPECT_EQ(shot.size(), controller->panel->size() * controller->panel->devicePixelRatio());
    EXPECT_TRUE(painted) << "the workspaces are blank";
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the panel is blank";
}

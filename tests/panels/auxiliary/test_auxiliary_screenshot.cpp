// The auxiliary panel on a real X display (the suite's Xvfb) driving the simulators, grabbed from
// the screen and kept as an artifact.

#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace auxpaneltest;

TEST(AuxiliaryScreenshot, ThePanelShowsThePowerBoxAndHeaters)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    AuxiliarySession &s = auxiliarySession();
    AuxiliaryController &p = *s.panel;
    ASSERT_TRUE(chooseDevice(1, powerBox));
    ASSERT_TRUE(chooseDevice(2, dewHeater));
    ASSERT_TRUE(chooseDevice(3, lightBox));
    ASSERT_TRUE(chooseDevice(4, weatherStation));
    ASSERT_TRUE(waitFor([&p] { return p.powerOutletButtons[0]->isEnabled(); }));
    for (int i : {0, 1, 4})
        if (!p.powerOutletButtons[i]->isChecked())
            p.powerOutletButtons[i]->click();
    // The currents of the outlets switched on, as the box reports them every second.
    ASSERT_TRUE(waitFor([&p] {
        for (int i : {0, 1, 4})
            if (p.powerOutletCurrentFields[i]->text().section(QLatin1Char(' '), 0, 0).toDouble() < 0.5)
                return false;
        return true;
    }));
    ASSERT_TRUE(waitFor([&p] { return !p.weatherLabel.isEmpty(); }));

    QWidget *window = p.panel;
    const auto [shot, painted] = testsupport::showAndGrab(window, QStringLiteral("auxiliary-panel.png"));
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "the panel is blank";
    EXPECT_EQ(window->objectName(), QStringLiteral("Auxiliary"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Auxiliary"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));

    // The other pages too, for a look at every group.
    if (auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("groupTabs")))
        for (int page = 1; page < tabs->count(); ++page) {
            tabs->setCurrentIndex(page);
            settle(300);
            QGuiApplication::primaryScreen()
                    ->grabWindow(window->winId())
                    .toImage()
                    .save(testsupport::artifactFolder() + QStringLiteral("/auxiliary-panel-%1.png").arg(page));
        }
}

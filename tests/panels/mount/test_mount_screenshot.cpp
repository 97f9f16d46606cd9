// The mount window bound to the real local mount agent driving the mount, GPS and rotator
// simulators, and the sky-map window sending that mount to a search result, on a real X display (the
// suite's Xvfb), grabbed from the screen and kept as artifacts.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Sexagesimal.h"
#include "contract/MountNames.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {} // namespace

TEST(MountScreenshot, TheWindowShowsTheMountItDrives)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    MountSession &s = mountSession();
    MountAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
    for (const auto &[popUp, device] : {std::pair<QComboBox *, QString>{panel.mountPopUp, mountSimulator},
                                        std::pair<QComboBox *, QString>{panel.gpsPopUp, gpsSimulator},
                                        std::pair<QComboBox *, QString>{panel.rotatorPopUp, rotatorSimulator}}) {
        ASSERT_TRUE(waitFor([popUp = popUp, &device = device] { return popUp->findText(device) > 0; },
                            std::chrono::seconds(60)));
        choose(popUp, device);
    }
    // The mount's position and the GPS fix reached the window.
    ASSERT_TRUE(waitFor([&] { return panel.position && panel.gpsFixText->text() == QStringLiteral("3D GPS fix"); },
                        std::chrono::seconds(60)));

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
            std::chrono::seconds(20));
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

// The user types "M81" into the sky-map window's search field, picks the galaxy from the results' menu and chooses
// "Slew to Selection" from the Telescope menu: the agent holds the object's name as the window shows it (the
// imager agents write it into their frames), and keeps it once the mount is there. The galaxy never sets at the
// agent's site.
TEST(MountScreenshot, AGotoFromASearchResultNamesTheTargetAtTheAgent)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    MountSession &s = mountSession();
    MountAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return panel.mountPopUp->findText(mountSimulator) > 0; }, std::chrono::seconds(60)));
    choose(panel.mountPopUp, mountSimulator);
    const QString target = QString::fromLatin1(contract::kMountTarget);
    ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("MOUNT_PARK"), std::chrono::seconds(60)));
    ASSERT_TRUE(waitForProperty(localAgent, target, std::chrono::seconds(60)));
    ASSERT_TRUE(setNumbers(mountSimulator, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 50}}));
    ASSERT_EQ(text(localAgent, target, QStringLiteral("NAME")), QString());

    MapController &sky = *s.mapController;
    QMainWindow *window = sky.window;
    window->resize(1100, 760);
    window->show();
    window->raise();
    window->activateWindow();
    QLineEdit *field = sky.searchField;
    ASSERT_TRUE(field);
    field->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(field, QStringLiteral("M81"));
    QTest::keyClick(field, Qt::Key_Return);
    QMenu *results = s.map->searchMenu();
    QAction *galaxy = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QAction *item : results->actions())
            if (const MapEntryPtr entry = item->data().value<MapEntryPtr>();
                entry && entry->name && entry->name->endsWith(QStringLiteral("Bode's Galaxy")))
                galaxy = item;
        return galaxy && results->isVisible();
    })) << "the results' menu shows the galaxy";
    QTest::mouseClick(results, Qt::LeftButton, {}, results->actionGeometry(galaxy).center());
    ASSERT_TRUE(waitFor([&] { return sky.objectText->text() == QStringLiteral("Bode's Galaxy"); }))
            << sky.objectText->text().toStdString();

    clearLog();
    ASSERT_TRUE(waitFor([&] { return sky.slewToSelectionAction->isEnabled(); }));
    sky.slewToSelectionAction->trigger();
    ASSERT_TRUE(waitFor([] { return logged(localAgent + QStringLiteral(" slew: Operation complete...")); },
                        std::chrono::seconds(120)));
    EXPECT_EQ(text(localAgent, target, QStringLiteral("NAME")), QStringLiteral("Bode's Galaxy"));
    const MapEntryPtr chosen = s.map->selectionEntry();
    ASSERT_TRUE(chosen);
    EXPECT_NEAR(number(localAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"), QStringLiteral("RA")), chosen->j2kRA,
                0.01);
    EXPECT_NEAR(number(localAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"), QStringLiteral("DEC")),
                chosen->j2kDec, 0.01);

    // The window with the galaxy selected and the mount's mark on it.
    s.map->setCenterEntry(chosen);
    QImage shot;
    const bool painted = waitFor([&] {
        shot = testsupport::grabWindow(window);
        return testsupport::distinctColours(testsupport::windowPart(shot, sky.scrollView->viewport(), window), 8) >= 8;
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/sky-map-goto-search-result.png"));
    EXPECT_TRUE(painted) << "the chart is blank";
    EXPECT_EQ(sky.objectText->text(), QStringLiteral("Bode's Galaxy"));
}

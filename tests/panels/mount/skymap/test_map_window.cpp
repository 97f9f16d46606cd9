// The sky-map window (offscreen): the selected object's fields, the goto history in the telescope
// menu and in the settings (recording, order, limit, renumbering, restoring at the bus's start), the
// scroll position saved as the map scrolls, the mount's commands as signals and the map's own
// commands from the menu and the buttons.

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <velnor.h>

#include <cmath>

namespace {

using namespace skymaptest;

// Stems of the settings keys of one history entry; a number from 1, the newest, is appended to
// each. The title key decides whether an entry exists, so the other five mean nothing without it,
// and the name key may be absent beside a title.
const char *const windowHistoryKeys[] = {"historyTitle",   "historyEntryNumber", "historyEntryMag",
                                         "historyEntryRA", "historyEntryDec",    "historyEntryName"};

QString windowKey(const char *name, int n)
{
    // For example "historyTitle" and 3 give "historyTitle3".
    return QLatin1String(name) + QString::number(n);
}

// A named goto target at J2000 coordinates, its place of date following from them.
MapEntryPtr windowTarget(const QString &name, double ra = 5.5, double dec = 20, qint32 id = 0, float mag = 1)
{
    // The constructor takes J2000 right ascension in hours and declination in degrees and works
    // out the place of date; name, id and magnitude are plain fields filled in afterwards.
    auto entry = std::make_shared<MapEntry>(ra, dec);
    entry->name = name;
    entry->id = id;
    entry->mag = mag;
    return entry;
}

// Fixture whose controller is built by the first call of window(), not by SetUp(). A test can
// therefore store settings that the constructor is to read, or build the window first and check
// that later settings arrive by busStarted() or applyPreferences(). GoogleTest makes a new fixture
// for each test, so no controller outlives its test.
class MapWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        isolateSettings();
        // The numbers run to 12, two past the ten entries the history keeps, so that a key left
        // beyond the limit cannot pass for one written by the test.
        for (int n = 1; n <= 12; ++n) {
            for (const char *key : windowHistoryKeys)
                defaults().removeObject(windowKey(key, n));
        }
    }

    MapController &window()
    {
        // Later calls return the same object, so settings stored after the first call are not seen
        // by the constructor.
        if (!m_controller)
            m_controller = std::make_unique<MapController>();
        return *m_controller;
    }

    // The menu's history as shown, newest first.
    QStringList menuTitles()
    {
        // These are the texts as the menu holds them, with "&" doubled. They equal storedTitles()
        // as long as no title contains an "&".
        QStringList titles;
        for (QAction *item : window().historyItems())
            titles.append(item->text());
        return titles;
    }

    // The stored titles for n = 1, 2, ... up to the first one absent.
    static QStringList storedTitles()
    {
        QStringList titles;
        // Counting stops at the first gap, as restoring does: with titles at 1, 2, 3 and 5 the
        // list has three elements.
        for (int n = 1; defaults().contains(windowKey("historyTitle", n)); ++n)
            titles.append(defaults().stringDefault(windowKey("historyTitle", n), QString()));
        return titles;
    }

    // The middle of the scroll area's visible part in map units.
    QPointF middleOfView()
    {
        QScrollArea &area = *window().scrollView;
        const QSize visible = area.viewport()->size();
        // The map is the scroll area's widget, so a scroll bar's value is the map pixel at the
        // view's left or top edge, and half the viewport added to it gives the middle. Dividing by
        // 2.0 keeps the half pixel of an odd size. The inverse sky transform then turns the pixel
        // into map units, the form in which centerX and centerY are saved.
        const QPointF middle(area.horizontalScrollBar()->value() + visible.width() / 2.0,
                             area.verticalScrollBar()->value() + visible.height() / 2.0);
        return window().mapView->skyTransform().inverted().map(middle);
    }

private:
    std::unique_ptr<MapController> m_controller;
};

TEST_F(MapWindow, TheObjectFieldsShowTheSelection)
{
    // Stored before the window is built; the hour angle further down is worked out for this same
    // longitude.
    defaults().setObject(QStringLiteral("longitude"), 16.4);
    MapController &w = window();
    // Catalogue names are shown in these labels. With QLabel's default format a name such as
    // "<b>Jerry</b>" would be taken for rich text and lose its tags.
    for (QLabel *field : {w.objectText, w.nameText, w.raJ2kText, w.decJ2kText, w.raJNowText, w.decJNowText, w.altText,
                          w.azText, w.haText, w.sizeText, w.magText})
        EXPECT_EQ(field->textFormat(), Qt::PlainText) << field->objectName().toStdString();

    // The object text is the last of the names separated by ", ", or "HIP" and the id when there
    // is no name; a name wins over an id. The full list appears in the names field when there is
    // more than one name. Size and magnitude have two decimals: 0.0125f lies just below 0.0125 and
    // gives "0.01", and -1.005f gives "-1.00".
    const struct
    {
        std::optional<QString> name;
        qint32 id;
        float mag;
        float diameter;
        const char *object;
        const char *names;
        const char *size;
        const char *magnitude;
    } cases[] = {
            {QStringLiteral("NGC224, M31, Andromeda Galaxy"), 0, 3.44f, 3.3333f, "Andromeda Galaxy",
             "NGC224, M31, Andromeda Galaxy", "3.33", "3.44"},
            {QStringLiteral("A, B, C"), 7, -1.005f, 0.5f, "C", "A, B, C", "0.50", "-1.00"},
            {QStringLiteral("Sirius"), 32349, -1.46f, 1, "Sirius", "", "1.00", "-1.46"},
            {std::nullopt, 32349, 9.87f, 0.0125f, "HIP 32349", "", "0.01", "9.87"},
            {QStringLiteral("Tom & <b>Jerry</b>"), 0, 0, 0, "Tom & <b>Jerry</b>", "", "0.00", "0.00"},
    };
    for (const auto &c : cases) {
        // Right ascension and declination far from the equinox, so that J2000 and date differ.
        auto entry = std::make_shared<MapEntry>(6.75, -16.7);
        entry->name = c.name;
        entry->id = c.id;
        entry->mag = c.mag;
        entry->diameter = c.diameter;
        // Altitude and azimuth are given by hand, so their texts are known without computing a
        // horizon. They are set before the selection because the labels are read straight after
        // it, without running the event loop.
        entry->alt = 31.5;
        entry->az = 201.25;
        w.mapView->setSelectionEntry(entry);
        const std::string label = c.object;
        EXPECT_EQ(w.objectText->text(), QString::fromUtf8(c.object)) << label;
        EXPECT_EQ(w.nameText->text(), QString::fromUtf8(c.names)) << label;
        EXPECT_EQ(w.sizeText->text(), QLatin1String(c.size)) << label;
        EXPECT_EQ(w.magText->text(), QLatin1String(c.magnitude)) << label;
        EXPECT_EQ(w.raJ2kText->text(), colonSexagesimalString(6.75)) << label;
        EXPECT_EQ(w.decJ2kText->text(), colonSexagesimalString(-16.7)) << label;
        // The expected text comes from the entry's own place of date, which depends on the day the
        // test runs and so cannot be a constant.
        EXPECT_EQ(w.raJNowText->text(), colonSexagesimalString(entry->ra)) << label;
        EXPECT_EQ(w.decJNowText->text(), colonSexagesimalString(entry->dec)) << label;
        EXPECT_NE(w.raJNowText->text(), w.raJ2kText->text()) << label;
        EXPECT_EQ(w.altText->text(), colonSexagesimalString(31.5)) << label;
        EXPECT_EQ(w.azText->text(), colonSexagesimalString(201.25)) << label;
    }

    // The hour angle counts from the right ascension of date (the J2000 one is off by minutes of
    // time since 2000); the sidereal time moves on between the field and this check.
    const MapEntryPtr shown = w.mapView->selectionEntry();
    // Both hour angles use the same site and differ in the right ascension alone: the place of
    // date for the expected value, J2000 for the wrong one it must be told apart from.
    const double expected = skygeometry::hourAngleHours(velnor_lst(0, 16.4), shown->ra);
    const double fromJ2000 = skygeometry::hourAngleHours(velnor_lst(0, 16.4), shown->j2kRA);
    const double ha = parseSexagesimal(w.haText->text());
    // The field's hour angle is normalised to 0 up to but not including 24 hours, never negative.
    EXPECT_GE(ha, 0);
    EXPECT_LT(ha, 24);
    // Distance on the 24-hour circle. 23.999 and 0.001 differ by 23.998 as numbers, but
    // min(23.998, 0.002) gives the true 0.002; without this the check would fail when the hour
    // angle passes zero between the two readings.
    const auto hoursApart = [](double a, double b) {
        const double d = std::fmod(std::fabs(a - b), 24);
        return std::min(d, 24 - d);
    };
    // Two seconds of time cover the field's whole seconds and the moment that passes before the
    // check.
    EXPECT_LT(hoursApart(ha, expected), 2.0 / 3600) << w.haText->text().toStdString();
    // The check above proves something only if a J2000 hour angle would miss its two-second
    // tolerance, so the two must lie at least 30 seconds apart.
    ASSERT_GT(hoursApart(expected, fromJ2000), 30.0 / 3600) << "the test's place must precess measurably";

    // No selection: the placeholder and dashes in the nine value fields.
    w.mapView->setSelectionEntry(nullptr);
    EXPECT_EQ(w.objectText->text(), QStringLiteral("No object selected"));
    EXPECT_EQ(w.nameText->text(), QString());
    for (QLabel *field :
         {w.raJ2kText, w.decJ2kText, w.raJNowText, w.decJNowText, w.altText, w.azText, w.haText, w.sizeText, w.magText})
        EXPECT_EQ(field->text(), QStringLiteral("--")) << field->objectName().toStdString();
}

TEST_F(MapWindow, TheTelescopeMenuHasItsFixedItemsAndTheMountCommandsWaitForAnOwner)
{
    MapController &w = window();
    // Separators are actions too, with an empty text. An exact match therefore also shows that an
    // empty history adds no separator.
    QStringList texts;
    for (QAction *action : w.telescopeMenu->actions())
        texts.append(action->text());
    EXPECT_EQ(texts, (QStringList{"Slew to Selection", "Sync to Selection", "Stop", "Park", "Home", "Tracking",
                                  "Centre", "Zoom In", "Zoom Out", "Rotate Clockwise", "Rotate Counter-clockwise"}));

    // The order matters: the spies are created in the same order, and the index links a command to
    // its signal.
    const struct
    {
        QAction *action;
        void (MapController::*signal)();
    } commands[] = {
            {w.slewToSelectionAction, &MapController::slewToSelectionRequested},
            {w.syncToSelectionAction, &MapController::syncToSelectionRequested},
            {w.stopAction, &MapController::stopRequested},
            {w.parkAction, &MapController::parkRequested},
            {w.homeAction, &MapController::homeRequested},
            {w.trackingAction, &MapController::trackingRequested},
    };
    // A QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const auto &c : commands)
        spies.push_back(std::make_unique<QSignalSpy>(&w, c.signal));

    // Off until the owner enables them: triggering does nothing.
    for (const auto &c : commands) {
        EXPECT_FALSE(c.action->isEnabled()) << c.action->text().toStdString();
        // QAction::trigger() on a disabled action emits nothing, so the disabled state alone holds
        // the command back.
        c.action->trigger();
    }
    for (const auto &spy : spies)
        EXPECT_EQ(spy->count(), 0);

    // Each command then sends its own signal, and only that.
    w.setMountActionsEnabled(true);
    // The spies are not cleared between commands, so the counts build up: after the third command
    // (i = 2) spies 0 to 2 stand at 1 and spies 3 to 5 at 0. A command that sent a second signal
    // or a foreign one would break this pattern.
    for (size_t i = 0; i < std::size(commands); ++i) {
        ASSERT_TRUE(commands[i].action->isEnabled());
        commands[i].action->trigger();
        for (size_t j = 0; j < spies.size(); ++j)
            EXPECT_EQ(spies[j]->count(), j <= i ? 1 : 0) << commands[i].action->text().toStdString() << " / " << j;
    }
    // The map's commands never wait for the mount.
    for (QAction *action :
         {w.centreAction, w.zoomInAction, w.zoomOutAction, w.rotateClockwiseAction, w.rotateCounterClockwiseAction})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    w.setMountActionsEnabled(false);
    EXPECT_FALSE(w.slewToSelectionAction->isEnabled());
}

TEST_F(MapWindow, TheMapCommandsWorkFromTheMenuAndTheButtons)
{
    MapController &w = window();
    MapView &map = *w.mapView;
    // The steps below add up from this start, so a different default would make all their expected
    // values wrong.
    ASSERT_EQ(map.zoom(), 10);
    ASSERT_EQ(map.rotation(), 0);
    // Each step starts where the one before ended, so their order cannot be changed alone. A zoom
    // step is 0.5 and a turn 15 degrees; the last turn goes from 0 to -15, which is kept as 345.
    const struct
    {
        std::function<void()> command;
        const char *what;
        double zoom;
        double rotation;
    } steps[] = {
            {[&] { w.zoomInAction->trigger(); }, "menu zoom in", 10.5, 0},
            {[&] { w.zoomInButton->click(); }, "button zoom in", 11, 0},
            {[&] { w.zoomOutAction->trigger(); }, "menu zoom out", 10.5, 0},
            {[&] { w.zoomOutButton->click(); }, "button zoom out", 10, 0},
            {[&] { w.rotateClockwiseAction->trigger(); }, "menu clockwise", 10, 15},
            {[&] { w.rotateClockwiseButton->click(); }, "button clockwise", 10, 30},
            {[&] { w.rotateCounterClockwiseAction->trigger(); }, "menu counter-clockwise", 10, 15},
            {[&] { w.rotateCounterClockwiseButton->click(); }, "button counter-clockwise", 10, 0},
            {[&] { w.rotateCounterClockwiseButton->click(); }, "past north", 10, 345},
    };
    for (const auto &step : steps) {
        step.command();
        // The zoom is read back from the view's whole-pixel size.
        EXPECT_NEAR(map.zoom(), step.zoom, 1e-3) << step.what;
        EXPECT_DOUBLE_EQ(map.rotation(), step.rotation) << step.what;
    }
    // The fallback 0 differs from both expected values, so a key that was not written fails the
    // check.
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("zoom"), 0), 10, 1e-3);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("rotation"), 0), 345);

    // Centre: the selection first, then the mount's position.
    const MapEntryPtr selection = windowTarget(QStringLiteral("Vega"));
    const MapEntryPtr position = windowTarget(QStringLiteral("mount"));
    map.setSelectionEntry(selection);
    map.setPositionEntry(position);
    w.centreAction->trigger();
    EXPECT_EQ(map.centerEntry(), selection);
    // The same command with nothing changed but the centre: as the selection is already there, it
    // now goes to the mount's position.
    w.centreAction->trigger();
    EXPECT_EQ(map.centerEntry(), position);

    // The window's search field is the map's.
    EXPECT_EQ(map.objectSearch(), w.searchField.data());
}

TEST_F(MapWindow, TheWindowTakesTheStoredZoomAndRotation)
{
    // These have to be stored before window(), since the constructor reads them; the bus is not
    // started in this test.
    defaults().setObject(QStringLiteral("zoom"), 11.5);
    defaults().setObject(QStringLiteral("rotation"), 30.0);
    MapController &w = window();
    EXPECT_NEAR(w.mapView->zoom(), 11.5, 1e-3);
    EXPECT_DOUBLE_EQ(w.mapView->rotation(), 30);
    EXPECT_EQ(w.scrollView->widget(), w.mapView.data());
    // A resizable widget would be fitted to the viewport by the scroll area, but the map's size
    // carries its zoom and must stay the map's own.
    EXPECT_FALSE(w.scrollView->widgetResizable());
}

TEST_F(MapWindow, TheGotoHistoryKeepsTheTenNewestTargetsInTheMenuAndTheSettings)
{
    MapController &w = window();
    QMenu &menu = *w.telescopeMenu;
    // The fixed items take indices 0 to 10, so the history's separator comes at 11 and its entries
    // from 12 on.
    ASSERT_EQ(menu.actions().size(), 11);

    // The first target: a separator, the item at index 12 and the six keys for n = 1.
    const MapEntryPtr vega = windowTarget(QStringLiteral("Vega"), 18.6156, 38.7837, 91262, 0.03f);
    w.addHistoryEntry(vega);
    ASSERT_EQ(menu.actions().size(), 13);
    EXPECT_TRUE(menu.actions()[11]->isSeparator());
    EXPECT_EQ(menu.actions()[12]->text(), QStringLiteral("Vega"));
    EXPECT_EQ(menu.actions()[12]->data().value<MapEntryPtr>(), vega) << "the item holds the entry itself";
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("historyTitle1"), {}), QStringLiteral("Vega"));
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("historyEntryNumber1"), 0), 91262);
    // The magnitude is a float stored as a double. It is compared as a float, because 0.03f
    // widened to double is not 0.03.
    EXPECT_FLOAT_EQ(float(defaults().doubleDefault(QStringLiteral("historyEntryMag1"), 0)), 0.03f);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("historyEntryRA1"), 0), 18.6156);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("historyEntryDec1"), 0), 38.7837);
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("historyEntryName1"), {}), QStringLiteral("Vega"));
    EXPECT_FALSE(defaults().contains(QStringLiteral("historyTitle2")));

    // Not recorded: no name, a name beginning with "remote", no entry.
    auto unnamed = std::make_shared<MapEntry>(1.0, 2.0);
    // An id does not make up for the missing name here, although a nameless entry with a stored
    // title can come back at the bus's start.
    unnamed->id = 42;
    w.addHistoryEntry(unnamed);
    w.addHistoryEntry(windowTarget(QStringLiteral("remote client target")));
    w.addHistoryEntry(nullptr);
    EXPECT_EQ(menuTitles(), QStringList{QStringLiteral("Vega")});
    EXPECT_EQ(storedTitles(), QStringList{QStringLiteral("Vega")});

    // Ten more distinct targets: the oldest goes, the menu ends at index 21.
    QStringList newestFirst;
    // The loop number also serves as right ascension and declination, so the stored coordinates
    // tell which target a key belongs to. With Vega there are eleven entries, and Vega drops out.
    for (int i = 1; i <= 10; ++i) {
        w.addHistoryEntry(windowTarget(QStringLiteral("Target %1").arg(i), i, i));
        newestFirst.prepend(QStringLiteral("Target %1").arg(i));
    }
    // 11 fixed items, one separator and ten entries.
    EXPECT_EQ(menu.actions().size(), 22);
    EXPECT_EQ(menuTitles(), newestFirst);
    EXPECT_EQ(storedTitles(), newestFirst);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("historyEntryRA10"), 0), 1) << "Target 1 is the oldest";

    // A title already in the history: one item of it, at the top.
    w.addHistoryEntry(windowTarget(QStringLiteral("Target 5"), 5, 5));
    // The order goes from 10, 9, 8, ... 1 to 5, 10, 9, 8, 7, 6, 4, 3, 2, 1. The count stays at
    // ten, so Target 1 must not be dropped.
    newestFirst.removeOne(QStringLiteral("Target 5"));
    newestFirst.prepend(QStringLiteral("Target 5"));
    EXPECT_EQ(menuTitles(), newestFirst);
    EXPECT_EQ(storedTitles(), newestFirst);

    // A manual target replaces the one before it, like any title.
    w.addHistoryEntry(windowTarget(QStringLiteral("Manually entered coordinates"), 1.5, 1.5));
    // Two additions, but one new entry: the first pushes out Target 1, the second takes the place
    // of the first. That is why the expected list gains one title and loses one.
    w.addHistoryEntry(windowTarget(QStringLiteral("Manually entered coordinates"), 2.5, 2.5));
    newestFirst.prepend(QStringLiteral("Manually entered coordinates"));
    newestFirst.removeLast();
    EXPECT_EQ(menuTitles(), newestFirst);
    // The later coordinates must win, so the entry is replaced and not merely moved to the top.
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("historyEntryRA1"), 0), 2.5);

    // Choosing the fourth item: it moves to the top, becomes the selection, and keys 1 to 4 are
    // renumbered; the rest keep theirs.
    QAction *fourth = w.historyItems()[3];
    // Entry and title (Target 9 at this point) are read before the trigger, because afterwards
    // index 3 holds Target 10.
    const MapEntryPtr fourthEntry = fourth->data().value<MapEntryPtr>();
    const QString fourthTitle = newestFirst[3];
    fourth->trigger();
    newestFirst.move(3, 0);
    EXPECT_EQ(menuTitles(), newestFirst);
    EXPECT_EQ(storedTitles(), newestFirst);
    EXPECT_EQ(w.historyItems()[0], fourth) << "the chosen item itself moves";
    EXPECT_EQ(w.mapView->selectionEntry(), fourthEntry);
    EXPECT_EQ(w.objectText->text(), fourthTitle);
    // Checks coordinates and names as well as titles, since renumbering has to move an entry's
    // keys together. The fallback -1 cannot be a right ascension.
    for (int n = 1; n <= 4; ++n) {
        const MapEntryPtr entry = w.historyItems()[n - 1]->data().value<MapEntryPtr>();
        EXPECT_DOUBLE_EQ(defaults().doubleDefault(windowKey("historyEntryRA", n), -1), entry->j2kRA) << n;
        EXPECT_EQ(defaults().stringDefault(windowKey("historyEntryName", n), {}), *entry->name) << n;
    }

    // A name with "&" is text in the menu, stored as it is.
    w.addHistoryEntry(windowTarget(QStringLiteral("Smith & Co")));
    // Qt takes a single "&" in an action's text as the mark of a shortcut letter and shows "&&" as
    // one "&". The doubling belongs to the menu; the settings keep the plain name.
    EXPECT_EQ(w.historyItems()[0]->text(), QStringLiteral("Smith && Co"));
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("historyTitle1"), {}), QStringLiteral("Smith & Co"));
    w.addHistoryEntry(windowTarget(QStringLiteral("Smith & Co")));
    EXPECT_EQ(w.historyItems().size(), 10);
    EXPECT_EQ(menuTitles().count(QStringLiteral("Smith && Co")), 1) << "the same title with an \"&\" is found again";
    // The second addition of the same title found the first, so Target 9 is still directly below
    // it.
    EXPECT_EQ(w.historyItems()[1]->text(), fourthTitle);

    // A choice from the map's search results is a goto target too.
    const MapEntryPtr chosen = windowTarget(QStringLiteral("HIP32349, α CMa, Sirius"), 6.75, -16.7, 32349);
    w.mapView->select(chosen);
    // The item holds the very entry that was chosen, so its identity is compared rather than its
    // text.
    EXPECT_EQ(w.historyItems()[0]->data().value<MapEntryPtr>(), chosen);
    EXPECT_EQ(w.objectText->text(), QStringLiteral("Sirius"));
    EXPECT_EQ(w.historyItems().size(), 10);
    EXPECT_EQ(menu.actions().size(), 22);
}

TEST_F(MapWindow, TheHistoryComesBackAtTheBusStartUpToTheFirstMissingTitle)
{
    defaults().setObject(QStringLiteral("latitude"), 48.2);
    defaults().setObject(QStringLiteral("longitude"), 16.4);
    defaults().setObject(QStringLiteral("elevation"), 200.0);
    // Number 2 has a title but no name, as for a star known by its id alone. Number 4 is left out,
    // so number 5 must be neither shown nor changed.
    const struct
    {
        int n;
        const char *title;
        qint32 id;
        float mag;
        double ra;
        double dec;
        const char *name; // null: no name key
    } stored[] = {
            {1, "Vega", 91262, 0.03f, 18.6156, 38.7837, "Vega"},
            {2, "HIP 32349", 32349, -1.46f, 6.7525, -16.7161, nullptr},
            {3, "Manually entered coordinates", 0, 0, 1.5, 60, "Manually entered coordinates"},
            {5, "Beyond the gap", 1, 1, 2, 2, "Beyond the gap"},
    };
    for (const auto &s : stored) {
        defaults().setObject(windowKey("historyTitle", s.n), QString::fromUtf8(s.title));
        defaults().setObject(windowKey("historyEntryNumber", s.n), s.id);
        defaults().setObject(windowKey("historyEntryMag", s.n), s.mag);
        defaults().setObject(windowKey("historyEntryRA", s.n), s.ra);
        defaults().setObject(windowKey("historyEntryDec", s.n), s.dec);
        if (s.name)
            defaults().setObject(windowKey("historyEntryName", s.n), QString::fromUtf8(s.name));
    }

    MapController &w = window();
    EXPECT_EQ(w.telescopeMenu->actions().size(), 11) << "nothing before the bus starts";
    w.busStarted();
    // 11 fixed items, a separator and the three entries before the gap.
    ASSERT_EQ(w.telescopeMenu->actions().size(), 15);
    EXPECT_TRUE(w.telescopeMenu->actions()[11]->isSeparator());
    EXPECT_EQ(menuTitles(), (QStringList{"Vega", "HIP 32349", "Manually entered coordinates"}));
    for (int i = 0; i < 3; ++i) {
        // Item i belongs to number i + 1: the restored order is that of the keys. Putting the
        // entries on top one after another in ascending order would turn it round.
        const auto &s = stored[i];
        const MapEntryPtr entry = w.historyItems()[i]->data().value<MapEntryPtr>();
        ASSERT_TRUE(entry) << s.title;
        EXPECT_EQ(entry->id, s.id) << s.title;
        EXPECT_FLOAT_EQ(entry->mag, s.mag) << s.title;
        EXPECT_DOUBLE_EQ(entry->j2kRA, s.ra) << s.title;
        EXPECT_DOUBLE_EQ(entry->j2kDec, s.dec) << s.title;
        EXPECT_EQ(entry->name.has_value(), s.name != nullptr) << s.title;
        // The place of date follows from J2000, and the horizon from the stored site.
        const MapEntry fromJ2000(s.ra, s.dec);
        // The two entries are made at slightly different moments, so their places of date agree
        // closely but need not be identical.
        EXPECT_NEAR(entry->ra, fromJ2000.ra, 1e-7) << s.title;
        EXPECT_NEAR(entry->dec, fromJ2000.dec, 1e-7) << s.title;
        EXPECT_NE(entry->ra, s.ra) << s.title;
        MapEntry here(s.ra, s.dec);
        here.updateHorizontalCoordinates(48.2, 16.4, 200);
        // The sky turns by 15 arc-seconds a second, so 0.1 degree, or 360 arc-seconds, leaves at
        // least about 24 seconds between restoring and this check.
        EXPECT_NEAR(entry->alt, here.alt, 0.1) << s.title;
        EXPECT_NE(entry->alt, 0) << s.title;
    }
    // The bus's start also refreshes the map for the stored site.
    EXPECT_EQ(w.mapView->site(), (MapView::Site{48.2, 16.4, 200}));

    // A restored entry once chosen shows its JNow coordinates derived from J2000.
    QAction *hip = w.historyItems()[1];
    const MapEntryPtr entry = hip->data().value<MapEntryPtr>();
    hip->trigger();
    EXPECT_EQ(w.objectText->text(), QStringLiteral("HIP 32349"));
    EXPECT_EQ(w.raJ2kText->text(), colonSexagesimalString(6.7525));
    EXPECT_EQ(w.raJNowText->text(), colonSexagesimalString(MapEntry(6.7525, -16.7161).ra));
    EXPECT_EQ(w.decJNowText->text(), colonSexagesimalString(MapEntry(6.7525, -16.7161).dec));
    EXPECT_NE(w.raJNowText->text(), w.raJ2kText->text());
    // Choosing a restored entry reorders the history just like choosing one added in this session.
    EXPECT_EQ(menuTitles(), (QStringList{"HIP 32349", "Vega", "Manually entered coordinates"}));
    // The unnamed entry is stored without a name; the key of n = 5 was never touched.
    EXPECT_FALSE(defaults().contains(QStringLiteral("historyEntryName1")));
    // Vega's name moves from number 1 to number 2. The old name key at 1 has to be deleted as
    // well; left there, it would give the nameless star Vega's name at the next restore.
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("historyEntryName2"), {}), QStringLiteral("Vega"));
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("historyTitle5"), {}), QStringLiteral("Beyond the gap"));
}

TEST_F(MapWindow, ScrollingSavesTheCentreUnlessAZoomHoldsTheMap)
{
    MapController &w = window();
    w.window->resize(900, 600);
    w.window->show();
    // A scroll bar clamps values to its range and sends no signal when its value stays the same,
    // so the map must be clearly larger than the view for the scrolling below to have an effect.
    ASSERT_GT(w.scrollView->horizontalScrollBar()->maximum(), 200);
    ASSERT_GT(w.scrollView->verticalScrollBar()->maximum(), 200);

    // Before the bus starts nothing is saved.
    defaults().removeObject(QStringLiteral("centerX"));
    defaults().removeObject(QStringLiteral("centerY"));
    w.scrollView->horizontalScrollBar()->setValue(100);
    EXPECT_FALSE(defaults().contains(QStringLiteral("centerX")));

    w.busStarted();
    // The second position changes the vertical bar alone and the third moves both, so saving must
    // follow either bar.
    const struct
    {
        int x;
        int y;
    } scrolls[] = {{150, 0}, {150, 220}, {0, 40}};
    for (const auto &s : scrolls) {
        w.scrollView->horizontalScrollBar()->setValue(s.x);
        w.scrollView->verticalScrollBar()->setValue(s.y);
        const QPointF middle = middleOfView();
        // The fallback 1e9 lies far off the map, so an absent key fails instead of passing by
        // chance.
        EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerX"), 1e9), middle.x(), 1e-9) << s.x << "," << s.y;
        EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerY"), 1e9), middle.y(), 1e-9) << s.x << "," << s.y;
    }

    // While a zoom holds the semaphore a scroll saves nothing, and the semaphore is left as it was.
    const double savedX = defaults().doubleDefault(QStringLiteral("centerX"), 1e9);
    // Takes the single permit in the zoom's place, which leaves none for the scroll handler.
    ASSERT_TRUE(w.mapView->scrollSemaphore.tryAcquire());
    w.scrollView->horizontalScrollBar()->setValue(300);
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("centerX"), 1e9), savedX);
    // A handler that failed to get the permit must not release one either; otherwise the count
    // would rise to 1 while the map is still held.
    EXPECT_EQ(w.mapView->scrollSemaphore.available(), 0);
    w.mapView->scrollSemaphore.release();
    // The value has to differ from 300, as setting the same one again would send no signal.
    w.scrollView->horizontalScrollBar()->setValue(310);
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerX"), 1e9), middleOfView().x(), 1e-9);
    // After a successful save the permit is back; if it were kept, later scrolls would save
    // nothing.
    EXPECT_EQ(w.mapView->scrollSemaphore.available(), 1);

    // A zoom keeps the centre it saved before, not the positions the scroll bars pass on the way.
    const QPointF before = middleOfView();
    w.zoomInAction->trigger();
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerX"), 1e9), before.x(), 1e-6);
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerY"), 1e9), before.y(), 1e-6);
}

TEST_F(MapWindow, ThePreferencesHandTheStoredSiteToTheMap)
{
    // The window is built before the site is stored and the bus is not started, so the site can
    // reach the map only through applyPreferences().
    MapController &w = window();
    defaults().setObject(QStringLiteral("latitude"), -33.9);
    defaults().setObject(QStringLiteral("longitude"), 18.4);
    defaults().setObject(QStringLiteral("elevation"), 15.0);
    const quint64 before = w.mapView->refreshesStarted();
    w.applyPreferences();
    EXPECT_EQ(w.mapView->site(), (MapView::Site{-33.9, 18.4, 15}));
    // Three changed values lead to exactly one refresh, and it has begun by the time
    // applyPreferences() returns.
    EXPECT_EQ(w.mapView->refreshesStarted(), before + 1);
    // The refresh ends later than the call that starts it, so its end has to be waited for.
    EXPECT_TRUE(testsupport::waitFor([&] { return w.mapView->refreshesFinished() > 0; }));
}

} // namespace

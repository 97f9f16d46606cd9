// The mount panel's manual motion on a bus: the items the direction buttons switch under the swap
// settings, the rate sent before the motion item, the unpark step, the arrow keys of the
// manual-control panel, and holds that end when the user's hold is lost. What the panel writes, and
// in which order, is read from the scripted "Mount Agent"; that the mount really moves and stops,
// from the mount simulator behind the real agent.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Settings.h"
#include "panels/mount/MountMotion.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace mountpaneltest;

namespace {

const QString swapRADec = QStringLiteral("swapRADec");
const QString swapNorthSouth = QStringLiteral("swapNorthSouth");
const QString swapEastWest = QStringLiteral("swapEastWest");

// The scripted agent's motion properties: the rate FIND on, the mount not parked.
const QString motionProperties = QStringLiteral(R"([
    {"define": {"name": "MOUNT_MOTION_RA", "type": "switch", "rule": "any", "state": "ok",
                "items": [{"name": "WEST"}, {"name": "EAST"}]}},
    {"define": {"name": "MOUNT_MOTION_DEC", "type": "switch", "rule": "any", "state": "ok",
                "items": [{"name": "NORTH"}, {"name": "SOUTH"}]}},
    {"define": {"name": "MOUNT_SLEW_RATE", "type": "switch", "rule": "one", "state": "ok",
                "items": [{"name": "GUIDE"}, {"name": "CENTERING"}, {"name": "FIND", "on": true}, {"name": "MAX"}]}},
    {"define": {"name": "MOUNT_PARK", "type": "switch", "rule": "one", "state": "ok",
                "items": [{"name": "PARKED"}, {"name": "UNPARKED", "on": true}]}}])");

class MountMotionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        // The local agent binds itself at the start; a test may leave another agent chosen.
        ASSERT_TRUE(waitFor([this] { return panel->agent != nullptr; }, std::chrono::seconds(60)));
        setSwaps(false, false, false);
    }

    void TearDown() override
    {
        setSwaps(false, false, false);
        for (QWidget *window :
             {static_cast<QWidget *>(panel->manualControlPanel.data()), static_cast<QWidget *>(panel->window.data())})
            window->hide();
        waitFor([this] { return panel->motion().pendingSteps() == 0; });
    }

    static void setSwaps(bool raDec, bool northSouth, bool eastWest)
    {
        defaults().setBool(swapRADec, raDec);
        defaults().setBool(swapNorthSouth, northSouth);
        defaults().setBool(swapEastWest, eastWest);
    }

    // The scripted agent with the motion properties, chosen; its writes are read from the marker.
    void chooseScripted()
    {
        const ScriptedMount &scripted = scriptedMount();
        remote = scripted.device;
        ASSERT_TRUE(defineMarker(remote));
        ASSERT_TRUE(defineProperties(remote, motionProperties,
                                     {QStringLiteral("MOUNT_MOTION_RA"), QStringLiteral("MOUNT_MOTION_DEC"),
                                      QStringLiteral("MOUNT_SLEW_RATE"), QStringLiteral("MOUNT_PARK")}));
        ASSERT_TRUE(chooseAgent(scripted.title));
        ASSERT_TRUE(waitFor([this] { return panel->upButton->isEnabled() && panel->leftButton2->isEnabled(); }));
    }

    // The local agent driving the mount simulator, unparked and still.
    void chooseSimulator()
    {
        if (!boundTo(localAgent)) {
            ASSERT_TRUE(chooseAgent(serverTitle));
        }
        ASSERT_TRUE(
                waitFor([this] { return panel->mountPopUp->findText(mountSimulator) > 0; }, std::chrono::seconds(60)));
        if (panel->mountPopUp->currentText() != mountSimulator)
            choose(panel->mountPopUp, mountSimulator);
        ASSERT_TRUE(waitForProperty(mountSimulator, QStringLiteral("MOUNT_MOTION_RA"), std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("MOUNT_MOTION_RA"), std::chrono::seconds(60)));
        ASSERT_TRUE(setNumbers(mountSimulator, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 10}}));
        ASSERT_TRUE(waitFor([this] { return panel->leftButton->isEnabled() && panel->upButton->isEnabled(); },
                            std::chrono::seconds(60)));
        if (!switchOn(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED"))) {
            ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));
        }
    }

    bool stepsDone()
    {
        return waitFor([this] { return panel->motion().pendingSteps() == 0; }, std::chrono::seconds(90));
    }

    // A press and a release of the left mouse button on a direction button; each waits until the
    // steps it queued have run.
    void hold(MountMoveButton *button)
    {
        QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        EXPECT_TRUE(button->isPressed);
        EXPECT_TRUE(stepsDone());
    }
    void letGo(MountMoveButton *button)
    {
        QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        EXPECT_FALSE(button->isPressed);
        EXPECT_TRUE(stepsDone());
    }

    // A key event sent to the manual-control panel as the window system delivers it; whether the
    // panel took it.
    bool key(QEvent::Type type, int code, bool autoRepeat = false)
    {
        QKeyEvent event(type, code, Qt::NoModifier, QString(), autoRepeat);
        QCoreApplication::sendEvent(panel->manualControlPanel, &event);
        return event.isAccepted();
    }

    // The writes the scripted agent received since `from`, once the panel's steps have run.
    QStringList writesSince(qsizetype from)
    {
        EXPECT_TRUE(stepsDone());
        return settledWrites(remote, from);
    }

    // The simulator's motion item is on.
    static bool moving(const char *propertyName, const char *item)
    {
        return switchOn(mountSimulator, QLatin1String(propertyName), QLatin1String(item));
    }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
    QString remote;
};

// The item each axis and direction moves under every combination of the three swap settings; the
// vertical buttons are axis 1, the horizontal ones axis 2.
TEST_F(MountMotionTest, MotionItemsFollowTheSwapSettings)
{
    struct Case
    {
        bool raDec, northSouth, eastWest;
        const char *up, *down, *right, *left; // "PROPERTY.ITEM"
    };
    const Case cases[] = {
            {false, false, false, "DEC.NORTH", "DEC.SOUTH", "RA.EAST", "RA.WEST"},
            {false, true, false, "DEC.SOUTH", "DEC.NORTH", "RA.EAST", "RA.WEST"},
            {false, false, true, "DEC.NORTH", "DEC.SOUTH", "RA.WEST", "RA.EAST"},
            {false, true, true, "DEC.SOUTH", "DEC.NORTH", "RA.WEST", "RA.EAST"},
            {true, false, false, "RA.EAST", "RA.WEST", "DEC.NORTH", "DEC.SOUTH"},
            {true, true, false, "RA.EAST", "RA.WEST", "DEC.SOUTH", "DEC.NORTH"},
            {true, false, true, "RA.WEST", "RA.EAST", "DEC.NORTH", "DEC.SOUTH"},
            {true, true, true, "RA.WEST", "RA.EAST", "DEC.SOUTH", "DEC.NORTH"},
    };
    const auto moved = [](int axis, int direction) {
        QString property = MountMotion::motionPropertyName(axis);
        property.remove(QStringLiteral("MOUNT_MOTION_"));
        return property + QLatin1Char('.') + MountMotion::motionItemName(axis, direction);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "swapRADec " << c.raDec << ", swapNorthSouth " << c.northSouth
                                        << ", swapEastWest " << c.eastWest);
        setSwaps(c.raDec, c.northSouth, c.eastWest);
        EXPECT_EQ(moved(1, 1), QLatin1String(c.up));
        EXPECT_EQ(moved(1, -1), QLatin1String(c.down));
        EXPECT_EQ(moved(2, 1), QLatin1String(c.right));
        EXPECT_EQ(moved(2, -1), QLatin1String(c.left));
    }
}

// Each of the eight buttons switches its item on while held and off at the release, nothing else;
// with "swapRADec" and "swapEastWest" the up buttons move right ascension west.
TEST_F(MountMotionTest, EachButtonSwitchesItsItemOnWhileHeld)
{
    ASSERT_NO_FATAL_FAILURE(chooseScripted());
    struct Case
    {
        MountMoveButton *button;
        bool swapped;
        const char *moves;
    };
    const Case cases[] = {
            {panel->upButton, false, "MOUNT_MOTION_DEC NORTH"},   {panel->upButton2, false, "MOUNT_MOTION_DEC NORTH"},
            {panel->downButton, false, "MOUNT_MOTION_DEC SOUTH"}, {panel->downButton2, false, "MOUNT_MOTION_DEC SOUTH"},
            {panel->rightButton, false, "MOUNT_MOTION_RA EAST"},  {panel->rightButton2, false, "MOUNT_MOTION_RA EAST"},
            {panel->leftButton, false, "MOUNT_MOTION_RA WEST"},   {panel->leftButton2, false, "MOUNT_MOTION_RA WEST"},
            {panel->upButton, true, "MOUNT_MOTION_RA WEST"},      {panel->upButton2, true, "MOUNT_MOTION_RA WEST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button->objectName().toStdString() + (c.swapped ? " swapped" : ""));
        setSwaps(c.swapped, false, c.swapped);
        const qsizetype from = writeCount(remote);
        hold(c.button);
        EXPECT_EQ(writesSince(from), QStringList{QLatin1String(c.moves) + QStringLiteral("=On")});
        const qsizetype released = writeCount(remote);
        letGo(c.button);
        EXPECT_EQ(writesSince(released), QStringList{QLatin1String(c.moves) + QStringLiteral("=Off")});
    }
}

// A held button first switches on the rate of the first lit speed button of the first set whose
// rate is off, then its motion item; the second set's own speed buttons do not count.
TEST_F(MountMotionTest, HeldButtonSendsTheFirstSetsSpeedBeforeItsMotion)
{
    ASSERT_NO_FATAL_FAILURE(chooseScripted());
    QAbstractButton *const first[] = {panel->minSpeedButton, panel->slowSpeedButton, panel->fastSpeedButton,
                                      panel->maxSpeedButton};
    QAbstractButton *const second[] = {panel->minSpeedButton2, panel->slowSpeedButton2, panel->fastSpeedButton2,
                                       panel->maxSpeedButton2};
    struct Case
    {
        const char *name;
        MountMoveButton *button;
        const char *rateOn; // the agent's rate before the press
        int firstLit[4];
        int secondLit[4];
        QStringList writes; // at the press
    };
    const QString north = QStringLiteral("MOUNT_MOTION_DEC NORTH=On");
    const Case cases[] = {
            {"slow lit, its rate off",
             panel->upButton,
             "FIND",
             {0, 1, 0, 0},
             {0, 0, 0, 0},
             {QStringLiteral("MOUNT_SLEW_RATE CENTERING=On"), north}},
            {"slow lit, its rate on", panel->upButton, "CENTERING", {0, 1, 0, 0}, {0, 0, 0, 0}, {north}},
            {"second set, first set's max",
             panel->upButton2,
             "FIND",
             {0, 0, 0, 1},
             {0, 1, 0, 0},
             {QStringLiteral("MOUNT_SLEW_RATE MAX=On"), north}},
            {"min's rate already on, slow next",
             panel->upButton,
             "GUIDE",
             {1, 1, 0, 0},
             {0, 0, 0, 0},
             {QStringLiteral("MOUNT_SLEW_RATE CENTERING=On"), north}},
            {"nothing lit", panel->upButton, "FIND", {0, 0, 0, 0}, {1, 1, 1, 1}, {north}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The agent reports the rate; the mirror lights its pair; then the case's buttons are lit.
        QString items;
        for (const QString &rate : panel->slewRates)
            items += QStringLiteral(R"({"name": "%1", "on": %2},)")
                             .arg(rate,
                                  rate == QLatin1String(c.rateOn) ? QStringLiteral("true") : QStringLiteral("false"));
        items.chop(1);
        ASSERT_TRUE(script(
                remote,
                QStringLiteral(R"({"update": {"name": "MOUNT_SLEW_RATE", "state": "ok", "items": [%1]}})").arg(items)));
        const int lit = int(panel->slewRates.indexOf(QLatin1String(c.rateOn)));
        ASSERT_TRUE(waitFor([&] { return first[lit]->isChecked() && second[lit]->isChecked(); }));
        for (int i = 0; i < 4; ++i) {
            first[i]->setChecked(c.firstLit[i] != 0);
            second[i]->setChecked(c.secondLit[i] != 0);
        }
        const qsizetype from = writeCount(remote);
        hold(c.button);
        EXPECT_EQ(writesSince(from), c.writes);
        // The release sends the motion item alone.
        const qsizetype released = writeCount(remote);
        letGo(c.button);
        EXPECT_EQ(writesSince(released), QStringList{QStringLiteral("MOUNT_MOTION_DEC NORTH=Off")});
    }
}

// The speed buttons of either set switch their rate on; the buttons keep showing the agent's rate.
TEST_F(MountMotionTest, SpeedButtonsChooseTheRate)
{
    ASSERT_NO_FATAL_FAILURE(chooseScripted());
    const std::pair<QAbstractButton *, const char *> cases[] = {
            {panel->minSpeedButton, "GUIDE"},
            {panel->slowSpeedButton2, "CENTERING"},
            {panel->maxSpeedButton, "MAX"},
            {panel->fastSpeedButton2, "FIND"},
    };
    for (const auto &[button, rate] : cases) {
        SCOPED_TRACE(rate);
        const qsizetype from = writeCount(remote);
        button->click();
        EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("MOUNT_SLEW_RATE %1=On").arg(QLatin1String(rate))});
        EXPECT_TRUE(waitFor([button = button] { return button->isChecked(); }));
    }
}

// A parked mount is unparked, and the motion item goes only once the park answer came; a wait whose
// park property goes away sends no motion item, and the release still switches the item off.
TEST_F(MountMotionTest, ParkedMountIsUnparkedBeforeTheMotion)
{
    ASSERT_NO_FATAL_FAILURE(chooseScripted());
    const QString parked = QStringLiteral(R"({"update": {"name": "MOUNT_PARK", "state": "ok",
        "items": [{"name": "PARKED", "on": true}, {"name": "UNPARKED", "on": false}]}})");
    ASSERT_TRUE(script(remote, parked));
    ASSERT_TRUE(waitFor([this] { return switchOn(remote, QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED")); }));
    qsizetype from = writeCount(remote);
    hold(panel->upButton);
    EXPECT_EQ(writesSince(from),
              (QStringList{QStringLiteral("MOUNT_PARK UNPARKED=On"), QStringLiteral("MOUNT_MOTION_DEC NORTH=On")}));
    from = writeCount(remote);
    letGo(panel->upButton);
    EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("MOUNT_MOTION_DEC NORTH=Off")});

    // An agent that never answers the unpark, whose park property then goes.
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));
    ASSERT_TRUE(script(remote, parked));
    ASSERT_TRUE(waitFor([this] { return switchOn(remote, QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED")); }));
    from = writeCount(remote);
    QTest::mousePress(panel->upButton, Qt::LeftButton, Qt::NoModifier, panel->upButton->rect().center());
    ASSERT_TRUE(waitFor([this, from] { return writeCount(remote) > from; }));
    ASSERT_TRUE(deleteProperty(remote, QStringLiteral("MOUNT_PARK")));
    ASSERT_TRUE(stepsDone());
    letGo(panel->upButton);
    EXPECT_EQ(writesSince(from),
              (QStringList{QStringLiteral("MOUNT_PARK UNPARKED=On"), QStringLiteral("MOUNT_MOTION_DEC NORTH=Off")}));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": true})")));
}

// The real agent: a parked mount is unparked before it moves, and the simulator moves north while
// the up button is held and stops at the release.
TEST_F(MountMotionTest, RealMountIsUnparkedMovesAndStops)
{
    ASSERT_NO_FATAL_FAILURE(chooseSimulator());
    const QString park = QStringLiteral("MOUNT_PARK");
    s->bus->changeSwitch(property(localAgent, park), QStringLiteral("PARKED"), true);
    ASSERT_TRUE(waitFor([&park] { return switchOn(mountSimulator, park, QStringLiteral("PARKED")); },
                        std::chrono::seconds(120)));
    ASSERT_TRUE(waitFor([&park] { return switchOn(localAgent, park, QStringLiteral("PARKED")); },
                        std::chrono::seconds(120)));

    hold(panel->upButton);
    EXPECT_TRUE(waitFor([] { return moving("MOUNT_MOTION_DEC", "NORTH"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(switchOn(mountSimulator, park, QStringLiteral("UNPARKED")));
    letGo(panel->upButton);
    EXPECT_TRUE(waitFor([] { return !moving("MOUNT_MOTION_DEC", "NORTH"); }, std::chrono::seconds(60)));
}

// The left arrow key in the manual-control panel holds leftButton, drawn down, and moves the mount
// west; the X11 auto-repeat of a held key (a release and a press, both flagged) keeps it moving;
// the real release stops it and takes the highlight away. Other keys are left to the panel.
TEST_F(MountMotionTest, ArrowKeysHoldTheFirstSetsButtons)
{
    ASSERT_NO_FATAL_FAILURE(chooseSimulator());
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Left));
    EXPECT_TRUE(panel->leftButton->isDown());
    EXPECT_TRUE(panel->leftButton->isPressed);
    ASSERT_TRUE(stepsDone());
    ASSERT_TRUE(waitFor([] { return moving("MOUNT_MOTION_RA", "WEST"); }, std::chrono::seconds(60)));
    // The agent relays the simulator's report on its own connection, which may come later.
    ASSERT_TRUE(waitFor([] { return switchOn(localAgent, QStringLiteral("MOUNT_MOTION_RA"), QStringLiteral("WEST")); },
                        std::chrono::seconds(60)));

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Left, true));
        EXPECT_TRUE(panel->leftButton->isDown());
        EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Left, true));
    }
    ASSERT_TRUE(stepsDone());
    logBarrier();
    EXPECT_TRUE(panel->leftButton->isPressed);
    EXPECT_TRUE(switchOn(localAgent, QStringLiteral("MOUNT_MOTION_RA"), QStringLiteral("WEST")));
    EXPECT_TRUE(moving("MOUNT_MOTION_RA", "WEST"));

    EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_A));
    EXPECT_FALSE(key(QEvent::KeyRelease, Qt::Key_A));

    EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Left));
    EXPECT_FALSE(panel->leftButton->isDown());
    EXPECT_FALSE(panel->leftButton->isPressed);
    EXPECT_TRUE(waitFor([] { return !moving("MOUNT_MOTION_RA", "WEST"); }, std::chrono::seconds(60)));

    // Each arrow key holds its own button.
    const std::pair<int, MountMoveButton *> keys[] = {
            {Qt::Key_Right, panel->rightButton}, {Qt::Key_Up, panel->upButton}, {Qt::Key_Down, panel->downButton}};
    for (const auto &[code, button] : keys) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_TRUE(key(QEvent::KeyPress, code));
        EXPECT_TRUE(button->isDown() && button->isPressed);
        EXPECT_TRUE(key(QEvent::KeyRelease, code));
        EXPECT_FALSE(button->isDown() || button->isPressed);
    }
    EXPECT_TRUE(stepsDone());
}

// A held key's auto-repeat never switches the motion off, even when each step runs before the next
// event: every repeated press sends "on" again, and only the real release sends "off".
TEST_F(MountMotionTest, AutoRepeatOfAHeldKeyNeverSwitchesTheMotionOff)
{
    ASSERT_NO_FATAL_FAILURE(chooseScripted());
    const QString west = QStringLiteral("MOUNT_MOTION_RA WEST=");
    const qsizetype from = writeCount(remote);
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Left));
    ASSERT_TRUE(stepsDone());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Left, true));
        ASSERT_TRUE(stepsDone());
        EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Left, true));
        ASSERT_TRUE(stepsDone());
    }
    EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Left));
    EXPECT_EQ(writesSince(from),
              (QStringList{west + QStringLiteral("On"), west + QStringLiteral("On"), west + QStringLiteral("On"),
                           west + QStringLiteral("On"), west + QStringLiteral("Off")}));
}

// A hold ends when it is lost: the panel losing focus or hiding, the mount window losing focus or
// hiding (its buttons), the application going inactive, or another agent chosen; the "off"
// reaches the real agent and the simulator stops.
TEST_F(MountMotionTest, LostHoldsStopTheMount)
{
    ASSERT_NO_FATAL_FAILURE(chooseSimulator());
    QWidget *manual = panel->manualControlPanel;
    QWidget *window = panel->window;
    QWidget *other = s->mapController->window;
    struct Case
    {
        const char *name;
        bool byKey; // an arrow key in the panel, else the mouse on the window's left button
        std::function<void()> lose;
        std::function<void()> restore;
    };
    const Case cases[] = {
            {"panel loses focus", true,
             [&] {
                 other->show();
                 QCoreApplication::processEvents();
                 QApplication::setActiveWindow(other);
                 EXPECT_FALSE(manual->isActiveWindow());
             },
             [&] {
                 other->hide();
             }},
            {"panel focus moves away",
             true,
             [&] {
                 QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
                 QCoreApplication::sendEvent(manual, &out);
             },
             {}},
            {"panel hidden", true, [&] { manual->hide(); }, {}},
            {"window loses focus", false,
             [&] {
                 // The click made the mount window active; then another window takes over.
                 QApplication::setActiveWindow(window);
                 EXPECT_TRUE(panel->leftButton2->isPressed);
                 other->show();
                 QCoreApplication::processEvents();
                 QApplication::setActiveWindow(other);
                 EXPECT_FALSE(window->isActiveWindow());
             },
             [&] {
                 other->hide();
             }},
            {"window hidden", false, [&] { window->hide(); }, {}},
            // The state the platform reports when another application takes over (the test
            // platform has no other application, so the change is announced as the platform would).
            {"application inactive", false,
             [&] {
                 emit qApp->applicationStateChanged(Qt::ApplicationInactive);
                 // Released by the state change itself, not by a window hiding.
                 EXPECT_TRUE(window->isVisible());
             },
             [] {
                 emit qApp->applicationStateChanged(Qt::ApplicationActive);
             }},
            {"agent changed", true, [] { ASSERT_TRUE(chooseAgent(noAgentTitle)); },
             [] {
                 ASSERT_TRUE(chooseAgent(serverTitle));
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(chooseSimulator());
        window->show();
        manual->show();
        // The activations the windows' showing asked for are delivered first; then the panel is
        // the active window (the mount window is not) before anything is held.
        QCoreApplication::processEvents();
        QApplication::setActiveWindow(manual);
        ASSERT_TRUE(manual->isActiveWindow());
        MountMoveButton *button = c.byKey ? panel->leftButton : panel->leftButton2;
        if (c.byKey) {
            EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Left));
        } else {
            QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        }
        ASSERT_TRUE(stepsDone());
        ASSERT_TRUE(waitFor([] { return moving("MOUNT_MOTION_RA", "WEST"); }, std::chrono::seconds(60)));

        c.lose();
        EXPECT_FALSE(button->isPressed);
        EXPECT_FALSE(button->isDown());
        EXPECT_TRUE(stepsDone());
        EXPECT_TRUE(waitFor([] { return !moving("MOUNT_MOTION_RA", "WEST"); }, std::chrono::seconds(60)));

        // The real release that follows changes nothing more.
        if (c.byKey)
            key(QEvent::KeyRelease, Qt::Key_Left);
        else
            QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        EXPECT_TRUE(stepsDone());
        if (c.restore)
            c.restore();
    }
}

} // namespace

// The manual guide pulses with their buttons and window, offscreen and without a bus: a recording
// port stands for the bound agent and keeps every write in order. The turns run after 1 ms here so
// that a held button turns often; the checks count writes and turns, never time.

#include "bus/Settings.h"
#include "panels/guider/GuiderMoveButton.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "panels/guider/ManualPulses.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using Direction = ManualPulses::Direction;

struct RecordedPulse
{
    QString property;
    QString first;
    double firstMs;
    QString second;
    double secondMs;

    bool operator==(const RecordedPulse &) const = default;
};

void PrintTo(const RecordedPulse &pulse, std::ostream *out)
{
    *out << qPrintable(pulse.property) << " " << qPrintable(pulse.first) << "=" << pulse.firstMs << " "
         << qPrintable(pulse.second) << "=" << pulse.secondMs;
}

// The bound agent: has the properties it is given and records what is sent to it.
class RecordingPulsePort : public ManualPulses::Port
{
public:
    bool hasProperty(const char *property) const override { return properties.contains(QLatin1String(property)); }
    void sendPulse(const char *property, const ManualPulses::PulseItem &first,
                   const ManualPulses::PulseItem &second) override
    {
        sent.append({QLatin1String(property), QLatin1String(first.name), first.milliseconds, QLatin1String(second.name),
                     second.milliseconds});
    }

    QStringList properties{QStringLiteral("GUIDER_GUIDE_RA"), QStringLiteral("GUIDER_GUIDE_DEC")};
    QList<RecordedPulse> sent;
};

// The manual control window with its four buttons, as the panel builds it.
class ManualPulsesTest : public ::testing::Test
{
protected:
    ManualPulsesTest()
    {
        pulses.setPort(&port);
        pulses.setTurnDelay([this](double) {
            ++turnsScheduled;
            return std::chrono::milliseconds(1);
        });
        auto *layout = new QGridLayout(&window);
        layout->addWidget(&up, 0, 1);
        layout->addWidget(&left, 1, 0);
        layout->addWidget(&right, 1, 2);
        layout->addWidget(&down, 2, 1);
        pulses.setButton(Direction::North, &up);
        pulses.setButton(Direction::South, &down);
        pulses.setButton(Direction::East, &left);
        pulses.setButton(Direction::West, &right);
        window.setManualPulses(&pulses);
        window.resize(200, 200);
        window.show();
    }

    // Runs the event loop until `count` writes were recorded.
    bool waitForSent(qsizetype count)
    {
        return testsupport::waitFor([&] { return port.sent.size() >= count; });
    }
    // Runs the event loop until every chain of turns has ended.
    bool waitForChainsEnded()
    {
        return testsupport::waitFor([&] { return pulses.pendingTurns() == 0; });
    }

    bool anyButtonHeld() const
    {
        for (const GuiderMoveButton *button : {&up, &down, &left, &right}) {
            if (button->isDown() || button->isPressed())
                return true;
        }
        return false;
    }

    double pulseSeconds = 0.1;
    int turnsScheduled = 0;
    RecordingPulsePort port;
    ManualPulses pulses{[this] {
        return pulseSeconds;
    }};
    GuiderMoveButtonWindow window;
    GuiderMoveButton up{&window};
    GuiderMoveButton down{&window};
    GuiderMoveButton left{&window};
    GuiderMoveButton right{&window};
};

enum class Hold { Key, Mouse };

struct DirectionCase
{
    const char *name;
    Hold hold;
    Qt::Key key;
    Direction direction;
    double pulseSeconds;
    RecordedPulse expected;
};

void PrintTo(const DirectionCase &c, std::ostream *out)
{
    *out << c.name;
}

class ManualPulsesDirectionTest : public ManualPulsesTest, public ::testing::WithParamInterface<DirectionCase>
{
protected:
    GuiderMoveButton &buttonOf(Direction direction) { return *pulses.button(direction); }
};

// A held button (or its arrow key) sends its pulse at once and on every turn, both items of its
// axis in one change, the opposite item 0; after the release no turn sends anything.
TEST_P(ManualPulsesDirectionTest, PulsesWhileHeldAndNotAfterTheRelease)
{
    const DirectionCase &c = GetParam();
    pulseSeconds = c.pulseSeconds;
    GuiderMoveButton &button = buttonOf(c.direction);

    if (c.hold == Hold::Key)
        QTest::keyPress(&window, c.key);
    else
        QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(button.isDown());
    EXPECT_TRUE(button.isPressed());
    ASSERT_EQ(port.sent.size(), 1) << "the first pulse goes out with the press";
    ASSERT_TRUE(waitForSent(4)) << "the turns repeat while the button is held";

    if (c.hold == Hold::Key)
        QTest::keyRelease(&window, c.key);
    else
        QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_FALSE(button.isDown());
    EXPECT_FALSE(button.isPressed());
    EXPECT_EQ(pulses.manualRA(), 0);
    EXPECT_EQ(pulses.manualDec(), 0);
    const qsizetype sentAtRelease = port.sent.size();
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_EQ(port.sent.size(), sentAtRelease) << "the turn after the release sends nothing";
    for (const RecordedPulse &pulse : port.sent)
        EXPECT_EQ(pulse, c.expected);
}

// Up and down pulse the Dec axis, left and right the RA axis; the pulse is the setting in ms.
const DirectionCase manualPulsesDirectionCases[] = {
        {"UpKey", Hold::Key, Qt::Key_Up, Direction::North, 0.5, {"GUIDER_GUIDE_DEC", "NORTH", 500, "SOUTH", 0}},
        {"DownKey", Hold::Key, Qt::Key_Down, Direction::South, 0.1, {"GUIDER_GUIDE_DEC", "NORTH", 0, "SOUTH", 100}},
        {"LeftKey", Hold::Key, Qt::Key_Left, Direction::East, 0.1, {"GUIDER_GUIDE_RA", "EAST", 100, "WEST", 0}},
        {"RightKey", Hold::Key, Qt::Key_Right, Direction::West, 0.1, {"GUIDER_GUIDE_RA", "EAST", 0, "WEST", 100}},
        {"UpMouse", Hold::Mouse, Qt::Key_Up, Direction::North, 0.5, {"GUIDER_GUIDE_DEC", "NORTH", 500, "SOUTH", 0}},
        {"DownMouse",
         Hold::Mouse,
         Qt::Key_Down,
         Direction::South,
         0.25,
         {"GUIDER_GUIDE_DEC", "NORTH", 0, "SOUTH", 250}},
        {"LeftMouse", Hold::Mouse, Qt::Key_Left, Direction::East, 0.1, {"GUIDER_GUIDE_RA", "EAST", 100, "WEST", 0}},
        {"RightMouse", Hold::Mouse, Qt::Key_Right, Direction::West, 0.1, {"GUIDER_GUIDE_RA", "EAST", 0, "WEST", 100}},
};
INSTANTIATE_TEST_SUITE_P(Directions, ManualPulsesDirectionTest, ::testing::ValuesIn(manualPulsesDirectionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ManualPulsesSetting, DefaultsAndTurnDelay)
{
    const QString key = QStringLiteral("manualControlPulse");
    defaults().removeObject(key);
    EXPECT_EQ(ManualPulses::pulseSecondsFromDefaults(), 0.1);
    defaults().setObject(key, 0.5);
    EXPECT_EQ(ManualPulses::pulseSecondsFromDefaults(), 0.5);
    defaults().removeObject(key);

    // 1.5 times the pulse: 100 ms every 150 ms with the default, 500 ms every 750 ms.
    EXPECT_EQ(ManualPulses::defaultTurnDelay(0.1), std::chrono::milliseconds(150));
    EXPECT_EQ(ManualPulses::defaultTurnDelay(0.5), std::chrono::milliseconds(750));
    EXPECT_EQ(ManualPulses::defaultTurnDelay(1e300), std::chrono::milliseconds(std::numeric_limits<int>::max()));
}

// Without an agent, or with an agent lacking the axis' property, the turns still repeat while the
// button is held and nothing is sent.
TEST_F(ManualPulsesTest, NoAgentRepeatsTurnsAndSendsNothing)
{
    pulses.setPort(nullptr);
    QTest::keyPress(&window, Qt::Key_Up);
    ASSERT_TRUE(testsupport::waitFor([&] { return turnsScheduled >= 4; }));
    QTest::keyRelease(&window, Qt::Key_Up);
    ASSERT_TRUE(waitForChainsEnded());

    pulses.setPort(&port);
    port.properties = {QStringLiteral("GUIDER_GUIDE_DEC")};
    turnsScheduled = 0;
    QTest::mousePress(&left, Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor([&] { return turnsScheduled >= 4; }));
    QTest::mouseRelease(&left, Qt::LeftButton);
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_TRUE(port.sent.isEmpty());
}

// A pulse setting that is not a positive number sends nothing and schedules no turn (a negative
// one would pulse the other way, a NaN one never end a turn).
TEST_F(ManualPulsesTest, UnusablePulseSettingSendsNothing)
{
    for (double setting : {0.0, -0.2, std::nan("")}) {
        pulseSeconds = setting;
        QTest::keyPress(&window, Qt::Key_Right);
        EXPECT_EQ(pulses.pendingTurns(), 0) << setting;
        QTest::keyRelease(&window, Qt::Key_Right);
    }
    EXPECT_TRUE(port.sent.isEmpty());
}

// Two held buttons send both axes on each turn; releasing either one stops both.
TEST_F(ManualPulsesTest, TwoButtonsSendBothAxesUntilEitherIsReleased)
{
    QTest::keyPress(&window, Qt::Key_Up);
    QTest::mousePress(&right, Qt::LeftButton);
    const qsizetype before = port.sent.size();
    ASSERT_TRUE(waitForSent(before + 4));
    const RecordedPulse north{"GUIDER_GUIDE_DEC", "NORTH", 100, "SOUTH", 0};
    const RecordedPulse west{"GUIDER_GUIDE_RA", "EAST", 0, "WEST", 100};
    for (qsizetype i = before; i + 1 < port.sent.size(); i += 2) {
        EXPECT_EQ(port.sent[i], west) << "RA first in a turn";
        EXPECT_EQ(port.sent[i + 1], north);
    }

    QTest::mouseRelease(&right, Qt::LeftButton);
    const qsizetype sentAtRelease = port.sent.size();
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_EQ(port.sent.size(), sentAtRelease);
    EXPECT_TRUE(up.isDown()) << "the key's highlight stays until its own release";
    QTest::keyRelease(&window, Qt::Key_Up);
}

// Every auto-repeated press sends at once and starts one more chain; the releases the keyboard's
// auto-repeat interleaves do not end the hold; the key's own release ends every chain.
TEST_F(ManualPulsesTest, AutoRepeatedKeysAddChainsUntilTheRelease)
{
    QTest::keyPress(&window, Qt::Key_Down);
    for (int i = 0; i < 2; ++i) {
        QKeyEvent repeatedRelease(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(&window, &repeatedRelease);
        EXPECT_TRUE(repeatedRelease.isAccepted());
        EXPECT_TRUE(down.isDown());
        QKeyEvent repeatedPress(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(&window, &repeatedPress);
        EXPECT_TRUE(repeatedPress.isAccepted());
    }
    EXPECT_EQ(port.sent.size(), 3) << "each press sends at once";
    EXPECT_EQ(pulses.pendingTurns(), 3) << "each press starts a chain";
    ASSERT_TRUE(waitForSent(9));

    QTest::keyRelease(&window, Qt::Key_Down);
    const qsizetype sentAtRelease = port.sent.size();
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_EQ(port.sent.size(), sentAtRelease);
    EXPECT_FALSE(anyButtonHeld());
}

// Keys other than the four arrows get the window's normal handling (a plain widget ignores them,
// so they travel on) and touch no button.
TEST_F(ManualPulsesTest, OtherKeysReachTheBaseClass)
{
    for (Qt::Key key : {Qt::Key_A, Qt::Key_Space, Qt::Key_Escape, Qt::Key_PageUp}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        EXPECT_FALSE(press.isAccepted()) << key;
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &release);
        EXPECT_FALSE(release.isAccepted()) << key;
    }
    QKeyEvent arrow(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(&window, &arrow);
    EXPECT_TRUE(arrow.isAccepted());
    QTest::keyRelease(&window, Qt::Key_Left);
    EXPECT_EQ(port.sent.size(), 1);

    // Without pulses the arrows are ordinary keys too.
    GuiderMoveButtonWindow bare;
    QKeyEvent bareArrow(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&bare, &bareArrow);
    EXPECT_FALSE(bareArrow.isAccepted());
}

enum class Interruption { StopAll, Hide, FocusOut };

struct InterruptionCase
{
    const char *name;
    Interruption interruption;
    Hold hold;
};

void PrintTo(const InterruptionCase &c, std::ostream *out)
{
    *out << c.name;
}

class ManualPulsesInterruptionTest : public ManualPulsesTest, public ::testing::WithParamInterface<InterruptionCase>
{
};

// When the user can no longer be holding the button (the window hid or lost the focus, or the
// controller stopped everything) both axes become 0 and the buttons are released: every chain
// ends at its next turn and the button's later release sends nothing more.
TEST_P(ManualPulsesInterruptionTest, PulsesStopWithinOneTurn)
{
    const InterruptionCase &c = GetParam();
    if (c.hold == Hold::Key)
        QTest::keyPress(&window, Qt::Key_Up);
    else
        QTest::mousePress(&up, Qt::LeftButton);
    ASSERT_TRUE(waitForSent(3));

    switch (c.interruption) {
    case Interruption::StopAll: pulses.stopAll(); break;
    case Interruption::Hide: window.hide(); break;
    case Interruption::FocusOut: {
        QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(&window, &focusOut);
        break;
    }
    }
    EXPECT_EQ(pulses.manualRA(), 0);
    EXPECT_EQ(pulses.manualDec(), 0);
    EXPECT_FALSE(anyButtonHeld());
    const qsizetype sentAtStop = port.sent.size();
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_EQ(port.sent.size(), sentAtStop);

    // The release that finally arrives changes nothing.
    if (c.hold == Hold::Key)
        QTest::keyRelease(&window, Qt::Key_Up);
    else
        QTest::mouseRelease(&up, Qt::LeftButton);
    EXPECT_EQ(pulses.pendingTurns(), 0);
    EXPECT_EQ(port.sent.size(), sentAtStop);
    EXPECT_FALSE(anyButtonHeld());
}

const InterruptionCase manualPulsesInterruptionCases[] = {
        {"StopAllKey", Interruption::StopAll, Hold::Key},   {"StopAllMouse", Interruption::StopAll, Hold::Mouse},
        {"HideKey", Interruption::Hide, Hold::Key},         {"HideMouse", Interruption::Hide, Hold::Mouse},
        {"FocusOutKey", Interruption::FocusOut, Hold::Key}, {"FocusOutMouse", Interruption::FocusOut, Hold::Mouse},
};
INSTANTIATE_TEST_SUITE_P(Interruptions, ManualPulsesInterruptionTest,
                         ::testing::ValuesIn(manualPulsesInterruptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The focus really moving to another window stops the pulses as well.
TEST_F(ManualPulsesTest, ActivatingAnotherWindowStopsThePulses)
{
    window.activateWindow();
    window.setFocus();
    if (!QTest::qWaitForWindowActive(&window))
        GTEST_SKIP() << "this platform does not activate windows";
    QTest::keyPress(&window, Qt::Key_Left);
    ASSERT_TRUE(waitForSent(3));

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(pulses.manualRA(), 0);
    EXPECT_FALSE(anyButtonHeld());
    const qsizetype sentAtStop = port.sent.size();
    ASSERT_TRUE(waitForChainsEnded());
    EXPECT_EQ(port.sent.size(), sentAtStop);
}

// Turns still due when the pulses go away never run.
TEST(ManualPulsesLifetime, PendingTurnsDieWithThePulses)
{
    RecordingPulsePort port;
    GuiderMoveButton button;
    auto pulses = std::make_unique<ManualPulses>([] { return 0.1; });
    pulses->setPort(&port);
    pulses->setTurnDelay([](double) { return std::chrono::milliseconds(1); });
    pulses->setButton(Direction::North, &button);
    button.setPressed(true);
    pulses->manualMotion(&button);
    ASSERT_EQ(pulses->pendingTurns(), 1);
    pulses.reset();
    QTest::qWait(20);
    EXPECT_EQ(port.sent.size(), 1);
}

} // namespace

// The manual guide pulses as the panel sends them: while a move button is held, each turn writes the
// pulse to the bound agent's guide port; the chain ends after the release, and also when the user
// can no longer be holding the button (the agent unbound or gone, the application deactivated). The
// scripted test device plays "Guider Agent" and records the writes in order.

#include "bus/Settings.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderMoveButton.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace guidertest;

namespace {

const QString pulsesAgent = QStringLiteral("Guider Agent");

const char *const pulsesPort = R"([
 {"echo": false},
 {"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "state": "ok",
   "items": [{"name": "EAST", "max": 10000}, {"name": "WEST", "max": 10000}]}},
 {"define": {"name": "GUIDER_GUIDE_DEC", "type": "number", "state": "ok",
   "items": [{"name": "NORTH", "max": 10000}, {"name": "SOUTH", "max": 10000}]}}
])";

const QString pulsesInfo = QStringLiteral(
        R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
            {"name": "DEVICE_NAME", "value": "Guider Agent"}, {"name": "DEVICE_VERSION", "value": "2.0"},
            {"name": "DEVICE_INTERFACE", "value": "0"}]}})");

void pulsesMouse(GuiderMoveButton *button, QEvent::Type type)
{
    const QPointF inside(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent event(type, inside, button->mapToGlobal(inside), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
}

class GuiderManualPulses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({QStringLiteral("imager_test_device")},
                                {QStringLiteral("VELNOR_TEST_DEVICE=") + pulsesAgent});
        panel = session->panel;
        ASSERT_TRUE(waitFor([this] { return bound(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(defineProperties(pulsesAgent, QString::fromLatin1(pulsesPort),
                                     {QStringLiteral("GUIDER_GUIDE_RA"), QStringLiteral("GUIDER_GUIDE_DEC")}));
        ASSERT_TRUE(defineMarker(pulsesAgent));
        defaults().setObject(QStringLiteral("manualControlPulse"), 0.5);
        // Turns close together: the tests count turns, the pulse length stays the setting's.
        panel->manualPulses().setTurnDelay([](double) { return std::chrono::milliseconds(30); });
    }

    void TearDown() override
    {
        if (!panel)
            return;
        panel->manualPulses().stopAll();
        panel->manualPulses().setTurnDelay(&ManualPulses::defaultTurnDelay);
        defaults().removeObject(QStringLiteral("manualControlPulse"));
    }

    bool bound() const { return panel->agent && panel->agent->name == pulsesAgent; }

    // Waits until at least `count` writes arrived since `from`, all of them `line`.
    bool pulsesArrived(qsizetype from, int count, const QString &line)
    {
        return waitFor([&] {
            const QStringList writes = received(pulsesAgent).mid(from);
            return writes.size() >= count && writes.count(line) == writes.size();
        });
    }

    GuiderSession *session = nullptr;
    GuiderAgentController *panel = nullptr;
};

// Each move button pulses its own item for the set length, the other item of its axis 0, on every
// turn while held; after the release the chain ends and nothing more is sent.
TEST_F(GuiderManualPulses, AHeldButtonPulsesTheAgentsGuidePortUntilReleased)
{
    struct Case
    {
        const char *name;
        std::function<GuiderMoveButton *(GuiderAgentController &)> button;
        const char *pulse;
    };
    const Case cases[] = {
            {"up", [](GuiderAgentController &p) { return p.upButton.data(); }, "GUIDER_GUIDE_DEC NORTH=500 SOUTH=0"},
            {"down", [](GuiderAgentController &p) { return p.downButton.data(); },
             "GUIDER_GUIDE_DEC NORTH=0 SOUTH=500"},
            {"left", [](GuiderAgentController &p) { return p.leftButton.data(); }, "GUIDER_GUIDE_RA EAST=500 WEST=0"},
            {"right", [](GuiderAgentController &p) { return p.rightButton.data(); }, "GUIDER_GUIDE_RA EAST=0 WEST=500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuiderMoveButton *button = c.button(*panel);
        ASSERT_TRUE(button);
        const QString pulse = QString::fromLatin1(c.pulse);
        const qsizetype from = writeCount(pulsesAgent);
        pulsesMouse(button, QEvent::MouseButtonPress);
        ASSERT_TRUE(pulsesArrived(from, 3, pulse)) << received(pulsesAgent).mid(from).join(u'\n').toStdString();

        pulsesMouse(button, QEvent::MouseButtonRelease);
        ASSERT_TRUE(waitFor([this] { return panel->manualPulses().pendingTurns() == 0; }));
        const QStringList sent = settledWrites(pulsesAgent, from);
        EXPECT_EQ(sent.count(pulse), sent.size()) << sent.join(u'\n').toStdString();
        settle(150);
        EXPECT_EQ(settledWrites(pulsesAgent, from).size(), sent.size()) << "nothing after the chain ended";
    }
}

// While a button is held, the agent unbound by the user, the agent leaving the bus or the
// application going inactive stops the pulses: both axes 0, the button released, the chain ended
// within one turn. The agent bound again gets nothing more, nor does the late release send anything.
TEST_F(GuiderManualPulses, PulsesStopWhenTheButtonCanNoLongerBeHeld)
{
    struct Case
    {
        const char *name;
        std::function<void()> interrupt;
        std::function<void()> restore;
    };
    const Case cases[] = {
            {"no agent chosen", [this] { choose(panel->agentPopUp, QStringLiteral("No agent")); },
             [this] {
                 choose(panel->agentPopUp, GuiderAgentController::localServerTitle);
             }},
            {"agent left the bus",
             [this] {
                 ASSERT_TRUE(script(pulsesAgent, QStringLiteral(R"({"delete": "INFO"})")));
                 // The deletion reaches the panel through the bus and the main thread's queue.
                 ASSERT_TRUE(waitFor([this] { return !bound(); }));
             },
             [] {
                 ASSERT_TRUE(script(pulsesAgent, pulsesInfo));
             }},
            {"application deactivated",
             // What the platform reports when another application becomes active.
             [] { emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive); },
             [] {
             }},
    };
    const QString pulse = QStringLiteral("GUIDER_GUIDE_DEC NORTH=500 SOUTH=0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuiderMoveButton *up = panel->upButton;
        ASSERT_TRUE(up);
        const qsizetype from = writeCount(pulsesAgent);
        pulsesMouse(up, QEvent::MouseButtonPress);
        ASSERT_TRUE(pulsesArrived(from, 2, pulse));

        c.interrupt();
        EXPECT_EQ(panel->manualPulses().manualDec(), 0);
        EXPECT_EQ(panel->manualPulses().manualRA(), 0);
        EXPECT_FALSE(up->isDown());
        ASSERT_TRUE(waitFor([this] { return panel->manualPulses().pendingTurns() == 0; }));
        c.restore();
        ASSERT_TRUE(waitFor([this] { return bound(); }));
        const qsizetype sent = settledWrites(pulsesAgent, from).size();
        settle(150);
        pulsesMouse(up, QEvent::MouseButtonRelease);
        EXPECT_EQ(panel->manualPulses().pendingTurns(), 0);
        EXPECT_EQ(settledWrites(pulsesAgent, from).size(), sent) << "nothing after the stop";
    }
}

} // namespace

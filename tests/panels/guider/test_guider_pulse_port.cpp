// The manual guide pulses through the real guider agent and the camera simulator's guide port: the
// items the panel writes are the port's own, forwarded by the agent. A program of its own: the bus
// starts once per process, here with the agent and the simulators.

#include "bus/Property.h"
#include "bus/Settings.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderMoveButton.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace guidertest;

namespace {

void portMouse(GuiderMoveButton *button, QEvent::Type type)
{
    const QPointF inside(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent event(type, inside, button->mapToGlobal(inside), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
}

// A held button pulses the port for the set length until released.
TEST(GuiderManualPulsesOnTheSimulator, AHeldButtonPulsesTheSimulatorsGuidePort)
{
    const QString port = QStringLiteral("Guide Port Simulator");
    GuiderSession &s = startSession({QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")});
    ASSERT_TRUE(waitFor([&s, &port] { return s.bus->devices.value(port) != nullptr; }, std::chrono::seconds(60)));
    GuiderAgentController *panel = s.panel;
    ASSERT_TRUE(waitFor([panel] { return panel->agent && panel->agent->name == QStringLiteral("Guider Agent"); },
                        std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([panel, &port] { return panel->guiderPopUp->findText(port) >= 0; }, std::chrono::seconds(60)))
            << titles(panel->guiderPopUp).join(u',').toStdString();
    choose(panel->guiderPopUp, port);
    ASSERT_TRUE(waitFor([panel] { return panel->agentProperty(QStringLiteral("GUIDER_GUIDE_DEC")) != nullptr; },
                        std::chrono::seconds(60)));
    defaults().setObject(QStringLiteral("manualControlPulse"), 0.5);

    portMouse(panel->upButton, QEvent::MouseButtonPress);
    EXPECT_TRUE(waitFor([&port] {
        return number(port, QStringLiteral("GUIDER_GUIDE_DEC"), QStringLiteral("NORTH")) == 500 &&
               number(port, QStringLiteral("GUIDER_GUIDE_DEC"), QStringLiteral("SOUTH")) == 0;
    }));
    portMouse(panel->upButton, QEvent::MouseButtonRelease);
    ASSERT_TRUE(waitFor([panel] { return panel->manualPulses().pendingTurns() == 0; }));
    EXPECT_TRUE(waitFor([&port] {
        const std::shared_ptr<Property> dec = property(port, QStringLiteral("GUIDER_GUIDE_DEC"));
        return dec && dec->state() != VELNOR_STATE_BUSY &&
               number(port, QStringLiteral("GUIDER_GUIDE_DEC"), QStringLiteral("NORTH")) == 0;
    })) << "the last pulse ended and none followed";
    defaults().removeObject(QStringLiteral("manualControlPulse"));
}

} // namespace

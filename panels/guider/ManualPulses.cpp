/*
 * Turns presses of the move buttons into repeated guide-pulse writes. manualMotion stores a signed
 * request for one axis and runs sendManualPulse, which writes through the port and has
 * scheduleTurn arm a timer that runs it again. Timers are never cancelled: a chain ends when its
 * turn finds both requests at zero.
 */
#include "panels/guider/ManualPulses.h"

#include "bus/Settings.h"
#include "panels/guider/GuiderMoveButton.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr const char *manualPulsesRaProperty = "GUIDER_GUIDE_RA";
constexpr const char *manualPulsesDecProperty = "GUIDER_GUIDE_DEC";

// The items of one axis for a signed pulse in seconds: the positive side gets the pulse, the other 0.
std::array<ManualPulses::PulseItem, 2> manualPulsesItems(double seconds, const char *positive, const char *negative)
{
    // -0.1 s on the RA axis gives EAST 0 and WEST 100 ms, so a write also clears the opposite
    // side.
    return {ManualPulses::PulseItem{positive, seconds > 0 ? 1000 * seconds : 0},
            ManualPulses::PulseItem{negative, seconds < 0 ? -1000 * seconds : 0}};
}

} // namespace

double ManualPulses::pulseSecondsFromDefaults()
{
    return defaults().doubleDefault(QStringLiteral("manualControlPulse"), defaultPulseSeconds);
}

std::chrono::milliseconds ManualPulses::defaultTurnDelay(double pulseSeconds)
{
    // 0.1 s gives 150 ms. The cap is applied before rounding, so even an infinite product stays
    // within the range of an int.
    const double milliseconds = std::min(1500 * std::abs(pulseSeconds), double(INT_MAX));
    return std::chrono::milliseconds(std::llround(milliseconds));
}

ManualPulses::ManualPulses(PulseSetting pulseSetting, QObject *parent)
    : QObject(parent)
    , m_pulseSetting(std::move(pulseSetting))
{}

void ManualPulses::setPort(Port *port)
{
    m_port = port;
}

void ManualPulses::setTurnDelay(TurnDelay turnDelay)
{
    m_turnDelay = std::move(turnDelay);
}

void ManualPulses::setButton(Direction direction, GuiderMoveButton *button)
{
    m_buttons[size_t(direction)] = button;
    if (button)
        button->setManualPulses(this, direction);
}

GuiderMoveButton *ManualPulses::button(Direction direction) const
{
    return m_buttons[size_t(direction)];
}

void ManualPulses::manualMotion(GuiderMoveButton *button)
{
    if (!button)
        return;
    // Releasing one button clears both axes, so a second button still held stops pulsing too.
    if (!button->isPressed()) {
        m_manualRA = 0;
        m_manualDec = 0;
        return;
    }
    double pulse = m_pulseSetting ? m_pulseSetting() : defaultPulseSeconds;
    // A length that is not a positive number would pulse the opposite way or never end a turn.
    if (!std::isfinite(pulse) || pulse < 0)
        pulse = 0;
    // Only the pressed button's axis changes: North followed by East pulses both, while South
    // after North reverses the sign.
    switch (button->direction()) {
    case Direction::North: m_manualDec = pulse; break;
    case Direction::South: m_manualDec = -pulse; break;
    case Direction::East: m_manualRA = pulse; break;
    case Direction::West: m_manualRA = -pulse; break;
    }
    sendManualPulse();
}

void ManualPulses::sendManualPulse()
{
    if (m_port) {
        if (m_manualRA != 0 && m_port->hasProperty(manualPulsesRaProperty)) {
            const auto items = manualPulsesItems(m_manualRA, "EAST", "WEST");
            m_port->sendPulse(manualPulsesRaProperty, items[0], items[1]);
        }
        if (m_manualDec != 0 && m_port->hasProperty(manualPulsesDecProperty)) {
            const auto items = manualPulsesItems(m_manualDec, "NORTH", "SOUTH");
            m_port->sendPulse(manualPulsesDecProperty, items[0], items[1]);
        }
    }
    // The chain ends here; a missing port or property alone does not end it.
    if (m_manualRA == 0 && m_manualDec == 0)
        return;
    scheduleTurn();
}

void ManualPulses::stopAll()
{
    m_manualRA = 0;
    m_manualDec = 0;
    for (const QPointer<GuiderMoveButton> &button : m_buttons) {
        if (button)
            button->release();
    }
}

void ManualPulses::scheduleTurn()
{
    // One delay serves both axes: RA 0.1 and Dec -0.3 wait 450 ms by default, enough for the
    // longer pulse.
    const double longest = std::max(std::abs(m_manualRA), std::abs(m_manualDec));
    const std::chrono::milliseconds delay = m_turnDelay ? m_turnDelay(longest) : defaultTurnDelay(longest);
    ++m_pendingTurns;
    // The timer belongs to this object: a turn due after its destruction never runs.
    QTimer::singleShot(delay, this, [this] {
        // Counted down first, because the turn may schedule its successor and count up again.
        --m_pendingTurns;
        sendManualPulse();
    });
}

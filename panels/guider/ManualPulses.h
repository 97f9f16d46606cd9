#pragma once

// The guider panel's manual guide pulses: while one of the four move buttons is held (by the mouse
// or by its arrow key) the mount is nudged by repeated guide pulses through the bound guider
// agent's "GUIDER_GUIDE_RA" and "GUIDER_GUIDE_DEC".
//
// State: `manualRA` and `manualDec`, the pulse length now requested in seconds (positive east and
// north, negative west and south, 0 none). Every press sets its axis and runs a turn at once; each
// turn sends what is requested and schedules the next turn after 1.5 times the longer pulse. A
// release sets both axes to 0, so every chain of turns (a held arrow key starts one per repeated
// press) ends at its next turn. The turns keep running while no agent is bound; they send nothing
// then.
//
// The pulses stop also when the user can no longer be holding a button: `stopAll` clears both axes
// and releases the four buttons. The panel window calls it when it loses focus or hides; the
// controller when the panel loses key status, the application is deactivated or the agent unbound.
//
// Everything runs on the GUI thread: the events, the turns (single-shot timers) and the calls of
// the port, which hands the writes to the bus without waiting for an answer.

#include <QObject>
#include <QPointer>

#include <array>
#include <chrono>
#include <functional>

class GuiderMoveButton;

class ManualPulses : public QObject
{
    Q_OBJECT
public:
    // The four move buttons by the item they pulse: up, down, left and right in the panel.
    enum class Direction { North, South, East, West };

    // One item of a pulse write and its length in milliseconds.
    struct PulseItem
    {
        const char *name;
        double milliseconds;
    };

    // Where the pulses go: the bound agent's guide-pulse properties.
    class Port
    {
    public:
        virtual ~Port() = default;
        // Whether an agent is bound and has `property` ("GUIDER_GUIDE_RA", "GUIDER_GUIDE_DEC").
        virtual bool hasProperty(const char *property) const = 0;
        // Writes both items of `property` in one change; the answer is not awaited.
        virtual void sendPulse(const char *property, const PulseItem &first, const PulseItem &second) = 0;
    };

    // The length of one pulse in seconds, read at every press.
    using PulseSetting = std::function<double()>;
    // The time from one turn to the next for a pulse of the given length in seconds.
    using TurnDelay = std::function<std::chrono::milliseconds(double pulseSeconds)>;

    static constexpr double defaultPulseSeconds = 0.1;
    // The setting "manualControlPulse" of the user's defaults, 0.1 s when unset.
    static double pulseSecondsFromDefaults();
    // 1.5 times the pulse: the mount has finished one pulse before the next is sent.
    static std::chrono::milliseconds defaultTurnDelay(double pulseSeconds);

    explicit ManualPulses(PulseSetting pulseSetting = &pulseSecondsFromDefaults, QObject *parent = nullptr);

    // The port of the bound agent; none while no agent is bound (the turns then send nothing).
    void setPort(Port *port);
    void setTurnDelay(TurnDelay turnDelay);

    // The four buttons the panel shows; each button calls manualMotion with itself.
    void setButton(Direction direction, GuiderMoveButton *button);
    GuiderMoveButton *button(Direction direction) const;

    // Starts the pulses of a pressed button's direction, or stops all pulses when it is released.
    void manualMotion(GuiderMoveButton *button);
    // One turn: sends the pulses now requested and schedules the next turn while any is requested.
    void sendManualPulse();
    // Stops every chain at its next turn and releases the four buttons.
    void stopAll();

    double manualRA() const { return m_manualRA; }
    double manualDec() const { return m_manualDec; }
    // Turns scheduled and not yet run; 0 once every chain has ended.
    int pendingTurns() const { return m_pendingTurns; }

private:
    void scheduleTurn();

    PulseSetting m_pulseSetting;
    TurnDelay m_turnDelay = &defaultTurnDelay;
    Port *m_port = nullptr;
    std::array<QPointer<GuiderMoveButton>, 4> m_buttons;
    double m_manualRA = 0;
    double m_manualDec = 0;
    int m_pendingTurns = 0;
};

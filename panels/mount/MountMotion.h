#pragma once

// The mount panel's manual motion: while a direction button is held (with the mouse, or with an
// arrow key in the manual-control panel) one item of the agent's "MOUNT_MOTION_RA" or
// "MOUNT_MOTION_DEC" is on; the release switches it off. The speed buttons choose the agent's
// "MOUNT_SLEW_RATE", and a held button first switches on the rate its set's speed buttons show.
//
// Steps: every press and release queues one motion step for its button. The steps run one after
// another in the order they were queued: on a global worker the mount is unparked first when its
// "MOUNT_PARK" shows "PARKED" (switch "UNPARKED" and wait, at most 60 s; after a failed wait the
// step ends there), then on the GUI thread the step sends what the button's `isPressed` says at
// that moment, so that the last step after a release always switches the item off. A step works on
// the agent that was selected when it was queued.
//
// A hold cannot outlive the user: held buttons and keys are released (their "off" step queued)
// when the manual-control panel or the mount window loses focus or hides, when the application
// goes inactive, and before the panel changes its agent. The key releases X11 sends while a key is
// held (flagged auto-repeat) are ignored, so a held key does not stop and restart the mount; each
// repeated press queues a further "on" step.
//
// Settings, read at every use: "swapRADec" (the vertical buttons move right ascension and the
// horizontal ones declination), "swapNorthSouth", "swapEastWest". GUI thread unless said.

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>

class Device;
class MountAgentController;
class MountMoveButton;
class QAbstractButton;
class QKeyEvent;

class MountMotion : public QObject
{
    Q_OBJECT
public:
    // Connects the speed buttons and watches the two windows and the application; the outlets
    // must be filled.
    explicit MountMotion(MountAgentController &controller);
    ~MountMotion() override;

    // The motion item for an axis (1: the vertical buttons, 2: the horizontal ones) and a
    // direction (+1 up or right, -1 down or left) under the swap settings.
    static QString motionItemName(int axis, int direction);
    // The motion property an axis moves under "swapRADec".
    static QString motionPropertyName(int axis);
    // The wait for the unpark answer, in seconds.
    static constexpr double unparkSeconds = 60;

    // A direction button goes down or up (mouse or key): `isPressed` follows and a step is queued.
    void press(MountMoveButton *button);
    void release(MountMoveButton *button);
    // The arrow keys of the manual-control panel; false for any other key (left to the panel).
    bool keyPressed(QKeyEvent *event);
    bool keyReleased(QKeyEvent *event);

    // Queues one motion step for `button` on the current agent (none: nothing is queued).
    void queueMotion(MountMoveButton *button);
    // One motion step, now: the rate when the button is held, then its motion item switched to
    // `isPressed`. Missing properties or items are skipped.
    void manualMotion(MountMoveButton *button, const std::shared_ptr<Device> &agent);
    // Switches the rate of speed `index` (0 min, 1 slow, 2 fast, 3 max) on.
    void slewSpeed(int index);

    // Releases every held button of the first set (the manual-control panel's, keys included),
    // of the second (the mount window's), or of both.
    void releaseFirstSet();
    void releaseSecondSet();
    void releaseAll();

    // Steps queued or running; tests wait for none.
    int pendingSteps() const { return int(m_steps.size()) + (m_running ? 1 : 0); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Step
    {
        QPointer<MountMoveButton> button;
        std::shared_ptr<Device> agent;
    };
    // Starts the next queued step when none runs.
    void runNext();
    void releaseButtons(std::initializer_list<MountMoveButton *> buttons);
    // The first-set button an arrow key presses, or null.
    MountMoveButton *buttonOfKey(int key) const;

    MountAgentController &c;
    std::deque<Step> m_steps;
    bool m_running = false;
};

#pragma once

// The mount panel's commands: each is a write of one of the selected agent's properties, which the
// agent passes on to its mount, dome or rotator. The commands do not judge the outcome: the agent's
// answer comes back as a report and the state mirror shows it.
//
//   rotator      "ROTATOR_POSITION" "POSITION", quantised to the item's step (1 when it is 0): the
//                slider sends once its drag ends, the stepper at once, the field when it was edited
//                (the slider and the stepper first take the typed value)
//   park, home   "MOUNT_PARK" "PARKED", "MOUNT_HOME" "HOME"
//   slew         unpark first; no selection on the sky map opens the manual-coordinates sheet;
//                otherwise the target goes into the goto history, the tracking rate is chosen,
//                "MOUNT_ON_COORDINATES_SET" "TRACK" is switched on and answered, and then the
//                target's name goes into "AGENT_MOUNT_TARGET" "NAME" (an agent that has it; a
//                target of typed coordinates has none) right before its J2000 coordinates
//   sync         as the slew, after the user confirmed, with "SYNC" and no tracking rate
//   stop         "MOUNT_ABORT_MOTION" "ABORT_MOTION"
//   tracking     "MOUNT_TRACKING" "OFF" when "ON" is on, else "ON"
//   LX200        "AGENT_LX200_SERVER" "STOPPED" when "STARTED" is on, else "STARTED"
//
// Threads: the actions run on the GUI thread. The waits (the unpark step and the answer to
// "TRACK"/"SYNC") run on the global queue and come back to the GUI thread for what follows, so the
// GUI thread never waits on the bus. Each wait ends with the answer, when its property is deleted,
// or after `waitSeconds` (logged red and spoken); after a wait that did not end with an answer
// nothing more of that command is sent.

#include "panels/mount/skymap/MapEntry.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class Device;
class MapController;
class MountAgentController;
class Property;

class MountCommands : public QObject
{
    Q_OBJECT
public:
    explicit MountCommands(MountAgentController &panel);

    // Connects the window's controls (buttons, rotator, the manual-coordinates sheet) to the actions.
    void connectControls();
    // Connects the sky-map window's six mount commands (after letting go of an earlier window's).
    void setMapController(MapController *controller);
    // Enables the sky-map window's mount commands while an agent is bound.
    void agentBound(bool bound);

    // --- actions (GUI thread) -------------------------------------------------------------------
    // `sender`: rotationSlider, rotationStepper or rotationField.
    void rotationAction(QObject *sender);
    void parkAction();
    void homeAction();
    void slewToAction();
    void syncTo();
    void stopAction();
    void trackingAction();
    void serverAction();
    // Opens the manual-coordinates sheet with the coordinates typed last ("manualRA", "manualDec").
    void openManualCoordinatesSheet();
    // The sheet's OK: the typed J2000 coordinates become the map's selection ("Manually entered
    // coordinates") and are stored; nothing is sent. Cancel stores nothing.
    void manualEQCoordinatesOKAction();
    void manualEQCoordinatesCancelAction();

    // --- shared steps ---------------------------------------------------------------------------
    // From the GUI thread: on the global queue, switches "MOUNT_PARK" "UNPARKED" on when "PARKED" is
    // on (the agent as it is then) and waits for the answer; then runs `continuation` on the GUI
    // thread, unless the wait ended without an answer or the panel is gone.
    void unparkIfParked(std::function<void()> continuation);
    // Writes "AGENT_MOUNT_TARGET" "NAME" for a goto to `entry`, when the entry has a name and the
    // agent the property.
    void sendTargetName(const std::shared_ptr<Device> &agent, const MapEntryPtr &entry);
    // Writes "MOUNT_EQUATORIAL_COORDINATES" "RA" and "DEC" from the entry's J2000 coordinates.
    void sendTargetCoordinates(const std::shared_ptr<Device> &agent, const MapEntryPtr &entry);
    // The name a goto to `entry` gives the agent for its target: the object as the sky-map window
    // names it; "" for typed coordinates or an entry with neither a name nor a number.
    static QString targetName(const MapEntry &entry);
    // The "MOUNT_TRACK_RATE" item for a slew to `entry` on a property of `itemCount` items.
    static QString trackRateItem(const MapEntry &entry, qsizetype itemCount, bool useKingRate, bool useCustomRate);

    // The name a typed target gets.
    static const QString manualEntryName; // "Manually entered coordinates"

    // The limit of each wait, seconds (tests shorten it).
    double waitSeconds = 60;
    // Waits queued or running now on the global queue.
    int waitsInProgress() const { return m_waits->load(); }

private:
    void slewToSelection(const std::shared_ptr<Device> &agent);
    void syncToSelection(const std::shared_ptr<Device> &agent);
    // On the global queue: switches `item` of "MOUNT_ON_COORDINATES_SET" on, waits for the answer
    // and then, on the GUI thread, sends the entry's coordinates.
    void setThenSendCoordinates(const std::shared_ptr<Device> &agent, const QString &item, const MapEntryPtr &entry);
    // The map's selection, or none.
    MapEntryPtr selection() const;
    // Switches `item` of the agent's property on when the property and the item exist.
    void switchOn(const QString &property, const QString &item);

    MountAgentController &p;
    std::shared_ptr<std::atomic<int>> m_waits = std::make_shared<std::atomic<int>>(0);
};

#pragma once

// The mount panel: the window that drives one mount agent of the bus (local, or on a connected
// server) only through that agent's properties. The user chooses the agent, its mount, dome, GPS,
// joystick and rotator and its related imager and guider agents; the panel mirrors the mount's
// position and state into the window, the sky map and the setup sheet.
//
// MountAgentController keeps the panel's state and outlets, lists the agents and fills the device
// and related-agent pop-ups; the units it owns do the rest:
//   MountUpdates   the state mirror: the agent's properties into the controls, the site into the
//                  settings, the mount's place onto the map, deletions, the periodic position
//   MountWindow    the window, the manual-control panel, the two sheets and the polar-alignment
//                  panel (PolarAlignmentPanel, with its own clock), filling the outlets
//   MountCommands  the commands: rotator, park, home, slew and sync (with the manual-coordinates
//                  sheet), stop, tracking and the LX200 server, also from the sky-map window
//   MountMotion    the manual motion: direction buttons, arrow keys and speed buttons
//   AlignmentPoints  the question about the stored alignment points after a mount choice, and
//                  their removal one per report
//   SetupSheet     the setup sheet's actions: typed angles, the writes at OK, the place search
// The sky-map window (MapController) is handed over with setMapController.
//
// The agent pop-up ("No mount agent", then one entry per agent device) is the AgentBinding's
// (ui/AgentBinding.h).
//
// Threads: everything runs on the GUI thread except driverAdded (the driver-list worker; it only
// loads the agent module).

#include "panels/mount/MountOutlets.h"
#include "panels/mount/skymap/MapEntry.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AlignmentPoints;
class Device;
class MapController;
class MapView;
class MountCommands;
class MountMotion;
class MountUpdates;
class MountWindow;
class Property;
class QComboBox;
class QDialog;
class QMessageBox;
class SetupSheet;

class MountAgentController : public VELNORController, public MountOutlets
{
    Q_OBJECT
public:
    explicit MountAgentController(QObject *parent = nullptr);
    ~MountAgentController() override;

    // --- collaborators ---------------------------------------------------------------------------
    // The sky-map window; setMapController sets it with the three members below.
    QPointer<MapController> mapController;
    // Takes the sky-map window: its map for the marker and the field, its goto history, and its
    // window for the map button.
    void setMapController(MapController *controller);
    // The sky map the mount's marker and the camera's field are drawn on (none until set).
    QPointer<MapView> mapView;
    // Records a slewed or synced object in the sky-map window's goto history (set with mapView).
    std::function<void(const MapEntryPtr &entry)> addHistoryEntry;
    // Shows the sky-map window (set with mapView).
    std::function<void()> showMapWindow;

    // --- state -----------------------------------------------------------------------------------
    // The selected mount agent; none, or a device on the bus (reset when its "INFO" goes).
    std::shared_ptr<Device> agent;
    // The mount's last reported position (J2000 from the agent), drawn as the map's mount marker.
    MapEntryPtr position;
    // A slew is under way: the coordinates were reported BUSY and not yet OK again.
    bool slewing = false;
    // What moves the mount during a slew, for the log line of its end: "park" or "homing" when the agent
    // reports that motion BUSY, else (empty) a slew to coordinates.
    QString slewMotion;
    // Ask about stored alignment points at their next report (set by a mount choice).
    bool checkAlignmentPoints = false;
    // Stored alignment points are being deleted one per report.
    bool removeAlignmentPoints = false;
    // The related imager and guider agents chosen by default.
    RelatedAgentDefault imagerDefault;
    RelatedAgentDefault guiderDefault;
    // Items of "MOUNT_SLEW_RATE" of the minimum, slow, fast and maximum speed buttons.
    QStringList slewRates = {QStringLiteral("GUIDE"), QStringLiteral("CENTERING"), QStringLiteral("FIND"),
                             QStringLiteral("MAX")};

    // The local agent's module, kept from driverAdded (it is not in the wrapper's driver list).
    std::shared_ptr<Driver> agentDriver;

    static const QString localServerTitle; // "VELNOR Y2"
    static const QString agentModule;      // "velnor_agent_mount"
    static const QString localAgent;       // "Mount Agent"

    // --- bus delegate ------------------------------------------------------------------------------
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    // Retitles the agent entries with their host labels and rebuilds the related pop-ups.
    void applyPreferences() override;

    // --- the window ----------------------------------------------------------------------------------
    // Brings the window to the front and makes it key.
    void show(QObject *sender = nullptr);
    // The periodic position display (the application's refresh, GUI thread): the apparent place
    // of the marker, or "--" without one.
    void updateMountPosition();
    // Passes every property of the agent to propertyChanged (nothing without an agent).
    void refreshAllProperties();

    // --- choices (sender: the pop-up; connected to QComboBox::activated only, so that a refill
    // never sends a choice) -----------------------------------------------------------------------------
    void agentAction(QObject *sender = nullptr);
    void mountAction(QObject *sender = nullptr);
    void domeAction(QObject *sender = nullptr);
    void gpsAction(QObject *sender = nullptr);
    void joystickAction(QObject *sender = nullptr);
    void rotatorAction(QObject *sender = nullptr);
    void imagerAgentAction(QObject *sender = nullptr);
    void guiderAgentAction(QObject *sender = nullptr);

    // --- helpers the units share -----------------------------------------------------------------------
    // The agent's property of that name, or null.
    std::shared_ptr<Property> agentProperty(const QString &name) const;
    // The local apparent sidereal time in hours for a longitude (degrees east), now; tests set a
    // fixed one.
    std::function<double(double longitude)> siderealTime;
    // The current time "HOST_TIME" is answered with (tests set another).
    std::function<QDateTime()> clock;

    // Sheets and alerts are opened window-modal; when set, this runs with every one the panel opens
    // right after it opened (tests answer them through it).
    static std::function<void(QDialog *dialog)> dialogShown;
    void openSheet(QDialog *sheet);
    // Opens a window-modal alert on the window and returns the button chosen (through dialogShown
    // in tests).
    int runAlert(QMessageBox &alert);

    MountUpdates &updates() { return *m_updates; }
    MountWindow &windowBuilder() { return *m_window; }
    MountCommands &commands() { return *m_commands; }
    // The manual motion: direction and speed buttons, arrow keys.
    MountMotion &motion() { return *m_motion; }
    SetupSheet &setupSheet() { return *m_setupSheet; }

private:
    void connectActions();
    // Sends the related choice of one pop-up: every listed agent, the selected one on.
    void relatedAgentSelected(QComboBox *popUp);
    // Fills the two related pop-ups and makes the automatic choice (once per agent selection).
    void fillRelatedAgents(const std::shared_ptr<Property> &list);
    // Empties and disables what belongs to an agent, for an agent change.
    void resetControls();
    // Binds `device` (none: no agent) as a new agent selection: the flags of the old selection go.
    void bindAgent(const std::shared_ptr<Device> &device);
    // What the agent binding does for this panel: a choice binds, clears the controls and replays
    // the new agent; the local agent is bound quietly and replayed.
    AgentBinding::Hooks bindingHooks();

    std::unique_ptr<MountUpdates> m_updates;
    MountWindow *m_window = nullptr;
    MountCommands *m_commands = nullptr;
    std::unique_ptr<MountMotion> m_motion;
    std::unique_ptr<AlignmentPoints> m_alignmentPoints;
    SetupSheet *m_setupSheet = nullptr;
    AgentBinding m_binding;
};

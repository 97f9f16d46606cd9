#pragma once

// What the mount panel's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the real mount agent, the mount, dome, GPS and rotator simulators and a local scripted
// "Imager Agent", the panel drawing on the sky-map window's map as the application makes them; and a
// scripted "Mount Agent" on a velnor-host, connected, for the report shapes the real agent never
// makes.

#include "panels/mount/MountAgentController.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "tests/panels/support/PanelSession.h"

#include <QString>
#include <QStringList>

namespace mountpaneltest {

using namespace paneltest;

inline const QString localAgent = QStringLiteral("Mount Agent");
inline const QString serverTitle = QStringLiteral("VELNOR Y2");
inline const QString noAgentTitle = QStringLiteral("No mount agent");
inline const QString mountSimulator = QStringLiteral("Mount Simulator");
inline const QString domeSimulator = QStringLiteral("Observatory Dome Simulator");
inline const QString gpsSimulator = QStringLiteral("GPS Receiver Simulator");
inline const QString rotatorSimulator = QStringLiteral("Field Rotator Simulator");
// The local scripted device, standing for an imager agent on the local server.
inline const QString localImager = QStringLiteral("Imager Agent");

struct MountSession
{
    VELNOR *bus = nullptr;
    MountAgentController *panel = nullptr;
    MapController *mapController = nullptr;
    MapView *map = nullptr;
};

// Starts, once per process, the bus with the real agent and the simulators and the panel on its
// map, and waits until every module of the session is on the bus (a process that ends while a
// module still loads can fail in that module's start-up). Later calls return the same session.
MountSession &mountSession();

// The scripted "Mount Agent" on a velnor-host, connected once per process: its device name
// ("Mount Agent @ 127.0.0.1:<port>") and its entry's title (the host label).
struct ScriptedMount
{
    QString device;
    QString title;
};
const ScriptedMount &scriptedMount();

// Chooses the agent entry titled `title` as a user would and waits until it is bound.
bool chooseAgent(const QString &title);
// The panel is bound to the device of that name.
bool boundTo(const QString &device);

} // namespace mountpaneltest

#pragma once

// What the auxiliary panel's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the six auxiliary simulators, the real auxiliary agent loaded by the panel's driverAdded, and
// the panel as the application makes it; and a scripted "Auxiliary Agent" on a velnor-host,
// connected, for the report shapes the real agent never makes (read-only mirrors, partial item
// sets, lists held in ALERT, a bare base name on the agent).

#include "panels/auxiliary/AuxiliaryController.h"
#include "tests/panels/support/PanelSession.h"

#include <QString>
#include <QStringList>

namespace auxpaneltest {

using namespace paneltest;

inline const QString localAgent = QStringLiteral("Auxiliary Agent");
inline const QString serverTitle = QStringLiteral("VELNOR Y2");
inline const QString noAgentTitle = QStringLiteral("No auxiliary agent");
inline const QString powerBox = QStringLiteral("Power Box Simulator");
inline const QString dewHeater = QStringLiteral("Dew Heater Simulator");
inline const QString lightBox = QStringLiteral("Light Box Simulator");
inline const QString usbHub = QStringLiteral("USB Hub Simulator");
inline const QString gpioBoard = QStringLiteral("GPIO Simulator");
inline const QString weatherStation = QStringLiteral("Weather Station Simulator");
inline const QStringList simulators = {powerBox, dewHeater, lightBox, usbHub, gpioBoard, weatherStation};

struct AuxiliarySession
{
    VELNOR *bus = nullptr;
    AuxiliaryController *panel = nullptr;
};

// Starts, once per process, the bus with the six simulators and the panel (which loads the real
// agent), and waits until the agent and every simulator are on the bus and the panel is bound to
// the local agent. Later calls return the same session.
AuxiliarySession &auxiliarySession();

// The scripted "Auxiliary Agent" on a velnor-host, connected once per process: its device name
// ("Auxiliary Agent @ 127.0.0.1:<port>") and its entry's title (the host label). It defines its
// "INFO" and the "TEST_MARK" barrier; everything else a test scripts.
struct ScriptedAgent
{
    QString device;
    QString title;
};
const ScriptedAgent &scriptedAgent();
// The "INFO" command the scripted agent defines itself with (as the real agent does).
QString agentInfoCommand();

// Chooses the agent entry titled `title` as a user would and waits until it is bound (or unbound
// for entry 0).
bool chooseAgent(const QString &title);
// The panel is bound to the device of that name.
bool boundTo(const QString &device);
// Chooses the scripted agent and deletes every "AUX…" property it has, so that a case starts from none.
bool chooseBareScriptedAgent();
// Chooses the entry titled `title` in the related-device pop-up of `slot` (1 to 4) as a user would,
// and waits until the agent's list of that slot has that device on and settled (OK).
bool chooseDevice(int slot, const QString &title);
// Lets go of every related device of the local agent ("NONE" in all four lists).
bool releaseDevices();

} // namespace auxpaneltest

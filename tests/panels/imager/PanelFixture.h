#pragma once

// What the imager panel's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the real imager agent and the simulators (or the scripted test device), and the panel and
// its viewer as the application makes them.

#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "tests/panels/support/PanelSession.h"

#include <QStringList>

namespace imagertest {

using namespace paneltest;

struct PanelSession
{
    VELNOR *bus = nullptr;
    YQAgentController *panel = nullptr;
    YQImageController *viewer = nullptr;
    // How often the panel told its plate-solving listener that the agent changed.
    int agentChanges = 0;
};

// Starts, once per process, the bus with a bundle whose driver list names `modules` (see
// paneltest::startBus), with the imager panel and its viewer. Later calls return the same session.
PanelSession &startSession(const QStringList &modules);
PanelSession &session();

} // namespace imagertest

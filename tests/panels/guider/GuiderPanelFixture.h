#pragma once

// What the guider panel's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the real guider agent and the simulators (or the scripted test device), and the panel and
// its viewer as the application makes them.

#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "tests/panels/support/PanelSession.h"

#include <QStringList>

namespace guidertest {

using namespace paneltest;

struct GuiderSession
{
    VELNOR *bus = nullptr;
    GuiderAgentController *panel = nullptr;
    ImageController *viewer = nullptr;
};

// Starts, once per process, the bus with a bundle whose driver list names `modules` (see
// paneltest::startBus), with the guider panel and its viewer; `environment` entries ("NAME=value")
// are set before the bus starts. Later calls return the same session.
GuiderSession &startSession(const QStringList &modules, const QStringList &environment = {});
GuiderSession &session();

} // namespace guidertest

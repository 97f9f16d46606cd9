#pragma once

// Debian's CCD simulator as an executable driver of the started wrapper, connected through the
// control panel's own CONNECTION widget.

#include "bus/Driver.h"
#include "ui/CtrlPanelController.h"

#include <QString>

#include <memory>

namespace uitest {

inline const QString ccdName = QStringLiteral("CCD Simulator");

// Waits until the started wrapper has attached its own device "Server", the last step of its
// start-up.
bool waitForStart(VELNOR &bus);

// Runs the simulator (once per process); false when the bus cannot run driver executables.
bool startCcdSimulator();

// Clicks "Connect" in the simulator's CONNECTION widget and waits for its camera properties.
bool connectCcdSimulator(CtrlPanelController &controller);

} // namespace uitest

#pragma once

// An INDI rotator behind `RotatorDevice` (MountDevices.h), through an IndiTranslator of the
// rotator role: the angle on "ABS_ROTATOR_ANGLE" "ANGLE" in degrees, BUSY turning, OK there, its
// step in the mirrors the smallest unit of the driver's format (never INDI's spin-box step);
// abort on "ROTATOR_ABORT_MOTION". A rotation the driver cannot take is never sent: onAngle is
// told ALERT with the angle it keeps. Threads: the strand's; destroy it before the BusView.

#include "modules/agents/roles/MountDevices.h"

#include <memory>
#include <string>

namespace velnor::agents {

std::unique_ptr<RotatorDevice> makeIndiRotator(BusView &bus, const std::string &name);

} // namespace velnor::agents

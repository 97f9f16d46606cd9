#pragma once

// An INDI dome behind `DomeDevice` (MountDevices.h), read and written through an IndiTranslator
// of the dome role:
//
//  - azimuth on "ABS_DOME_POSITION" "DOME_ABSOLUTE_POSITION", BUSY rotating, OK there; a dome
//    without it (a roll-off roof) cannot be slaved;
//  - park on "DOME_PARK" "PARK" / "UNPARK"; the shutter on "DOME_SHUTTER" "SHUTTER_OPEN" /
//    "SHUTTER_CLOSE", unknown unless exactly one is on; abort on "DOME_ABORT_MOTION";
//  - site and clock from "GEOGRAPHIC_COORD" and "TIME_UTC" where the driver has them; without
//    them site() and clock() give nothing and a write is refused ("<dome> has no site",
//    "<dome> has no clock") through onRefusal;
//  - the hand-over: once the agent's own slaving is said on, the dome's own following of the
//    mount ("DOME_AUTOSYNC") is switched to "DOME_AUTOSYNC_DISABLE" with one message, and again
//    only when the dome defines it anew (a reconnect), so two controllers never drive one dome.
//    With the agent's slaving off the dome's own is left to the user.
//
// A write the driver cannot take is never sent: onAzimuth is told ALERT (rotations) or
// onRefusal the reason. Threads: the strand's; destroy it before the BusView.

#include "modules/agents/roles/MountDevices.h"

#include <memory>
#include <string>

namespace velnor::agents {

std::unique_ptr<DomeDevice> makeIndiDome(BusView &bus, const std::string &name);

} // namespace velnor::agents

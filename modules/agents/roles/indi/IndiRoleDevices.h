#pragma once

// The wheel, focuser and guide port of an INDI driver behind the agents' role interfaces
// (RoleDevices.h), and the translators the agents' mirrors use for them. The role devices are the
// ones our devices get (RoleFollower.h), reading and writing through an IndiTranslator instead of
// as they are, so the names, conversions and state rules are the tables':
//
//  - wheel: "FILTER_SLOT" from 1, BUSY while moving (the old slot shown), OK in place; the slot
//    names from "FILTER_NAME" in slot order.
//  - focuser: absolute moves on "ABS_FOCUS_POSITION"; its range from the item, the maximum from
//    "FOCUS_MAX" where the driver has it; abort only where the driver defines
//    "FOCUS_ABORT_MOTION" (canAbort() tells; without it abort() does nothing and a running move
//    ends by itself); hasPosition() false for a focuser that moves only by steps or for a time,
//    onAbilities told as the driver defines or deletes what these depend on. Its translator
//    refuses steps "until stopped" (65535), which INDI has not, and writes the backlash with
//    "FOCUS_BACKLASH_TOGGLE": on before a value, off after a value of 0.
//  - guide port: signed milliseconds on "TELESCOPE_TIMED_GUIDE_WE" / "_NS", only the pulsing
//    direction non-zero; done is OK, or IDLE after BUSY (Debian's simulators end pulses IDLE);
//    ALERT with the driver's reason (the update's message, else the device's last), without
//    INDI's "[ERROR] ". Ready while connected with both properties.
//
// A write the driver cannot take (it lacks the property or item) is never sent: the role's
// callback is told ALERT with the reason. Threads: the strand's; destroy them before the BusView.

#include "modules/agents/roles/RoleDevices.h"
#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <memory>
#include <string>

namespace velnor::agents {

// The translator for an INDI device's mirrors in the given roles: the tables, and for a focuser
// the maximum from "FOCUS_MAX", a timer-only focuser's steps labelled as milliseconds, no steps
// "until stopped", and the backlash switch.
std::shared_ptr<IndiTranslator> makeIndiTranslator(const BusView &bus, const std::string &name, indi::RoleSet roles);
// The same with the device's properties answered by `lookup`.
std::shared_ptr<IndiTranslator> makeIndiTranslator(const std::string &name, indi::RoleSet roles,
                                                   IndiTranslator::Lookup lookup);

// Reads and writes the INDI device `name` through `translator` (a translator of any role, which
// the caller may keep for reads of its own): our records as last translated, a refusal for a write
// the driver cannot take, an ALERT explained by the driver's reason (the update's message, else its
// last). What a RoleFollower follows an INDI device with.
std::unique_ptr<RoleReader> makeIndiReader(BusView &bus, const std::string &name,
                                           std::shared_ptr<IndiTranslator> translator);

std::unique_ptr<WheelDevice> makeIndiWheel(BusView &bus, const std::string &name);
std::unique_ptr<FocuserDevice> makeIndiFocuser(BusView &bus, const std::string &name);
std::unique_ptr<GuidePortDevice> makeIndiGuidePort(BusView &bus, const std::string &name);

} // namespace velnor::agents

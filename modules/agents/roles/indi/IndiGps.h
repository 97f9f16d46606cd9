#pragma once

// An INDI GPS receiver behind `GpsDevice` (MountDevices.h), and what the INDI dome shares with it:
// its site and clock read in our names through an IndiTranslator of its role. Each follows its
// device through a RoleFollower with an INDI reader on that translator (IndiRoleDevices.h).
//
//  - site and clock: "GEOGRAPHIC_COORD" (INDI's longitude 0…360 east read as ±180) and
//    "TIME_UTC", read-only for a receiver;
//  - fix: the "GPS_STATUS" "GPS_FIX" text where the driver has it ("NO FIX", "2D FIX", "3D FIX");
//    else the state of "GEOGRAPHIC_COORD": BUSY or ALERT no fix, OK a 3D fix (INDI's receivers
//    report an elevation with each fix), IDLE unknown;
//  - refresh(): "GPS_REFRESH" "REFRESH", so the site and time are fresh.
//
// A write the device cannot take is never sent: onRefusal tells the reason. Threads: the
// strand's; destroy them before the BusView.

#include "modules/agents/roles/MountDevices.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <memory>
#include <optional>
#include <string>

namespace velnor::agents {

// The site and clock of an INDI device in our units, nothing while it lacks them.
std::optional<SiteReport> indiSite(const IndiTranslator &translator);
std::optional<ClockReport> indiClock(const IndiTranslator &translator);

// The fix of an INDI receiver as its properties tell it now.
GpsDevice::Fix indiGpsFix(const IndiTranslator &translator);

// The translator of a receiver's mirrors: the tables, and our "GPS_STATUS" lights ("NO_FIX",
// "2D_FIX", "3D_FIX"; a light not IDLE is lit): from "GPS_STATUS" "GPS_FIX" (the text's light
// OK), else from "GEOGRAPHIC_COORD", which then stands for the status (BUSY or ALERT: "NO_FIX" in
// that state, OK: "3D_FIX" OK, IDLE: none), not for the site.
std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const BusView &bus, const std::string &name);
// The same with the device's properties answered by `lookup`.
std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const std::string &name, IndiTranslator::Lookup lookup);

std::unique_ptr<GpsDevice> makeIndiGps(BusView &bus, const std::string &name);

} // namespace velnor::agents

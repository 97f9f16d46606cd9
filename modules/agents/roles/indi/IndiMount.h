#pragma once

// An INDI telescope driver behind `MountDevice`, read and written through an IndiTranslator of
// the mount role (IndiMountTranslator below), so the names and conversions are the tables':
//
//  - position of date on "EQUATORIAL_EOD_COORD" (a driver with only "EQUATORIAL_COORD": J2000);
//    BUSY slewing, done OK (IDLE after BUSY reads OK: untracked slews end IDLE); a goto answered
//    IDLE with a message reads ALERT with it; a goto while "TELESCOPE_PARK" "PARK" is on is
//    refused "Mount is parked" (told ALERT through onPosition) and nothing is sent.
//  - alt/az from "HORIZONTAL_COORD" where the driver offers it, else computed from the position
//    of date, the mount's site and the clock of this machine.
//  - slew rates matched to the driver's items by name ("SLEW_GUIDE" …), else by label
//    (case-insensitive), else by position (first, a third, two thirds, last).
//  - "KING": custom tracking at 15.0369″/s in RA and 0 in Dec, offered only where the driver has
//    both "TRACK_CUSTOM" and "TELESCOPE_TRACK_RATE"; it reads on while the custom rate is that.
//    Choosing it writes that rate first (unless the driver has it already), then the mode.
//  - site "GEOGRAPHIC_COORD" (INDI's longitude 0…360 east, ours ±180) and clock "TIME_UTC";
//    home only where the driver defines "TELESCOPE_HOME".
//
// A write the driver cannot take is never sent. Threads: the strand's; destroy it before the BusView.

#include "modules/agents/roles/MountDevices.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace velnor::agents {

// The mount role's translator: the tables, and the slew rates and track modes the tables cannot
// say (driver-named slew rates, "KING" as a custom rate, a goto while parked refused).
class IndiMountTranslator final : public IndiTranslator
{
public:
    using IndiTranslator::IndiTranslator;

    // The driver's slew-rate items standing for GUIDE, CENTERING, FIND and MAX; empty names
    // while the driver has no "TELESCOPE_SLEW_RATE".
    static std::array<std::string, 4> slewRateItems(const PropertySnapshot &slewRate);
    // The custom rate is the King rate.
    static bool kingRate(const PropertySnapshot *trackRate);

    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override;
    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override;

    // Told when a write of "KING" is translated into the custom mode while the driver's custom rate
    // is another, before the mode is sent: the mount writes King's rate then, so the mode runs at it
    // whoever chose "KING" (the agent's mirror as much as MountDevice::setTrackRate).
    std::function<void()> onKingChosen;
};

std::shared_ptr<IndiMountTranslator> makeIndiMountTranslator(const BusView &bus, const std::string &name);

std::unique_ptr<MountDevice> makeIndiMount(BusView &bus, const std::string &name);

} // namespace velnor::agents

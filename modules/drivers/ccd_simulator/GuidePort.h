#pragma once

// The simulated guide port (an ST-4 input of the mount): "GUIDER_GUIDE_RA" ("EAST", "WEST") and
// "GUIDER_GUIDE_DEC" ("NORTH", "SOUTH") take pulse lengths in milliseconds; each write is one
// pulse (the difference when both items are set), busy while it runs and ok with zeros after;
// a new pulse on an axis restarts its timer. "GUIDER_RATE" ("RATE", "DEC_RATE") is the guide
// speed in percent of sidereal. The pulses move the rig's mount model.
//
// "SIMULATOR_MOUNT" sets that model: where the telescope points ("RA" hours, "DEC" degrees), the
// periodic error, the drift, the seeing jitter and the Dec backlash ("DEC_BACKLASH", ms of a Dec
// pulse lost when it reverses the way the Dec axis last moved). "SIMULATOR_FAULTS" (always
// defined): "FAIL_NEXT" makes that many pulses (writes with a non-zero net length) fail at once,
// alert with a message, without moving the mount (a pulse already running goes on);
// "FAIL_CONNECT" makes connects fail (see Device.h).

#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"
#include "modules/drivers/simulation/MountErrorModel.h"

namespace velnor::devices {

class GuidePort final : public Device
{
public:
    GuidePort(std::mutex &lock, Scheduler &scheduler, sim::MountErrorModel &mount);

    // Where the telescope points; with the lock held.
    double raDeg() const { return settings_.value("RA") * 15.0; }
    double decDeg() const { return settings_.value("DEC"); }

protected:
    void onDisconnect() override;
    void onChange(Property &property, const velnor_property &request) override;

private:
    struct Axis
    {
        Property *property;
        const char *positive; // east or north
        const char *negative;
        Timer timer;
    };
    void pulse(Axis &axis, const velnor_property &request);
    void applySettings();

    Scheduler &scheduler_;
    sim::MountErrorModel &mount_;
    Property ra_, dec_, rate_, settings_;
    Axis raAxis_{&ra_, "EAST", "WEST", {scheduler_, lock_}};
    Axis decAxis_{&dec_, "NORTH", "SOUTH", {scheduler_, lock_}};
};

} // namespace velnor::devices

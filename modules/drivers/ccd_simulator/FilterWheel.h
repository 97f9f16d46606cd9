#pragma once

// The simulated filter wheel: "WHEEL_SLOT" (1 to 7; the wheel turns the shorter way round at
// about one second per slot, reporting each slot it passes, busy until it stops) and
// "WHEEL_SLOT_NAME" ("SLOT_NAME_1" … "SLOT_NAME_7": L, R, G, B, Ha, OIII, SII, editable).
// "SIMULATOR_FAULTS" "FAIL_CONNECT" (always defined) makes connects fail (see Device.h).

#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

namespace velnor::devices {

class FilterWheel final : public Device
{
public:
    static constexpr int kSlots = 7;
    static constexpr double kSecondsPerSlot = 1.0;

    FilterWheel(std::mutex &lock, Scheduler &scheduler);

    // The filter in the light path and how much light it passes; with the lock held.
    std::string currentFilter() const;
    static double transmission(const std::string &filter);

protected:
    void onDisconnect() override;
    void onChange(Property &property, const velnor_property &request) override;

private:
    void step();

    Scheduler &scheduler_;
    Property slot_, names_;
    int current_ = 1;
    int target_ = 1;
    Timer timer_{scheduler_, lock_};
};

} // namespace velnor::devices

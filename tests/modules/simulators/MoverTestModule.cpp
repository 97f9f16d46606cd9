// velnor_test_mover: a small simulated device for the tests of the device base's speed factor.
// Device "Mover Test Device" (interface aux) has "SIMULATOR_SPEED" and "SIMULATOR_FAULTS", always
// defined, and, while connected, "MOVER_POSITION" (number "POSITION", 0 to 100000): a write moves
// there at kUnitsPerSecond times the speed factor, busy with the position updated at 5 Hz, then ok
// at the target. A new factor re-times the rest of a move in progress.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>

namespace velnor::devices {

namespace {

constexpr double kUnitsPerSecond = 10;
constexpr double kTickSeconds = 0.2;

class Mover final : public Device
{
public:
    Mover(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Mover Test Device", kAuxInterface)
        , scheduler_(scheduler)
    {
        position_ = Property::numbers(name(), "MOVER_POSITION", "Main", "Position", VELNOR_PERM_RW,
                                      {{"POSITION", "Position", "%.2f", 0, 100000, 0, 0}});
        position_.setState(VELNOR_STATE_OK);
        addProperty(position_);
        addSpeed();
        addFaults();
    }

protected:
    void onDisconnect() override
    {
        timer_.cancel();
        position_.setValue("POSITION", here());
        position_.setState(VELNOR_STATE_IDLE);
    }

    void onChange(Property &, const velnor_property &request) override
    {
        double target = 0;
        if (!requestedNumber(request, "POSITION", target) || !(target >= 0 && target <= 100000)) {
            refuse(position_, "The position must lie between 0 and 100000");
            return;
        }
        from_ = here();
        start_ = scheduler_.now();
        target_ = target;
        position_.setValueOnly("POSITION", from_);
        position_.setTarget("POSITION", target);
        position_.setState(VELNOR_STATE_BUSY);
        update(position_);
        timer_.start(kTickSeconds, [this] { tick(); });
    }

    // The move goes on from where it is, at the new rate.
    void onSpeedChange(double previous) override
    {
        if (position_.state() != VELNOR_STATE_BUSY)
            return;
        from_ = here(previous);
        start_ = scheduler_.now();
    }

private:
    // Where the move in progress is now, at `factor` (the current one when 0).
    double here(double factor = 0) const
    {
        if (position_.state() != VELNOR_STATE_BUSY)
            return position_.value("POSITION");
        const double rate = factor > 0 ? kUnitsPerSecond * factor : mechanicalRate(kUnitsPerSecond);
        const double travelled = rate * (scheduler_.now() - start_);
        const double distance = target_ - from_;
        return std::abs(distance) <= travelled ? target_ : from_ + std::copysign(travelled, distance);
    }

    void tick()
    {
        const double at = here();
        position_.setValueOnly("POSITION", at);
        if (at == target_) {
            position_.setState(VELNOR_STATE_OK);
            update(position_);
            return;
        }
        update(position_);
        timer_.start(kTickSeconds, [this] { tick(); });
    }

    Scheduler &scheduler_;
    Property position_;
    double from_ = 0, start_ = 0, target_ = 0;
    Timer timer_{scheduler_, lock_};
};

class MoverRig
{
public:
    velnor_result attach() { return mover_.attach(); }
    void shutdown()
    {
        scheduler_.stop();
        mover_.detach();
    }

private:
    std::mutex lock_;
    Scheduler scheduler_;
    Mover mover_{lock_, scheduler_};
};

velnor_result moverTestMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<MoverRig>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::moverTestMain)

// velnor_rotator_simulator: "Field Rotator Simulator", a camera rotator that turns at 10°/s.
//
// "ROTATOR_POSITION" "POSITION" (0–360°, step 0.1): a write turns to it, busy with the angle
// updated every 0.2 s, then ok. "ROTATOR_ABORT_MOTION" "ABORT" stops it where it is.
// "SIMULATOR_READ_ONLY" "ON" defines "ROTATOR_POSITION" again read-only (the same items) and "OFF"
// writable, each followed by an update, for clients that must handle a rotator they cannot turn.
// "SIMULATOR_SPEED" "FACTOR" (1–100, always defined) divides the turning times; a new factor
// re-times a turn under way.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>

namespace velnor::devices {

namespace {

constexpr double kRotatorTickSeconds = 0.2;
constexpr double kRotatorSpeed = 10.0; // °/s

class Rotator final : public Device
{
public:
    Rotator(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Field Rotator Simulator", kRotatorInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        position_ = Property::numbers(device, "ROTATOR_POSITION", "Main", "Angle", VELNOR_PERM_RW,
                                      {{"POSITION", "Angle (°)", "%.1f", 0, 360, 0.1, 0}});
        abort_ = Property::switches(device, "ROTATOR_ABORT_MOTION", "Main", "Abort", VELNOR_PERM_RW,
                                    VELNOR_RULE_AT_MOST_ONE, {{"ABORT", "Abort", false}});
        readOnly_ =
                Property::switches(device, "SIMULATOR_READ_ONLY", "Simulation", "Angle read-only", VELNOR_PERM_RW,
                                   VELNOR_RULE_ONE_OF_MANY, {{"ON", "Read-only", false}, {"OFF", "Writable", true}});
        for (Property *property : {&position_, &abort_, &readOnly_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        addSpeed();
        addFaults();
    }

protected:
    void onConnect() override
    {
        position_.setState(VELNOR_STATE_OK);
        abort_.setState(VELNOR_STATE_OK);
    }

    void onDisconnect() override { stop(); }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &position_) {
            double angle = 0;
            if (!requestedNumber(request, "POSITION", angle) || !(angle >= 0 && angle <= 360)) {
                refuse(position_, "The angle must lie between 0 and 360");
                return;
            }
            target_ = std::round(angle * 10) / 10;
            turning_ = true;
            lastTick_ = scheduler_.now();
            position_.setTarget("POSITION", target_);
            position_.setState(VELNOR_STATE_BUSY);
            update(position_);
            timer_.start(kRotatorTickSeconds, [this] { tick(); });
        } else if (&property == &abort_) {
            if (turning_) {
                stop();
                position_.setValue("POSITION", position_.value("POSITION"));
                position_.setState(VELNOR_STATE_ALERT);
                update(position_, "Rotation aborted");
            }
            abort_.setOn("ABORT", false);
            abort_.setState(VELNOR_STATE_OK);
            update(abort_);
        } else if (&property == &readOnly_) {
            if (!acceptChoice(readOnly_, request))
                return;
            const velnor_property_perm perm = readOnly_.isOn("ON") ? VELNOR_PERM_RO : VELNOR_PERM_RW;
            if (position_.record()->perm != perm) {
                position_.record()->perm = perm;
                redefine(position_);
            }
            update(position_);
        }
    }

    // The turn goes on from where the old factor brought it.
    void onSpeedChange(double previous) override
    {
        if (turning_)
            advanceTurn(previous);
    }

private:
    void stop()
    {
        timer_.cancel();
        turning_ = false;
    }

    void tick()
    {
        if (!turning_)
            return;
        advanceTurn(speedFactor());
        if (turning_)
            timer_.start(kRotatorTickSeconds, [this] { tick(); });
    }

    // Turns on by the time since the last step at `factor` and sends the angle; on arrival the
    // turn ends.
    void advanceTurn(double factor)
    {
        const double now = scheduler_.now();
        const double step = kRotatorSpeed * factor * (now - lastTick_);
        lastTick_ = now;
        const double angle = position_.value("POSITION");
        if (std::fabs(target_ - angle) <= step) {
            turning_ = false;
            position_.setValue("POSITION", target_);
            position_.setState(VELNOR_STATE_OK);
            update(position_);
            return;
        }
        position_.setValueOnly("POSITION", angle + (target_ > angle ? step : -step));
        update(position_);
    }

    Scheduler &scheduler_;
    Property position_, abort_, readOnly_;
    double target_ = 0;
    double lastTick_ = 0;
    bool turning_ = false;
    Timer timer_{scheduler_, lock_};
};

velnor_result rotatorSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Rotator>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::rotatorSimulatorMain)

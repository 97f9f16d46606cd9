// velnor_shutter_simulator: an auxiliary shutter (a release cable) that times bulb exposures.
// Its one property besides "CONNECTION", "INFO" and "SIMULATOR_FAULTS" ("FAIL_CONNECT": connects
// that fail, see Device.h) is "CCD_EXPOSURE": a write opens the shutter for that many seconds,
// busy with the time left updated about every 0.5 s, ok with 0 when it closes; a new write starts
// over, 0 closes it at once.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <algorithm>
#include <cmath>

namespace velnor::devices {

namespace {

constexpr double kProgressInterval = 0.5;

class Shutter final : public Device
{
public:
    Shutter(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Shutter Simulator", kAuxInterface)
        , scheduler_(scheduler)
    {
        exposure_ = Property::numbers(name(), "CCD_EXPOSURE", "Main", "Exposure", VELNOR_PERM_RW,
                                      {{"EXPOSURE", "Duration (s)", "%.3f", 0, 36000, 0.001, 0}});
        addProperty(exposure_);
        addFaults();
    }

protected:
    void onDisconnect() override
    {
        timer_.cancel();
        exposure_.setValue("EXPOSURE", 0);
        exposure_.setState(VELNOR_STATE_IDLE);
    }

    void onChange(Property &, const velnor_property &request) override
    {
        double seconds = 0;
        if (!requestedNumber(request, "EXPOSURE", seconds) || !(seconds >= 0 && seconds <= 36000)) {
            refuse(exposure_, "The exposure must lie between 0 and 36000 s");
            return;
        }
        timer_.cancel();
        end_ = scheduler_.now() + seconds;
        exposure_.setValue("EXPOSURE", seconds);
        exposure_.setState(seconds > 0 ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        update(exposure_);
        if (seconds > 0)
            schedule(std::min(kProgressInterval, seconds));
    }

private:
    void schedule(double seconds)
    {
        timer_.start(seconds, [this] { tick(); });
    }

    void tick()
    {
        const double left = end_ - scheduler_.now();
        if (left > 1e-3) {
            exposure_.setValueOnly("EXPOSURE", std::round(left * 1000.0) / 1000.0);
            update(exposure_);
            schedule(std::min(kProgressInterval, left));
            return;
        }
        exposure_.setValueOnly("EXPOSURE", 0);
        exposure_.setState(VELNOR_STATE_OK);
        update(exposure_);
    }

    Scheduler &scheduler_;
    Property exposure_;
    double end_ = 0;
    Timer timer_{scheduler_, lock_};
};

velnor_result shutterSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Shutter>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::shutterSimulatorMain)

// velnor_lightbox_simulator: "Light Box Simulator", an electroluminescent panel for flat frames.
//
// "AUX_LIGHT_SWITCH" ("ON", "OFF", one of many): switching on takes kWarmUpSeconds, busy with "ON"
// on, then ok; switching off is at once, also while it is warming up. "AUX_LIGHT_INTENSITY"
// ("LIGHT_INTENSITY", 0–255 in whole steps) is taken at any time, on or off; a value outside the
// range is refused.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>
#include <optional>
#include <string>

namespace velnor::devices {

namespace {

constexpr double kWarmUpSeconds = 0.5;

class LightBox final : public Device
{
public:
    LightBox(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Light Box Simulator", kLightBoxInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        light_ = Property::switches(device, "AUX_LIGHT_SWITCH", "Light", "Light", VELNOR_PERM_RW,
                                    VELNOR_RULE_ONE_OF_MANY, {{"ON", "On", false}, {"OFF", "Off", true}});
        intensity_ = Property::numbers(device, "AUX_LIGHT_INTENSITY", "Light", "Brightness", VELNOR_PERM_RW,
                                       {{"LIGHT_INTENSITY", "Intensity", "%.0f", 0, 255, 1, 128}});
        for (Property *property : {&light_, &intensity_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        addFaults();
    }

protected:
    void onDisconnect() override
    {
        // A panel that lost its controller goes dark.
        warmUp_.cancel();
        light_.setOn("OFF");
        light_.setState(VELNOR_STATE_OK);
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &light_) {
            const std::string on = requestedSwitchOn(request);
            if (on != "ON" && on != "OFF") {
                refuse(light_, "Unknown choice");
                return;
            }
            if (on == "OFF") {
                warmUp_.cancel();
                light_.setOn("OFF");
                light_.setState(VELNOR_STATE_OK);
            } else if (!light_.isOn("ON")) {
                // Busy until the panel has come up.
                light_.setOn("ON");
                light_.setState(VELNOR_STATE_BUSY);
                warmUp_.start(kWarmUpSeconds, [this] { lit(); });
            }
            // Already on, or coming on: the state as it stands, sent again.
            update(light_);
        } else if (&property == &intensity_) {
            if (const std::optional<std::string> refusal = numbersRefusal(intensity_, request)) {
                refuse(intensity_, *refusal);
                return;
            }
            double level = intensity_.value("LIGHT_INTENSITY");
            requestedNumber(request, "LIGHT_INTENSITY", level);
            intensity_.setValue("LIGHT_INTENSITY", std::round(level));
            intensity_.setState(VELNOR_STATE_OK);
            update(intensity_);
        }
    }

private:
    void lit()
    {
        if (!connected() || !light_.isOn("ON"))
            return;
        light_.setState(VELNOR_STATE_OK);
        update(light_);
    }

    Scheduler &scheduler_;
    Property light_, intensity_;
    Timer warmUp_{scheduler_, lock_};
};

velnor_result lightBoxSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<LightBox>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::lightBoxSimulatorMain)

// velnor_joystick_simulator: "Joystick Simulator", a spring-loaded stick with four buttons that a
// client (the control panel, a test) moves by writing to it.
//
// "JOYSTICK_AXES" ("X", "Y", −1…1): a written deflection holds for a second and then springs back
// to 0, unless written again. "JOYSTICK_BUTTONS" ("BUTTON_1"…"BUTTON_4", any of many): a button
// written on is reported pressed and, a moment later, released. No INDI interface bit names a
// joystick: "DEVICE_INTERFACE" is 0 and clients know it by "JOYSTICK_AXES".

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>

namespace velnor::devices {

namespace {

constexpr double kSpringSeconds = 1.0;
constexpr double kPressSeconds = 0.1;

class Joystick final : public Device
{
public:
    Joystick(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Joystick Simulator", 0)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        axes_ = Property::numbers(device, "JOYSTICK_AXES", "Main", "Stick", VELNOR_PERM_RW,
                                  {{"X", "X (east −, west +)", "%.2f", -1, 1, 0.01, 0},
                                   {"Y", "Y (south −, north +)", "%.2f", -1, 1, 0.01, 0}});
        buttons_ = Property::switches(device, "JOYSTICK_BUTTONS", "Main", "Buttons", VELNOR_PERM_RW,
                                      VELNOR_RULE_ANY_OF_MANY,
                                      {{"BUTTON_1", "Button 1", false},
                                       {"BUTTON_2", "Button 2", false},
                                       {"BUTTON_3", "Button 3", false},
                                       {"BUTTON_4", "Button 4", false}});
        for (Property *property : {&axes_, &buttons_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        addFaults();
    }

protected:
    void onConnect() override
    {
        axes_.setValue("X", 0);
        axes_.setValue("Y", 0);
        for (int i = 0; i < buttons_.record()->count; ++i)
            buttons_.record()->items[i].sw.value = false;
    }

    void onDisconnect() override
    {
        springTimer_.cancel();
        releaseTimer_.cancel();
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &axes_) {
            if (!acceptNumbers(axes_, request))
                return;
            if (axes_.value("X") != 0 || axes_.value("Y") != 0)
                springTimer_.start(kSpringSeconds, [this] { springBack(); });
            else
                springTimer_.cancel();
        } else if (&property == &buttons_) {
            for (int i = 0; i < request.count; ++i) {
                if (!buttons_.item(request.items[i].name)) {
                    refuse(buttons_, std::string("Unknown button ") + request.items[i].name);
                    return;
                }
            }
            bool pressed = false;
            for (int i = 0; i < request.count; ++i) {
                buttons_.setOn(request.items[i].name, request.items[i].sw.value);
                pressed = pressed || request.items[i].sw.value;
            }
            buttons_.setState(VELNOR_STATE_OK);
            update(buttons_);
            if (pressed)
                releaseTimer_.start(kPressSeconds, [this] { release(); });
        }
    }

private:
    void springBack()
    {
        axes_.setValue("X", 0);
        axes_.setValue("Y", 0);
        axes_.setState(VELNOR_STATE_OK);
        update(axes_);
    }

    void release()
    {
        for (int i = 0; i < buttons_.record()->count; ++i)
            buttons_.record()->items[i].sw.value = false;
        update(buttons_);
    }

    Scheduler &scheduler_;
    Property axes_, buttons_;
    Timer springTimer_{scheduler_, lock_};
    Timer releaseTimer_{scheduler_, lock_};
};

velnor_result joystickSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Joystick>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::joystickSimulatorMain)

// velnor_usbhub_simulator: "USB Hub Simulator", a powered hub of seven ports that can each be
// switched on and off.
//
// "AUX_USB_PORT" (switches, any of many, "PORT_1"…"PORT_7", all on to start with): the power of
// each port. "AUX_USB_PORT_STATE" (lights, the same items): a port being powered is busy for
// kEnumerateSeconds while the device on it comes up, then ok when a device is plugged in and idle
// when none is; a port switched off is idle at once. The property's own state is busy while any
// port is, else ok while any device is up, else idle.
// "SIMULATOR_ATTACHED" (switches, any of many, always defined, group "Simulation"): which ports
// have a device plugged in ("PORT_1"…"PORT_3" to start with). Plugging one into a powered port
// brings it up as powering the port does; pulling it out leaves the port idle at once.
// The ports keep their power across connects; at a connect the lights show what is up, without
// the wait.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <memory>
#include <vector>

namespace velnor::devices {

namespace {

constexpr int kHubPorts = 7;
constexpr int kHubStartAttached = 3; // ports 1 to 3 have a device to start with
constexpr double kEnumerateSeconds = 1;

std::string hubPortName(int port)
{
    return "PORT_" + std::to_string(port + 1);
}

// A write to switches under "any of many": the items it names take their values and the others
// stay as they are. Nothing changes when it names an item the property lacks.
bool takeHubSwitches(Property &property, const velnor_property &request, std::string &unknown)
{
    for (int i = 0; i < request.count; ++i)
        if (!property.item(request.items[i].name)) {
            unknown = request.items[i].name;
            return false;
        }
    for (int i = 0; i < request.count; ++i)
        property.setOn(request.items[i].name, request.items[i].sw.value);
    return true;
}

class UsbHub final : public Device
{
public:
    UsbHub(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "USB Hub Simulator", kAuxInterface)
    {
        const std::string device = name();
        std::vector<SwitchItem> power, attached;
        std::vector<LightItem> lights;
        for (int port = 0; port < kHubPorts; ++port) {
            const std::string number = std::to_string(port + 1);
            power.push_back({hubPortName(port), "Port " + number, true});
            attached.push_back({hubPortName(port), "Device on port " + number, port < kHubStartAttached});
            lights.push_back({hubPortName(port), "Port " + number});
            timers_.push_back(std::make_unique<Timer>(scheduler, lock));
        }
        ports_ = Property::switches(device, "AUX_USB_PORT", "Main", "USB ports", VELNOR_PERM_RW,
                                    VELNOR_RULE_ANY_OF_MANY, power);
        states_ = Property::lights(device, "AUX_USB_PORT_STATE", "Main", "USB port state", lights);
        attached_ = Property::switches(device, "SIMULATOR_ATTACHED", "Simulation", "Devices plugged in", VELNOR_PERM_RW,
                                       VELNOR_RULE_ANY_OF_MANY, attached);
        ports_.setState(VELNOR_STATE_OK);
        addProperty(ports_);
        addProperty(states_);
        attached_.setState(VELNOR_STATE_OK);
        addAlwaysProperty(attached_);
        addFaults();
    }

protected:
    void onConnect() override
    {
        for (int port = 0; port < kHubPorts; ++port) {
            timers_[port]->cancel();
            settle(port);
        }
        ports_.setState(VELNOR_STATE_OK);
        summarise();
    }

    void onDisconnect() override
    {
        for (const std::unique_ptr<Timer> &timer : timers_)
            timer->cancel();
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property != &ports_ && &property != &attached_)
            return;
        std::vector<bool> poweredBefore(kHubPorts), attachedBefore(kHubPorts);
        for (int port = 0; port < kHubPorts; ++port) {
            poweredBefore[port] = ports_.isOn(hubPortName(port).c_str());
            attachedBefore[port] = attached_.isOn(hubPortName(port).c_str());
        }
        std::string unknown;
        if (!takeHubSwitches(property, request, unknown)) {
            refuse(property, "Unknown port " + unknown);
            return;
        }
        property.setState(VELNOR_STATE_OK);
        update(property);
        if (!connected())
            return;
        bool changed = false;
        for (int port = 0; port < kHubPorts; ++port) {
            const bool powered = ports_.isOn(hubPortName(port).c_str());
            const bool attached = attached_.isOn(hubPortName(port).c_str());
            // Power coming on, or a device plugged into a powered port: the port looks for its
            // device for a moment. Power going off, or the device pulled out: idle at once.
            if ((powered && !poweredBefore[port]) || (powered && attached && !attachedBefore[port])) {
                states_.setLight(hubPortName(port).c_str(), VELNOR_STATE_BUSY);
                timers_[port]->start(kEnumerateSeconds, [this, port] { finishEnumerate(port); });
                changed = true;
            } else if ((!powered && poweredBefore[port]) || (powered && !attached && attachedBefore[port])) {
                timers_[port]->cancel();
                settle(port);
                changed = true;
            }
        }
        if (changed) {
            summarise();
            update(states_);
        }
    }

private:
    bool isUp(int port) const
    {
        const std::string item = hubPortName(port);
        return ports_.isOn(item.c_str()) && attached_.isOn(item.c_str());
    }

    void settle(int port)
    {
        states_.setLight(hubPortName(port).c_str(), isUp(port) ? VELNOR_STATE_OK : VELNOR_STATE_IDLE);
    }

    void finishEnumerate(int port)
    {
        if (!connected())
            return;
        settle(port);
        summarise();
        update(states_);
    }

    void summarise()
    {
        velnor_property_state state = VELNOR_STATE_IDLE;
        for (int port = 0; port < kHubPorts; ++port) {
            const velnor_property_state light = states_.light(hubPortName(port).c_str());
            if (light == VELNOR_STATE_BUSY)
                state = VELNOR_STATE_BUSY;
            else if (light == VELNOR_STATE_OK && state == VELNOR_STATE_IDLE)
                state = VELNOR_STATE_OK;
        }
        states_.setState(state);
    }

    Property ports_, states_, attached_;
    std::vector<std::unique_ptr<Timer>> timers_;
};

velnor_result usbHubSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<UsbHub>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::usbHubSimulatorMain)

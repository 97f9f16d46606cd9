// velnor_gpio_simulator: "GPIO Simulator", a board of eight digital outputs and eight inputs, as
// an observatory wires one: roof switches, a rain sensor, a door contact, a light sensor and the
// battery voltage.
//
// "AUX_GPIO_OUTLETS" (switches, any of many, "OUTLET_1"…"OUTLET_8", all off to start with).
// "AUX_GPIO_SENSORS" (numbers, read-only, "GPIO_SENSOR_NAME_1"…"_8"): inputs 1 to 4 are wired
// to outputs 1 to 4 and read 0 or 1, kWireSeconds after the output changed; inputs 5 to 8 are
// analogue (0 to 1023) and drift a few counts every kDriftSeconds.
// "SIMULATOR_INPUTS" (numbers, always defined, group "Simulation", "INPUT_5"…"INPUT_8"): a
// written value holds that input there, and "SIMULATOR_INPUTS_HELD" (switches, any of many, the
// same items) shows which are held; switching one off lets it drift again from where it is,
// switching one on holds it at its "SIMULATOR_INPUTS" value.
// The outputs and held inputs are kept across connects.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"
#include "modules/drivers/simulation/Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace velnor::devices {

namespace {

constexpr int kGpioPins = 8;
constexpr int kWiredInputs = 4;
constexpr double kWireSeconds = 0.05;
constexpr double kDriftSeconds = 1;
constexpr double kAnalogueMax = 1023;
constexpr int kMaxDriftCounts = 4;
// Where the analogue inputs 5 to 8 start: a dim sky, a charged battery, two floating inputs.
constexpr std::array<double, kGpioPins - kWiredInputs> kAnalogueStart{{300, 820, 512, 512}};
constexpr const char *kSensorLabels[kGpioPins] = {"Roof closed", "Roof open", "Rain",    "Door",
                                                  "Light",       "Battery",   "Input 7", "Input 8"};

std::string outletName(int pin)
{
    return "OUTLET_" + std::to_string(pin + 1);
}

std::string sensorName(int pin)
{
    return "GPIO_SENSOR_NAME_" + std::to_string(pin + 1);
}

std::string inputName(int pin)
{
    return "INPUT_" + std::to_string(pin + 1);
}

class Gpio final : public Device
{
public:
    Gpio(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "GPIO Simulator", kAuxInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        std::vector<SwitchItem> outlets, held;
        std::vector<NumberItem> sensors, inputs;
        // The item names must outlive the NumberItem list, which holds them by pointer.
        for (int pin = 0; pin < kGpioPins; ++pin) {
            outlets.push_back({outletName(pin), "Output " + std::to_string(pin + 1), false});
            sensorNames_[pin] = sensorName(pin);
            inputNames_[pin] = inputName(pin);
            inputLabels_[pin] = "Input " + std::to_string(pin + 1) + " (" + kSensorLabels[pin] + ")";
        }
        for (int pin = 0; pin < kGpioPins; ++pin) {
            const double start = pin < kWiredInputs ? 0 : kAnalogueStart[pin - kWiredInputs];
            sensors.push_back({sensorNames_[pin].c_str(), kSensorLabels[pin], "%.0f", 0, kAnalogueMax, 1, start});
            if (pin >= kWiredInputs) {
                inputs.push_back(
                        {inputNames_[pin].c_str(), inputLabels_[pin].c_str(), "%.0f", 0, kAnalogueMax, 1, start});
                held.push_back({inputNames_[pin], inputLabels_[pin], false});
            }
        }
        outlets_ = Property::switches(device, "AUX_GPIO_OUTLETS", "Main", "Outputs", VELNOR_PERM_RW,
                                      VELNOR_RULE_ANY_OF_MANY, outlets);
        sensors_ = Property::numbers(device, "AUX_GPIO_SENSORS", "Main", "Inputs", VELNOR_PERM_RO, sensors);
        inputs_ =
                Property::numbers(device, "SIMULATOR_INPUTS", "Simulation", "Analogue inputs", VELNOR_PERM_RW, inputs);
        held_ = Property::switches(device, "SIMULATOR_INPUTS_HELD", "Simulation", "Inputs held", VELNOR_PERM_RW,
                                   VELNOR_RULE_ANY_OF_MANY, held);
        for (Property *property : {&outlets_, &sensors_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        for (Property *property : {&inputs_, &held_}) {
            property->setState(VELNOR_STATE_OK);
            addAlwaysProperty(*property);
        }
        addFaults();
        for (int pin = 0; pin < kWiredInputs; ++pin)
            wires_.push_back(std::make_unique<Timer>(scheduler, lock));
    }

protected:
    void onConnect() override
    {
        // The wired inputs read their outputs at once: the board was powered all along.
        for (int pin = 0; pin < kWiredInputs; ++pin) {
            wires_[pin]->cancel();
            sensors_.setValue(sensorNames_[pin].c_str(), outputLevel(pin));
        }
        sensors_.setState(VELNOR_STATE_OK);
        outlets_.setState(VELNOR_STATE_OK);
        driftTimer_.start(kDriftSeconds, [this] { drift(); });
    }

    void onDisconnect() override
    {
        for (const std::unique_ptr<Timer> &wire : wires_)
            wire->cancel();
        driftTimer_.cancel();
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &outlets_)
            changeOutlets(request);
        else if (&property == &inputs_)
            changeInputs(request);
        else if (&property == &held_)
            changeHeld(request);
    }

private:
    double outputLevel(int pin) const { return outlets_.isOn(outletName(pin).c_str()) ? 1 : 0; }

    // The first item of the request that the property lacks, if any.
    std::optional<std::string> unknownItem(const Property &property, const velnor_property &request) const
    {
        for (int i = 0; i < request.count; ++i)
            if (!property.item(request.items[i].name))
                return std::string(request.items[i].name);
        return std::nullopt;
    }

    void changeOutlets(const velnor_property &request)
    {
        if (const std::optional<std::string> unknown = unknownItem(outlets_, request)) {
            refuse(outlets_, "Unknown output " + *unknown);
            return;
        }
        for (int i = 0; i < request.count; ++i)
            outlets_.setOn(request.items[i].name, request.items[i].sw.value);
        outlets_.setState(VELNOR_STATE_OK);
        update(outlets_);
        for (int pin = 0; pin < kWiredInputs; ++pin)
            if (sensors_.value(sensorNames_[pin].c_str()) != outputLevel(pin))
                wires_[pin]->start(kWireSeconds, [this, pin] { followOutput(pin); });
    }

    void followOutput(int pin)
    {
        if (!connected())
            return;
        sensors_.setValue(sensorNames_[pin].c_str(), outputLevel(pin));
        update(sensors_);
    }

    void changeInputs(const velnor_property &request)
    {
        if (!acceptNumbers(inputs_, request))
            return;
        for (int i = 0; i < request.count; ++i)
            held_.setOn(request.items[i].name, true);
        held_.setState(VELNOR_STATE_OK);
        update(held_);
        holdInputs();
    }

    void changeHeld(const velnor_property &request)
    {
        if (const std::optional<std::string> unknown = unknownItem(held_, request)) {
            refuse(held_, "Unknown input " + *unknown);
            return;
        }
        for (int i = 0; i < request.count; ++i)
            held_.setOn(request.items[i].name, request.items[i].sw.value);
        held_.setState(VELNOR_STATE_OK);
        update(held_);
        holdInputs();
    }

    // The held inputs read their set values now.
    void holdInputs()
    {
        bool changed = false;
        for (int pin = kWiredInputs; pin < kGpioPins; ++pin) {
            const char *input = inputNames_[pin].c_str();
            if (held_.isOn(input) && sensors_.value(sensorNames_[pin].c_str()) != inputs_.value(input)) {
                sensors_.setValue(sensorNames_[pin].c_str(), inputs_.value(input));
                changed = true;
            }
        }
        if (changed && connected())
            update(sensors_);
    }

    // Every input not held moves by 1 to kMaxDriftCounts counts, turned back at the ends.
    void drift()
    {
        if (!connected())
            return;
        for (int pin = kWiredInputs; pin < kGpioPins; ++pin) {
            if (held_.isOn(inputNames_[pin].c_str()))
                continue;
            const int counts = 1 + static_cast<int>(random_.next() % kMaxDriftCounts);
            const double step = (random_.next() & 1) ? counts : -counts;
            double value = sensors_.value(sensorNames_[pin].c_str()) + step;
            if (value < 0 || value > kAnalogueMax)
                value -= 2 * step;
            sensors_.setValue(sensorNames_[pin].c_str(), std::clamp(value, 0.0, kAnalogueMax));
        }
        update(sensors_);
        driftTimer_.start(kDriftSeconds, [this] { drift(); });
    }

    Scheduler &scheduler_;
    Property outlets_, sensors_, inputs_, held_;
    std::array<std::string, kGpioPins> sensorNames_, inputNames_, inputLabels_;
    std::vector<std::unique_ptr<Timer>> wires_; // one per wired input
    Timer driftTimer_{scheduler_, lock_};
    sim::Random random_{0x6770696fULL};
};

velnor_result gpioSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Gpio>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::gpioSimulatorMain)

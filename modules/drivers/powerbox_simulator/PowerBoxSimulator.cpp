// velnor_powerbox_simulator: "Power Box Simulator", a 12 V distribution box with eight switched
// outlets, two dew heater outlets, four USB ports and its own sensors.
//
// "AUX_POWER_OUTLET" (any of many, "OUTLET_1"…"OUTLET_8") switches the outlets; every second
// "AUX_POWER_OUTLET_CURRENT" measures them: the outlet's load (kOutlets) within 3 % when on,
// a few milliamperes of leakage when off. "AUX_POWER_OUTLET_STATE" lights an outlet ok when on,
// idle when off. "SIMULATOR_FAULTS" "OVERCURRENT" names an outlet (1–8) to overload: at the next
// measurement with it on, the box trips it off, its light turns alert with a message, and it stays
// alert until a client switches it on again. "AUX_POWER_OUTLET_NAMES" renames outlets: the labels
// of the three outlet properties are defined again.
// "AUX_HEATER_OUTLET" (percent, "Dew A", "Dew B") with "AUX_DEW_CONTROL": by hand, or automatic
// (the controller of DewModel.h every 5 s, and a write by hand refused meanwhile: DewHeaterDevice.h); the heaters draw
// 0.02 A per percent. "AUX_USB_PORT" powers four ports. "AUX_INFO" reads the input voltage (12.4 V,
// sagging 0.05 V per ampere drawn), the total current and power, and the air the box's sensor
// sees, which "SIMULATOR_WEATHER" sets. "SIMULATOR_OPTICS" (read-only) shows the temperatures of
// the heated optics that the dew controller works from.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/dewheater_simulator/DewHeaterDevice.h"
#include "modules/drivers/dewheater_simulator/DewModel.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace velnor::devices {

namespace {

// Counted from the end of one measurement to the start of the next, because measureTick() starts
// the timer again after measuring.
constexpr double kMeasureSeconds = 1;
constexpr double kNominalVolts = 12.4;
// With 10 A drawn in all, the input reads 12.4 - 0.05 * 10 = 11.9 V.
constexpr double kSagVoltsPerAmpere = 0.05;
constexpr double kLoadNoise = 0.03;    // ± this fraction of an outlet's load
constexpr double kLeakAmperes = 0.005; // the most an outlet that is off reads

// The item is the key shared by the outlet properties. The label is just the name at start-up,
// which a client can replace.
struct Outlet
{
    const char *item;
    const char *label;
    double loadAmperes;
};
// The position in this table matters: it indexes tripped_, and the overload fault and its message
// count outlets from it, starting at 1. An entry added here also enlarges tripped_ and the fault's
// range, since both take their size from the table.
constexpr std::array<Outlet, 8> kOutlets = {{{"OUTLET_1", "Camera", 2.5},
                                             {"OUTLET_2", "Mount", 1.2},
                                             {"OUTLET_3", "Focuser", 0.3},
                                             {"OUTLET_4", "Dew", 0.8},
                                             {"OUTLET_5", "Computer", 1.5},
                                             {"OUTLET_6", "Out 6", 1.0},
                                             {"OUTLET_7", "Out 7", 0.6},
                                             {"OUTLET_8", "Out 8", 0.4}}};

constexpr std::array<const char *, 4> kUsbPorts = {"PORT_1", "PORT_2", "PORT_3", "PORT_4"};

// The switches in outlets_ decide what measure() reads; the currents it stores are then summed by
// readTotals() into info_. A trip is remembered in tripped_, apart from the switch, so that an
// outlet that is off can still show an alert. Heating requests are offered to the base class,
// which gets the air from this class and calls back through heatersChanged().
class PowerBox final : public DewHeaterDevice
{
public:
    PowerBox(std::mutex &lock, Scheduler &scheduler)
        : DewHeaterDevice(lock, scheduler, "Power Box Simulator", kAuxInterface, "Dew",
                          {{"OUTLET_1", "Dew A", 2.0}, {"OUTLET_2", "Dew B", 2.5}})
        , scheduler_(scheduler)
    {
        const std::string device = name();
        std::vector<SwitchItem> outletSwitches;
        std::vector<NumberItem> outletCurrents;
        std::vector<LightItem> outletLights;
        std::vector<TextItem> outletNames;
        // The four properties get the same item names, so an item named in a request for one of
        // them can be looked up directly in the others.
        for (const Outlet &outlet : kOutlets) {
            outletSwitches.push_back({outlet.item, outlet.label, false});
            outletCurrents.push_back({outlet.item, outlet.label, "%.2f", 0, 20, 0, 0});
            outletLights.push_back({outlet.item, outlet.label, VELNOR_STATE_IDLE});
            outletNames.push_back({outlet.item, outlet.label, outlet.label});
        }
        outlets_ = Property::switches(device, "AUX_POWER_OUTLET", "Power", "Power outlets", VELNOR_PERM_RW,
                                      VELNOR_RULE_ANY_OF_MANY, outletSwitches);
        outletCurrents_ = Property::numbers(device, "AUX_POWER_OUTLET_CURRENT", "Power", "Outlet current (A)",
                                            VELNOR_PERM_RO, outletCurrents);
        outletLights_ = Property::lights(device, "AUX_POWER_OUTLET_STATE", "Power", "Outlet state", outletLights);
        names_ =
                Property::texts(device, "AUX_POWER_OUTLET_NAMES", "Power", "Outlet names", VELNOR_PERM_RW, outletNames);

        std::vector<SwitchItem> ports;
        std::vector<LightItem> portLights;
        for (int i = 0; i < int(kUsbPorts.size()); ++i) {
            const std::string label = "USB " + std::to_string(i + 1);
            ports.push_back({kUsbPorts[i], label, true});
            portLights.push_back({kUsbPorts[i], label, VELNOR_STATE_OK});
        }
        usb_ = Property::switches(device, "AUX_USB_PORT", "USB", "USB ports", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                                  ports);
        usbLights_ = Property::lights(device, "AUX_USB_PORT_STATE", "USB", "USB port state", portLights);

        info_ = Property::numbers(device, "AUX_INFO", "Info", "Power box", VELNOR_PERM_RO,
                                  {{"VOLTAGE", "Input voltage (V)", "%.2f", 0, 30, 0, kNominalVolts},
                                   {"CURRENT", "Total current (A)", "%.2f", 0, 50, 0, 0},
                                   {"POWER", "Total power (W)", "%.1f", 0, 1000, 0, 0},
                                   {"TEMPERATURE", "Temperature (°C)", "%.1f", -50, 60, 0, 0},
                                   {"HUMIDITY", "Humidity (%)", "%.0f", 0, 100, 0, 0},
                                   {"DEW_POINT", "Dew point (°C)", "%.1f", -80, 60, 0, 0}});
        weather_ = Property::numbers(device, "SIMULATOR_WEATHER", "Simulation", "Air at the box", VELNOR_PERM_RW,
                                     {{"TEMPERATURE", "Temperature (°C)", "%.1f", -40, 50, 0, 10},
                                      {"HUMIDITY", "Humidity (%)", "%.0f", 0, 100, 0, 60}});
        // The heater, dew control and optics properties come from the base class but are added
        // here, together with the box's own.
        for (Property *property : {&outlets_, &outletCurrents_, &outletLights_, &heaters_, &heaterCurrents_,
                                   &heaterLights_, &dewControl_, &usb_, &usbLights_, &info_, &names_, &optics_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        weather_.setState(VELNOR_STATE_OK);
        // Unlike the properties above, this one can be written while the device is disconnected,
        // which is why onChange() asks connected() before it sends readings.
        addAlwaysProperty(weather_);
        addFaults({{"OVERCURRENT", "Outlet to overload (1–8, 0 none)", double(kOutlets.size())}});
        // Comes last, when weather_ already holds the starting air of 10 °C and 60 % that the
        // overrides below report to the base class.
        settleOptics();
    }

protected:
    void onConnect() override
    {
        // Fills in the readings without sending them and without tripping an outlet, so an
        // overload that is already set waits for the first tick, a second later.
        measure(false);
        measureTimer_.start(kMeasureSeconds, [this] { measureTick(); });
        startDewControl();
    }

    // Stops the periodic work but leaves the switches and tripped_ alone here, so a tripped outlet
    // is still remembered at the next connection.
    void onDisconnect() override
    {
        measureTimer_.cancel();
        stopDewControl();
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        // The base class looks first; true means that it has dealt with the request, whether the
        // write was accepted or refused.
        if (changeHeating(property, request))
            return;
        if (&property == &outlets_)
            switchOutlets(request);
        else if (&property == &usb_)
            switchUsb(request);
        else if (&property == &names_)
            rename(request);
        else if (&property == &weather_ && acceptNumbers(weather_, request) && connected()) {
            readSensors();
            update(info_);
        }
    }

    double airTemperatureC() const override { return weather_.value("TEMPERATURE"); }
    double airHumidityPercent() const override { return weather_.value("HUMIDITY"); }

    // Adds up the outlet currents of the last measurement again instead of taking new ones, so a
    // heater change shows at once in the totals without new noise on the outlets.
    void heatersChanged() override
    {
        readTotals();
        update(info_);
    }

private:
    // Every item of a switch write must name one of `property`'s; else the write is refused.
    bool knownSwitches(Property &property, const velnor_property &request, const char *what)
    {
        // The callers run this before they change anything, so one unknown name refuses the whole
        // write and no item is left half applied.
        for (int i = 0; i < request.count; ++i)
            if (!property.item(request.items[i].name)) {
                refuse(property, std::string("Unknown ") + what + " " + request.items[i].name);
                return false;
            }
        return true;
    }

    // Items are applied in the order of the request, so if an outlet is named twice, the last
    // value holds. The currents follow at the next measurement.
    void switchOutlets(const velnor_property &request)
    {
        if (!knownSwitches(outlets_, request, "outlet"))
            return;
        for (int i = 0; i < request.count; ++i) {
            const char *item = request.items[i].name;
            const bool on = request.items[i].sw.value;
            outlets_.setOn(item, on);
            const size_t index = outletIndex(item);
            // Switching on is what clears a trip. If outlet 3 has tripped, writing off leaves
            // tripped_[2] set and the light at alert; writing on clears it and the light turns ok.
            if (on)
                tripped_[index] = false;
            outletLights_.setLight(item, on                ? VELNOR_STATE_OK
                                         : tripped_[index] ? VELNOR_STATE_ALERT
                                                           : VELNOR_STATE_IDLE);
        }
        // The switch property turns ok after an accepted write even if another outlet is still
        // tripped; showOutletLights() keeps that alert on the lights.
        outlets_.setState(VELNOR_STATE_OK);
        update(outlets_);
        showOutletLights();
    }

    void switchUsb(const velnor_property &request)
    {
        if (!knownSwitches(usb_, request, "port"))
            return;
        for (int i = 0; i < request.count; ++i) {
            usb_.setOn(request.items[i].name, request.items[i].sw.value);
            usbLights_.setLight(request.items[i].name, request.items[i].sw.value ? VELNOR_STATE_OK : VELNOR_STATE_IDLE);
        }
        usb_.setState(VELNOR_STATE_OK);
        update(usb_);
        update(usbLights_);
    }

    // Works in two passes: the first checks each item and changes nothing, the second stores the
    // names. A bad name at the end of a request therefore leaves the earlier ones unchanged too.
    void rename(const velnor_property &request)
    {
        for (int i = 0; i < request.count; ++i) {
            const char *item = request.items[i].name;
            std::string name;
            requestedText(request, item, name);
            if (!names_.item(item)) {
                refuse(names_, std::string("Unknown outlet ") + item);
                return;
            }
            // The limit counts bytes, not characters, and leaves one for the terminating zero, so
            // the snprintf() below does not cut a name short. In UTF-8 a character such as "°"
            // takes two bytes.
            if (name.empty() || name.size() >= VELNOR_VALUE_SIZE) {
                refuse(names_, std::string("The name of ") + item + " must have 1 to " +
                                       std::to_string(VELNOR_VALUE_SIZE - 1) + " bytes");
                return;
            }
        }
        bool renamed = false;
        for (int i = 0; i < request.count; ++i) {
            const char *item = request.items[i].name;
            std::string name;
            requestedText(request, item, name);
            // The comparison has to come before setText(), or the old name would be gone and no
            // change would be noticed.
            renamed = renamed || names_.text(item) != name;
            names_.setText(item, name);
            for (Property *property : {&outlets_, &outletCurrents_, &outletLights_})
                std::snprintf(property->item(item)->label, VELNOR_VALUE_SIZE, "%s", name.c_str());
        }
        names_.setState(VELNOR_STATE_OK);
        update(names_);
        // Writing the same names again updates names_ but does not define the outlet properties
        // anew. The item labels of names_ itself are not touched, so they keep the names from
        // kOutlets.
        if (renamed)
            for (Property *property : {&outlets_, &outletCurrents_, &outletLights_})
                relabel(*property);
    }

    // An unknown item gives 0, the same as the first outlet, so callers must check the name
    // beforehand, as switchOutlets() does.
    static size_t outletIndex(const char *item)
    {
        for (size_t i = 0; i < kOutlets.size(); ++i)
            if (std::string_view(kOutlets[i].item) == item)
                return i;
        return 0;
    }

    void showOutletLights()
    {
        bool anyTripped = false;
        for (bool tripped : tripped_)
            anyTripped = anyTripped || tripped;
        // One tripped outlet is enough for an alert: with outlets 2 and 5 tripped, switching 2 on
        // again leaves the property at alert because of 5.
        outletLights_.setState(anyTripped ? VELNOR_STATE_ALERT : VELNOR_STATE_OK);
        update(outletLights_);
    }

    // Readings are fresh, ok whatever a refused write left them in.
    void readSensors()
    {
        info_.setState(VELNOR_STATE_OK);
        const double air = weather_.value("TEMPERATURE");
        const double humidity = weather_.value("HUMIDITY");
        info_.setValue("TEMPERATURE", air);
        info_.setValue("HUMIDITY", humidity);
        info_.setValue("DEW_POINT", dew::dewPointC(air, humidity));
    }

    // Outlets that are off count with their leakage, and power uses the sagged voltage. At 3.5 A
    // in all, the voltage is 12.4 - 0.175 = 12.225 V and the power about 42.8 W. Sending info_ is
    // left to the caller.
    void readTotals()
    {
        double amperes = 0;
        for (const Outlet &outlet : kOutlets)
            amperes += outletCurrents_.value(outlet.item);
        amperes += heaterAmperes();
        const double volts = kNominalVolts - kSagVoltsPerAmpere * amperes;
        info_.setValue("VOLTAGE", volts);
        info_.setValue("CURRENT", amperes);
        info_.setValue("POWER", volts * amperes);
    }

    // One measurement of every outlet; sent (`send`), an overload named in "OVERCURRENT" trips its
    // outlet first.
    void measure(bool send)
    {
        const int overloaded = int(faultValue("OVERCURRENT"));
        // An overload named for an outlet that is off stays pending until a measurement finds it
        // on. Tripping before the loop makes the outlet read leakage in this same measurement, not
        // its load.
        if (send && overloaded >= 1 && overloaded <= int(kOutlets.size()) &&
            outlets_.isOn(kOutlets[overloaded - 1].item))
            trip(size_t(overloaded - 1));
        for (const Outlet &outlet : kOutlets) {
            // unit_ gives 0 up to 1, which 2 * u - 1 stretches to -1 up to 1. For the 2.5 A outlet
            // a draw of 0.75 gives 2.5 * 1.015 = 2.5375 A, and the range is 2.425 to 2.575 A.
            const double reading = outlets_.isOn(outlet.item)
                                           ? outlet.loadAmperes * (1 + kLoadNoise * (2 * unit_(random_) - 1))
                                           : kLeakAmperes * unit_(random_);
            outletCurrents_.setValue(outlet.item, reading);
        }
        outletCurrents_.setState(VELNOR_STATE_OK);
        for (const Band &band : bands_)
            heaterCurrents_.setValue(band.item, heaters_.value(band.item) * dew::kAmperesPerPercent);
        readSensors();
        // Must follow the loop over the outlets, since it sums the values just stored in
        // outletCurrents_.
        readTotals();
        if (send) {
            update(outletCurrents_);
            update(info_);
        }
    }

    void trip(size_t index)
    {
        const Outlet &outlet = kOutlets[index];
        // The fault is used up by one trip; if it stayed set, the outlet would trip again at the
        // next measurement after a client switched it on.
        clearFault("OVERCURRENT");
        tripped_[index] = true;
        outlets_.setOn(outlet.item, false);
        outletLights_.setLight(outlet.item, VELNOR_STATE_ALERT);
        outlets_.setState(VELNOR_STATE_ALERT);
        outletLights_.setState(VELNOR_STATE_ALERT);
        // The number counts from 1, as the fault does, and the name is the client's current one
        // from names_.
        const std::string text = std::string("Overcurrent on outlet ") + std::to_string(index + 1) + " (" +
                                 names_.text(outlet.item) + "): switched off";
        update(outlets_, text.c_str());
        update(outletLights_);
    }

    void measureTick()
    {
        // A tick that finds the device disconnected neither measures nor starts the timer again,
        // which ends the chain; onConnect() begins a new one.
        if (!connected())
            return;
        measure(true);
        measureTimer_.start(kMeasureSeconds, [this] { measureTick(); });
    }

    // Must be declared before measureTimer_: members are initialised in the order of declaration,
    // and the timer's initialiser reads this reference.
    Scheduler &scheduler_;
    Property outlets_, outletCurrents_, outletLights_, names_;
    Property usb_, usbLights_, info_, weather_;
    // Indexed like kOutlets and all false at first; set in trip() and cleared when a client
    // switches the outlet on.
    std::array<bool, kOutlets.size()> tripped_{};
    // The fixed seed makes the noise repeat from run to run. Each measurement draws one number per
    // outlet, so an extra draw would shift the readings that follow.
    std::mt19937 random_{26};
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    // Declared last and so destroyed first, before the properties and random generator that its
    // callback uses.
    Timer measureTimer_{scheduler_, lock_};
};

velnor_result powerBoxSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<PowerBox>>(action);
}

} // namespace

} // namespace velnor::devices

// Stands outside the namespaces, hence the qualified name; the function in the unnamed namespace
// can still be reached because this is the same source file.
VELNOR_DRIVER_MODULE(velnor::devices::powerBoxSimulatorMain)

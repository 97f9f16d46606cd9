// velnor_dewheater_simulator: "Dew Heater Simulator", a four-channel dew heater controller with
// its own air sensor.
//
// "AUX_HEATER_OUTLET" (percent, "Main", "Guide", "Finder", "Eyepiece") drives the heater bands;
// each draws 0.02 A per percent ("AUX_HEATER_OUTLET_CURRENT") and its light is ok while it heats,
// idle at 0. "AUX_WEATHER" reads the air ("SIMULATOR_WEATHER" sets it) with its dew point (Magnus
// formula). Every 5 s each optic moves toward its balance: 1–3 °C below the air by radiation,
// warmer with heater power. With "AUX_DEW_CONTROL" "AUTOMATIC" the controller sets each heater
// from its optic's temperature at that pace (DewModel.h), and a heater write is refused with
// "automatic dew control is on". "AUX_INFO" gives the supply voltage and the total current.
// "SIMULATOR_OPTICS" (read-only) shows the optics' temperatures that the controller works from.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/dewheater_simulator/DewModel.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>

namespace velnor::devices {

namespace {

constexpr double kSupplyVolts = 12.4;
constexpr double kSupplySagVoltsPerAmpere = 0.05;

struct Band
{
    const char *item;
    const char *label;
    double coolingC; // how far radiation leaves its optic below the air
};
constexpr std::array<Band, 4> kBands = {{{"OUTLET_1", "Main", 2.0},
                                         {"OUTLET_2", "Guide", 2.5},
                                         {"OUTLET_3", "Finder", 3.0},
                                         {"OUTLET_4", "Eyepiece", 1.0}}};

class DewHeater final : public Device
{
public:
    DewHeater(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Dew Heater Simulator", kAuxInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        std::vector<NumberItem> powers, currents, optics;
        std::vector<LightItem> lights;
        for (const Band &band : kBands) {
            optics.push_back({band.item, band.label, "%.2f", -80, 80, 0, 0});
            powers.push_back({band.item, band.label, "%.0f", 0, 100, 1, 0});
            currents.push_back({band.item, band.label, "%.2f", 0, 5, 0, 0});
            lights.push_back({band.item, band.label, VELNOR_STATE_IDLE});
        }
        heaters_ =
                Property::numbers(device, "AUX_HEATER_OUTLET", "Heaters", "Heater power (%)", VELNOR_PERM_RW, powers);
        currents_ = Property::numbers(device, "AUX_HEATER_OUTLET_CURRENT", "Heaters", "Heater current (A)",
                                      VELNOR_PERM_RO, currents);
        lights_ = Property::lights(device, "AUX_HEATER_OUTLET_STATE", "Heaters", "Heater state", lights);
        control_ = Property::switches(device, "AUX_DEW_CONTROL", "Heaters", "Dew control", VELNOR_PERM_RW,
                                      VELNOR_RULE_ONE_OF_MANY,
                                      {{"AUTOMATIC", "Automatic", false}, {"MANUAL", "Manual", true}});
        weather_ = Property::numbers(device, "AUX_WEATHER", "Weather", "Air", VELNOR_PERM_RO,
                                     {{"TEMPERATURE", "Temperature (°C)", "%.1f", -50, 60, 0, 0},
                                      {"HUMIDITY", "Humidity (%)", "%.0f", 0, 100, 0, 0},
                                      {"DEW_POINT", "Dew point (°C)", "%.1f", -80, 60, 0, 0}});
        info_ = Property::numbers(device, "AUX_INFO", "Info", "Supply", VELNOR_PERM_RO,
                                  {{"VOLTAGE", "Voltage (V)", "%.2f", 0, 30, 0, kSupplyVolts},
                                   {"CURRENT", "Current (A)", "%.2f", 0, 20, 0, 0}});
        air_ = Property::numbers(device, "SIMULATOR_WEATHER", "Simulation", "Air at the telescope", VELNOR_PERM_RW,
                                 {{"TEMPERATURE", "Temperature (°C)", "%.1f", -40, 50, 0, 8},
                                  {"HUMIDITY", "Humidity (%)", "%.0f", 0, 100, 0, 70}});
        optics_ = Property::numbers(device, "SIMULATOR_OPTICS", "Simulation", "Optics temperature (°C)", VELNOR_PERM_RO,
                                    optics);
        for (Property *property : {&heaters_, &currents_, &lights_, &control_, &weather_, &info_, &optics_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        air_.setState(VELNOR_STATE_OK);
        addAlwaysProperty(air_);
        addFaults();
        for (size_t i = 0; i < kBands.size(); ++i)
            opticsC_[i] = air_.value("TEMPERATURE") - kBands[i].coolingC;
    }

protected:
    void onConnect() override
    {
        readAir();
        readHeaters();
        readOptics();
        controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
    }

    void onDisconnect() override { controlTimer_.cancel(); }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &heaters_) {
            setHeaters(request);
        } else if (&property == &control_) {
            if (!acceptChoice(control_, request) || !control_.isOn("AUTOMATIC"))
                return;
            // The controller takes over at once, and then every period.
            applyController();
            controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
        } else if (&property == &air_) {
            if (acceptNumbers(air_, request) && connected()) {
                readAir();
                update(weather_);
            }
        }
    }

private:
    void setHeaters(const velnor_property &request)
    {
        if (control_.isOn("AUTOMATIC")) {
            refuse(heaters_, "automatic dew control is on");
            return;
        }
        if (const std::optional<std::string> refusal = numbersRefusal(heaters_, request)) {
            refuse(heaters_, *refusal);
            return;
        }
        for (int i = 0; i < request.count; ++i)
            heaters_.setValue(request.items[i].name, std::round(request.items[i].number.value));
        heaters_.setState(VELNOR_STATE_OK);
        update(heaters_);
        showHeaters();
    }

    void readAir()
    {
        const double air = air_.value("TEMPERATURE");
        const double humidity = air_.value("HUMIDITY");
        weather_.setState(VELNOR_STATE_OK);
        weather_.setValue("TEMPERATURE", air);
        weather_.setValue("HUMIDITY", humidity);
        weather_.setValue("DEW_POINT", dew::dewPointC(air, humidity));
    }

    void readOptics()
    {
        for (size_t i = 0; i < kBands.size(); ++i)
            optics_.setValue(kBands[i].item, opticsC_[i]);
    }

    // Currents, lights and the supply from the heaters' powers.
    void readHeaters()
    {
        double amperes = 0;
        for (const Band &band : kBands) {
            const double power = heaters_.value(band.item);
            currents_.setValue(band.item, power * dew::kAmperesPerPercent);
            lights_.setLight(band.item, power > 0 ? VELNOR_STATE_OK : VELNOR_STATE_IDLE);
            amperes += currents_.value(band.item);
        }
        // Readings are fresh, ok whatever a refused write left them in.
        for (Property *property : {&currents_, &lights_, &info_})
            property->setState(VELNOR_STATE_OK);
        info_.setValue("VOLTAGE", kSupplyVolts - kSupplySagVoltsPerAmpere * amperes);
        info_.setValue("CURRENT", amperes);
    }

    void showHeaters()
    {
        readHeaters();
        update(currents_);
        update(lights_);
        update(info_);
    }

    // The controller sets every heater from its optic's temperature; sent when something changed.
    void applyController()
    {
        const double dewPoint = dew::dewPointC(air_.value("TEMPERATURE"), air_.value("HUMIDITY"));
        bool changed = false;
        for (size_t i = 0; i < kBands.size(); ++i) {
            const double power = dew::automaticPowerPercent(dewPoint, opticsC_[i]);
            changed = changed || power != heaters_.value(kBands[i].item);
            heaters_.setValue(kBands[i].item, power);
        }
        if (!changed)
            return;
        heaters_.setState(VELNOR_STATE_OK);
        update(heaters_);
        showHeaters();
    }

    // One period: the optics move toward their balance, and under automatic control the heaters
    // follow them.
    void controlTick()
    {
        if (!connected())
            return;
        for (size_t i = 0; i < kBands.size(); ++i)
            opticsC_[i] = dew::opticsAfterPeriodC(opticsC_[i], air_.value("TEMPERATURE"), kBands[i].coolingC,
                                                  heaters_.value(kBands[i].item));
        readOptics();
        update(optics_);
        if (control_.isOn("AUTOMATIC"))
            applyController();
        controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
    }

    Scheduler &scheduler_;
    Property heaters_, currents_, lights_, control_, weather_, info_, air_, optics_;
    std::array<double, kBands.size()> opticsC_{};
    Timer controlTimer_{scheduler_, lock_};
};

velnor_result dewHeaterSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<DewHeater>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::dewHeaterSimulatorMain)

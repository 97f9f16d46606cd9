// velnor_dewheater_simulator: "Dew Heater Simulator", a four-channel dew heater controller with
// its own air sensor.
//
// "AUX_HEATER_OUTLET" (percent, "Main", "Guide", "Finder", "Eyepiece") drives the heater bands;
// each draws 0.02 A per percent ("AUX_HEATER_OUTLET_CURRENT") and its light is ok while it heats,
// idle at 0. "AUX_WEATHER" reads the air ("SIMULATOR_WEATHER" sets it) with its dew point (Magnus
// formula). Every 5 s each optic moves toward its balance: 1–3 °C below the air by radiation,
// warmer with heater power. With "AUX_DEW_CONTROL" "AUTOMATIC" the controller sets each heater
// from its optic's temperature at that pace (DewModel.h, DewHeaterDevice.h), and a heater write is
// refused with "automatic dew control is on". "AUX_INFO" gives the supply voltage and the total current.
// "SIMULATOR_OPTICS" (read-only) shows the optics' temperatures that the controller works from.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/dewheater_simulator/DewHeaterDevice.h"
#include "modules/drivers/dewheater_simulator/DewModel.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <string>

namespace velnor::devices {

namespace {

constexpr double kSupplyVolts = 12.4;
constexpr double kSupplySagVoltsPerAmpere = 0.05;

class DewHeater final : public DewHeaterDevice
{
public:
    DewHeater(std::mutex &lock, Scheduler &scheduler)
        : DewHeaterDevice(lock, scheduler, "Dew Heater Simulator", kAuxInterface, "Heaters",
                          {{"OUTLET_1", "Main", 2.0},
                           {"OUTLET_2", "Guide", 2.5},
                           {"OUTLET_3", "Finder", 3.0},
                           {"OUTLET_4", "Eyepiece", 1.0}})
    {
        const std::string device = name();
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
        for (Property *property :
             {&heaters_, &heaterCurrents_, &heaterLights_, &dewControl_, &weather_, &info_, &optics_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        air_.setState(VELNOR_STATE_OK);
        addAlwaysProperty(air_);
        addFaults();
        settleOptics();
    }

protected:
    void onConnect() override
    {
        readAir();
        readHeaterCurrents();
        readSupply();
        startDewControl();
    }

    void onDisconnect() override { stopDewControl(); }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (changeHeating(property, request))
            return;
        if (&property == &air_ && acceptNumbers(air_, request) && connected()) {
            readAir();
            update(weather_);
        }
    }

    double airTemperatureC() const override { return air_.value("TEMPERATURE"); }
    double airHumidityPercent() const override { return air_.value("HUMIDITY"); }

    void heatersChanged() override
    {
        readSupply();
        update(info_);
    }

private:
    void readAir()
    {
        const double air = air_.value("TEMPERATURE");
        const double humidity = air_.value("HUMIDITY");
        weather_.setState(VELNOR_STATE_OK);
        weather_.setValue("TEMPERATURE", air);
        weather_.setValue("HUMIDITY", humidity);
        weather_.setValue("DEW_POINT", dew::dewPointC(air, humidity));
    }

    // The supply from the heaters' currents, ok whatever a refused write left it in.
    void readSupply()
    {
        const double amperes = heaterAmperes();
        info_.setState(VELNOR_STATE_OK);
        info_.setValue("VOLTAGE", kSupplyVolts - kSupplySagVoltsPerAmpere * amperes);
        info_.setValue("CURRENT", amperes);
    }

    Property weather_, info_, air_;
};

velnor_result dewHeaterSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<DewHeater>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::dewHeaterSimulatorMain)

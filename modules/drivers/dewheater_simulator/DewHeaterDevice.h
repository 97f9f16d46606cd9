#pragma once

// A simulated device with dew heater bands, as the dew heater and the power box have them:
// "AUX_HEATER_OUTLET" (percent), "AUX_HEATER_OUTLET_CURRENT" (0.02 A per percent),
// "AUX_HEATER_OUTLET_STATE" (ok while heating, idle at 0), "AUX_DEW_CONTROL" ("AUTOMATIC",
// "MANUAL") and "SIMULATOR_OPTICS" (read-only: the optics' temperatures). Every 5 s each optic moves
// toward its balance in the air the subclass reports; under automatic control the heaters follow
// the rule of DewModel.h, and a heater write is refused with "automatic dew control is on".
// Header only, like DewModel.h, so each module has its own copy.

#include "modules/common/Scheduler.h"
#include "modules/drivers/dewheater_simulator/DewModel.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velnor::devices {

class DewHeaterDevice : public Device
{
public:
    struct Band
    {
        const char *item;
        const char *label;
        double coolingC; // how far radiation leaves its optic below the air
    };

protected:
    // The properties are made here; the subclass adds them (`addProperty`) in its own order.
    DewHeaterDevice(std::mutex &lock, Scheduler &scheduler, std::string name, int interfaces, const char *group,
                    std::vector<Band> bands)
        : Device(lock, scheduler, std::move(name), interfaces)
        , bands_(std::move(bands))
        , opticsC_(bands_.size(), 0.0)
        , controlTimer_(scheduler, lock)
    {
        const std::string device = this->name();
        std::vector<NumberItem> powers, currents, optics;
        std::vector<LightItem> lights;
        for (const Band &band : bands_) {
            optics.push_back({band.item, band.label, "%.2f", -80, 80, 0, 0});
            powers.push_back({band.item, band.label, "%.0f", 0, 100, 1, 0});
            currents.push_back({band.item, band.label, "%.2f", 0, 5, 0, 0});
            lights.push_back({band.item, band.label, VELNOR_STATE_IDLE});
        }
        heaters_ = Property::numbers(device, "AUX_HEATER_OUTLET", group, "Heater power (%)", VELNOR_PERM_RW, powers);
        heaterCurrents_ = Property::numbers(device, "AUX_HEATER_OUTLET_CURRENT", group, "Heater current (A)",
                                            VELNOR_PERM_RO, currents);
        heaterLights_ = Property::lights(device, "AUX_HEATER_OUTLET_STATE", group, "Heater state", lights);
        dewControl_ = Property::switches(device, "AUX_DEW_CONTROL", group, "Dew control", VELNOR_PERM_RW,
                                         VELNOR_RULE_ONE_OF_MANY,
                                         {{"AUTOMATIC", "Automatic", false}, {"MANUAL", "Manual", true}});
        optics_ = Property::numbers(device, "SIMULATOR_OPTICS", "Simulation", "Optics temperature (°C)", VELNOR_PERM_RO,
                                    optics);
    }

    // The air at the optics.
    virtual double airTemperatureC() const = 0;
    virtual double airHumidityPercent() const = 0;
    // After the heaters' powers changed and their currents and lights were sent: the subclass's
    // totals.
    virtual void heatersChanged() = 0;

    // Each optic where radiation alone leaves it.
    void settleOptics()
    {
        for (size_t i = 0; i < bands_.size(); ++i)
            opticsC_[i] = airTemperatureC() - bands_[i].coolingC;
    }

    void startDewControl()
    {
        readOptics();
        controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
    }

    void stopDewControl() { controlTimer_.cancel(); }

    // A write of "AUX_HEATER_OUTLET" (true) or "AUX_DEW_CONTROL" (true), answered; false for others.
    bool changeHeating(Property &property, const velnor_property &request)
    {
        if (&property == &heaters_) {
            setHeaters(request);
            return true;
        }
        if (&property != &dewControl_)
            return false;
        if (acceptChoice(dewControl_, request) && dewControl_.isOn("AUTOMATIC")) {
            // The controller takes over at once, and then every period.
            applyController();
            controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
        }
        return true;
    }

    // Currents and lights from the heaters' powers, ok whatever a refused write left them in.
    void readHeaterCurrents()
    {
        for (const Band &band : bands_) {
            const double power = heaters_.value(band.item);
            heaterCurrents_.setValue(band.item, power * dew::kAmperesPerPercent);
            heaterLights_.setLight(band.item, power > 0 ? VELNOR_STATE_OK : VELNOR_STATE_IDLE);
        }
        heaterCurrents_.setState(VELNOR_STATE_OK);
        heaterLights_.setState(VELNOR_STATE_OK);
    }

    double heaterAmperes() const
    {
        double amperes = 0;
        for (const Band &band : bands_)
            amperes += heaterCurrents_.value(band.item);
        return amperes;
    }

    std::vector<Band> bands_;
    Property heaters_, heaterCurrents_, heaterLights_, dewControl_, optics_;

private:
    void setHeaters(const velnor_property &request)
    {
        if (dewControl_.isOn("AUTOMATIC")) {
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

    void showHeaters()
    {
        readHeaterCurrents();
        update(heaterCurrents_);
        update(heaterLights_);
        heatersChanged();
    }

    void readOptics()
    {
        for (size_t i = 0; i < bands_.size(); ++i)
            optics_.setValue(bands_[i].item, opticsC_[i]);
    }

    // The controller sets every heater from its optic's temperature; sent when something changed.
    void applyController()
    {
        const double dewPoint = dew::dewPointC(airTemperatureC(), airHumidityPercent());
        bool changed = false;
        for (size_t i = 0; i < bands_.size(); ++i) {
            const double power = dew::automaticPowerPercent(dewPoint, opticsC_[i]);
            changed = changed || power != heaters_.value(bands_[i].item);
            heaters_.setValue(bands_[i].item, power);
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
        for (size_t i = 0; i < bands_.size(); ++i)
            opticsC_[i] = dew::opticsAfterPeriodC(opticsC_[i], airTemperatureC(), bands_[i].coolingC,
                                                  heaters_.value(bands_[i].item));
        readOptics();
        update(optics_);
        if (dewControl_.isOn("AUTOMATIC"))
            applyController();
        controlTimer_.start(dew::kControlSeconds, [this] { controlTick(); });
    }

    std::vector<double> opticsC_;
    Timer controlTimer_;
};

} // namespace velnor::devices

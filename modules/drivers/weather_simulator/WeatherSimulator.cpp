// velnor_weather_simulator: "Weather Station Simulator", a station on a site where the air cools
// through the night toward its dew point and warms again by day.
//
// "AUX_WEATHER" (numbers, read-only): "TEMPERATURE" °C, "HUMIDITY" %, "DEW_POINT" °C, "PRESSURE"
// hPa, "WIND_SPEED" and "WIND_GUST" m/s, "RAIN" mm/h, "SKY_TEMPERATURE" °C, "SKY_QUALITY"
// mag/arcsec², "CLOUD_COVER" %, sent every kTickSeconds. Each reading covers kHoursPerTick of
// the station's day, which begins at dusk: for kNightHours the temperature falls toward a floor
// below the evening's dew point, and where it meets the dew point dew forms and the dew point
// falls with it; by day both recover. The humidity follows from temperature and dew point by the
// Magnus formula, so the dew point never lies above the temperature. The wind wanders and gusts,
// the clouds come and go, the sky is some 25 °C colder than the air when clear and nearly as warm
// when overcast, and the sky is dark at night, darker when clear.
// "SIMULATOR_SPEED" "FACTOR" (1 to 100) divides the time between readings, so that a test runs
// a night in seconds; each reading still covers kHoursPerTick.
// "SIMULATOR_WEATHER" (numbers, always defined, group "Simulation", the items of "AUX_WEATHER"):
// a written value holds that reading there ("SIMULATOR_WEATHER_HELD", switches, any of many, the
// same items, shows which; switched off the reading is the station's own again, switched on it
// holds the "SIMULATOR_WEATHER" value). NaN and infinities are taken too, and sent as they are,
// for clients that must show a reading that is not a number; they leave the station's own
// values to what depends on them. The readings that depend on others follow what is held: a held
// temperature below the dew point brings the dew point down to it; a held dew point above the
// station's temperature warms the air to it; a held humidity sets the dew point. Holding the
// humidity releases a held dew point and the other way round, and a held dew point above a held
// temperature is refused.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"
#include "modules/drivers/simulation/Random.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::devices {

namespace {

constexpr double kTickSeconds = 2;
constexpr double kHoursPerTick = 2.0 / 60; // the station's day runs 60 times faster than ours
constexpr double kDayHours = 24;
constexpr double kNightHours = 12;
constexpr double kNightCoolingHours = 4; // time constant of the night's cooling
constexpr double kDayWarmingHours = 3;
constexpr double kDryingHours = 6;        // the dew point's recovery by day
constexpr double kNightFloorBelowDew = 3; // how far below the evening's dew point the air would cool
constexpr double kDayTemperature = 18;
constexpr double kDayDewPoint = 8;
constexpr double kClearSkyDepression = 25; // °C the clear sky is colder than the air
constexpr double kOvercastSkyDepression = 3;
constexpr double kDarkSky = 21.3; // mag/arcsec², clear and moonless
constexpr double kCloudBrightening = 3;
constexpr double kDaylightSky = 4;

// Magnus formula over water (Sonntag's constants).
constexpr double kMagnusA = 17.62;
constexpr double kMagnusB = 243.12;

double relativeHumidity(double temperature, double dewPoint)
{
    return 100 *
           std::exp(kMagnusA * dewPoint / (kMagnusB + dewPoint) - kMagnusA * temperature / (kMagnusB + temperature));
}

double dewPointOf(double temperature, double humidity)
{
    const double gamma = std::log(humidity / 100) + kMagnusA * temperature / (kMagnusB + temperature);
    return kMagnusB * gamma / (kMagnusA - gamma);
}

struct Reading
{
    const char *name;
    const char *label;
    const char *format;
    double min, max;
};

constexpr Reading kReadings[] = {{"TEMPERATURE", "Temperature (°C)", "%.1f", -50, 60},
                                 {"HUMIDITY", "Humidity (%)", "%.0f", 0, 100},
                                 {"DEW_POINT", "Dew point (°C)", "%.1f", -80, 60},
                                 {"PRESSURE", "Pressure (hPa)", "%.1f", 800, 1100},
                                 {"WIND_SPEED", "Wind speed (m/s)", "%.1f", 0, 60},
                                 {"WIND_GUST", "Wind gust (m/s)", "%.1f", 0, 80},
                                 {"RAIN", "Rain (mm/h)", "%.1f", 0, 200},
                                 {"SKY_TEMPERATURE", "Sky temperature (°C)", "%.1f", -100, 60},
                                 {"SKY_QUALITY", "Sky quality (mag/arcsec²)", "%.2f", 0, 25},
                                 {"CLOUD_COVER", "Cloud cover (%)", "%.0f", 0, 100}};

class WeatherStation final : public Device
{
public:
    WeatherStation(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Weather Station Simulator", kWeatherInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        std::vector<NumberItem> readings, forced;
        std::vector<SwitchItem> held;
        for (const Reading &r : kReadings) {
            readings.push_back({r.name, r.label, r.format, r.min, r.max, 0, 0});
            // A held humidity sets the dew point: 0 % would have none.
            forced.push_back(
                    {r.name, r.label, r.format, std::string_view(r.name) == "HUMIDITY" ? 1 : r.min, r.max, 0, 0});
            held.push_back({r.name, r.label, false});
        }
        weather_ = Property::numbers(device, "AUX_WEATHER", "Main", "Weather", VELNOR_PERM_RO, readings);
        forced_ = Property::numbers(device, "SIMULATOR_WEATHER", "Simulation", "Readings held", VELNOR_PERM_RW, forced);
        held_ = Property::switches(device, "SIMULATOR_WEATHER_HELD", "Simulation", "Hold readings", VELNOR_PERM_RW,
                                   VELNOR_RULE_ANY_OF_MANY, held);
        weather_.setState(VELNOR_STATE_OK);
        addProperty(weather_);
        // Nothing is held to start with; the values to hold are the first readings.
        publish(false);
        for (const Reading &r : kReadings)
            forced_.setValue(r.name, std::clamp(weather_.value(r.name), forced_.item(r.name)->number.min, r.max));
        for (Property *property : {&forced_, &held_}) {
            property->setState(VELNOR_STATE_OK);
            addAlwaysProperty(*property);
        }
        addSpeed();
        addFaults();
    }

protected:
    void onConnect() override
    {
        publish(false);
        tickTimer_.start(mechanicalSeconds(kTickSeconds), [this] { tick(); });
    }

    void onDisconnect() override { tickTimer_.cancel(); }

    void onSpeedChange(double) override
    {
        if (connected())
            tickTimer_.start(mechanicalSeconds(kTickSeconds), [this] { tick(); });
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &forced_)
            changeForced(request);
        else if (&property == &held_)
            changeHeld(request);
    }

private:
    bool isHeld(const char *reading) const { return held_.isOn(reading); }
    // Held at a number: it takes part in what depends on it.
    bool heldAt(const char *reading) const { return isHeld(reading) && std::isfinite(forced_.value(reading)); }

    // Why holding these readings at these values cannot be; nothing when it can.
    std::optional<std::string> inconsistency(bool holdTemperature, double temperature, bool holdDewPoint,
                                             double dewPoint) const
    {
        if (holdTemperature && holdDewPoint && std::isfinite(temperature) && std::isfinite(dewPoint) &&
            dewPoint > temperature) {
            char text[128];
            std::snprintf(text, sizeof text, "The dew point (%g °C) cannot lie above the temperature (%g °C)", dewPoint,
                          temperature);
            return std::string(text);
        }
        return std::nullopt;
    }

    void changeForced(const velnor_property &request)
    {
        double temperature = forced_.value("TEMPERATURE");
        double dewPoint = forced_.value("DEW_POINT");
        bool holdTemperature = isHeld("TEMPERATURE"), holdDewPoint = isHeld("DEW_POINT");
        bool setsHumidity = false, setsDewPoint = false;
        for (int i = 0; i < request.count; ++i) {
            const std::string reading = request.items[i].name;
            const velnor_item *item = forced_.item(reading.c_str());
            const double value = request.items[i].number.value;
            if (!item) {
                refuse(forced_, "Unknown reading " + reading);
                return;
            }
            if (std::isfinite(value) && !(value >= item->number.min && value <= item->number.max)) {
                char text[VELNOR_VALUE_SIZE + 64];
                std::snprintf(text, sizeof text, "%s must lie between %g and %g", item->label, item->number.min,
                              item->number.max);
                refuse(forced_, text);
                return;
            }
            if (reading == "TEMPERATURE") {
                holdTemperature = true;
                temperature = value;
            } else if (reading == "DEW_POINT") {
                holdDewPoint = true;
                setsDewPoint = true;
                dewPoint = value;
            } else if (reading == "HUMIDITY") {
                setsHumidity = true;
            }
        }
        if (setsHumidity && setsDewPoint) {
            refuse(forced_, "Hold either the humidity or the dew point, not both");
            return;
        }
        if (setsHumidity)
            holdDewPoint = false;
        if (const std::optional<std::string> refusal =
                    inconsistency(holdTemperature, temperature, holdDewPoint, dewPoint)) {
            refuse(forced_, *refusal);
            return;
        }
        for (int i = 0; i < request.count; ++i) {
            forced_.setValue(request.items[i].name, request.items[i].number.value);
            held_.setOn(request.items[i].name, true);
            releasePartner(request.items[i].name);
        }
        forced_.setState(VELNOR_STATE_OK);
        update(forced_);
        held_.setState(VELNOR_STATE_OK);
        update(held_);
        publish(true);
    }

    void changeHeld(const velnor_property &request)
    {
        bool holdTemperature = isHeld("TEMPERATURE"), holdDewPoint = isHeld("DEW_POINT");
        for (int i = 0; i < request.count; ++i) {
            const std::string reading = request.items[i].name;
            if (!held_.item(reading.c_str())) {
                refuse(held_, "Unknown reading " + reading);
                return;
            }
            const bool on = request.items[i].sw.value;
            if (reading == "TEMPERATURE")
                holdTemperature = on;
            else if (reading == "DEW_POINT")
                holdDewPoint = on;
            else if (reading == "HUMIDITY" && on)
                holdDewPoint = false;
        }
        if (const std::optional<std::string> refusal = inconsistency(holdTemperature, forced_.value("TEMPERATURE"),
                                                                     holdDewPoint, forced_.value("DEW_POINT"))) {
            refuse(held_, *refusal);
            return;
        }
        for (int i = 0; i < request.count; ++i) {
            held_.setOn(request.items[i].name, request.items[i].sw.value);
            if (request.items[i].sw.value)
                releasePartner(request.items[i].name);
        }
        held_.setState(VELNOR_STATE_OK);
        update(held_);
        publish(true);
    }

    // Humidity and dew point say the same thing at a given temperature: holding one lets the
    // other go.
    void releasePartner(const std::string &reading)
    {
        if (reading == "HUMIDITY")
            held_.setOn("DEW_POINT", false);
        else if (reading == "DEW_POINT")
            held_.setOn("HUMIDITY", false);
    }

    void tick()
    {
        if (!connected())
            return;
        advance(kHoursPerTick);
        publish(true);
        tickTimer_.start(mechanicalSeconds(kTickSeconds), [this] { tick(); });
    }

    bool isNight() const { return clock_ < kNightHours; }

    // The station's own weather, `hours` on.
    void advance(double hours)
    {
        clock_ += hours;
        if (clock_ >= kDayHours) {
            clock_ -= kDayHours;
            floor_ = dewPoint_ - kNightFloorBelowDew;
        }
        if (isNight()) {
            temperature_ += (floor_ - temperature_) * (1 - std::exp(-hours / kNightCoolingHours));
        } else {
            temperature_ += (kDayTemperature - temperature_) * (1 - std::exp(-hours / kDayWarmingHours));
            dewPoint_ += (kDayDewPoint - dewPoint_) * (1 - std::exp(-hours / kDryingHours));
        }
        dewPoint_ = std::min(dewPoint_, temperature_); // dew forms
        pressure_ = std::clamp(pressure_ + 0.05 * random_.gaussian(), 980.0, 1040.0);
        cloud_ = std::clamp(cloud_ + 1.5 * random_.gaussian(), 0.0, 100.0);
        wind_ = std::clamp(wind_ + 0.3 * random_.gaussian(), 0.0, 20.0);
        gustiness_ = random_.uniform();
    }

    // Sets "AUX_WEATHER" from the station's weather and what is held; `send` sends it.
    void publish(bool send)
    {
        double temperature = heldAt("TEMPERATURE") ? forced_.value("TEMPERATURE") : temperature_;
        double dewPoint = dewPoint_;
        if (heldAt("HUMIDITY"))
            dewPoint = dewPointOf(temperature, forced_.value("HUMIDITY"));
        else if (heldAt("DEW_POINT"))
            dewPoint = forced_.value("DEW_POINT");
        // Air that holds a dew point above its temperature is warmed to it, unless the
        // temperature is held; then the dew point comes down to it.
        if (heldAt("DEW_POINT") && !heldAt("HUMIDITY") && !heldAt("TEMPERATURE"))
            temperature = std::max(temperature, dewPoint);
        dewPoint = std::min(dewPoint, temperature);
        const double humidity =
                heldAt("HUMIDITY") ? forced_.value("HUMIDITY") : relativeHumidity(temperature, dewPoint);
        const double cloud = heldAt("CLOUD_COVER") ? forced_.value("CLOUD_COVER") : cloud_;
        const double wind = heldAt("WIND_SPEED") ? forced_.value("WIND_SPEED") : wind_;
        const double gust = wind * (1 + 0.6 * gustiness_) + 0.5 * gustiness_;
        const double sky =
                temperature - kClearSkyDepression + (kClearSkyDepression - kOvercastSkyDepression) * cloud / 100;
        const double quality = isNight() ? kDarkSky - kCloudBrightening * cloud / 100 : kDaylightSky;

        const std::pair<const char *, double> own[] = {{"TEMPERATURE", temperature},
                                                       {"HUMIDITY", humidity},
                                                       {"DEW_POINT", dewPoint},
                                                       {"PRESSURE", pressure_},
                                                       {"WIND_SPEED", wind},
                                                       {"WIND_GUST", gust},
                                                       {"RAIN", 0},
                                                       {"SKY_TEMPERATURE", sky},
                                                       {"SKY_QUALITY", quality},
                                                       {"CLOUD_COVER", cloud}};
        for (const auto &[reading, value] : own)
            weather_.setValue(reading, isHeld(reading) ? forced_.value(reading) : value);
        if (send)
            update(weather_);
    }

    Scheduler &scheduler_;
    Property weather_, forced_, held_;
    Timer tickTimer_{scheduler_, lock_};
    sim::Random random_{0x77656174ULL};
    // The station's own weather, at dusk to start with.
    double clock_ = 0; // hours since dusk
    double temperature_ = 14;
    double dewPoint_ = kDayDewPoint;
    double floor_ = kDayDewPoint - kNightFloorBelowDew;
    double pressure_ = 1013;
    double cloud_ = 10;
    double wind_ = 3;
    double gustiness_ = 0.3;
};

velnor_result weatherSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<WeatherStation>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::weatherSimulatorMain)

// velnor_gps_simulator: "GPS Receiver Simulator", a receiver that finds its fix over a few seconds
// after each connect and then gives the site and the time.
//
// "GPS_STATUS" (lights "NO_FIX", "2D_FIX", "3D_FIX"): after a connect "NO_FIX" is alert for 3 s,
// then "2D_FIX" busy for 1 s, then "3D_FIX" ok; the lights not lit are idle.
// "GEOGRAPHIC_COORDINATES" (read-only) is busy until the 3D fix, then ok with the simulated site.
// "TIME_UTC" (read-only) is updated every second. Always defined, for tests and demonstrations:
// "SIMULATOR_SITE" (the site the receiver finds) and "SIMULATOR_FIX" ("NONE", "2D", "3D"): the
// best fix the receiver may reach, so it can be held without one.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <ctime>

namespace velnor::devices {

namespace {

constexpr double kSearchSeconds = 3; // no fix
constexpr double kTwoDSeconds = 1;   // 2D fix before the 3D fix
constexpr double kClockSeconds = 1;

class Gps final : public Device
{
public:
    Gps(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "GPS Receiver Simulator", kGpsInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        status_ = Property::lights(device, "GPS_STATUS", "Main", "Fix",
                                   {{"NO_FIX", "No fix"}, {"2D_FIX", "2D fix"}, {"3D_FIX", "3D fix"}});
        site_ = Property::numbers(device, "GEOGRAPHIC_COORDINATES", "Main", "Location", VELNOR_PERM_RO,
                                  {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, 0},
                                   {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, 0},
                                   {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, 0}});
        time_ = Property::texts(device, "TIME_UTC", "Main", "UTC", VELNOR_PERM_RO,
                                {{"UTC", "UTC time", ""}, {"OFFSET", "UTC offset (h)", "0"}});
        simulatedSite_ = Property::numbers(device, "SIMULATOR_SITE", "Simulation", "Site found", VELNOR_PERM_RW,
                                           {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, 47.5},
                                            {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, 19.05},
                                            {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, 120}});
        fix_ = Property::switches(device, "SIMULATOR_FIX", "Simulation", "Best fix", VELNOR_PERM_RW,
                                  VELNOR_RULE_ONE_OF_MANY,
                                  {{"NONE", "None", false}, {"2D", "2D", false}, {"3D", "3D", true}});
        for (Property *property : {&status_, &site_, &time_})
            addProperty(*property);
        for (Property *property : {&simulatedSite_, &fix_}) {
            property->setState(VELNOR_STATE_OK);
            addAlwaysProperty(*property);
        }
        addFaults();
    }

protected:
    void onConnect() override
    {
        level_ = 0;
        showLevel(false);
        time_.setState(VELNOR_STATE_OK);
        setClock();
        fixTimer_.start(kSearchSeconds, [this] { advanceFix(); });
        clockTimer_.start(kClockSeconds, [this] { clockTick(); });
    }

    void onDisconnect() override
    {
        fixTimer_.cancel();
        clockTimer_.cancel();
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &simulatedSite_) {
            if (acceptNumbers(simulatedSite_, request) && connected() && level_ == 3)
                showLevel(true);
        } else if (&property == &fix_) {
            if (!acceptChoice(fix_, request) || !connected())
                return;
            // Lower than the fix held: lost at once; higher: the search goes on from here.
            if (level_ > best()) {
                level_ = best();
                showLevel(true);
            }
            if (level_ < best() && level_ > 0)
                fixTimer_.start(kTwoDSeconds, [this] { advanceFix(); });
            else if (level_ == 0 && best() > 0)
                fixTimer_.start(kSearchSeconds, [this] { advanceFix(); });
        }
    }

private:
    // The best fix allowed: 0 none, 2 or 3.
    int best() const { return fix_.isOn("NONE") ? 0 : fix_.isOn("2D") ? 2 : 3; }

    void advanceFix()
    {
        if (!connected() || level_ >= best())
            return;
        level_ = level_ == 0 ? 2 : 3;
        showLevel(true);
        if (level_ < best())
            fixTimer_.start(kTwoDSeconds, [this] { advanceFix(); });
    }

    // Lights and site for the fix held; `send` updates them.
    void showLevel(bool send)
    {
        status_.setLight("NO_FIX", level_ == 0 ? VELNOR_STATE_ALERT : VELNOR_STATE_IDLE);
        status_.setLight("2D_FIX", level_ == 2 ? VELNOR_STATE_BUSY : VELNOR_STATE_IDLE);
        status_.setLight("3D_FIX", level_ == 3 ? VELNOR_STATE_OK : VELNOR_STATE_IDLE);
        status_.setState(level_ == 0 ? VELNOR_STATE_ALERT : level_ == 2 ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        if (level_ == 3)
            for (const char *item : {"LATITUDE", "LONGITUDE", "ELEVATION"})
                site_.setValue(item, simulatedSite_.value(item));
        site_.setState(level_ == 3 ? VELNOR_STATE_OK : VELNOR_STATE_BUSY);
        if (send) {
            update(status_);
            update(site_);
        }
    }

    void setClock()
    {
        char text[32];
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        time_.setText("UTC", text);
    }

    void clockTick()
    {
        if (!connected())
            return;
        setClock();
        update(time_);
        clockTimer_.start(kClockSeconds, [this] { clockTick(); });
    }

    Scheduler &scheduler_;
    Property status_, site_, time_, simulatedSite_, fix_;
    int level_ = 0;
    Timer fixTimer_{scheduler_, lock_};
    Timer clockTimer_{scheduler_, lock_};
};

velnor_result gpsSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Gps>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::gpsSimulatorMain)

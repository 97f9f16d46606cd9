// velnor_dome_simulator: "Observatory Dome Simulator", a dome that turns at 6°/s the shorter way
// round and opens or closes its shutter in 10 s.
//
// "DOME_HORIZONTAL_COORDINATES" "AZ": a write turns the dome, busy with the azimuth updated every
// 0.2 s, then ok; refused while parked. "DOME_ABORT_MOTION" "ABORT" stops it where it is.
// "DOME_PARK": "PARKED" turns to azimuth 0, busy, then parked and ok; "UNPARKED" is at once.
// "DOME_SHUTTER" ("OPEN", "CLOSED"): busy for the shutter's travel, then ok. The dome keeps its
// own site ("GEOGRAPHIC_COORDINATES") and clock ("TIME_UTC") for clients that push theirs.
// "SIMULATOR_SPEED" "FACTOR" (1–100, always defined) divides the turning and shutter times; a new
// factor re-times a turn or a shutter travel under way.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velnor::devices {

namespace {

constexpr double kDomeTickSeconds = 0.2;
constexpr double kDomeSpeed = 6.0;           // °/s
constexpr double kShutterTravelSeconds = 10; // open or close
constexpr double kParkAzimuth = 0;

// The signed turn from `from` to `to`, the shorter way: −180…180°.
double shorterTurn(double from, double to)
{
    double turn = std::fmod(to - from + 540.0, 360.0) - 180.0;
    return turn;
}

bool validUtc(const std::string &text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    return std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &year, &month, &day, &hour, &minute, &second, &tail) == 6 &&
           month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
           minute <= 59 && second >= 0 && second <= 60;
}

class Dome final : public Device
{
public:
    Dome(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Observatory Dome Simulator", kDomeInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        azimuth_ = Property::numbers(device, "DOME_HORIZONTAL_COORDINATES", "Main", "Azimuth", VELNOR_PERM_RW,
                                     {{"AZ", "Azimuth (°)", "%.2f", 0, 360, 0, 0}});
        abort_ = Property::switches(device, "DOME_ABORT_MOTION", "Main", "Abort", VELNOR_PERM_RW,
                                    VELNOR_RULE_AT_MOST_ONE, {{"ABORT", "Abort", false}});
        park_ = Property::switches(device, "DOME_PARK", "Main", "Park", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                   {{"PARKED", "Park", false}, {"UNPARKED", "Unpark", true}});
        shutter_ = Property::switches(device, "DOME_SHUTTER", "Main", "Shutter", VELNOR_PERM_RW,
                                      VELNOR_RULE_ONE_OF_MANY, {{"OPEN", "Open", false}, {"CLOSED", "Close", true}});
        site_ = Property::numbers(device, "GEOGRAPHIC_COORDINATES", "Site", "Location", VELNOR_PERM_RW,
                                  {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, 48.2},
                                   {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, 16.4},
                                   {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, 200}});
        time_ = Property::texts(device, "TIME_UTC", "Site", "UTC", VELNOR_PERM_RW,
                                {{"UTC", "UTC time", ""}, {"OFFSET", "UTC offset (h)", "0"}});
        for (Property *property : {&azimuth_, &abort_, &park_, &shutter_, &site_, &time_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        addSpeed();
        addFaults();
    }

protected:
    void onConnect() override
    {
        char text[32];
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        time_.setText("UTC", text);
        for (Property *property : {&azimuth_, &park_, &shutter_, &abort_})
            property->setState(VELNOR_STATE_OK);
    }

    void onDisconnect() override
    {
        turnTimer_.cancel();
        shutterTimer_.cancel();
        turning_ = false;
        parking_ = false;
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        if (&property == &azimuth_) {
            double az = 0;
            if (!requestedNumber(request, "AZ", az) || !std::isfinite(az)) {
                refuse(azimuth_, "The azimuth is a number of degrees");
                return;
            }
            if (park_.isOn("PARKED")) {
                refuse(azimuth_, "Dome is parked");
                return;
            }
            if (parking_)
                endParking(VELNOR_STATE_ALERT, "Park interrupted");
            turnTo(std::fmod(std::fmod(az, 360.0) + 360.0, 360.0));
        } else if (&property == &abort_) {
            stopTurning();
            if (parking_)
                endParking(VELNOR_STATE_ALERT, "Park aborted");
            abort_.setOn("ABORT", false);
            abort_.setState(VELNOR_STATE_OK);
            update(abort_, "Dome motion aborted");
        } else if (&property == &park_) {
            changePark(request);
        } else if (&property == &shutter_) {
            const std::string on = requestedSwitchOn(request);
            if (on != "OPEN" && on != "CLOSED") {
                refuse(shutter_, "Unknown choice");
                return;
            }
            shutter_.setOn(on.c_str());
            shutter_.setState(VELNOR_STATE_BUSY);
            update(shutter_);
            shutterLeft_ = kShutterTravelSeconds;
            shutterSince_ = scheduler_.now();
            startShutterTimer();
        } else if (&property == &site_) {
            acceptNumbers(property, request);
        } else if (&property == &time_) {
            std::string utc, offset;
            if (requestedText(request, "UTC", utc) && !validUtc(utc)) {
                refuse(time_, "The time must read yyyy-MM-ddTHH:mm:ss");
                return;
            }
            if (!utc.empty())
                time_.setText("UTC", utc);
            if (requestedText(request, "OFFSET", offset))
                time_.setText("OFFSET", offset);
            time_.setState(VELNOR_STATE_OK);
            update(time_);
        }
    }

    // A turn goes on from where the old factor brought it; the shutter's travel keeps what it has
    // done and takes the rest at the new factor.
    void onSpeedChange(double previous) override
    {
        if (turning_)
            advanceTurn(previous);
        if (connected() && shutter_.state() == VELNOR_STATE_BUSY) {
            const double now = scheduler_.now();
            shutterLeft_ -= (now - shutterSince_) * previous;
            shutterSince_ = now;
            startShutterTimer();
        }
    }

private:
    void startShutterTimer()
    {
        shutterTimer_.start(mechanicalSeconds(std::max(0.0, shutterLeft_)), [this] {
            shutter_.setState(VELNOR_STATE_OK);
            update(shutter_);
        });
    }

    void turnTo(double az)
    {
        target_ = az;
        turning_ = true;
        lastTick_ = scheduler_.now();
        azimuth_.setTarget("AZ", az);
        azimuth_.setState(VELNOR_STATE_BUSY);
        update(azimuth_);
        turnTimer_.start(kDomeTickSeconds, [this] { tick(); });
    }

    void tick()
    {
        if (!turning_)
            return;
        advanceTurn(speedFactor());
        if (turning_)
            turnTimer_.start(kDomeTickSeconds, [this] { tick(); });
    }

    // Turns on by the time since the last step at `factor` and sends the azimuth; on arrival the
    // turn (and a park) ends.
    void advanceTurn(double factor)
    {
        const double now = scheduler_.now();
        const double step = kDomeSpeed * factor * (now - lastTick_);
        lastTick_ = now;
        const double turn = shorterTurn(azimuth_.value("AZ"), target_);
        if (std::fabs(turn) <= step) {
            turning_ = false;
            azimuth_.setValue("AZ", target_);
            azimuth_.setState(VELNOR_STATE_OK);
            update(azimuth_);
            if (parking_)
                endParking(VELNOR_STATE_OK, nullptr);
            return;
        }
        const double az = std::fmod(azimuth_.value("AZ") + (turn > 0 ? step : -step) + 360.0, 360.0);
        azimuth_.setValueOnly("AZ", az);
        update(azimuth_);
    }

    void stopTurning()
    {
        turnTimer_.cancel();
        turning_ = false;
        azimuth_.setValue("AZ", azimuth_.value("AZ"));
        azimuth_.setState(VELNOR_STATE_OK);
        update(azimuth_);
    }

    void changePark(const velnor_property &request)
    {
        const std::string on = requestedSwitchOn(request);
        if (on == "UNPARKED") {
            if (parking_) {
                parking_ = false;
                stopTurning();
            }
            park_.setOn("UNPARKED");
            park_.setState(VELNOR_STATE_OK);
            update(park_);
        } else if (on == "PARKED") {
            if (park_.isOn("PARKED") && !parking_) {
                park_.setState(VELNOR_STATE_OK);
                update(park_);
                return;
            }
            parking_ = true;
            park_.setState(VELNOR_STATE_BUSY);
            update(park_);
            turnTo(kParkAzimuth);
        } else {
            refuse(park_, "Unknown choice");
        }
    }

    void endParking(velnor_property_state state, const char *text)
    {
        parking_ = false;
        park_.setOn(state == VELNOR_STATE_OK ? "PARKED" : "UNPARKED");
        park_.setState(state);
        update(park_, text);
    }

    Scheduler &scheduler_;
    Property azimuth_, abort_, park_, shutter_, site_, time_;
    double target_ = 0;
    double shutterLeft_ = 0;  // seconds of travel left at factor 1, as of shutterSince_
    double shutterSince_ = 0; // scheduler time
    double lastTick_ = 0;
    bool turning_ = false;
    bool parking_ = false;
    Timer turnTimer_{scheduler_, lock_};
    Timer shutterTimer_{scheduler_, lock_};
};

velnor_result domeSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Dome>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::domeSimulatorMain)

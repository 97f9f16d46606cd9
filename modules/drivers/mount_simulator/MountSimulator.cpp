// velnor_mount_simulator: "Mount Simulator", a German equatorial mount that behaves over time as
// good hardware does, with a small pointing error and an optional polar misalignment.
//
// The model: two axes, hour angle and declination, in degrees. Where the mount believes it points
// is the direction of its axes turned by the rotation of the last sync (none before the first
// sync): the smallest rotation, in the site's hour-angle frame, that takes the axes' direction at
// the sync to the synced position. A sync thus corrects every direction on the sky by at most the
// angle it corrected at its own point; an offset in right ascension would, near the pole, stand
// for a small angle there and become degrees elsewhere. Where the optical axis really points is
// its axes plus the pointing error ("SIMULATOR_ERRORS" "RA_ERROR", "DEC_ERROR"), turned about the
// site's pole by the misalignment of the RA axis ("POLAR_ALT", "POLAR_AZ"). A sync to the true
// position thus cancels the pointing error at its point, and everywhere when the error is such a
// rotation; deleting its point brings it back. A sync leaves the target of the coordinates (the
// last goto's). "SIMULATOR_TRUTH" publishes the true position in J2000, for the camera simulators
// and for tests.
//
// Coordinates are of date by default ("MOUNT_EPOCH" "JNOW"); "SIMULATOR_EPOCH" "J2000", applied
// at the next connect, makes the mount speak J2000, as some mounts do, converting at its clock's
// time. The clock is the system clock plus the offset "TIME_UTC" was last set to.
//
// The side of the pier is mechanical, as on a German equatorial mount: "MOUNT_SIDE_OF_PIER" "EAST"
// (the mount east of the pier, pointing west of the meridian) or "WEST" (pointing east). A goto
// chooses it by the hour angle of its target, "WEST" east of the meridian and "EAST" from it on; a
// goto to the other side is a flip, and the camera behind the mount sees its frame turned by 180°.
// Tracking and manual motion keep the side: a mount pointing east tracks on past the meridian,
// until the hour angle of its axis is "SIMULATOR_MERIDIAN_LIMIT" "DEGREES" past it; there tracking
// stops ("MOUNT_TRACKING" ALERT, "OFF"), as the limit of a real mount stops it before the tube
// meets the pier. Park and home end on the "EAST" side, the counterweights down.
//
// Gotos move both axes at 3°/s with 1°/s² acceleration, never through the region under the pole
// (the hour angle of the pointing moves within −180…180°); a new goto retargets.
// "SIMULATOR_SPEED" "FACTOR" f scales every mechanical duration by 1/f (speed × f, acceleration ×
// f²), never sidereal time or tracking. While slewing or moving the position is updated every
// 0.2 s; at rest once a second when it changed.
//
// A connect is busy for half a second and then ok, parked at the pole with tracking off; it fails
// (alert, "DISCONNECTED" on) while "SIMULATOR_FAULTS" "FAIL_CONNECT" has a fault left.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

#include <velnorcat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace velnor::devices {

namespace {

// A real mount's controller takes a moment to answer on its port.
constexpr double kMountConnectSeconds = 0.5;
constexpr double kMountTickSeconds = 0.2;
constexpr int kMountRestTicks = 5; // at rest, one update a second
// The mean sidereal rate in arc seconds of hour angle per second of time.
constexpr double kSiderealRate = 15.041067;
constexpr double kSlewSpeed = 3.0;        // °/s
constexpr double kSlewAcceleration = 1.0; // °/s²
// How far past the meridian tracking goes on until it stops, in degrees of hour angle.
constexpr double kDefaultMeridianLimit = 15.0;
constexpr double kMountPi = 3.14159265358979323846;
constexpr double kRad = kMountPi / 180.0;

double unixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double hoursIn24(double hours)
{
    hours = std::fmod(hours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

double degreesAround0(double degrees)
{
    degrees = std::fmod(degrees + 180.0, 360.0);
    if (degrees < 0)
        degrees += 360.0;
    return degrees - 180.0;
}

// "hh:mm:ss" or "±dd:mm:ss", rounded to the second.
std::string mountSexagesimal(double value, bool withSign)
{
    const bool negative = value < 0;
    long seconds = std::lround(std::fabs(value) * 3600.0);
    char text[32];
    std::snprintf(text, sizeof text, "%s%02ld:%02ld:%02ld", withSign ? (negative ? "-" : "+") : "", seconds / 3600,
                  (seconds / 60) % 60, seconds % 60);
    return text;
}

// "yyyy-MM-ddTHH:mm:ss" as UTC seconds since 1970; NaN when malformed.
double parseUtc(const std::string &text)
{
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6)
        return NAN;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second >= 61)
        return NAN;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return double(timegm(&parts)) + second;
}

std::string formatUtc(double unixTime)
{
    const std::time_t seconds = std::time_t(std::floor(unixTime));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

struct MountVector
{
    double x, y, z;
};

// Equatorial frame of a site at `latitude`: x to hour angle 0 on the equator, y to hour angle
// +6 h (west), z to the north pole; horizon frame: north, east, up.
MountVector equatorialToHorizon(const MountVector &v, double latitude)
{
    const double s = std::sin(latitude * kRad), c = std::cos(latitude * kRad);
    return {-s * v.x + c * v.z, -v.y, c * v.x + s * v.z};
}

MountVector horizonToEquatorial(const MountVector &v, double latitude)
{
    const double s = std::sin(latitude * kRad), c = std::cos(latitude * kRad);
    return {-s * v.x + c * v.z, -v.y, c * v.x + s * v.z};
}

// A direction in the equatorial frame of the site from hour angle and declination, in degrees.
MountVector hourAngleVector(double haDeg, double decDeg)
{
    const double h = haDeg * kRad, d = decDeg * kRad;
    return {std::cos(d) * std::cos(h), std::cos(d) * std::sin(h), std::sin(d)};
}

void vectorHourAngle(const MountVector &v, double &haDeg, double &decDeg)
{
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    haDeg = std::atan2(v.y, v.x) / kRad;
    decDeg = std::asin(std::clamp(v.z / length, -1.0, 1.0)) / kRad;
}

// A rotation of that frame as a matrix, row by row.
using MountRotation = std::array<std::array<double, 3>, 3>;
constexpr MountRotation kNoRotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

MountVector rotated(const MountRotation &r, const MountVector &v)
{
    return {r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z, r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z,
            r[2][0] * v.x + r[2][1] * v.y + r[2][2] * v.z};
}

// The inverse rotation (the transpose).
MountVector rotatedBack(const MountRotation &r, const MountVector &v)
{
    return {r[0][0] * v.x + r[1][0] * v.y + r[2][0] * v.z, r[0][1] * v.x + r[1][1] * v.y + r[2][1] * v.z,
            r[0][2] * v.x + r[1][2] * v.y + r[2][2] * v.z};
}

// The smallest rotation taking the unit vector `from` to the unit vector `to`: about from × to,
// by the angle between them (Rodrigues' formula, R = I + [k]× + [k]×² / (1 + cos θ) with
// k = from × to). Opposite directions have no smallest rotation; a sync never asks for one.
MountRotation rotationBetween(const MountVector &from, const MountVector &to)
{
    const MountVector k{from.y * to.z - from.z * to.y, from.z * to.x - from.x * to.z, from.x * to.y - from.y * to.x};
    const double c = from.x * to.x + from.y * to.y + from.z * to.z;
    if (c <= -1.0 + 1e-12)
        return kNoRotation;
    const double K[3][3] = {{0, -k.z, k.y}, {k.z, 0, -k.x}, {-k.y, k.x, 0}};
    MountRotation r = kNoRotation;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double square = 0;
            for (int m = 0; m < 3; ++m)
                square += K[i][m] * K[m][j];
            r[i][j] += K[i][j] + square / (1.0 + c);
        }
    return r;
}

class Mount final : public Device
{
public:
    Mount(std::mutex &lock, Scheduler &scheduler)
        : Device(lock, scheduler, "Mount Simulator", kTelescopeInterface)
        , scheduler_(scheduler)
    {
        const std::string device = name();
        coordinates_ = Property::numbers(
                device, "MOUNT_EQUATORIAL_COORDINATES", "Main", "Equatorial coordinates", VELNOR_PERM_RW,
                {{"RA", "RA (h)", "%10.6m", 0, 24, 0, 0}, {"DEC", "Dec (°)", "%9.6m", -90, 90, 0, 0}});
        epoch_ = Property::switches(device, "MOUNT_EPOCH", "Main", "Epoch", VELNOR_PERM_RO, VELNOR_RULE_ONE_OF_MANY,
                                    {{"JNOW", "Of date", true}, {"J2000", "J2000", false}});
        horizontal_ = Property::numbers(
                device, "MOUNT_HORIZONTAL_COORDINATES", "Main", "Horizontal coordinates", VELNOR_PERM_RO,
                {{"ALT", "Altitude (°)", "%9.6m", -90, 90, 0, 0}, {"AZ", "Azimuth (°)", "%10.6m", 0, 360, 0, 0}});
        onSet_ = Property::switches(device, "MOUNT_ON_COORDINATES_SET", "Main", "On coordinates set", VELNOR_PERM_RW,
                                    VELNOR_RULE_ONE_OF_MANY,
                                    {{"TRACK", "Track", true}, {"SLEW", "Slew", false}, {"SYNC", "Sync", false}});
        abort_ = Property::switches(device, "MOUNT_ABORT_MOTION", "Main", "Abort motion", VELNOR_PERM_RW,
                                    VELNOR_RULE_AT_MOST_ONE, {{"ABORT_MOTION", "Abort", false}});
        motionRa_ = Property::switches(device, "MOUNT_MOTION_RA", "Motion", "Motion west/east", VELNOR_PERM_RW,
                                       VELNOR_RULE_AT_MOST_ONE, {{"WEST", "West", false}, {"EAST", "East", false}});
        motionDec_ =
                Property::switches(device, "MOUNT_MOTION_DEC", "Motion", "Motion north/south", VELNOR_PERM_RW,
                                   VELNOR_RULE_AT_MOST_ONE, {{"NORTH", "North", false}, {"SOUTH", "South", false}});
        slewRate_ = Property::switches(device, "MOUNT_SLEW_RATE", "Motion", "Slew rate", VELNOR_PERM_RW,
                                       VELNOR_RULE_ONE_OF_MANY,
                                       {{"GUIDE", "Guide", false},
                                        {"CENTERING", "Centering", true},
                                        {"FIND", "Find", false},
                                        {"MAX", "Max", false}});
        tracking_ = Property::switches(device, "MOUNT_TRACKING", "Main", "Tracking", VELNOR_PERM_RW,
                                       VELNOR_RULE_ONE_OF_MANY, {{"ON", "On", false}, {"OFF", "Off", true}});
        trackRate_ = Property::switches(device, "MOUNT_TRACK_RATE", "Main", "Track rate", VELNOR_PERM_RW,
                                        VELNOR_RULE_ONE_OF_MANY,
                                        {{"SIDEREAL", "Sidereal", true},
                                         {"SOLAR", "Solar", false},
                                         {"LUNAR", "Lunar", false},
                                         {"KING", "King", false},
                                         {"CUSTOM", "Custom", false}});
        customRate_ = Property::numbers(device, "MOUNT_CUSTOM_TRACK_RATE", "Main", "Custom track rate", VELNOR_PERM_RW,
                                        {{"RA", "RA (″/s)", "%g", -1000, 1000, 0, kSiderealRate},
                                         {"DEC", "Dec (″/s)", "%g", -1000, 1000, 0, 0}});
        park_ = Property::switches(device, "MOUNT_PARK", "Main", "Park", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                   {{"PARKED", "Park", true}, {"UNPARKED", "Unpark", false}});
        home_ = Property::switches(device, "MOUNT_HOME", "Main", "Home", VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE,
                                   {{"HOME", "Go home", false}});
        pierSide_ = Property::switches(device, "MOUNT_SIDE_OF_PIER", "Main", "Side of pier", VELNOR_PERM_RO,
                                       VELNOR_RULE_ONE_OF_MANY, {{"EAST", "East", true}, {"WEST", "West", false}});
        points_ = pointsProperty();
        site_ = Property::numbers(device, "GEOGRAPHIC_COORDINATES", "Site", "Location", VELNOR_PERM_RW,
                                  {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, 48.2},
                                   {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, 16.4},
                                   {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, 200}});
        time_ = Property::texts(device, "TIME_UTC", "Site", "UTC", VELNOR_PERM_RW,
                                {{"UTC", "UTC time", ""}, {"OFFSET", "UTC offset (h)", "0"}});
        errors_ = Property::numbers(device, "SIMULATOR_ERRORS", "Simulation", "Pointing errors", VELNOR_PERM_RW,
                                    {{"RA_ERROR", "RA error (′)", "%g", -600, 600, 0, 10},
                                     {"DEC_ERROR", "Dec error (′)", "%g", -600, 600, 0, -6},
                                     {"POLAR_ALT", "Polar axis altitude error (′)", "%g", -600, 600, 0, 12},
                                     {"POLAR_AZ", "Polar axis azimuth error (′)", "%g", -600, 600, 0, -18}});
        truth_ = Property::numbers(
                device, "SIMULATOR_TRUTH", "Simulation", "True pointing (J2000)", VELNOR_PERM_RO,
                {{"RA", "RA (h)", "%10.6m", 0, 24, 0, 0}, {"DEC", "Dec (°)", "%9.6m", -90, 90, 0, 0}});
        meridianLimit_ = Property::numbers(
                device, "SIMULATOR_MERIDIAN_LIMIT", "Simulation", "Meridian limit", VELNOR_PERM_RW,
                {{"DEGREES", "Tracking past the meridian (°)", "%g", 0, 90, 0, kDefaultMeridianLimit}});
        simulatedEpoch_ =
                Property::switches(device, "SIMULATOR_EPOCH", "Simulation", "Epoch at the next connect", VELNOR_PERM_RW,
                                   VELNOR_RULE_ONE_OF_MANY, {{"JNOW", "Of date", true}, {"J2000", "J2000", false}});
        for (Property *property :
             {&coordinates_, &epoch_,    &horizontal_, &onSet_,      &abort_, &motionRa_,     &motionDec_,
              &slewRate_,    &tracking_, &trackRate_,  &customRate_, &park_,  &home_,         &pierSide_,
              &points_,      &site_,     &time_,       &errors_,     &truth_, &meridianLimit_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
        addSpeed();
        simulatedEpoch_.setState(VELNOR_STATE_OK);
        addAlwaysProperty(simulatedEpoch_);
        addFaults();
        setConnectDelay(kMountConnectSeconds);
    }

protected:
    void onConnect() override
    {
        jnow_ = simulatedEpoch_.isOn("JNOW");
        epoch_.setOn(jnow_ ? "JNOW" : "J2000");
        slew_ = Slew::None;
        haAxis_ = 0;
        decAxis_ = pole();
        haSpeed_ = decSpeed_ = 0;
        moveRa_ = moveDec_ = 0;
        parked_ = true;
        trackingOn_ = false;
        side_ = "EAST";
        pointList_.clear();
        nextPoint_ = 1;
        points_ = pointsProperty();
        points_.setState(VELNOR_STATE_OK);
        correction_ = kNoRotation;
        lastAdvance_ = scheduler_.now();
        park_.setOn("PARKED");
        tracking_.setOn("OFF");
        motionRa_.setOn("WEST", false);
        motionRa_.setOn("EAST", false);
        motionDec_.setOn("NORTH", false);
        motionDec_.setOn("SOUTH", false);
        home_.setOn("HOME", false);
        for (Property *property :
             {&coordinates_, &park_, &tracking_, &motionRa_, &motionDec_, &home_, &abort_, &horizontal_})
            property->setState(VELNOR_STATE_OK);
        time_.setText("UTC", formatUtc(mountTime()));
        double ra = 0, dec = 0;
        believed(mountTime(), ra, dec);
        toMountEpoch(ra, dec, mountTime());
        commandedRa_ = ra;
        commandedDec_ = dec;
        refresh(false);
        sentSide_ = pierSide_.onItem();
        restTicks_ = 0;
        timer_.start(kMountTickSeconds, [this] { tick(); });
    }

    void onDisconnect() override
    {
        timer_.cancel();
        slew_ = Slew::None;
        moveRa_ = moveDec_ = 0;
    }

    void onChange(Property &property, const velnor_property &request) override
    {
        advance();
        if (&property == &coordinates_)
            changeCoordinates(request);
        else if (&property == &onSet_ || &property == &slewRate_ || &property == &trackRate_ ||
                 &property == &simulatedEpoch_)
            acceptChoice(property, request);
        else if (&property == &customRate_ || &property == &meridianLimit_)
            acceptNumbers(property, request);
        else if (&property == &site_ || &property == &errors_) {
            // The position follows at once: the horizon and the true pointing depend on both.
            if (acceptNumbers(property, request))
                refresh(true);
        } else if (&property == &tracking_)
            changeTracking(request);
        else if (&property == &motionRa_ || &property == &motionDec_)
            changeMotion(property, request);
        else if (&property == &abort_)
            abortAll();
        else if (&property == &park_)
            changePark(request);
        else if (&property == &home_)
            changeHome(request);
        else if (&property == &points_)
            deletePoints(request);
        else if (&property == &time_)
            changeTime(request);
    }

    // The axes come to the present at the old factor; what is left of a slew or a motion then
    // goes on at the new one.
    void onSpeedChange(double previous) override { advance(previous); }

private:
    enum class Slew { None, Goto, Park, Home };

    struct SyncPoint
    {
        int id;
        double ra, dec;           // as written, in the mount's epoch
        MountRotation correction; // from the axes' direction to the believed one
    };

    Property pointsProperty() const
    {
        std::vector<SwitchItem> items;
        for (const SyncPoint &point : pointList_)
            items.push_back({"POINT_" + std::to_string(point.id),
                             "RA " + mountSexagesimal(point.ra, false) + " Dec " + mountSexagesimal(point.dec, true),
                             false});
        return Property::switches(name(), "MOUNT_ALIGNMENT_DELETE_POINTS", "Alignment", "Delete sync points",
                                  VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, items);
    }

    double latitude() const { return site_.value("LATITUDE"); }
    double longitude() const { return site_.value("LONGITUDE"); }
    double pole() const { return latitude() < 0 ? -90.0 : 90.0; }
    double mountTime() const { return unixNow() + clockOffset_; }
    bool moving() const { return slew_ != Slew::None || moveRa_ != 0 || moveDec_ != 0; }

    void toMountEpoch(double &ra, double &dec, double when) const
    {
        if (!jnow_)
            velnorcat_jnow_to_j2k_at(&ra, &dec, when);
    }

    void fromMountEpoch(double &ra, double &dec, double when) const
    {
        if (!jnow_)
            velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, when);
    }

    // Where the mount believes it points, of date.
    void believed(double when, double &ra, double &dec) const
    {
        double ha = 0;
        vectorHourAngle(rotated(correction_, hourAngleVector(haAxis_, decAxis_)), ha, dec);
        ra = hoursIn24(velnor_lst(when, longitude()) - ha / 15.0);
    }

    // The axes at which the mount believes it points at (ra, dec) of date at `when`.
    void axesFor(double ra, double dec, double when, double &haDeg, double &decDeg) const
    {
        const double ha = (velnor_lst(when, longitude()) - ra) * 15.0;
        vectorHourAngle(rotatedBack(correction_, hourAngleVector(ha, dec)), haDeg, decDeg);
        haDeg = degreesAround0(haDeg);
    }

    // Where the optical axis points, of date: the axes with the pointing error, turned by the
    // misalignment of the RA axis about the site's pole.
    void truePointing(double when, double &ra, double &dec) const
    {
        const double ha = (haAxis_ - errors_.value("RA_ERROR") / 60.0) * kRad;
        const double d = std::clamp(decAxis_ + errors_.value("DEC_ERROR") / 60.0, -90.0, 90.0) * kRad;
        const MountVector axes{std::cos(d) * std::cos(ha), std::cos(d) * std::sin(ha), std::sin(d)};
        // The RA axis points at altitude latitude + POLAR_ALT and azimuth POLAR_AZ (east of north).
        const MountVector horizon = equatorialToHorizon(axes, latitude() + errors_.value("POLAR_ALT") / 60.0);
        const double turn = errors_.value("POLAR_AZ") / 60.0 * kRad;
        const MountVector turned{horizon.x * std::cos(turn) - horizon.y * std::sin(turn),
                                 horizon.x * std::sin(turn) + horizon.y * std::cos(turn), horizon.z};
        const MountVector sky = horizonToEquatorial(turned, latitude());
        const double trueHa = std::atan2(sky.y, sky.x) / kRad / 15.0;
        dec = std::asin(std::clamp(sky.z, -1.0, 1.0)) / kRad;
        ra = hoursIn24(velnor_lst(when, longitude()) - trueHa);
    }

    double trackRate() const
    {
        const std::string rate = trackRate_.onItem();
        if (rate == "SOLAR")
            return 15.0;
        if (rate == "LUNAR")
            return 14.685;
        if (rate == "KING")
            return 15.037;
        if (rate == "CUSTOM")
            return customRate_.value("RA");
        return kSiderealRate;
    }

    // Manual motion in degrees a second, sped up like every mechanical motion by `factor`.
    double motionSpeed(double factor) const
    {
        const std::string rate = slewRate_.onItem();
        const double sidereal = kSiderealRate / 3600.0;
        const double speed = rate == "GUIDE"  ? 0.5 * sidereal
                             : rate == "FIND" ? 64 * sidereal
                             : rate == "MAX"  ? kSlewSpeed
                                              : 8 * sidereal;
        return speed * factor;
    }

    // One axis toward `target` with the speed limit and the acceleration at `factor`; true on
    // arrival.
    bool stepAxis(double &position, double &speed, double target, double dt, double factor) const
    {
        const double distance = std::fabs(target - position);
        const double direction = target > position ? 1.0 : -1.0;
        const double acceleration = kSlewAcceleration * factor * factor;
        const double current = speed * direction > 0 ? std::fabs(speed) : 0.0;
        const double next =
                std::min({kSlewSpeed * factor, current + acceleration * dt, std::sqrt(2.0 * acceleration * distance)});
        if (next * dt >= distance || distance < 1e-9) {
            position = target;
            speed = 0;
            return true;
        }
        position += direction * next * dt;
        speed = direction * next;
        return false;
    }

    // Brings the axes to the present: the slew, or tracking and manual motion, with mechanical
    // motion at `factor` since the last step.
    void advance() { advance(speedFactor()); }
    void advance(double factor)
    {
        const double now = scheduler_.now();
        advancedAt_ = mountTime();
        const double dt = std::max(0.0, now - lastAdvance_);
        lastAdvance_ = now;
        if (!connected() || dt <= 0)
            return;
        if (slew_ != Slew::None) {
            double haTarget = 0, decTarget = pole();
            if (slew_ == Slew::Goto) {
                axesFor(targetRa_, targetDec_, mountTime(), haTarget, decTarget);
            }
            const bool haDone = stepAxis(haAxis_, haSpeed_, haTarget, dt, factor);
            const bool decDone = stepAxis(decAxis_, decSpeed_, decTarget, dt, factor);
            if (haDone && decDone)
                finishSlew();
            return;
        }
        const bool tracks = trackingOn_ && !parked_;
        const bool pastBefore = tracks && pastMeridianLimit() > 0;
        if (tracks) {
            haAxis_ += trackRate() / 3600.0 * dt;
            if (trackRate_.isOn("CUSTOM"))
                decAxis_ += customRate_.value("DEC") / 3600.0 * dt;
        }
        haAxis_ += moveRa_ * motionSpeed(factor) * dt;
        decAxis_ += moveDec_ * motionSpeed(factor) * dt;
        haAxis_ = degreesAround0(haAxis_);
        decAxis_ = std::clamp(decAxis_, -90.0, 90.0);
        if (tracks)
            stopAtMeridianLimit(!pastBefore);
    }

    // How far the axis is past the meridian limit of its side, in degrees of hour angle; 0 or less
    // within it. Pointing east ("WEST") the limit lies west of the meridian, pointing west
    // ("EAST") east of it. Only the upper meridian has a limit: a circumpolar target tracked
    // through its lower culmination (the axis wrapping at ±180°) goes on.
    double pastMeridianLimit() const
    {
        const double limit = meridianLimit_.value("DEGREES");
        if (std::fabs(haAxis_) > 90)
            return -1;
        return side_ == "WEST" ? haAxis_ - limit : -limit - haAxis_;
    }

    // Tracking that carried the axis past the limit stops there, the axis at the limit itself
    // when this step crossed it (`crossed`); past a limit lowered under it, where it is.
    void stopAtMeridianLimit(bool crossed)
    {
        const double past = pastMeridianLimit();
        if (past <= 0)
            return;
        // A step of tracking overshoots by a fraction of a degree.
        if (crossed && past < 1)
            haAxis_ += side_ == "WEST" ? -past : past;
        trackingOn_ = false;
        tracking_.setOn("OFF");
        tracking_.setState(VELNOR_STATE_ALERT);
        update(tracking_, "Tracking stopped at the meridian limit");
    }

    void finishSlew()
    {
        const Slew ended = slew_;
        slew_ = Slew::None;
        coordinates_.setState(VELNOR_STATE_OK);
        if (ended == Slew::Goto) {
            setTracking(trackAfter_);
        } else if (ended == Slew::Park) {
            side_ = "EAST";
            parked_ = true;
            setTracking(false);
            park_.setOn("PARKED");
            park_.setState(VELNOR_STATE_OK);
            update(park_);
        } else if (ended == Slew::Home) {
            side_ = "EAST";
            home_.setOn("HOME", false);
            home_.setState(VELNOR_STATE_OK);
            update(home_);
        }
    }

    void setTracking(bool on)
    {
        trackingOn_ = on;
        tracking_.setOn(on ? "ON" : "OFF");
        tracking_.setState(VELNOR_STATE_OK);
        update(tracking_);
    }

    // Sets the position-derived properties and sends them; `all` sends even unchanged values.
    void refresh(bool send)
    {
        // The positions are those of the axes at the moment they were brought up to date: a clock
        // read later (a thread held up between the two) would put the sidereal time ahead of the
        // hour angle, and the reported RA off by 15″ for every second in between.
        advance();
        const double when = advancedAt_;
        double ra = 0, dec = 0;
        believed(when, ra, dec);
        double alt = 0, az = 0;
        velnor_radec_to_altaz(ra, dec, &when, latitude(), longitude(), site_.value("ELEVATION"), &alt, &az);
        toMountEpoch(ra, dec, when);
        coordinates_.setValueOnly("RA", ra);
        coordinates_.setValueOnly("DEC", dec);
        coordinates_.setTarget("RA", commandedRa_);
        coordinates_.setTarget("DEC", commandedDec_);
        horizontal_.setValue("ALT", alt);
        horizontal_.setValue("AZ", az);
        pierSide_.setOn(side_.c_str());
        double trueRa = 0, trueDec = 0;
        truePointing(when, trueRa, trueDec);
        velnorcat_jnow_to_j2k_at(&trueRa, &trueDec, when);
        truth_.setValue("RA", trueRa);
        truth_.setValue("DEC", trueDec);
        if (!send)
            return;
        // The side first: a client that sees the slew end in the coordinates knows the side it
        // ended on.
        if (pierSide_.onItem() != sentSide_) {
            sentSide_ = pierSide_.onItem();
            update(pierSide_);
        }
        update(coordinates_);
        update(horizontal_);
        update(truth_);
    }

    void tick()
    {
        if (!connected())
            return;
        advance();
        const bool movingNow = moving();
        const bool stateChanged = wasMoving_ && !movingNow;
        wasMoving_ = movingNow;
        if (movingNow || stateChanged) {
            restTicks_ = 0;
            refresh(true);
        } else if (++restTicks_ >= kMountRestTicks) {
            // At rest only what changed goes out: the RA while tracking is off, the altitude
            // and azimuth while it is on.
            restTicks_ = 0;
            const double ra = coordinates_.value("RA"), dec = coordinates_.value("DEC");
            const double alt = horizontal_.value("ALT"), az = horizontal_.value("AZ");
            const double trueRa = truth_.value("RA"), trueDec = truth_.value("DEC");
            refresh(false);
            if (pierSide_.onItem() != sentSide_) {
                sentSide_ = pierSide_.onItem();
                update(pierSide_);
            }
            if (std::fabs(coordinates_.value("RA") - ra) > 1e-9 || std::fabs(coordinates_.value("DEC") - dec) > 1e-9)
                update(coordinates_);
            if (std::fabs(horizontal_.value("ALT") - alt) > 1e-6 || std::fabs(horizontal_.value("AZ") - az) > 1e-6)
                update(horizontal_);
            if (std::fabs(truth_.value("RA") - trueRa) > 1e-9 || std::fabs(truth_.value("DEC") - trueDec) > 1e-9)
                update(truth_);
        }
        timer_.start(kMountTickSeconds, [this] { tick(); });
    }

    void stopMotion()
    {
        for (Property *motion : {&motionRa_, &motionDec_}) {
            const bool wasOn = !motion->onItem().empty();
            for (int i = 0; i < motion->record()->count; ++i)
                motion->record()->items[i].sw.value = false;
            if (wasOn || motion->state() == VELNOR_STATE_BUSY) {
                motion->setState(VELNOR_STATE_OK);
                update(*motion);
            }
        }
        moveRa_ = moveDec_ = 0;
    }

    // A park or home under way that something else ends.
    void interruptSlew(const char *why)
    {
        if (slew_ == Slew::Park) {
            park_.setOn("UNPARKED");
            park_.setState(VELNOR_STATE_ALERT);
            update(park_, (std::string("Park ") + why).c_str());
        } else if (slew_ == Slew::Home) {
            home_.setOn("HOME", false);
            home_.setState(VELNOR_STATE_ALERT);
            update(home_, (std::string("Homing ") + why).c_str());
        }
        slew_ = Slew::None;
    }

    void startSlew(Slew kind)
    {
        stopMotion();
        if (slew_ != kind)
            interruptSlew("interrupted");
        slew_ = kind;
        wasMoving_ = true;
        coordinates_.setState(VELNOR_STATE_BUSY);
    }

    void changeCoordinates(const velnor_property &request)
    {
        double ra = commandedRa_, dec = commandedDec_;
        requestedNumber(request, "RA", ra);
        requestedNumber(request, "DEC", dec);
        for (int i = 0; i < request.count; ++i) {
            const std::string item = request.items[i].name;
            if (item != "RA" && item != "DEC") {
                refuse(coordinates_, "Unknown item " + item);
                return;
            }
        }
        if (!std::isfinite(ra) || !std::isfinite(dec) || dec < -90 || dec > 90) {
            refuse(coordinates_, "Coordinates out of range");
            return;
        }
        // A goto takes the right ascension modulo 24 h; a sync says where the mount points, and
        // one outside a day is refused rather than stored as some other hour.
        if (onSet_.isOn("SYNC") && !(ra >= 0 && ra < 24)) {
            refuse(coordinates_, "Right ascension outside 0…24 h for a sync");
            return;
        }
        ra = hoursIn24(ra);
        const double when = mountTime();
        double raOfDate = ra, decOfDate = dec;
        fromMountEpoch(raOfDate, decOfDate, when);
        if (onSet_.isOn("SYNC")) {
            sync(ra, dec, raOfDate, decOfDate, when);
            return;
        }
        if (parked_) {
            refuse(coordinates_, "Mount is parked");
            return;
        }
        double alt = 0;
        velnor_radec_to_altaz(raOfDate, decOfDate, &when, latitude(), longitude(), site_.value("ELEVATION"), &alt,
                              nullptr);
        if (!(alt >= 0)) {
            refuse(coordinates_, "Target below the horizon");
            return;
        }
        startSlew(Slew::Goto);
        // The side of the pier the target asks for: a target on the other side is a flip.
        double targetHa = 0, targetDecAxis = 0;
        axesFor(raOfDate, decOfDate, when, targetHa, targetDecAxis);
        side_ = targetHa < 0 ? "WEST" : "EAST";
        trackAfter_ = onSet_.isOn("TRACK");
        targetRa_ = raOfDate;
        targetDec_ = decOfDate;
        commandedRa_ = ra;
        commandedDec_ = dec;
        refresh(true);
    }

    // The target of the coordinates stays the last goto's: a sync says where the mount points, not
    // where it was sent.
    void sync(double ra, double dec, double raOfDate, double decOfDate, double when)
    {
        const double syncedHa = (velnor_lst(when, longitude()) - raOfDate) * 15.0;
        pointList_.push_back(
                {nextPoint_++, ra, dec,
                 rotationBetween(hourAngleVector(haAxis_, decAxis_), hourAngleVector(syncedHa, decOfDate))});
        useLastPoint();
        coordinates_.setState(moving() ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        refresh(true);
        republishPoints();
    }

    // The rotation of the newest point left, or none: the raw pointing error again.
    void useLastPoint() { correction_ = pointList_.empty() ? kNoRotation : pointList_.back().correction; }

    // The item set changed: withdrawn, rebuilt and defined again, then updated.
    void republishPoints()
    {
        setShown(points_, false);
        points_ = pointsProperty();
        points_.setState(VELNOR_STATE_OK);
        setShown(points_, true);
        update(points_);
    }

    void deletePoints(const velnor_property &request)
    {
        std::vector<int> doomed;
        for (int i = 0; i < request.count; ++i) {
            const velnor_item &item = request.items[i];
            if (!points_.item(item.name)) {
                refuse(points_, std::string("Unknown point ") + item.name);
                return;
            }
            if (item.sw.value)
                doomed.push_back(std::atoi(item.name + 6));
        }
        if (doomed.empty()) {
            points_.setState(VELNOR_STATE_OK);
            update(points_);
            return;
        }
        std::erase_if(pointList_, [&](const SyncPoint &point) {
            return std::find(doomed.begin(), doomed.end(), point.id) != doomed.end();
        });
        useLastPoint();
        refresh(true);
        republishPoints();
    }

    void changeTracking(const velnor_property &request)
    {
        const std::string on = requestedSwitchOn(request);
        if (on != "ON" && on != "OFF") {
            refuse(tracking_, "Unknown choice");
            return;
        }
        if (on == "ON" && parked_) {
            refuse(tracking_, "Mount is parked");
            return;
        }
        // At the limit (where tracking stopped) or past it: tracking would carry the tube on
        // towards the pier.
        if (on == "ON" && pastMeridianLimit() > -1e-9) {
            refuse(tracking_, "Past the meridian limit: a goto takes the mount to the other side");
            return;
        }
        setTracking(on == "ON");
    }

    void changeMotion(Property &motion, const velnor_property &request)
    {
        const bool ra = &motion == &motionRa_;
        std::string on;
        for (int i = 0; i < request.count; ++i) {
            if (!motion.item(request.items[i].name)) {
                refuse(motion, std::string("Unknown item ") + request.items[i].name);
                return;
            }
            if (request.items[i].sw.value)
                on = request.items[i].name;
        }
        if (!on.empty() && parked_) {
            refuse(motion, "Mount is parked");
            return;
        }
        for (int i = 0; i < motion.record()->count; ++i)
            motion.record()->items[i].sw.value = on == motion.record()->items[i].name;
        const int direction = on.empty() ? 0 : (on == "WEST" || on == "NORTH") ? 1 : -1;
        if (direction != 0 && slew_ != Slew::None) {
            interruptSlew("interrupted by manual motion");
            slew_ = Slew::None;
        }
        (ra ? moveRa_ : moveDec_) = direction;
        motion.setState(direction != 0 ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        update(motion);
        coordinates_.setState(moving() ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        wasMoving_ = wasMoving_ || moving();
        refresh(true);
    }

    void abortAll()
    {
        interruptSlew("aborted");
        stopMotion();
        coordinates_.setState(VELNOR_STATE_OK);
        refresh(true);
        abort_.setOn("ABORT_MOTION", false);
        abort_.setState(VELNOR_STATE_OK);
        update(abort_, "Motion aborted");
    }

    void changePark(const velnor_property &request)
    {
        const std::string on = requestedSwitchOn(request);
        if (on == "UNPARKED") {
            if (slew_ == Slew::Park) {
                slew_ = Slew::None;
                coordinates_.setState(VELNOR_STATE_OK);
                refresh(true);
            }
            parked_ = false;
            park_.setOn("UNPARKED");
            park_.setState(VELNOR_STATE_OK);
            update(park_);
        } else if (on == "PARKED") {
            if (parked_) {
                park_.setState(VELNOR_STATE_OK);
                update(park_);
                return;
            }
            startSlew(Slew::Park);
            park_.setOn("PARKED");
            park_.setState(VELNOR_STATE_BUSY);
            update(park_);
            refresh(true);
        } else {
            refuse(park_, "Unknown choice");
        }
    }

    void changeHome(const velnor_property &request)
    {
        const std::string on = requestedSwitchOn(request);
        if (on.empty() && request.count > 0 && home_.item(request.items[0].name)) {
            home_.setState(slew_ == Slew::Home ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
            update(home_);
            return;
        }
        if (on != "HOME") {
            refuse(home_, "Unknown choice");
            return;
        }
        if (parked_) {
            refuse(home_, "Mount is parked");
            return;
        }
        startSlew(Slew::Home);
        home_.setOn("HOME");
        home_.setState(VELNOR_STATE_BUSY);
        update(home_);
        refresh(true);
    }

    void changeTime(const velnor_property &request)
    {
        std::string utc, offset;
        if (requestedText(request, "UTC", utc)) {
            const double when = parseUtc(utc);
            if (!std::isfinite(when)) {
                refuse(time_, "The time must read yyyy-MM-ddTHH:mm:ss");
                return;
            }
            clockOffset_ = when - unixNow();
            time_.setText("UTC", formatUtc(when));
        }
        if (requestedText(request, "OFFSET", offset))
            time_.setText("OFFSET", offset);
        time_.setState(VELNOR_STATE_OK);
        update(time_);
        refresh(true);
    }

    Scheduler &scheduler_;
    Property coordinates_, epoch_, horizontal_, onSet_, abort_, motionRa_, motionDec_, slewRate_, tracking_, trackRate_,
            customRate_, park_, home_, pierSide_, points_, site_, time_, errors_, truth_, meridianLimit_,
            simulatedEpoch_;

    bool jnow_ = true;
    Slew slew_ = Slew::None;
    bool trackAfter_ = true;
    double targetRa_ = 0, targetDec_ = 0;       // of date
    double commandedRa_ = 0, commandedDec_ = 0; // in the mount's epoch
    double haAxis_ = 0, decAxis_ = 90;          // degrees
    double haSpeed_ = 0, decSpeed_ = 0;         // °/s
    int moveRa_ = 0, moveDec_ = 0;              // +1 west / north, −1 east / south
    bool parked_ = true;
    bool trackingOn_ = false;
    std::string side_ = "EAST"; // "MOUNT_SIDE_OF_PIER": mechanical, changed by gotos, park and home
    bool wasMoving_ = false;
    MountRotation correction_ = kNoRotation; // of the newest sync point
    std::vector<SyncPoint> pointList_;
    int nextPoint_ = 1;
    double clockOffset_ = 0;
    double lastAdvance_ = 0;
    double advancedAt_ = 0; // mountTime() when the axes were last brought up to date
    int restTicks_ = 0;
    std::string sentSide_; // the side of the pier clients were last sent
    Timer timer_{scheduler_, lock_};
};

velnor_result mountSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<OneDeviceModule<Mount>>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::mountSimulatorMain)

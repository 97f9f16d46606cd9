#pragma once

// What the mount agent asks of the mount, dome, GPS receiver and rotator it chose, one small
// interface per kind, so that the agent never names their properties itself: it commands and
// reads them through these, and hands each one's translator() to the Mirror that re-publishes the
// device's other properties. The native implementations (makeNative*) speak this bus's names and
// pass through; a device naming things otherwise gets an implementation of its own behind the
// same interfaces (its own translator, its own conversions of epochs, rates and longitudes)
// without a change to the agent.
//
// Units are this bus's: hours and degrees for coordinates, degrees east within ±180 (as the
// device reports it) for longitudes, metres, seconds of arc per second for track rates.
//
// Threads: the strand's. Writes go through the BusView's FIFO, in the order asked; the callbacks
// are told on the strand as the device reports. Destroy them before the BusView.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/PropertyTranslator.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velnor::agents {

// Where a device says it is.
struct SiteReport
{
    double latitude = 0, longitude = 0, elevation = 0; // NaN for what the device does not report
    velnor_property_state state = VELNOR_STATE_IDLE;
    bool writable = false;
};

// A device's clock: UTC as "yyyy-MM-ddTHH:mm:ss" and the local offset in hours, as the texts it reports.
struct ClockReport
{
    std::string utc, offset;
    velnor_property_state state = VELNOR_STATE_IDLE;
    bool writable = false;
};

// What the mount, dome and GPS share: a site and a clock, either of which a device may lack.
class SiteDevice
{
public:
    virtual ~SiteDevice() = default;
    virtual const std::string &name() const = 0;
    // Nothing while the device has no site (or clock).
    virtual std::optional<SiteReport> site() const = 0;
    virtual std::optional<ClockReport> clock() const = 0;
    // Writes the site or the clock; the caller checks that they are there and writable.
    virtual void setSite(double latitude, double longitude, double elevation) = 0;
    virtual void setClock(const std::string &utc, const std::string &offset) = 0;
    // How the device's properties read in our names, for the agent's mirrors; nullptr: as they are.
    virtual std::shared_ptr<PropertyTranslator> translator() const = 0;

    // The site or clock was defined (`defined`: it appeared, as on a connect) or updated; read it back with site(),
    // clock(). onSiteGone: the site was deleted.
    std::function<void(bool defined)> onSite;
    std::function<void()> onSiteGone;
    std::function<void(bool defined)> onClock;
    // A write of the site or clock the device could not take (nothing was sent), with the reason.
    std::function<void(const std::string &reason)> onRefusal;
};

class MountDevice : public SiteDevice
{
public:
    // What a goto does with the coordinates written.
    enum class CoordinateSet { Track, Slew, Sync };
    enum class Direction { North, South, East, West };
    enum class SlewRate { Guide, Centering, Find, Max };
    enum class TrackRate { Sidereal, Solar, Lunar, King, Custom };
    enum class PierSide { East, West };

    // The mount's position and the target it goes to, in the epoch j2000() says, as it reports them; the group,
    // label and permission of the record they come in, for the agent's own record of them.
    struct Position
    {
        double ra = 0, dec = 0, raTarget = 0, decTarget = 0;
        velnor_property_state state = VELNOR_STATE_IDLE;
        std::string group, label;
        velnor_property_perm perm = VELNOR_PERM_RW;
    };
    struct AltAz
    {
        double altitude = 0, azimuth = 0;
    };

    virtual std::optional<Position> position() const = 0;
    // The coordinates the mount takes and reports are J2000; otherwise they are of date.
    virtual bool j2000() const = 0;
    // Goes to (tracks, slews to, or syncs on: coordinateSet()) `ra`, `dec` in the mount's epoch; `moves` for a goto,
    // which the position shows BUSY from the write until the mount answers it (a report the mount sent before it
    // took the write does not end it).
    virtual void setCoordinates(double ra, double dec, bool moves) = 0;
    // How long a goto waits for the mount's answer before any report of the position counts as it.
    static constexpr int kGotoAnswerSeconds = 5;
    virtual std::optional<CoordinateSet> coordinateSet() const = 0;
    virtual void setCoordinateSet(CoordinateSet set) = 0;
    virtual void abort() = 0;
    // Where the mount points in the sky of its site; nothing while it does not say.
    virtual std::optional<AltAz> horizontal() const = 0;

    // Manual motion: a direction switched on moves its axis until switched off.
    virtual void setMotion(Direction direction, bool on) = 0;
    // The direction an axis moves in now (`ra`: east or west; else north or south).
    virtual std::optional<Direction> motion(bool ra) const = 0;
    virtual void setSlewRate(SlewRate rate) = 0;

    // Nothing when the mount cannot say (it has no tracking switch).
    virtual std::optional<bool> tracking() const = 0;
    virtual void setTracking(bool on) = 0;
    virtual std::optional<TrackRate> trackRate() const = 0;
    virtual void setTrackRate(TrackRate rate) = 0;
    // ″/s in RA and Dec, for TrackRate::Custom.
    virtual void setCustomTrackRate(double ra, double dec) = 0;

    virtual std::optional<bool> parked() const = 0;
    virtual void park(bool parked) = 0;
    // A mount without a home position: home() is never asked.
    virtual bool hasHome() const = 0;
    virtual void home() = 0;
    // East: the mount is east of the pier, pointing west.
    virtual std::optional<PierSide> pierSide() const = 0;

    // The position was defined or updated, or its epoch changed (`message` empty), with the update's message.
    std::function<void(const Position &position, const std::string &message)> onPosition;
    std::function<void()> onPositionGone;
    // An axis' motion as the mount reports it (`ra` as motion()).
    std::function<void(bool ra, std::optional<Direction> direction)> onMotion;
};

class DomeDevice : public SiteDevice
{
public:
    enum class Shutter { Open, Closed };

    // Degrees from north through east; nothing while the dome does not say (a roll-off roof).
    virtual std::optional<double> azimuth() const = 0;
    // Turning to an azimuth now.
    virtual bool rotating() const = 0;
    virtual void rotateTo(double azimuth) = 0;
    virtual std::optional<bool> parked() const = 0;
    virtual void park(bool parked) = 0;
    virtual std::optional<Shutter> shutter() const = 0;
    virtual void setShutter(Shutter shutter) = 0;
    virtual void abort() = 0;
    // Whether the dome can follow the mount at all: it reports an azimuth (a roll-off roof does not).
    virtual bool canSlave() const { return azimuth().has_value(); }
    // The agent's own slaving is on (or off): a dome that follows the mount by itself stops doing so
    // while ours drives it.
    virtual void setSlaving(bool on) { (void)on; }

    std::function<void(velnor_property_state state, double azimuth)> onAzimuth;
};

class GpsDevice : public SiteDevice
{
public:
    enum class Fix { Unknown, None, TwoD, ThreeD };

    virtual Fix fix() const = 0;
    // Asks the receiver for a fresh site and time (ours report as they go: nothing to ask).
    virtual void refresh() = 0;

    std::function<void(bool defined)> onFix;
};

class RotatorDevice
{
public:
    virtual ~RotatorDevice() = default;
    virtual const std::string &name() const = 0;
    // Degrees; nothing while the rotator does not say.
    virtual std::optional<double> angle() const = 0;
    virtual void rotateTo(double degrees) = 0;
    virtual void abort() = 0;
    virtual std::shared_ptr<PropertyTranslator> translator() const = 0;

    std::function<void(velnor_property_state state, double degrees)> onAngle;
};

// A mount's records read in our names, for the implementations: a manual motion's item ("NORTH" ...)
// and back, and the position in "MOUNT_EQUATORIAL_COORDINATES" (nothing without RA and DEC).
const char *directionItem(MountDevice::Direction direction);
std::optional<MountDevice::Direction> directionOf(const std::string &item);
std::optional<MountDevice::Position> positionOf(const PropertySnapshot &coordinates);
// The items of "MOUNT_ON_COORDINATES_SET" ("TRACK" ...), "MOUNT_SLEW_RATE" ("GUIDE" ...) and
// "MOUNT_TRACK_RATE" ("SIDEREAL" ..., in this order) and back, and the side of "MOUNT_SIDE_OF_PIER"
// that is on; nothing for an item that is none of them ("": none on).
const char *coordinateSetItem(MountDevice::CoordinateSet set);
std::optional<MountDevice::CoordinateSet> coordinateSetOf(const std::string &item);
const char *slewRateItem(MountDevice::SlewRate rate);
const char *trackRateItem(MountDevice::TrackRate rate);
std::optional<MountDevice::TrackRate> trackRateOf(const std::string &item);
std::optional<MountDevice::PierSide> pierSideOf(const std::string &item);
// A site in "GEOGRAPHIC_COORDINATES" ("LATITUDE", "LONGITUDE", "ELEVATION"; NaN for an item it
// lacks) and a clock in "TIME_UTC" ("UTC", "OFFSET"), writable unless read-only.
SiteReport siteReportOf(const PropertySnapshot &site);
ClockReport clockReportOf(const PropertySnapshot &clock);

// Native implementations for the device `name` as `bus` knows it. They follow the device through
// a RoleFollower (RoleFollower.h) while they live; destroy them before the BusView.
std::unique_ptr<MountDevice> makeNativeMount(BusView &bus, const std::string &name);
std::unique_ptr<DomeDevice> makeNativeDome(BusView &bus, const std::string &name);
std::unique_ptr<GpsDevice> makeNativeGps(BusView &bus, const std::string &name);
std::unique_ptr<RotatorDevice> makeNativeRotator(BusView &bus, const std::string &name);

// The implementation of the device's dialect: INDI's (indi/) when it defines "DRIVER_INFO" and
// not "INFO", else the native one.
std::unique_ptr<MountDevice> makeMount(BusView &bus, const std::string &name);
std::unique_ptr<DomeDevice> makeDome(BusView &bus, const std::string &name);
std::unique_ptr<GpsDevice> makeGps(BusView &bus, const std::string &name);
std::unique_ptr<RotatorDevice> makeRotator(BusView &bus, const std::string &name);

} // namespace velnor::agents

/*
 * Serves mounts, domes, GPS receivers and rotators that use this bus's own property names. Getters
 * look the current record up on each call, so apart from a mount's unanswered goto these classes
 * keep no device state of their own. Commands go out as property writes on the BusView and return
 * no result; what the device makes of them comes back through changed() and deleted(), which pass
 * it on to the interface's callbacks. The free functions convert between records or item names and
 * the interface types. The factories at the end pick these classes or the INDI ones for each
 * device.
 */
#include "modules/agents/roles/MountDevices.h"

#include "modules/agents/roles/RoleDevices.h"
#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiDome.h"
#include "modules/agents/roles/indi/IndiGps.h"
#include "modules/agents/roles/indi/IndiMount.h"
#include "modules/agents/roles/indi/IndiRotator.h"

#include <cmath>
#include <utility>

namespace velnor::agents {

namespace {

constexpr const char *kNativeSite = "GEOGRAPHIC_COORDINATES";
constexpr const char *kNativeClock = "TIME_UTC";

// A native implementation of `Interface`, following its device through a RoleFollower that reads
// its records as they are.
template<class Interface>
class NativeFollower : public Interface, public RoleFollower
{
public:
    NativeFollower(BusView &bus, const std::string &name)
        : RoleFollower(bus, name, makeNativeReader(bus, name))
    {}

    const std::string &name() const override { return name_; }
    // Our names are the device's: the mirrors pass everything through.
    std::shared_ptr<PropertyTranslator> translator() const override { return nullptr; }

protected:
    // Null both when the property is missing and when it lacks the item, so callers need a single
    // check.
    const ItemSnapshot *item(const std::string &property, const std::string &item) const
    {
        // The parameter hides the member function of the same name, hence this->.
        const PropertySnapshot *p = this->property(property);
        return p ? p->item(item) : nullptr;
    }
    // The item on of a switch property, "" when none is or the property is missing.
    std::string onItem(const std::string &property) const
    {
        const PropertySnapshot *p = this->property(property);
        return p ? p->onItem() : std::string();
    }
};

// A native device with a site and a clock ("GEOGRAPHIC_COORDINATES", "TIME_UTC").
template<class Interface>
class NativeSited : public NativeFollower<Interface>
{
public:
    using NativeFollower<Interface>::NativeFollower;

    std::optional<SiteReport> site() const override
    {
        // The base class depends on the template parameter, so its members are only found through
        // this->.
        const PropertySnapshot *p = this->property(kNativeSite);
        return p ? std::optional<SiteReport>(siteReportOf(*p)) : std::nullopt;
    }
    std::optional<ClockReport> clock() const override
    {
        const PropertySnapshot *p = this->property(kNativeClock);
        return p ? std::optional<ClockReport>(clockReportOf(*p)) : std::nullopt;
    }
    void setSite(double latitude, double longitude, double elevation) override
    {
        // The three items travel in one write, so the site changes as a whole and not one
        // coordinate at a time.
        this->bus_.writeNumbers(this->name_, kNativeSite,
                                {{"LATITUDE", latitude}, {"LONGITUDE", longitude}, {"ELEVATION", elevation}});
    }
    void setClock(const std::string &utc, const std::string &offset) override
    {
        this->bus_.writeTexts(this->name_, kNativeClock, {{"UTC", utc}, {"OFFSET", offset}});
    }

protected:
    // A derived class that overrides this must call it as well, as the mount, dome and GPS do
    // first thing; without that call onSite and onClock fall silent for it.
    void changed(const PropertySnapshot &property, bool defined, const std::string &) override
    {
        if (property.name == kNativeSite && this->onSite)
            this->onSite(defined);
        else if (property.name == kNativeClock && this->onClock)
            this->onClock(defined);
    }
    // Only the site is told as gone: SiteDevice has no such callback for a clock.
    void deleted(const std::string &property) override
    {
        if (property == kNativeSite && this->onSiteGone)
            this->onSiteGone();
    }
};

// Adds one piece of memory to the plain reads and writes. Between the write of a goto and the
// mount's answer the record still shows the state from before, so position() shows BUSY in its
// place. setCoordinates() starts that wait, and changed() or abort() ends it.
class NativeMount final : public NativeSited<MountDevice>
{
public:
    using NativeSited::NativeSited;

    std::optional<Position> position() const override
    {
        const PropertySnapshot *p = property(kCoordinates);
        std::optional<Position> out = p ? positionOf(*p) : std::nullopt;
        // Only the state is replaced. Coordinates and targets stay as last reported, so the target
        // may still be the old one while this says BUSY.
        if (out && gotoSent_)
            out->state = VELNOR_STATE_BUSY;
        return out;
    }
    bool j2000() const override { return onItem("MOUNT_EPOCH") == "J2000"; }
    void setCoordinates(double ra, double dec, bool moves) override
    {
        // Assigned on every write, so one that does not move the mount also drops a goto still
        // waiting for its answer.
        gotoSent_ = moves;
        // Kept for changed(), which recognises the answer by the written target and counts the
        // waiting time from this moment.
        sentRa_ = ra;
        sentDec_ = dec;
        gotoSentAt_ = Strand::Clock::now();
        bus_.writeNumbers(name_, kCoordinates, {{"RA", ra}, {"DEC", dec}});
    }
    std::optional<CoordinateSet> coordinateSet() const override
    {
        return coordinateSetOf(onItem("MOUNT_ON_COORDINATES_SET"));
    }
    void setCoordinateSet(CoordinateSet set) override
    {
        bus_.writeSwitch(name_, "MOUNT_ON_COORDINATES_SET", coordinateSetItem(set));
    }
    void abort() override
    {
        // With the goto given up, position() goes back to the mount's own state at once and does
        // not wait for an answer or the time limit.
        gotoSent_ = false;
        bus_.writeSwitch(name_, "MOUNT_ABORT_MOTION", "ABORT_MOTION");
    }
    std::optional<AltAz> horizontal() const override
    {
        const ItemSnapshot *az = item("MOUNT_HORIZONTAL_COORDINATES", "AZ");
        if (!az)
            return std::nullopt;
        const ItemSnapshot *alt = item("MOUNT_HORIZONTAL_COORDINATES", "ALT");
        // The azimuth decides whether there is a reading at all; a missing ALT still gives a
        // result, with NaN as its altitude.
        return AltAz{alt ? alt->value : NAN, az->value};
    }

    void setMotion(Direction direction, bool on) override
    {
        // Stopping writes the item of the given direction off, so the caller must name the
        // direction that was switched on, not just its axis.
        bus_.writeSwitch(name_, motionProperty(direction), directionItem(direction), on);
    }
    // Nothing stands both for an axis at rest and for a mount without the property; the two cannot
    // be told apart here.
    std::optional<Direction> motion(bool ra) const override { return directionOf(onItem(ra ? kMotionRa : kMotionDec)); }
    void setSlewRate(SlewRate rate) override { bus_.writeSwitch(name_, "MOUNT_SLEW_RATE", slewRateItem(rate)); }

    std::optional<bool> tracking() const override
    {
        const PropertySnapshot *p = property("MOUNT_TRACKING");
        if (!p)
            return std::nullopt;
        // Only a missing property counts as unknown. One that is there with neither item on reads
        // as not tracking.
        return p->onItem() == "ON";
    }
    void setTracking(bool on) override { bus_.writeSwitch(name_, "MOUNT_TRACKING", on ? "ON" : "OFF"); }
    std::optional<TrackRate> trackRate() const override { return trackRateOf(onItem("MOUNT_TRACK_RATE")); }
    void setTrackRate(TrackRate rate) override { bus_.writeSwitch(name_, "MOUNT_TRACK_RATE", trackRateItem(rate)); }
    void setCustomTrackRate(double ra, double dec) override
    {
        bus_.writeNumbers(name_, "MOUNT_CUSTOM_TRACK_RATE", {{"RA", ra}, {"DEC", dec}});
    }

    std::optional<bool> parked() const override
    {
        const PropertySnapshot *p = property("MOUNT_PARK");
        if (!p)
            return std::nullopt;
        // As with tracking(): no item on reads as not parked, while nothing is kept for a mount
        // that has no park switch.
        return p->onItem() == "PARKED";
    }
    void park(bool parked) override { bus_.writeSwitch(name_, "MOUNT_PARK", parked ? "PARKED" : "UNPARKED"); }
    // Judged by the item and not just the property, because home() writes exactly this item.
    bool hasHome() const override { return item("MOUNT_HOME", "HOME") != nullptr; }
    void home() override { bus_.writeSwitch(name_, "MOUNT_HOME", "HOME"); }
    std::optional<PierSide> pierSide() const override { return pierSideOf(onItem("MOUNT_SIDE_OF_PIER")); }

private:
    static constexpr const char *kCoordinates = "MOUNT_EQUATORIAL_COORDINATES";
    // Leaves room for rounding between the target written and the one reported: 1e-6 hours is
    // 0.054″ of right ascension (1e-6 × 15 × 3600) and 1e-6 degrees is 0.0036″ of declination.
    static constexpr double kSameTarget = 1e-6; // hours or degrees
    static constexpr const char *kMotionRa = "MOUNT_MOTION_RA";
    static constexpr const char *kMotionDec = "MOUNT_MOTION_DEC";

    // East and west belong to the RA axis, north and south to Dec; motion() and changed() rely on
    // the same split.
    static const char *motionProperty(Direction direction)
    {
        return direction == Direction::East || direction == Direction::West ? kMotionRa : kMotionDec;
    }

    void changed(const PropertySnapshot &p, bool defined, const std::string &message) override
    {
        NativeSited::changed(p, defined, message);
        if (p.name == kCoordinates) {
            // A mount answers a goto BUSY (slewing), ALERT (refused), or with the written target
            // already reached. A report before that was sent before it took the goto (a tracking
            // mount reports its position every second), and the goto is still on its way.
            const std::optional<Position> now = positionOf(p);
            // Say the mount tracks at RA 5 and a goto to RA 10, Dec 20 is written. A report in
            // state OK with target RA 5 leaves the goto waiting. BUSY or ALERT ends it, and so
            // does OK with target 10.0000001 if Dec agrees too, being 1e-7 off. More than 5
            // seconds after the write any readable report ends it, so a mount that ignored the
            // goto does not stay BUSY through its later reports. No timer runs: the limit is only
            // looked at when a report comes in.
            if (gotoSent_ && now &&
                (now->state == VELNOR_STATE_BUSY || now->state == VELNOR_STATE_ALERT ||
                 (std::fabs(now->raTarget - sentRa_) < kSameTarget &&
                  std::fabs(now->decTarget - sentDec_) < kSameTarget) ||
                 Strand::Clock::now() - gotoSentAt_ > std::chrono::seconds(kGotoAnswerSeconds)))
                gotoSent_ = false;
            // Read back through position() and not taken from `now`, so a listener sees the same
            // BUSY as a caller while the goto waits. The check above must come first, or the very
            // report that answers the goto would be passed on as BUSY.
            if (const std::optional<Position> shown = position(); shown && onPosition)
                onPosition(*shown, message);
        } else if (p.name == "MOUNT_EPOCH") {
            // The same numbers in another epoch.
            if (const std::optional<Position> now = position(); now && onPosition)
                onPosition(*now, {});
        } else if ((p.name == kMotionRa || p.name == kMotionDec) && onMotion) {
            // Told for a definition as well as an update, with no direction when the axis is at
            // rest.
            onMotion(p.name == kMotionRa, directionOf(p.onItem()));
        }
    }
    void deleted(const std::string &property) override
    {
        NativeSited::deleted(property);
        if (property == kCoordinates && onPositionGone)
            onPositionGone();
    }

    bool gotoSent_ = false; // a goto was written and the mount has not answered it yet
    double sentRa_ = NAN, sentDec_ = NAN;
    Strand::Clock::time_point gotoSentAt_;
};

// A roof that does not turn fits here too: without an AZ item azimuth() gives nothing, which makes
// canSlave() false, while parking and the shutter work as usual.
class NativeDome final : public NativeSited<DomeDevice>
{
public:
    using NativeSited::NativeSited;

    std::optional<double> azimuth() const override
    {
        const ItemSnapshot *az = item(kAzimuth, "AZ");
        return az ? std::optional<double>(az->value) : std::nullopt;
    }
    bool rotating() const override
    {
        const PropertySnapshot *p = property(kAzimuth);
        // Goes by the reported state alone. Unlike a mount's goto, a turn just written is not
        // remembered here.
        return p && p->state == VELNOR_STATE_BUSY;
    }
    void rotateTo(double azimuth) override { bus_.writeNumbers(name_, kAzimuth, {{"AZ", azimuth}}); }
    std::optional<bool> parked() const override
    {
        const PropertySnapshot *p = property("DOME_PARK");
        if (!p)
            return std::nullopt;
        return p->onItem() == "PARKED";
    }
    void park(bool parked) override { bus_.writeSwitch(name_, "DOME_PARK", parked ? "PARKED" : "UNPARKED"); }
    std::optional<Shutter> shutter() const override
    {
        // Both items are compared, so a shutter with neither on gives nothing instead of passing
        // for closed.
        const std::string on = onItem("DOME_SHUTTER");
        if (on == "OPEN")
            return Shutter::Open;
        if (on == "CLOSED")
            return Shutter::Closed;
        return std::nullopt;
    }
    void setShutter(Shutter shutter) override
    {
        bus_.writeSwitch(name_, "DOME_SHUTTER", shutter == Shutter::Open ? "OPEN" : "CLOSED");
    }
    void abort() override { bus_.writeSwitch(name_, "DOME_ABORT_MOTION", "ABORT"); }

private:
    static constexpr const char *kAzimuth = "DOME_HORIZONTAL_COORDINATES";

    void changed(const PropertySnapshot &p, bool defined, const std::string &message) override
    {
        NativeSited::changed(p, defined, message);
        // `defined` makes no difference: the first record after a connect tells the azimuth just
        // as an update does. A record without AZ tells nothing.
        if (p.name == kAzimuth && onAzimuth)
            if (const ItemSnapshot *az = p.item("AZ"))
                onAzimuth(p.state, az->value);
    }
};

class NativeGps final : public NativeSited<GpsDevice>
{
public:
    using NativeSited::NativeSited;

    // The light that is lit (OK) carries the fix.
    Fix fix() const override
    {
        const PropertySnapshot *p = property(kStatus);
        if (!p)
            return Fix::Unknown;
        auto lit = [p](const char *name) {
            const ItemSnapshot *i = p->item(name);
            return i && i->light == VELNOR_STATE_OK;
        };
        // Tested from the best fix down, so a receiver that lights both 2D_FIX and 3D_FIX counts
        // as 3D.
        if (lit("3D_FIX"))
            return Fix::ThreeD;
        if (lit("2D_FIX"))
            return Fix::TwoD;
        if (lit("NO_FIX"))
            return Fix::None;
        return Fix::Unknown;
    }
    void refresh() override {}

private:
    static constexpr const char *kStatus = "GPS_STATUS";

    void changed(const PropertySnapshot &p, bool defined, const std::string &message) override
    {
        NativeSited::changed(p, defined, message);
        // The callback does not carry the fix itself; the listener reads it with fix().
        if (p.name == kStatus && onFix)
            onFix(defined);
    }
};

// Built on NativeFollower directly, as a rotator has no site or clock; its changed() therefore has
// no shared handling to call first.
class NativeRotator final : public NativeFollower<RotatorDevice>
{
public:
    using NativeFollower::NativeFollower;

    std::optional<double> angle() const override
    {
        const ItemSnapshot *position = item(kPosition, "POSITION");
        return position ? std::optional<double>(position->value) : std::nullopt;
    }
    void rotateTo(double degrees) override { bus_.writeNumbers(name_, kPosition, {{"POSITION", degrees}}); }
    void abort() override { bus_.writeSwitch(name_, "ROTATOR_ABORT_MOTION", "ABORT"); }

private:
    static constexpr const char *kPosition = "ROTATOR_POSITION";

    void changed(const PropertySnapshot &p, bool, const std::string &) override
    {
        if (p.name == kPosition && onAngle)
            if (const ItemSnapshot *position = p.item("POSITION"))
                onAngle(p.state, position->value);
    }
};

} // namespace

// directionOf() searches through this switch, which keeps the two inverse to each other. A new
// direction needs a case here and a place in that loop.
const char *directionItem(MountDevice::Direction direction)
{
    using Direction = MountDevice::Direction;
    switch (direction) {
    case Direction::North: return "NORTH";
    case Direction::South: return "SOUTH";
    case Direction::East: return "EAST";
    case Direction::West: return "WEST";
    }
    return "";
}

std::optional<MountDevice::Direction> directionOf(const std::string &item)
{
    using Direction = MountDevice::Direction;
    for (Direction d : {Direction::North, Direction::South, Direction::East, Direction::West})
        if (item == directionItem(d))
            return d;
    return std::nullopt;
}

std::optional<MountDevice::Position> positionOf(const PropertySnapshot &p)
{
    const ItemSnapshot *ra = p.item("RA");
    const ItemSnapshot *dec = p.item("DEC");
    // Half a position is treated as none, so callers never meet a made-up coordinate.
    if (!ra || !dec)
        return std::nullopt;
    // Filled in the order of Position's fields. The first four are all doubles, so a swap there or
    // in the struct would compile without complaint.
    return MountDevice::Position{ra->value, dec->value, ra->target, dec->target, p.state, p.group, p.label, p.perm};
}

const char *coordinateSetItem(MountDevice::CoordinateSet set)
{
    // Indexed by the enumerator's value (Track 0, Slew 1, Sync 2), so the table and the enum must
    // keep the same order; otherwise a slew could be written as a sync.
    static constexpr const char *items[] = {"TRACK", "SLEW", "SYNC"};
    return items[int(set)];
}

std::optional<MountDevice::CoordinateSet> coordinateSetOf(const std::string &item)
{
    using CoordinateSet = MountDevice::CoordinateSet;
    for (CoordinateSet set : {CoordinateSet::Track, CoordinateSet::Slew, CoordinateSet::Sync})
        if (item == coordinateSetItem(set))
            return set;
    return std::nullopt;
}

const char *slewRateItem(MountDevice::SlewRate rate)
{
    // Same order as SlewRate, Guide 0 to Max 3. There is no way back from item to rate, as the
    // interface only sets it.
    static constexpr const char *items[] = {"GUIDE", "CENTERING", "FIND", "MAX"};
    return items[int(rate)];
}

const char *trackRateItem(MountDevice::TrackRate rate)
{
    static constexpr const char *items[] = {"SIDEREAL", "SOLAR", "LUNAR", "KING", "CUSTOM"};
    return items[int(rate)];
}

std::optional<MountDevice::TrackRate> trackRateOf(const std::string &item)
{
    // The 5 is the number of TrackRate values and of entries in trackRateItem()'s table. A rate
    // added later must change all three: too small a bound misses it, too large a one reads past
    // the table.
    for (int i = 0; i < 5; ++i)
        if (item == trackRateItem(MountDevice::TrackRate(i)))
            return MountDevice::TrackRate(i);
    return std::nullopt;
}

std::optional<MountDevice::PierSide> pierSideOf(const std::string &item)
{
    if (item == "EAST")
        return MountDevice::PierSide::East;
    if (item == "WEST")
        return MountDevice::PierSide::West;
    return std::nullopt;
}

SiteReport siteReportOf(const PropertySnapshot &site)
{
    // NaN and not 0 for a missing item, because 0 is a real latitude, longitude and elevation.
    auto value = [&site](const char *name) {
        const ItemSnapshot *i = site.item(name);
        return i ? i->value : NAN;
    };
    return SiteReport{value("LATITUDE"), value("LONGITUDE"), value("ELEVATION"), site.state,
                      site.perm != VELNOR_PERM_RO};
}

ClockReport clockReportOf(const PropertySnapshot &clock)
{
    // The texts are passed on unparsed. A missing item gives an empty text, just as one reported
    // empty does.
    const ItemSnapshot *utc = clock.item("UTC");
    const ItemSnapshot *offset = clock.item("OFFSET");
    return ClockReport{utc ? utc->text : std::string(), offset ? offset->text : std::string(), clock.state,
                       clock.perm != VELNOR_PERM_RO};
}

std::unique_ptr<MountDevice> makeNativeMount(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeMount>(bus, name);
}

std::unique_ptr<DomeDevice> makeNativeDome(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeDome>(bus, name);
}

std::unique_ptr<GpsDevice> makeNativeGps(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeGps>(bus, name);
}

std::unique_ptr<RotatorDevice> makeNativeRotator(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeRotator>(bus, name);
}

std::unique_ptr<DomeDevice> makeDome(BusView &bus, const std::string &name)
{
    // Decided once, from what the bus knows of the device at this moment. One the bus does not
    // know yet gets the native class and keeps it for the object's life.
    return isIndiDevice(bus, name) ? makeIndiDome(bus, name) : makeNativeDome(bus, name);
}

std::unique_ptr<GpsDevice> makeGps(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiGps(bus, name) : makeNativeGps(bus, name);
}

std::unique_ptr<RotatorDevice> makeRotator(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiRotator(bus, name) : makeNativeRotator(bus, name);
}

std::unique_ptr<MountDevice> makeMount(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiMount(bus, name) : makeNativeMount(bus, name);
}

} // namespace velnor::agents

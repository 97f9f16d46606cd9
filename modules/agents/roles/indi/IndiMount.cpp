#include "modules/agents/roles/indi/IndiMount.h"

#include "modules/agents/roles/DeviceRole.h"

#include <velnor.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

namespace velnor::agents {

namespace {

using indi::Role;
using indi::roleBit;

bool sameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isParked(const PropertySnapshot *park)
{
    const ItemSnapshot *item = park ? park->item("PARK") : nullptr;
    return item && item->on;
}

} // namespace

std::array<std::string, 4> IndiMountTranslator::slewRateItems(const PropertySnapshot &slewRate)
{
    std::array<std::string, 4> out;
    const std::vector<ItemSnapshot> &items = slewRate.items;
    if (items.empty())
        return out;
    for (std::size_t rate = 0; rate < out.size(); ++rate) {
        const char *rateName = slewRateItem(MountDevice::SlewRate(rate));
        const std::string named = std::string("SLEW_") + rateName;
        const auto byName =
                std::find_if(items.begin(), items.end(), [&](const ItemSnapshot &i) { return i.name == named; });
        const auto byLabel = std::find_if(items.begin(), items.end(),
                                          [&](const ItemSnapshot &i) { return sameText(i.label, rateName); });
        if (byName != items.end())
            out[rate] = byName->name;
        else if (byLabel != items.end())
            out[rate] = byLabel->name;
        else // first, a third, two thirds, last
            out[rate] = items[std::size_t(std::lround(double(rate) * double(items.size() - 1) / 3.0))].name;
    }
    return out;
}

bool IndiMountTranslator::kingRate(const PropertySnapshot *trackRate)
{
    const ItemSnapshot *ra = trackRate ? trackRate->item("TRACK_RATE_RA") : nullptr;
    const ItemSnapshot *dec = trackRate ? trackRate->item("TRACK_RATE_DE") : nullptr;
    return ra && dec && std::fabs(ra->value - indi::kingRateArcsecPerSecond) < 1e-4 && std::fabs(dec->value) < 1e-4;
}

PropertySnapshot IndiMountTranslator::toOurs(const PropertySnapshot &deviceProperty) const
{
    PropertySnapshot ours = IndiTranslator::toOurs(deviceProperty);
    if (deviceProperty.name == "TELESCOPE_SLEW_RATE") {
        // Our four rates with the driver's labels, whatever its items are called.
        const std::array<std::string, 4> items = slewRateItems(deviceProperty);
        ours.items.clear();
        for (std::size_t rate = 0; rate < items.size(); ++rate) {
            const ItemSnapshot *indiItem = deviceProperty.item(items[rate]);
            if (!indiItem)
                continue;
            ItemSnapshot item = *indiItem;
            item.name = slewRateItem(MountDevice::SlewRate(rate));
            ours.items.push_back(std::move(item));
        }
    } else if (deviceProperty.name == "TELESCOPE_TRACK_MODE") {
        // INDI has no King rate: it is the custom mode at that rate, offered where the rate can be set.
        const ItemSnapshot *custom = deviceProperty.item("TRACK_CUSTOM");
        const PropertySnapshot *rate = this->deviceProperty("TELESCOPE_TRACK_RATE");
        std::vector<ItemSnapshot> items;
        for (int i = 0; i < 5; ++i) {
            const std::string wanted = trackRateItem(MountDevice::TrackRate(i));
            if (wanted == "KING") {
                if (!custom || !rate)
                    continue;
                ItemSnapshot king = *custom;
                king.name = "KING";
                king.label = "King";
                king.on = custom->on && kingRate(rate);
                items.push_back(std::move(king));
            } else if (const ItemSnapshot *item = ours.item(wanted)) {
                items.push_back(*item);
                if (wanted == "CUSTOM" && rate && kingRate(rate))
                    items.back().on = false;
            }
        }
        ours.items = std::move(items);
    }
    return ours;
}

PropertyTranslator::DeviceWrite IndiMountTranslator::toDevice(const PropertySnapshot &deviceProperty,
                                                              const BusView::Request &ours) const
{
    DeviceWrite write;
    if (ours.property == "MOUNT_EQUATORIAL_COORDINATES" && isParked(this->deviceProperty("TELESCOPE_PARK"))) {
        write.refusal = "Mount is parked";
        return write;
    }
    if (ours.property == "MOUNT_SLEW_RATE" || ours.property == "MOUNT_TRACK_RATE") {
        const auto chosen = std::find_if(ours.items.begin(), ours.items.end(), [](const auto &i) { return i.on; });
        if (chosen == ours.items.end()) {
            write.refusal = ours.property + " of " + device() + " is a choice: turn one item on";
            return write;
        }
        std::string item;
        const PropertySnapshot *customRate = this->deviceProperty("TELESCOPE_TRACK_RATE");
        if (ours.property == "MOUNT_SLEW_RATE") {
            const std::array<std::string, 4> items = slewRateItems(deviceProperty);
            for (std::size_t rate = 0; rate < items.size(); ++rate)
                if (chosen->name == slewRateItem(MountDevice::SlewRate(rate)))
                    item = items[rate];
        } else if (chosen->name == "KING") {
            if (customRate)
                item = "TRACK_CUSTOM";
        } else {
            return IndiTranslator::toDevice(deviceProperty, ours);
        }
        if (item.empty() || !deviceProperty.item(item)) {
            write.refusal = device() + " has nothing for " + ours.property + " " + chosen->name;
            return write;
        }
        // The rate itself goes on "TELESCOPE_TRACK_RATE", ahead of the mode.
        if (chosen->name == "KING" && !kingRate(customRate) && onKingChosen)
            onKingChosen();
        write.request = {device(), deviceProperty.name, VELNOR_TYPE_SWITCH, {switchOn(item)}};
        return write;
    }
    return IndiTranslator::toDevice(deviceProperty, ours);
}

std::shared_ptr<IndiMountTranslator> makeIndiMountTranslator(const BusView &bus, const std::string &name)
{
    return std::make_shared<IndiMountTranslator>(bus, name, roleBit(Role::Mount));
}

namespace {

// Follows its device by itself, not through a RoleFollower: its records are read as the driver
// has them now (the custom mode reads "KING" by "TELESCOPE_TRACK_RATE", another record, so a
// translation kept from when the mode last came would go stale), and a goto is answered by the
// driver's own state and message (IDLE, which the translator reads OK after BUSY, with a word
// refuses it).
class IndiMount final : public MountDevice, public BusView::Listener
{
public:
    IndiMount(BusView &bus, const std::string &name)
        : bus_(bus)
        , name_(name)
        , translator_(makeIndiMountTranslator(bus, name))
    {
        translator_->onKingChosen = [this] {
            setCustomTrackRate(indi::kingRateArcsecPerSecond, 0);
        };
        bus_.addListener(this);
    }
    ~IndiMount() override
    {
        translator_->onKingChosen = nullptr; // the agent's mirror may hold the translator a little longer
        bus_.removeListener(this);
    }

    const std::string &name() const override { return name_; }
    std::shared_ptr<PropertyTranslator> translator() const override { return translator_; }

    // ---- site and clock

    std::optional<SiteReport> site() const override
    {
        const std::optional<PropertySnapshot> p = ours("GEOGRAPHIC_COORDINATES");
        return p ? std::optional<SiteReport>(siteReportOf(*p)) : std::nullopt;
    }
    std::optional<ClockReport> clock() const override
    {
        const std::optional<PropertySnapshot> p = ours("TIME_UTC");
        return p ? std::optional<ClockReport>(clockReportOf(*p)) : std::nullopt;
    }
    void setSite(double latitude, double longitude, double elevation) override
    {
        send({name_,
              "GEOGRAPHIC_COORDINATES",
              VELNOR_TYPE_NUMBER,
              {numberItem("LATITUDE", latitude), numberItem("LONGITUDE", longitude),
               numberItem("ELEVATION", elevation)}});
    }
    void setClock(const std::string &utc, const std::string &offset) override
    {
        send({name_, "TIME_UTC", VELNOR_TYPE_TEXT, {textItem("UTC", utc), textItem("OFFSET", offset)}});
    }

    // ---- position

    std::optional<Position> position() const override
    {
        const std::optional<PropertySnapshot> p = ours(kCoordinates);
        if (!p)
            return std::nullopt;
        std::optional<Position> out = positionOf(*p);
        if (out && alert_)
            out->state = VELNOR_STATE_ALERT;
        else if (out && gotoSent_)
            out->state = VELNOR_STATE_BUSY;
        return out;
    }
    bool j2000() const override { return translator_->indiName(kCoordinates) == "EQUATORIAL_COORD"; }
    // Syncs too wait for their answer here: a driver answers one with a word or the record repeated.
    void setCoordinates(double ra, double dec, bool /*moves*/) override
    {
        if (const std::string refusal =
                    send({name_, kCoordinates, VELNOR_TYPE_NUMBER, {numberItem("RA", ra), numberItem("DEC", dec)}});
            !refusal.empty()) {
            alert_ = true;
            if (const std::optional<Position> now = position(); now && onPosition)
                onPosition(*now, refusal);
            return;
        }
        alert_ = false;
        gotoSent_ = true;
        gotoSentAt_ = Strand::Clock::now();
    }
    std::optional<CoordinateSet> coordinateSet() const override
    {
        return coordinateSetOf(onItem("MOUNT_ON_COORDINATES_SET"));
    }
    void setCoordinateSet(CoordinateSet set) override { choose("MOUNT_ON_COORDINATES_SET", coordinateSetItem(set)); }
    void abort() override { choose("MOUNT_ABORT_MOTION", "ABORT_MOTION"); }
    std::optional<AltAz> horizontal() const override
    {
        if (const std::optional<PropertySnapshot> p = ours("MOUNT_HORIZONTAL_COORDINATES")) {
            const ItemSnapshot *alt = p->item("ALT");
            const ItemSnapshot *az = p->item("AZ");
            if (alt && az)
                return AltAz{alt->value, az->value};
        }
        // Computed from the position of date, the mount's site and this machine's clock.
        const std::optional<Position> now = position();
        const std::optional<SiteReport> where = site();
        if (!now || !where || j2000() || !std::isfinite(where->latitude) || !std::isfinite(where->longitude))
            return std::nullopt;
        AltAz out;
        velnor_radec_to_altaz(now->ra, now->dec, nullptr, where->latitude, where->longitude,
                              std::isfinite(where->elevation) ? where->elevation : 0, &out.altitude, &out.azimuth);
        if (!std::isfinite(out.altitude) || !std::isfinite(out.azimuth))
            return std::nullopt;
        return out;
    }

    // ---- motion

    void setMotion(Direction direction, bool on) override
    {
        const bool ra = direction == Direction::East || direction == Direction::West;
        send({name_, ra ? kMotionRa : kMotionDec, VELNOR_TYPE_SWITCH, {switchItem(directionItem(direction), on)}});
    }
    std::optional<Direction> motion(bool ra) const override { return directionOf(onItem(ra ? kMotionRa : kMotionDec)); }
    void setSlewRate(SlewRate rate) override { choose("MOUNT_SLEW_RATE", slewRateItem(rate)); }

    // ---- tracking

    std::optional<bool> tracking() const override
    {
        if (!ours("MOUNT_TRACKING"))
            return std::nullopt;
        return onItem("MOUNT_TRACKING") == "ON";
    }
    void setTracking(bool on) override { choose("MOUNT_TRACKING", on ? "ON" : "OFF"); }
    std::optional<TrackRate> trackRate() const override { return trackRateOf(onItem("MOUNT_TRACK_RATE")); }
    void setTrackRate(TrackRate rate) override
    {
        // "KING": the translator has the King rate written ahead of the custom mode (onKingChosen).
        if (rate == TrackRate::King && !trackModeHas("KING"))
            return;
        choose("MOUNT_TRACK_RATE", trackRateItem(rate));
    }
    void setCustomTrackRate(double ra, double dec) override
    {
        send({name_, "MOUNT_CUSTOM_TRACK_RATE", VELNOR_TYPE_NUMBER, {numberItem("RA", ra), numberItem("DEC", dec)}});
    }

    // ---- park, home, pier

    std::optional<bool> parked() const override
    {
        if (!ours("MOUNT_PARK"))
            return std::nullopt;
        return onItem("MOUNT_PARK") == "PARKED";
    }
    void park(bool parked) override { choose("MOUNT_PARK", parked ? "PARKED" : "UNPARKED"); }
    bool hasHome() const override { return !translator_->indiName("MOUNT_HOME").empty(); }
    void home() override
    {
        if (hasHome())
            send({name_, "MOUNT_HOME", VELNOR_TYPE_SWITCH, {switchOn("HOME")}});
    }
    std::optional<PierSide> pierSide() const override { return pierSideOf(onItem("MOUNT_SIDE_OF_PIER")); }

    // ---- BusView::Listener

    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name == name_)
            changed(property, true, {});
    }
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override
    {
        if (device.name == name_)
            changed(property, false, message);
    }
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name != name_)
            return;
        const std::string ours = translator_->ourName(property.name);
        if (ours == kCoordinates && onPositionGone)
            onPositionGone();
        else if (ours == "GEOGRAPHIC_COORDINATES" && onSiteGone)
            onSiteGone();
    }

private:
    static constexpr const char *kCoordinates = "MOUNT_EQUATORIAL_COORDINATES";
    static constexpr const char *kMotionRa = "MOUNT_MOTION_RA";
    static constexpr const char *kMotionDec = "MOUNT_MOTION_DEC";

    // Our record of the device's property that stands for `property` now.
    std::optional<PropertySnapshot> ours(const std::string &property) const
    {
        const std::string indiName = translator_->indiName(property);
        const PropertySnapshot *p = indiName.empty() ? nullptr : translator_->deviceProperty(indiName);
        if (!p)
            return std::nullopt;
        return translator_->toOurs(*p);
    }
    std::string onItem(const std::string &property) const
    {
        const std::optional<PropertySnapshot> p = ours(property);
        return p ? p->onItem() : std::string();
    }
    bool trackModeHas(const std::string &item) const
    {
        const std::optional<PropertySnapshot> p = ours("MOUNT_TRACK_RATE");
        return p && p->item(item);
    }
    // Sends our write as the device's; the reason when it cannot be sent.
    std::string send(BusView::Request request)
    {
        const PropertyTranslator::DeviceWrite write = translator_->write(request);
        if (write.refusal.empty())
            bus_.write(write.request);
        return write.refusal;
    }
    void choose(const std::string &property, const std::string &item)
    {
        send({name_, property, VELNOR_TYPE_SWITCH, {switchOn(item)}});
    }

    void changed(const PropertySnapshot &property, bool defined, const std::string &message)
    {
        std::string reason = driverReason(message);
        if (!reason.empty())
            lastMessage_ = reason;
        const std::string ours = translator_->ourName(property.name);
        if (ours.empty())
            return;
        const PropertySnapshot translated = translator_->toOurs(property);
        // An ALERT gives the driver's reason: the update's message, else the device's last.
        if (reason.empty() && property.state == VELNOR_STATE_ALERT)
            reason = lastMessage_;
        if (ours == kCoordinates) {
            // The driver's answer to a goto is BUSY (slewing), ALERT, comes with a word (refused,
            // synced), or repeats the record as it was; one answered IDLE with a word, without slewing,
            // is refused with it. A report of a position that moved on its own was sent before the
            // driver took the goto (Debian's simulator reports a drifting position several times a
            // second): the goto is still on its way, shown BUSY, until an answer or kGotoAnswerSeconds.
            std::optional<Position> now = positionOf(translated);
            const bool repeated = now && lastReport_ && now->ra == lastReport_->ra && now->dec == lastReport_->dec &&
                                  property.state == lastReportState_;
            const bool answer = property.state == VELNOR_STATE_BUSY || property.state == VELNOR_STATE_ALERT ||
                                !message.empty() || repeated ||
                                Strand::Clock::now() - gotoSentAt_ > std::chrono::seconds(kGotoAnswerSeconds);
            lastReport_ = now;
            lastReportState_ = property.state;
            if (gotoSent_ && !defined && answer) {
                gotoSent_ = false;
                alert_ = property.state == VELNOR_STATE_IDLE && !reason.empty();
                if (property.state == VELNOR_STATE_ALERT)
                    alert_ = true;
            } else if (!gotoSent_ && (property.state == VELNOR_STATE_BUSY || property.state == VELNOR_STATE_OK)) {
                alert_ = false;
            }
            if (now && alert_)
                now->state = VELNOR_STATE_ALERT;
            else if (now && gotoSent_)
                now->state = VELNOR_STATE_BUSY;
            if (now && onPosition)
                onPosition(*now, reason);
        } else if (ours == kMotionRa || ours == kMotionDec) {
            if (onMotion)
                onMotion(ours == kMotionRa, directionOf(translated.onItem()));
        } else if (ours == "GEOGRAPHIC_COORDINATES") {
            if (onSite)
                onSite(defined);
        } else if (ours == "TIME_UTC") {
            if (onClock)
                onClock(defined);
        }
    }

    BusView &bus_;
    std::string name_;
    std::shared_ptr<IndiMountTranslator> translator_;

    bool gotoSent_ = false; // a goto was sent and the driver has not answered it yet
    Strand::Clock::time_point gotoSentAt_;
    std::optional<Position> lastReport_; // the driver's position as it last reported it, with its state
    velnor_property_state lastReportState_ = VELNOR_STATE_IDLE;
    bool alert_ = false;      // the last goto was refused
    std::string lastMessage_; // the device's last word, without INDI's level
};

} // namespace

std::unique_ptr<MountDevice> makeIndiMount(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiMount>(bus, name);
}

} // namespace velnor::agents

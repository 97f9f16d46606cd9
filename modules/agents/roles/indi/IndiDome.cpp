/*
 * Presents an INDI dome to the agents as a DomeDevice, answering reads from the device's last
 * known properties and turning calls into property writes. One translator is shared by the reader
 * that feeds the follower base and by the site, clock and slaving queries, so both sides see the
 * same mapping of names. Changes come back through the follower's hooks, which pass them on to the
 * callbacks that are set. A write that cannot be sent yields a reason text, empty on success,
 * which ends in a callback and not in a return value. The slaving flag decides whether the dome's
 * own following of the mount is switched off.
 */
#include "modules/agents/roles/indi/IndiDome.h"

#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiGps.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include <utility>

namespace velnor::agents {

namespace {

// These five are the agents' names, which the translator maps to the driver's. The autosync names
// below are the driver's own: they are looked up with deviceProperty() and written straight to the
// bus, so the two kinds must not be mixed.
constexpr const char *kDomeAzimuth = "DOME_HORIZONTAL_COORDINATES";
constexpr const char *kDomePark = "DOME_PARK";
constexpr const char *kDomeShutter = "DOME_SHUTTER";
constexpr const char *kDomeSite = "GEOGRAPHIC_COORDINATES";
constexpr const char *kDomeClock = "TIME_UTC";
// The dome's own slaving to the mount, which ours replaces while it is on.
constexpr const char *kDomeAutosync = "DOME_AUTOSYNC";
constexpr const char *kDomeAutosyncOff = "DOME_AUTOSYNC_DISABLE";

class IndiDome final : public DomeDevice, public RoleFollower
{
public:
    // The translator is made here and handed to the private constructor, because the base class
    // and the member both need the same one.
    IndiDome(BusView &bus, const std::string &name)
        : IndiDome(bus, name, makeIndiTranslator(bus, name, indi::roleBit(indi::Role::Dome)))
    {}

    const std::string &name() const override { return name_; }
    std::shared_ptr<PropertyTranslator> translator() const override { return translator_; }

    std::optional<SiteReport> site() const override { return indiSite(*translator_); }
    std::optional<ClockReport> clock() const override { return indiClock(*translator_); }
    void setSite(double latitude, double longitude, double elevation) override
    {
        // Checked first so that the refusal says plainly that the dome has no site, before any
        // write is tried.
        if (!site()) {
            refuse(name_ + " has no site");
            return;
        }
        refuse(send(kDomeSite, {numberItem("LATITUDE", latitude), numberItem("LONGITUDE", longitude),
                                numberItem("ELEVATION", elevation)}));
    }
    void setClock(const std::string &utc, const std::string &offset) override
    {
        if (!clock()) {
            refuse(name_ + " has no clock");
            return;
        }
        refuse(send(kDomeClock, {textItem("UTC", utc), textItem("OFFSET", offset)}, VELNOR_TYPE_TEXT));
    }

    std::optional<double> azimuth() const override
    {
        const PropertySnapshot *p = property(kDomeAzimuth);
        const ItemSnapshot *az = p ? p->item("AZ") : nullptr;
        return az ? std::optional<double>(az->value) : std::nullopt;
    }
    bool rotating() const override
    {
        const PropertySnapshot *p = property(kDomeAzimuth);
        return p && p->state == VELNOR_STATE_BUSY;
    }
    void rotateTo(double azimuth) override
    {
        // A refused rotation is reported on the azimuth callback as ALERT, so whoever waits for
        // the rotation sees it end. The angle sent along is the last known one, or 0 when the dome
        // has told none, so it is no sign of where the dome stands.
        const std::string refusal = send(kDomeAzimuth, {numberItem("AZ", azimuth)});
        if (!refusal.empty() && onAzimuth)
            onAzimuth(VELNOR_STATE_ALERT, this->azimuth().value_or(0));
    }
    std::optional<bool> parked() const override
    {
        const PropertySnapshot *p = property(kDomePark);
        // Without the property the text stays empty and matches neither name, so a dome that has
        // not reported yet is unknown, not unparked.
        const std::string on = p ? p->onItem() : std::string();
        if (on == "PARKED")
            return true;
        if (on == "UNPARKED")
            return false;
        return std::nullopt;
    }
    void park(bool parked) override
    {
        // Both items are written, one on and the other off, so the request never leaves the two
        // switches agreeing with each other.
        refuse(send(kDomePark, {switchItem("PARKED", parked), switchItem("UNPARKED", !parked)}, VELNOR_TYPE_SWITCH));
    }
    // Unknown unless exactly one of the two is on.
    std::optional<Shutter> shutter() const override
    {
        const PropertySnapshot *p = property(kDomeShutter);
        const ItemSnapshot *open = p ? p->item("OPEN") : nullptr;
        const ItemSnapshot *closed = p ? p->item("CLOSED") : nullptr;
        const bool isOpen = open && open->on;
        const bool isClosed = closed && closed->on;
        // Equal covers both lit, neither lit and a missing property or item, since a missing item
        // counts as off.
        if (isOpen == isClosed)
            return std::nullopt;
        return isOpen ? Shutter::Open : Shutter::Closed;
    }
    void setShutter(Shutter shutter) override
    {
        const bool open = shutter == Shutter::Open;
        refuse(send(kDomeShutter, {switchItem("OPEN", open), switchItem("CLOSED", !open)}, VELNOR_TYPE_SWITCH));
    }
    void abort() override { refuse(send("DOME_ABORT_MOTION", {switchOn("ABORT")}, VELNOR_TYPE_SWITCH)); }

    bool canSlave() const override { return !translator_->indiName(kDomeAzimuth).empty(); }
    void setSlaving(bool on) override
    {
        // Only the step from off to on hands over. Saying on again sends nothing, so repeated
        // calls do not flood the driver.
        const bool was = slaving_;
        slaving_ = on;
        if (on && !was)
            handOver();
    }

private:
    // Follows the dome through `translator`, which the site, clock and slaving read too.
    IndiDome(BusView &bus, const std::string &name, std::shared_ptr<IndiTranslator> translator)
        : RoleFollower(bus, name, makeIndiReader(bus, name, translator))
        , translator_(std::move(translator))
    {}

    // Takes the result of send() directly: an empty reason means the write went out, and nothing
    // is told.
    void refuse(const std::string &reason)
    {
        if (!reason.empty() && onRefusal)
            onRefusal(reason);
    }
    // Our slaving drives the dome: its own following is switched off, one message.
    void handOver()
    {
        const PropertySnapshot *autosync = translator_->deviceProperty(kDomeAutosync);
        // Nothing is sent when the property is not defined yet, when it has no such item, or when
        // the dome's following is already off. In the first case otherRecord() tries again once
        // the property is defined.
        if (!autosync || !autosync->item(kDomeAutosyncOff) || autosync->onItem() == kDomeAutosyncOff)
            return;
        bus_.writeSwitch(name_, kDomeAutosync, kDomeAutosyncOff);
    }

    void changed(const PropertySnapshot &ours, bool defined, const std::string &) override
    {
        if (ours.name == kDomeSite) {
            if (onSite)
                onSite(defined);
        } else if (ours.name == kDomeClock) {
            if (onClock)
                onClock(defined);
        } else if (ours.name == kDomeAzimuth && onAzimuth) {
            // An azimuth record without its item tells nothing, since there is no angle to give.
            if (const ItemSnapshot *az = ours.item("AZ"))
                onAzimuth(ours.state, az->value);
        }
    }
    // The dome's own slaving is no record of ours: a new definition of it is handed over again.
    void otherRecord(const PropertySnapshot &record, bool defined) override
    {
        // Only a definition counts. A plain update, such as the user switching the dome's
        // following, is left alone, and so is everything while our slaving is off.
        if (record.name == kDomeAutosync && defined && slaving_)
            handOver();
    }
    void deleted(const std::string &ours) override
    {
        if (ours == kDomeSite && onSiteGone)
            onSiteGone();
    }

    // Set after the base class, which is initialised first and is given the pointer before it is
    // moved in here.
    std::shared_ptr<IndiTranslator> translator_;
    bool slaving_ = false; // the agent's own slaving, as it last said
};

} // namespace

std::unique_ptr<DomeDevice> makeIndiDome(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiDome>(bus, name);
}

} // namespace velnor::agents

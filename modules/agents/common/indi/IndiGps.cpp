/*
 * Presents a GPS receiver known through its INDI properties as a GpsDevice. Reads go from the
 * device's property through a shared translator to our names, and from there into site and clock
 * reports; the fix is read from the device's own property instead. Property changes come in
 * through changed() and deleted(), which only pick the callback to raise, while the values are
 * read afresh on request. Setting the site or clock is refused, so the one write is the refresh
 * switch.
 */
#include "modules/agents/common/indi/IndiGps.h"

#include <cmath>

namespace velnor::agents {

namespace {

constexpr const char *kGpsSite = "GEOGRAPHIC_COORDINATES";
constexpr const char *kGpsClock = "TIME_UTC";
constexpr const char *kGpsStatus = "GPS_STATUS";
// Same text as kGpsStatus but on the device's side: this one goes to deviceProperty(), the other
// is compared with what ourName() returns.
constexpr const char *kGpsIndiStatus = "GPS_STATUS";
constexpr const char *kGpsIndiFix = "GPS_FIX";
constexpr const char *kGpsIndiSite = "GEOGRAPHIC_COORD";

// Empty both when the tables give no INDI name for `ours` and when the device has no such
// property. The result is a translated copy, so the caller keeps no pointer into the translator.
std::optional<PropertySnapshot> translatedOf(const IndiTranslator &translator, const std::string &ours)
{
    const std::string indi = translator.indiName(ours);
    const PropertySnapshot *p = indi.empty() ? nullptr : translator.deviceProperty(indi);
    return p ? std::optional<PropertySnapshot>(translator.toOurs(*p)) : std::nullopt;
}

// Our light of an INDI fix text, "" for a text the tables do not know.
std::string lightOf(const std::string &text)
{
    for (const indi::FixText &fix : indi::gpsFixTexts())
        if (fix.indiText == text)
            return std::string(fix.ourLight);
    return {};
}

class IndiGpsTranslator final : public IndiTranslator
{
public:
    using IndiTranslator::IndiTranslator;

    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override
    {
        // The base translation stands for every property but the status, where only type,
        // permission and items are replaced below.
        PropertySnapshot ours = IndiTranslator::toOurs(deviceProperty);
        if (deviceProperty.name != kGpsIndiStatus)
            return ours;
        const ItemSnapshot *text = deviceProperty.item(kGpsIndiFix);
        // A missing item and an unknown text both give "", which matches none of the named lights.
        const std::string lit = text ? lightOf(text->text) : std::string();
        ours.type = VELNOR_TYPE_LIGHT;
        ours.perm = VELNOR_PERM_RO;
        ours.items.clear();
        // Each table row gives a light whatever the current fix, so the set of items stays the
        // same and only their states change. With a text that maps to 3D_FIX, that light is OK and
        // those of other names are IDLE.
        for (const indi::FixText &fix : indi::gpsFixTexts()) {
            ItemSnapshot light;
            light.name = std::string(fix.ourLight);
            light.label = std::string(fix.indiText);
            light.light = light.name == lit ? VELNOR_STATE_OK : VELNOR_STATE_IDLE;
            ours.items.push_back(std::move(light));
        }
        return ours;
    }
};

class IndiGps final : public IndiRoleFollower<GpsDevice>
{
public:
    IndiGps(BusView &bus, const std::string &name)
        : IndiRoleFollower(bus, name, makeIndiGpsTranslator(bus, name))
    {}

    std::optional<SiteReport> site() const override { return indiSite(*translator_); }
    std::optional<ClockReport> clock() const override { return indiClock(*translator_); }
    // A receiver's site and clock are its own.
    void setSite(double, double, double) override
    {
        if (onRefusal)
            onRefusal(name_ + " reports its site; it cannot be set");
    }
    void setClock(const std::string &, const std::string &) override
    {
        if (onRefusal)
            onRefusal(name_ + " reports its time; it cannot be set");
    }
    Fix fix() const override { return indiGpsFix(*translator_); }
    void refresh() override
    {
        // Both the property and its item are checked first, so a receiver without them gets a
        // refusal and nothing is written to the bus.
        const PropertySnapshot *refresh = translator_->deviceProperty("GPS_REFRESH");
        if (!refresh || !refresh->item("REFRESH")) {
            if (onRefusal)
                onRefusal(name_ + " has no GPS_REFRESH REFRESH");
            return;
        }
        bus_.writeSwitch(name_, "GPS_REFRESH", "REFRESH");
    }

private:
    // The fix test stands apart from the site and clock chain, so one change of the site property
    // can raise onSite and then onFix. Each callback is tested before the call because it may be
    // unset.
    void changed(const PropertySnapshot &property, bool defined) override
    {
        const std::string ours = translator_->ourName(property.name);
        if (ours == kGpsSite) {
            if (onSite)
                onSite(defined);
        } else if (ours == kGpsClock) {
            if (onClock)
                onClock(defined);
        }
        // The site's state stands for the fix where the receiver has no status of its own.
        if ((ours == kGpsStatus || (property.name == kGpsIndiSite && !translator_->deviceProperty(kGpsIndiStatus))) &&
            onFix)
            onFix(defined);
    }
    void deleted(const PropertySnapshot &property) override
    {
        if (translator_->ourName(property.name) == kGpsSite && onSiteGone)
            onSiteGone();
    }
};

} // namespace

std::optional<SiteReport> indiSite(const IndiTranslator &translator)
{
    const std::optional<PropertySnapshot> p = translatedOf(translator, kGpsSite);
    if (!p)
        return std::nullopt;
    auto value = [&p](const char *name) {
        const ItemSnapshot *i = p->item(name);
        // NaN marks a coordinate the device does not give, since 0 is a real latitude, longitude
        // or elevation.
        return i ? i->value : NAN;
    };
    return SiteReport{value("LATITUDE"), value("LONGITUDE"), value("ELEVATION"), p->state, p->perm != VELNOR_PERM_RO};
}

std::optional<ClockReport> indiClock(const IndiTranslator &translator)
{
    const std::optional<PropertySnapshot> p = translatedOf(translator, kGpsClock);
    if (!p)
        return std::nullopt;
    const ItemSnapshot *utc = p->item("UTC");
    const ItemSnapshot *offset = p->item("OFFSET");
    return ClockReport{utc ? utc->text : std::string(), offset ? offset->text : std::string(), p->state,
                       p->perm != VELNOR_PERM_RO};
}

GpsDevice::Fix indiGpsFix(const IndiTranslator &translator)
{
    using Fix = GpsDevice::Fix;
    // Once the status property exists it decides alone: a missing item or unknown text gives
    // Unknown, without falling back to the site's state.
    if (const PropertySnapshot *status = translator.deviceProperty(kGpsIndiStatus)) {
        const ItemSnapshot *text = status->item(kGpsIndiFix);
        const std::string light = text ? lightOf(text->text) : std::string();
        if (light == "3D_FIX")
            return Fix::ThreeD;
        if (light == "2D_FIX")
            return Fix::TwoD;
        if (light == "NO_FIX")
            return Fix::None;
        return Fix::Unknown;
    }
    const PropertySnapshot *site = translator.deviceProperty(kGpsIndiSite);
    if (!site)
        return Fix::Unknown;
    // The state cannot tell a 2D fix from a 3D one, so OK counts as ThreeD. Busy and alert mean no
    // fix, and an idle site says nothing either way.
    switch (site->state) {
    case VELNOR_STATE_BUSY:
    case VELNOR_STATE_ALERT: return Fix::None;
    case VELNOR_STATE_OK: return Fix::ThreeD;
    default: return Fix::Unknown;
    }
}

std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const BusView &bus, const std::string &name)
{
    return std::make_shared<IndiGpsTranslator>(bus, name, indi::roleBit(indi::Role::Gps));
}

std::unique_ptr<GpsDevice> makeIndiGps(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiGps>(bus, name);
}

} // namespace velnor::agents

#include "modules/agents/roles/indi/IndiGps.h"

#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include <cmath>
#include <utility>
#include <vector>

namespace velnor::agents {

namespace {

constexpr const char *kGpsSite = "GEOGRAPHIC_COORDINATES";
constexpr const char *kGpsClock = "TIME_UTC";
constexpr const char *kGpsStatus = "GPS_STATUS";
constexpr const char *kGpsIndiStatus = "GPS_STATUS";
constexpr const char *kGpsIndiFix = "GPS_FIX";
constexpr const char *kGpsIndiSite = "GEOGRAPHIC_COORD";
constexpr const char *kGpsIndiRefresh = "GPS_REFRESH";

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

// Our three fix lights, the one of `lit` in `state`, the others IDLE (a light not IDLE is lit).
std::vector<ItemSnapshot> fixLights(const std::string &lit, velnor_property_state state)
{
    std::vector<ItemSnapshot> lights;
    for (const indi::FixText &fix : indi::gpsFixTexts()) {
        ItemSnapshot light;
        light.name = std::string(fix.ourLight);
        light.label = std::string(fix.indiText);
        light.light = light.name == lit ? state : VELNOR_STATE_IDLE;
        lights.push_back(std::move(light));
    }
    return lights;
}

// The receiver for its mirror: "GPS_STATUS" as our lights, from "GPS_FIX"'s text (the fix lit
// OK), or where the driver has no status, from the state of "GEOGRAPHIC_COORD" (BUSY or ALERT:
// "NO_FIX" lit so; OK: "3D_FIX" lit OK; IDLE: none lit). The receiver's site is then read
// through another translator: this one gives that property as the status.
class IndiGpsTranslator final : public IndiTranslator
{
public:
    using IndiTranslator::IndiTranslator;

    std::string ourName(const std::string &deviceProperty) const override
    {
        if (deviceProperty == kGpsIndiSite && !this->deviceProperty(kGpsIndiStatus))
            return kGpsStatus;
        return IndiTranslator::ourName(deviceProperty);
    }
    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override
    {
        const bool fromText = deviceProperty.name == kGpsIndiStatus;
        if (!fromText && ourName(deviceProperty.name) != kGpsStatus)
            return IndiTranslator::toOurs(deviceProperty);
        PropertySnapshot ours = deviceProperty;
        ours.name = kGpsStatus;
        ours.type = VELNOR_TYPE_LIGHT;
        ours.perm = VELNOR_PERM_RO;
        if (fromText) {
            const ItemSnapshot *text = deviceProperty.item(kGpsIndiFix);
            ours.items = fixLights(text ? lightOf(text->text) : std::string(), VELNOR_STATE_OK);
            return ours;
        }
        switch (deviceProperty.state) {
        case VELNOR_STATE_BUSY:
        case VELNOR_STATE_ALERT: ours.items = fixLights("NO_FIX", deviceProperty.state); break;
        case VELNOR_STATE_OK: ours.items = fixLights("3D_FIX", VELNOR_STATE_OK); break;
        default: ours.items = fixLights({}, VELNOR_STATE_IDLE); break;
        }
        return ours;
    }
};

class IndiGps final : public GpsDevice, public RoleFollower
{
public:
    IndiGps(BusView &bus, const std::string &name)
        : IndiGps(bus, name, std::make_shared<IndiTranslator>(bus, name, indi::roleBit(indi::Role::Gps)))
    {}

    const std::string &name() const override { return name_; }
    std::shared_ptr<PropertyTranslator> translator() const override { return mirrorTranslator_; }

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
        const PropertySnapshot *refresh = translator_->deviceProperty(kGpsIndiRefresh);
        // A receiver defines its properties after it connects: a refresh asked for before then is
        // sent once it defines the switch.
        refreshPending_ = !refresh;
        if (!refresh)
            return;
        if (!refresh->item("REFRESH")) {
            if (onRefusal)
                onRefusal(name_ + " has no GPS_REFRESH REFRESH");
            return;
        }
        bus_.writeSwitch(name_, kGpsIndiRefresh, "REFRESH");
    }

private:
    // Follows the receiver through `translator`, which the site, clock and fix read too.
    IndiGps(BusView &bus, const std::string &name, std::shared_ptr<IndiTranslator> translator)
        : RoleFollower(bus, name, makeIndiReader(bus, name, translator))
        , translator_(std::move(translator))
        , mirrorTranslator_(makeIndiGpsTranslator(bus, name))
    {}

    void changed(const PropertySnapshot &ours, bool defined, const std::string &) override
    {
        if (ours.name == kGpsSite) {
            if (onSite)
                onSite(defined);
        } else if (ours.name == kGpsClock) {
            if (onClock)
                onClock(defined);
        }
        // The site's state stands for the fix where the receiver has no status of its own.
        if ((ours.name == kGpsStatus || (ours.name == kGpsSite && !translator_->deviceProperty(kGpsIndiStatus))) &&
            onFix)
            onFix(defined);
    }
    void otherRecord(const PropertySnapshot &record, bool defined) override
    {
        if (defined && refreshPending_ && record.name == kGpsIndiRefresh)
            refresh();
    }
    void deleted(const std::string &ours) override
    {
        if (ours == kGpsSite && onSiteGone)
            onSiteGone();
    }

    std::shared_ptr<IndiTranslator> translator_;
    std::shared_ptr<IndiTranslator> mirrorTranslator_;
    bool refreshPending_ = false;
};

} // namespace

std::optional<SiteReport> indiSite(const IndiTranslator &translator)
{
    const std::optional<PropertySnapshot> p = translatedOf(translator, kGpsSite);
    return p ? std::optional<SiteReport>(siteReportOf(*p)) : std::nullopt;
}

std::optional<ClockReport> indiClock(const IndiTranslator &translator)
{
    const std::optional<PropertySnapshot> p = translatedOf(translator, kGpsClock);
    return p ? std::optional<ClockReport>(clockReportOf(*p)) : std::nullopt;
}

GpsDevice::Fix indiGpsFix(const IndiTranslator &translator)
{
    using Fix = GpsDevice::Fix;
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

std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const std::string &name, IndiTranslator::Lookup lookup)
{
    return std::make_shared<IndiGpsTranslator>(name, indi::roleBit(indi::Role::Gps), std::move(lookup));
}

std::unique_ptr<GpsDevice> makeIndiGps(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiGps>(bus, name);
}

} // namespace velnor::agents

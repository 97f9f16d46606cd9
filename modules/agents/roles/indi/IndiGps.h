#pragma once

// An INDI GPS receiver behind `GpsDevice` (MountDevices.h), and what the INDI dome shares with it:
// a device followed through an IndiTranslator of its role, with its site and clock read in our
// names.
//
//  - site and clock: "GEOGRAPHIC_COORD" (INDI's longitude 0…360 east read as ±180) and
//    "TIME_UTC", read-only for a receiver;
//  - fix: the "GPS_STATUS" "GPS_FIX" text where the driver has it ("NO FIX", "2D FIX", "3D FIX");
//    else the state of "GEOGRAPHIC_COORD": BUSY or ALERT no fix, OK a 3D fix (INDI's receivers
//    report an elevation with each fix), IDLE unknown;
//  - refresh(): "GPS_REFRESH" "REFRESH", so the site and time are fresh.
//
// A write the device cannot take is never sent: onRefusal tells the reason. Threads: the
// strand's; destroy them before the BusView.

#include "modules/agents/roles/MountDevices.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents {

// Follows one INDI device for a role interface: every record of it is handed to changed() and
// deleted(); reads and writes go through the translator of the role.
template<class Interface>
class IndiRoleFollower : public Interface, public BusView::Listener
{
public:
    IndiRoleFollower(BusView &bus, const std::string &name, std::shared_ptr<IndiTranslator> translator)
        : bus_(bus)
        , name_(name)
        , translator_(std::move(translator))
    {
        bus_.addListener(this);
    }
    ~IndiRoleFollower() override { bus_.removeListener(this); }

    const std::string &name() const override { return name_; }
    std::shared_ptr<PropertyTranslator> translator() const override { return translator_; }

    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name == name_)
            changed(property, true);
    }
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &) override
    {
        if (device.name == name_)
            changed(property, false);
    }
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name == name_)
            deleted(property);
    }

protected:
    // A record of the device (INDI's names) was defined or updated, or deleted.
    virtual void changed(const PropertySnapshot &property, bool defined) = 0;
    virtual void deleted(const PropertySnapshot &) {}

    // The device's record standing for our `property`, in our names; nothing while it has none.
    std::optional<PropertySnapshot> ours(const std::string &property) const
    {
        const std::string indi = translator_->indiName(property);
        const PropertySnapshot *p = indi.empty() ? nullptr : translator_->deviceProperty(indi);
        return p ? std::optional<PropertySnapshot>(translator_->toOurs(*p)) : std::nullopt;
    }
    // Sends our write as the device's; the reason when it cannot be sent.
    std::string send(const std::string &property, std::vector<BusView::Request::Item> items,
                     velnor_property_type type = VELNOR_TYPE_NUMBER)
    {
        const PropertyTranslator::DeviceWrite write = translator_->write({name_, property, type, std::move(items)});
        if (write.refusal.empty())
            bus_.write(write.request);
        return write.refusal;
    }

    BusView &bus_;
    std::string name_;
    std::shared_ptr<IndiTranslator> translator_;
};

// The site and clock of an INDI device in our units, nothing while it lacks them.
std::optional<SiteReport> indiSite(const IndiTranslator &translator);
std::optional<ClockReport> indiClock(const IndiTranslator &translator);

// The fix of an INDI receiver as its properties tell it now.
GpsDevice::Fix indiGpsFix(const IndiTranslator &translator);

// The translator of a receiver's mirrors: the tables, and our "GPS_STATUS" lights ("NO_FIX",
// "2D_FIX", "3D_FIX"; a light not IDLE is lit): from "GPS_STATUS" "GPS_FIX" (the text's light
// OK), else from "GEOGRAPHIC_COORD", which then stands for the status (BUSY or ALERT: "NO_FIX" in
// that state, OK: "3D_FIX" OK, IDLE: none), not for the site.
std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const BusView &bus, const std::string &name);
// The same with the device's properties answered by `lookup`.
std::shared_ptr<IndiTranslator> makeIndiGpsTranslator(const std::string &name, IndiTranslator::Lookup lookup);

std::unique_ptr<GpsDevice> makeIndiGps(BusView &bus, const std::string &name);

} // namespace velnor::agents

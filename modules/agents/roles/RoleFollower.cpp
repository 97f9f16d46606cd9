/*
 * Passes one device's bus events to a role and the role's writes back to the device, with a reader
 * between them that maps records and names. Definitions and updates both go through take(), which
 * asks the reader whether the record is ours and picks the hook to call. Deletions and unlistings
 * end in gone(). The native reader maps nothing, so the role sees the bus's own records.
 */
#include "modules/agents/roles/RoleFollower.h"

#include "libvelnor/src/indi/IndiTables.h"

#include <utility>

namespace velnor::agents {

namespace {

// A device of ours speaks our names: its records are read from the bus as they are now, our
// writes go out as they are, and it is taken to have all its role has.
class NativeReader final : public RoleReader
{
public:
    NativeReader(BusView &bus, const std::string &name)
        : bus_(bus)
        , name_(name)
    {}

    // Looked up afresh on each call and not cached; nullptr when the bus doesn't know the device
    // or the device lacks the record.
    const PropertySnapshot *property(const std::string &ours) const override
    {
        const DeviceSnapshot *device = bus_.device(name_);
        return device ? device->property(ours) : nullptr;
    }
    // Never nullptr, so for a native device otherRecord() is not reached and even a connection
    // record goes to changed().
    const PropertySnapshot *take(const PropertySnapshot &record, std::string &) override { return &record; }
    std::string forget(const PropertySnapshot &record) override { return record.name; }
    std::string send(BusView::Request ours) override
    {
        // The empty reason says only that the write was handed to the bus, not that the device
        // accepted it.
        bus_.write(std::move(ours));
        return {};
    }
    bool connected() const override
    {
        const DeviceSnapshot *device = bus_.device(name_);
        return device && device->connected();
    }
    bool definesAbilities() const override { return false; }
    bool offers(const std::string &ours) const override { return property(ours) != nullptr; }

private:
    BusView &bus_;
    std::string name_;
};

} // namespace

std::unique_ptr<RoleReader> makeNativeReader(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeReader>(bus, name);
}

RoleFollower::RoleFollower(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader)
    : bus_(bus)
    , name_(name)
    , reader_(std::move(reader))
{
    bus_.addListener(this);
}

RoleFollower::~RoleFollower()
{
    bus_.removeListener(this);
}

double RoleFollower::number(const std::string &property, const std::string &item, double missing) const
{
    const PropertySnapshot *p = this->property(property);
    const ItemSnapshot *i = p ? p->item(item) : nullptr;
    // `missing` stands in for an absent property as well as an absent item.
    return i ? i->value : missing;
}

void RoleFollower::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    if (device.name == name_)
        take(property, true, {});
}

void RoleFollower::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                   const std::string &message)
{
    if (device.name == name_)
        take(property, false, message);
}

void RoleFollower::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    if (device.name != name_)
        return;
    if (const std::string ours = reader_->forget(property); !ours.empty())
        deleted(ours);
    // Told for a record that is none of ours too, since readiness may depend on it.
    gone();
}

void RoleFollower::deviceUnlisted(const std::string &device)
{
    if (device == name_)
        gone();
}

std::string RoleFollower::send(const std::string &property, std::vector<BusView::Request::Item> items,
                               velnor_property_type type)
{
    return reader_->send({name_, property, type, std::move(items)});
}

void RoleFollower::take(const PropertySnapshot &record, bool defined, std::string message)
{
    // `message` is this call's own copy, because the reader may rewrite it before changed() gets
    // it.
    if (const PropertySnapshot *ours = reader_->take(record, message)) {
        changed(*ours, defined, message);
        return;
    }
    if (record.name == indi::connectionProperty)
        gone(); // readiness follows the connection
    // A foreign connection record arrives here as well, after gone().
    otherRecord(record, defined);
}

} // namespace velnor::agents

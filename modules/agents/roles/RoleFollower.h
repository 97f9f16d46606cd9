#pragma once

// How the role implementations of RoleDevices.h and MountDevices.h follow the device they drive,
// whatever names it speaks: a `RoleReader` reads the device's records in our names and sends it
// our writes, and a `RoleFollower` hands each record of the device, as ours, to the role. One
// wheel, focuser and guide port serve every device this way, and the mount agent's dome, GPS
// receiver and rotator follow theirs so; a device of ours is read through makeNativeReader() (its
// records as they are, writes as they are), an INDI driver through an INDI reader with the
// translator of its role (indi/IndiRoleDevices.h), which translates both ways.
//
// Threads: the strand's. Destroy them before the BusView.

#include "modules/agents/common/BusView.h"
#include "modules/agents/roles/RoleDevices.h"

#include <memory>
#include <string>
#include <vector>

namespace velnor::agents {

class RoleReader
{
public:
    virtual ~RoleReader() = default;

    // Our record `ours` of the device now, nullptr when it has none.
    virtual const PropertySnapshot *property(const std::string &ours) const = 0;
    // A record the device defined or updated (`message`: the update's, "" for a definition): our
    // record of it, with `message` made the one to tell with it; nullptr when it is none of ours.
    virtual const PropertySnapshot *take(const PropertySnapshot &record, std::string &message) = 0;
    // The device deleted a record: our name of it, "" when it is none of ours.
    virtual std::string forget(const PropertySnapshot &record) = 0;
    // Sends our write to the device; the reason when it cannot be sent (nothing is sent then).
    virtual std::string send(BusView::Request ours) = 0;
    // The device is connected.
    virtual bool connected() const = 0;
    // Whether the device shows what it can do by the records it defines now (a driver without an
    // abort defines none); a device of ours can do all its role has.
    virtual bool definesAbilities() const = 0;
    // Whether the device has a record that takes our writes of `ours` now.
    virtual bool offers(const std::string &ours) const = 0;
};

// A device of ours: its records and our writes as they are.
std::unique_ptr<RoleReader> makeNativeReader(BusView &bus, const std::string &name);

// Follows one device through its reader: each record that is ours is handed to changed(), any
// other to otherRecord(), a delete of ours to deleted(), and a delete, an unlisting or a change of
// a connection that is not ours (its readiness follows it) to gone().
class RoleFollower : public BusView::Listener
{
public:
    RoleFollower(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader);
    ~RoleFollower() override;

    const PropertySnapshot *property(const std::string &ours) const { return reader_->property(ours); }
    double number(const std::string &property, const std::string &item, double missing = 0) const;

    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void deviceUnlisted(const std::string &device) override;

protected:
    // Sends our write of `property`; the reason when it cannot be sent.
    std::string send(const std::string &property, std::vector<BusView::Request::Item> items,
                     velnor_property_type type = VELNOR_TYPE_NUMBER);

    // A record of ours with the message to tell with it ("" for a definition).
    virtual void changed(const PropertySnapshot &ours, bool defined, const std::string &message) = 0;
    // A record of the device that is none of ours, in the device's own names (a driver's switch
    // the role reaches by itself).
    virtual void otherRecord(const PropertySnapshot &, bool /*defined*/) {}
    // The device deleted our record `ours`; told before gone().
    virtual void deleted(const std::string & /*ours*/) {}
    // Something of the device went away, or its connection changed.
    virtual void gone() {}

    BusView &bus_;
    std::string name_;
    std::unique_ptr<RoleReader> reader_;

private:
    void take(const PropertySnapshot &record, bool defined, std::string message);
};

// The one wheel, focuser and guide port, reading and writing the device `name` through `reader`.
std::unique_ptr<WheelDevice> makeRoleWheel(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader);
std::unique_ptr<FocuserDevice> makeRoleFocuser(BusView &bus, const std::string &name,
                                               std::unique_ptr<RoleReader> reader);
std::unique_ptr<GuidePortDevice> makeRoleGuidePort(BusView &bus, const std::string &name,
                                                   std::unique_ptr<RoleReader> reader);

} // namespace velnor::agents

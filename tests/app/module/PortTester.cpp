// A driver module for the application shell's tests, built twice.
//
// app_test_simulator ("simulator" in its name: it loads with the bus unless switched off):
//   "Port Tester"        CONNECTION (CONNECTED, DISCONNECTED); a change is taken as asked.
//                        DEVICE_PORT (PORT text, "/dev/ttyUSB0")
//                        DEVICE_PORTS (REFRESH, "/dev/ttyUSB0", "/dev/ttyACM0")
//                        CONFIG (LOAD, SAVE)
//                        RECEIVED (LOG): every change of the two devices, in arrival order, as
//                        "<device>:PORT=<value>;", "<device>:SAVE;" or "<device>:REFRESH;".
//   "Bare Port Tester"   DEVICE_PORT without a "PORT" text (its one item is "NAME"), CONFIG.
// app_test_extra (built with PORT_TESTER_EXTRA): "Extra Tester" with CONNECTION only.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using velnor::devices::Property;

Property connection(const char *device)
{
    return Property::switches(device, "CONNECTION", "Main", "Connection", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                              {{"CONNECTED", "Connect", false}, {"DISCONNECTED", "Disconnect", true}});
}

// The PORT_TESTER_EXTRA build calls connection() alone, which would leave this function unused
// there.
[[maybe_unused]] Property config(const char *device)
{
    return Property::switches(device, "CONFIG", "Options", "Configuration", VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE,
                              {{"LOAD", "Load", false}, {"SAVE", "Save", false}});
}

class PortTester;

// One device of the module: its bus record and its properties, all defined at once.
struct Device
{
    // Defined below PortTester, because it takes the addresses of that class's callbacks.
    Device(PortTester &owner, const char *name, std::vector<Property> properties);

    // Returns null for an unknown name. The pointer goes into the vector, which must therefore not
    // grow or shrink once the device is built.
    Property *find(const char *name)
    {
        for (Property &p : properties) {
            if (p.is(name))
                return &p;
        }
        return nullptr;
    }

    // Lets the static callbacks, which receive just the bus record, reach the shared lock and log.
    PortTester &owner;
    velnor_device record{};
    std::vector<Property> properties;
};

// Owns the devices and the log they share. The callbacks take mutex_ before they touch properties
// or the log; the private change() and record() rely on that and do not lock again.
class PortTester
{
public:
    PortTester()
    {
#ifdef PORT_TESTER_EXTRA
        add("Extra Tester", connection("Extra Tester"));
#else
        const char *tester = "Port Tester";
        std::vector<Property> properties;
        properties.push_back(connection(tester));
        properties.push_back(Property::texts(tester, "DEVICE_PORT", "Options", "Port", VELNOR_PERM_RW,
                                             {{"PORT", "Port", "/dev/ttyUSB0"}}));
        properties.push_back(Property::switches(tester, "DEVICE_PORTS", "Options", "Ports", VELNOR_PERM_RW,
                                                VELNOR_RULE_AT_MOST_ONE,
                                                {{"REFRESH", "Refresh", false},
                                                 {"/dev/ttyUSB0", "/dev/ttyUSB0", false},
                                                 {"/dev/ttyACM0", "/dev/ttyACM0", false}}));
        properties.push_back(config(tester));
        Property received =
                Property::texts(tester, "RECEIVED", "Tests", "Received", VELNOR_PERM_RO, {{"LOG", "Log", ""}});
        received.setState(VELNOR_STATE_OK);
        properties.push_back(std::move(received));
        // The pointer is taken from the stored device, since the local vector has been moved from.
        // RECEIVED has to stay the last property pushed, or back() would name another one.
        received_ = &add(tester, std::move(properties)).properties.back();

        const char *bare = "Bare Port Tester";
        // A moved-from vector has unspecified contents, so it is emptied before it is filled for
        // the second device.
        properties.clear();
        properties.push_back(
                Property::texts(bare, "DEVICE_PORT", "Options", "Port", VELNOR_PERM_RW, {{"NAME", "Name", "serial"}}));
        properties.push_back(config(bare));
        add(bare, std::move(properties));
#endif
    }

    // The devices attach whatever the bus answers, as they always have.
    velnor_result attach()
    {
        for (const auto &device : devices_)
            velnor_attach_device(&device->record);
        return VELNOR_OK;
    }

    void shutdown()
    {
        for (const auto &device : devices_)
            velnor_detach_device(&device->record);
    }

    // Attaching defines the properties by the same path as an enumeration that names no property,
    // and so under the same lock.
    static velnor_result attachCallback(velnor_device *self)
    {
        return enumerateCallback(self, nullptr, nullptr);
    }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        Device &device = *static_cast<Device *>(self->context);
        // One lock serves both devices, because a change on the bare one may also write the log
        // that belongs to the other.
        std::lock_guard lock(device.owner.mutex_);
        for (Property &p : device.properties) {
            if (velnor_property_match(p.record(), asked))
                velnor_define_property(self, p.record(), nullptr);
        }
        return VELNOR_OK;
    }

    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        Device &device = *static_cast<Device *>(self->context);
        std::lock_guard lock(device.owner.mutex_);
        device.owner.change(device, *asked);
        return VELNOR_OK;
    }

private:
    Device &add(const char *name, std::vector<Property> properties)
    {
        devices_.push_back(std::make_unique<Device>(*this, name, std::move(properties)));
        return *devices_.back();
    }

    Device &add(const char *name, Property property)
    {
        std::vector<Property> properties;
        properties.push_back(std::move(property));
        return add(name, std::move(properties));
    }

    // Sends the whole log each time, so the latest update alone tells the full story: after a port
    // change and a save it reads "Port Tester:PORT=/dev/ttyACM0;Port Tester:SAVE;". The update
    // goes out on the first device, the one that owns RECEIVED, whichever device was changed.
    void record(const std::string &entry)
    {
        if (!received_)
            return;
        log_ += entry;
        received_->setText("LOG", log_);
        velnor_update_property(&devices_.front()->record, received_->record(), nullptr);
    }

    // Takes the asked values, logs them, then publishes the property. The log update leaves before
    // the property's own update, so a client that has seen the latter can already find the entry.
    // A name the device does not have is ignored.
    void change(Device &device, velnor_property &asked)
    {
        Property *own = device.find(asked.name);
        if (!own)
            return;
        velnor_property_copy_values(own->record(), &asked, false);
        own->setState(VELNOR_STATE_OK);
        const std::string prefix = std::string(device.record.name) + ":";
        if (own->is("DEVICE_PORT")) {
            // The bare device has no PORT item: its new value is taken and published, but leaves
            // no entry.
            if (own->item("PORT"))
                record(prefix + "PORT=" + own->text("PORT") + ";");
        } else if (own->is("CONFIG")) {
            if (own->isOn("SAVE"))
                record(prefix + "SAVE;");
            // SAVE acts as a push button: it is off again before the update goes out, so the next
            // request is logged anew. LOAD leaves no entry.
            own->setOn("SAVE", false);
        } else if (own->is("DEVICE_PORTS")) {
            if (own->isOn("REFRESH"))
                record(prefix + "REFRESH;");
            // REFRESH springs back in the same way, while a port chosen here stays on, is not
            // logged and does not alter DEVICE_PORT.
            own->setOn("REFRESH", false);
        }
        velnor_update_property(&device.record, own->record(), nullptr);
    }

    // Held by pointer so that a device keeps its address when the vector grows: the bus is given
    // the address of its record, and the record's context points back to the device.
    std::vector<std::unique_ptr<Device>> devices_;
    // Points into the first device's properties; stays null in the PORT_TESTER_EXTRA build, where
    // record() then does nothing.
    Property *received_ = nullptr;
    std::string log_;
    std::mutex mutex_;
};

Device::Device(PortTester &owner, const char *name, std::vector<Property> properties)
    : owner(owner)
    , properties(std::move(properties))
{
    // A name too long for the record's field is cut to fit and still ends in a null character.
    std::snprintf(record.name, sizeof record.name, "%s", name);
    record.version = VELNOR_VERSION_2_0;
    // The callbacks cast this back to a Device, so it must point to the object itself and not to
    // its record.
    record.context = this;
    record.attach = &PortTester::attachCallback;
    record.enumerate_properties = &PortTester::enumerateCallback;
    record.change_property = &PortTester::changeCallback;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<PortTester>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

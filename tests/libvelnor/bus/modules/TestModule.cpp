// Driver modules for the bus tests, built from this one source:
//   velnor_test_module   device "Module Device" and an agent client "Module Agent".
//                        Properties: LOAD (switch OTHER: loads / removes velnor_test_second from
//                        inside the change callback), SEEN (number COUNT: definitions its agent
//                        saw), DEVICES (text NAMES: the device names its agent saw, one per line,
//                        in the order first seen), EXPOSE (number SIZE: sends a FRAME of that
//                        many bytes, byte i = (i * 7 + SIZE) & 255), FOCUS (number POSITION: a
//                        change sets the target and leaves the value, state Busy), FRAME (BLOB
//                        DATA), POINTS (switches, any of many, POINT_1 .. POINT_n: no items at
//                        load) and POINT_COUNT (number COUNT: a change defines POINTS again with
//                        that many items, then updates POINT_COUNT).
//                        The agent, when it sees "Test Device".NUMBERS, sets A = 42 there.
//                        VELNOR_TEST_DEVICE_TOKEN (hex) gives the device an access token,
//                        VELNOR_TEST_DEVICE_NAME another name; VELNOR_TEST_SHUTDOWN_FILE names a
//                        file to which its shutdown appends "shutdown <device name>".
//   velnor_test_second   device "Second Device" with one text property.
//   velnor_test_leaky    like the second, but leaves its device attached at shutdown.
//   velnor_test_badabi   built for another driver interface version.
#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using velnor::devices::Property;

#if defined(TEST_MODULE_MAIN)

std::string deviceName()
{
    const char *name = std::getenv("VELNOR_TEST_DEVICE_NAME");
    return name && *name ? name : "Module Device";
}

class ModuleDevice
{
public:
    ModuleDevice()
    {
        for (Property *p : {&load_, &seen_, &devices_})
            p->setState(VELNOR_STATE_OK);
        std::snprintf(device_.name, sizeof device_.name, "%s", name_.c_str());
        device_.version = VELNOR_VERSION_2_0;
        device_.context = this;
        device_.attach = &ModuleDevice::attachCallback;
        device_.enumerate_properties = &ModuleDevice::enumerateCallback;
        device_.change_property = &ModuleDevice::changeCallback;
        const char *token = std::getenv("VELNOR_TEST_DEVICE_TOKEN");
        device_.access_token = token ? std::strtoull(token, nullptr, 16) : 0;
        std::snprintf(agent_.name, sizeof agent_.name, "%s", "Module Agent");
        agent_.version = VELNOR_VERSION_2_0;
        agent_.context = this;
        agent_.define_property = &ModuleDevice::agentDefineCallback;
    }

    // The device first, then its agent; a device the bus refuses fails the load.
    velnor_result attach()
    {
        velnor_result result = velnor_attach_device(&device_);
        if (result != VELNOR_OK)
            return result;
        result = velnor_attach_client(&agent_);
        attached_ = result == VELNOR_OK;
        return result;
    }

    void shutdown()
    {
        velnor_detach_client(&agent_);
        velnor_detach_device(&device_);
        if (second_)
            velnor_remove_driver(second_);
        second_ = nullptr;
        if (!attached_)
            return;
        if (const char *path = std::getenv("VELNOR_TEST_SHUTDOWN_FILE")) {
            if (FILE *file = std::fopen(path, "a")) {
                std::fprintf(file, "shutdown %s\n", device_.name);
                std::fclose(file);
            }
        }
    }

private:
    static ModuleDevice &of(velnor_device *self) { return *static_cast<ModuleDevice *>(self->context); }

    static velnor_result attachCallback(velnor_device *self)
    {
        ModuleDevice &d = of(self);
        std::lock_guard lock(d.mutex_);
        for (Property *p : d.all())
            velnor_define_property(self, p->record(), nullptr);
        return VELNOR_OK;
    }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        ModuleDevice &d = of(self);
        std::lock_guard lock(d.mutex_);
        for (Property *p : d.all())
            if (velnor_property_match(p->record(), asked))
                velnor_define_property(self, p->record(), nullptr);
        return VELNOR_OK;
    }

    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *request)
    {
        ModuleDevice &d = of(self);
        std::lock_guard lock(d.mutex_);
        return d.change(*request);
    }

    static velnor_result agentDefineCallback(velnor_client *self, velnor_device *, velnor_property *property,
                                             const char *)
    {
        if (property)
            static_cast<ModuleDevice *>(self->context)->agentSaw(*property);
        return VELNOR_OK;
    }

    std::vector<Property *> all()
    {
        return {&load_, &seen_, &devices_, &expose_, &focus_, &frame_, &pointCount_, &points_};
    }

    // Counts what the agent sees, notes the device names, and answers "Test Device".NUMBERS.
    void agentSaw(const velnor_property &property)
    {
        {
            std::lock_guard lock(mutex_);
            seen_.setValueOnly("COUNT", ++definitions_);
            velnor_update_property(&device_, seen_.record(), nullptr);
            const std::string line = std::string(property.device) + "\n";
            if (("\n" + deviceNames_).find("\n" + line) == std::string::npos) {
                deviceNames_ += line;
                devices_.setText("NAMES", deviceNames_);
                velnor_update_property(&device_, devices_.record(), nullptr);
            }
        }
        if (std::strcmp(property.device, "Test Device") == 0 && std::strcmp(property.name, "NUMBERS") == 0) {
            const char *item = "A";
            double value = 42;
            velnor_change_number_property(&agent_, property.device, "NUMBERS", 1, &item, &value);
        }
    }

    velnor_result expose(const velnor_property &request)
    {
        double size = expose_.value("SIZE");
        if (velnor::devices::requestedNumber(request, "SIZE", size))
            expose_.setValue("SIZE", size);
        const size_t bytes = size_t(size);
        std::vector<unsigned char> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + bytes);
        velnor_set_blob_item_value(frame_.item("DATA"), data.data(), long(bytes), ".fits");
        frame_.setState(VELNOR_STATE_OK);
        velnor_update_property(&device_, frame_.record(), nullptr);
        velnor_set_blob_item_value(frame_.item("DATA"), nullptr, 0, nullptr);
        expose_.setState(VELNOR_STATE_OK);
        return velnor_update_property(&device_, expose_.record(), nullptr);
    }

    // POINTS again with COUNT items; the new record is defined before the old one is released, so
    // the release does not delete the property.
    velnor_result definePoints(const velnor_property &request)
    {
        double count = 0;
        if (!velnor::devices::requestedNumber(request, "COUNT", count) || count < 0 || count > 8)
            return VELNOR_OK;
        std::vector<velnor::devices::SwitchItem> items;
        for (int i = 1; i <= int(count); ++i)
            items.push_back({"POINT_" + std::to_string(i), "Point " + std::to_string(i), false});
        Property next =
                Property::switches(name_, "POINTS", "Main", "Points", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, items);
        next.setState(VELNOR_STATE_OK);
        velnor_define_property(&device_, next.record(), nullptr);
        points_ = std::move(next);
        pointCount_.setValue("COUNT", count);
        pointCount_.setState(VELNOR_STATE_OK);
        return velnor_update_property(&device_, pointCount_.record(), nullptr);
    }

    velnor_result change(velnor_property &request)
    {
        if (expose_.is(request.name))
            return expose(request);
        if (pointCount_.is(request.name))
            return definePoints(request);
        double target = 0;
        if (focus_.is(request.name) && request.count == 1 &&
            velnor::devices::requestedNumber(request, "POSITION", target)) {
            focus_.setTarget("POSITION", target); // on its way there
            focus_.setState(VELNOR_STATE_BUSY);
            return velnor_update_property(&device_, focus_.record(), nullptr);
        }
        if (!load_.is(request.name))
            return VELNOR_OK;
        velnor_property_copy_values(load_.record(), &request, false);
        // Loading and removing from inside a device callback: the library must allow it.
        if (load_.isOn("OTHER") && !second_)
            velnor_load_driver("velnor_test_second", true, &second_);
        else if (!load_.isOn("OTHER") && second_ && velnor_remove_driver(second_) == VELNOR_OK)
            second_ = nullptr;
        velnor_update_property(&device_, load_.record(), nullptr);
        return VELNOR_OK;
    }

    const std::string name_ = deviceName();
    Property load_ = Property::switches(name_, "LOAD", "Main", "Load", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                                        {{"OTHER", "Other module", false}});
    Property seen_ = Property::numbers(name_, "SEEN", "Main", "Seen", VELNOR_PERM_RO,
                                       {{"COUNT", "Count", "%.0f", 0, 1e9, 1, 0}});
    Property devices_ =
            Property::texts(name_, "DEVICES", "Main", "Devices seen", VELNOR_PERM_RO, {{"NAMES", "Names", ""}});
    Property expose_ = Property::numbers(name_, "EXPOSE", "Camera", "Expose", VELNOR_PERM_RW,
                                         {{"SIZE", "Bytes", "%.0f", 0, 1e9, 1, 0}});
    Property focus_ = Property::numbers(name_, "FOCUS", "Focuser", "Focus", VELNOR_PERM_RW,
                                        {{"POSITION", "Position", "%.0f", 0, 100000, 1, 500}});
    Property frame_ = Property::blobs(name_, "FRAME", "Camera", "Frame", VELNOR_PERM_RO, {{"DATA", "Data", ".fits"}});
    Property pointCount_ = Property::numbers(name_, "POINT_COUNT", "Main", "Point count", VELNOR_PERM_RW,
                                             {{"COUNT", "Count", "%.0f", 0, 8, 1, 0}});
    Property points_ =
            Property::switches(name_, "POINTS", "Main", "Points", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, {});

    velnor_device device_{};
    velnor_client agent_{};
    // Guards every Property above, deviceNames_ and second_: the agent's callbacks, changes and
    // enumerations come on different threads, and the library reads a record while it defines or
    // updates it.
    std::mutex mutex_;
    std::string deviceNames_;
    velnor_driver_entry *second_ = nullptr;
    int definitions_ = 0;
    bool attached_ = false;
};

using Module = ModuleDevice;

#else // the small modules

// One device with one text property, INFO (TEXT "hello").
class SmallDevice
{
public:
    SmallDevice()
    {
        info_.setState(VELNOR_STATE_OK);
        std::snprintf(record_.name, sizeof record_.name, "%s", TEST_MODULE_DEVICE);
        record_.context = this;
        record_.attach = &SmallDevice::attachCallback;
        record_.enumerate_properties = &SmallDevice::enumerateCallback;
    }

    velnor_result attach() { return velnor_attach_device(&record_); }
    void detach() { velnor_detach_device(&record_); }

private:
    static velnor_result attachCallback(velnor_device *self)
    {
        auto *device = static_cast<SmallDevice *>(self->context);
        return velnor_define_property(self, device->info_.record(), nullptr);
    }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        auto *device = static_cast<SmallDevice *>(self->context);
        if (velnor_property_match(device->info_.record(), asked))
            velnor_define_property(self, device->info_.record(), nullptr);
        return VELNOR_OK;
    }

    Property info_ =
            Property::texts(TEST_MODULE_DEVICE, "INFO", "Main", "Info", VELNOR_PERM_RO, {{"TEXT", "Text", "hello"}});
    velnor_device record_{};
};

#if defined(TEST_MODULE_LEAKY)
// The device the leaky module leaves attached. The library detaches it after the shutdown and
// before it unloads the code, so it must live until the unload.
std::unique_ptr<SmallDevice> gLeftAttached;
#endif

class SmallModule
{
public:
    velnor_result attach() { return device_->attach(); }

    void shutdown()
    {
#if defined(TEST_MODULE_LEAKY)
        gLeftAttached = std::move(device_);
#else
        device_->detach();
#endif
    }

private:
    std::unique_ptr<SmallDevice> device_ = std::make_unique<SmallDevice>();
};

using Module = SmallModule;

#endif

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<Module>(action);
}

} // namespace

#if defined(TEST_MODULE_BAD_ABI)
extern "C" VELNOR_EXPORT const int velnor_driver_abi_version = VELNOR_DRIVER_ABI_VERSION + 98;
extern "C" VELNOR_EXPORT velnor_result velnor_driver_main(velnor_driver_action action, velnor_driver_entry *self)
{
    return moduleMain(action, self);
}
#else
VELNOR_DRIVER_MODULE(moduleMain)
#endif

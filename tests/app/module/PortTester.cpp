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

#include <velnor.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Device
{
    velnor_device record{};
    std::vector<velnor_property *> properties;
};

struct Tester
{
    std::vector<Device *> devices;
    velnor_property *received = nullptr;
    std::string log;
    std::mutex mutex;
};

Tester *instance = nullptr;

bool named(const velnor_property *p, const char *name)
{
    return std::strcmp(p->name, name) == 0;
}

velnor_property *find(Device &device, const char *name)
{
    for (velnor_property *p : device.properties) {
        if (named(p, name))
            return p;
    }
    return nullptr;
}

Device *deviceOf(velnor_device *record)
{
    for (Device *d : instance->devices) {
        if (&d->record == record)
            return d;
    }
    return nullptr;
}

velnor_result enumerate(velnor_device *self, velnor_client *, velnor_property *asked)
{
    std::lock_guard lock(instance->mutex);
    for (velnor_property *p : deviceOf(self)->properties) {
        if (velnor_property_match(p, asked))
            velnor_define_property(self, p, nullptr);
    }
    return VELNOR_OK;
}

velnor_result attach(velnor_device *self)
{
    return enumerate(self, nullptr, nullptr);
}

void record(const std::string &entry)
{
    if (!instance->received)
        return;
    instance->log += entry;
    velnor_set_text_item_value(&instance->received->items[0], instance->log.c_str());
    velnor_update_property(&instance->devices.front()->record, instance->received, nullptr);
}

velnor_result change(velnor_device *self, velnor_client *, velnor_property *asked)
{
    std::lock_guard lock(instance->mutex);
    Device &device = *deviceOf(self);
    velnor_property *own = find(device, asked->name);
    if (!own)
        return VELNOR_OK;
    velnor_property_copy_values(own, asked, false);
    own->state = VELNOR_STATE_OK;
    const std::string prefix = std::string(self->name) + ":";
    if (named(own, "DEVICE_PORT")) {
        if (velnor_item *port = velnor_find_item(own, "PORT"))
            record(prefix + "PORT=" + velnor_get_text_item_value(port) + ";");
    } else if (named(own, "CONFIG")) {
        velnor_item *save = velnor_find_item(own, "SAVE");
        if (save && save->sw.value)
            record(prefix + "SAVE;");
        velnor_set_switch(own, save, false);
    } else if (named(own, "DEVICE_PORTS")) {
        velnor_item *refresh = velnor_find_item(own, "REFRESH");
        if (refresh && refresh->sw.value)
            record(prefix + "REFRESH;");
        velnor_set_switch(own, refresh, false);
    }
    velnor_update_property(self, own, nullptr);
    return VELNOR_OK;
}

velnor_property *connection(const char *device)
{
    velnor_property *p = velnor_init_switch_property(device, "CONNECTION", "Main", "Connection", VELNOR_STATE_IDLE,
                                                     VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 2);
    velnor_init_switch_item(&p->items[0], "CONNECTED", "Connect", false);
    velnor_init_switch_item(&p->items[1], "DISCONNECTED", "Disconnect", true);
    return p;
}

[[maybe_unused]] velnor_property *config(const char *device)
{
    velnor_property *p = velnor_init_switch_property(device, "CONFIG", "Options", "Configuration", VELNOR_STATE_IDLE,
                                                     VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE, 2);
    velnor_init_switch_item(&p->items[0], "LOAD", "Load", false);
    velnor_init_switch_item(&p->items[1], "SAVE", "Save", false);
    return p;
}

Device *makeDevice(const char *name, std::vector<velnor_property *> properties)
{
    auto *device = new Device;
    std::strncpy(device->record.name, name, sizeof device->record.name - 1);
    device->record.version = VELNOR_VERSION_2_0;
    device->record.attach = &attach;
    device->record.enumerate_properties = &enumerate;
    device->record.change_property = &change;
    device->properties = std::move(properties);
    return device;
}

velnor_result init()
{
    if (instance)
        return VELNOR_ALREADY_LOADED;
    instance = new Tester;
#ifdef PORT_TESTER_EXTRA
    instance->devices.push_back(makeDevice("Extra Tester", {connection("Extra Tester")}));
#else
    const char *tester = "Port Tester";
    velnor_property *port = velnor_init_text_property(tester, "DEVICE_PORT", "Options", "Port", VELNOR_STATE_IDLE,
                                                      VELNOR_PERM_RW, 1);
    velnor_init_text_item(&port->items[0], "PORT", "Port", "/dev/ttyUSB0");
    velnor_property *ports = velnor_init_switch_property(tester, "DEVICE_PORTS", "Options", "Ports", VELNOR_STATE_IDLE,
                                                         VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE, 3);
    velnor_init_switch_item(&ports->items[0], "REFRESH", "Refresh", false);
    velnor_init_switch_item(&ports->items[1], "/dev/ttyUSB0", "/dev/ttyUSB0", false);
    velnor_init_switch_item(&ports->items[2], "/dev/ttyACM0", "/dev/ttyACM0", false);
    instance->received = velnor_init_text_property(tester, "RECEIVED", "Tests", "Received", VELNOR_STATE_OK,
                                                   VELNOR_PERM_RO, 1);
    velnor_init_text_item(&instance->received->items[0], "LOG", "Log", "");
    instance->devices.push_back(makeDevice(tester, {connection(tester), port, ports, config(tester), instance->received}));

    const char *bare = "Bare Port Tester";
    velnor_property *barePort = velnor_init_text_property(bare, "DEVICE_PORT", "Options", "Port", VELNOR_STATE_IDLE,
                                                          VELNOR_PERM_RW, 1);
    velnor_init_text_item(&barePort->items[0], "NAME", "Name", "serial");
    instance->devices.push_back(makeDevice(bare, {barePort, config(bare)}));
#endif
    for (Device *device : instance->devices)
        velnor_attach_device(&device->record);
    return VELNOR_OK;
}

velnor_result shutdown()
{
    if (!instance)
        return VELNOR_OK;
    Tester *t = instance;
    for (Device *device : t->devices)
        velnor_detach_device(&device->record);
    instance = nullptr;
    for (Device *device : t->devices) {
        for (velnor_property *p : device->properties)
            velnor_release_property(p);
        delete device;
    }
    delete t;
    return VELNOR_OK;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return action == VELNOR_DRIVER_INIT ? init() : shutdown();
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

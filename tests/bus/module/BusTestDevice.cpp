// A driver module for the bus client tests: two devices whose properties answer in ways the tests
// can observe.
//
// "Bus Tester":
//   CONNECTION (CONNECTED, DISCONNECTED)  switch; a change is taken as asked.
//   FAULT (ALARM)                          switch; puts CONNECTION into the alert state.
//   SETTING (VALUE), START (GO)            every change is appended to RECEIVED, in arrival order:
//                                          "N<value>;" and "S<0|1>;".
//   RECEIVED (LOG)                         read-only text.
//   SLOW (GO)                              answers busy, then OK.
//   NEVER (GO)                             never answers.
//   TRIGGER (GO)                           sends the next frame "frame-<n>" in IMAGE (FRAME, ".bin").
//   BLOB_MODE (MODE)                       the last BLOB mode a client asked for.
//   REDEFINE (GO)                          deletes VOLATILE (VALUE) and defines it again at once.
//   UPLOAD (FILE, OTHER)                   BLOBs written to it are appended to RECEIVED as
//                                          "B<item>:<size><format>;".
// "Bus Test Agent":
//   SAY (MESSAGE, STATE)                   updates itself with that state and message.
//   NOTE (MESSAGE)                         sends the text as a device message.

#include <velnor.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Tester
{
    velnor_device tester{};
    velnor_device agent{};
    velnor_property *connection = nullptr;
    velnor_property *fault = nullptr;
    velnor_property *setting = nullptr;
    velnor_property *start = nullptr;
    velnor_property *received = nullptr;
    velnor_property *slow = nullptr;
    velnor_property *never = nullptr;
    velnor_property *trigger = nullptr;
    velnor_property *image = nullptr;
    velnor_property *blobMode = nullptr;
    velnor_property *volatileText = nullptr;
    velnor_property *redefine = nullptr;
    velnor_property *upload = nullptr;
    velnor_property *say = nullptr;
    velnor_property *note = nullptr;
    std::string log;
    std::string frame;
    int frames = 0;
    std::mutex mutex;
};

Tester *instance = nullptr;

bool named(const velnor_property *p, const char *name)
{
    return std::strcmp(p->name, name) == 0;
}

velnor_property *oneSwitch(const char *device, const char *name, const char *item)
{
    velnor_property *p = velnor_init_switch_property(device, name, "Tests", name, VELNOR_STATE_IDLE, VELNOR_PERM_RW,
                                                     VELNOR_RULE_ANY_OF_MANY, 1);
    velnor_init_switch_item(&p->items[0], item, item, false);
    return p;
}

std::vector<velnor_property *> testerProperties(Tester &t)
{
    return {t.connection, t.fault,  t.setting,  t.start,        t.received, t.slow,
            t.never,      t.trigger, t.image,    t.blobMode, t.volatileText, t.redefine, t.upload};
}

velnor_result enumerate(velnor_device *self, velnor_client *, velnor_property *asked)
{
    std::vector<velnor_property *> properties =
            self == &instance->agent ? std::vector<velnor_property *>{instance->say, instance->note}
                                     : testerProperties(*instance);
    for (velnor_property *p : properties) {
        if (velnor_property_match(p, asked))
            velnor_define_property(self, p, nullptr);
    }
    return VELNOR_OK;
}

velnor_result attach(velnor_device *self)
{
    return enumerate(self, nullptr, nullptr);
}

void record(Tester &t, const std::string &entry)
{
    t.log += entry;
    velnor_set_text_item_value(&t.received->items[0], t.log.c_str());
    velnor_update_property(&t.tester, t.received, nullptr);
}

velnor_result change(velnor_device *self, velnor_client *, velnor_property *asked)
{
    Tester &t = *instance;
    std::lock_guard lock(t.mutex);
    if (self == &t.agent) {
        if (named(asked, "SAY")) {
            velnor_property_copy_values(t.say, asked, false);
            const char *message = velnor_get_text_item_value(velnor_find_item(t.say, "MESSAGE"));
            t.say->state = static_cast<velnor_property_state>(std::atoi(velnor_get_text_item_value(velnor_find_item(t.say, "STATE"))));
            velnor_update_property(self, t.say, message);
        } else if (named(asked, "NOTE")) {
            velnor_property_copy_values(t.note, asked, false);
            velnor_send_message(self, "%s", velnor_get_text_item_value(velnor_find_item(t.note, "MESSAGE")));
        }
        return VELNOR_OK;
    }
    if (named(asked, "CONNECTION")) {
        velnor_property_copy_values(t.connection, asked, false);
        t.connection->state = VELNOR_STATE_OK;
        velnor_update_property(self, t.connection, nullptr);
    } else if (named(asked, "FAULT")) {
        t.connection->state = VELNOR_STATE_ALERT;
        velnor_update_property(self, t.connection, nullptr);
    } else if (named(asked, "SETTING")) {
        velnor_property_copy_values(t.setting, asked, false);
        record(t, "N" + std::to_string(static_cast<long long>(t.setting->items[0].number.value)) + ";");
        velnor_update_property(self, t.setting, nullptr);
    } else if (named(asked, "START")) {
        velnor_property_copy_values(t.start, asked, false);
        record(t, std::string("S") + (t.start->items[0].sw.value ? "1" : "0") + ";");
        velnor_update_property(self, t.start, nullptr);
    } else if (named(asked, "SLOW")) {
        t.slow->state = VELNOR_STATE_BUSY;
        velnor_update_property(self, t.slow, nullptr);
        t.slow->state = VELNOR_STATE_OK;
        velnor_update_property(self, t.slow, nullptr);
    } else if (named(asked, "TRIGGER")) {
        t.frame = "frame-" + std::to_string(++t.frames);
        velnor_set_blob_item_value(&t.image->items[0], t.frame.data(), static_cast<long>(t.frame.size()), ".bin");
        t.image->state = VELNOR_STATE_OK;
        velnor_update_property(self, t.image, nullptr);
        velnor_update_property(self, t.trigger, nullptr);
    } else if (named(asked, "UPLOAD")) {
        for (int i = 0; i < asked->count; ++i) {
            const velnor_item &item = asked->items[i];
            record(t, std::string("B") + item.name + ":" + std::to_string(item.blob.size) + item.blob.format + ";");
        }
        velnor_update_property(self, t.upload, nullptr);
    } else if (named(asked, "REDEFINE")) {
        velnor_delete_property(self, t.volatileText, nullptr);
        velnor_define_property(self, t.volatileText, nullptr);
        velnor_update_property(self, t.redefine, nullptr);
    }
    return VELNOR_OK;
}

velnor_result enableBlob(velnor_device *self, velnor_client *, velnor_property *, velnor_blob_mode mode)
{
    Tester &t = *instance;
    std::lock_guard lock(t.mutex);
    t.blobMode->items[0].number.value = mode;
    velnor_update_property(self, t.blobMode, nullptr);
    return VELNOR_OK;
}

void setUp(velnor_device &device, const char *name)
{
    std::strncpy(device.name, name, sizeof device.name - 1);
    device.version = VELNOR_VERSION_2_0;
    device.attach = &attach;
    device.enumerate_properties = &enumerate;
    device.change_property = &change;
    device.enable_blob = &enableBlob;
}

velnor_result init()
{
    if (instance)
        return VELNOR_ALREADY_LOADED;
    instance = new Tester;
    Tester &t = *instance;
    const char *dev = "Bus Tester";
    t.connection = velnor_init_switch_property(dev, "CONNECTION", "Main", "Connection", VELNOR_STATE_IDLE,
                                               VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 2);
    velnor_init_switch_item(&t.connection->items[0], "CONNECTED", "Connect", false);
    velnor_init_switch_item(&t.connection->items[1], "DISCONNECTED", "Disconnect", true);
    t.fault = oneSwitch(dev, "FAULT", "ALARM");
    t.setting = velnor_init_number_property(dev, "SETTING", "Tests", "Setting", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 1);
    velnor_init_number_item(&t.setting->items[0], "VALUE", "Value", "%.0f", -1e9, 1e9, 1, 0);
    t.start = oneSwitch(dev, "START", "GO");
    t.received = velnor_init_text_property(dev, "RECEIVED", "Tests", "Received", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&t.received->items[0], "LOG", "Log", "");
    t.slow = oneSwitch(dev, "SLOW", "GO");
    t.never = oneSwitch(dev, "NEVER", "GO");
    t.trigger = oneSwitch(dev, "TRIGGER", "GO");
    t.image = velnor_init_blob_property(dev, "IMAGE", "Tests", "Image", VELNOR_STATE_IDLE, VELNOR_PERM_RO, 1);
    velnor_init_blob_item(&t.image->items[0], "FRAME", "Frame", ".bin");
    t.blobMode = velnor_init_number_property(dev, "BLOB_MODE", "Tests", "BLOB mode", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_number_item(&t.blobMode->items[0], "MODE", "Mode", "%.0f", -1, 10, 1, -1);
    t.volatileText = velnor_init_text_property(dev, "VOLATILE", "Other", "Volatile", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&t.volatileText->items[0], "VALUE", "Value", "v1");
    t.redefine = oneSwitch(dev, "REDEFINE", "GO");
    t.upload = velnor_init_blob_property(dev, "UPLOAD", "Tests", "Upload", VELNOR_STATE_IDLE, VELNOR_PERM_WO, 2);
    velnor_init_blob_item(&t.upload->items[0], "FILE", "File", "");
    velnor_init_blob_item(&t.upload->items[1], "OTHER", "Other", "");

    const char *agent = "Bus Test Agent";
    t.say = velnor_init_text_property(agent, "SAY", "Main", "Say", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 2);
    velnor_init_text_item(&t.say->items[0], "MESSAGE", "Message", "");
    velnor_init_text_item(&t.say->items[1], "STATE", "State", "1");
    t.note = velnor_init_text_property(agent, "NOTE", "Main", "Note", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 1);
    velnor_init_text_item(&t.note->items[0], "MESSAGE", "Message", "");

    setUp(t.tester, dev);
    setUp(t.agent, agent);
    velnor_attach_device(&t.tester);
    velnor_attach_device(&t.agent);
    return VELNOR_OK;
}

velnor_result shutdown()
{
    if (!instance)
        return VELNOR_OK;
    Tester *t = instance;
    velnor_detach_device(&t->tester);
    velnor_detach_device(&t->agent);
    for (velnor_property *p : testerProperties(*t))
        velnor_release_property(p);
    velnor_release_property(t->say);
    velnor_release_property(t->note);
    instance = nullptr;
    delete t;
    return VELNOR_OK;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return action == VELNOR_DRIVER_INIT ? init() : shutdown();
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

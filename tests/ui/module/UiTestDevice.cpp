// A driver module for the property panel tests: one device, "Panel Tester", whose properties a
// test works through the panels and whose answers it can observe.
//
//   CONNECTION (CONNECT, DISCONNECT)   one of many; a change is taken as asked, by the rule.
//   POSITION (RA "%10.6m", FOCUS)      numbers; a change is taken as asked (value and target).
//   RATE (SLOW, FAST, MAX)             one of many; a change is taken as asked.
//   STATUS (STATE)                     read-only text.
//   ACTIONS (TICK, DROP, RESTORE)      TICK moves FOCUS on by 1 without touching its target;
//                                      DROP deletes VOLATILE; RESTORE defines it again.
//   VOLATILE (VALUE)                   read-only text in group "Test".
//   UPLOAD (FILE)                      writable BLOB in group "Test"; what arrives is told in
//   UPLOADED (FORMAT, SIZE, TEXT)      read-only texts in group "Test": the BLOB's format, its size
//                                      in bytes, and its bytes as text when they are few.

#include <velnor.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Tester
{
    velnor_device device{};
    velnor_property *connection = nullptr;
    velnor_property *position = nullptr;
    velnor_property *rate = nullptr;
    velnor_property *status = nullptr;
    velnor_property *actions = nullptr;
    velnor_property *volatileText = nullptr;
    velnor_property *upload = nullptr;
    velnor_property *uploaded = nullptr;
    bool volatileDefined = true;
    std::mutex mutex;

    std::vector<velnor_property *> all() const
    {
        return {connection, position, rate, status, actions, volatileText, upload, uploaded};
    }
};

Tester *instance = nullptr;

bool named(const velnor_property *p, const char *name)
{
    return std::strcmp(p->name, name) == 0;
}

velnor_result enumerate(velnor_device *self, velnor_client *, velnor_property *asked)
{
    Tester &t = *instance;
    for (velnor_property *p : t.all()) {
        if (p == t.volatileText && !t.volatileDefined)
            continue;
        if (velnor_property_match(p, asked))
            velnor_define_property(self, p, nullptr);
    }
    return VELNOR_OK;
}

velnor_result attach(velnor_device *self)
{
    return enumerate(self, nullptr, nullptr);
}

void takeAsAsked(velnor_device *self, velnor_property *p, velnor_property *asked)
{
    if (p->type == VELNOR_TYPE_SWITCH) {
        // The switch rule decides what the other items do, as INDI drivers apply it.
        for (int i = 0; i < asked->count; ++i) {
            if (velnor_item *item = velnor_find_item(p, asked->items[i].name))
                velnor_set_switch(p, item, asked->items[i].sw.value);
        }
    } else {
        velnor_property_copy_values(p, asked, false);
    }
    if (p->type == VELNOR_TYPE_NUMBER) {
        for (int i = 0; i < p->count; ++i)
            p->items[i].number.target = p->items[i].number.value;
    }
    p->state = VELNOR_STATE_OK;
    velnor_update_property(self, p, nullptr);
}

// Tells in UPLOADED what arrived in UPLOAD.
void takeUpload(velnor_device *self, Tester &t, velnor_property *asked)
{
    const velnor_item *file = velnor_find_item(asked, "FILE");
    if (!file)
        return;
    // Texts longer than this are not worth showing: the size tells enough.
    constexpr long maxShownBytes = 256;
    const long size = file->blob.size;
    const bool shown = file->blob.value && size <= maxShownBytes;
    velnor_set_text_item_value(velnor_find_item(t.uploaded, "FORMAT"), file->blob.format);
    velnor_set_text_item_value(velnor_find_item(t.uploaded, "SIZE"), std::to_string(size).c_str());
    velnor_set_text_item_value(
            velnor_find_item(t.uploaded, "TEXT"),
            shown ? std::string(static_cast<const char *>(file->blob.value), size_t(size)).c_str()
                  : "");
    velnor_update_property(self, t.uploaded, nullptr);
    t.upload->state = VELNOR_STATE_OK;
    velnor_update_property(self, t.upload, nullptr);
}

velnor_result change(velnor_device *self, velnor_client *, velnor_property *asked)
{
    Tester &t = *instance;
    std::lock_guard lock(t.mutex);
    if (named(asked, "UPLOAD")) {
        takeUpload(self, t, asked);
        return VELNOR_OK;
    }
    for (velnor_property *p : {t.connection, t.position, t.rate}) {
        if (named(asked, p->name)) {
            takeAsAsked(self, p, asked);
            return VELNOR_OK;
        }
    }
    if (!named(asked, "ACTIONS"))
        return VELNOR_OK;
    velnor_property_copy_values(t.actions, asked, false);
    if (velnor_find_item(t.actions, "TICK")->sw.value) {
        velnor_item *focus = velnor_find_item(t.position, "FOCUS");
        const double target = focus->number.target;
        focus->number.value += 1;
        focus->number.target = target;
        velnor_update_property(self, t.position, nullptr);
    }
    if (velnor_find_item(t.actions, "DROP")->sw.value && t.volatileDefined) {
        t.volatileDefined = false;
        velnor_delete_property(self, t.volatileText, nullptr);
    }
    if (velnor_find_item(t.actions, "RESTORE")->sw.value && !t.volatileDefined) {
        t.volatileDefined = true;
        velnor_define_property(self, t.volatileText, nullptr);
    }
    for (int i = 0; i < t.actions->count; ++i)
        t.actions->items[i].sw.value = false;
    velnor_update_property(self, t.actions, nullptr);
    return VELNOR_OK;
}

velnor_result init()
{
    if (instance)
        return VELNOR_ALREADY_LOADED;
    instance = new Tester;
    Tester &t = *instance;
    const char *dev = "Panel Tester";
    t.connection = velnor_init_switch_property(dev, "CONNECTION", "Main", "Connection", VELNOR_STATE_IDLE,
                                               VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 2);
    velnor_init_switch_item(&t.connection->items[0], "CONNECT", "Connect", false);
    velnor_init_switch_item(&t.connection->items[1], "DISCONNECT", "Disconnect", true);
    t.position = velnor_init_number_property(dev, "POSITION", "Main", "Position", VELNOR_STATE_OK, VELNOR_PERM_RW, 2);
    velnor_init_number_item(&t.position->items[0], "RA", "Right ascension", "%10.6m", 0, 24, 0, 1.5);
    velnor_init_number_item(&t.position->items[1], "FOCUS", "Focus", "%.0f", 0, 100000, 1, 1000);
    t.rate = velnor_init_switch_property(dev, "RATE", "Main", "Rate", VELNOR_STATE_OK, VELNOR_PERM_RW,
                                         VELNOR_RULE_ONE_OF_MANY, 3);
    velnor_init_switch_item(&t.rate->items[0], "SLOW", "Slow", true);
    velnor_init_switch_item(&t.rate->items[1], "FAST", "Fast", false);
    velnor_init_switch_item(&t.rate->items[2], "MAX", "Max", false);
    t.status = velnor_init_text_property(dev, "STATUS", "Main", "Status", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&t.status->items[0], "STATE", "State", "ready");
    t.actions = velnor_init_switch_property(dev, "ACTIONS", "Test", "Actions", VELNOR_STATE_OK, VELNOR_PERM_RW,
                                            VELNOR_RULE_ANY_OF_MANY, 3);
    velnor_init_switch_item(&t.actions->items[0], "TICK", "Tick", false);
    velnor_init_switch_item(&t.actions->items[1], "DROP", "Drop", false);
    velnor_init_switch_item(&t.actions->items[2], "RESTORE", "Restore", false);
    t.volatileText = velnor_init_text_property(dev, "VOLATILE", "Test", "Volatile", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&t.volatileText->items[0], "VALUE", "Value", "here");
    t.upload = velnor_init_blob_property(
            dev, "UPLOAD", "Test", "Upload", VELNOR_STATE_IDLE, VELNOR_PERM_WO, 1);
    velnor_init_blob_item(&t.upload->items[0], "FILE", "File", "");
    t.uploaded = velnor_init_text_property(
            dev, "UPLOADED", "Test", "Uploaded", VELNOR_STATE_OK, VELNOR_PERM_RO, 3);
    velnor_init_text_item(&t.uploaded->items[0], "FORMAT", "Format", "");
    velnor_init_text_item(&t.uploaded->items[1], "SIZE", "Size", "");
    velnor_init_text_item(&t.uploaded->items[2], "TEXT", "Text", "");

    std::strncpy(t.device.name, dev, sizeof t.device.name - 1);
    t.device.version = VELNOR_VERSION_2_0;
    t.device.attach = &attach;
    t.device.enumerate_properties = &enumerate;
    t.device.change_property = &change;
    velnor_attach_device(&t.device);
    return VELNOR_OK;
}

velnor_result shutdown()
{
    if (!instance)
        return VELNOR_OK;
    Tester *t = instance;
    velnor_detach_device(&t->device);
    for (velnor_property *p : t->all())
        velnor_release_property(p);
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

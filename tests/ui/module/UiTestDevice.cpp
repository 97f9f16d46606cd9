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

#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using velnor::devices::Property;

constexpr const char *kTester = "Panel Tester";

class PanelTester
{
public:
    PanelTester()
    {
        for (Property *p : {&position_, &rate_, &status_, &actions_, &volatileText_, &uploaded_})
            p->setState(VELNOR_STATE_OK);
        std::snprintf(device_.name, sizeof device_.name, "%s", kTester);
        device_.version = VELNOR_VERSION_2_0;
        device_.context = this;
        device_.attach = &PanelTester::attachCallback;
        device_.enumerate_properties = &PanelTester::enumerateCallback;
        device_.change_property = &PanelTester::changeCallback;
    }

    // The device attaches whatever the bus answers, as it always has.
    velnor_result attach()
    {
        velnor_attach_device(&device_);
        return VELNOR_OK;
    }

    void shutdown() { velnor_detach_device(&device_); }

private:
    static PanelTester &of(velnor_device *self) { return *static_cast<PanelTester *>(self->context); }

    static velnor_result attachCallback(velnor_device *self) { return enumerateCallback(self, nullptr, nullptr); }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        PanelTester &t = of(self);
        for (Property *p : t.all()) {
            if (p == &t.volatileText_ && !t.volatileDefined_)
                continue;
            if (velnor_property_match(p->record(), asked))
                velnor_define_property(self, p->record(), nullptr);
        }
        return VELNOR_OK;
    }

    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        PanelTester &t = of(self);
        std::lock_guard lock(t.mutex_);
        t.change(*asked);
        return VELNOR_OK;
    }

    std::vector<Property *> all()
    {
        return {&connection_, &position_, &rate_, &status_, &actions_, &volatileText_, &upload_, &uploaded_};
    }

    void update(Property &p) { velnor_update_property(&device_, p.record(), nullptr); }

    void takeAsAsked(Property &p, velnor_property &asked)
    {
        velnor_property *record = p.record();
        if (record->type == VELNOR_TYPE_SWITCH) {
            // The switch rule decides what the other items do, as INDI drivers apply it.
            for (int i = 0; i < asked.count; ++i)
                p.setOn(asked.items[i].name, asked.items[i].sw.value);
        } else {
            velnor_property_copy_values(record, &asked, false);
        }
        if (record->type == VELNOR_TYPE_NUMBER) {
            for (int i = 0; i < record->count; ++i)
                record->items[i].number.target = record->items[i].number.value;
        }
        p.setState(VELNOR_STATE_OK);
        update(p);
    }

    // Tells in UPLOADED what arrived in UPLOAD.
    void takeUpload(velnor_property &asked)
    {
        const velnor_item *file = velnor_find_item(&asked, "FILE");
        if (!file)
            return;
        // Texts longer than this are not worth showing: the size tells enough.
        constexpr long maxShownBytes = 256;
        const long size = file->blob.size;
        const bool shown = file->blob.value && size <= maxShownBytes;
        uploaded_.setText("FORMAT", file->blob.format);
        uploaded_.setText("SIZE", std::to_string(size));
        uploaded_.setText("TEXT", shown ? std::string(static_cast<const char *>(file->blob.value), size_t(size)) : "");
        update(uploaded_);
        upload_.setState(VELNOR_STATE_OK);
        update(upload_);
    }

    void change(velnor_property &asked)
    {
        if (upload_.is(asked.name)) {
            takeUpload(asked);
            return;
        }
        for (Property *p : {&connection_, &position_, &rate_}) {
            if (p->is(asked.name)) {
                takeAsAsked(*p, asked);
                return;
            }
        }
        if (!actions_.is(asked.name))
            return;
        velnor_property_copy_values(actions_.record(), &asked, false);
        if (actions_.isOn("TICK")) {
            position_.setValueOnly("FOCUS", position_.value("FOCUS") + 1);
            update(position_);
        }
        if (actions_.isOn("DROP") && volatileDefined_) {
            volatileDefined_ = false;
            velnor_delete_property(&device_, volatileText_.record(), nullptr);
        }
        if (actions_.isOn("RESTORE") && !volatileDefined_) {
            volatileDefined_ = true;
            velnor_define_property(&device_, volatileText_.record(), nullptr);
        }
        for (const char *item : {"TICK", "DROP", "RESTORE"})
            actions_.item(item)->sw.value = false;
        update(actions_);
    }

    Property connection_ =
            Property::switches(kTester, "CONNECTION", "Main", "Connection", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                               {{"CONNECT", "Connect", false}, {"DISCONNECT", "Disconnect", true}});
    Property position_ = Property::numbers(
            kTester, "POSITION", "Main", "Position", VELNOR_PERM_RW,
            {{"RA", "Right ascension", "%10.6m", 0, 24, 0, 1.5}, {"FOCUS", "Focus", "%.0f", 0, 100000, 1, 1000}});
    Property rate_ = Property::switches(kTester, "RATE", "Main", "Rate", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                        {{"SLOW", "Slow", true}, {"FAST", "Fast", false}, {"MAX", "Max", false}});
    Property status_ =
            Property::texts(kTester, "STATUS", "Main", "Status", VELNOR_PERM_RO, {{"STATE", "State", "ready"}});
    Property actions_ =
            Property::switches(kTester, "ACTIONS", "Test", "Actions", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                               {{"TICK", "Tick", false}, {"DROP", "Drop", false}, {"RESTORE", "Restore", false}});
    Property volatileText_ =
            Property::texts(kTester, "VOLATILE", "Test", "Volatile", VELNOR_PERM_RO, {{"VALUE", "Value", "here"}});
    Property upload_ = Property::blobs(kTester, "UPLOAD", "Test", "Upload", VELNOR_PERM_WO, {{"FILE", "File", ""}});
    Property uploaded_ = Property::texts(kTester, "UPLOADED", "Test", "Uploaded", VELNOR_PERM_RO,
                                         {{"FORMAT", "Format", ""}, {"SIZE", "Size", ""}, {"TEXT", "Text", ""}});

    velnor_device device_{};
    bool volatileDefined_ = true;
    std::mutex mutex_;
};

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<PanelTester>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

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
//   TRIGGER (GO)                           sends the next frame "frame-<n>" in IMAGE (FRAME,
//   ".bin"). BLOB_MODE (MODE)                       the last BLOB mode a client asked for. REDEFINE
//   (GO)                          deletes VOLATILE (VALUE) and defines it again at once. UPLOAD
//   (FILE, OTHER)                   BLOBs written to it are appended to RECEIVED as
//                                          "B<item>:<size><format>;".
//   RESHAPE (GO)                           never answers: a change deletes RESHAPE and defines it
//                                          again at once, as a re-definition with other items
//                                          reaches a client.
//   LATE (GO)                              deletes LATE_IMAGE (FRAME, ".bin") when it is there,
//                                          defines it again and sends "late-<n>" in it at once, as an
//                                          agent defines its image with a camera and a frame follows.
// "Bus Test Agent":
//   SAY (MESSAGE, STATE)                   updates itself with that state and message.
//   NOTE (MESSAGE)                         sends the text as a device message.

#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using velnor::devices::Property;

constexpr const char *kTester = "Bus Tester";
constexpr const char *kAgent = "Bus Test Agent";

Property oneSwitch(const char *name, const char *item)
{
    return Property::switches(kTester, name, "Tests", name, VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                              {{item, item, false}});
}

class BusTester
{
public:
    BusTester()
    {
        received_.setState(VELNOR_STATE_OK);
        blobMode_.setState(VELNOR_STATE_OK);
        volatileText_.setState(VELNOR_STATE_OK);
        setUp(tester_, kTester);
        setUp(agent_, kAgent);
    }

    // The two devices attach whatever the bus answers, as they always have.
    velnor_result attach()
    {
        velnor_attach_device(&tester_);
        velnor_attach_device(&agent_);
        return VELNOR_OK;
    }

    void shutdown()
    {
        velnor_detach_device(&tester_);
        velnor_detach_device(&agent_);
    }

private:
    void setUp(velnor_device &device, const char *name)
    {
        std::snprintf(device.name, sizeof device.name, "%s", name);
        device.version = VELNOR_VERSION_2_0;
        device.context = this;
        device.attach = &BusTester::attachCallback;
        device.enumerate_properties = &BusTester::enumerateCallback;
        device.change_property = &BusTester::changeCallback;
        device.enable_blob = &BusTester::enableBlobCallback;
    }

    static BusTester &of(velnor_device *self) { return *static_cast<BusTester *>(self->context); }

    static velnor_result attachCallback(velnor_device *self) { return enumerateCallback(self, nullptr, nullptr); }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        for (Property *p : of(self).propertiesOf(self)) {
            if (velnor_property_match(p->record(), asked))
                velnor_define_property(self, p->record(), nullptr);
        }
        return VELNOR_OK;
    }

    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        BusTester &t = of(self);
        std::lock_guard lock(t.mutex_);
        if (self == &t.agent_)
            t.changeAgent(*asked);
        else
            t.changeTester(*asked);
        return VELNOR_OK;
    }

    static velnor_result enableBlobCallback(velnor_device *self, velnor_client *, velnor_property *,
                                            velnor_blob_mode mode)
    {
        BusTester &t = of(self);
        std::lock_guard lock(t.mutex_);
        t.blobMode_.setValueOnly("MODE", mode);
        velnor_update_property(self, t.blobMode_.record(), nullptr);
        return VELNOR_OK;
    }

    std::vector<Property *> propertiesOf(velnor_device *self)
    {
        if (self == &agent_)
            return {&say_, &note_};
        return {&connection_, &fault_,    &setting_,      &start_,    &received_, &slow_,    &never_, &trigger_,
                &image_,      &blobMode_, &volatileText_, &redefine_, &upload_,   &reshape_, &late_};
    }

    void update(velnor_device *self, Property &p) { velnor_update_property(self, p.record(), nullptr); }

    void record(const std::string &entry)
    {
        log_ += entry;
        received_.setText("LOG", log_);
        update(&tester_, received_);
    }

    void changeAgent(velnor_property &asked)
    {
        if (say_.is(asked.name)) {
            velnor_property_copy_values(say_.record(), &asked, false);
            say_.setState(static_cast<velnor_property_state>(std::atoi(say_.text("STATE").c_str())));
            velnor_update_property(&agent_, say_.record(), say_.text("MESSAGE").c_str());
        } else if (note_.is(asked.name)) {
            velnor_property_copy_values(note_.record(), &asked, false);
            velnor_send_message(&agent_, "%s", note_.text("MESSAGE").c_str());
        }
    }

    void changeTester(velnor_property &asked)
    {
        velnor_device *self = &tester_;
        if (connection_.is(asked.name)) {
            velnor_property_copy_values(connection_.record(), &asked, false);
            connection_.setState(VELNOR_STATE_OK);
            update(self, connection_);
        } else if (fault_.is(asked.name)) {
            connection_.setState(VELNOR_STATE_ALERT);
            update(self, connection_);
        } else if (setting_.is(asked.name)) {
            velnor_property_copy_values(setting_.record(), &asked, false);
            record("N" + std::to_string(static_cast<long long>(setting_.value("VALUE"))) + ";");
            update(self, setting_);
        } else if (start_.is(asked.name)) {
            velnor_property_copy_values(start_.record(), &asked, false);
            record(std::string("S") + (start_.isOn("GO") ? "1" : "0") + ";");
            update(self, start_);
        } else if (slow_.is(asked.name)) {
            slow_.setState(VELNOR_STATE_BUSY);
            update(self, slow_);
            slow_.setState(VELNOR_STATE_OK);
            update(self, slow_);
        } else if (trigger_.is(asked.name)) {
            frame_ = "frame-" + std::to_string(++frames_);
            velnor_set_blob_item_value(image_.item("FRAME"), frame_.data(), static_cast<long>(frame_.size()), ".bin");
            image_.setState(VELNOR_STATE_OK);
            update(self, image_);
            update(self, trigger_);
        } else if (upload_.is(asked.name)) {
            for (int i = 0; i < asked.count; ++i) {
                const velnor_item &item = asked.items[i];
                record(std::string("B") + item.name + ":" + std::to_string(item.blob.size) + item.blob.format + ";");
            }
            update(self, upload_);
        } else if (reshape_.is(asked.name)) {
            velnor_delete_property(self, reshape_.record(), nullptr);
            velnor_define_property(self, reshape_.record(), nullptr);
        } else if (late_.is(asked.name)) {
            if (lateDefined_)
                velnor_delete_property(self, lateImage_.record(), nullptr);
            velnor_define_property(self, lateImage_.record(), nullptr);
            lateDefined_ = true;
            frame_ = "late-" + std::to_string(++frames_);
            velnor_set_blob_item_value(lateImage_.item("FRAME"), frame_.data(), static_cast<long>(frame_.size()),
                                       ".bin");
            lateImage_.setState(VELNOR_STATE_OK);
            update(self, lateImage_);
            update(self, late_);
        } else if (redefine_.is(asked.name)) {
            velnor_delete_property(self, volatileText_.record(), nullptr);
            velnor_define_property(self, volatileText_.record(), nullptr);
            update(self, redefine_);
        }
    }

    Property connection_ =
            Property::switches(kTester, "CONNECTION", "Main", "Connection", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                               {{"CONNECTED", "Connect", false}, {"DISCONNECTED", "Disconnect", true}});
    Property fault_ = oneSwitch("FAULT", "ALARM");
    Property setting_ = Property::numbers(kTester, "SETTING", "Tests", "Setting", VELNOR_PERM_RW,
                                          {{"VALUE", "Value", "%.0f", -1e9, 1e9, 1, 0}});
    Property start_ = oneSwitch("START", "GO");
    Property received_ =
            Property::texts(kTester, "RECEIVED", "Tests", "Received", VELNOR_PERM_RO, {{"LOG", "Log", ""}});
    Property slow_ = oneSwitch("SLOW", "GO");
    Property never_ = oneSwitch("NEVER", "GO");
    Property trigger_ = oneSwitch("TRIGGER", "GO");
    Property image_ = Property::blobs(kTester, "IMAGE", "Tests", "Image", VELNOR_PERM_RO, {{"FRAME", "Frame", ".bin"}});
    Property blobMode_ = Property::numbers(kTester, "BLOB_MODE", "Tests", "BLOB mode", VELNOR_PERM_RO,
                                           {{"MODE", "Mode", "%.0f", -1, 10, 1, -1}});
    Property volatileText_ =
            Property::texts(kTester, "VOLATILE", "Other", "Volatile", VELNOR_PERM_RO, {{"VALUE", "Value", "v1"}});
    Property redefine_ = oneSwitch("REDEFINE", "GO");
    Property reshape_ = oneSwitch("RESHAPE", "GO");
    Property late_ = oneSwitch("LATE", "GO");
    Property lateImage_ =
            Property::blobs(kTester, "LATE_IMAGE", "Tests", "Late image", VELNOR_PERM_RO, {{"FRAME", "Frame", ".bin"}});
    bool lateDefined_ = false;
    Property upload_ = Property::blobs(kTester, "UPLOAD", "Tests", "Upload", VELNOR_PERM_WO,
                                       {{"FILE", "File", ""}, {"OTHER", "Other", ""}});
    Property say_ = Property::texts(kAgent, "SAY", "Main", "Say", VELNOR_PERM_RW,
                                    {{"MESSAGE", "Message", ""}, {"STATE", "State", "1"}});
    Property note_ = Property::texts(kAgent, "NOTE", "Main", "Note", VELNOR_PERM_RW, {{"MESSAGE", "Message", ""}});

    velnor_device tester_{};
    velnor_device agent_{};
    std::string log_;
    std::string frame_;
    int frames_ = 0;
    std::mutex mutex_;
};

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<BusTester>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

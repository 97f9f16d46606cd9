/*
 * Puts a mount device on the bus and answers its park requests in two stages. The bus enters
 * through static callbacks, which find the object again through the device's context pointer. A
 * park request is counted and shown BUSY in changeCallback, then the answering thread wakes and
 * publishes the outcome. Both sides share the park record and the two counters under one mutex.
 */
#include "tests/modules/agents/imager/TestMountAgent.h"

#include <cstdio>

namespace imager_agent_test {

using velnor::devices::Property;

TestMountAgent::TestMountAgent(bool refuses)
    : refuses_(refuses)
    , info_(Property::texts(name, "INFO", "Main", "Info", VELNOR_PERM_RO,
                            {{"DEVICE_NAME", "Name", name},
                             {"DEVICE_VERSION", "Version", "2.0"},
                             {"DEVICE_INTERFACE", "Interface", "0"}}))
    , park_(Property::switches(name, "MOUNT_PARK", "Main", "Park", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                               {{"PARKED", "Parked", false}, {"UNPARKED", "Unparked", true}}))
{
    info_.setState(VELNOR_STATE_OK);
    park_.setState(VELNOR_STATE_OK);
    std::snprintf(device_.name, sizeof device_.name, "%s", name);
    device_.version = VELNOR_VERSION_2_0;
    device_.context = this;
    device_.attach = &TestMountAgent::attachCallback;
    device_.enumerate_properties = &TestMountAgent::enumerateCallback;
    device_.change_property = &TestMountAgent::changeCallback;
    // Started last, because the thread uses the records and the device filled in above.
    answerer_ = std::thread([this] { answerParks(); });
}

TestMountAgent::~TestMountAgent()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread must be joined before the detach, since it sends updates through device_. A park
    // still waiting at this point gets no answer.
    wake_.notify_all();
    answerer_.join();
    if (attached_)
        velnor_detach_device(&device_);
}

velnor_result TestMountAgent::attach()
{
    // mutex_ is not held here: attachCallback locks it, and it is not recursive.
    const velnor_result result = velnor_attach_device(&device_);
    attached_ = result == VELNOR_OK;
    return result;
}

int TestMountAgent::parks()
{
    // Refused parks count too, as the number rises when the request arrives.
    std::lock_guard lock(mutex_);
    return parks_;
}

bool TestMountAgent::parked()
{
    std::lock_guard lock(mutex_);
    // The switch alone is not enough: a parked mount asked to park again keeps PARKED on while
    // BUSY, and counts as not parked until the answer.
    return park_.isOn("PARKED") && park_.state() == VELNOR_STATE_OK;
}

velnor_result TestMountAgent::attachCallback(velnor_device *self)
{
    auto &mount = *static_cast<TestMountAgent *>(self->context);
    std::lock_guard lock(mount.mutex_);
    velnor_define_property(self, mount.info_.record(), nullptr);
    velnor_define_property(self, mount.park_.record(), nullptr);
    return VELNOR_OK;
}

velnor_result TestMountAgent::enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
{
    auto &mount = *static_cast<TestMountAgent *>(self->context);
    std::lock_guard lock(mount.mutex_);
    for (Property *p : {&mount.info_, &mount.park_})
        if (velnor_property_match(p->record(), asked))
            velnor_define_property(self, p->record(), nullptr);
    return VELNOR_OK;
}

velnor_result TestMountAgent::changeCallback(velnor_device *self, velnor_client *, velnor_property *request)
{
    auto &mount = *static_cast<TestMountAgent *>(self->context);
    if (!mount.park_.is(request->name))
        return VELNOR_OK;
    {
        std::lock_guard lock(mount.mutex_);
        if (velnor::devices::requestedSwitchOn(*request) != "PARKED") {
            // Unparking is at once.
            mount.park_.setOn("UNPARKED");
            mount.park_.setState(VELNOR_STATE_OK);
            return velnor_update_property(self, mount.park_.record(), nullptr);
        }
        ++mount.parks_;
        mount.park_.setState(VELNOR_STATE_BUSY);
        // Sent under the lock, so the thread's answer cannot overtake BUSY.
        velnor_update_property(self, mount.park_.record(), nullptr);
    }
    mount.wake_.notify_all();
    return VELNOR_OK;
}

void TestMountAgent::answerParks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // The condition is checked before sleeping, so a request made before the thread gets here
        // is not missed.
        wake_.wait(lock, [this] { return stopping_ || answered_ < parks_; });
        if (stopping_)
            return;
        // Requests that pile up share one answer: with parks_ at 2 and answered_ at 0, a single
        // update follows and answered_ becomes 2.
        answered_ = parks_;
        if (refuses_) {
            // The switches stay as they were, so a refused mount still shows UNPARKED on.
            park_.setState(VELNOR_STATE_ALERT);
            velnor_update_property(&device_, park_.record(), refusal);
        } else {
            park_.setOn("PARKED");
            park_.setState(VELNOR_STATE_OK);
            velnor_update_property(&device_, park_.record(), nullptr);
        }
    }
}

} // namespace imager_agent_test

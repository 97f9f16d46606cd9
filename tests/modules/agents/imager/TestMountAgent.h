#pragma once

// A stand-in for a mount agent on the in-process bus, attached from the test process through the C interface: the
// device "Mount Agent" with "INFO" (defined first) and "MOUNT_PARK" ("PARKED", "UNPARKED"). A write switching
// "PARKED" on is answered BUSY at once and then, from a thread of its own as a mount that takes a while, OK with
// "PARKED" on — or ALERT with a message when the mount is made to refuse.

#include "modules/common/Property.h"

#include <velnor.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace imager_agent_test {

class TestMountAgent
{
public:
    static constexpr const char *name = "Mount Agent";
    static constexpr const char *refusal = "The mount cannot park: the roof is closed";

    explicit TestMountAgent(bool refuses = false);
    ~TestMountAgent(); // answers nothing more, then detaches
    TestMountAgent(const TestMountAgent &) = delete;
    TestMountAgent &operator=(const TestMountAgent &) = delete;

    velnor_result attach();
    // Parks asked for so far, and whether the mount is parked now.
    int parks();
    bool parked();

private:
    static velnor_result attachCallback(velnor_device *self);
    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked);
    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *request);
    void answerParks();

    const bool refuses_;
    velnor::devices::Property info_;
    velnor::devices::Property park_;
    velnor_device device_{};
    bool attached_ = false;

    // Guards the records, the counts and the answer thread's work; held while the records go to the bus, which reads
    // them then.
    std::mutex mutex_;
    std::condition_variable wake_;
    int parks_ = 0;
    int answered_ = 0;
    bool stopping_ = false;
    std::thread answerer_;
};

} // namespace imager_agent_test

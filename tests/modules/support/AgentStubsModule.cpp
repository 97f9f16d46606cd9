// velnor_test_agent_stubs: stand-ins for the imager and guider agents, for tests of modules that
// drive them (the mount agent aborts their processes when a limit stops tracking).
//
// Devices, by default "Imager Agent" and "Guider Agent"; VELNOR_TEST_AGENT_STUBS names others,
// separated by ':' ("Imager Agent:Imager Agent 2:Guider Agent"), so a test can have several of a
// kind in one process or only one of them in a velnor-host. A name that begins with "Guider Agent"
// is a guider, any other an imager. Each device has:
//   "INFO" (text, read-only): "DEVICE_NAME", "DEVICE_VERSION", "DEVICE_INTERFACE" "0", defined first.
//   "AGENT_START_PROCESS" (switch, at most one): "EXPOSURE" for an imager, "GUIDING" for a guider.
//     A write with the item on starts the process: on, busy. With it off: off, ok.
//   "AGENT_ABORT_PROCESS" (switch, at most one): "ABORT". Any write ends the process:
//     "AGENT_START_PROCESS" off and ok, then "ABORT" off and ok.
// Every write is answered with an update; a write naming an unknown item is refused (alert, a
// message) and changes nothing.

#include "contract/AgentNames.h"
#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace {

using velnor::devices::Property;
using velnor::devices::requestedSwitchOn;

constexpr const char *kStubVersion = "1.0";

std::vector<std::string> stubNames()
{
    const char *listed = std::getenv("VELNOR_TEST_AGENT_STUBS");
    std::string text = listed && *listed ? listed : "Imager Agent:Guider Agent";
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start)
            names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

class AgentStub
{
public:
    AgentStub(std::mutex &lock, const std::string &name)
        : lock_(lock)
        , processItem_(name.rfind("Guider Agent", 0) == 0 ? "GUIDING" : "EXPOSURE")
    {
        info_ = Property::texts(name, "INFO", "Main", "Agent", VELNOR_PERM_RO,
                                {{"DEVICE_NAME", "Name", name},
                                 {"DEVICE_VERSION", "Version", kStubVersion},
                                 {"DEVICE_INTERFACE", "Interface", "0"}});
        start_ = Property::switches(name, contract::kStartProcess, "Main", "Process", VELNOR_PERM_RW,
                                    VELNOR_RULE_AT_MOST_ONE, {{processItem_, processItem_, false}});
        abort_ = Property::switches(name, contract::kAbortProcess, "Main", "Abort", VELNOR_PERM_RW,
                                    VELNOR_RULE_AT_MOST_ONE, {{"ABORT", "Abort", false}});
        for (Property *property : all())
            property->setState(VELNOR_STATE_OK);
        std::snprintf(device_.name, sizeof device_.name, "%s", name.c_str());
        device_.version = VELNOR_VERSION_2_0;
        device_.context = this;
        device_.attach = &AgentStub::attachCallback;
        device_.enumerate_properties = &AgentStub::enumerateCallback;
        device_.change_property = &AgentStub::changeCallback;
    }

    velnor_result attach() { return velnor_attach_device(&device_); }
    void detach() { velnor_detach_device(&device_); }

private:
    static AgentStub &of(velnor_device *self) { return *static_cast<AgentStub *>(self->context); }

    std::vector<Property *> all() { return {&info_, &start_, &abort_}; }

    static velnor_result attachCallback(velnor_device *self)
    {
        AgentStub &stub = of(self);
        std::lock_guard guard(stub.lock_);
        for (Property *property : stub.all())
            velnor_define_property(self, property->record(), nullptr);
        return VELNOR_OK;
    }

    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        AgentStub &stub = of(self);
        std::lock_guard guard(stub.lock_);
        for (Property *property : stub.all())
            if (velnor_property_match(property->record(), asked))
                velnor_define_property(self, property->record(), nullptr);
        return VELNOR_OK;
    }

    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *request)
    {
        AgentStub &stub = of(self);
        std::lock_guard guard(stub.lock_);
        if (stub.start_.is(request->name))
            stub.changeStart(*request);
        else if (stub.abort_.is(request->name))
            stub.changeAbort(*request);
        return VELNOR_OK;
    }

    // The name of the first item the request names that the property lacks, or "".
    static std::string unknownItem(const Property &property, const velnor_property &request)
    {
        for (int i = 0; i < request.count; ++i)
            if (!property.item(request.items[i].name))
                return request.items[i].name;
        return {};
    }

    void send(Property &property, velnor_property_state state, const char *text = nullptr)
    {
        property.setState(state);
        velnor_update_property(&device_, property.record(), text);
    }

    void changeStart(const velnor_property &request)
    {
        if (const std::string unknown = unknownItem(start_, request); !unknown.empty()) {
            send(start_, VELNOR_STATE_ALERT, (std::string(device_.name) + ": unknown item " + unknown).c_str());
            return;
        }
        const bool run = requestedSwitchOn(request) == processItem_;
        start_.setOn(processItem_.c_str(), run);
        send(start_, run ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
    }

    void changeAbort(const velnor_property &request)
    {
        if (const std::string unknown = unknownItem(abort_, request); !unknown.empty()) {
            send(abort_, VELNOR_STATE_ALERT, (std::string(device_.name) + ": unknown item " + unknown).c_str());
            return;
        }
        const bool wasRunning = start_.isOn(processItem_.c_str());
        start_.setOn(processItem_.c_str(), false);
        send(start_, VELNOR_STATE_OK, wasRunning ? "Process aborted" : nullptr);
        abort_.setOn("ABORT", false);
        send(abort_, VELNOR_STATE_OK);
    }

    std::mutex &lock_;
    const std::string processItem_;
    Property info_, start_, abort_;
    velnor_device device_{};
};

class AgentStubs
{
public:
    AgentStubs()
    {
        for (const std::string &name : stubNames())
            stubs_.push_back(std::make_unique<AgentStub>(lock_, name));
    }

    // A stub the bus does not take fails the load; those attached before it are detached.
    velnor_result attach()
    {
        for (const std::unique_ptr<AgentStub> &stub : stubs_) {
            const velnor_result result = stub->attach();
            if (result != VELNOR_OK)
                return result;
            ++attached_;
        }
        return VELNOR_OK;
    }

    void shutdown()
    {
        for (size_t i = 0; i < attached_; ++i)
            stubs_[i]->detach();
        attached_ = 0;
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<AgentStub>> stubs_;
    size_t attached_ = 0;
};

velnor_result agentStubsMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<AgentStubs>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(agentStubsMain)

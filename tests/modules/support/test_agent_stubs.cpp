// The stand-in imager and guider agents of velnor_test_agent_stubs on the in-process bus: what
// they define, how they answer a start and an abort, and the names the environment gives them.

#include "contract/AgentNames.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;

namespace {

constexpr const char *kStubsModule = "velnor_test_agent_stubs";

// The first event of a property from `from` on (an eventCount() taken before the write).
std::optional<Snapshot> stubAnswer(BusClient &bus, const std::string &device, const char *property, size_t from)
{
    std::optional<Snapshot> found;
    bus.waitFor([&](const BusClient &b) {
        const std::vector<Snapshot> events = b.history(device, property, from);
        if (!events.empty())
            found = events.front();
        return found.has_value();
    });
    return found;
}

bool stubItemOn(const Snapshot &s, const std::string &item)
{
    return s.switches.count(item) && s.switches.at(item);
}

// Sets VELNOR_TEST_AGENT_STUBS for one scope.
class StubNames
{
public:
    explicit StubNames(const char *names) { setenv("VELNOR_TEST_AGENT_STUBS", names, 1); }
    ~StubNames() { unsetenv("VELNOR_TEST_AGENT_STUBS"); }
};

} // namespace

// Each stand-in: "INFO" first; a start runs its process (busy), an abort ends it (the process
// off and ok before "ABORT" is answered off and ok); an abort with nothing running, a start
// switched off and a write of an unknown item are answered too, the last refused.
TEST(AgentStubs, EachKindStartsItsProcessAndAbortsIt)
{
    struct Case
    {
        const char *device;
        const char *process;
    };
    const Case cases[] = {{"Imager Agent", "EXPOSURE"}, {"Guider Agent", "GUIDING"}};
    LoadedModule module(kStubsModule);
    ASSERT_EQ(module.result(), VELNOR_OK);
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, contract::kAbortProcess); }));
        const std::vector<Snapshot> info = bus.history(c.device, "INFO");
        ASSERT_FALSE(info.empty());
        EXPECT_LT(info.front().seq, bus.history(c.device, contract::kStartProcess).front().seq);
        EXPECT_LT(info.front().seq, bus.history(c.device, contract::kAbortProcess).front().seq);
        EXPECT_EQ(info.front().perm, VELNOR_PERM_RO);
        EXPECT_EQ(info.front().texts.at("DEVICE_NAME"), c.device);
        EXPECT_EQ(info.front().texts.at("DEVICE_INTERFACE"), "0");
        EXPECT_FALSE(info.front().texts.at("DEVICE_VERSION").empty());
        const Snapshot *start = bus.current(c.device, contract::kStartProcess);
        ASSERT_EQ(start->switches.size(), 1u);
        EXPECT_FALSE(stubItemOn(*start, c.process));

        // Start: on and busy.
        size_t from = bus.eventCount();
        bus.switchOn(c.device, contract::kStartProcess, c.process);
        auto answer = stubAnswer(bus, c.device, contract::kStartProcess, from);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, Snapshot::Update);
        EXPECT_EQ(answer->state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(stubItemOn(*answer, c.process));

        // Abort while it runs, then again with nothing running: the process off and ok first,
        // then "ABORT" off and ok.
        for (const bool running : {true, false}) {
            SCOPED_TRACE(running ? "abort while running" : "abort with nothing running");
            from = bus.eventCount();
            bus.switchOn(c.device, contract::kAbortProcess, "ABORT");
            const auto aborted = stubAnswer(bus, c.device, contract::kAbortProcess, from);
            ASSERT_TRUE(aborted);
            EXPECT_EQ(aborted->state, VELNOR_STATE_OK);
            EXPECT_FALSE(stubItemOn(*aborted, "ABORT"));
            const auto ended = stubAnswer(bus, c.device, contract::kStartProcess, from);
            ASSERT_TRUE(ended);
            EXPECT_LT(ended->seq, aborted->seq);
            EXPECT_EQ(ended->state, VELNOR_STATE_OK);
            EXPECT_FALSE(stubItemOn(*ended, c.process));
            EXPECT_EQ(ended->message.empty(), !running) << ended->message;
        }

        // A start switched off, and an unknown item: answered, the second refused with a
        // message; the process stays off.
        struct Write
        {
            const char *item;
            bool on;
            velnor_property_state state;
        };
        for (const Write &w :
             {Write{c.process, false, VELNOR_STATE_OK}, Write{"NO_SUCH_ITEM", true, VELNOR_STATE_ALERT}}) {
            SCOPED_TRACE(w.item);
            from = bus.eventCount();
            if (w.on)
                bus.switchOn(c.device, contract::kStartProcess, w.item);
            else
                bus.switchOff(c.device, contract::kStartProcess, w.item);
            answer = stubAnswer(bus, c.device, contract::kStartProcess, from);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->state, w.state);
            EXPECT_EQ(answer->message.empty(), w.state != VELNOR_STATE_ALERT) << answer->message;
            EXPECT_FALSE(stubItemOn(*answer, c.process));
        }
    }
}

// VELNOR_TEST_AGENT_STUBS names the devices: several imagers in one process, the kind from the
// name; an unload takes them all away.
TEST(AgentStubs, TheEnvironmentNamesTheDevices)
{
    BusClient bus;
    {
        StubNames names("Imager Agent:Imager Agent 2:Guider Agent 2");
        LoadedModule module(kStubsModule);
        ASSERT_EQ(module.result(), VELNOR_OK);
        const std::pair<const char *, const char *> devices[] = {
                {"Imager Agent", "EXPOSURE"}, {"Imager Agent 2", "EXPOSURE"}, {"Guider Agent 2", "GUIDING"}};
        for (const auto &[device, process] : devices) {
            ASSERT_TRUE(bus.waitFor([&, device = device](const BusClient &b) {
                return b.has(device, contract::kStartProcess);
            })) << device;
            EXPECT_TRUE(bus.current(device, contract::kStartProcess)->switches.count(process)) << device;
        }
        EXPECT_FALSE(bus.has("Guider Agent", "INFO"));
    }
    // Unloaded: every one of them is gone.
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return !b.has("Imager Agent", "INFO") && !b.has("Imager Agent 2", "INFO") && !b.has("Guider Agent 2", "INFO");
    }));
}

// An agent's device on the in-process bus, seen by real clients of the bus: "INFO" first and
// last, the definitions a late client gets, how writes are answered (of another type: refused),
// and handlers that remove, replace or add properties while they run.
#include "modules/agents/common/AgentDevice.h"

#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using velnor::agents::AgentDevice;
using velnor::agents::Answer;
using velnor::agents::applyWrite;
using velnor::agents::Strand;
using velnor::agents::Write;
using velnor::devices::Property;

namespace agent_device_test {

const std::string agentName = "Test Agent";

// An agent with one property of each kind of handling:
//   MODE     one of many A, B, C: takes what is written
//   OPTIONS  any of many X, Y, Z: takes what is written
//   LIMITS   numbers LOW, HIGH (0..10): refuses LOW above HIGH and keeps its values
//   STATUS   read-only text
//   NOTE     writable text without a handler
class Agent
{
public:
    Agent()
        : strand("test agent")
        , device(strand, agentName, "1.0")
    {
        Property mode = Property::switches(agentName, "MODE", "Main", "Mode", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                           {{"A", "A", true}, {"B", "B", false}, {"C", "C", false}});
        device.add(std::move(mode), [this](Property &p, const Write &w) { return take(p, w); });
        Property options =
                Property::switches(agentName, "OPTIONS", "Main", "Options", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                                   {{"X", "X", false}, {"Y", "Y", false}, {"Z", "Z", false}});
        device.add(std::move(options), [this](Property &p, const Write &w) { return take(p, w); });
        Property limits =
                Property::numbers(agentName, "LIMITS", "Main", "Limits", VELNOR_PERM_RW,
                                  {{"LOW", "Low", "%.0f", 0, 10, 1, 1}, {"HIGH", "High", "%.0f", 0, 10, 1, 5}});
        device.add(std::move(limits), [this](Property &p, const Write &w) {
            onStrand = onStrand && strand.isCurrent();
            const double low = w.item("LOW") ? w.item("LOW")->number : p.value("LOW");
            const double high = w.item("HIGH") ? w.item("HIGH")->number : p.value("HIGH");
            if (low > high)
                return Answer::refuse("LOW must not lie above HIGH");
            applyWrite(p, w);
            p.setState(VELNOR_STATE_OK);
            return Answer::accept();
        });
        device.add(Property::texts(agentName, "STATUS", "Main", "Status", VELNOR_PERM_RO, {{"TEXT", "Text", "idle"}}));
        device.add(Property::texts(agentName, "NOTE", "Main", "Note", VELNOR_PERM_RW, {{"TEXT", "Text", ""}}));
    }
    ~Agent()
    {
        strand.stop();
        device.detach();
    }

    Answer take(Property &p, const Write &w)
    {
        onStrand = onStrand && strand.isCurrent();
        applyWrite(p, w);
        p.setState(VELNOR_STATE_OK);
        return Answer::accept();
    }

    velnor_result attach()
    {
        velnor_result result = VELNOR_FAILED;
        strand.sync([&] { result = device.attach(); });
        return result;
    }

    Strand strand;
    AgentDevice device;
    std::atomic<bool> onStrand{true};
};

// The names of the events a client saw for the agent, in order: "define INFO", ...
std::vector<std::string> eventsOf(const bustest::TestClient &client, const std::string &kind)
{
    std::vector<std::string> out;
    for (const bustest::Seen &s : client.seen())
        if (s.device == agentName && s.kind == kind)
            out.push_back(s.name);
    return out;
}

velnor_result changeSwitches(bustest::TestClient &client, const char *property, std::vector<const char *> items,
                             std::vector<char> values)
{
    std::unique_ptr<bool[]> on(new bool[values.size()]);
    for (size_t i = 0; i < values.size(); ++i)
        on[i] = values[i] != 0;
    return velnor_change_switch_property(client.record(), agentName.c_str(), property, int(items.size()), items.data(),
                                         on.get());
}

velnor_result changeText(bustest::TestClient &client, const char *property, const char *item, const char *value)
{
    return velnor_change_text_property(client.record(), agentName.c_str(), property, 1, &item, &value);
}

// The last update of `property`, once there are `count` of them.
bustest::Seen lastUpdate(bustest::TestClient &client, const std::string &property, size_t count)
{
    EXPECT_TRUE(client.waitFor("update", agentName, property, count)) << property;
    bustest::Seen last;
    for (const bustest::Seen &s : client.seen())
        if (s.device == agentName && s.kind == "update" && s.name == property)
            last = s;
    return last;
}

class AgentDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override { bustest::startLibrary(); }
};

} // namespace agent_device_test
using namespace agent_device_test;

TEST_F(AgentDeviceTest, InfoComesFirstAndGoesLast)
{
    bustest::TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    {
        Agent agent;
        ASSERT_EQ(agent.attach(), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("define", agentName, "NOTE"));
        EXPECT_EQ(eventsOf(client, "define"),
                  (std::vector<std::string>{"INFO", "MODE", "OPTIONS", "LIMITS", "STATUS", "NOTE"}));
        EXPECT_EQ(client.text(agentName, "INFO", "DEVICE_NAME"), agentName);
        EXPECT_EQ(client.text(agentName, "INFO", "DEVICE_VERSION"), "1.0");
        EXPECT_EQ(client.text(agentName, "INFO", "DEVICE_INTERFACE"), "0");
        EXPECT_EQ(client.state(agentName, "INFO"), VELNOR_STATE_OK);
    }
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(agentName); }));
    const std::vector<std::string> deleted = eventsOf(client, "delete");
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(deleted.back(), "INFO");
    EXPECT_EQ(std::vector<std::string>(deleted.begin(), deleted.begin() + 6),
              (std::vector<std::string>{"NOTE", "STATUS", "LIMITS", "OPTIONS", "MODE", "INFO"}));
}

// Every write gets its answer: accepted ones an update with the new values, refused ones the
// current values in ALERT with the reason. Item names the property lacks are ignored.
TEST_F(AgentDeviceTest, EveryWriteIsAnsweredAcceptedOrRefused)
{
    bustest::TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    Agent agent;
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", agentName, "NOTE"));

    // One of many: the item written on, the others off.
    ASSERT_EQ(changeSwitches(client, "MODE", {"B"}, {1}), VELNOR_OK);
    EXPECT_EQ(lastUpdate(client, "MODE", 1).record->state, VELNOR_STATE_OK);
    EXPECT_TRUE(client.sw(agentName, "MODE", "B"));
    EXPECT_FALSE(client.sw(agentName, "MODE", "A"));

    // Any of many: exactly what is written, the rest as it was.
    ASSERT_EQ(changeSwitches(client, "OPTIONS", {"X", "Z"}, {1, 1}), VELNOR_OK);
    lastUpdate(client, "OPTIONS", 1);
    ASSERT_EQ(changeSwitches(client, "OPTIONS", {"X"}, {0}), VELNOR_OK);
    lastUpdate(client, "OPTIONS", 2);
    EXPECT_FALSE(client.sw(agentName, "OPTIONS", "X"));
    EXPECT_FALSE(client.sw(agentName, "OPTIONS", "Y"));
    EXPECT_TRUE(client.sw(agentName, "OPTIONS", "Z"));

    // Refused: the values stay, the state is ALERT, the message says why.
    ASSERT_EQ(bustest::changeNumbers(client.record(), agentName, "LIMITS", {"LOW", "HIGH"}, {7, 5}), VELNOR_OK);
    bustest::Seen refused = lastUpdate(client, "LIMITS", 1);
    EXPECT_EQ(client.state(agentName, "LIMITS"), VELNOR_STATE_ALERT);
    EXPECT_EQ(refused.message, "LOW must not lie above HIGH");
    EXPECT_EQ(client.number(agentName, "LIMITS", "LOW"), 1);
    EXPECT_EQ(client.number(agentName, "LIMITS", "HIGH"), 5);

    // Accepted with an item the property lacks: the rest is taken, value and target.
    ASSERT_EQ(bustest::changeNumbers(client.record(), agentName, "LIMITS", {"LOW", "BOGUS"}, {2, 9}), VELNOR_OK);
    lastUpdate(client, "LIMITS", 2);
    EXPECT_EQ(client.state(agentName, "LIMITS"), VELNOR_STATE_OK);
    EXPECT_EQ(client.number(agentName, "LIMITS", "LOW"), 2);
    EXPECT_EQ(client.number(agentName, "LIMITS", "LOW", true), 2);

    // Read-only, without a handler, and "INFO": refused, values unchanged.
    ASSERT_EQ(changeText(client, "STATUS", "TEXT", "busy"), VELNOR_OK);
    ASSERT_EQ(changeText(client, "NOTE", "TEXT", "hello"), VELNOR_OK);
    ASSERT_EQ(changeText(client, "INFO", "DEVICE_NAME", "Other"), VELNOR_OK);
    EXPECT_NE(lastUpdate(client, "STATUS", 1).message.find("cannot be changed"), std::string::npos);
    EXPECT_EQ(client.text(agentName, "STATUS", "TEXT"), "idle");
    lastUpdate(client, "NOTE", 1);
    EXPECT_EQ(client.state(agentName, "NOTE"), VELNOR_STATE_ALERT);
    EXPECT_EQ(client.text(agentName, "NOTE", "TEXT"), "");
    lastUpdate(client, "INFO", 1);
    EXPECT_EQ(client.text(agentName, "INFO", "DEVICE_NAME"), agentName);

    EXPECT_TRUE(agent.onStrand) << "a handler ran off the strand";
}

// A client that comes later gets every definition, "INFO" first, with the values of now.
TEST_F(AgentDeviceTest, ALateClientGetsTheDefinitionsAsTheyAreNow)
{
    bustest::TestClient first;
    ASSERT_EQ(first.attach(), VELNOR_OK);
    Agent agent;
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    ASSERT_EQ(changeSwitches(first, "MODE", {"C"}, {1}), VELNOR_OK);
    lastUpdate(first, "MODE", 1);

    bustest::TestClient late("late client");
    ASSERT_EQ(late.attach(), VELNOR_OK);
    ASSERT_TRUE(late.waitFor("define", agentName, "NOTE"));
    EXPECT_EQ(eventsOf(late, "define"),
              (std::vector<std::string>{"INFO", "MODE", "OPTIONS", "LIMITS", "STATUS", "NOTE"}));
    EXPECT_TRUE(late.sw(agentName, "MODE", "C"));
    EXPECT_FALSE(late.sw(agentName, "MODE", "A"));
}

// Other items or labels reach the clients as a delete followed by a define; the handler stays.
TEST_F(AgentDeviceTest, ReplaceIsADeleteThenADefine)
{
    bustest::TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    Agent agent;
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", agentName, "NOTE"));
    client.clear();
    agent.strand.sync([&] {
        agent.device.replace(Property::switches(agentName, "MODE", "Main", "Mode", VELNOR_PERM_RW,
                                                VELNOR_RULE_ONE_OF_MANY, {{"A", "A", true}, {"D", "Dark", false}}));
    });
    ASSERT_TRUE(client.waitFor("define", agentName, "MODE"));
    std::vector<std::string> events;
    for (const bustest::Seen &s : client.seen())
        if (s.device == agentName)
            events.push_back(s.kind + " " + s.name);
    EXPECT_EQ(events, (std::vector<std::string>{"delete MODE", "define MODE"}));
    EXPECT_EQ(client.find(agentName, "MODE")->count, 2);

    ASSERT_EQ(changeSwitches(client, "MODE", {"D"}, {1}), VELNOR_OK);
    lastUpdate(client, "MODE", 1);
    EXPECT_TRUE(client.sw(agentName, "MODE", "D"));
}

// A client that attaches while the strand defines a property again ends with the newest definition: the copy it
// is served can never reach it after a newer definition the strand sent meanwhile.
TEST_F(AgentDeviceTest, AClientAttachingDuringRedefinitionsEndsWithTheNewest)
{
    Agent agent;
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    constexpr int kBurst = 20;
    for (int round = 0; round < 60; ++round) {
        // A burst of definitions with 1, 2, ... kBurst items, while a client attaches.
        agent.strand.post([&agent] {
            for (int count = 1; count <= kBurst; ++count) {
                std::vector<velnor::devices::SwitchItem> list;
                for (int i = 0; i < count; ++i)
                    list.push_back({"I" + std::to_string(i), "I", i == 0});
                agent.device.replace(Property::switches(agentName, "MODE", "Main", "Mode", VELNOR_PERM_RW,
                                                        VELNOR_RULE_ONE_OF_MANY, list));
            }
        });
        // Clients attaching from several threads at once, so that some attach while the last one is sent.
        constexpr int kClients = 6;
        std::vector<std::unique_ptr<bustest::TestClient>> late;
        for (int i = 0; i < kClients; ++i)
            late.push_back(std::make_unique<bustest::TestClient>(("late client " + std::to_string(i)).c_str()));
        std::vector<std::thread> attaching;
        for (auto &client : late)
            attaching.emplace_back([&client] { client->attach(); });
        for (std::thread &t : attaching)
            t.join();
        ASSERT_TRUE(agent.strand.sync([] {}));
        for (auto &client : late)
            // Read under the record's lock: the client's thread releases a record it replaces.
            EXPECT_TRUE(bustest::waitUntil([&] { return client->itemCount(agentName, "MODE") == kBurst; }))
                    << "round " << round;
        if (HasFailure())
            break;
    }
}

// A write of another type than the property's is refused like any other: the current values in ALERT, with the
// reason, whatever the handler would have made of it.
TEST_F(AgentDeviceTest, AWriteOfAnotherTypeIsRefusedWithTheReason)
{
    bustest::TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    Agent agent;
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", agentName, "NOTE"));

    struct Case
    {
        const char *property;
        std::function<velnor_result()> write;
        const char *reason;
    };
    const char *b = "B";
    const char *low = "LOW";
    const char *nine = "9";
    const bool on = true;
    const Case cases[] = {
            {"MODE", [&] { return bustest::changeNumbers(client.record(), agentName, "MODE", {"B"}, {1}); },
             "\"Mode\" takes switches, not numbers"},
            {"OPTIONS", [&] { return changeText(client, "OPTIONS", "X", "On"); },
             "\"Options\" takes switches, not texts"},
            {"LIMITS",
             [&] { return velnor_change_switch_property(client.record(), agentName.c_str(), "LIMITS", 1, &low, &on); },
             "\"Limits\" takes numbers, not switches"},
            {"LIMITS",
             [&] { return velnor_change_text_property(client.record(), agentName.c_str(), "LIMITS", 1, &low, &nine); },
             "\"Limits\" takes numbers, not texts"},
            {"MODE",
             [&] { return velnor_change_text_property(client.record(), agentName.c_str(), "MODE", 1, &b, &nine); },
             "\"Mode\" takes switches, not texts"},
    };
    std::map<std::string, size_t> updates;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_EQ(c.write(), VELNOR_OK);
        const bustest::Seen answer = lastUpdate(client, c.property, ++updates[c.property]);
        EXPECT_EQ(answer.message, c.reason);
        EXPECT_EQ(client.state(agentName, c.property), VELNOR_STATE_ALERT);
    }
    // Nothing was taken.
    EXPECT_TRUE(client.sw(agentName, "MODE", "A"));
    EXPECT_FALSE(client.sw(agentName, "MODE", "B"));
    EXPECT_FALSE(client.sw(agentName, "OPTIONS", "X"));
    EXPECT_EQ(client.number(agentName, "LIMITS", "LOW"), 1);
}

// A handler may remove or replace its own property, or another it holds, and add many, and still write to what it
// holds until it returns: nothing it touches is freed under it (the sanitizer build reports any such read or
// write). The clients see the deletions at once, then nothing more of a removed property; a replaced one is
// answered in its new shape.
TEST_F(AgentDeviceTest, AHandlerOutlivesNoPropertyItRemovesOrReplaces)
{
    using Run = Answer (*)(AgentDevice & device, Property & property, const Write &write);
    struct Case
    {
        const char *what;
        Run run;
        std::vector<std::string> events; // of the agent after the write, up to the answer of a write to MODE
    };
    const Case cases[] = {
            {"removes its own property, then writes to it",
             [](AgentDevice &device, Property &property, const Write &) {
                 velnor_item *go = property.item("GO");
                 device.remove("RUN");
                 go->sw.value = false;
                 property.setOn("STOP");
                 property.setState(VELNOR_STATE_OK);
                 device.update(property, "stopped");
                 return Answer::accept();
             },
             {"delete RUN", "update MODE"}},
            {"removes another property it holds, then writes to it",
             [](AgentDevice &device, Property &property, const Write &) {
                 Property *note = device.find("NOTE");
                 device.remove("NOTE");
                 note->setText("TEXT", "gone");
                 device.update(*note);
                 property.setOn("STOP");
                 return Answer::accept();
             },
             {"delete NOTE", "update RUN", "update MODE"}},
            {"replaces its own property, then writes to an item of the old record",
             [](AgentDevice &device, Property &property, const Write &) {
                 velnor_item *go = property.item("GO");
                 device.replace(
                         Property::switches(agentName, "RUN", "Main", "Run", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                            {{"GO", "Go", false}, {"STOP", "Stop", false}, {"WAIT", "Wait", true}}));
                 go->sw.value = false;
                 return Answer::accept();
             },
             {"delete RUN", "define RUN", "update RUN", "update MODE"}},
            {"removes its own property and adds it again",
             [](AgentDevice &device, Property &property, const Write &) {
                 device.remove("RUN");
                 Property &again = device.add(Property::switches(agentName, "RUN", "Main", "Run", VELNOR_PERM_RW,
                                                                 VELNOR_RULE_ONE_OF_MANY,
                                                                 {{"GO", "Go", false}, {"STOP", "Stop", true}}));
                 property.setOn("STOP");
                 device.update(property);
                 device.update(again);
                 return Answer::accept();
             },
             {"delete RUN", "define RUN", "update RUN", "update MODE"}},
            {"adds many properties",
             [](AgentDevice &device, Property &property, const Write &) {
                 for (int i = 0; i < 64; ++i)
                     device.add(Property::texts(agentName, ("EXTRA_" + std::to_string(i)).c_str(), "Main", "Extra",
                                                VELNOR_PERM_RO, {{"TEXT", "Text", ""}}));
                 for (int i = 0; i < 64; ++i)
                     device.remove("EXTRA_" + std::to_string(i));
                 property.setOn("STOP");
                 return Answer::accept();
             },
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bustest::TestClient client;
        ASSERT_EQ(client.attach(), VELNOR_OK);
        Agent agent;
        // Captures that fit into the handler itself (two pointers): a handler whose entry moved while it ran would
        // read them from freed memory.
        AgentDevice *device = &agent.device;
        Run run = c.run;
        agent.device.add(Property::switches(agentName, "RUN", "Main", "Run", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                            {{"GO", "Go", false}, {"STOP", "Stop", true}}),
                         [device, run](Property &property, const Write &write) {
                             Answer answer = run(*device, property, write);
                             if (device->find("RUN"))
                                 answer.message = "handled";
                             return answer;
                         });
        ASSERT_EQ(agent.attach(), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("define", agentName, "RUN"));
        client.clear();

        ASSERT_EQ(changeSwitches(client, "RUN", {"GO"}, {1}), VELNOR_OK);
        // Behind it on the strand: a write answered, so that everything of the first has arrived.
        ASSERT_EQ(changeSwitches(client, "MODE", {"B"}, {1}), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("update", agentName, "MODE"));
        std::vector<std::string> events;
        for (const bustest::Seen &s : client.seen())
            if (s.device == agentName && s.kind != "message" && s.name.rfind("EXTRA_", 0) != 0)
                events.push_back(s.kind + " " + s.name);
        std::vector<std::string> expected = c.events;
        if (expected.empty())
            expected = {"update RUN", "update MODE"};
        EXPECT_EQ(events, expected);
        if (agent.device.find("RUN") && std::count(expected.begin(), expected.end(), "update RUN")) {
            EXPECT_TRUE(client.sw(agentName, "RUN", "STOP") || client.sw(agentName, "RUN", "WAIT"));
            EXPECT_FALSE(client.sw(agentName, "RUN", "GO"));
        }
    }
}

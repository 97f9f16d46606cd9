// The agents' view of the bus on the real in-process bus with the simulator modules: which
// devices are listed for which role, the device lists and how a choice connects, the mirrors of
// the chosen device (also translated into our names), and the order of the agent's own writes.
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/common/PropertyTranslator.h"
#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/RoleDevices.h"

#include "contract/AgentNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace velnor::agents;
using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;
using velnor::devices::Property;

namespace bus_view_test {

// The ending "Agent" matters: the tests below expect a device so named to get no kinds, so the
// agent under test must not show up in its own lists. The client helpers further down also look up
// properties under this name.
const std::string agentName = "Test Agent";

// An agent with a BusView, started as an agent starts: strand, device, client.
class Agent
{
public:
    Agent()
        : strand("bus view test")
        , device(strand, agentName, "1.0")
        , bus(strand, agentName)
    {}
    // Mirror and roles are destroyed first and on the strand, because they work with `bus` and
    // `device` there and sync() needs the strand still running. Stopping the strand next means
    // that no task of the agent runs any more while the bus view is stopped and the device is
    // detached.
    ~Agent()
    {
        strand.sync([this] {
            mirror.reset();
            roles.clear();
        });
        strand.stop();
        bus.stop();
        device.detach();
    }

    // The device attaches before the view starts, both in one block on the strand. An ASSERT
    // inside a lambda leaves only the lambda: if attach() fails, bus.start() is skipped and the
    // test is marked as failed, but the caller goes on after start().
    void start()
    {
        strand.sync([this] {
            ASSERT_EQ(device.attach(), VELNOR_OK);
            ASSERT_EQ(bus.start(), VELNOR_OK);
        });
    }

    // Builds the role on the strand and hands its reference to the test thread. The roles are held
    // by pointer, so the reference stays valid when later calls make the vector grow; it ends when
    // ~Agent clears the list. Callbacks set on the returned role belong inside a strand.sync()
    // block, as the tests do it.
    DeviceRole &addRole(RoleSpec spec)
    {
        DeviceRole *role = nullptr;
        strand.sync([&] {
            roles.push_back(std::make_unique<DeviceRole>(strand, bus, device, spec));
            role = roles.back().get();
        });
        return *role;
    }

    // Devices of `kind` the view lists now.
    std::vector<std::string> listed(DeviceKind kind)
    {
        std::vector<std::string> out;
        strand.sync([&] { out = bus.devices(kind); });
        return out;
    }
    // Copies the mask out on the strand, since the snapshot pointer may be used only there.
    // KindNone is the answer both for a device that was left out and for one not heard of yet, so
    // a test for absence first has to make sure that the device has had time to arrive.
    unsigned kindsOf(const std::string &name)
    {
        unsigned kinds = KindNone;
        strand.sync([&] {
            const DeviceSnapshot *d = bus.device(name);
            kinds = d ? d->kinds : KindNone;
        });
        return kinds;
    }

    // The order of the members counts: `device` and `bus` are constructed from `strand`, so it has
    // to come before them and is destroyed after them. `roles` and `mirror` use all three and come
    // last.
    Strand strand;
    AgentDevice device;
    BusView bus;
    std::vector<std::unique_ptr<DeviceRole>> roles;
    std::unique_ptr<Mirror> mirror;
};

// The camera role that most tests share. It is the one role here that sets `blobs`; the wheel,
// focuser and shutter roles leave it at its default.
RoleSpec cameraRole()
{
    return {contract::kCcdList, "Camera", "Main", "No camera", KindCamera, {.blobs = true}};
}

// The item names of the last snapshot of a property.
std::vector<std::string> itemsOf(const Snapshot *s)
{
    // A null snapshot gives an empty list, which differs from {"NONE"}, so a wait that compares
    // with it goes on while the property is deleted. The names come out in the sorted order of the
    // map, not in the order of definition.
    std::vector<std::string> out;
    if (s)
        for (const auto &[name, on] : s->switches)
            out.push_back(name);
    return out;
}

// The updates of an agent's property from event `from` on (definitions and deletions left out:
// the list is defined anew as devices come).
std::vector<Snapshot> updatesOf(const BusClient &client, const std::string &property, size_t from)
{
    std::vector<Snapshot> out;
    for (const Snapshot &s : client.history(agentName, property, from))
        if (s.kind == Snapshot::Update)
            out.push_back(s);
    return out;
}

// Waits for an update of an agent's property in `state` from event `from` on.
bool waitForUpdate(BusClient &client, const std::string &property, velnor_property_state state, size_t from)
{
    // Searches the history and not the current value, so a state that was soon replaced is still
    // found, such as an ALERT followed at once by an OK. `from` has to be read before the write
    // that causes the update: read later, it could already lie behind the update and the wait
    // would find nothing.
    return client.waitFor([&](const BusClient &c) {
        for (const Snapshot &s : c.history(agentName, property, from))
            if (s.kind == Snapshot::Update && s.state == state)
                return true;
        return false;
    });
}

// Tells whether the item exists, not whether it is on: an item that is off still counts. Null
// gives false, so a negated call is also true for a property that is not defined at all.
bool hasItem(const Snapshot *s, const std::string &item)
{
    return s && s->switches.count(item);
}

// Takes "CONNECTED" as valid only in the OK state, since the item can be on while the property is
// still BUSY with connecting. It looks at what this client has heard so far and doesn't wait.
bool connected(const BusClient &client, const std::string &device)
{
    const Snapshot *c = client.current(device, "CONNECTION");
    return c && c->state == VELNOR_STATE_OK && c->switches.count("CONNECTED") && c->switches.at("CONNECTED");
}

// A device of a test process: an AgentDevice is a plain device with "INFO" (interface "0")
// and whatever properties it is given.
class PlainDevice
{
public:
    // Each property is a number with the single item "VALUE" from 0 to 100, whatever its name
    // says; for the classification only the name has to be right. The properties are added before
    // attach(); a test that adds more to the attached device does so on its strand.
    PlainDevice(const std::string &name, const std::vector<std::string> &properties)
        : strand(name)
        , device(strand, name, "1.0")
    {
        for (const std::string &p : properties)
            device.add(Property::numbers(name, p.c_str(), "Main", p.c_str(), VELNOR_PERM_RW,
                                         {{"VALUE", "Value", "%.0f", 0, 100, 1, 0}}));
        strand.sync([this] { device.attach(); });
    }
    ~PlainDevice()
    {
        // The strand stops before the device detaches, as in ~Agent, so no handler is running on
        // it when the device goes.
        strand.stop();
        device.detach();
    }
    Strand strand;
    AgentDevice device;
};

} // namespace bus_view_test
using namespace bus_view_test;

// Fills the snapshots by hand, without a bus or a strand, so classify() is checked as a function
// of the name, "INFO", "CONNECTION" and the names of the other properties. The table fixes the
// precedence: an agent's name or "DRIVER_INFO" rules a device out, then the interface bits decide,
// and the properties count alone only when the bits are 0.
TEST(Classify, ByInterfaceBitsByPropertiesAndNeverAgentsOrIndiDrivers)
{
    struct Case
    {
        // Printed when a case fails; several cases share a device name, so the name alone would
        // not tell them apart.
        const char *what;
        std::string name;
        const char *interface; // nullptr: no "INFO"
        std::vector<std::string> properties;
        bool connected;
        unsigned kinds;
    };
    // The interface is a sum of bits given as text: "6" is 2 + 4 and gives two kinds, "4193" is
    // 4096 + 64 + 32 + 1 and gives four. The connection matters where properties are still
    // missing: "32768" keeps KindAuxShutter while not connected, but once connected it needs
    // "CCD_EXPOSURE" to keep it. In the same way a device without bits that shows only
    // "SIMULATOR_FAULTS" is a joystick before the connect, and a connected one without axes is
    // nothing.
    const Case cases[] = {
            {"camera bit", "Cam", "2", {}, false, KindCamera},
            {"guider bit", "Port", "4", {}, false, KindGuider},
            {"focuser bit", "Foc", "8", {}, false, KindFocuser},
            {"filter bit", "Wheel", "16", {}, false, KindWheel},
            {"camera and guider bits", "Cam", "6", {}, false, KindCamera | KindGuider},
            // Every AUX device is an auxiliary device too (the auxiliary agent's slots).
            {"aux with an exposure", "Shutter", "32768", {"CCD_EXPOSURE"}, true, KindAuxShutter | KindAuxiliary},
            {"aux not connected yet", "Shutter", "32768", {}, false, KindAuxShutter | KindAuxiliary},
            {"aux connected without an exposure", "Power", "32768", {"AUX_POWER_OUTLET"}, true, KindAuxiliary},
            {"light box bit", "Flat", "1024", {}, true, KindAuxiliary},
            {"weather bit", "Weather", "128", {}, false, KindAuxiliary},
            {"no bits: by an exposure", "Cam", "0", {"CCD_EXPOSURE"}, false, KindCamera},
            {"no bits: by a slot", "Wheel", "0", {"WHEEL_SLOT"}, false, KindWheel},
            {"no bits: by a position", "Foc", "0", {"FOCUSER_POSITION"}, false, KindFocuser},
            {"no bits: by guide pulses", "Port", "0", {"GUIDER_GUIDE_RA"}, false, KindGuider},
            {"bits win over properties", "Cam", "8", {"CCD_EXPOSURE"}, false, KindFocuser},
            {"no bits, no known property", "Thing", "0", {"SOMETHING"}, false, KindNone},
            {"mount, dome, GPS and rotator bits",
             "Site",
             "4193",
             {},
             false,
             KindMount | KindDome | KindGps | KindRotator},
            {"no bits: by joystick axes", "Stick", "0", {"JOYSTICK_AXES"}, true, KindJoystick},
            {"no bits, nothing but simulation controls before a connect",
             "Stick",
             "0",
             {"SIMULATOR_FAULTS"},
             false,
             KindJoystick},
            {"no bits, connected without axes", "Thing", "0", {}, true, KindNone},
            {"an INDI driver", "Cam", "2", {"DRIVER_INFO", "CCD_EXPOSURE"}, false, KindNone},
            {"an agent", "Imager Agent", "2", {"CCD_EXPOSURE"}, false, KindNone},
            {"an agent of another server", "Guider Agent @ host:7624", "0", {"CCD_EXPOSURE"}, false, KindNone},
            {"without INFO (a legacy device)", "Cam", nullptr, {"CCD_EXPOSURE"}, false, KindNone},
    };
    for (const Case &c : cases) {
        DeviceSnapshot d;
        d.name = c.name;
        // No "INFO" is not the same as the interface "0": with "0" the properties decide, so
        // "CCD_EXPOSURE" makes a camera, while without "INFO" the same property gives KindNone.
        if (c.interface) {
            PropertySnapshot info;
            info.name = "INFO";
            ItemSnapshot bits;
            bits.name = "DEVICE_INTERFACE";
            bits.text = c.interface;
            info.items.push_back(bits);
            d.properties["INFO"] = info;
        }
        // Each case gets a "CONNECTION" in the OK state, and only the item says whether the device
        // is connected. The state alone must therefore not be taken for a connection.
        PropertySnapshot connection;
        connection.name = "CONNECTION";
        connection.state = VELNOR_STATE_OK;
        ItemSnapshot on;
        on.name = "CONNECTED";
        on.on = c.connected;
        connection.items.push_back(on);
        d.properties["CONNECTION"] = connection;
        // These snapshots have a name and no items, so a case passes only if classify() goes by
        // the presence of a property and not by its contents.
        for (const std::string &p : c.properties) {
            PropertySnapshot s;
            s.name = p;
            d.properties[p] = s;
        }
        EXPECT_EQ(classify(d), c.kinds) << c.what;
    }
}

// Checks the kinds on devices that come over the real bus, where the properties of a device arrive
// one after another and its kinds can change until they are all there. For this reason the
// expected masks are waited for and not read once.
TEST(BusView, ClassifiesEverySimulatorAndLeavesOutIndiDriversAndAgents)
{
    BusClient watcher; // starts the bus
    LoadedModule ccd("velnor_ccd_simulator");
    LoadedModule dslr("velnor_dslr_simulator");
    LoadedModule shutter("velnor_shutter_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    ASSERT_EQ(dslr.result(), VELNOR_OK);
    ASSERT_EQ(shutter.result(), VELNOR_OK);
    // Keep "Plain Camera" as the last of the three. The check for absence further down is worth
    // something only if the two devices to be left out were attached before a device that the test
    // waits for.
    PlainDevice indi("Indi Camera", {"DRIVER_INFO", "CCD_EXPOSURE"});
    PlainDevice other("Other Agent", {"CCD_EXPOSURE"});
    PlainDevice plain("Plain Camera", {"CCD_EXPOSURE"});

    Agent agent;
    agent.start();
    const struct
    {
        std::string device;
        unsigned kinds;
    } expected[] = {
            {"Camera Simulator", KindCamera},
            {"Guide Camera Simulator", KindCamera},
            {"Guide Port Simulator", KindGuider},
            {"Wheel Simulator", KindWheel},
            {"Focuser Simulator", KindFocuser},
            {"DSLR Simulator", KindCamera},
            {"Shutter Simulator", KindAuxShutter | KindAuxiliary},
            {"Plain Camera", KindCamera},
    };
    // Compares the whole mask, so a kind too many fails as well as one too few: "Shutter
    // Simulator" has to reach KindAuxShutter and KindAuxiliary together. Each poll goes through
    // the strand by way of kindsOf().
    for (const auto &e : expected)
        EXPECT_TRUE(bustest::waitUntil([&] { return agent.kindsOf(e.device) == e.kinds; }))
                << e.device << " kinds " << agent.kindsOf(e.device);
    // The devices that are never listed have been heard of: "Plain Camera" came after them.
    const std::vector<std::string> cameras = agent.listed(KindCamera);
    // "Test Agent" is the device of the agent itself, which is on the same bus and so reaches its
    // own view.
    for (const char *never : {"Indi Camera", "Other Agent", "Test Agent"}) {
        EXPECT_EQ(std::count(cameras.begin(), cameras.end(), never), 0) << never;
        EXPECT_EQ(agent.kindsOf(never), KindNone) << never;
    }
}

// Loads and unloads modules while a role is running and follows its list at a client. The first
// module is held by pointer and the second by a block, so that each can be unloaded in the middle
// of the test while the client and the agent go on.
TEST(DeviceRole, ListFollowsModulesLoadedAndUnloadedByDeleteAndDefine)
{
    BusClient client;
    Agent agent;
    agent.start();
    agent.addRole(cameraRole());
    ASSERT_TRUE(client.waitFor([](const BusClient &c) { return c.has(agentName, contract::kCcdList); }));
    // With no camera on the bus the list is still defined, with "NONE" as its one item and
    // switched on. The end of the test expects the same list again once the last camera has gone.
    EXPECT_EQ(itemsOf(client.current(agentName, contract::kCcdList)), std::vector<std::string>{"NONE"});
    EXPECT_EQ(client.current(agentName, contract::kCcdList)->switches.at("NONE"), true);

    auto ccd = std::make_unique<LoadedModule>("velnor_ccd_simulator");
    ASSERT_TRUE(client.waitFor([](const BusClient &c) {
        const Snapshot *s = c.current(agentName, contract::kCcdList);
        return hasItem(s, "Camera Simulator") && hasItem(s, "Guide Camera Simulator");
    }));
    // Read only when both cameras of the first module are listed, so the history from here starts
    // with the delete that the DSLR causes. Read between a delete and its define, it would put the
    // pairs checked below out of step.
    const size_t before = client.eventCount();
    {
        LoadedModule dslr("velnor_dslr_simulator");
        ASSERT_TRUE(client.waitFor([](const BusClient &c) {
            return hasItem(c.current(agentName, contract::kCcdList), "DSLR Simulator");
        }));
        const Snapshot *list = client.current(agentName, contract::kCcdList);
        EXPECT_FALSE(hasItem(list, "Wheel Simulator"));
        EXPECT_TRUE(list->switches.at("NONE"));
    }
    // The test for null is needed: between the delete and the define of the list there is no
    // current snapshot, and !hasItem() alone would be true in that gap. The next line would then
    // look for the camera in a list that is not there.
    ASSERT_TRUE(client.waitFor([](const BusClient &c) {
        const Snapshot *s = c.current(agentName, contract::kCcdList);
        return s && !hasItem(s, "DSLR Simulator");
    }));
    EXPECT_TRUE(hasItem(client.current(agentName, contract::kCcdList), "Camera Simulator"));
    // Every change of the items reached the clients as a delete followed by a define.
    const std::vector<Snapshot> history = client.history(agentName, contract::kCcdList, before);
    // The DSLR coming and going are two changes of the items, each a delete and a define, which
    // makes at least four events. The loop takes them in pairs, with i = 0, 2 and so on, and the
    // bound i + 1 keeps it from reading past an odd last event.
    ASSERT_GE(history.size(), 4u);
    for (size_t i = 0; i + 1 < history.size(); i += 2) {
        EXPECT_EQ(history[i].kind, Snapshot::Delete) << i;
        EXPECT_EQ(history[i + 1].kind, Snapshot::Define) << i;
    }
    ccd.reset();
    ASSERT_TRUE(client.waitFor([](const BusClient &c) {
        return itemsOf(c.current(agentName, contract::kCcdList)) == std::vector<std::string>{"NONE"};
    }));
}

// Runs the whole path of a choice: a client switches an item of the list on, the role shows it as
// BUSY and connects the device, and the outcome ends the list in OK, either on the device or on
// "NONE". Each case has its own client, module and agent, so no connection or fault is carried
// into the next one.
TEST(DeviceRole, ChoosingADeviceConnectsItAndFailureEndsOnNone)
{
    struct Case
    {
        const char *module;
        RoleSpec role;
        std::string device;
        // Makes the simulator refuse the connect, by way of its "SIMULATOR_FAULTS" property.
        bool failConnect;
    };
    const Case cases[] = {
            {"velnor_ccd_simulator", cameraRole(), "Camera Simulator", false},
            {"velnor_ccd_simulator",
             {contract::kWheelList, "Wheel", "Main", "No wheel", KindWheel},
             "Wheel Simulator",
             false},
            {"velnor_ccd_simulator",
             {contract::kFocuserList, "Focuser", "Main", "No focuser", KindFocuser},
             "Focuser Simulator",
             false},
            {"velnor_shutter_simulator",
             {"FILTER_AUX_1_LIST", "Shutter", "Main", "No shutter", KindAuxShutter},
             "Shutter Simulator",
             false},
            {"velnor_ccd_simulator", cameraRole(), "Camera Simulator", true},
            {"velnor_dslr_simulator", cameraRole(), "DSLR Simulator", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device + (c.failConnect ? " failing to connect" : ""));
        BusClient client;
        LoadedModule module(c.module);
        ASSERT_EQ(module.result(), VELNOR_OK);
        std::vector<std::string> choices; // outlives the agent, which writes it on its strand
        Agent agent;
        agent.start();
        DeviceRole &role = agent.addRole(c.role);
        // Set on the strand because the role calls it there; setting it from the test thread could
        // race with a change of the choice.
        agent.strand.sync([&] {
            role.onChoiceChanged = [&](const std::string &d) {
                choices.push_back(d);
            };
        });
        const std::string list = c.role.property;
        ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return hasItem(b.current(agentName, list), c.device); }));
        // The list comes from the agent and "CONNECTION" from the device itself, so seeing the
        // first doesn't mean that this client has the second. connected() reads the client's own
        // copy later on.
        ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return b.has(c.device, "CONNECTION"); }));
        // The fault has to be written before the choice, since the choice starts the connect at
        // once.
        if (c.failConnect)
            client.numbers(c.device, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}});

        const size_t from = client.eventCount();
        client.switchOn(agentName, list, c.device);
        // One wait serves both outcomes, as each ends in OK: the updates run BUSY to OK when the
        // connect works, and BUSY, ALERT, OK when it fails. Which item is on in the last update
        // tells the two apart.
        ASSERT_TRUE(waitForUpdate(client, list, VELNOR_STATE_OK, from));
        const std::vector<Snapshot> updates = updatesOf(client, list, from);
        ASSERT_GE(updates.size(), 2u);
        EXPECT_EQ(updates.front().state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(updates.front().switches.at(c.device));
        if (!c.failConnect) {
            EXPECT_TRUE(updates.back().switches.at(c.device));
            EXPECT_TRUE(connected(client, c.device));
            agent.strand.sync([&] { EXPECT_EQ(role.selected(), c.device); });
            continue;
        }
        // One ALERT with the reason, then "NONE" on with OK, and nothing else.
        ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(updates[1].state, VELNOR_STATE_ALERT);
        EXPECT_EQ(updates[1].message, "Failed to connect " + c.device);
        EXPECT_TRUE(updates[2].switches.at("NONE"));
        EXPECT_FALSE(updates[2].switches.at(c.device));
        EXPECT_FALSE(connected(client, c.device));
        // The fall back to "NONE" leaves selected() empty but is not reported as a choice:
        // `choices` holds the one device that the client asked for. Code that stores the choice
        // from this callback therefore keeps the device's name after a failed connect.
        agent.strand.sync([&] {
            EXPECT_EQ(role.selected(), "");
            EXPECT_EQ(choices, std::vector<std::string>{c.device});
        });
    }
}

TEST(DeviceRole, RememberedChoiceIsSelectedWhenItAppears)
{
    BusClient client;
    Agent agent;
    agent.start();
    DeviceRole &role = agent.addRole(cameraRole());
    // Called while no such device is on the bus and with no client writing to the list. The role
    // keeps the name and makes the choice itself when the device appears; the wait below includes
    // the OK state because an item that is on may still be connecting.
    agent.strand.sync([&] { role.remember("DSLR Simulator"); });
    LoadedModule dslr("velnor_dslr_simulator");
    ASSERT_TRUE(client.waitFor([](const BusClient &c) {
        const Snapshot *s = c.current(agentName, contract::kCcdList);
        return s && s->state == VELNOR_STATE_OK && s->switches.count("DSLR Simulator") &&
               s->switches.at("DSLR Simulator");
    }));
    EXPECT_TRUE(connected(client, "DSLR Simulator"));
}

// The role and the mirror don't know each other: the test joins them with onSelected, as an agent
// would. From then on the camera's properties appear on the agent's device, a client's write to
// one of them passes `refuse` and goes to the camera, and the camera's own update comes back as
// the answer.
TEST(Mirror, MirrorsTheChosenCameraForwardsWritesAndDeselectDeletesMirrors)
{
    BusClient client;
    LoadedModule ccd("velnor_ccd_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    std::vector<std::string> intercepted; // outlives the agent, which writes it on its strand
    Agent agent;
    agent.start();
    DeviceRole &role = agent.addRole(cameraRole());
    agent.strand.sync([&] {
        // The empty first and second options mean no choice of names and no prefix, so properties
        // keep the names they have at the camera. The third names "CCD_IMAGE", which must not
        // appear on the agent's device, as checked below.
        agent.mirror = std::make_unique<Mirror>(agent.bus, agent.device, MirrorOptions{{}, {}, "CCD_IMAGE", {}, {}});
        agent.mirror->onIntercepted = [&](const PropertySnapshot &p, const std::string &, bool) {
            intercepted.push_back(p.name);
        };
        // Returns the reason for refusing a write, and an empty string lets it through. A write
        // need not contain "GAIN", so the item is tested for null before its number is read. Here
        // 42 passes and 13 comes back to the client as an ALERT with this text.
        agent.mirror->refuse = [](const std::string &property, const Write &write) -> std::string {
            const Write::Item *gain = write.item("GAIN");
            return property == "CCD_GAIN" && gain && gain->number == 13 ? "13 brings bad luck" : "";
        };
        // This is the mirror's one link to the role, so a deselection reaches it by this way too.
        // Without it the mirrors would stay defined after the list has gone to "NONE".
        role.onSelected = [&](const std::string &device) {
            agent.mirror->setDevice(device);
        };
    });
    const std::string camera = "Camera Simulator";
    ASSERT_TRUE(client.waitFor(
            [&](const BusClient &b) { return hasItem(b.current(agentName, contract::kCcdList), camera); }));
    size_t from = client.eventCount();
    client.switchOn(agentName, contract::kCcdList, camera);
    ASSERT_TRUE(waitForUpdate(client, contract::kCcdList, VELNOR_STATE_OK, from));

    // Same items, ranges, perm and state as the camera's; the names never mirrored are absent.
    for (const char *name : {"CCD_GAIN", "CCD_FRAME", "CCD_BIN", "CCD_EXPOSURE", "CCD_IMAGE_FORMAT", "CCD_INFO"}) {
        // The mirrors are defined one by one, so the list being OK doesn't mean that all of them
        // have arrived; each name is waited for before it is compared.
        ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return b.has(agentName, name); })) << name;
        const Snapshot *mine = client.current(agentName, name);
        const Snapshot *theirs = client.current(camera, name);
        ASSERT_TRUE(theirs) << name;
        EXPECT_EQ(mine->perm, theirs->perm) << name;
        EXPECT_EQ(mine->state, theirs->state) << name;
        EXPECT_EQ(mine->values, theirs->values) << name;
        EXPECT_EQ(mine->switches, theirs->switches) << name;
        EXPECT_EQ(mine->texts, theirs->texts) << name;
        for (const auto &[item, range] : theirs->ranges) {
            EXPECT_EQ(mine->ranges.at(item).min, range.min) << name << " " << item;
            EXPECT_EQ(mine->ranges.at(item).max, range.max) << name << " " << item;
            EXPECT_EQ(mine->ranges.at(item).step, range.step) << name << " " << item;
        }
    }
    for (const char *name : {"CONNECTION", "SIMULATOR_FAULTS", "SIMULATOR_SKY", "CCD_IMAGE"})
        EXPECT_FALSE(client.has(agentName, name)) << name;
    EXPECT_EQ(client.current(agentName, "INFO")->texts.at("DEVICE_NAME"), agentName); // the agent's own
    agent.strand.sync([&] { EXPECT_FALSE(intercepted.empty()); });

    // A write through the mirror reaches the camera, and the camera's answer comes back.
    from = client.eventCount();
    client.numbers(agentName, "CCD_GAIN", {{"GAIN", 42}});
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(camera, "CCD_GAIN");
        return s && s->value("GAIN") == 42;
    }));
    // The value and the state are both compared with the camera's, so the wait ends only when the
    // mirror has followed the camera's answer and not merely taken over the number from the write.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(agentName, "CCD_GAIN");
        return s && s->value("GAIN") == 42 && s->state == b.current(camera, "CCD_GAIN")->state;
    }));
    // The camera's update is the answer: no echo of the values from before the write comes first.
    const std::vector<Snapshot> answers = updatesOf(client, "CCD_GAIN", from);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().value("GAIN"), 42);
    // A refused one: the current values in ALERT with the reason; the camera keeps its gain.
    from = client.eventCount();
    client.numbers(agentName, "CCD_GAIN", {{"GAIN", 13}});
    ASSERT_TRUE(client.waitForState(agentName, "CCD_GAIN", VELNOR_STATE_ALERT, from));
    EXPECT_EQ(client.current(agentName, "CCD_GAIN")->message, "13 brings bad luck");
    EXPECT_EQ(client.current(agentName, "CCD_GAIN")->value("GAIN"), 42);
    EXPECT_EQ(client.current(camera, "CCD_GAIN")->value("GAIN"), 42);

    // Deselecting deletes every mirror and leaves the camera connected.
    from = client.eventCount();
    client.switchOn(agentName, contract::kCcdList, "NONE");
    // The deletion of the mirrors and the update of the list are separate events, and both are
    // waited for before the other names are checked. Since "NONE" was switched on only after
    // `from` was read, an OK from the earlier choice can't end the second wait.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return !b.has(agentName, "CCD_GAIN"); }));
    ASSERT_TRUE(waitForUpdate(client, contract::kCcdList, VELNOR_STATE_OK, from));
    for (const char *name : {"CCD_FRAME", "CCD_BIN", "CCD_EXPOSURE", "CCD_INFO"})
        EXPECT_FALSE(client.has(agentName, name)) << name;
    EXPECT_TRUE(client.has(agentName, contract::kCcdList));
    EXPECT_TRUE(connected(client, camera));
}

// Restricts the mirror to one property and gives it a prefix: "AUX_1_" + "CCD_EXPOSURE" is shown
// as "AUX_1_CCD_EXPOSURE", and the plain name must not exist on the agent. The module is held by
// pointer so that the shutter can be unloaded while the agent runs.
TEST(Mirror, RenamedMirrorOfTheShutterAndItsDeletionWhenTheDeviceVanishes)
{
    BusClient client;
    auto shutter = std::make_unique<LoadedModule>("velnor_shutter_simulator");
    Agent agent;
    agent.start();
    DeviceRole &role = agent.addRole({"FILTER_AUX_1_LIST", "Shutter", "Main", "No shutter", KindAuxShutter});
    agent.strand.sync([&] {
        agent.mirror = std::make_unique<Mirror>(agent.bus, agent.device,
                                                MirrorOptions{{"CCD_EXPOSURE"}, "AUX_1_", {}, {}, {}});
        role.onSelected = [&](const std::string &device) {
            agent.mirror->setDevice(device);
        };
        // Comes after onSelected is set, because the shutter is already loaded and may be selected
        // right away. In the other order the selection could pass before the mirror is told of it.
        role.remember("Shutter Simulator");
    });
    ASSERT_TRUE(client.waitFor([](const BusClient &b) { return b.has(agentName, "AUX_1_CCD_EXPOSURE"); }));
    EXPECT_FALSE(client.has(agentName, "CCD_EXPOSURE"));
    // An exposure this short may be over before the test looks, so both waits below search the
    // history for a BUSY and not the current state. The first proves that the write reached the
    // shutter under its own name, the second that the state came back under the prefixed one.
    client.numbers(agentName, "AUX_1_CCD_EXPOSURE", {{"EXPOSURE", 0.05}});
    ASSERT_TRUE(client.waitFor([](const BusClient &b) {
        for (const Snapshot &s : b.history("Shutter Simulator", "CCD_EXPOSURE"))
            if (s.state == VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    ASSERT_TRUE(client.waitFor([](const BusClient &b) {
        for (const Snapshot &s : b.history(agentName, "AUX_1_CCD_EXPOSURE"))
            if (s.state == VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    shutter.reset();
    ASSERT_TRUE(client.waitFor([](const BusClient &b) { return !b.has(agentName, "AUX_1_CCD_EXPOSURE"); }));
    // Once the device is gone the list has to be down to its one item "NONE", switched on again
    // without a client asking for it.
    ASSERT_TRUE(client.waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(agentName, "FILTER_AUX_1_LIST");
        return s && s->switches.size() == 1 && s->switches.at("NONE");
    }));
}

// The view's snapshots, listeners and writes belong to the agent's strand: a call from any other
// thread (a bus callback that forgot to post) ends the process with the call's name, in every build.
TEST(BusViewDeathTest, CallsFromOffTheStrandEndTheProcess)
{
    // The strand brings a thread of its own, and a plain fork would copy only the calling thread.
    // In this style the child starts the test program anew and runs this test up to the death
    // statement, so the strand exists there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The view is never started and no client starts the bus: the check of the thread has to come
    // before anything that would need them.
    Strand strand("bus view test");
    BusView view(strand, agentName);
    BusView::Listener listener;
    std::vector<std::string> onStrand;
    // The counterpart to the calls below: on the strand the same call returns normally, with an
    // empty list as no device is known.
    strand.sync([&] { onStrand = view.devices(KindCamera); });
    EXPECT_TRUE(onStrand.empty());

    // Each call off the strand, with the name it ends the process with.
    auto endsAs = [](const std::string &call, const std::function<void()> &run) {
        EXPECT_DEATH(run(), call + ": not on the strand") << call;
    };
    endsAs("BusView::devices", [&] { view.devices(KindCamera); });
    endsAs("BusView::device", [&] { view.device("Camera Simulator"); });
    endsAs("BusView::addListener", [&] { view.addListener(&listener); });
    endsAs("BusView::removeListener", [&] { view.removeListener(&listener); });
    // Called through writeSwitch(), but the message names "BusView::write".
    endsAs("BusView::write", [&] { view.writeSwitch("Camera Simulator", "CONNECTION", "CONNECTED"); });
    endsAs("BusView::written", [&] { view.written("Camera Simulator", "CONNECTION"); });
    endsAs("BusView::writeCount", [&] { view.writeCount(); });
    endsAs("BusView::enableBlobs", [&] { view.enableBlobs("Camera Simulator"); });
}

// Sends many writes to two properties of one device and compares the order of arrival with the
// order of sending. The two properties alternate unevenly, so keeping the order within each
// property alone would not be enough to pass.
TEST(BusView, AgentWritesLeaveThroughOneFifoInOrder)
{
    BusClient client;
    // A device that records the writes it is given, in the order they arrive.
    Strand strand("fifo device");
    AgentDevice target(strand, "Fifo Device", "1.0");
    // The handler fills `arrived` on the device's strand while the test thread polls it, so both
    // take this lock.
    std::mutex lock;
    std::vector<std::string> arrived;
    for (const char *name : {"FORMAT", "EXPOSURE"})
        target.add(Property::numbers("Fifo Device", name, "Main", name, VELNOR_PERM_RW,
                                     {{"VALUE", "Value", "%.0f", 0, 1000, 1, 0}}),
                   [&](Property &p, const Write &w) {
                       // Both properties share this handler, and w.property tells them apart. The
                       // number is cut to an int so that the text equals the one built by the
                       // sender: i = 3 gives "FORMAT 3" and i = 4 gives "EXPOSURE 4".
                       std::lock_guard guard(lock);
                       arrived.push_back(w.property + " " + std::to_string(int(w.items.at(0).number)));
                       applyWrite(p, w);
                       return Answer::accept();
                   });
    strand.sync([&] { target.attach(); });

    Agent agent;
    agent.start();
    std::vector<std::string> sent;
    // All 200 writes are made in one block on the strand. Each carries its own i, which stays
    // within the range of 0 to 1000, so a write that was lost, merged with another or overtaken
    // shows up in the comparison.
    agent.strand.sync([&] {
        for (int i = 0; i < 200; ++i) {
            const char *name = i % 3 == 0 ? "FORMAT" : "EXPOSURE";
            agent.bus.writeNumbers("Fifo Device", name, {{"VALUE", double(i)}});
            sent.push_back(std::string(name) + " " + std::to_string(i));
        }
    });
    // Waits for the number of writes only; the order is compared afterwards. If writes to one
    // property were merged, the count would never be reached and the test would fail here.
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(lock);
        return arrived.size() == sent.size();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(arrived, sent);
    strand.stop();
    target.detach();
}

// A client that attaches after the agent's device asks it for its definitions (so does a module
// that attaches a client of its own); the property must stay defined at every client when it
// changes afterwards.
TEST(AgentDeviceDefinitions, ALateClientLeavesThePropertiesDefinedAtEveryClient)
{
    BusClient early;
    Strand strand("late client test");
    AgentDevice device(strand, agentName, "1.0");
    device.add(Property::numbers(agentName, "VALUE", "Main", "Value", VELNOR_PERM_RW,
                                 {{"VALUE", "Value", "%.0f", 0, 100, 1, 0}}),
               [](Property &p, const Write &w) {
                   applyWrite(p, w);
                   p.setState(VELNOR_STATE_OK);
                   return Answer::accept();
               });
    strand.sync([&] { device.attach(); });
    ASSERT_TRUE(early.waitFor([](const BusClient &b) { return b.has(agentName, "VALUE"); }));
    {
        // The late client lives only in this block, so its leaving is part of the test as well:
        // the checks after the block run when it has already gone.
        BusClient late; // asks the device for its definitions
        ASSERT_TRUE(late.waitFor([](const BusClient &b) { return b.has(agentName, "VALUE"); }));
        for (double value : {1, 2, 3})
            early.numbers(agentName, "VALUE", {{"VALUE", value}});
        // Both clients have to end at 3, the last value written. It isn't enough that the writer
        // sees it, since the late client got its definition by another way than the early one.
        for (BusClient *client : {&early, &late})
            ASSERT_TRUE(client->waitFor([](const BusClient &b) {
                const Snapshot *s = b.current(agentName, "VALUE");
                return s && s->value("VALUE") == 3;
            }));
    }
    // Goes through the early client's whole history: a delete followed by a new define would leave
    // the property defined in the end and pass the last check, but is not allowed here either.
    for (const Snapshot &s : early.history(agentName, "VALUE"))
        EXPECT_NE(s.kind, Snapshot::Delete) << "event " << s.seq;
    EXPECT_TRUE(early.has(agentName, "VALUE"));
    strand.stop();
    device.detach();
}

namespace bus_view_test {

// Selects `device` for `role` by a client's write and waits until the list is OK with it on.
void choose(BusClient &client, const std::string &list, const std::string &device)
{
    // The ASSERTs here leave only this function: on a failure the test is marked as failed, but
    // its body goes on after the call. The item is waited for before `from` is read, so the
    // definitions that brought it are not part of the wait for the update.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return hasItem(b.current(agentName, list), device); }));
    const size_t from = client.eventCount();
    client.switchOn(agentName, list, device);
    ASSERT_TRUE(waitForUpdate(client, list, VELNOR_STATE_OK, from));
    ASSERT_TRUE(client.current(agentName, list)->switches.at(device));
}

// What the role implementations report, copied on the strand for the test thread.
struct Reports
{
    // Guards all the fields below. The callbacks hold it briefly on the strand, so the test thread
    // must not keep it while it waits for another report.
    std::mutex lock;
    std::vector<std::string> frames; // formats of the frames, in order
    std::vector<size_t> sizes;
    std::vector<velnor_property_state> exposure;
    // A position of -1 lies below the focuser's lowest position of 0, so it can't be taken for a
    // reported one. The slot starts at 0, while the test moves the wheel to 3.
    double slot = 0, position = -1;
    velnor_property_state slotState = VELNOR_STATE_IDLE, positionState = VELNOR_STATE_IDLE;
};

} // namespace bus_view_test

// Drives the camera, the wheel and the focuser through the role interfaces, with a native device
// behind each. They are chosen first because choosing connects them, and only then can the
// interfaces be used. Commands go out by way of `agent.bus`, and the reports come back through the
// callbacks into `reports`.
TEST(RoleDevices, NativeCameraWheelAndFocuserPassThrough)
{
    BusClient client;
    LoadedModule ccd("velnor_ccd_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    Reports reports; // outlives the agent, which writes it on its strand
    Agent agent;
    agent.start();
    agent.addRole(cameraRole());
    agent.addRole({contract::kWheelList, "Wheel", "Main", "No wheel", KindWheel});
    agent.addRole({contract::kFocuserList, "Focuser", "Main", "No focuser", KindFocuser});
    const std::string camera = "Guide Camera Simulator";
    choose(client, contract::kCcdList, camera);
    choose(client, contract::kWheelList, "Wheel Simulator");
    choose(client, contract::kFocuserList, "Focuser Simulator");

    std::unique_ptr<CameraDevice> cam;
    std::unique_ptr<WheelDevice> wheel;
    std::unique_ptr<FocuserDevice> focuser;
    // Creation, callbacks and the first commands share one block on the strand. Reports are
    // delivered on the same strand, so none can arrive before its callback is set.
    agent.strand.sync([&] {
        cam = makeNativeCamera(agent.bus, camera);
        cam->onFrame = [&](const CameraDevice::Frame &frame) {
            std::lock_guard guard(reports.lock);
            reports.frames.push_back(frame.format);
            reports.sizes.push_back(frame.bytes->size());
        };
        cam->onExposure = [&](velnor_property_state state, double, const std::string &) {
            std::lock_guard guard(reports.lock);
            reports.exposure.push_back(state);
        };
        const std::vector<std::string> formats = cam->formats();
        EXPECT_NE(std::find(formats.begin(), formats.end(), "XISF"), formats.end());
        wheel = makeNativeWheel(agent.bus, "Wheel Simulator");
        wheel->onSlot = [&](velnor_property_state state, int slot) {
            std::lock_guard guard(reports.lock);
            reports.slotState = state;
            reports.slot = slot;
        };
        EXPECT_FALSE(wheel->slotNames().empty());
        focuser = makeNativeFocuser(agent.bus, "Focuser Simulator");
        focuser->onPosition = [&](velnor_property_state state, double position) {
            std::lock_guard guard(reports.lock);
            reports.positionState = state;
            reports.position = position;
        };
        // Each format write reaches the camera before the exposure written after it.
        cam->setFrame(0, 0, 64, 64);
        cam->setFormat("XISF");
        cam->expose(0.01);
        wheel->moveTo(3);
        // Moves relative to the position the focuser has now, so the test needs no fixed starting
        // point; the position reached is compared with the device's own further down.
        focuser->moveTo(focuser->position() + 40);
        // The range an autofocus search may use is the focuser's own.
        EXPECT_EQ(focuser->minPosition(), 0);
        EXPECT_EQ(focuser->maxPosition(), 100000);
    });
    // The second format is written only when the first frame has arrived. This keeps the two
    // exposures apart and makes the order of the formats, ".xisf" then ".fits", certain.
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(reports.lock);
        return reports.frames.size() == 1;
    }));
    agent.strand.sync([&] {
        cam->setFormat("FITS");
        cam->expose(0.01);
    });
    // The camera sends a frame before the exposure's OK that follows it: both are waited for.
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(reports.lock);
        return reports.frames.size() == 2 && !reports.exposure.empty() && reports.exposure.back() == VELNOR_STATE_OK &&
               reports.slotState == VELNOR_STATE_OK && reports.slot == 3 && reports.positionState == VELNOR_STATE_OK;
    }));
    // The test's own client hears the devices on its own dispatcher, maybe after the agent did.
    double position = 0;
    {
        // Copies the position and lets the lock go before the long wait that follows, so a
        // callback on the strand is not held up by it.
        std::lock_guard guard(reports.lock);
        position = reports.position;
    }
    EXPECT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *slot = b.current("Wheel Simulator", "WHEEL_SLOT");
        const Snapshot *focus = b.current("Focuser Simulator", "FOCUSER_POSITION");
        return slot && slot->value("SLOT") == 3 && focus && focus->value("POSITION") == position;
    })) << "the devices as the test's client last heard them differ from what the agent was told";
    std::lock_guard guard(reports.lock);
    // A frame reports its format as a file ending, not by the name given to setFormat(): "XISF"
    // arrives as ".xisf" and "FITS" as ".fits".
    EXPECT_EQ(reports.frames, (std::vector<std::string>{".xisf", ".fits"}));
    EXPECT_GT(reports.sizes.at(0), 0u);
    EXPECT_EQ(reports.exposure.front(), VELNOR_STATE_BUSY);
    EXPECT_EQ(reports.exposure.back(), VELNOR_STATE_OK);
    // The three work with `agent.bus` on the strand, so they are given up there while the agent
    // still runs. Left to the end of the test, they would be destroyed on the test thread.
    agent.strand.sync([&] {
        cam.reset();
        wheel.reset();
        focuser.reset();
    });
}

TEST(DeviceRole, ADeviceThatNeverConnectsFailsAfterTheTimeout)
{
    BusClient client;
    // Connects never finish: "CONNECTION" stays busy.
    PlainDevice stuck("Stuck Camera", {"CCD_EXPOSURE"});
    // Adds "CONNECTION" on the strand because the device is already attached. The handler accepts
    // the write and switches the item on, but leaves the state BUSY, so the role sees neither a
    // success nor a failure and only its timeout can end the wait.
    stuck.strand.sync([&] {
        stuck.device.add(
                Property::switches("Stuck Camera", "CONNECTION", "Main", "Connection", VELNOR_PERM_RW,
                                   VELNOR_RULE_ONE_OF_MANY,
                                   {{"CONNECTED", "Connected", false}, {"DISCONNECTED", "Disconnected", true}}),
                [](Property &p, const Write &w) {
                    applyWrite(p, w);
                    p.setState(VELNOR_STATE_BUSY);
                    return Answer::accept();
                });
    });
    Agent agent;
    agent.start();
    DeviceRole &role = agent.addRole(cameraRole());
    // Set before the choice is made, since the choice is what starts the connect that this limits.
    agent.strand.sync([&] { role.setConnectTimeout(0.2); });
    ASSERT_TRUE(client.waitFor(
            [](const BusClient &b) { return hasItem(b.current(agentName, contract::kCcdList), "Stuck Camera"); }));
    const size_t from = client.eventCount();
    client.switchOn(agentName, contract::kCcdList, "Stuck Camera");
    // Waits for three updates and not for the OK, then checks that there are exactly three: BUSY
    // with the choice, ALERT with the reason, OK with "NONE" on. These are the same steps as for a
    // device that refuses to connect.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return updatesOf(b, contract::kCcdList, from).size() >= 3; }));
    const std::vector<Snapshot> updates = updatesOf(client, contract::kCcdList, from);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].state, VELNOR_STATE_BUSY);
    EXPECT_EQ(updates[1].state, VELNOR_STATE_ALERT);
    EXPECT_EQ(updates[1].message, "Failed to connect Stuck Camera");
    EXPECT_EQ(updates[2].state, VELNOR_STATE_OK);
    EXPECT_TRUE(updates[2].switches.at("NONE"));
    // The ALERT came from the timeout and not from an answer: the device itself still says it is
    // connecting.
    EXPECT_EQ(client.current("Stuck Camera", "CONNECTION")->state, VELNOR_STATE_BUSY);
}

// A mirror has two ways to follow its source, and the items decide which: the same items give a
// plain update, other items a new definition. The source's "CCD_EXPOSURE" is there only so that it
// counts as a camera and can be chosen.
TEST(Mirror, OtherItemsAreADeleteAndDefineAndNewValuesAnUpdate)
{
    BusClient client;
    PlainDevice source("Plain Camera", {"CCD_EXPOSURE"});
    source.strand.sync([&] {
        source.device.add(Property::switches("Plain Camera", "CCD_MODE", "Main", "Mode", VELNOR_PERM_RW,
                                             VELNOR_RULE_ONE_OF_MANY, {{"A", "Mode A", true}, {"B", "Mode B", false}}));
    });
    Agent agent;
    agent.start();
    DeviceRole &role = agent.addRole(cameraRole());
    agent.strand.sync([&] {
        agent.mirror = std::make_unique<Mirror>(agent.bus, agent.device, MirrorOptions{});
        role.onSelected = [&](const std::string &device) {
            agent.mirror->setDevice(device);
        };
        role.remember("Plain Camera"); // connected already: no "CONNECTION" to switch
    });
    ASSERT_TRUE(client.waitFor([](const BusClient &b) { return b.has(agentName, "CCD_MODE"); }));
    EXPECT_EQ(client.current(agentName, "CCD_MODE")->switches,
              (std::map<std::string, bool>{{"A", true}, {"B", false}}));

    size_t from = client.eventCount();
    // The device changes its own property here, with no write from a client. The pointer from
    // find() is used only within this block on the device's strand.
    source.strand.sync([&] {
        Property *mode = source.device.find("CCD_MODE");
        mode->setOn("B");
        mode->setState(VELNOR_STATE_BUSY);
        source.device.update(*mode);
    });
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return !b.history(agentName, "CCD_MODE", from).empty(); }));
    std::vector<Snapshot> events = client.history(agentName, "CCD_MODE", from);
    // The items are still "A" and "B", so exactly one event may arrive, carrying the new value and
    // the state together.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Snapshot::Update);
    EXPECT_EQ(events[0].state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(events[0].switches.at("B"));

    from = client.eventCount();
    source.strand.sync([&] {
        // "B" goes and "C" comes: the number of items stays at two, so a mirror that compared only
        // the count would miss the change.
        source.device.replace(Property::switches("Plain Camera", "CCD_MODE", "Main", "Mode", VELNOR_PERM_RW,
                                                 VELNOR_RULE_ONE_OF_MANY,
                                                 {{"A", "Mode A", false}, {"C", "Mode C", true}}));
    });
    // Waits for the item "C" and not for the first new event. The delete comes first, and a test
    // that stopped there would read a history of one event and find no current snapshot.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(agentName, "CCD_MODE");
        return s && s->switches.count("C");
    }));
    events = client.history(agentName, "CCD_MODE", from);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Snapshot::Delete);
    EXPECT_EQ(events[1].kind, Snapshot::Define);
    EXPECT_EQ(client.current(agentName, "CCD_MODE")->switches,
              (std::map<std::string, bool>{{"A", false}, {"C", true}}));
}

namespace bus_view_test {

// A translator made of a table, as a device of another naming scheme is read: one property of
// the device under our name, its items under ours with our labels; nothing else is offered.
class TableTranslator final : public PropertyTranslator
{
public:
    // One row for each item: its name at the device, the name we show for it and the label we give
    // it.
    struct Item
    {
        std::string device, ours, label;
    };
    std::string deviceProperty, ourProperty;
    std::vector<Item> items;

    // The empty string means that the property is not offered. With the table of the test below,
    // "X_LIGHT" becomes "AUX_LIGHT_SWITCH" and "X_OTHER" becomes "", so it gets no mirror.
    std::string ourName(const std::string &property) const override
    {
        return property == deviceProperty ? ourProperty : std::string();
    }
    // Starts from a copy so that the state and whatever else the property carries stay as they
    // are, and replaces only the name and the items. The items follow the order of the table; a
    // row that the device has no item for is skipped, and an item without a row is dropped.
    PropertySnapshot toOurs(const PropertySnapshot &property) const override
    {
        PropertySnapshot out = property;
        out.name = ourProperty;
        out.items.clear();
        for (const Item &row : items)
            if (const ItemSnapshot *item = property.item(row.device)) {
                // Copies the whole item first and renames the copy, so its value is kept: "A_ON"
                // being off is shown as "ON" being off.
                out.items.push_back(*item);
                out.items.back().name = row.ours;
                out.items.back().label = row.label;
            }
        return out;
    }
    // Turns a write in our names into one in the device's, keeping the values: "ON" becomes "A_ON"
    // and the property takes the name it has at the device. One item without a row rejects the
    // whole write with a reason, so the device never gets a part of it; an empty reason means the
    // request is good.
    DeviceWrite toDevice(const PropertySnapshot &property, const BusView::Request &ours) const override
    {
        DeviceWrite out{ours, {}};
        out.request.property = property.name;
        for (BusView::Request::Item &item : out.request.items) {
            const auto row =
                    std::find_if(items.begin(), items.end(), [&](const Item &r) { return r.ours == item.name; });
            if (row == items.end())
                return {{}, "no item for " + item.name};
            item.name = row->device;
        }
        return out;
    }
};

} // namespace bus_view_test

// Follows a property through the translator in both directions: the definition and the answers
// from the device to our names, and the write from our names to the device's. No role takes part;
// setDevice() is called directly, which shows that a mirror doesn't need a device from a list.
TEST(Mirror, ATranslatorRenamesWhatIsShownAndWritesGoBackInTheDevicesWords)
{
    BusClient client;
    const std::string lamp = "Lamp Device";
    Strand strand("lamp device");
    AgentDevice device(strand, lamp, "1.0");
    std::mutex lock;
    std::vector<std::string> arrived; // "<property> <item>" of each item switched on
    device.add(Property::switches(lamp, "X_LIGHT", "Main", "Light", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                  {{"A_ON", "Lamp on", false}, {"A_OFF", "Lamp off", true}}),
               [&](Property &p, const Write &w) {
                   {
                       // The lock covers only the record that the test thread reads; the property
                       // itself is touched on the device's strand alone. Items that are off are
                       // left out, so the record shows one entry for a choice even if the write
                       // also names the other item.
                       std::lock_guard guard(lock);
                       for (const Write::Item &item : w.items)
                           if (item.on)
                               arrived.push_back(w.property + " " + item.name);
                   }
                   applyWrite(p, w);
                   p.setState(VELNOR_STATE_OK);
                   return Answer::accept();
               });
    device.add(Property::numbers(lamp, "X_OTHER", "Main", "Other", VELNOR_PERM_RW,
                                 {{"VALUE", "Value", "%.0f", 0, 100, 1, 0}}));
    strand.sync([&] { device.attach(); });

    auto translator = std::make_shared<TableTranslator>();
    translator->deviceProperty = "X_LIGHT";
    translator->ourProperty = "AUX_LIGHT_SWITCH";
    translator->items = {{"A_ON", "ON", "On"}, {"A_OFF", "OFF", "Off"}};
    Agent agent;
    agent.start();
    // "X_OTHER" is waited for so that its absence from the agent further down means something: the
    // device has offered it, and the translator has no name for it.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return b.has(lamp, "X_OTHER"); }));
    agent.strand.sync([&] {
        agent.mirror =
                std::make_unique<Mirror>(agent.bus, agent.device, MirrorOptions{{}, "AUX_1_", {}, {}, translator});
        agent.mirror->setDevice(lamp);
    });

    // The prefix goes in front of the translated name, not the device's: "X_LIGHT" becomes
    // "AUX_LIGHT_SWITCH" and then "AUX_1_AUX_LIGHT_SWITCH".
    const std::string mirror = "AUX_1_AUX_LIGHT_SWITCH";
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return b.has(agentName, mirror); }));
    EXPECT_EQ(client.current(agentName, mirror)->switches, (std::map<std::string, bool>{{"ON", false}, {"OFF", true}}));
    EXPECT_EQ(client.current(agentName, mirror)->labels,
              (std::map<std::string, std::string>{{"ON", "On"}, {"OFF", "Off"}}));
    for (const char *name : {"AUX_1_X_LIGHT", "AUX_1_X_OTHER", "X_LIGHT", "X_OTHER"})
        EXPECT_FALSE(client.has(agentName, name)) << name;

    // Our "ON" reaches the device as its own property and item; its answer comes back as ours.
    size_t from = client.eventCount();
    client.switchOn(agentName, mirror, "ON");
    ASSERT_TRUE(client.waitForState(agentName, mirror, VELNOR_STATE_OK, from));
    EXPECT_EQ(client.current(agentName, mirror)->switches, (std::map<std::string, bool>{{"ON", true}, {"OFF", false}}));
    EXPECT_TRUE(client.current(lamp, "X_LIGHT")->switches.at("A_ON"));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(arrived, std::vector<std::string>{"X_LIGHT A_ON"});
    }

    // The device's deletion of its property deletes our mirror of it.
    strand.sync([&] { device.remove("X_LIGHT"); });
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return !b.has(agentName, mirror); }));

    // The mirror is given up on the agent's strand before the lamp's device is stopped and
    // detached below; the agent itself lives until the end of the test.
    agent.strand.sync([&] { agent.mirror.reset(); });
    strand.stop();
    device.detach();
}

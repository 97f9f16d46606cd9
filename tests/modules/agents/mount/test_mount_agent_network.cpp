// The mount agent through our bus server on 127.0.0.1: manual motion that ends with the client that started it
// (however it goes) and latches while it stays, the master token keeping remote clients without it off the mount,
// and Debian's INDI tools reading and switching the agent.

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

std::string netSwitchXml(const std::string &property, const std::string &item, bool on, const std::string &token = "")
{
    return "<newSwitchVector device='Mount Agent' name='" + property + "'" +
           (token.empty() ? std::string() : " token='" + token + "'") + "><oneSwitch name='" + item + "'>" +
           (on ? "On" : "Off") + "</oneSwitch></newSwitchVector>";
}

// True once the server's client count is back to `count` after having been above it.
bool netClientsBackTo(const bustest::LocalServer &server, int count)
{
    return bustest::waitUntil([&] {
        const std::vector<int> counts = server.counts();
        return !counts.empty() && counts.back() == count;
    });
}

} // namespace

class MountAgentNetwork : public MountAgentFixture
{
protected:
    void SetUp() override
    {
        MountAgentFixture::SetUp();
        startMountAndAgent();
        watcher = std::make_unique<bustest::TestClient>("watcher");
        ASSERT_EQ(watcher->attach(), VELNOR_OK);
    }
    void TearDown() override
    {
        watcher.reset();
        velnor_set_master_token(0);
        MountAgentFixture::TearDown();
    }
    bool messageSeen(const std::string &part)
    {
        return watcher->waitFor([&] {
            for (const bustest::Seen &s : watcher->seen())
                if (s.kind == "message" && s.message.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::unique_ptr<bustest::TestClient> watcher;
};

// Motion a client switched on stops, with a message, when that client goes: a remote connection that closes, a
// local client that detaches.
TEST_F(MountAgentNetwork, MotionStopsWhenTheClientThatStartedItGoes)
{
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    struct Case
    {
        const char *how;
        const char *property;
        const char *item;
        bool remote;
    };
    const Case cases[] = {{"remote connection closed", "MOUNT_MOTION_RA", "WEST", true},
                          {"local client detached", "MOUNT_MOTION_DEC", "NORTH", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        watcher->clear();
        if (c.remote) {
            bustest::RawClient client(server.port());
            ASSERT_TRUE(client.send("<getProperties version='1.7'/>" + netSwitchXml(c.property, c.item, true)));
            ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return motionAtMount(b, c.property) == c.item; }));
            client.close();
        } else {
            bustest::TestClient panel("panel");
            ASSERT_EQ(panel.attach(), VELNOR_OK);
            const char *items[] = {c.item};
            const bool on[] = {true};
            ASSERT_EQ(velnor_change_switch_property(panel.record(), kAgent, c.property, 1, items, on), VELNOR_OK);
            ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return motionAtMount(b, c.property) == c.item; }));
            panel.detach();
        }
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return motionAtMount(b, c.property).empty(); }));
        EXPECT_TRUE(messageSeen("has gone"));
        // The agent's mirror follows the mount.
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *mirror = b.current(kAgent, c.property);
            return mirror && !itemOn(*mirror, c.item);
        }));
    }
}

// Motion latches: started by a client that stays, it goes on through other clients coming and going and through
// many updates of the mount, until that client switches it off.
TEST_F(MountAgentNetwork, MotionOfAClientThatStaysLatchesUntilOff)
{
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    bus->switchOn(kAgent, "MOUNT_MOTION_DEC", "SOUTH"); // answered BUSY while it moves
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_DEC") == "SOUTH"; }));

    // Another client comes and goes, remote and local.
    {
        bustest::RawClient other(server.port());
        ASSERT_TRUE(other.send("<getProperties version='1.7'/>"));
        ASSERT_TRUE(other.readUntil("MOUNT_MOTION_DEC"));
    }
    ASSERT_TRUE(netClientsBackTo(server, 0));
    {
        bustest::TestClient passing("passing");
        ASSERT_EQ(passing.attach(), VELNOR_OK);
        ASSERT_TRUE(passing.waitFor("define", kAgent, "MOUNT_MOTION_DEC"));
    }
    // Behind those departures, a write answered by the mount: any stop they caused would have come first.
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND"));

    const size_t from = bus->eventCount();
    const Snapshot *start = bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
    ASSERT_TRUE(start);
    const double decStart = start->value("DEC");
    // Ten more updates of the mount, the motion on through all of them and the declination falling (from the pole).
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) { return b.history(kMount, "MOUNT_EQUATORIAL_COORDINATES", from).size() >= 10; }));
    for (const Snapshot &s : bus->history(kMount, "MOUNT_MOTION_DEC", from))
        EXPECT_TRUE(itemOn(s, "SOUTH")) << "stopped";
    EXPECT_EQ(motionAtMount(*bus, "MOUNT_MOTION_DEC"), "SOUTH");
    EXPECT_LT(bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES")->value("DEC"), decStart);

    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_MOTION_DEC", "SOUTH", false));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_DEC").empty(); }));
}

// Motion started through the agent stops when the agent lets the mount go ("NONE") and when the agent unloads.
TEST_F(MountAgentNetwork, MotionStopsWhenTheAgentLetsTheMountGoOrUnloads)
{
    for (const char *how : {"NONE", "unload"}) {
        SCOPED_TRACE(how);
        if (!bus->has(kAgent, "MOUNT_MOTION_RA")) {
            ASSERT_TRUE(choose(contract::kMountList, kMount));
            ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_MOTION_RA"); }));
        }
        bus->switchOn(kAgent, "MOUNT_MOTION_RA", "EAST");
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_RA") == "EAST"; }));
        if (std::string(how) == "NONE")
            ASSERT_TRUE(writeSwitch(kAgent, contract::kMountList, "NONE"));
        else
            unload("velnor_agent_mount");
        EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_RA").empty(); }));
    }
    // Unloaded, every property of the agent is gone.
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return !b.has(kAgent, "INFO"); }));
    EXPECT_FALSE(bus->has(kAgent, contract::kMountList));
    EXPECT_FALSE(bus->has(kAgent, "MOUNT_MOTION_RA"));
}

// With a master token, a remote client without it cannot move the mount through the agent (a goto, manual motion,
// tracking); the local client can.
TEST_F(MountAgentNetwork, WithAMasterTokenOnlyLocalClientsAndTheTokenMoveTheMount)
{
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    velnor_set_master_token(0xab);
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    double ra = 0, dec = 0;
    upInTheSky(site->value("LONGITUDE"), ra, dec);

    const size_t from = bus->eventCount();
    {
        bustest::RawClient intruder(server.port());
        ASSERT_TRUE(intruder.send("<getProperties version='1.7'/>"
                                  "<newNumberVector device='Mount Agent' name='MOUNT_EQUATORIAL_COORDINATES'>"
                                  "<oneNumber name='RA'>" +
                                  std::to_string(ra) + "</oneNumber><oneNumber name='DEC'>" + std::to_string(dec) +
                                  "</oneNumber></newNumberVector>" + netSwitchXml("MOUNT_MOTION_RA", "EAST", true) +
                                  netSwitchXml("MOUNT_TRACKING", "ON", true) + "<pingRequest uid='after'/>"));
        ASSERT_TRUE(intruder.readUntil("pingReply"));
    }
    ASSERT_TRUE(netClientsBackTo(server, 0));
    // Behind the intruder's writes, one of the local client that the mount answers.
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND"));
    for (const Snapshot &s : bus->history(kMount, "MOUNT_EQUATORIAL_COORDINATES", from))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY) << "a goto reached the mount";
    for (const Snapshot &s : bus->history(kMount, "MOUNT_MOTION_RA", from))
        EXPECT_FALSE(itemOn(s, "EAST")) << "motion reached the mount";
    EXPECT_FALSE(itemOn(*bus->current(kMount, "MOUNT_TRACKING"), "ON"));

    // The same client with the token is let through.
    {
        bustest::RawClient owner(server.port());
        ASSERT_TRUE(owner.send("<getProperties version='1.7'/>" +
                               netSwitchXml("MOUNT_TRACKING", "ON", true, "00000000000000ab")));
        EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
            const Snapshot *tracking = b.current(kMount, "MOUNT_TRACKING");
            return tracking && itemOn(*tracking, "ON");
        }));
    }

    // The local client slews.
    const size_t slew = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    EXPECT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", slew, VELNOR_STATE_BUSY));
}

// Debian's indi_getprop lists the agent and its properties through our server, and indi_setprop switches the
// mount's tracking and a number of the agent's own through it.
TEST_F(MountAgentNetwork, DebiansIndiToolsReadTheAgentAndSwitchTracking)
{
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    ASSERT_FALSE(itemOn(*bus->current(kMount, "MOUNT_TRACKING"), "ON"));
    bustest::ChildProcess getprop({"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "3", "Mount Agent.*.*"});
    const std::string all = bustest::output(getprop);
    getprop.finish();
    for (const std::string line :
         {"Mount Agent.INFO.DEVICE_NAME=Mount Agent", "Mount Agent.FILTER_MOUNT_LIST.Mount Simulator=On",
          "Mount Agent.FILTER_MOUNT_LIST.NONE=Off", "Mount Agent.MOUNT_TRACKING.ON=Off",
          "Mount Agent.MOUNT_TRACKING.OFF=On", "Mount Agent.MOUNT_PARK.UNPARKED=On",
          "Mount Agent.AGENT_LX200_SERVER.STOPPED=On", "Mount Agent.AGENT_LX200_CONFIGURATION.PORT=4030"})
        EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\nin:\n" << all;
    EXPECT_NE(all.find("Mount Agent.MOUNT_EQUATORIAL_COORDINATES.RA="), std::string::npos) << all;
    EXPECT_NE(all.find("Mount Agent.GEOGRAPHIC_COORDINATES.LATITUDE="), std::string::npos) << all;

    bustest::ChildProcess setprop(
            {"indi_setprop", "-h", "127.0.0.1", "-p", port, "-t", "3", "Mount Agent.MOUNT_TRACKING.ON=On"});
    EXPECT_EQ(setprop.finish(), 0);
    bustest::ChildProcess fov(
            {"indi_setprop", "-h", "127.0.0.1", "-p", port, "-t", "3", "Mount Agent.AGENT_MOUNT_FOV.WIDTH=2.5"});
    EXPECT_EQ(fov.finish(), 0);
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAgent, contract::kMountFov);
        return s && s->value("WIDTH") == 2.5 && s->state == VELNOR_STATE_OK;
    }));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *atMount = b.current(kMount, "MOUNT_TRACKING");
        const Snapshot *mirror = b.current(kAgent, "MOUNT_TRACKING");
        return atMount && mirror && itemOn(*atMount, "ON") && itemOn(*mirror, "ON") && mirror->state == VELNOR_STATE_OK;
    }));
}

// The limits as Debian's INDI tools, whose numbers carry no target, write and read them: a limit
// written to "AGENT_LIMITS" is read back from "AGENT_LIMITS_SET" (and is the target of
// "AGENT_LIMITS"), the limit not written keeping its value.
TEST_F(MountAgentNetwork, DebiansIndiToolsReadBackTheLimitsTheyWrote)
{
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    const auto readLimits = [&] {
        bustest::ChildProcess getprop(
                {"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "3", "Mount Agent.AGENT_LIMITS_SET.*"});
        const std::string all = bustest::output(getprop);
        getprop.finish();
        return all;
    };
    struct Case
    {
        const char *item;
        const char *written;
        const char *haShown, *timeShown; // what indi_getprop reads back afterwards
    };
    const Case cases[] = {{"HA_TRACKING", "2.5", "2.5", "24"},
                          {"LOCAL_TIME", "5.25", "2.5", "5.25"},
                          {"HA_TRACKING", "-1.75", "-1.75", "5.25"}};
    const std::string before = readLimits();
    EXPECT_NE(before.find("Mount Agent.AGENT_LIMITS_SET.HA_TRACKING=12\n"), std::string::npos) << before;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.item) + "=" + c.written);
        const size_t from = bus->eventCount();
        bustest::ChildProcess setprop({"indi_setprop", "-h", "127.0.0.1", "-p", port, "-t", "3",
                                       std::string("Mount Agent.AGENT_LIMITS.") + c.item + "=" + c.written});
        EXPECT_EQ(setprop.finish(), 0);
        ASSERT_TRUE(
                next(kAgent, contract::kLimitsSet, from, [](const Snapshot &s) { return s.kind == Snapshot::Update; }));
        const std::string all = readLimits();
        for (const std::string &line : {std::string("Mount Agent.AGENT_LIMITS_SET.HA_TRACKING=") + c.haShown,
                                        std::string("Mount Agent.AGENT_LIMITS_SET.LOCAL_TIME=") + c.timeShown})
            EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\nin:\n" << all;
        const Snapshot *limits = bus->current(kAgent, contract::kLimits);
        ASSERT_TRUE(limits);
        EXPECT_DOUBLE_EQ(limits->target("HA_TRACKING"), std::stod(c.haShown));
        EXPECT_DOUBLE_EQ(limits->target("LOCAL_TIME"), std::stod(c.timeShown));
    }
}

// The agent of a velnor-host process, driven through our library's connection to it ("Mount Agent @ <server>"): the
// motion this process started stops when the connection closes.
TEST(MountAgentRemote, MotionStopsWhenTheRemoteConnectionCloses)
{
    const std::string base = bustest::scratchFolder("mount_agent_remote");
    bustest::startLibrary();
    bustest::Host host({"--module", "velnor_mount_simulator", "--module", "velnor_agent_mount"},
                       {"VELNOR_CACHE_BASE=" + base});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    const std::string suffix = " @ 127.0.0.1:" + std::to_string(host.port());
    const std::string agent = std::string(kAgent) + suffix;
    const std::string mount = std::string(kMount) + suffix;
    auto motionOn = [&](const BusClient &b) {
        const Snapshot *s = b.current(mount, "MOUNT_MOTION_RA");
        return s && itemOn(*s, "WEST");
    };
    {
        BusClient bus;
        velnor_server_entry *entry = nullptr;
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            const Snapshot *list = b.current(agent, contract::kMountList);
            return list && list->switches.count(kMount) && b.has(mount, "SIMULATOR_SPEED");
        }));
        bus.numbers(mount, "SIMULATOR_SPEED", {{"FACTOR", 50}});
        bus.switchOn(agent, contract::kMountList, kMount);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(agent, "MOUNT_PARK"); }));
        bus.switchOn(agent, "MOUNT_PARK", "UNPARKED");
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            const Snapshot *park = b.current(mount, "MOUNT_PARK");
            return park && itemOn(*park, "UNPARKED") && park->state == VELNOR_STATE_OK;
        }));
        bus.switchOn(agent, "MOUNT_MOTION_RA", "WEST");
        ASSERT_TRUE(bus.waitFor(motionOn));
        velnor_disconnect_server(entry);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(agent, "INFO"); }));
    }
    // Connected again: the mount there has stopped.
    BusClient bus;
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    EXPECT_TRUE(bus.waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(mount, "MOUNT_MOTION_RA");
        return s && !itemOn(*s, "WEST") && !itemOn(*s, "EAST");
    }));
    velnor_disconnect_server(entry);
}

// A panel that stops an axis and at once starts it the other way, then detaches: the new motion stops with it, the
// mount's report of the first stop arriving late notwithstanding.
TEST_F(MountAgentNetwork, AReversedMotionStillEndsWithItsClient)
{
    bustest::TestClient panel("panel");
    ASSERT_EQ(panel.attach(), VELNOR_OK);
    auto write = [&](const char *item, bool on) {
        const char *items[] = {item};
        const bool values[] = {on};
        return velnor_change_switch_property(panel.record(), kAgent, "MOUNT_MOTION_DEC", 1, items, values);
    };
    ASSERT_EQ(write("SOUTH", true), VELNOR_OK);
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_DEC") == "SOUTH"; }));
    const size_t from = bus->eventCount();
    ASSERT_EQ(write("SOUTH", false), VELNOR_OK);
    ASSERT_EQ(write("NORTH", true), VELNOR_OK);
    ASSERT_TRUE(next(kMount, "MOUNT_MOTION_DEC", from, [](const Snapshot &s) { return itemOn(s, "NORTH"); }));
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND")); // behind the mount's reports
    panel.detach();
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return motionAtMount(b, "MOUNT_MOTION_DEC").empty(); }));
    EXPECT_TRUE(messageSeen("has gone"));
}

// The mount agent's device lists: which devices they hold as simulators (local, and of a velnor-host process) come
// and go, the mirrors a choice defines, a failed connect, and a chosen mount that vanishes mid-slew.

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

struct ListCase
{
    const char *module;
    const char *list;
    const char *device;
    std::vector<const char *> mirrors; // what choosing it defines on the agent
};

const std::vector<ListCase> kListCases = {
        {"velnor_mount_simulator",
         contract::kMountList,
         kMount,
         {"MOUNT_EQUATORIAL_COORDINATES", "MOUNT_HORIZONTAL_COORDINATES", "MOUNT_ON_COORDINATES_SET",
          "MOUNT_ABORT_MOTION", "MOUNT_MOTION_RA", "MOUNT_MOTION_DEC", "MOUNT_SLEW_RATE", "MOUNT_TRACKING",
          "MOUNT_TRACK_RATE", "MOUNT_CUSTOM_TRACK_RATE", "MOUNT_PARK", "MOUNT_HOME", "MOUNT_SIDE_OF_PIER",
          "MOUNT_ALIGNMENT_DELETE_POINTS", "MOUNT_GEOGRAPHIC_COORDINATES"}},
        {"velnor_dome_simulator",
         contract::kDomeList,
         kDome,
         {"DOME_HORIZONTAL_COORDINATES", "DOME_PARK", "DOME_SHUTTER", "DOME_ABORT_MOTION", contract::kDomeSlaving}},
        {"velnor_gps_simulator", contract::kGpsList, kGps, {"GPS_STATUS"}},
        {"velnor_rotator_simulator", contract::kRotatorList, kRotator, {"ROTATOR_POSITION"}},
        {"velnor_joystick_simulator", contract::kJoystickList, kJoystick, {}},
};

const char *const kAllLists[] = {contract::kMountList, contract::kDomeList, contract::kGpsList, contract::kJoystickList,
                                 contract::kRotatorList};

bool listHolds(const BusClient &b, const char *list, const std::string &device)
{
    const Snapshot *s = b.current(kAgent, list);
    return s && s->switches.count(device);
}

} // namespace

class MountAgentLists : public MountAgentFixture
{
};

// Each simulator appears in its own list (and no other) as its module loads, and leaves it as it unloads.
TEST_F(MountAgentLists, DevicesJoinTheirOwnListAsTheyLoadAndLeaveAsTheyUnload)
{
    load("velnor_agent_mount");
    for (const char *list : kAllLists) {
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(kAgent, list); })) << list;
        const Snapshot *s = bus->current(kAgent, list);
        EXPECT_TRUE(itemOn(*s, "NONE")) << list;
        EXPECT_EQ(s->switches.size(), 1u) << list;
    }
    for (const ListCase &c : kListCases) {
        SCOPED_TRACE(c.device);
        load(c.module);
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return listHolds(b, c.list, c.device); }));
    }
    // Every device once loaded; none in another list.
    for (const ListCase &c : kListCases)
        for (const char *list : kAllLists)
            EXPECT_EQ(listHolds(*bus, list, c.device), std::string(list) == c.list) << c.device << " in " << list;
    for (const ListCase &c : kListCases) {
        SCOPED_TRACE(c.device);
        unload(c.module);
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *list = b.current(kAgent, c.list);
            return list && !list->switches.count(c.device) && itemOn(*list, "NONE");
        }));
    }
}

// A choice defines the mirrors of that device; "NONE" deletes them again. A list that changes reaches a local client
// as a deletion followed by a definition (the library's rule for a property whose items change; pinned here so that a
// change of the rule is noticed).
TEST_F(MountAgentLists, ChoosingADeviceDefinesItsMirrorsAndNoneDeletesThem)
{
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kMountList); }));
    for (const ListCase &c : kListCases) {
        SCOPED_TRACE(c.device);
        const size_t loadedFrom = bus->eventCount();
        load(c.module);
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return listHolds(b, c.list, c.device); }));
        const std::vector<Snapshot> changes = bus->history(kAgent, c.list, loadedFrom);
        ASSERT_GE(changes.size(), 2u);
        EXPECT_EQ(changes[0].kind, Snapshot::Delete);
        EXPECT_EQ(changes[1].kind, Snapshot::Define);

        for (const char *mirror : c.mirrors)
            EXPECT_FALSE(bus->has(kAgent, mirror)) << mirror << " before the choice";
        ASSERT_TRUE(choose(c.list, c.device));
        for (const char *mirror : c.mirrors)
            EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(kAgent, mirror); })) << mirror;
        if (std::string(c.list) == contract::kMountList) {
            // The mirror of the mount's own coordinates is in the mount's epoch there and J2000 here: it carries
            // the position, and its state follows the mount's.
            const Snapshot *coordinates = bus->current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
            ASSERT_TRUE(coordinates);
            EXPECT_TRUE(coordinates->values.count("RA") && coordinates->values.count("DEC"));
        }

        const auto none = writeSwitch(kAgent, c.list, "NONE");
        ASSERT_TRUE(none);
        EXPECT_EQ(none->state, VELNOR_STATE_OK);
        EXPECT_TRUE(itemOn(*none, "NONE"));
        for (const char *mirror : c.mirrors)
            EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return !b.has(kAgent, mirror); })) << mirror;
        // Let go, not disconnected: the device stays connected for other clients.
        const Snapshot *connection = bus->current(c.device, "CONNECTION");
        ASSERT_TRUE(connection);
        EXPECT_TRUE(itemOn(*connection, "CONNECTED"));
    }
}

// A connect that fails is one ALERT with a message, then "NONE" on with OK; nothing is mirrored. The next choice,
// with no fault left, succeeds.
TEST_F(MountAgentLists, AFailedConnectIsOneAlertThenNoneAndOk)
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return listHolds(b, contract::kMountList, kMount); }));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_FAULTS"); }));
    ASSERT_TRUE(writeNumbers(kMount, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}}));

    const size_t from = bus->eventCount();
    bus->switchOn(kAgent, contract::kMountList, kMount);
    const auto fellBack = next(kAgent, contract::kMountList, from, [](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.state == VELNOR_STATE_OK && itemOn(s, "NONE");
    });
    ASSERT_TRUE(fellBack);
    int alerts = 0;
    for (const Snapshot &s : bus->history(kAgent, contract::kMountList, from)) {
        if (s.seq > fellBack->seq)
            break;
        if (s.state == VELNOR_STATE_ALERT) {
            ++alerts;
            EXPECT_NE(s.message.find(kMount), std::string::npos) << s.message;
        }
    }
    EXPECT_EQ(alerts, 1);
    EXPECT_FALSE(bus->has(kAgent, "MOUNT_PARK"));
    EXPECT_FALSE(bus->has(kAgent, "MOUNT_EQUATORIAL_COORDINATES"));

    ASSERT_TRUE(choose(contract::kMountList, kMount));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_PARK"); }));
    // Still the one ALERT, from the failure up to the good choice.
    const std::vector<Snapshot> all = bus->history(kAgent, contract::kMountList, from);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Snapshot &s) { return s.state == VELNOR_STATE_ALERT; }),
              1);
}

// The mount disconnected behind the agent's back: the agent lets it go and says which mount it was.
TEST_F(MountAgentLists, AMountDisconnectedElsewhereIsNamedInTheMessage)
{
    startMountAndAgent();
    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    ASSERT_TRUE(writeSwitch(kMount, "CONNECTION", "DISCONNECT"));
    const std::string expected = std::string("the mount ") + kMount + " is gone";
    EXPECT_TRUE(watcher.waitFor([&] {
        for (const bustest::Seen &s : watcher.seen())
            if (s.kind == "message" && s.device == kAgent && s.message.find(expected) != std::string::npos)
                return true;
        return false;
    })) << "no message naming the mount";
    for (const bustest::Seen &s : watcher.seen())
        EXPECT_EQ(s.message.find("the mount  is gone"), std::string::npos) << s.message;
}

// The mount's driver unloaded while it slews: every mount mirror is deleted, the list is defined again with "NONE"
// on and without the mount, a message says so, and the agent keeps answering.
TEST_F(MountAgentLists, UnloadingTheMountMidSlewDeletesItsMirrorsAndListsNone)
{
    startMountAndAgent();
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    double ra = 0, dec = 0;
    upInTheSky(site->value("LONGITUDE"), ra, dec);
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "SLEW"));
    size_t from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    ASSERT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));
    ASSERT_TRUE(nextState(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));

    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    from = bus->eventCount();
    unload("velnor_mount_simulator");
    EXPECT_TRUE(watcher.waitFor([&] {
        for (const bustest::Seen &s : watcher.seen())
            if (s.kind == "message" && s.device == kAgent && s.message.find(kMount) != std::string::npos)
                return true;
        return false;
    })) << "no message that the mount is gone";
    for (const char *mirror : kListCases[0].mirrors) {
        SCOPED_TRACE(mirror);
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return !b.has(kAgent, mirror); }));
        const std::vector<Snapshot> events = bus->history(kAgent, mirror, from);
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [](const Snapshot &s) { return s.kind == Snapshot::Delete; }));
    }
    const auto redefined = next(kAgent, contract::kMountList, from, [](const Snapshot &s) {
        return s.kind == Snapshot::Define && !s.switches.count(kMount);
    });
    ASSERT_TRUE(redefined);
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *list = b.current(kAgent, contract::kMountList);
        return list && itemOn(*list, "NONE") && !list->switches.count(kMount) && list->state != VELNOR_STATE_BUSY;
    }));
    // Still answering.
    const auto fov = writeNumbers(kAgent, contract::kMountFov, {{"WIDTH", 2}});
    ASSERT_TRUE(fov);
    EXPECT_EQ(fov->state, VELNOR_STATE_OK);

    // The remembered mount is chosen again when it comes back.
    load("velnor_mount_simulator");
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *list = b.current(kAgent, contract::kMountList);
        return list && itemOn(*list, kMount) && list->state == VELNOR_STATE_OK && b.has(kAgent, "MOUNT_PARK");
    }));
}

// The devices of a velnor-host process (with a mount agent of its own), reached over 127.0.0.1, are listed as "<device>
// @ 127.0.0.1:<port>", can be chosen (their mirrors defined), and leave the lists, mirrors deleted, when the connection
// closes.
TEST_F(MountAgentLists, DevicesOfAnotherProcessAreListedWithTheirServer)
{
    bustest::Host host({"--module", "velnor_mount_simulator", "--module", "velnor_dome_simulator", "--module",
                        "velnor_agent_mount"},
                       {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    load("velnor_agent_mount");
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string suffix = " @ 127.0.0.1:" + std::to_string(host.port());
    const std::string mount = std::string(kMount) + suffix;
    const std::string dome = std::string(kDome) + suffix;
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        return listHolds(b, contract::kMountList, mount) && listHolds(b, contract::kDomeList, dome);
    }));
    EXPECT_FALSE(listHolds(*bus, contract::kDomeList, mount));
    EXPECT_FALSE(listHolds(*bus, contract::kMountList, dome));
    // The other process's agent is no mount, nor anything else the lists hold.
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(std::string(kAgent) + suffix, "INFO"); }));
    for (const char *list : kAllLists)
        EXPECT_FALSE(listHolds(*bus, list, std::string(kAgent) + suffix)) << list;

    ASSERT_TRUE(choose(contract::kMountList, mount));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        return b.has(kAgent, "MOUNT_PARK") && b.has(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
    }));

    velnor_disconnect_server(entry);
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        return !listHolds(b, contract::kMountList, mount) && !listHolds(b, contract::kDomeList, dome) &&
               !b.has(kAgent, "MOUNT_PARK") && !b.has(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
    }));
}

// The chosen mount lost and back: disconnected and connected again by a client, or its driver
// unloaded and loaded again. The agent lets it go ("NONE"), takes it back when it returns, and
// follows it: its position shows the mount's, and a goto through the agent ends on the target.
TEST_F(MountAgentLists, AChosenMountThatReturnsIsTakenBackAndFollowed)
{
    startMountAndAgent();
    struct Case
    {
        const char *what;
        bool restartDriver;
    };
    const Case cases[] = {{"disconnected and connected again", false},
                          {"driver restarted", true},
                          {"disconnected and connected again after the restart", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = bus->eventCount();
        if (c.restartDriver) {
            unload("velnor_mount_simulator");
        } else {
            const auto off = writeSwitch(kMount, "CONNECTION", "DISCONNECTED");
            ASSERT_TRUE(off);
            ASSERT_EQ(off->state, VELNOR_STATE_OK);
        }
        ASSERT_TRUE(next(kAgent, contract::kMountList, from, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && itemOn(s, "NONE") && s.state == VELNOR_STATE_OK;
        })) << "the mount was not let go";
        EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return !b.has(kAgent, "MOUNT_PARK"); }));

        from = bus->eventCount();
        if (c.restartDriver) {
            load("velnor_mount_simulator");
            ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_SPEED"); }));
            ASSERT_TRUE(writeNumbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
        } else {
            const auto on = writeSwitch(kMount, "CONNECTION", "CONNECTED");
            ASSERT_TRUE(on);
            ASSERT_EQ(on->state, VELNOR_STATE_OK);
        }
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
            const Snapshot *list = b.current(kAgent, contract::kMountList);
            return list && itemOn(*list, kMount) && list->state == VELNOR_STATE_OK && b.has(kAgent, "MOUNT_PARK") &&
                   b.has(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
        })) << "the mount was not taken back";

        // Connected again, the mount is parked: unparked, sent and followed through the agent.
        const auto unparked = writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED");
        ASSERT_TRUE(unparked);
        ASSERT_EQ(unparked->state, VELNOR_STATE_OK) << unparked->message;
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));
        double ra = 0, dec = 0;
        upInTheSky(bus->current(kAgent, "GEOGRAPHIC_COORDINATES")->value("LONGITUDE"), ra, dec);
        from = bus->eventCount();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
        ASSERT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));
        const auto done = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && s.state != VELNOR_STATE_IDLE;
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(done->state, VELNOR_STATE_OK) << done->message;
        EXPECT_NEAR(done->value("DEC"), dec, 1.0 / 3600);
        EXPECT_NEAR(std::remainder(done->value("RA") - ra, 24.0) * 15 * std::cos(dec * M_PI / 180), 0, 1.0 / 3600);
    }
}

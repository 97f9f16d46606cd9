// Writes to the mount agent: every one is answered, bad input stops at the agent, and a storm of writes leaves it
// answering, consistent with the mount, and without leaked descriptors or threads.

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"
#include "tests/support/AgentClock.h"

#include <velnorcat.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

int writesThreadCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The write that changes nothing: the same values, the same switch on (or the first item off where none is on).
void writeUnchanged(BusClient &b, const Snapshot &s)
{
    if (!s.switches.empty()) {
        const auto on = std::find_if(s.switches.begin(), s.switches.end(), [](const auto &i) { return i.second; });
        if (on != s.switches.end())
            b.switchOn(s.device, s.name, on->first);
        else
            b.switchOff(s.device, s.name, s.switches.begin()->first);
    } else if (!s.values.empty()) {
        std::vector<std::pair<std::string, double>> items(s.values.begin(), s.values.end());
        b.numbers(s.device, s.name, items);
    } else if (!s.texts.empty()) {
        b.text(s.device, s.name, s.texts.begin()->first, s.texts.begin()->second);
    } else {
        b.switchOn(s.device, s.name, "NOT_LISTED"); // a list without items: a name it does not hold
    }
}

} // namespace

class MountAgentWrites : public MountAgentFixture
{
protected:
    // The mount, dome, GPS and rotator simulators chosen by the agent.
    void everythingChosen()
    {
        for (const char *module : {"velnor_mount_simulator", "velnor_dome_simulator", "velnor_gps_simulator",
                                   "velnor_rotator_simulator", "velnor_agent_mount"})
            load(module);
        mountReady();
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kDome, "SIMULATOR_SPEED"); }));
        ASSERT_TRUE(writeNumbers(kDome, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
        ASSERT_TRUE(choose(contract::kDomeList, kDome));
        ASSERT_TRUE(choose(contract::kGpsList, kGps));
        ASSERT_TRUE(choose(contract::kRotatorList, kRotator));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
            return b.has(kAgent, contract::kDomeSlaving) && b.has(kAgent, "GPS_STATUS") &&
                   b.has(kAgent, "ROTATOR_POSITION");
        }));
    }
    // Where the agent's position is up in the sky now.
    void upNow(double &ra, double &dec)
    {
        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        ASSERT_TRUE(site);
        upInTheSky(site->value("LONGITUDE"), ra, dec);
    }
};

// Each writable property of the agent, written with what it holds already, answers with an event that is not BUSY;
// the coordinate-set choice and the unpark answer at once, not BUSY first.
TEST_F(MountAgentWrites, EveryWriteIsAnsweredAlsoOneThatChangesNothing)
{
    everythingChosen();
    std::vector<Snapshot> writable;
    for (const char *name : {"HOST_TIME",
                             contract::kMountList,
                             contract::kDomeList,
                             contract::kGpsList,
                             contract::kJoystickList,
                             contract::kRotatorList,
                             contract::kRelatedAgentList,
                             contract::kSiteDataSource,
                             "GEOGRAPHIC_COORDINATES",
                             contract::kSetHostTime,
                             contract::kLimits,
                             contract::kMountFov,
                             contract::kMountTarget,
                             contract::kLx200Server,
                             contract::kLx200Configuration,
                             contract::kDomeSlaving,
                             "MOUNT_EQUATORIAL_COORDINATES",
                             "MOUNT_ON_COORDINATES_SET",
                             "MOUNT_ABORT_MOTION",
                             "MOUNT_MOTION_RA",
                             "MOUNT_MOTION_DEC",
                             "MOUNT_SLEW_RATE",
                             "MOUNT_TRACKING",
                             "MOUNT_TRACK_RATE",
                             "MOUNT_CUSTOM_TRACK_RATE",
                             "MOUNT_PARK",
                             "MOUNT_HOME",
                             "DOME_HORIZONTAL_COORDINATES",
                             "DOME_PARK",
                             "DOME_SHUTTER",
                             "DOME_ABORT_MOTION",
                             "ROTATOR_POSITION"}) {
        const Snapshot *s = bus->current(kAgent, name);
        ASSERT_TRUE(s) << name;
        if (s->perm != VELNOR_PERM_RO)
            writable.push_back(*s);
    }
    for (const Snapshot &s : writable) {
        SCOPED_TRACE(s.name);
        const size_t from = bus->eventCount();
        writeUnchanged(*bus, s);
        const auto answer = next(kAgent, s.name, from, [](const Snapshot &e) {
            return e.kind != Snapshot::Delete && e.state != VELNOR_STATE_BUSY;
        });
        EXPECT_TRUE(answer) << "no answer";
    }

    // Park first, so that the unpark has something to do.
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_PARK", "PARKED"));
    ASSERT_TRUE(next(kAgent, "MOUNT_PARK", 0,
                     [](const Snapshot &e) { return e.state == VELNOR_STATE_OK && itemOn(e, "PARKED"); }));
    const std::pair<const char *, const char *> atOnce[] = {{"MOUNT_PARK", "UNPARKED"},
                                                            {"MOUNT_ON_COORDINATES_SET", "SLEW"},
                                                            {"MOUNT_ON_COORDINATES_SET", "SYNC"},
                                                            {"MOUNT_ON_COORDINATES_SET", "TRACK"}};
    for (const auto &[property, item] : atOnce) {
        SCOPED_TRACE(std::string(property) + " " + item);
        const size_t from = bus->eventCount();
        bus->switchOn(kAgent, property, item);
        const auto first = next(kAgent, property, from, [](const Snapshot &) { return true; });
        ASSERT_TRUE(first);
        EXPECT_NE(first->state, VELNOR_STATE_BUSY);
        EXPECT_NE(first->state, VELNOR_STATE_ALERT) << first->message;
        EXPECT_TRUE(itemOn(*first, item));
    }
}

// Bad input stops at the agent: a refusal is ALERT with a message, an unknown item is ignored (answered, nothing
// forwarded), and the mount neither receives a target nor moves. RA 25 is RA 1.
TEST_F(MountAgentWrites, BadInputIsRefusedOrIgnoredAndNeverReachesTheMount)
{
    for (const char *module : {"velnor_mount_simulator", "velnor_agent_mount"})
        load(module);
    mountReady();
    double ra = 0, dec = 0;
    upNow(ra, dec);
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    const double latitude = site->value("LATITUDE");
    // Never above the horizon at this latitude: its upper culmination is below it.
    const double belowDec = latitude > 0 ? latitude - 95 : latitude + 95;

    enum Outcome { Refused, Ignored };
    struct Case
    {
        const char *what;
        const char *property;
        std::vector<std::pair<std::string, double>> items;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
            {"declination 91", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", 91}}, Refused},
            {"declination -90.5", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", -90.5}}, Refused},
            {"RA NaN", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", NAN}, {"DEC", dec}}, Refused},
            {"Dec NaN", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", NAN}}, Refused},
            {"RA infinite", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", INFINITY}, {"DEC", dec}}, Refused},
            {"below the horizon", "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", belowDec}}, Refused},
            {"unknown items", "MOUNT_EQUATORIAL_COORDINATES", {{"ALTITUDE", 10}, {"SPEED", 3}}, Ignored},
            {"read-only site of the mount", "MOUNT_GEOGRAPHIC_COORDINATES", {{"LATITUDE", 10}}, Refused},
    };
    const Snapshot *mountBefore = bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
    ASSERT_TRUE(mountBefore);
    const double raTarget = mountBefore->target("RA"), decTarget = mountBefore->target("DEC");
    const double decBefore = mountBefore->value("DEC");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = bus->eventCount();
        bus->numbers(kAgent, c.property, c.items);
        const auto answer = next(kAgent, c.property, from, [](const Snapshot &e) {
            return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(answer) << "no answer";
        if (c.outcome == Refused) {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_FALSE(answer->message.empty());
        } else {
            EXPECT_NE(answer->state, VELNOR_STATE_ALERT) << answer->message;
        }
        // A write the mount answers, behind the bad one: had the bad one been forwarded, the mount would have
        // turned BUSY before this answer.
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACKING", "ON"));
        for (const Snapshot &e : bus->history(kMount, "MOUNT_EQUATORIAL_COORDINATES", from))
            EXPECT_NE(e.state, VELNOR_STATE_BUSY) << "forwarded";
        const Snapshot *mount = bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        EXPECT_EQ(mount->target("RA"), raTarget);
        EXPECT_EQ(mount->target("DEC"), decTarget);
        EXPECT_NEAR(mount->value("DEC"), decBefore, 1e-6);
    }
    // Switches: names the property does not hold (a device the list does not hold too), and a read-only mirror.
    // Nothing reaches the mount's property, and the mount stays chosen.
    struct SwitchCase
    {
        const char *property;
        const char *item;
        Outcome outcome;
    };
    const SwitchCase switchCases[] = {{"MOUNT_PARK", "HALFWAY", Refused},
                                      {"MOUNT_TRACKING", "SOMETIMES", Refused},
                                      {"MOUNT_SIDE_OF_PIER", "WEST", Refused},
                                      {contract::kMountList, "No Such Mount", Refused}};
    for (const SwitchCase &c : switchCases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.item);
        const size_t from = bus->eventCount();
        bus->switchOn(kAgent, c.property, c.item);
        const auto answer = next(kAgent, c.property, from, [](const Snapshot &e) {
            return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(answer) << "no answer";
        if (c.outcome == Refused) {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_FALSE(answer->message.empty());
        } else {
            EXPECT_NE(answer->state, VELNOR_STATE_ALERT) << answer->message;
        }
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND")); // behind it, answered by the mount
        EXPECT_TRUE(bus->history(kMount, c.property, from).empty()) << "forwarded";
    }
    EXPECT_TRUE(itemOn(*bus->current(kAgent, contract::kMountList), kMount));
    EXPECT_TRUE(itemOn(*bus->current(kMount, "MOUNT_PARK"), "UNPARKED"));
    // The agent's own read-only text.
    {
        const size_t from = bus->eventCount();
        bus->text(kAgent, "INFO", "DEVICE_NAME", "Someone Else");
        const auto answer = next(kAgent, "INFO", from, [](const Snapshot &e) { return e.kind == Snapshot::Update; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_FALSE(answer->message.empty());
        EXPECT_EQ(answer->texts.at("DEVICE_NAME"), kAgent);
    }

    const Snapshot *mountSite = bus->current(kAgent, "MOUNT_GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(mountSite);
    EXPECT_NEAR(mountSite->value("LATITUDE"), latitude, 1e-9);

    // RA 25 is RA 1: the target keeps the position modulo 24 hours.
    const size_t from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra + 24}, {"DEC", dec}});
    const auto busy = nextState(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY);
    ASSERT_TRUE(busy);
    EXPECT_NEAR(busy->target("RA"), ra, 1e-9);
    const auto done = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &e) {
        return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY && e.state != VELNOR_STATE_IDLE;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, VELNOR_STATE_OK) << done->message;
    EXPECT_NEAR(done->value("RA"), ra, 1e-3);
}

// A sync tells the mount where it points, so the agent refuses one outside the sky with a reason and
// the mount keeps its position: a right ascension outside 0…24 h (which a goto takes modulo 24 h),
// a declination beyond ±90°, a value that is no number. A sync within the ranges reaches the mount.
TEST_F(MountAgentWrites, ASyncOutsideTheSkyIsRefused)
{
    for (const char *module : {"velnor_mount_simulator", "velnor_agent_mount"})
        load(module);
    mountReady();
    double ra = 0, dec = 0;
    upNow(ra, dec);
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "SYNC"));
    struct Case
    {
        const char *what;
        double ra, dec;
        const char *reason;
    };
    const Case cases[] = {
            {"RA 1e308", 1e308, dec, "right ascension"}, {"RA 24", 24, dec, "right ascension"},
            {"RA 25", 25, dec, "right ascension"},       {"RA -0.5", -0.5, dec, "right ascension"},
            {"RA -infinity", -INFINITY, dec, "numbers"}, {"Dec NaN", ra, NAN, "numbers"},
            {"Dec 90.5", ra, 90.5, "declination"},       {"Dec -1e308", ra, -1e308, "declination"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before = *bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        const size_t from = bus->eventCount();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", c.ra}, {"DEC", c.dec}});
        const auto answer = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &e) {
            return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_NE(answer->message.find(c.reason), std::string::npos) << answer->message;
        // A write the mount answers, behind the refused one: a sync forwarded would have moved its
        // position before this answer.
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACKING", "ON"));
        const Snapshot *mount = bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        EXPECT_NEAR(mount->value("DEC"), before.value("DEC"), 1e-6);
        EXPECT_LT(std::fabs(std::remainder(mount->value("RA") - before.value("RA"), 24.0)), 0.01);
    }
    // Within the ranges, just below 24 h: the mount takes it (its own epoch is of date, hence the
    // tolerance of the precession).
    const size_t from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", 23.99}, {"DEC", dec}});
    const auto synced = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &e) {
        return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY && e.state != VELNOR_STATE_IDLE;
    });
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->state, VELNOR_STATE_OK) << synced->message;
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACKING", "ON"));
    EXPECT_LT(
            std::fabs(std::remainder(bus->current(kAgent, "MOUNT_EQUATORIAL_COORDINATES")->value("RA") - 23.99, 24.0)),
            0.01);
}

// A seeded storm of writes of every kind (the LX200 server started, moved and stopped among them). Afterwards the agent
// still answers, its J2000 position and its mirrors agree with the mount, and unloading it gives back every descriptor
// and thread it took.
TEST_F(MountAgentWrites, AStormOfWritesLeavesTheAgentAnsweringConsistentAndLeakFree)
{
    load("velnor_mount_simulator");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_SPEED"); }));
    ASSERT_TRUE(writeNumbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
    const int fdsBefore = bustest::openFileDescriptors();
    const int threadsBefore = writesThreadCount();
    load("velnor_agent_mount");
    mountReady();
    double ra = 0, dec = 0;
    upNow(ra, dec);

    std::mt19937 random(2126);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<double> anyNumber(-200, 200);
    const char *const switches[][2] = {{"MOUNT_TRACKING", "ON"},
                                       {"MOUNT_TRACKING", "OFF"},
                                       {"MOUNT_SLEW_RATE", "FIND"},
                                       {"MOUNT_TRACK_RATE", "LUNAR"},
                                       {"MOUNT_ON_COORDINATES_SET", "SLEW"},
                                       {"MOUNT_ABORT_MOTION", "ABORT_MOTION"},
                                       {contract::kLx200Server, "STOPPED"},
                                       {contract::kLx200Server, "STARTED"},
                                       {contract::kRelatedAgentList, "Nobody"},
                                       {"MOUNT_MOTION_RA", "WEST"},
                                       {"MOUNT_MOTION_DEC", "NORTH"}};
    for (int i = 0; i < 2000; ++i) {
        const int pick = kind(random);
        switch (pick) {
        case 0: // a goto somewhere near the sky position
            bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES",
                         {{"RA", ra + anyNumber(random) / 400}, {"DEC", dec + anyNumber(random) / 40}});
            break;
        case 1: // out of range
            bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", anyNumber(random)}, {"DEC", 90 + i % 7}});
            break;
        case 2: bus->numbers(kAgent, contract::kMountFov, {{"WIDTH", anyNumber(random)}}); break;
        case 3: bus->numbers(kAgent, contract::kLx200Configuration, {{"PORT", anyNumber(random) * 1000}}); break;
        case 4: bus->numbers(kAgent, "MOUNT_CUSTOM_TRACK_RATE", {{"NO_SUCH_ITEM", 1}}); break;
        case 5: bus->switchOn(kAgent, "NO_SUCH_PROPERTY", "ON"); break;
        case 6: bus->numbers(kAgent, "MOUNT_GEOGRAPHIC_COORDINATES", {{"LATITUDE", anyNumber(random)}}); break;
        case 7: bus->switchOn(kAgent, "MOUNT_SIDE_OF_PIER", "WEST"); break;
        default: {
            const auto &s = switches[random() % std::size(switches)];
            if (random() % 2)
                bus->switchOn(kAgent, s[0], s[1]);
            else
                bus->switchOff(kAgent, s[0], s[1]);
        }
        }
    }
    // Still answering: the agent handles writes in order, so the answer to a write with a value the storm never
    // sends comes after every storm write was handled; one forwarded the same way comes after every forwarded write
    // reached the mount.
    size_t from = bus->eventCount();
    bus->numbers(kAgent, contract::kMountFov, {{"WIDTH", 1.5}});
    const auto fov = next(kAgent, contract::kMountFov, from,
                          [](const Snapshot &e) { return e.value("WIDTH") == 1.5 && e.state == VELNOR_STATE_OK; });
    ASSERT_TRUE(fov) << "the agent stopped answering";
    from = bus->eventCount();
    bus->switchOn(kAgent, "MOUNT_SLEW_RATE", "GUIDE");
    ASSERT_TRUE(next(kAgent, "MOUNT_SLEW_RATE", from, [](const Snapshot &e) {
        return e.kind == Snapshot::Update && e.state == VELNOR_STATE_OK && itemOn(e, "GUIDE");
    }));
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ABORT_MOTION", "ABORT_MOTION"));
    for (const char *motion : {"MOUNT_MOTION_RA", "MOUNT_MOTION_DEC"}) {
        for (const auto &[item, on] : bus->current(kAgent, motion)->switches) {
            if (on) {
                ASSERT_TRUE(writeSwitch(kAgent, motion, item, false));
            }
        }
    }
    from = bus->eventCount();
    bus->switchOn(kAgent, "MOUNT_TRACKING", "ON");
    const auto tracking = next(kAgent, "MOUNT_TRACKING", from, [](const Snapshot &e) {
        return e.kind == Snapshot::Update && e.state != VELNOR_STATE_BUSY;
    });
    ASSERT_TRUE(tracking);
    EXPECT_TRUE(itemOn(*tracking, "ON")) << tracking->state << " " << tracking->message;
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *mount = b.current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        const Snapshot *agent = b.current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
        return mount && agent && mount->state != VELNOR_STATE_BUSY && agent->state != VELNOR_STATE_BUSY;
    }));
    for (const char *name : {"MOUNT_TRACKING", "MOUNT_SLEW_RATE", "MOUNT_TRACK_RATE", "MOUNT_ON_COORDINATES_SET",
                             "MOUNT_MOTION_RA", "MOUNT_MOTION_DEC", "MOUNT_PARK"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *mount = b.current(kMount, name);
            const Snapshot *agent = b.current(kAgent, name);
            return mount && agent && mount->switches == agent->switches;
        }));
    }
    // The J2000 position is the mount's of date, converted (the two taken from the same update of the mount).
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *mount = b.current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        const Snapshot *agent = b.current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
        if (!mount || !agent || agent->seq < mount->seq)
            return false;
        double raJ = mount->value("RA"), decJ = mount->value("DEC");
        velnorcat_jnow_to_j2k(&raJ, &decJ);
        return std::fabs(agent->value("DEC") - decJ) < 1e-3;
    }));

    unload("velnor_agent_mount");
    EXPECT_TRUE(bustest::waitUntil([&] { return bustest::openFileDescriptors() <= fdsBefore; }))
            << bustest::openFileDescriptors() << " descriptors open, " << fdsBefore << " before";
    EXPECT_TRUE(bustest::waitUntil([&] { return writesThreadCount() <= threadsBefore; }))
            << writesThreadCount() << " threads, " << threadsBefore << " before";
}

// A mount that stops answering (its velnor-host process stopped): a write forwarded to it, and a goto, end in ALERT
// with "<device> did not answer" rather than hanging BUSY; once it runs again the mirrors follow it again. The
// agent's answer waits (5 s each) pass on the agents' clock, moved on once each write has reached the agent.
TEST_F(MountAgentWrites, AMountThatDoesNotAnswerLeavesTheWriteInAlert)
{
    bustest::Host host({"--module", "velnor_mount_simulator"}, {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    load("velnor_agent_mount");
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string mount = std::string(kMount) + " @ 127.0.0.1:" + std::to_string(host.port());
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(mount, "SIMULATOR_SPEED"); }));
    ASSERT_TRUE(writeNumbers(mount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
    ASSERT_TRUE(choose(contract::kMountList, mount));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_PARK"); }));
    const auto unparked = writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED");
    ASSERT_TRUE(unparked);
    ASSERT_EQ(unparked->state, VELNOR_STATE_OK);
    double ra = 0, dec = 0;
    upNow(ra, dec);

    ASSERT_TRUE(host.process().stop());
    // Updates the mount sent just before it stopped may still reach the agent's mirrors after the
    // write: the answer is the alert that follows them.
    const auto alert = [](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_ALERT;
    };
    size_t from = bus->eventCount();
    bus->switchOn(kAgent, "MOUNT_TRACKING", "ON");
    testsupport::agentclock::advance(std::chrono::seconds(5));
    const auto tracking = next(kAgent, "MOUNT_TRACKING", from, alert);
    ASSERT_TRUE(tracking) << "no alert for a write the mount never answered";
    EXPECT_NE(tracking->message.find("did not answer"), std::string::npos) << tracking->message;
    from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    testsupport::agentclock::advance(std::chrono::seconds(5));
    const auto slew = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, alert);
    ASSERT_TRUE(slew) << "no alert for a goto the mount never answered";
    EXPECT_NE(slew->message.find("did not answer"), std::string::npos) << slew->message;

    host.process().signal(SIGCONT);
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *mirror = b.current(kAgent, "MOUNT_TRACKING");
        return mirror && itemOn(*mirror, "ON") && mirror->state == VELNOR_STATE_OK;
    }));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *mirror = b.current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
        return mirror && mirror->state == VELNOR_STATE_OK;
    }));
    velnor_disconnect_server(entry);
}

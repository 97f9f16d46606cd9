// Gotos through the mount agent: J2000 on the agent, the mount's own epoch at the device.

#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <velnorcat.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace mounttest;

namespace {

double arcsecondsBetween(double ra1, double dec1, double ra2, double dec2)
{
    const double d2r = M_PI / 180;
    const double a1 = ra1 * 15 * d2r, a2 = ra2 * 15 * d2r, d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d2r * 3600;
}

} // namespace

class MountAgentGoto : public MountAgentFixture
{
protected:
    // "MOUNT_TRACK_RATE" and "TRACK" sent together in both orders, then a goto, with `mount`
    // chosen and unparked.
    void trackRateAndTrackTogether(const std::string &mount);
};

TEST_F(MountAgentGoto, TrackThenJ2000CoordinatesReachTheMountOfDateAndEndWithinAnArcsecond)
{
    for (const char *epoch : {"JNOW", "J2000"}) {
        SCOPED_TRACE(epoch);
        load("velnor_mount_simulator");
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_EPOCH"); }));
        ASSERT_TRUE(writeSwitch(kMount, "SIMULATOR_EPOCH", epoch));
        load("velnor_agent_mount");
        mountReady();
        double ra = 0, dec = 0;
        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        ASSERT_TRUE(site);
        upInTheSky(site->value("LONGITUDE"), ra, dec);

        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));
        const size_t from = bus->eventCount();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
        const auto busy = nextState(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY);
        ASSERT_TRUE(busy);
        EXPECT_NEAR(busy->target("RA"), ra, 1e-9);
        // The mount received the position in its own epoch.
        const auto atMount = nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY);
        ASSERT_TRUE(atMount);
        double raMount = ra, decMount = dec;
        if (std::string(epoch) == "JNOW")
            velnorcat_j2k_to_jnow_pm(&raMount, &decMount, 0, 0);
        EXPECT_LT(arcsecondsBetween(atMount->target("RA"), atMount->target("DEC"), raMount, decMount), 1.0);

        const auto done = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && s.state != VELNOR_STATE_IDLE;
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(done->state, VELNOR_STATE_OK) << done->message;
        EXPECT_LT(arcsecondsBetween(done->value("RA"), done->value("DEC"), ra, dec), 1.0);
        unload("velnor_agent_mount");
        unload("velnor_mount_simulator");
    }
}

TEST_F(MountAgentGoto, TrackRateAndTrackSentTogetherInEitherOrderEndInAGotoWithThatRateAndTracking)
{
    // A mount in this process answers at once; one in velnor-host later than the next write
    // arrives, so the answers to the two writes interleave differently.
    for (const bool remoteMount : {false, true}) {
        SCOPED_TRACE(remoteMount ? "a mount in velnor-host" : "a mount in this process");
        std::unique_ptr<bustest::Host> host;
        velnor_server_entry *server = nullptr;
        std::string mount = kMount;
        if (remoteMount) {
            host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "velnor_mount_simulator"});
            ASSERT_GT(host->port(), 0);
            ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host->port(), &server), VELNOR_OK);
            mount = std::string(kMount) + " @ 127.0.0.1:" + std::to_string(host->port());
        } else {
            load("velnor_mount_simulator");
        }
        load("velnor_agent_mount");
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(mount, "SIMULATOR_SPEED"); }));
        ASSERT_TRUE(writeNumbers(mount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
        ASSERT_TRUE(choose("FILTER_MOUNT_LIST", mount));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_PARK"); }));
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED"));
        trackRateAndTrackTogether(mount);
        unload("velnor_agent_mount");
        if (remoteMount)
            ASSERT_EQ(velnor_disconnect_server(server), VELNOR_OK);
        else
            unload("velnor_mount_simulator");
    }
}

void MountAgentGoto::trackRateAndTrackTogether(const std::string &mount)
{
    struct Case
    {
        const char *rate;
        bool rateFirst;
        bool twoThreads;
        double hourAngle; // of the goto's target, so that each goto moves the mount
    };
    const Case cases[] = {
            {"LUNAR", true, false, -1.0},
            {"SOLAR", false, false, -0.5},
            {"KING", true, true, -1.5},
            {"LUNAR", false, true, -0.8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rate) + (c.rateFirst ? ", rate first" : ", track first") +
                     (c.twoThreads ? ", two threads" : ", back to back"));
        // From a mount at the sidereal rate that does not track.
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACKING", "OFF"));
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACK_RATE", "SIDEREAL"));
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "SLEW"));

        size_t from = bus->eventCount();
        const std::function<void()> sendRate = [&] {
            bus->switchOn(kAgent, "MOUNT_TRACK_RATE", c.rate);
        };
        const std::function<void()> sendTrack = [&] {
            bus->switchOn(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK");
        };
        if (c.twoThreads) {
            std::thread first(c.rateFirst ? sendRate : sendTrack);
            std::thread second(c.rateFirst ? sendTrack : sendRate);
            first.join();
            second.join();
        } else if (c.rateFirst) {
            sendRate();
            sendTrack();
        } else {
            sendTrack();
            sendRate();
        }
        const auto rateAnswer = next(kAgent, "MOUNT_TRACK_RATE", from, [&](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY && itemOn(s, c.rate);
        });
        ASSERT_TRUE(rateAnswer);
        EXPECT_EQ(rateAnswer->state, VELNOR_STATE_OK) << rateAnswer->message;
        const auto trackAnswer = next(kAgent, "MOUNT_ON_COORDINATES_SET", from, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY && itemOn(s, "TRACK");
        });
        ASSERT_TRUE(trackAnswer);
        EXPECT_EQ(trackAnswer->state, VELNOR_STATE_OK) << trackAnswer->message;

        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        ASSERT_TRUE(site);
        double ra = std::fmod(velnor_lst(double(std::time(nullptr)), site->value("LONGITUDE")) - c.hourAngle + 24, 24);
        double dec = 25;
        velnorcat_jnow_to_j2k(&ra, &dec);
        from = bus->eventCount();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
        const auto done = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && s.state != VELNOR_STATE_IDLE;
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(done->state, VELNOR_STATE_OK) << done->message;
        EXPECT_LT(arcsecondsBetween(done->target("RA"), done->target("DEC"), ra, dec), 1.0);
        // The mount and the agent's mirrors show the chosen rate and tracking on.
        for (const std::string &device : {mount, std::string(kAgent)}) {
            SCOPED_TRACE(device);
            ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
                const Snapshot *tracking = b.current(device, "MOUNT_TRACKING");
                return tracking && itemOn(*tracking, "ON");
            })) << "not tracking after the goto";
            const Snapshot *rate = bus->current(device, "MOUNT_TRACK_RATE");
            ASSERT_TRUE(rate);
            EXPECT_TRUE(itemOn(*rate, c.rate));
        }
    }
}

// Gotos through the mount agent: J2000 on the agent, the mount's own epoch at the device, and the name of the
// target a goto was given.

#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <velnorcat.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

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
        PlacedMount mount;
        ASSERT_NO_FATAL_FAILURE(placeMount(remoteMount, mount));
        load("velnor_agent_mount");
        ASSERT_NO_FATAL_FAILURE(mountReady(mount.name));
        trackRateAndTrackTogether(mount.name);
        unload("velnor_agent_mount");
        removeMount(mount);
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

namespace {

// J2000 coordinates of the place at `hourAngle` (hours) and `decOfDate` (degrees) now, for the site's longitude.
void atHourAngle(double longitude, double hourAngle, double decOfDate, double &raJ2000, double &decJ2000)
{
    raJ2000 = std::fmod(velnor_lst(double(std::time(nullptr)), longitude) - hourAngle + 48, 24);
    decJ2000 = decOfDate;
    velnorcat_jnow_to_j2k(&raJ2000, &decJ2000);
}

// The answer to a goto to `ra` (J2000) written after event `from`, as `b` saw it: its refusal, or the end of the
// slew that began with the agent's BUSY update showing that target. An earlier slew (a home) may still end
// after `from`.
std::optional<Snapshot> gotoAnswer(BusClient &b, double ra, size_t from)
{
    std::optional<Snapshot> found;
    b.waitFor([&](const BusClient &client) {
        bool started = false;
        for (const Snapshot &s : client.history(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from)) {
            if (s.kind != Snapshot::Update)
                continue;
            if (s.state == VELNOR_STATE_BUSY && std::fabs(std::remainder(s.target("RA") - ra, 24.0)) < 1e-6)
                started = true;
            else if ((started && s.state != VELNOR_STATE_BUSY && s.state != VELNOR_STATE_IDLE) ||
                     (!started && s.state == VELNOR_STATE_ALERT && !s.message.empty()))
                found = s;
            if (found)
                return true;
        }
        return false;
    });
    return found;
}

} // namespace

class MountAgentTarget : public MountAgentFixture
{
protected:
    void SetUp() override
    {
        MountAgentFixture::SetUp();
        startMountAndAgent();
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));
        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        ASSERT_TRUE(site);
        longitude = site->value("LONGITUDE");
    }

    // A goto of `client` to `hourAngle` and `decOfDate`, the target's name written right before it unless
    // `name` is null; the coordinates' answer (the goto's end, or its refusal).
    std::optional<Snapshot> gotoTo(double hourAngle, double decOfDate, const char *name, BusClient *client = nullptr)
    {
        BusClient &writer = client ? *client : *bus;
        double ra = 0, dec = 0;
        atHourAngle(longitude, hourAngle, decOfDate, ra, dec);
        const size_t from = writer.eventCount();
        if (name)
            writer.text(kAgent, contract::kMountTarget, "NAME", name);
        writer.numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
        return gotoAnswer(writer, ra, from);
    }
    // The target's name the agent shows now, and that it shows it in OK.
    std::string targetName() const
    {
        const Snapshot *target = bus->current(kAgent, contract::kMountTarget);
        if (!target)
            return "(no AGENT_MOUNT_TARGET)";
        EXPECT_EQ(target->state, VELNOR_STATE_OK) << target->message;
        return target->texts.count("NAME") ? target->texts.at("NAME") : "(no NAME)";
    }

    double longitude = 0;
};

// The name written right before a goto stays the target's name until the mount leaves that target: a goto
// without a fresh name of its own (another client's included), manual motion, a park, a home and an abort
// empty it; a sync and a goto that is refused leave it.
TEST_F(MountAgentTarget, TheNameOfAGotosTargetStaysUntilTheMountLeavesIt)
{
    EXPECT_EQ(targetName(), "");
    BusClient other;
    struct Case
    {
        const char *what;
        std::function<void()> action;
        const char *nameAfter;
    };
    const Case cases[] = {
            {"a goto with a fresh name", [&] { ASSERT_TRUE(gotoTo(-0.5, 35, "NGC 891")); }, "NGC 891"},
            {"a goto without a name", [&] { ASSERT_TRUE(gotoTo(-0.5, 35, nullptr)); }, ""},
            {"another client's goto after the name",
             [&] {
                 const size_t from = bus->eventCount();
                 bus->text(kAgent, contract::kMountTarget, "NAME", "NGC 7000");
                 ASSERT_TRUE(next(kAgent, contract::kMountTarget, from, [](const Snapshot &s) {
                     return s.texts.count("NAME") && s.texts.at("NAME") == "NGC 7000";
                 }));
                 ASSERT_TRUE(gotoTo(-0.5, 35, nullptr, &other));
             },
             ""},
            {"a named goto below the horizon",
             [&] {
                 const auto refused = gotoTo(0, -80, "NGC 7000");
                 ASSERT_TRUE(refused);
                 EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
                 EXPECT_EQ(refused->message, "Target below the horizon");
             },
             "M 31"},
            {"a sync",
             [&] {
                 const Snapshot *at = bus->current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
                 ASSERT_TRUE(at);
                 const double ra = at->value("RA"), dec = at->value("DEC");
                 ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "SYNC"));
                 const auto synced = writeNumbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
                 ASSERT_TRUE(synced);
                 EXPECT_EQ(synced->state, VELNOR_STATE_OK) << synced->message;
                 ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));
             },
             "M 31"},
            {"manual motion",
             [&] {
                 const size_t from = bus->eventCount();
                 bus->switchOn(kAgent, "MOUNT_MOTION_RA", "WEST");
                 ASSERT_TRUE(
                         next(kAgent, "MOUNT_MOTION_RA", from, [](const Snapshot &s) { return itemOn(s, "WEST"); }));
                 ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_MOTION_RA", "WEST", false));
             },
             ""},
            {"a park",
             [&] {
                 const size_t from = bus->eventCount();
                 bus->switchOn(kAgent, "MOUNT_PARK", "PARKED");
                 const auto parked = next(kAgent, "MOUNT_PARK", from, [](const Snapshot &s) {
                     return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && itemOn(s, "PARKED");
                 });
                 ASSERT_TRUE(parked);
                 EXPECT_EQ(parked->state, VELNOR_STATE_OK) << parked->message;
                 // Unparking leaves the mount where it is: the name stays empty, and the next case can go.
                 const auto unparked = writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED");
                 ASSERT_TRUE(unparked);
                 EXPECT_EQ(unparked->state, VELNOR_STATE_OK) << unparked->message;
             },
             ""},
            {"a home", [&] { ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_HOME", "HOME")); }, ""},
            {"an abort", [&] { ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ABORT_MOTION", "ABORT_MOTION")); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // From a mount on a named target.
        const auto named = gotoTo(-1, 30, "M 31");
        ASSERT_TRUE(named);
        ASSERT_EQ(named->state, VELNOR_STATE_OK) << named->message;
        ASSERT_EQ(targetName(), "M 31");
        c.action();
        EXPECT_EQ(targetName(), c.nameAfter);
    }
}

// A name is trimmed, and one that would not fit a FITS header's text is refused with the reason, leaving the name
// as it was.
TEST_F(MountAgentTarget, ANameTooLongForAFitsHeaderIsRefusedWithItsReason)
{
    struct Case
    {
        std::string written;
        std::string shown; // "" for a refusal
    };
    std::string accented;
    for (int i = 0; i < 68; ++i)
        accented += "\xC3\xA9"; // é: one character in two bytes
    const Case cases[] = {
            {"  Messier 42\t ", "Messier 42"},
            {std::string(68, 'a'), std::string(68, 'a')},
            {accented, accented},
            {std::string(69, 'b'), ""},
            {std::string(71, 'c'), ""},
            // A quote is doubled in a FITS string: 67 characters and a quote take 69.
            {std::string(67, 'd') + "'", ""},
    };
    std::string before;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        const size_t from = bus->eventCount();
        bus->text(kAgent, contract::kMountTarget, "NAME", c.written);
        const auto answer = next(kAgent, contract::kMountTarget, from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(answer);
        if (c.shown.empty()) {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(answer->message, "the target name is longer than the 68 characters a FITS header's text holds");
            EXPECT_EQ(answer->texts.at("NAME"), before);
        } else {
            EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
            EXPECT_EQ(answer->texts.at("NAME"), c.shown);
            before = c.shown;
        }
    }
}

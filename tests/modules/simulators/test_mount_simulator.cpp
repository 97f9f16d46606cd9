// The mount simulator over the in-process bus: gotos, refusals, syncs and their points, park,
// home, abort, tracking rates, the true pointing and the J2000 epoch, each checked on what the
// device reports over time. Mechanical motion runs at "SIMULATOR_SPEED" 50; tracking and sidereal
// time are never sped up, so the rate cases take a few seconds of real time each.

#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>
#include <velnorcat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;

namespace {

constexpr const char *kMount = "Mount Simulator";
constexpr const char *kCoordinates = "MOUNT_EQUATORIAL_COORDINATES";
constexpr double kArcsecInHours = 1.0 / 3600.0 / 15.0;
constexpr double kArcsecInDegrees = 1.0 / 3600.0;
// The simulator's own site until a client sets another.
constexpr double kSiteLatitude = 48.2, kSiteLongitude = 16.4;

double raDifference(double a, double b)
{
    double d = std::fmod(a - b + 36.0, 24.0) - 12.0;
    return d;
}

// The first event of a property from `from` on that matches; waits for it.
std::optional<Snapshot> awaitEvent(BusClient &bus, const char *property, size_t from,
                                   const std::function<bool(const Snapshot &)> &match)
{
    std::optional<Snapshot> found;
    bus.waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(kMount, property, from))
            if (match(s)) {
                found = s;
                return true;
            }
        return false;
    });
    return found;
}

bool isOn(const Snapshot &s, const char *item)
{
    return s.switches.count(item) && s.switches.at(item);
}

bool okState(const Snapshot &s)
{
    return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_OK;
}

// Sets the speed before the connect (it is always defined), picks the epoch, connects.
bool connectMount(BusClient &bus, const char *epoch = "JNOW")
{
    if (!bus.waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_SPEED"); }))
        return false;
    size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 50}});
    if (!awaitEvent(bus, "SIMULATOR_SPEED", from, okState))
        return false;
    from = bus.eventCount();
    bus.switchOn(kMount, "SIMULATOR_EPOCH", epoch);
    if (!awaitEvent(bus, "SIMULATOR_EPOCH", from, okState))
        return false;
    return bus.connect(kMount, kCoordinates);
}

bool unpark(BusClient &bus)
{
    const size_t from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_PARK", "UNPARKED");
    return awaitEvent(bus, "MOUNT_PARK", from, [](const Snapshot &s) { return okState(s) && isOn(s, "UNPARKED"); })
            .has_value();
}

// Writes the coordinates after choosing what they do; returns the first answer of the
// coordinates and waits, when the write is taken, until the mount is at rest.
std::optional<Snapshot> writeCoordinates(BusClient &bus, const char *action, double ra, double dec)
{
    size_t from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_ON_COORDINATES_SET", action);
    if (!awaitEvent(bus, "MOUNT_ON_COORDINATES_SET", from, okState))
        return std::nullopt;
    from = bus.eventCount();
    bus.numbers(kMount, kCoordinates, {{"RA", ra}, {"DEC", dec}});
    // The answer: a refusal, the written position as the new target of a goto, or as the new
    // position of a sync (which leaves the target); updates of the mount at rest may come first.
    const bool sync = std::string(action) == "SYNC";
    const std::optional<Snapshot> answer = awaitEvent(bus, kCoordinates, from, [&](const Snapshot &s) {
        if (s.state == VELNOR_STATE_ALERT)
            return true;
        if (sync)
            return std::fabs(raDifference(s.value("RA"), ra)) < 1e-6 && std::fabs(s.value("DEC") - dec) < 1e-6;
        return std::fabs(raDifference(s.target("RA"), ra)) < 1e-9 && std::fabs(s.target("DEC") - dec) < 1e-9;
    });
    if (answer && answer->state == VELNOR_STATE_BUSY)
        awaitEvent(bus, kCoordinates, from, okState);
    return answer;
}

// A position of date an hour west of the meridian at 30° north: well up at the site.
std::pair<double, double> upTarget(double hourAngle = 1.0, double dec = 30.0)
{
    const double ra = std::fmod(velnor_lst(0, kSiteLongitude) - hourAngle + 48.0, 24.0);
    return {ra, dec};
}

// The position and the true pointing computed together, right after a write of the errors.
struct MountSample
{
    Snapshot position, truth;
};

// Writes the errors (also unchanged ones: the write makes the mount send its position at once);
// the answer comes first, then the position and the truth of that moment.
std::optional<MountSample> writeErrors(BusClient &bus, double ra, double dec, double polarAlt, double polarAz)
{
    const size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_ERRORS",
                {{"RA_ERROR", ra}, {"DEC_ERROR", dec}, {"POLAR_ALT", polarAlt}, {"POLAR_AZ", polarAz}});
    const auto answer = awaitEvent(bus, "SIMULATOR_ERRORS", from, [](const Snapshot &) { return true; });
    if (!answer || answer->state != VELNOR_STATE_OK)
        return std::nullopt;
    const auto position = awaitEvent(bus, kCoordinates, answer->seq + 1, [](const Snapshot &) { return true; });
    if (!position)
        return std::nullopt;
    const auto truth = awaitEvent(bus, "SIMULATOR_TRUTH", position->seq + 1, [](const Snapshot &) { return true; });
    if (!truth)
        return std::nullopt;
    return MountSample{*position, *truth};
}

// The position and truth now, the errors left as they are.
MountSample freshSample(BusClient &bus)
{
    const Snapshot errors = *bus.current(kMount, "SIMULATOR_ERRORS");
    return writeErrors(bus, errors.value("RA_ERROR"), errors.value("DEC_ERROR"), errors.value("POLAR_ALT"),
                       errors.value("POLAR_AZ"))
            .value_or(MountSample{});
}

Snapshot freshPosition(BusClient &bus)
{
    return freshSample(bus).position;
}

} // namespace

TEST(MountSimulator, FailedConnectThenConnectsParkedAtThePoleWithTrackingOff)
{
    LoadedModule module("velnor_mount_simulator");
    ASSERT_EQ(module.result(), VELNOR_OK);
    BusClient bus;
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.has(kMount, "SIMULATOR_FAULTS"); }));
    EXPECT_EQ(bus.current(kMount, "INFO")->texts.at("DEVICE_INTERFACE"), "1");
    EXPECT_FALSE(bus.has(kMount, kCoordinates));
    size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}});
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_FAULTS", from, okState));
    from = bus.eventCount();
    bus.switchOn(kMount, "CONNECTION", "CONNECTED");
    const auto failed =
            awaitEvent(bus, "CONNECTION", from, [](const Snapshot &s) { return s.state == VELNOR_STATE_ALERT; });
    ASSERT_TRUE(failed);
    EXPECT_TRUE(isOn(*failed, "DISCONNECTED"));
    EXPECT_FALSE(failed->message.empty());
    EXPECT_FALSE(bus.has(kMount, kCoordinates));
    // A connect, failed or not, is busy with "CONNECTED" on before its outcome: the controller
    // takes a moment to answer.
    const auto firstAnswer = [&](size_t since) {
        const std::vector<Snapshot> answers = bus.history(kMount, "CONNECTION", since);
        return answers.empty() ? Snapshot{} : answers.front();
    };
    EXPECT_EQ(firstAnswer(from).state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(isOn(firstAnswer(from), "CONNECTED"));

    from = bus.eventCount();
    ASSERT_TRUE(connectMount(bus));
    EXPECT_EQ(firstAnswer(from).state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(isOn(firstAnswer(from), "CONNECTED"));
    EXPECT_EQ(bus.current(kMount, "CONNECTION")->state, VELNOR_STATE_OK);
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_PARK"), "PARKED"));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), "OFF"));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_EPOCH"), "JNOW"));
    EXPECT_EQ(bus.current(kMount, "MOUNT_EPOCH")->perm, VELNOR_PERM_RO);
    EXPECT_NEAR(bus.current(kMount, kCoordinates)->value("DEC"), 90.0, 1e-9);
    EXPECT_NEAR(bus.current(kMount, "MOUNT_HORIZONTAL_COORDINATES")->value("ALT"), kSiteLatitude, 0.01);
    const double poleAz = bus.current(kMount, "MOUNT_HORIZONTAL_COORDINATES")->value("AZ");
    EXPECT_NEAR(std::fmod(poleAz + 180.0, 360.0) - 180.0, 0.0, 0.01) << "due north, 0 or 360";
    // No sync point yet: the property is there with no item.
    ASSERT_TRUE(bus.has(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS"));
    EXPECT_TRUE(bus.current(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS")->switches.empty());
}

// Writes of coordinates: gotos move over time and arrive, refusals leave the mount where it is.
TEST(MountSimulator, CoordinateWritesSlewSyncOrAreRefused)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));

    struct Case
    {
        const char *what;
        bool unparkFirst;
        const char *action;
        double hourAngle, dec; // the target, from the sidereal time now
        const char *refusal;   // nullptr: taken
        const char *trackingAfter;
    };
    const Case cases[] = {
            {"a goto while parked", false, "TRACK", 1.0, 30, "Mount is parked", "OFF"},
            {"a goto that tracks", true, "TRACK", 1.0, 30, nullptr, "ON"},
            {"a target below the horizon", true, "TRACK", 0.0, -60, "Target below the horizon", "ON"},
            {"a slew across the meridian that stops", true, "SLEW", -2.0, 10, nullptr, "OFF"},
            {"a goto back, tracking again", true, "TRACK", 2.0, 60, nullptr, "ON"},
            {"a declination beyond the pole", true, "TRACK", 1.0, 91, "Coordinates out of range", "ON"},
            {"a declination that is no number", true, "SLEW", 1.0, NAN, "Coordinates out of range", "ON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unparkFirst) {
            ASSERT_TRUE(unpark(bus));
        }
        const Snapshot before = *bus.current(kMount, kCoordinates);
        const auto [ra, dec] = upTarget(c.hourAngle, c.dec);
        const size_t from = bus.eventCount();
        const std::optional<Snapshot> answer = writeCoordinates(bus, c.action, ra, dec);
        ASSERT_TRUE(answer);
        if (c.refusal) {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(answer->message, c.refusal);
            EXPECT_NEAR(answer->value("DEC"), before.value("DEC"), 1e-6) << "the mount did not move";
            EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), c.trackingAfter));
            continue;
        }
        EXPECT_EQ(answer->state, VELNOR_STATE_BUSY);
        EXPECT_NEAR(answer->target("RA"), ra, 1e-9);
        EXPECT_NEAR(answer->target("DEC"), dec, 1e-9);
        // On the way the distance to the target (the larger of the two axes') shrinks, with at
        // least one position strictly between the start and the target.
        const auto distance = [&, ra = ra, dec = dec](const Snapshot &s) {
            return std::max(std::fabs(raDifference(s.value("RA"), ra)) * 15, std::fabs(s.value("DEC") - dec));
        };
        const auto updates = bus.history(kMount, kCoordinates, from);
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().state, VELNOR_STATE_OK);
        const double startDistance = distance(before);
        int between = 0;
        for (size_t i = 1; i < updates.size(); ++i) {
            EXPECT_LE(distance(updates[i]), distance(updates[i - 1]) + 1e-3) << i;
            if (updates[i].state == VELNOR_STATE_BUSY && distance(updates[i]) > 1e-3 &&
                distance(updates[i]) < startDistance - 1e-3)
                ++between;
        }
        EXPECT_GE(between, 1);
        EXPECT_NEAR(updates.back().value("DEC"), dec, kArcsecInDegrees);
        EXPECT_NEAR(raDifference(updates.back().value("RA"), ra), 0.0, kArcsecInHours * 15);
        EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), c.trackingAfter));
        // The side of the pier follows the hour angle: west of the meridian the tube is east.
        EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), c.hourAngle > 0 ? "EAST" : "WEST"));
    }
}

// A goto written during a slew retargets it: the mount ends at the second target, never at rest
// on the way.
TEST(MountSimulator, ANewGotoDuringASlewRetargetsIt)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 10}}); // a slew of a few seconds
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_SPEED", from, okState));
    const auto [firstRa, firstDec] = upTarget(1.0, 20);
    const auto [ra, dec] = upTarget(-1.5, 50);
    from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_ON_COORDINATES_SET", "TRACK");
    bus.numbers(kMount, kCoordinates, {{"RA", firstRa}, {"DEC", firstDec}});
    ASSERT_TRUE(awaitEvent(bus, kCoordinates, from,
                           [](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY && s.value("DEC") < 89.5; }));
    const size_t retarget = bus.eventCount();
    bus.numbers(kMount, kCoordinates, {{"RA", ra}, {"DEC", dec}});
    const auto done = awaitEvent(bus, kCoordinates, retarget, okState);
    ASSERT_TRUE(done);
    EXPECT_NEAR(done->value("DEC"), dec, kArcsecInDegrees);
    EXPECT_NEAR(raDifference(done->value("RA"), ra), 0.0, kArcsecInHours * 15);
    EXPECT_NEAR(done->target("DEC"), dec, 1e-9);
    for (const Snapshot &s : bus.history(kMount, kCoordinates, from))
        if (s.seq < done->seq) {
            EXPECT_NE(s.state, VELNOR_STATE_OK) << "at rest on the way";
        }
}

// A new speed factor reaches a slew under way: a 70° goto from the pole, more than 20 s at factor
// 1, goes on at factor 100 from where it is and ends at its target within the wait's bound (which
// marks a hang, not a speed), the declination falling all the way.
TEST(MountSimulator, ANewFactorSpeedsUpASlewUnderWay)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 1}});
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_SPEED", from, okState));
    const auto [ra, dec] = upTarget(1.0, 20);
    from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_ON_COORDINATES_SET", "TRACK");
    ASSERT_TRUE(awaitEvent(bus, "MOUNT_ON_COORDINATES_SET", from, okState));
    from = bus.eventCount();
    bus.numbers(kMount, kCoordinates, {{"RA", ra}, {"DEC", dec}});
    ASSERT_TRUE(awaitEvent(bus, kCoordinates, from,
                           [](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY && s.value("DEC") < 89.9; }));
    const size_t faster = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 100}});
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_SPEED", faster, okState));
    const auto done = awaitEvent(bus, kCoordinates, from, okState);
    ASSERT_TRUE(done);
    EXPECT_NEAR(done->value("DEC"), dec, kArcsecInDegrees);
    EXPECT_NEAR(raDifference(done->value("RA"), ra), 0.0, kArcsecInHours * 15);
    double previous = 90;
    for (const Snapshot &s : bus.history(kMount, kCoordinates, from)) {
        if (s.seq > done->seq)
            break;
        EXPECT_LE(s.value("DEC"), previous + 1e-9) << "turned back";
        EXPECT_GE(s.value("DEC"), dec - kArcsecInDegrees) << "beyond the target";
        previous = s.value("DEC");
    }
}

// Sync points: each sync makes the believed position the written one and adds an item; deleting
// the last point leaves the property defined with no item and the raw pointing error back.
TEST(MountSimulator, SyncAddsPointsAndDeletingTheLastLeavesAZeroItemProperty)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    const auto [ra, dec] = upTarget(1.5, 40);
    ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
    const Snapshot raw = freshPosition(bus);

    struct Case
    {
        const char *what;
        double shiftRa, shiftDec; // written position minus the raw one: hours, degrees
        size_t items;             // points after it
    };
    const Case syncs[] = {{"a first sync", 0.01, -0.2, 1}, {"a second sync", -0.02, 0.1, 2}};
    for (const Case &c : syncs) {
        SCOPED_TRACE(c.what);
        const size_t from = bus.eventCount();
        const auto answer = writeCoordinates(bus, "SYNC", raw.value("RA") + c.shiftRa, raw.value("DEC") + c.shiftDec);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        // The target stays the goto's: a sync says where the mount points, not where it went.
        EXPECT_NEAR(answer->target("RA"), ra, 1e-9);
        EXPECT_NEAR(answer->target("DEC"), dec, 1e-9);
        const auto points = awaitEvent(bus, "MOUNT_ALIGNMENT_DELETE_POINTS", from,
                                       [](const Snapshot &s) { return s.kind == Snapshot::Define; });
        ASSERT_TRUE(points);
        EXPECT_EQ(points->switches.size(), c.items);
        const Snapshot now = freshPosition(bus);
        EXPECT_NEAR(raDifference(now.value("RA"), raw.value("RA") + c.shiftRa), 0.0, kArcsecInHours);
        EXPECT_NEAR(now.value("DEC"), raw.value("DEC") + c.shiftDec, kArcsecInDegrees);
    }
    EXPECT_TRUE(bus.current(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS")->switches.count("POINT_1"));

    // Deleting the second point brings back the first one's offset; deleting that one leaves no item.
    struct Deletion
    {
        const char *item;
        double shiftRa, shiftDec;
    };
    const Deletion deletions[] = {{"POINT_2", 0.01, -0.2}, {"POINT_1", 0, 0}};
    for (const Deletion &d : deletions) {
        SCOPED_TRACE(d.item);
        const size_t from = bus.eventCount();
        bus.switchOn(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS", d.item);
        const auto define = awaitEvent(bus, "MOUNT_ALIGNMENT_DELETE_POINTS", from,
                                       [](const Snapshot &s) { return s.kind == Snapshot::Define; });
        ASSERT_TRUE(define);
        EXPECT_FALSE(define->switches.count(d.item));
        const auto history = bus.history(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS", from);
        EXPECT_EQ(history.front().kind, Snapshot::Delete) << "a new item set is a delete, then a define";
        const Snapshot now = freshPosition(bus);
        EXPECT_NEAR(raDifference(now.value("RA"), raw.value("RA") + d.shiftRa), 0.0, kArcsecInHours);
        EXPECT_NEAR(now.value("DEC"), raw.value("DEC") + d.shiftDec, kArcsecInDegrees);
    }
    ASSERT_TRUE(bus.has(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS"));
    EXPECT_TRUE(bus.current(kMount, "MOUNT_ALIGNMENT_DELETE_POINTS")->switches.empty());
}

// A sync is a rotation of the sky, so that it corrects a goto far from its point as well as one
// near it. With the pointing error a pure turn of the polar axis in altitude (a rotation of the sky
// about the east-west axis), a sync on the true position at the meridian (near the pole or near the
// equator) finds that rotation, and a goto far away then lands on its target. An offset in RA and
// Dec taken near the pole would put it arc minutes (or, with an error across the meridian,
// degrees) away.
TEST(MountSimulator, ASyncNearThePoleCorrectsAGotoFarAwayAsOneNearTheEquator)
{
    const auto separationArcsec = [](double ra1, double dec1, double ra2, double dec2) {
        const double r = M_PI / 180;
        const double c = std::sin(dec1 * r) * std::sin(dec2 * r) +
                         std::cos(dec1 * r) * std::cos(dec2 * r) * std::cos((ra1 - ra2) * 15 * r);
        return std::acos(std::clamp(c, -1.0, 1.0)) / r * 3600;
    };
    struct Case
    {
        const char *what;
        double syncDec; // on the meridian
    } cases[] = {{"a sync near the pole", 89.0}, {"a sync near the equator", 5.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoadedModule module("velnor_mount_simulator");
        BusClient bus;
        ASSERT_TRUE(connectMount(bus));
        ASSERT_TRUE(unpark(bus));
        ASSERT_TRUE(writeErrors(bus, 0, 0, 30, 0));
        const auto [syncRa, syncDec] = upTarget(0.0, c.syncDec);
        ASSERT_TRUE(writeCoordinates(bus, "TRACK", syncRa, syncDec));
        // The sync writes where the optical axis really points, of date.
        const MountSample before = freshSample(bus);
        double trueRa = before.truth.value("RA"), trueDec = before.truth.value("DEC");
        velnorcat_j2k_to_jnow_pm(&trueRa, &trueDec, 0, 0);
        EXPECT_GT(separationArcsec(trueRa, trueDec, before.position.value("RA"), before.position.value("DEC")), 600)
                << "the error before the sync";
        const auto synced = writeCoordinates(bus, "SYNC", trueRa, trueDec);
        ASSERT_TRUE(synced);
        EXPECT_EQ(synced->state, VELNOR_STATE_OK);

        // Far away: two hours east of the meridian at Vega's declination.
        const auto [ra, dec] = upTarget(-2.0, 38.8);
        const auto answer = writeCoordinates(bus, "TRACK", ra, dec);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->state, VELNOR_STATE_BUSY);
        const MountSample landed = freshSample(bus);
        double landedRa = landed.truth.value("RA"), landedDec = landed.truth.value("DEC");
        velnorcat_j2k_to_jnow_pm(&landedRa, &landedDec, 0, 0);
        EXPECT_LT(separationArcsec(landedRa, landedDec, ra, dec), 5.0);
    }
}

// Park, unpark, home and abort, in the order an observer uses them.
TEST(MountSimulator, ParkUnparkHomeAndAbort)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));

    // Unpark is answered at once, not busy.
    size_t from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_PARK", "UNPARKED");
    auto first = awaitEvent(bus, "MOUNT_PARK", from, [](const Snapshot &) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, VELNOR_STATE_OK);
    EXPECT_TRUE(isOn(*first, "UNPARKED"));

    struct Case
    {
        const char *what;
        const char *property, *item; // the write, after a goto
        const char *doneItem;        // on at the end (nullptr: the item goes off)
        bool parkedAfter;
    };
    const Case cases[] = {
            {"home", "MOUNT_HOME", "HOME", nullptr, false},
            {"park", "MOUNT_PARK", "PARKED", "PARKED", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(unpark(bus));
        const auto [ra, dec] = upTarget(-1.0, 20);
        ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
        from = bus.eventCount();
        bus.switchOn(kMount, c.property, c.item);
        first = awaitEvent(bus, c.property, from, [](const Snapshot &) { return true; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->state, VELNOR_STATE_BUSY);
        const auto done = awaitEvent(bus, c.property, from, okState);
        ASSERT_TRUE(done);
        if (c.doneItem)
            EXPECT_TRUE(isOn(*done, c.doneItem));
        else
            EXPECT_FALSE(isOn(*done, c.item));
        const auto rest = awaitEvent(bus, kCoordinates, done->seq + 1, okState);
        ASSERT_TRUE(rest);
        EXPECT_NEAR(rest->value("DEC"), 90.0, 1e-6);
        EXPECT_EQ(isOn(*bus.current(kMount, "MOUNT_PARK"), "PARKED"), c.parkedAfter);
        if (c.parkedAfter) {
            EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), "OFF"));
        }
    }

    // Abort mid-slew, at the real speed so that the slew is surely under way: the mount stops
    // short of the target and stays at rest.
    ASSERT_TRUE(unpark(bus));
    from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 1}});
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_SPEED", from, okState));
    const auto [ra, dec] = upTarget(1.0, 30);
    from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_ON_COORDINATES_SET", "TRACK");
    bus.numbers(kMount, kCoordinates, {{"RA", ra}, {"DEC", dec}});
    ASSERT_TRUE(awaitEvent(bus, kCoordinates, from,
                           [](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY && s.value("DEC") < 89.9; }));
    const size_t aborting = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_ABORT_MOTION", "ABORT_MOTION");
    const auto aborted = awaitEvent(bus, "MOUNT_ABORT_MOTION", aborting, okState);
    ASSERT_TRUE(aborted);
    EXPECT_FALSE(isOn(*aborted, "ABORT_MOTION"));
    const auto stopped = awaitEvent(bus, kCoordinates, aborting, okState);
    ASSERT_TRUE(stopped);
    EXPECT_GT(stopped->value("DEC"), dec + 1.0);
    const Snapshot later = freshPosition(bus);
    EXPECT_EQ(later.state, VELNOR_STATE_OK);
    EXPECT_NEAR(later.value("DEC"), stopped->value("DEC"), 1e-6);
    for (const Snapshot &s : bus.history(kMount, kCoordinates, aborted->seq))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY);
}

// Manual motion: an item on moves that axis, the motion property and the coordinates busy; off
// stops both ok.
TEST(MountSimulator, ManualMotionMovesWhileOn)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    const auto [ra, dec] = upTarget(1.0, 30);
    ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
    size_t from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_SLEW_RATE", "FIND");
    ASSERT_TRUE(awaitEvent(bus, "MOUNT_SLEW_RATE", from, okState));

    struct Case
    {
        const char *property, *item;
        double sign;  // of the declination's change, 0 for RA (west: the RA falls)
        bool byAbort; // stopped by an abort instead of the item off
    };
    const Case cases[] = {{"MOUNT_MOTION_DEC", "NORTH", 1, false},
                          {"MOUNT_MOTION_DEC", "SOUTH", -1, true},
                          {"MOUNT_MOTION_RA", "WEST", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        const Snapshot start = freshPosition(bus);
        from = bus.eventCount();
        bus.switchOn(kMount, c.property, c.item);
        const auto moving = awaitEvent(bus, c.property, from, [](const Snapshot &) { return true; });
        ASSERT_TRUE(moving);
        EXPECT_EQ(moving->state, VELNOR_STATE_BUSY);
        // FIND at speed 50 moves about 13° a second: wait for a change of a degree.
        const auto moved = awaitEvent(bus, kCoordinates, from, [&](const Snapshot &s) {
            return s.state == VELNOR_STATE_BUSY &&
                   (c.sign != 0 ? c.sign * (s.value("DEC") - start.value("DEC")) > 1.0
                                : raDifference(start.value("RA"), s.value("RA")) > 1.0 / 15);
        });
        ASSERT_TRUE(moved);
        from = bus.eventCount();
        if (c.byAbort)
            bus.switchOn(kMount, "MOUNT_ABORT_MOTION", "ABORT_MOTION");
        else
            bus.switchOff(kMount, c.property, c.item);
        const auto stopped = awaitEvent(bus, c.property, from, okState);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(isOn(*stopped, c.item));
        const auto rest = awaitEvent(bus, kCoordinates, from, okState);
        ASSERT_TRUE(rest);
        const Snapshot later = freshPosition(bus);
        EXPECT_NEAR(later.value("DEC"), rest->value("DEC"), 1e-3) << "stopped";
    }
}

// Tracking: off, the hour angle stays and the RA grows with sidereal time; on, the axis follows
// the chosen rate, so the RA drifts by the difference from sidereal.
TEST(MountSimulator, TrackRatesSetTheDriftOfTheRightAscension)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    const auto [ra, dec] = upTarget(1.0, 30);
    ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
    size_t from = bus.eventCount();
    bus.numbers(kMount, "MOUNT_CUSTOM_TRACK_RATE", {{"RA", 10.0}, {"DEC", 20.0}});
    ASSERT_TRUE(awaitEvent(bus, "MOUNT_CUSTOM_TRACK_RATE", from, okState));

    struct Case
    {
        const char *tracking, *rate;
        double raDrift, decDrift; // ″/s
    };
    const Case cases[] = {{"OFF", "SIDEREAL", 15.041, 0}, {"ON", "SIDEREAL", 0, 0}, {"ON", "SOLAR", 0.041, 0},
                          {"ON", "LUNAR", 0.356, 0},      {"ON", "KING", 0.004, 0}, {"ON", "CUSTOM", 5.041, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tracking) + " " + c.rate);
        from = bus.eventCount();
        bus.switchOn(kMount, "MOUNT_TRACK_RATE", c.rate);
        bus.switchOn(kMount, "MOUNT_TRACKING", c.tracking);
        ASSERT_TRUE(awaitEvent(bus, "MOUNT_TRACKING", from, okState));
        ASSERT_TRUE(bus.current(kMount, "MOUNT_TRACK_RATE") && isOn(*bus.current(kMount, "MOUNT_TRACK_RATE"), c.rate));
        const Snapshot first = freshPosition(bus);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Snapshot last = freshPosition(bus);
        const double seconds = last.receivedAt - first.receivedAt;
        const double raDrift = raDifference(last.value("RA"), first.value("RA")) * 15 * 3600 / seconds;
        const double decDrift = (last.value("DEC") - first.value("DEC")) * 3600 / seconds;
        EXPECT_NEAR(raDrift, c.raDrift, 0.02 + 0.02 * std::fabs(c.raDrift));
        EXPECT_NEAR(decDrift, c.decDrift, 0.02 + 0.02 * std::fabs(c.decDrift));
    }
}

// The true pointing: the believed position plus the pointing error, turned by the misalignment
// of the RA axis; published in J2000.
TEST(MountSimulator, TruthIsTheBelievedPositionWithTheErrorsAndMisalignment)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));

    struct Case
    {
        const char *what;
        bool atPole;
        double raError, decError, polarAlt, polarAz;        // arcmin
        double truthMinusBelievedRa, truthMinusBelievedDec; // of date: hours, degrees (at the pole: dec only)
    };
    const Case cases[] = {
            {"no error", false, 0, 0, 0, 0, 0, 0},
            {"an RA error", false, 10, 0, 0, 0, 10.0 / 60 / 15, 0},
            {"a Dec error", false, 0, -6, 0, 0, 0, -0.1},
            {"the axis too high", true, 0, 0, 12, 0, 0, -0.2},
            // An azimuth error shows on the sky shrunk by the cosine of the pole's altitude.
            {"the axis turned west", true, 0, 0, 0, -18, 0, -0.3 * std::cos(kSiteLatitude * M_PI / 180)},
    };
    bool unparked = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.atPole && !unparked) {
            ASSERT_TRUE(unpark(bus));
            const auto [ra, dec] = upTarget(1.0, 30);
            ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
            unparked = true;
        }
        if (c.atPole) {
            const size_t from = bus.eventCount();
            bus.switchOn(kMount, "MOUNT_HOME", "HOME");
            ASSERT_TRUE(awaitEvent(bus, "MOUNT_HOME", from, okState));
        }
        const auto sample = writeErrors(bus, c.raError, c.decError, c.polarAlt, c.polarAz);
        ASSERT_TRUE(sample);
        const Snapshot &believed = sample->position;
        const Snapshot &truth = sample->truth;
        EXPECT_EQ(truth.perm, VELNOR_PERM_RO);
        double ra = truth.value("RA"), dec = truth.value("DEC");
        velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
        EXPECT_NEAR(dec - believed.value("DEC"), c.truthMinusBelievedDec, 2 * kArcsecInDegrees);
        if (!c.atPole) {
            EXPECT_NEAR(raDifference(ra, believed.value("RA")), c.truthMinusBelievedRa, 2 * kArcsecInHours);
        }
    }
}

// A three-point polar alignment on the true pointing finds the configured misalignment: the
// optical axis at three hour angles lies on a circle about the mount's RA axis, whose altitude
// and azimuth differ from the pole's by "POLAR_ALT" and "POLAR_AZ", whatever the pointing error.
TEST(MountSimulator, ThreePointsOfTheTruePointingMeasureThePolarMisalignment)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(unpark(bus));
    struct Case
    {
        double polarAlt, polarAz; // arcmin
    };
    const Case cases[] = {{12, -18}, {-30, 0}, {0, 25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.polarAlt) + " " + std::to_string(c.polarAz));
        ASSERT_TRUE(writeErrors(bus, 10, -6, c.polarAlt, c.polarAz));
        double points[3][3];
        const double hourAngles[] = {-2.0, 0.5, 3.0};
        for (int i = 0; i < 3; ++i) {
            const auto [ra, dec] = upTarget(hourAngles[i], 60);
            ASSERT_TRUE(writeCoordinates(bus, "SLEW", ra, dec)); // tracking off: the axes stay put
            const Snapshot truth = freshSample(bus).truth;
            const double now =
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            double trueRa = truth.value("RA"), trueDec = truth.value("DEC"), alt = 0, az = 0;
            velnorcat_j2k_to_jnow_pm_at(&trueRa, &trueDec, 0, 0, now);
            velnor_radec_to_altaz(trueRa, trueDec, &now, kSiteLatitude, kSiteLongitude, 200, &alt, &az);
            const double a = alt * M_PI / 180, z = az * M_PI / 180;
            points[i][0] = std::cos(a) * std::cos(z); // north
            points[i][1] = std::cos(a) * std::sin(z); // east
            points[i][2] = std::sin(a);               // up
        }
        double u[3], v[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = points[1][k] - points[0][k];
            v[k] = points[2][k] - points[0][k];
        }
        double axis[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        const double sign = axis[2] < 0 ? -1.0 : 1.0;
        for (double &k : axis)
            k *= sign / norm;
        const double axisAlt = std::asin(axis[2]) * 180 / M_PI;
        const double axisAz = std::atan2(axis[1], axis[0]) * 180 / M_PI;
        EXPECT_NEAR((axisAlt - kSiteLatitude) * 60, c.polarAlt, 0.5);
        EXPECT_NEAR(axisAz * 60, c.polarAz, 0.5);
    }
}

// "SIMULATOR_EPOCH" "J2000", applied at the next connect, makes the mount speak J2000: a goto to
// a J2000 position ends there, and with no error the truth (always J2000) is that position.
TEST(MountSimulator, J2000EpochAfterReconnect)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus, "J2000"));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_EPOCH"), "J2000"));
    ASSERT_TRUE(unpark(bus));
    ASSERT_TRUE(writeErrors(bus, 0, 0, 0, 0));
    auto [ra, dec] = upTarget(1.0, 30);
    velnorcat_jnow_to_j2k(&ra, &dec);
    ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
    const MountSample sample = freshSample(bus);
    const Snapshot &position = sample.position;
    EXPECT_NEAR(raDifference(position.value("RA"), ra), 0.0, kArcsecInHours);
    EXPECT_NEAR(position.value("DEC"), dec, kArcsecInDegrees);
    const Snapshot &truth = sample.truth;
    EXPECT_NEAR(raDifference(truth.value("RA"), ra), 0.0, kArcsecInHours);
    EXPECT_NEAR(truth.value("DEC"), dec, kArcsecInDegrees);

    // Back to the default at the next connect.
    bus.switchOn(kMount, "CONNECTION", "DISCONNECTED");
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return !b.has(kMount, kCoordinates); }));
    ASSERT_TRUE(connectMount(bus, "JNOW"));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_EPOCH"), "JNOW"));
}

// A German equatorial mount: a goto chooses the side of the pier by its target's hour angle
// ("WEST", the tube west of the pier, pointing east of the meridian; "EAST" pointing west), a goto
// to the other side flips it, and tracking keeps the side past the meridian until
// "SIMULATOR_MERIDIAN_LIMIT", where it stops, is refused on again, and a goto west flips the mount.
TEST(MountSimulator, GotosChooseThePierSideAndTrackingKeepsItPastTheMeridianUntilTheLimit)
{
    LoadedModule module("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(connectMount(bus));
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.has(kMount, "MOUNT_SIDE_OF_PIER"); }));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), "EAST")) << "parked, counterweights down";
    ASSERT_TRUE(unpark(bus));

    struct Case
    {
        double hourAngle; // h
        const char *side;
    };
    const Case gotos[] = {{-1.0, "WEST"}, {1.0, "EAST"}, {-0.5, "WEST"}, {2.0, "EAST"}};
    for (const Case &c : gotos) {
        SCOPED_TRACE(c.hourAngle);
        const auto [ra, dec] = upTarget(c.hourAngle, 40);
        const auto answer = writeCoordinates(bus, "TRACK", ra, dec);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), c.side));
    }

    // Half a degree east of the meridian, tracking 1000″/s, the limit 2° past it.
    size_t from = bus.eventCount();
    bus.numbers(kMount, "SIMULATOR_MERIDIAN_LIMIT", {{"DEGREES", 2}});
    ASSERT_TRUE(awaitEvent(bus, "SIMULATOR_MERIDIAN_LIMIT", from, okState));
    from = bus.eventCount();
    bus.numbers(kMount, "MOUNT_CUSTOM_TRACK_RATE", {{"RA", 1000.0}, {"DEC", 0.0}});
    ASSERT_TRUE(awaitEvent(bus, "MOUNT_CUSTOM_TRACK_RATE", from, okState));
    from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_TRACK_RATE", "CUSTOM");
    ASSERT_TRUE(awaitEvent(bus, "MOUNT_TRACK_RATE", from, okState));
    const auto [ra, dec] = upTarget(-0.5 / 15, 40);
    ASSERT_TRUE(writeCoordinates(bus, "TRACK", ra, dec));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), "WEST"));
    // The hour angle (°) of a position the mount reported, at the time it is read (a second of
    // delay is 15″ of hour angle).
    const auto hourAngle = [](const Snapshot &s) {
        return std::remainder(velnor_lst(0, kSiteLongitude) - s.value("RA"), 24.0) * 15;
    };
    from = bus.eventCount();
    const auto pastMeridian =
            awaitEvent(bus, kCoordinates, from, [&](const Snapshot &s) { return hourAngle(s) > 0.5; });
    ASSERT_TRUE(pastMeridian);
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), "WEST")) << "tracking never flips";
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), "ON"));

    const auto stopped = awaitEvent(bus, "MOUNT_TRACKING", from, [](const Snapshot &s) { return isOn(s, "OFF"); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(stopped->message, "Tracking stopped at the meridian limit");
    // The axis stays at the limit while the sky turns on.
    EXPECT_NEAR(hourAngle(freshPosition(bus)), 2.0, 0.02);
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), "WEST"));
    from = bus.eventCount();
    bus.switchOn(kMount, "MOUNT_TRACKING", "ON");
    const auto refused = awaitEvent(bus, "MOUNT_TRACKING", from, [](const Snapshot &) { return true; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_TRUE(isOn(*refused, "OFF"));

    // A goto west of the meridian: a flip, and tracking again.
    const auto [westRa, westDec] = upTarget(1.0, 40);
    const auto flip = writeCoordinates(bus, "TRACK", westRa, westDec);
    ASSERT_TRUE(flip);
    ASSERT_EQ(flip->state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_SIDE_OF_PIER"), "EAST"));
    EXPECT_TRUE(isOn(*bus.current(kMount, "MOUNT_TRACKING"), "ON"));
}

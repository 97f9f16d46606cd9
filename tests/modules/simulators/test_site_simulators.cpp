// The dome, GPS, rotator and joystick simulators over the in-process bus: what each reports over
// time after a write, checked on the updates a client receives. Mechanical motion runs at
// "SIMULATOR_SPEED" 50.

#include "tests/modules/simulators/BusClient.h"
#include "tests/modules/simulators/FailedConnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

using simtest::anyEvent;
using simtest::BusClient;
using simtest::LoadedModule;
using simtest::nextEvent;
using simtest::okEvent;
using simtest::Snapshot;

namespace {

// Device names are the key for each bus call and are matched as exact text, so a module that
// renames its device needs the same change here.
constexpr const char *kDome = "Observatory Dome Simulator";
constexpr const char *kGps = "GPS Receiver Simulator";
constexpr const char *kRotator = "Field Rotator Simulator";
constexpr const char *kJoystick = "Joystick Simulator";

// An item the snapshot does not carry counts as off. The count comes first because at would throw
// for a missing name.
bool itemOn(const Snapshot &s, const char *item)
{
    return s.switches.count(item) && s.switches.at(item);
}

// Waits for the device's speed property, writes the factor and waits for the ok answer. False
// means that the property never appeared or that no ok came in time. The tests call it before the
// connect as well as during a motion, so it needs the module loaded but not the device connected.
bool setSpeed(BusClient &bus, const char *device, double factor)
{
    if (!bus.waitFor([&](const BusClient &b) { return b.has(device, "SIMULATOR_SPEED"); }))
        return false;
    // The event count is taken before the write, so an answer that arrives at once is still found.
    // Each write in these tests keeps this order; counting afterwards could skip the very event
    // being waited for.
    const size_t from = bus.eventCount();
    bus.numbers(device, "SIMULATOR_SPEED", {{"FACTOR", factor}});
    return nextEvent(bus, device, "SIMULATOR_SPEED", from, okEvent).has_value();
}

// Signed turn in degrees from one azimuth to another, in the range −180 up to but not including
// 180; positive is clockwise. An exact half turn comes out as −180.
double shorterTurnOf(double from, double to)
{
    // Adding 540, which is 360 + 180, keeps the dividend positive for angles within 0 to 360, as
    // fmod takes the dividend's sign. From 350 to 10: −340 + 540 = 200, less 180 gives +20. From
    // 10 to 350: 880 mod 360 = 160, less 180 gives −20.
    return std::fmod(to - from + 540.0, 360.0) - 180.0;
}

} // namespace

// Each module: its device and interface bits before a connect, a connect that fails while
// "FAIL_CONNECT" has a fault left, and one that then succeeds.
TEST(SiteSimulators, InterfacesAndAFailedConnectBeforeAGoodOne)
{
    const simtest::FailedConnectCase cases[] = {
            {"velnor_mount_simulator", "Mount Simulator", "1", "MOUNT_EQUATORIAL_COORDINATES"},
            {"velnor_dome_simulator", kDome, "32", "DOME_HORIZONTAL_COORDINATES"},
            {"velnor_gps_simulator", kGps, "64", "GPS_STATUS"},
            {"velnor_rotator_simulator", kRotator, "4096", "ROTATOR_POSITION"},
            {"velnor_joystick_simulator", kJoystick, "0", "JOYSTICK_AXES"}};
    BusClient bus;
    // A fatal assertion inside the helper only returns from the helper. The macro passes the
    // failure on, so the loop stops at the first module that fails.
    for (const simtest::FailedConnectCase &c : cases)
        ASSERT_NO_FATAL_FAILURE(simtest::expectFailedConnectThenAGoodOne(bus, c));
}

// The dome turns the shorter way round, parks at 0 and refuses turns while parked; the shutter
// takes its travel time.
TEST(SiteSimulators, DomeTurnsTheShorterWayParksAndMovesItsShutter)
{
    LoadedModule module("velnor_dome_simulator");
    BusClient bus;
    // The factor is set before the connect, so that every turn below already runs at 50 times the
    // normal rate.
    ASSERT_TRUE(setSpeed(bus, kDome, 50));
    ASSERT_TRUE(bus.connect(kDome, "DOME_HORIZONTAL_COORDINATES"));

    // One turn of the dome. The start is not stored, because each turn begins where the one before
    // it ended; reordering the rows changes which direction is right.
    struct Case
    {
        double target;
        double direction; // +1 clockwise (increasing azimuth), −1 the other way
    };
    // 10 → 200 is shorter backwards (170°), 200 → 15 forwards (175°).
    const Case turns[] = {{90, 1}, {350, -1}, {10, 1}, {200, -1}, {15, 1}};
    // From 90 to 350 the way is 100° backwards through 0, and from 350 to 10 it is 20° forwards,
    // so the north crossing is covered both ways.
    for (const Case &c : turns) {
        SCOPED_TRACE(c.target);
        const double start = bus.current(kDome, "DOME_HORIZONTAL_COORDINATES")->value("AZ");
        const size_t from = bus.eventCount();
        bus.numbers(kDome, "DOME_HORIZONTAL_COORDINATES", {{"AZ", c.target}});
        const auto first = nextEvent(bus, kDome, "DOME_HORIZONTAL_COORDINATES", from, anyEvent);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->state, VELNOR_STATE_BUSY);
        // The target is already the written angle in the first update, while the value is still on
        // its way there.
        EXPECT_EQ(first->target("AZ"), c.target);
        ASSERT_TRUE(nextEvent(bus, kDome, "DOME_HORIZONTAL_COORDINATES", from, okEvent));
        // The history is read only after the ok event, so it holds the whole turn from the first
        // busy update to the last.
        const auto updates = bus.history(kDome, "DOME_HORIZONTAL_COORDINATES", from);
        double previous = start;
        for (const Snapshot &s : updates) {
            // Each step is measured the short way too, so crossing north does not look like a
            // jump: 358 to 2 counts as +4, not −356. Multiplying by the direction makes a right
            // step positive for both directions, and the small tolerance allows for rounding and
            // for updates that do not move.
            EXPECT_GE(c.direction * shorterTurnOf(previous, s.value("AZ")), -1e-9) << s.value("AZ");
            previous = s.value("AZ");
        }
        EXPECT_NEAR(updates.back().value("AZ"), c.target, 1e-9);
    }

    // Park: busy, turned to 0, parked; a turn is then refused; unpark is at once.
    size_t from = bus.eventCount();
    bus.switchOn(kDome, "DOME_PARK", "PARKED");
    const auto parking = nextEvent(bus, kDome, "DOME_PARK", from, anyEvent);
    ASSERT_TRUE(parking);
    EXPECT_EQ(parking->state, VELNOR_STATE_BUSY);
    // Searches from the same count as before; the busy update found above does not match okEvent
    // and is passed over.
    const auto parked = nextEvent(bus, kDome, "DOME_PARK", from, okEvent);
    ASSERT_TRUE(parked);
    EXPECT_TRUE(itemOn(*parked, "PARKED"));
    // The dome stood at 15 before, so 0 here shows a real turn. The azimuth must have reached the
    // client by the time the park property turns ok.
    EXPECT_NEAR(bus.current(kDome, "DOME_HORIZONTAL_COORDINATES")->value("AZ"), 0, 1e-9);
    from = bus.eventCount();
    bus.numbers(kDome, "DOME_HORIZONTAL_COORDINATES", {{"AZ", 120}});
    // The first event after the write has to be the refusal itself, with the reason in its
    // message; a busy update here would mean that the parked dome had started to turn.
    const auto refused = nextEvent(bus, kDome, "DOME_HORIZONTAL_COORDINATES", from, anyEvent);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(refused->message, "Dome is parked");
    from = bus.eventCount();
    bus.switchOn(kDome, "DOME_PARK", "UNPARKED");
    const auto unparked = nextEvent(bus, kDome, "DOME_PARK", from, anyEvent);
    ASSERT_TRUE(unparked);
    EXPECT_EQ(unparked->state, VELNOR_STATE_OK);
    EXPECT_TRUE(itemOn(*unparked, "UNPARKED"));

    // OPEN comes first, so that CLOSED then has an open shutter to close and both directions take
    // travel time.
    for (const char *item : {"OPEN", "CLOSED"}) {
        SCOPED_TRACE(item);
        from = bus.eventCount();
        bus.switchOn(kDome, "DOME_SHUTTER", item);
        const auto moving = nextEvent(bus, kDome, "DOME_SHUTTER", from, anyEvent);
        ASSERT_TRUE(moving);
        EXPECT_EQ(moving->state, VELNOR_STATE_BUSY);
        // The switch shows the requested position from the start of the travel. A client has to
        // read the state, busy or ok, to know whether the shutter has arrived.
        EXPECT_TRUE(itemOn(*moving, item));
        const auto done = nextEvent(bus, kDome, "DOME_SHUTTER", from, okEvent);
        ASSERT_TRUE(done);
        EXPECT_TRUE(itemOn(*done, item));
    }
}

// The receiver's fix over time, capped by "SIMULATOR_FIX": the lights go NO_FIX (alert), 2D
// (busy), 3D (ok), and the site stays busy until the 3D fix brings the simulated site, ok.
TEST(SiteSimulators, GpsFindsItsFixInStepsAndThenGivesTheSite)
{
    LoadedModule module("velnor_gps_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.has(kGps, "SIMULATOR_SITE"); }));
    size_t from = bus.eventCount();
    // The site is written before any connect. The values come back below as the receiver's own
    // position, compared exactly because nothing should be computed on them.
    bus.numbers(kGps, "SIMULATOR_SITE", {{"LATITUDE", -33.9}, {"LONGITUDE", 18.4}, {"ELEVATION", 30}});
    ASSERT_TRUE(nextEvent(bus, kGps, "SIMULATOR_SITE", from, okEvent));

    // Joins the names of all lights that are not idle. Comparing the result with a single name
    // thus checks two things at once: that this light is on and that no other one is, since two
    // lit lights would give a longer text.
    const auto lit = [](const Snapshot &s) {
        std::string on;
        for (const auto &[name, state] : s.lights)
            if (state != VELNOR_STATE_IDLE)
                on += name;
        return on;
    };
    struct Case
    {
        const char *heldAt;         // "SIMULATOR_FIX" before the connect
        const char *heldLight;      // the one light lit while held
        velnor_property_state held; // its state
    };
    const Case cases[] = {{"NONE", "NO_FIX", VELNOR_STATE_ALERT}, {"2D", "2D_FIX", VELNOR_STATE_BUSY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.heldAt);
        // The cap is set while the receiver is disconnected, so that the fix sequence cannot run
        // past it after the connect. In the second round this also replaces the 3D left by the
        // first.
        from = bus.eventCount();
        bus.switchOn(kGps, "SIMULATOR_FIX", c.heldAt);
        ASSERT_TRUE(nextEvent(bus, kGps, "SIMULATOR_FIX", from, okEvent));
        const size_t connectAt = bus.eventCount();
        ASSERT_TRUE(bus.connect(kGps, "GPS_STATUS"));
        // The search starts before the connect, since the light may come on while the connect is
        // still being waited for.
        ASSERT_TRUE(nextEvent(bus, kGps, "GPS_STATUS", connectAt, [&](const Snapshot &s) {
            return lit(s) == c.heldLight && s.lights.at(c.heldLight) == c.held;
        }));
        // Held: longer than the whole fix sequence takes, and no better fix comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        // Every event since the connect is checked, not just the latest, so a 3D fix that came and
        // went would show as well. An event without this light is treated as idle instead of
        // making at throw.
        for (const Snapshot &s : bus.history(kGps, "GPS_STATUS", connectAt))
            EXPECT_NE(s.lights.count("3D_FIX") ? s.lights.at("3D_FIX") : VELNOR_STATE_IDLE, VELNOR_STATE_OK);
        // With the fix held below 3D the site must not be given as valid yet, also in the 2D case.
        EXPECT_EQ(bus.current(kGps, "GEOGRAPHIC_COORDINATES")->state, VELNOR_STATE_BUSY);

        // Released: the fix goes on to 3D, and the site turns ok with the simulated one.
        from = bus.eventCount();
        bus.switchOn(kGps, "SIMULATOR_FIX", "3D");
        // The match needs 3D_FIX as the only lit light, so NO_FIX and 2D_FIX must have gone out by
        // then.
        const auto fixed =
                nextEvent(bus, kGps, "GPS_STATUS", from, [&](const Snapshot &s) { return lit(s) == "3D_FIX"; });
        ASSERT_TRUE(fixed);
        EXPECT_EQ(fixed->state, VELNOR_STATE_OK);
        EXPECT_EQ(fixed->lights.at("3D_FIX"), VELNOR_STATE_OK);
        const auto site = nextEvent(bus, kGps, "GEOGRAPHIC_COORDINATES", from, okEvent);
        ASSERT_TRUE(site);
        EXPECT_EQ(site->value("LATITUDE"), -33.9);
        EXPECT_EQ(site->value("LONGITUDE"), 18.4);
        EXPECT_EQ(site->value("ELEVATION"), 30);
        // Waiting for the status to disappear makes sure that the next round's lights come from a
        // new connect and not from this one.
        bus.switchOn(kGps, "CONNECTION", "DISCONNECTED");
        ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return !b.has(kGps, "GPS_STATUS"); }));
    }

    // Unheld, the whole sequence in order: NO_FIX alert, 2D busy, 3D ok; the site ok only at 3D.
    const size_t connectAt = bus.eventCount();
    // The cap still stands at 3D from the last round, so nothing holds the sequence back here.
    ASSERT_TRUE(bus.connect(kGps, "GPS_STATUS"));
    ASSERT_TRUE(nextEvent(bus, kGps, "GEOGRAPHIC_COORDINATES", connectAt, okEvent));
    std::vector<std::string> sequence;
    // Repeated updates with the same light are folded into one entry, so the number of updates per
    // step does not matter. The definition counts too: if it came with all lights idle, an empty
    // name would stand first and the comparison would fail.
    for (const Snapshot &s : bus.history(kGps, "GPS_STATUS", connectAt))
        if (s.kind != Snapshot::Delete && (sequence.empty() || sequence.back() != lit(s)))
            sequence.push_back(lit(s));
    EXPECT_EQ(sequence, (std::vector<std::string>{"NO_FIX", "2D_FIX", "3D_FIX"}));
    // Sequence numbers of the first ok site and the first 3D light; 0 means not found yet. They
    // run across all properties of the client, which is what makes the order of two different
    // properties comparable.
    size_t okSite = 0, fix3d = 0;
    for (const Snapshot &s : bus.history(kGps, "GEOGRAPHIC_COORDINATES", connectAt))
        if (okEvent(s) && !okSite)
            okSite = s.seq;
    for (const Snapshot &s : bus.history(kGps, "GPS_STATUS", connectAt))
        if (lit(s) == "3D_FIX" && !fix3d)
            fix3d = s.seq;
    EXPECT_LT(fix3d, okSite);

    // The clock ticks: two updates of the time with different seconds.
    from = bus.eventCount();
    // Compares the first and the newest time since the count. Two updates alone would not be
    // enough, as a clock that stands still could send the same text twice.
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        const auto times = b.history(kGps, "TIME_UTC", from);
        return times.size() >= 2 && times.front().texts.at("UTC") != times.back().texts.at("UTC");
    }));
    EXPECT_EQ(bus.current(kGps, "TIME_UTC")->perm, VELNOR_PERM_RO);
}

// The rotator turns to a written angle; "SIMULATOR_READ_ONLY" defines its angle again read-only
// (the same items) and back, each followed by an update; an abort stops a turn where it is.
TEST(SiteSimulators, RotatorTurnsAndItsAngleTurnsReadOnly)
{
    LoadedModule module("velnor_rotator_simulator");
    BusClient bus;
    ASSERT_TRUE(setSpeed(bus, kRotator, 50));
    ASSERT_TRUE(bus.connect(kRotator, "ROTATOR_POSITION"));

    // The rotator does not take the shorter way: from 12.3 to 359.9 it turns up through 347.6°
    // instead of 12.4° back across 0. The angles therefore compare as plain numbers, without the
    // wrapping the dome needs.
    for (double target : {90.0, 12.3, 359.9}) {
        SCOPED_TRACE(target);
        const double start = bus.current(kRotator, "ROTATOR_POSITION")->value("POSITION");
        const size_t from = bus.eventCount();
        bus.numbers(kRotator, "ROTATOR_POSITION", {{"POSITION", target}});
        ASSERT_TRUE(nextEvent(bus, kRotator, "ROTATOR_POSITION", from, okEvent));
        const auto updates = bus.history(kRotator, "ROTATOR_POSITION", from);
        EXPECT_EQ(updates.front().state, VELNOR_STATE_BUSY);
        double previous = start;
        for (const Snapshot &s : updates) {
            // The product is positive when the step has the same sign as the whole turn. From 90
            // to 12.3 the turn is −77.7, so a step of −2 gives +155.4, while a step back up would
            // be negative and fail.
            EXPECT_GE((target - start) * (s.value("POSITION") - previous), -1e-9);
            previous = s.value("POSITION");
        }
        EXPECT_NEAR(updates.back().value("POSITION"), target, 1e-9);
    }

    struct Case
    {
        const char *item;
        velnor_property_perm perm;
        velnor_property_state writeAnswer; // of an angle written after it
    };
    // ON must come before OFF: the second row shows that the angle can be written again after it
    // was read-only.
    const Case cases[] = {{"ON", VELNOR_PERM_RO, VELNOR_STATE_ALERT}, {"OFF", VELNOR_PERM_RW, VELNOR_STATE_BUSY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        size_t from = bus.eventCount();
        bus.switchOn(kRotator, "SIMULATOR_READ_ONLY", c.item);
        ASSERT_TRUE(nextEvent(bus, kRotator, "SIMULATOR_READ_ONLY", from, okEvent));
        // The update is the last of the three events a switch-over sends. Waiting for it ensures
        // that the delete and the define before it are in the history as well.
        const auto update = nextEvent(bus, kRotator, "ROTATOR_POSITION", from,
                                      [](const Snapshot &s) { return s.kind == Snapshot::Update; });
        ASSERT_TRUE(update);
        const auto history = bus.history(kRotator, "ROTATOR_POSITION", from);
        // Fatal, because the lines below index the entries. The exact count also rules out a
        // second definition or stray updates.
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0].kind, Snapshot::Delete);
        EXPECT_EQ(history[1].kind, Snapshot::Define);
        EXPECT_EQ(history[1].perm, c.perm);
        // The new definition has to carry the item's range again; a client knows only what the
        // latest definition says.
        EXPECT_EQ(history[1].ranges.at("POSITION").step, 0.1);
        EXPECT_EQ(history[1].ranges.at("POSITION").max, 360);
        from = bus.eventCount();
        // While read-only this is refused and the angle stays at 359.9. In the second row the same
        // write starts a turn down to 180.
        bus.numbers(kRotator, "ROTATOR_POSITION", {{"POSITION", 180}});
        const auto answer = nextEvent(bus, kRotator, "ROTATOR_POSITION", from, anyEvent);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, c.writeAnswer);
        // A refusal meets this at once, being alert and not busy. The accepted turn is waited out,
        // so that the rotator rests at 180 before the abort below.
        ASSERT_TRUE(nextEvent(bus, kRotator, "ROTATOR_POSITION", from,
                              [](const Snapshot &s) { return s.state != VELNOR_STATE_BUSY; }));
    }

    // An abort at the real speed, once the turn is under way.
    ASSERT_TRUE(setSpeed(bus, kRotator, 1));
    size_t from = bus.eventCount();
    bus.numbers(kRotator, "ROTATOR_POSITION", {{"POSITION", 0}});
    // The turn starts at 180, so a value under 179 proves that it has moved more than a degree
    // before the abort is sent.
    ASSERT_TRUE(nextEvent(bus, kRotator, "ROTATOR_POSITION", from,
                          [](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY && s.value("POSITION") < 179; }));
    from = bus.eventCount();
    bus.switchOn(kRotator, "ROTATOR_ABORT_MOTION", "ABORT");
    const auto stopped = nextEvent(bus, kRotator, "ROTATOR_POSITION", from, anyEvent);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, VELNOR_STATE_ALERT);
    // The target was 0, so an angle above 1 shows that the rotator stopped on the way and did not
    // run on or jump to the end.
    EXPECT_GT(stopped->value("POSITION"), 1.0);
    // Searched from the count before the abort and not after the stop, so it does not matter which
    // of the two properties answers first.
    const auto abort = nextEvent(bus, kRotator, "ROTATOR_ABORT_MOTION", from, okEvent);
    ASSERT_TRUE(abort);
    // The abort is a momentary switch: its ok answer already shows it off again, ready for the
    // next use.
    EXPECT_FALSE(itemOn(*abort, "ABORT"));
}

// The stick springs back to the centre after a written deflection; buttons are pressed and
// released.
TEST(SiteSimulators, JoystickSpringsBackAndButtonsRelease)
{
    LoadedModule module("velnor_joystick_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kJoystick, "JOYSTICK_AXES"));

    struct Case
    {
        double x, y;
    };
    // One axis forwards, the other backwards, then both at their limits, −1 and 1, which must
    // still be accepted.
    const Case deflections[] = {{0.7, 0}, {0, -0.4}, {-1, 1}};
    for (const Case &c : deflections) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        const size_t from = bus.eventCount();
        bus.numbers(kJoystick, "JOYSTICK_AXES", {{"X", c.x}, {"Y", c.y}});
        const auto held = nextEvent(bus, kJoystick, "JOYSTICK_AXES", from, anyEvent);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->state, VELNOR_STATE_OK);
        EXPECT_EQ(held->value("X"), c.x);
        EXPECT_EQ(held->value("Y"), c.y);
        // Starting one past the held event is needed, as the search would otherwise return that
        // same event again.
        const auto centred = nextEvent(bus, kJoystick, "JOYSTICK_AXES", held->seq + 1, anyEvent);
        ASSERT_TRUE(centred);
        EXPECT_EQ(centred->value("X"), 0);
        EXPECT_EQ(centred->value("Y"), 0);
    }
    size_t from = bus.eventCount();
    // Beyond the limit of 1 accepted above, so the write is answered with an alert and not cut
    // down to 1.
    bus.numbers(kJoystick, "JOYSTICK_AXES", {{"X", 1.5}});
    const auto tooFar = nextEvent(bus, kJoystick, "JOYSTICK_AXES", from, anyEvent);
    ASSERT_TRUE(tooFar);
    EXPECT_EQ(tooFar->state, VELNOR_STATE_ALERT);

    for (const char *button : {"BUTTON_1", "BUTTON_4"}) {
        SCOPED_TRACE(button);
        from = bus.eventCount();
        bus.switchOn(kJoystick, "JOYSTICK_BUTTONS", button);
        const auto pressed = nextEvent(bus, kJoystick, "JOYSTICK_BUTTONS", from, anyEvent);
        ASSERT_TRUE(pressed);
        EXPECT_TRUE(itemOn(*pressed, button));
        // No second write is sent; the release has to come from the simulator itself.
        const auto released = nextEvent(bus, kJoystick, "JOYSTICK_BUTTONS", pressed->seq + 1, anyEvent);
        ASSERT_TRUE(released);
        EXPECT_FALSE(itemOn(*released, button));
    }
    from = bus.eventCount();
    // A name the joystick does not have must still be answered, with an alert, so that the client
    // is not left waiting.
    bus.switchOn(kJoystick, "JOYSTICK_BUTTONS", "BUTTON_9");
    const auto unknown = nextEvent(bus, kJoystick, "JOYSTICK_BUTTONS", from, anyEvent);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->state, VELNOR_STATE_ALERT);
}

// A new "SIMULATOR_SPEED" reaches a motion under way: a dome turn and a rotator turn of more than
// 25 s at factor 1 go on from where they are at factor 100, one way only, and end at their target
// within the wait's bound (which marks a hang, not a speed): only the new factor lets them. The
// dome's shutter, re-timed the same way, ends too.
TEST(SiteSimulators, ANewFactorSpeedsUpAMotionUnderWay)
{
    struct Case
    {
        const char *module, *device, *property, *item;
        double target; // from 0, increasing all the way
    };
    // Both targets are reached by increasing angles only: 170 is under half a turn, so the dome
    // goes forwards, and the rotator goes up to 350 because it takes no short cut.
    const Case cases[] = {{"velnor_dome_simulator", kDome, "DOME_HORIZONTAL_COORDINATES", "AZ", 170},
                          {"velnor_rotator_simulator", kRotator, "ROTATOR_POSITION", "POSITION", 350}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // Module and client live for one round only, so each device starts freshly loaded at 0,
        // which the checks below take as the starting point.
        LoadedModule module(c.module);
        BusClient bus;
        ASSERT_TRUE(setSpeed(bus, c.device, 1));
        ASSERT_TRUE(bus.connect(c.device, c.property));
        ASSERT_EQ(bus.current(c.device, c.property)->value(c.item), 0);
        const size_t from = bus.eventCount();
        bus.numbers(c.device, c.property, {{c.item, c.target}});
        // A value above 0 shows that the motion has really begun; otherwise the new factor could
        // arrive first and the turn would simply run fast from its start.
        ASSERT_TRUE(nextEvent(bus, c.device, c.property, from,
                              [&](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY && s.value(c.item) > 0; }));
        ASSERT_TRUE(setSpeed(bus, c.device, 100));
        // The count from before the turn is kept, so the history below spans both factors,
        // including the moment of the change.
        const auto done = nextEvent(bus, c.device, c.property, from, okEvent);
        ASSERT_TRUE(done);
        EXPECT_NEAR(done->value(c.item), c.target, 1e-9);
        double previous = 0;
        // A change of factor must carry on from the angle reached. Recomputing the motion from its
        // start could show up as a step back or an overshoot, which these two bounds catch.
        for (const Snapshot &s : bus.history(c.device, c.property, from)) {
            EXPECT_GE(s.value(c.item), previous - 1e-9) << "turned back";
            EXPECT_LE(s.value(c.item), c.target + 1e-9) << "beyond the target";
            previous = s.value(c.item);
        }
    }

    LoadedModule dome("velnor_dome_simulator");
    BusClient bus;
    ASSERT_TRUE(setSpeed(bus, kDome, 1));
    ASSERT_TRUE(bus.connect(kDome, "DOME_SHUTTER"));
    const size_t from = bus.eventCount();
    bus.switchOn(kDome, "DOME_SHUTTER", "OPEN");
    const auto opening = nextEvent(bus, kDome, "DOME_SHUTTER", from, anyEvent);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->state, VELNOR_STATE_BUSY);
    // Sent while the shutter is known to be busy, so it has to shorten a travel already being
    // timed.
    ASSERT_TRUE(setSpeed(bus, kDome, 100));
    const auto open = nextEvent(bus, kDome, "DOME_SHUTTER", from, okEvent);
    ASSERT_TRUE(open);
    EXPECT_TRUE(itemOn(*open, "OPEN"));
}

// Each moving simulator unloaded in the middle of a motion: every property goes, nothing runs on,
// and the module loads again.
TEST(SiteSimulators, UnloadedWhileMovingAndLoadedAgain)
{
    // One motion to interrupt. An empty item means that the motion is started by a switch and not
    // by a number.
    struct Case
    {
        const char *module, *device, *property, *item;
        double value;
        const char *preparation; // a switch to turn on first ("" none), as property/item
        const char *preparationItem;
    };
    // The mount has to be unparked before it can be moved, hence its preparation; the other two
    // can turn right after the connect.
    const Case cases[] = {
            {"velnor_mount_simulator", "Mount Simulator", "MOUNT_MOTION_DEC", "", 0, "MOUNT_PARK", "UNPARKED"},
            {"velnor_dome_simulator", kDome, "DOME_HORIZONTAL_COORDINATES", "AZ", 180, "", ""},
            {"velnor_rotator_simulator", kRotator, "ROTATOR_POSITION", "POSITION", 270, "", ""},
    };
    // The client outlives every module here, so that it can see the properties being removed on
    // unload.
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // The second round repeats everything after an unload in mid-motion, which shows that
        // nothing left behind keeps the module from loading or moving again.
        for (int round = 0; round < 2; ++round) {
            // Held in an optional so that the module can be unloaded at a chosen point inside the
            // round and not only at its end.
            std::optional<LoadedModule> module(std::in_place, c.module);
            ASSERT_EQ(module->result(), VELNOR_OK);
            ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, "CONNECTION"); }));
            ASSERT_TRUE(bus.connect(c.device, c.property));
            if (*c.preparation) {
                const size_t from = bus.eventCount();
                bus.switchOn(c.device, c.preparation, c.preparationItem);
                ASSERT_TRUE(nextEvent(bus, c.device, c.preparation, from, okEvent));
            }
            const size_t from = bus.eventCount();
            if (*c.item)
                bus.numbers(c.device, c.property, {{c.item, c.value}});
            else
                bus.switchOn(c.device, c.property, "NORTH");
            // Busy must be seen first, or the unload might happen before the motion had started.
            ASSERT_TRUE(nextEvent(bus, c.device, c.property, from,
                                  [](const Snapshot &s) { return s.state == VELNOR_STATE_BUSY; }));
            // Destroys the loaded module while the motion is still running.
            module.reset();
            // Only the removal of INFO is waited for. The check after it looks once, so the moving
            // property has to be gone by the time INFO is.
            EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(c.device, "INFO"); }));
            EXPECT_FALSE(bus.has(c.device, c.property));
        }
    }
}

// Every accepted write is answered with an update of its property, also one that changes
// nothing, so a client waiting on the answer never hangs.
TEST(SiteSimulators, EveryWriteIsAnsweredEvenWhenNothingChanges)
{
    // Chooses the bus call for a row and which columns count: Number uses the number, Text the
    // text, while On and Off need just the item.
    enum Kind { Number, On, Off, Text };
    struct Case
    {
        const char *device, *property;
        Kind kind;
        const char *item;
        double number;
        const char *text;
    };
    constexpr const char *kMountName = "Mount Simulator";
    // The rows run in order on the same connected devices, so each one meets the state left by
    // those before it. Most values repeat what a device already holds, such as a factor of 1; a
    // row that starts a motion could get later rows refused.
    const Case cases[] = {
            {kMountName, "MOUNT_ON_COORDINATES_SET", On, "TRACK", 0, ""},
            {kMountName, "MOUNT_TRACKING", On, "OFF", 0, ""},
            {kMountName, "MOUNT_TRACK_RATE", On, "SIDEREAL", 0, ""},
            {kMountName, "MOUNT_SLEW_RATE", On, "CENTERING", 0, ""},
            {kMountName, "MOUNT_CUSTOM_TRACK_RATE", Number, "DEC", 0, ""},
            {kMountName, "MOUNT_PARK", On, "PARKED", 0, ""},
            {kMountName, "MOUNT_HOME", Off, "HOME", 0, ""},
            {kMountName, "MOUNT_MOTION_RA", Off, "WEST", 0, ""},
            {kMountName, "MOUNT_MOTION_DEC", Off, "SOUTH", 0, ""},
            {kMountName, "MOUNT_ABORT_MOTION", On, "ABORT_MOTION", 0, ""},
            {kMountName, "GEOGRAPHIC_COORDINATES", Number, "ELEVATION", 200, ""},
            {kMountName, "TIME_UTC", Text, "OFFSET", 0, "0"},
            {kMountName, "SIMULATOR_ERRORS", Number, "RA_ERROR", 10, ""},
            {kMountName, "SIMULATOR_SPEED", Number, "FACTOR", 1, ""},
            {kMountName, "SIMULATOR_EPOCH", On, "JNOW", 0, ""},
            {kDome, "DOME_PARK", On, "UNPARKED", 0, ""},
            {kDome, "DOME_ABORT_MOTION", On, "ABORT", 0, ""},
            {kDome, "GEOGRAPHIC_COORDINATES", Number, "LATITUDE", 48.2, ""},
            {kDome, "TIME_UTC", Text, "OFFSET", 0, "0"},
            {kDome, "SIMULATOR_SPEED", Number, "FACTOR", 1, ""},
            {kGps, "SIMULATOR_FIX", On, "3D", 0, ""},
            {kGps, "SIMULATOR_SITE", Number, "ELEVATION", 120, ""},
            {kRotator, "SIMULATOR_READ_ONLY", On, "OFF", 0, ""},
            {kRotator, "ROTATOR_ABORT_MOTION", On, "ABORT", 0, ""},
            {kRotator, "SIMULATOR_SPEED", Number, "FACTOR", 1, ""},
            {kJoystick, "JOYSTICK_AXES", Number, "X", 0, ""},
            {kJoystick, "JOYSTICK_BUTTONS", Off, "BUTTON_2", 0, ""},
    };
    LoadedModule mount("velnor_mount_simulator");
    LoadedModule dome("velnor_dome_simulator");
    LoadedModule gps("velnor_gps_simulator");
    LoadedModule rotator("velnor_rotator_simulator");
    LoadedModule joystick("velnor_joystick_simulator");
    BusClient bus;
    // All five devices are connected before the first write, as the properties in the table must
    // exist by then; each row checks that again for its own.
    for (const char *device : {kMountName, kDome, kGps, kRotator, kJoystick})
        ASSERT_TRUE(bus.connect(device, "INFO")) << device;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.property);
        ASSERT_TRUE(bus.has(c.device, c.property));
        const size_t from = bus.eventCount();
        switch (c.kind) {
        case Number: bus.numbers(c.device, c.property, {{c.item, c.number}}); break;
        case On: bus.switchOn(c.device, c.property, c.item); break;
        case Off: bus.switchOff(c.device, c.property, c.item); break;
        case Text: bus.text(c.device, c.property, c.item, c.text); break;
        }
        // Any first event counts as the answer, busy as well as ok, since some of these writes may
        // take time. Only an alert, a refusal, fails the row, and its message is then printed.
        const auto answer = nextEvent(bus, c.device, c.property, from, anyEvent);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->state, VELNOR_STATE_ALERT) << answer->message;
    }
}

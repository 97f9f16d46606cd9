// Debian's INDI simulators under Debian's indiserver on a free loopback port, joined with
// velnor_connect_server ("X @ 127.0.0.1:port"), driven through the agents' INDI role devices and
// mirrors on a BusView of a strand: the wheel to slot 3, the focuser to 30000, a 500 ms west guide
// pulse on the telescope, the light panel switched on and dimmed to 128, the weather station's
// temperature read, and the focuser mirrored and moved by steps, each through our names only. The
// drivers keep their settings in a HOME of the test's own.
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/roles/AuxDevice.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include "tests/modules/agents/roles/IndiSimulators.h"
#include "tests/modules/agents/roles/ScriptedIndiPeer.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velnor::agents;
using simtest::BusClient;
using simtest::Snapshot;

namespace {

// Every simulator this test drives, with the name its driver gives its device.
const std::vector<std::pair<std::string, std::string>> kDrivers{
        {"indi_simulator_wheel", "Filter Simulator"},        {"indi_simulator_focus", "Focuser Simulator"},
        {"indi_simulator_telescope", "Telescope Simulator"}, {"indi_simulator_lightpanel", "Light Panel Simulator"},
        {"indi_simulator_weather", "Weather Simulator"},
};

// One indiserver with every simulator for the whole suite, joined by the bus of this process.
class IndiRoleDevices : public inditest::SimulatorSuite
{
protected:
    IndiRoleDevices()
        : SimulatorSuite("indi role devices", "Indi Test Agent")
    {}
    static void SetUpTestSuite() { start(kDrivers, "indi"); }
};

struct StateEvent
{
    velnor_property_state state;
    double value;
    std::string message;
};

// Whether `events` hold a BUSY and, after it, `done` with `value`.
bool busyThenOk(const std::vector<StateEvent> &events, double value)
{
    bool busy = false;
    for (const StateEvent &e : events) {
        busy = busy || e.state == VELNOR_STATE_BUSY;
        if (busy && e.state == VELNOR_STATE_OK && e.value == value)
            return true;
    }
    return false;
}

std::string describe(const std::vector<StateEvent> &events)
{
    std::string text;
    for (const StateEvent &e : events)
        text += std::to_string(int(e.state)) + ":" + std::to_string(e.value) +
                (e.message.empty() ? "" : " " + e.message) + "; ";
    return text;
}

TEST_F(IndiRoleDevices, WheelMovesToSlotThreeBusyThenOk)
{
    const std::string name = remote("Filter Simulator");
    ASSERT_TRUE(defines(name, "FILTER_SLOT"));
    ASSERT_TRUE(defines(name, "FILTER_NAME")); // the driver names its slots after defining the slot
    std::unique_ptr<WheelDevice> wheel;
    std::vector<StateEvent> events;
    std::vector<std::string> names;
    strand_->sync([&] {
        wheel = makeIndiWheel(*bus_, name);
        names = wheel->slotNames();
        wheel->onSlot = [&](velnor_property_state state, int slot) {
            events.push_back({state, double(slot), {}});
        };
        wheel->moveTo(wheel->slot() == 3 ? 2 : 3); // from elsewhere, so the move is seen
    });
    ASSERT_TRUE(waitOnStrand([&] { return !events.empty() && events.back().state == VELNOR_STATE_OK; }))
            << describe(events);
    strand_->sync([&] {
        events.clear();
        wheel->moveTo(3);
    });
    EXPECT_TRUE(waitOnStrand([&] { return busyThenOk(events, 3); })) << describe(events);
    strand_->sync([&] {
        EXPECT_EQ(wheel->slot(), 3);
        wheel.reset();
    });
    EXPECT_GE(names.size(), 5u); // the simulator's slots, named
}

TEST_F(IndiRoleDevices, FocuserReachesAnAbsolutePositionAndCannotAbort)
{
    const std::string name = remote("Focuser Simulator");
    ASSERT_TRUE(defines(name, "ABS_FOCUS_POSITION"));
    std::unique_ptr<FocuserDevice> focuser;
    std::vector<StateEvent> events;
    strand_->sync([&] {
        focuser = makeIndiFocuser(*bus_, name);
        focuser->onPosition = [&](velnor_property_state state, double position) {
            events.push_back({state, position, {}});
        };
        EXPECT_FALSE(focuser->canAbort()); // Debian's simulator defines no FOCUS_ABORT_MOTION
        EXPECT_GE(focuser->maxPosition(), 30000);
        EXPECT_EQ(focuser->minPosition(), 0);
        focuser->abort(); // does nothing, sends nothing
        focuser->moveTo(30000);
    });
    EXPECT_TRUE(waitOnStrand([&] {
        return !events.empty() && events.back().state == VELNOR_STATE_OK && events.back().value == 30000;
    })) << describe(events);
    strand_->sync([&] {
        EXPECT_EQ(focuser->position(), 30000);
        focuser.reset();
    });
    const Snapshot *device = sims_->client->current(name, "ABS_FOCUS_POSITION");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->value("FOCUS_ABSOLUTE_POSITION"), 30000);
}

TEST_F(IndiRoleDevices, GuidePulseWestIsBusyThenDoneOnIdle)
{
    const std::string name = remote("Telescope Simulator");
    std::unique_ptr<GuidePortDevice> port;
    std::vector<StateEvent> events;
    strand_->sync([&] {
        port = makeIndiGuidePort(*bus_, name);
        port->onPulse = [&](bool ra, velnor_property_state state, double ms, const std::string &message) {
            if (ra)
                events.push_back({state, ms, message});
        };
    });
    ASSERT_TRUE(waitOnStrand([&] { return port->ready(); }));
    const size_t from = sims_->client->eventCount();
    strand_->sync([&] { port->pulseRa(-500); });
    // BUSY with the west pulse, then done: the simulator ends it IDLE, which reads OK.
    EXPECT_TRUE(waitOnStrand([&] {
        bool busy = false;
        for (const StateEvent &e : events) {
            busy = busy || (e.state == VELNOR_STATE_BUSY && e.value == -500);
            if (busy && e.state == VELNOR_STATE_OK)
                return true;
        }
        return false;
    })) << describe(events);
    // The driver got only the pulsing direction non-zero.
    bool westOnly = false;
    for (const Snapshot &s : sims_->client->history(name, "TELESCOPE_TIMED_GUIDE_WE", from))
        if (s.state == VELNOR_STATE_BUSY)
            westOnly = s.value("TIMED_GUIDE_W") == 500 && s.value("TIMED_GUIDE_E") == 0;
    EXPECT_TRUE(westOnly);

    // A pulse beyond the driver's range: ALERT with the driver's reason.
    strand_->sync([&] {
        events.clear();
        port->onPulse = [&](bool ra, velnor_property_state state, double ms, const std::string &message) {
            if (!ra)
                events.push_back({state, ms, message});
        };
        port->pulseDec(1e6);
    });
    EXPECT_TRUE(waitOnStrand([&] {
        return !events.empty() && events.back().state == VELNOR_STATE_ALERT && !events.back().message.empty() &&
               events.back().message.rfind("[", 0) != 0;
    })) << describe(events);
    strand_->sync([&] { port.reset(); });
}

// Mirrors under the agent's device: an auxiliary slot's (the device's AuxDevice) and the imager's
// focuser.
class IndiMirrors : public IndiRoleDevices
{
protected:
    void SetUp() override
    {
        IndiRoleDevices::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device_ = std::make_unique<AgentDevice>(*strand_, kAgent, "1.0");
        strand_->sync([&] { ASSERT_EQ(device_->attach(), VELNOR_OK); });
    }
    void onStrandTearDown() override { mirrors_.clear(); }
    void TearDown() override
    {
        IndiRoleDevices::TearDown();
        if (device_)
            device_->detach();
        device_.reset();
    }

    // Mirrors `device` in slot `slot` through its AuxDevice; false when it has none.
    bool mirror(int slot, const std::string &device, const std::string &waitFor)
    {
        if (!defines(device, waitFor))
            return false;
        bool made = false;
        strand_->sync([&] {
            const std::shared_ptr<AuxDevice> aux = makeAuxDevice(*bus_->device(device));
            if (!aux)
                return;
            auto m = std::make_unique<Mirror>(*bus_, *device_,
                                              MirrorOptions{{}, "AUX_" + std::to_string(slot) + "_", {}, {}, aux});
            m->setDevice(device);
            mirrors_.push_back(std::move(m));
            made = true;
        });
        return made;
    }

    // Mirrors the focuser `device` in our names, as the imager does.
    void mirrorFocuser(const std::string &device)
    {
        strand_->sync([&] {
            auto m = std::make_unique<Mirror>(
                    *bus_, *device_,
                    MirrorOptions{
                            {},
                            {},
                            {},
                            {},
                            makeIndiTranslator(*bus_, device, velnor::indi::roleBit(velnor::indi::Role::Focuser))});
            m->setDevice(device);
            mirrors_.push_back(std::move(m));
        });
    }

    static constexpr const char *kAgent = "Indi Test Agent";
    std::unique_ptr<AgentDevice> device_;
    std::vector<std::unique_ptr<Mirror>> mirrors_;
};

TEST_F(IndiMirrors, LightPanelOnAtIntensity128)
{
    const std::string name = remote("Light Panel Simulator");
    ASSERT_TRUE(mirror(1, name, "FLAT_LIGHT_INTENSITY"));
    ASSERT_TRUE(sims_->client->waitFor([](const BusClient &b) {
        return b.has(kAgent, "AUX_1_AUX_LIGHT_SWITCH") && b.has(kAgent, "AUX_1_AUX_LIGHT_INTENSITY");
    }));
    // Nothing but the light box's rows is offered.
    for (const char *never : {"AUX_1_CONNECTION", "AUX_1_FLAT_LIGHT_CONTROL", "AUX_1_DEBUG", "AUX_1_DRIVER_INFO"})
        EXPECT_FALSE(sims_->client->has(kAgent, never)) << never;

    sims_->client->switchOn(kAgent, "AUX_1_AUX_LIGHT_SWITCH", "ON");
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *theirs = b.current(name, "FLAT_LIGHT_CONTROL");
        const Snapshot *ours = b.current(kAgent, "AUX_1_AUX_LIGHT_SWITCH");
        return theirs && ours && theirs->switches.at("FLAT_LIGHT_ON") && ours->switches.at("ON") &&
               !ours->switches.at("OFF") && ours->state == VELNOR_STATE_OK;
    }));
    sims_->client->numbers(kAgent, "AUX_1_AUX_LIGHT_INTENSITY", {{"LIGHT_INTENSITY", 128}});
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *theirs = b.current(name, "FLAT_LIGHT_INTENSITY");
        const Snapshot *ours = b.current(kAgent, "AUX_1_AUX_LIGHT_INTENSITY");
        return theirs && ours && theirs->value("FLAT_LIGHT_INTENSITY_VALUE") == 128 &&
               ours->value("LIGHT_INTENSITY") == 128 && ours->state == VELNOR_STATE_OK;
    }));
    const Snapshot *intensity = sims_->client->current(kAgent, "AUX_1_AUX_LIGHT_INTENSITY");
    ASSERT_NE(intensity, nullptr);
    EXPECT_EQ(intensity->ranges.at("LIGHT_INTENSITY").max, 255);
    EXPECT_EQ(intensity->ranges.at("LIGHT_INTENSITY").step, 1);
    sims_->client->switchOn(kAgent, "AUX_1_AUX_LIGHT_SWITCH", "OFF");
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *theirs = b.current(name, "FLAT_LIGHT_CONTROL");
        return theirs && theirs->switches.at("FLAT_LIGHT_OFF");
    }));
}

TEST_F(IndiMirrors, WeatherTemperatureReadsInOurNames)
{
    const std::string name = remote("Weather Simulator");
    ASSERT_TRUE(mirror(2, name, "WEATHER_PARAMETERS"));
    ASSERT_TRUE(sims_->client->waitFor([](const BusClient &b) { return b.has(kAgent, "AUX_2_AUX_WEATHER"); }));
    const Snapshot theirs = *sims_->client->current(name, "WEATHER_PARAMETERS");
    const Snapshot ours = *sims_->client->current(kAgent, "AUX_2_AUX_WEATHER");
    ASSERT_TRUE(ours.values.count("TEMPERATURE"));
    EXPECT_EQ(ours.labels.at("TEMPERATURE"), theirs.labels.at("WEATHER_TEMPERATURE"));
    EXPECT_EQ(ours.perm, VELNOR_PERM_RO);
    EXPECT_EQ(ours.values.size(), theirs.values.size());
    // The value follows the device's: both are the same reading at the time of the last update.
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *t = b.current(name, "WEATHER_PARAMETERS");
        const Snapshot *o = b.current(kAgent, "AUX_2_AUX_WEATHER");
        return t && o && t->value("WEATHER_TEMPERATURE") == o->value("TEMPERATURE") && t->state == o->state;
    }));
}

// The imager's way of mirroring a focuser: our "FOCUSER_*" names through the focuser's
// translator; a relative move is the direction, then the steps, in one queue.
TEST_F(IndiMirrors, FocuserMirroredInOurNamesMovesRelatively)
{
    const std::string name = remote("Focuser Simulator");
    ASSERT_TRUE(defines(name, "REL_FOCUS_POSITION"));
    strand_->sync([&] {
        auto m = std::make_unique<Mirror>(
                *bus_, *device_,
                MirrorOptions{{},
                              {},
                              {},
                              {},
                              makeIndiTranslator(*bus_, name, velnor::indi::roleBit(velnor::indi::Role::Focuser))});
        m->setDevice(name);
        mirrors_.push_back(std::move(m));
    });
    // The driver's maximum (the position's range follows "FOCUS_MAX" as it arrives), its temperature
    // read-only, and no abort: the simulator has none.
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *ours = b.current(kAgent, "FOCUSER_POSITION");
        const Snapshot *max = b.current(name, "FOCUS_MAX");
        return ours && max && b.has(kAgent, "FOCUSER_STEPS") && b.has(kAgent, "FOCUSER_DIRECTION") &&
               b.has(kAgent, "FOCUSER_TEMPERATURE") && ours->ranges.count("POSITION") &&
               ours->ranges.at("POSITION").max == max->value("FOCUS_MAX_VALUE");
    }));
    ASSERT_TRUE(sims_->client->has(kAgent, "FOCUSER_POSITION"));
    const Snapshot position = *sims_->client->current(kAgent, "FOCUSER_POSITION");
    EXPECT_EQ(position.ranges.at("POSITION").step, 1);
    EXPECT_FALSE(sims_->client->has(kAgent, "FOCUSER_ABORT_MOTION"));
    for (const char *never : {"Mode", "Presets", "DELAY", "FWHM", "POLLING_PERIOD", "FOCUS_MAX", "CONNECTION"})
        EXPECT_FALSE(sims_->client->has(kAgent, never)) << never;
    ASSERT_TRUE(sims_->client->has(kAgent, "FOCUSER_TEMPERATURE"));
    EXPECT_EQ(sims_->client->current(kAgent, "FOCUSER_TEMPERATURE")->perm, VELNOR_PERM_RO);

    const double start = position.value("POSITION");
    const bool outward = start + 1000 <= position.ranges.at("POSITION").max;
    const double expected = start + (outward ? 1000 : -1000);
    sims_->client->switchOn(kAgent, "FOCUSER_DIRECTION", outward ? "MOVE_OUTWARD" : "MOVE_INWARD");
    sims_->client->numbers(kAgent, "FOCUSER_STEPS", {{"STEPS", 1000}});
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *theirs = b.current(name, "ABS_FOCUS_POSITION");
        const Snapshot *ours = b.current(kAgent, "FOCUSER_POSITION");
        const Snapshot *steps = b.current(kAgent, "FOCUSER_STEPS");
        return theirs && ours && steps && theirs->value("FOCUS_ABSOLUTE_POSITION") == expected &&
               ours->value("POSITION") == expected && steps->state == VELNOR_STATE_OK;
    })) << "from "
        << start;
    const Snapshot *direction = sims_->client->current(name, "FOCUS_MOTION");
    ASSERT_NE(direction, nullptr);
    EXPECT_TRUE(direction->switches.at(outward ? "FOCUS_OUTWARD" : "FOCUS_INWARD"));
}

// "FOCUSER_BACKLASH" is the driver's value with its switch: on with a value, off with none (the driver takes
// the value only while the switch is on: Debian's simulator answers a value while off with IDLE and keeps its old
// one).
TEST_F(IndiMirrors, FocuserBacklashSwitchesWithItsValue)
{
    const std::string name = remote("Focuser Simulator");
    ASSERT_TRUE(defines(name, "FOCUS_BACKLASH_TOGGLE"));
    ASSERT_TRUE(defines(name, "FOCUS_BACKLASH_STEPS"));
    mirrorFocuser(name);
    ASSERT_TRUE(sims_->client->waitFor([&](const BusClient &b) { return b.has(kAgent, "FOCUSER_BACKLASH"); }));
    const struct
    {
        double backlash;
        const char *toggle;
    } cases[] = {{50, "INDI_ENABLED"}, {120, "INDI_ENABLED"}, {0, "INDI_DISABLED"}, {30, "INDI_ENABLED"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.backlash);
        const size_t from = sims_->client->eventCount();
        sims_->client->numbers(kAgent, "FOCUSER_BACKLASH", {{"BACKLASH", k.backlash}});
        EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
            const Snapshot *toggle = b.current(name, "FOCUS_BACKLASH_TOGGLE");
            const Snapshot *theirs = b.current(name, "FOCUS_BACKLASH_STEPS");
            const Snapshot *ours = b.current(kAgent, "FOCUSER_BACKLASH");
            return toggle && theirs && ours && toggle->switches.at(k.toggle) &&
                   theirs->value("FOCUS_BACKLASH_VALUE") == k.backlash && ours->value("BACKLASH") == k.backlash &&
                   ours->state == VELNOR_STATE_OK && ours->seq > from;
        }));
    }
}

// INDI focusers have no move "until stopped" (our 65535 steps): refused with the reason, nothing sent.
TEST_F(IndiMirrors, FocuserStepsUntilStoppedAreRefused)
{
    const std::string name = remote("Focuser Simulator");
    ASSERT_TRUE(defines(name, "REL_FOCUS_POSITION"));
    mirrorFocuser(name);
    ASSERT_TRUE(sims_->client->waitFor([&](const BusClient &b) { return b.has(kAgent, "FOCUSER_STEPS"); }));
    const size_t from = sims_->client->eventCount();
    sims_->client->numbers(kAgent, "FOCUSER_STEPS", {{"STEPS", 65535}});
    ASSERT_TRUE(sims_->client->waitForState(kAgent, "FOCUSER_STEPS", VELNOR_STATE_ALERT, from));
    const Snapshot *ours = sims_->client->current(kAgent, "FOCUSER_STEPS");
    ASSERT_NE(ours, nullptr);
    EXPECT_NE(ours->message.find("cannot move until stopped"), std::string::npos) << ours->message;
    EXPECT_TRUE(sims_->client->history(name, "REL_FOCUS_POSITION", from).empty());
}

// A focuser that moves only for a time ("FOCUS_TIMER", no position of either kind; a scripted peer, as Debian has
// no such simulator): our steps are its milliseconds, labelled so, written after the direction; no move "until
// stopped".
TEST_F(IndiMirrors, TimerOnlyFocuserMovesForTheStepsInMilliseconds)
{
    inditest::ScriptedIndiPeer peer;
    ASSERT_TRUE(peer.join());
    const std::string device = "Timer Focuser";
    ASSERT_TRUE(peer.send(
            inditest::ScriptedIndiPeer::driverDefinitions(device, 8) +
            inditest::ScriptedIndiPeer::defineFocusMotion(device) +
            inditest::ScriptedIndiPeer::defineNumber(device, "FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, 0, 60000)));
    const std::string name = peer.remote(device);
    ASSERT_TRUE(defines(name, "FOCUS_TIMER"));
    mirrorFocuser(name);
    ASSERT_TRUE(sims_->client->waitFor(
            [&](const BusClient &b) { return b.has(kAgent, "FOCUSER_STEPS") && b.has(kAgent, "FOCUSER_DIRECTION"); }));
    const Snapshot steps = *sims_->client->current(kAgent, "FOCUSER_STEPS");
    EXPECT_NE(steps.labels.at("STEPS").find("(ms)"), std::string::npos) << steps.labels.at("STEPS");
    EXPECT_FALSE(sims_->client->has(kAgent, "FOCUSER_POSITION"));

    sims_->client->switchOn(kAgent, "FOCUSER_DIRECTION", "MOVE_OUTWARD");
    sims_->client->numbers(kAgent, "FOCUSER_STEPS", {{"STEPS", 750}});
    ASSERT_TRUE(peer.readUntil("FOCUS_OUTWARD"));
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    EXPECT_NE(peer.lastRead().find("FOCUS_TIMER_VALUE"), std::string::npos) << peer.lastRead();
    EXPECT_NE(peer.lastRead().find("750"), std::string::npos) << peer.lastRead();
    ASSERT_TRUE(peer.send(inditest::ScriptedIndiPeer::setNumber(device, "FOCUS_TIMER", "FOCUS_TIMER_VALUE", 0, "Ok")));
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *ours = b.current(kAgent, "FOCUSER_STEPS");
        return ours && ours->state == VELNOR_STATE_OK;
    }));

    const size_t from = sims_->client->eventCount();
    sims_->client->numbers(kAgent, "FOCUSER_STEPS", {{"STEPS", 65535}});
    ASSERT_TRUE(sims_->client->waitForState(kAgent, "FOCUSER_STEPS", VELNOR_STATE_ALERT, from));
    EXPECT_EQ(peer.pending().find("FOCUS_TIMER"), std::string::npos);
}

// A focuser with an absolute position alone (a scripted peer; Debian's simulator has every kind of
// move): our steps are a move to the position plus or minus them, within its range, in the direction
// chosen on the agent, which sends the driver nothing. Its maximum, defined after the position, still
// reaches the mirror.
TEST_F(IndiMirrors, AbsoluteOnlyFocuserMovesByStepsWithinItsRange)
{
    using Peer = inditest::ScriptedIndiPeer;
    Peer peer;
    ASSERT_TRUE(peer.join());
    const std::string device = "Absolute Focuser";
    ASSERT_TRUE(
            peer.send(Peer::driverDefinitions(device, 8) +
                      Peer::defineNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 20000, 0, 100000)));
    const std::string name = peer.remote(device);
    ASSERT_TRUE(defines(name, "ABS_FOCUS_POSITION"));
    mirrorFocuser(name);
    ASSERT_TRUE(sims_->client->waitFor(
            [&](const BusClient &b) { return b.has(kAgent, "FOCUSER_STEPS") && b.has(kAgent, "FOCUSER_DIRECTION"); }));
    ASSERT_TRUE(peer.send(Peer::defineNumber(device, "FOCUS_MAX", "FOCUS_MAX_VALUE", 30000, 1000, 100000)));
    ASSERT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *position = b.current(kAgent, "FOCUSER_POSITION");
        const Snapshot *steps = b.current(kAgent, "FOCUSER_STEPS");
        return position && position->ranges.at("POSITION").max == 30000 && steps &&
               steps->ranges.at("STEPS").max == 30000;
    }));

    struct Move
    {
        const char *direction;
        double steps;
        double sent; // the absolute position the driver is asked for
    };
    const Move moves[] = {{"MOVE_OUTWARD", 1500, 21500},
                          {"MOVE_INWARD", 500, 21000},
                          {"MOVE_INWARD", 40000, 0},
                          {"MOVE_OUTWARD", 40000, 30000}};
    for (const Move &move : moves) {
        SCOPED_TRACE(std::string(move.direction) + " " + std::to_string(move.steps));
        sims_->client->switchOn(kAgent, "FOCUSER_DIRECTION", move.direction);
        ASSERT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
            const Snapshot *direction = b.current(kAgent, "FOCUSER_DIRECTION");
            return direction && direction->state == VELNOR_STATE_OK && direction->switches.at(move.direction);
        }));
        const size_t from = sims_->client->eventCount();
        sims_->client->numbers(kAgent, "FOCUSER_STEPS", {{"STEPS", move.steps}});
        ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
        EXPECT_EQ(peer.lastRead().find("FOCUS_MOTION"), std::string::npos) << peer.lastRead();
        const std::string sent = peer.lastRead().substr(peer.lastRead().rfind("<newNumberVector"));
        EXPECT_NE(sent.find("ABS_FOCUS_POSITION"), std::string::npos) << sent;
        EXPECT_DOUBLE_EQ(std::stod(sent.substr(sent.find('>', sent.find("<oneNumber")) + 1)), move.sent) << sent;
        ASSERT_TRUE(
                peer.send(Peer::setNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", move.sent, "Busy") +
                          Peer::setNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", move.sent, "Ok")));
        ASSERT_TRUE(sims_->client->waitForState(kAgent, "FOCUSER_STEPS", VELNOR_STATE_OK, from));
        EXPECT_EQ(sims_->client->current(kAgent, "FOCUSER_STEPS")->value("STEPS"), move.steps);
        EXPECT_EQ(sims_->client->current(kAgent, "FOCUSER_POSITION")->value("POSITION"), move.sent);
    }
}

} // namespace

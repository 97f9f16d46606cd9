#pragma once

// What the guider agent's tests share: a recorder of every event of the agent, the guide port and the
// cameras in one order (so that a pulse can be placed between two statistics updates), writes as a client
// sends them, and a fixture that loads the simulators and the agent's module with a fresh data folder.

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace guider_test {

namespace contract = velnor::contract;

inline const std::string agent = "Guider Agent";
inline const std::string guideCamera = "Guide Camera Simulator";
inline const std::string guidePort = "Guide Port Simulator";

using bustest::Event;
using bustest::Recorder;

inline double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline velnor_result writeSwitch(bustest::TestClient &c, const std::string &device, const char *property,
                                 const char *item, bool on = true)
{
    const char *items[] = {item};
    const bool values[] = {on};
    return velnor_change_switch_property(c.record(), device.c_str(), property, 1, items, values);
}

inline velnor_result writeNumbers(bustest::TestClient &c, const std::string &device, const char *property,
                                  const std::vector<std::pair<const char *, double>> &values)
{
    std::vector<const char *> items;
    std::vector<double> numbers;
    for (const auto &[item, number] : values) {
        items.push_back(item);
        numbers.push_back(number);
    }
    return velnor_change_number_property(c.record(), device.c_str(), property, int(items.size()), items.data(),
                                         numbers.data());
}

// A pulse the port started: a BUSY update of "GUIDER_GUIDE_RA" or "GUIDER_GUIDE_DEC" with its length, signed
// + east / north.
struct Pulse
{
    bool ra = true;
    double ms = 0;
    double time = 0;
    size_t index = 0; // in the recorder's events
};

inline std::vector<Pulse> pulsesIn(const std::vector<Event> &events, size_t from = 0)
{
    std::vector<Pulse> pulses;
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device != guidePort || e.kind != "update" || e.state != VELNOR_STATE_BUSY)
            continue;
        if (e.name == "GUIDER_GUIDE_RA")
            pulses.push_back({true, e.number("EAST") - e.number("WEST"), e.time, i});
        else if (e.name == "GUIDER_GUIDE_DEC")
            pulses.push_back({false, e.number("NORTH") - e.number("SOUTH"), e.time, i});
    }
    return pulses;
}

// A new pulse on an axis while the port still ran one (BUSY again before its OK or ALERT): the index of the
// first such update, or -1.
inline long overlappingPulse(const std::vector<Event> &events, size_t from = 0)
{
    bool busy[2] = {false, false};
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device != guidePort)
            continue;
        const int axis = e.name == "GUIDER_GUIDE_RA" ? 0 : e.name == "GUIDER_GUIDE_DEC" ? 1 : -1;
        if (axis < 0)
            continue;
        // A port whose property goes (its module unloaded) or comes anew has no pulse running: a
        // pulse the old port began while its module was being reloaded never ends with a report.
        if (e.kind == "delete" || e.kind == "define") {
            busy[axis] = false;
            continue;
        }
        if (e.kind != "update")
            continue;
        if (e.state == VELNOR_STATE_BUSY) {
            if (busy[axis])
                return long(i);
            busy[axis] = true;
        } else {
            busy[axis] = false;
        }
    }
    return -1;
}

// What the fixtures share: a recorder of the agent's events and its devices', the agent's module, and the steps
// of a run as a client takes them.
class GuiderClientTest : public ::testing::Test
{
protected:
    void loadAgent()
    {
        ASSERT_EQ(velnor_load_driver("velnor_agent_guider", true, &module), VELNOR_OK);
        ASSERT_GE(r->waitFor(0, agent, "define", contract::kGuiderSelection), 0);
    }
    // Waits until the agent lists `device` in `list` (in a definition from `from` on).
    bool listed(const char *list, const std::string &device, size_t from = 0)
    {
        return r->waitFor(from, [&](const Event &e) {
            return e.device == agent && e.kind == "define" && e.name == list &&
                   std::find(e.items.begin(), e.items.end(), device) != e.items.end();
        }) >= 0;
    }
    // Writes settings of the agent and waits for their answer.
    void settings(const std::vector<std::pair<const char *, double>> &values)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, agent, contract::kGuiderSettings, values), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, agent, "update", contract::kGuiderSettings), 0);
    }
    // Starts a process; returns the index of the first event after the write.
    size_t start(const char *process)
    {
        const size_t from = r->mark();
        EXPECT_EQ(writeSwitch(r->client, agent, contract::kStartProcess, process), VELNOR_OK);
        return from;
    }
    // The run's end after `from`: its first "AGENT_START_PROCESS" update that is not BUSY (OK, IDLE for a
    // calibration stopped, ALERT).
    Event runEnd(size_t from, std::chrono::milliseconds limit = std::chrono::minutes(3))
    {
        const long i = r->waitFor(
                from,
                [](const Event &e) {
                    return e.device == agent && e.kind == "update" && e.name == contract::kStartProcess &&
                           e.state != VELNOR_STATE_BUSY;
                },
                limit);
        EXPECT_GE(i, 0) << "the run did not end";
        return i >= 0 ? r->all()[size_t(i)] : Event{};
    }
    Event event(long index) { return index >= 0 ? r->all()[size_t(index)] : Event{}; }

    std::string base;
    std::unique_ptr<Recorder> r;
    velnor_driver_entry *module = nullptr;
};

// The fixture: a fresh data folder, the camera simulator rig loaded (its devices on the bus) with a quiet
// mount unless a test sets otherwise, and the agent's module loaded with the guide camera and port chosen.
class GuiderAgentTest : public GuiderClientTest
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("guider_agent_") + info->name();
        for (char &ch : name)
            if (ch == '/')
                ch = '_';
        base = bustest::scratchFolder(name);
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        bustest::startLibrary();
        ASSERT_EQ(velnor_load_driver("velnor_ccd_simulator", true, &rig), VELNOR_OK);
        r = std::make_unique<Recorder>("guider test client", std::set<std::string>{agent, guideCamera, guidePort,
                                                                                   "Camera Simulator", "Imager Agent"});
        ASSERT_EQ(r->client.attach(), VELNOR_OK);
        // Connected here, so that the simulation's settings can be written before the agent starts.
        for (const std::string &device : {guidePort, guideCamera}) {
            ASSERT_GE(r->waitFor(0, device, "define", "CONNECTION"), 0);
            ASSERT_EQ(writeSwitch(r->client, device, "CONNECTION", "CONNECTED"), VELNOR_OK);
        }
        ASSERT_GE(r->waitFor(0, guidePort, "define", "SIMULATOR_MOUNT"), 0);
        ASSERT_GE(r->waitFor(0, guideCamera, "define", "SIMULATOR_SKY"), 0);
    }
    void TearDown() override
    {
        unloadAgent();
        r.reset();
        if (rig)
            velnor_remove_driver(rig);
        rig = nullptr;
        unsetenv("VELNOR_CACHE_BASE");
    }

    // The mount model: periodic error, drift and jitter ("SIMULATOR_MOUNT" of the port).
    void setMount(double peArcsec, double pePeriod, double driftRa, double driftDec, double jitter,
                  double decBacklashMs = 0)
    {
        std::vector<std::pair<const char *, double>> values = {{"PE_AMPLITUDE", peArcsec},
                                                               {"PE_PERIOD", pePeriod},
                                                               {"DRIFT_RA", driftRa},
                                                               {"DRIFT_DEC", driftDec},
                                                               {"JITTER", jitter}};
        if (decBacklashMs >= 0)
            values.push_back({"DEC_BACKLASH", decBacklashMs});
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "SIMULATOR_MOUNT", values), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "SIMULATOR_MOUNT"), 0);
    }
    void setQuietMount() { setMount(0, 480, 0, 0, 0); }

    void unloadAgent()
    {
        if (module)
            velnor_remove_driver(module);
        module = nullptr;
    }
    // Loads the agent and chooses the guide camera and, unless told not to, the port.
    void startAgent(bool choosePort = true)
    {
        loadAgent();
        ASSERT_TRUE(listed(contract::kCcdList, guideCamera));
        if (choosePort) {
            ASSERT_TRUE(listed(contract::kGuiderList, guidePort));
        }
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, agent, contract::kCcdList, guideCamera.c_str()), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, agent, "define", contract::kStartProcess), 0);
        ASSERT_GE(r->waitFor(from, agent, "update", contract::kCcdList, VELNOR_STATE_OK), 0);
        if (choosePort) {
            const size_t at = r->mark();
            ASSERT_EQ(writeSwitch(r->client, agent, contract::kGuiderList, guidePort.c_str()), VELNOR_OK);
            ASSERT_GE(r->waitFor(at, agent, "update", contract::kGuiderList, VELNOR_STATE_OK), 0);
            ASSERT_GE(r->waitFor(at, agent, "define", "GUIDER_GUIDE_RA"), 0);
        }
    }

    void selection(const std::vector<std::pair<const char *, double>> &values)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, agent, contract::kGuiderSelection, values), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, agent, "update", contract::kGuiderSelection), 0);
    }
    void chooseItem(const std::string &device, const char *property, const char *item)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, device, property, item), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, device, "update", property), 0);
    }

    // Waits for statistics from `from` on with FRAME ≥ `frame` (and the phase, unless 99); the index or -1.
    long statsFrame(size_t from, int frame, int phase = 99, std::chrono::milliseconds limit = std::chrono::minutes(2))
    {
        return r->waitFor(
                from,
                [&](const Event &e) {
                    return e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats &&
                           e.number("FRAME") >= frame && (phase == 99 || e.number("PHASE") == phase);
                },
                limit);
    }
    // Aborts the run and waits for the abort's answer; the index of the answer.
    long abortRun()
    {
        const size_t from = r->mark();
        EXPECT_EQ(writeSwitch(r->client, agent, contract::kAbortProcess, contract::kAbortItem), VELNOR_OK);
        return r->waitFor(from, agent, "update", contract::kAbortProcess, VELNOR_STATE_OK);
    }
    double number(const std::string &device, const char *property, const char *item)
    {
        return r->client.number(device, property, item);
    }

    velnor_driver_entry *rig = nullptr;
};

} // namespace guider_test

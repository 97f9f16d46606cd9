// Debian's INDI GPS, rotator, light panel and weather simulators as executables on the in-process bus,
// driven through the mount agent and the auxiliary agent loaded in process. The bus loads the agents
// only, never a simulator module of ours, so each list holds the INDI driver alone. One table: per case
// the driver, the agent and the list it is chosen from, what the test's client writes (to the agent in
// our names, or to the INDI device as a user would in the control panel) and what must then be read at
// the agent and at the driver. The drivers keep their settings in a HOME of the case's own.
#include "tests/modules/agents/roles/IndiSimulators.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace contract = velnor::contract;

using simtest::BusClient;
using simtest::Snapshot;

namespace agents_indi_devices_test {

constexpr const char *kMountModule = "velnor_agent_mount";
constexpr const char *kMountAgent = "Mount Agent";
constexpr const char *kAuxModule = "velnor_agent_auxiliary";
constexpr const char *kAuxAgent = "Auxiliary Agent";

enum class Side { Agent, Driver };

// One write of the test's client: a number item, or a switch item turned on.
struct Write
{
    Side to;
    const char *property;
    const char *item;
    std::optional<double> number; // none: the switch item on
};

// What must be read once the writes are answered, the property in `state`: an item's value, a switch
// on, a light in `state`, the step of a number item; or an update of the property in `state` since the
// writes began (the device answered a write the agent made of its own).
struct Reading
{
    enum Kind { Number, SwitchOn, Light, Step, Updated };
    Side at;
    const char *property;
    const char *item;
    Kind kind = Number;
    double value = 0;
    velnor_property_state state = VELNOR_STATE_OK;
};

struct Case
{
    const char *name;
    const char *executable;
    const char *device; // the name the driver gives its device
    const char *module, *agent, *list;
    std::vector<Write> writes;
    std::vector<Reading> readings;
};

std::ostream &operator<<(std::ostream &out, const Case &c)
{
    return out << c.name;
}

const Case kCases[] = {
        // The receiver as the site source: asked once for a fresh fix, its site in our longitudes
        // (INDI's 357.7 east is −2.3) and its fix, which Debian's receiver reports as the site's OK
        // state, lit as "3D_FIX".
        {"GpsIsTheSiteSource",
         "indi_simulator_gps",
         "GPS Simulator",
         kMountModule,
         kMountAgent,
         contract::kGpsList,
         {{Side::Agent, contract::kSiteDataSource, "GPS", std::nullopt}},
         {{Side::Driver, "GEOGRAPHIC_COORD", "LONG", Reading::Number, 357.7},
          {Side::Agent, "GEOGRAPHIC_COORDINATES", "LONGITUDE", Reading::Number, -2.3},
          {Side::Agent, "GEOGRAPHIC_COORDINATES", "LATITUDE", Reading::Number, 51},
          {Side::Agent, "GEOGRAPHIC_COORDINATES", "ELEVATION", Reading::Number, 72},
          {Side::Driver, "GPS_REFRESH", "REFRESH", Reading::Updated},
          {Side::Agent, "GPS_STATUS", "3D_FIX", Reading::Light}}},
        // The angle reaches the driver as written; the panel's step is the smallest unit the driver's
        // format shows, never INDI's 10° spin-box step.
        {"RotatorTurnsTo45Point5",
         "indi_simulator_rotator",
         "Rotator Simulator",
         kMountModule,
         kMountAgent,
         contract::kRotatorList,
         {{Side::Agent, "ROTATOR_POSITION", "POSITION", 45.5}},
         {{Side::Driver, "ABS_ROTATOR_ANGLE", "ANGLE", Reading::Number, 45.5},
          {Side::Agent, "ROTATOR_POSITION", "POSITION", Reading::Number, 45.5},
          {Side::Agent, "ROTATOR_POSITION", "POSITION", Reading::Step, 0.01}}},
        {"LightBoxInSlotOneOnAt128",
         "indi_simulator_lightpanel",
         "Light Panel Simulator",
         kAuxModule,
         kAuxAgent,
         "FILTER_AUX_1_LIST",
         {{Side::Agent, "AUX_1_AUX_LIGHT_SWITCH", "ON", std::nullopt},
          {Side::Agent, "AUX_1_AUX_LIGHT_INTENSITY", "LIGHT_INTENSITY", 128}},
         {{Side::Driver, "FLAT_LIGHT_CONTROL", "FLAT_LIGHT_ON", Reading::SwitchOn},
          {Side::Driver, "FLAT_LIGHT_INTENSITY", "FLAT_LIGHT_INTENSITY_VALUE", Reading::Number, 128},
          {Side::Agent, "AUX_1_AUX_LIGHT_SWITCH", "ON", Reading::SwitchOn},
          {Side::Agent, "AUX_1_AUX_LIGHT_INTENSITY", "LIGHT_INTENSITY", Reading::Number, 128}}},
        // The simulated weather set at the driver, then read at once instead of at its next period.
        {"WeatherInSlotTwoReadsFiveDegrees",
         "indi_simulator_weather",
         "Weather Simulator",
         kAuxModule,
         kAuxAgent,
         "FILTER_AUX_2_LIST",
         {{Side::Driver, "WEATHER_CONTROL", "Temperature", 5},
          {Side::Driver, "WEATHER_REFRESH", "REFRESH", std::nullopt}},
         {{Side::Driver, "WEATHER_PARAMETERS", "WEATHER_TEMPERATURE", Reading::Number, 5},
          {Side::Agent, "AUX_2_AUX_WEATHER", "TEMPERATURE", Reading::Number, 5}}},
        // Out of the driver's safe range: Debian's driver keeps its parameters OK and tells the danger
        // in "WEATHER_STATUS"; the slot's readings carry it as ALERT.
        {"WeatherInDangerReadsAlert",
         "indi_simulator_weather",
         "Weather Simulator",
         kAuxModule,
         kAuxAgent,
         "FILTER_AUX_2_LIST",
         {{Side::Driver, "WEATHER_CONTROL", "Temperature", 60},
          {Side::Driver, "WEATHER_REFRESH", "REFRESH", std::nullopt}},
         {{Side::Driver, "WEATHER_STATUS", "WEATHER_TEMPERATURE", Reading::Light, 0, VELNOR_STATE_ALERT},
          {Side::Agent, "AUX_2_AUX_WEATHER", "TEMPERATURE", Reading::Number, 60, VELNOR_STATE_ALERT}}},
};

bool switchOn(const Snapshot &s, const std::string &item)
{
    return s.switches.count(item) && s.switches.at(item);
}

bool holds(const Snapshot &s, const Reading &r)
{
    if (s.state != r.state)
        return false;
    switch (r.kind) {
    case Reading::Number: return s.values.count(r.item) && std::fabs(s.values.at(r.item) - r.value) < 1e-6;
    case Reading::SwitchOn: return switchOn(s, r.item);
    case Reading::Light: return s.lights.count(r.item) && s.lights.at(r.item) == r.state;
    case Reading::Step: return s.ranges.count(r.item) && std::fabs(s.ranges.at(r.item).step - r.value) < 1e-9;
    case Reading::Updated: return false; // asked of the history
    }
    return false;
}

std::string describe(const Snapshot *s)
{
    if (!s)
        return "not defined";
    std::string text = "state " + std::to_string(int(s->state)) + ":";
    for (const auto &[item, value] : s->values)
        text += " " + item + "=" + std::to_string(value) +
                (s->ranges.count(item) ? " (step " + std::to_string(s->ranges.at(item).step) + ")" : "");
    for (const auto &[item, on] : s->switches)
        text += " " + item + (on ? "=on" : "=off");
    for (const auto &[item, light] : s->lights)
        text += " " + item + "=" + std::to_string(int(light));
    return text;
}

class AgentsIndiDevices : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        const Case &c = GetParam();
        if (inditest::findExecutable(c.executable).empty())
            GTEST_SKIP() << c.executable << " is not installed";
        base = bustest::scratchFolder(std::string("agents_indi_") + c.name);
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        // The drivers keep their settings under ~/.indi, and inherit this process's environment.
        const std::string home = base + "/home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        bustest::startLibrary();
        bus = std::make_unique<BusClient>();
        drivers = std::make_unique<inditest::Executables>(std::vector<std::string>{c.executable});
        ASSERT_TRUE(drivers->started) << c.executable;
        ASSERT_EQ(velnor_load_driver(c.module, true, &agent), VELNOR_OK) << c.module;
    }
    void TearDown() override
    {
        // The agent first: it lets go of its devices before they go.
        if (agent)
            velnor_remove_driver(agent);
        drivers.reset();
        bus.reset();
        unsetenv("VELNOR_CACHE_BASE");
    }

    std::string nameAt(Side side) const { return side == Side::Agent ? GetParam().agent : GetParam().device; }

    std::string base;
    std::unique_ptr<BusClient> bus;
    std::unique_ptr<inditest::Executables> drivers;
    velnor_driver_entry *agent = nullptr;
};

TEST_P(AgentsIndiDevices, ChosenFromTheAgentsListAndDrivenInOurNames)
{
    const Case &c = GetParam();
    // Listed alone: the bus has the INDI driver and the agents, nothing of ours with the role.
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) {
                const Snapshot *list = b.current(c.agent, c.list);
                return list && list->switches.count(c.device);
            },
            std::chrono::seconds(30)))
            << c.device << " is not in " << c.list;
    std::vector<std::string> listed;
    for (const auto &[item, on] : bus->current(c.agent, c.list)->switches)
        listed.push_back(item);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> alone{"NONE", c.device};
    std::sort(alone.begin(), alone.end());
    EXPECT_EQ(listed, alone);

    // Chosen: the agent connects it in INDI's words and ends the choice OK.
    size_t from = bus->eventCount();
    bus->switchOn(c.agent, c.list, c.device);
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(c.agent, c.list, from))
                    if (s.kind != Snapshot::Delete && s.state == VELNOR_STATE_OK && switchOn(s, c.device))
                        return true;
                return false;
            },
            std::chrono::seconds(30)))
            << describe(bus->current(c.agent, c.list)) << " " << bus->current(c.agent, c.list)->message;
    const Snapshot *connection = bus->current(c.device, "CONNECTION");
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(switchOn(*connection, "CONNECT"));

    // Each write once its property is defined, answered (not BUSY) before the next.
    const size_t writesFrom = bus->eventCount();
    for (const Write &w : c.writes) {
        SCOPED_TRACE(w.property);
        const std::string device = nameAt(w.to);
        ASSERT_TRUE(
                bus->waitFor([&](const BusClient &b) { return b.has(device, w.property); }, std::chrono::seconds(30)))
                << device << " has no " << w.property;
        from = bus->eventCount();
        if (w.number)
            bus->numbers(device, w.property, {{w.item, *w.number}});
        else
            bus->switchOn(device, w.property, w.item);
        ASSERT_TRUE(bus->waitFor(
                [&](const BusClient &b) {
                    for (const Snapshot &s : b.history(device, w.property, from))
                        if (s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY)
                            return true;
                    return false;
                },
                std::chrono::seconds(30)))
                << device << " did not answer " << w.property;
        const std::vector<Snapshot> answers = bus->history(device, w.property, from);
        const auto answer = std::find_if(answers.begin(), answers.end(), [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
        });
        EXPECT_NE(answer->state, VELNOR_STATE_ALERT) << answer->message;
    }

    for (const Reading &r : c.readings) {
        const std::string device = nameAt(r.at);
        EXPECT_TRUE(bus->waitFor(
                [&](const BusClient &b) {
                    if (r.kind == Reading::Updated) {
                        for (const Snapshot &s : b.history(device, r.property, writesFrom))
                            if (s.kind == Snapshot::Update && s.state == r.state)
                                return true;
                        return false;
                    }
                    const Snapshot *s = b.current(device, r.property);
                    return s && holds(*s, r);
                },
                std::chrono::seconds(30)))
                << device << " " << r.property << "." << r.item << ": " << describe(bus->current(device, r.property));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AgentsIndiDevices, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace agents_indi_devices_test

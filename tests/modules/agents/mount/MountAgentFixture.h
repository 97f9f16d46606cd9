#pragma once

// The mount agent and the simulators as driver modules of the in-process bus, with a recording
// client (simtest::BusClient) and a fresh data folder per test.

#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mounttest {

inline constexpr const char *kAgent = "Mount Agent";
inline constexpr const char *kMount = "Mount Simulator";
inline constexpr const char *kDome = "Observatory Dome Simulator";
inline constexpr const char *kGps = "GPS Receiver Simulator";
inline constexpr const char *kRotator = "Field Rotator Simulator";
inline constexpr const char *kJoystick = "Joystick Simulator";

using simtest::BusClient;
using simtest::Snapshot;

class MountAgentFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a module (a simulator, the agent); kept until the test ends or unload().
    void load(const char *module);
    void unload(const char *module);

    // The first event of `property` from `from` on that `match` accepts.
    std::optional<Snapshot> next(const std::string &device, const std::string &property, size_t from,
                                 const std::function<bool(const Snapshot &)> &match);
    std::optional<Snapshot> nextState(const std::string &device, const std::string &property, size_t from,
                                      velnor_property_state state);
    // Writes and waits for the answer (an event of the property that is not BUSY).
    std::optional<Snapshot> writeSwitch(const std::string &device, const std::string &property, const std::string &item,
                                        bool on = true);
    std::optional<Snapshot> writeNumbers(const std::string &device, const std::string &property,
                                         const std::vector<std::pair<std::string, double>> &items);
    // The agent chooses `device` in `list` and reports OK with it on.
    bool choose(const char *list, const std::string &device);
    // The mount simulator `mount` at speed 50, chosen by the agent, unparked.
    void mountReady(const std::string &mount = kMount);

    // The mount simulator loaded in this process, or (remote) in a velnor-host of its own that this
    // bus joins over 127.0.0.1; removeMount() lets it go.
    struct PlacedMount
    {
        std::string name = kMount; // its device's name on this bus
        std::unique_ptr<bustest::Host> host;
        velnor_server_entry *server = nullptr;
    };
    void placeMount(bool remote, PlacedMount &mount);
    void removeMount(PlacedMount &mount);
    // The mount simulator and the agent loaded, and then mountReady().
    void startMountAndAgent();

    std::string base;
    std::unique_ptr<BusClient> bus;
    std::vector<std::pair<std::string, velnor_driver_entry *>> modules;
};

bool itemOn(const Snapshot &s, const char *item);
// The motion item on at the mount simulator's `property`, "" when none, "?" while it is not defined.
std::string motionAtMount(const BusClient &b, const char *property);
// A J2000 position up in the sky at the site now (hour angle −1 h, declination 30°).
void upInTheSky(double longitude, double &raJ2000, double &decJ2000);

} // namespace mounttest

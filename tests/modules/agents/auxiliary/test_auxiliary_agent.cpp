// The auxiliary agent with the six auxiliary simulators as driver modules of the in-process bus:
// its four device lists, the "AUX_<slot>_" mirrors a choice defines, writes through a mirror, a
// device moved between slots, a failed connect, re-definitions at the device, a device whose
// driver goes, the remembered choices across an unload of the agent, and a remote client's writes
// of devices the lists do not hold or of another type refused with the reason.

#include "contract/AuxiliaryNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"
#include "tests/support/AgentClock.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace contract = velnor::contract;

using simtest::BusClient;
using simtest::Snapshot;

namespace {

constexpr const char *kAgentModule = "velnor_agent_auxiliary";
constexpr const char *kAuxAgent = "Auxiliary Agent";
constexpr const char *kPowerBoxModule = "velnor_powerbox_simulator";
constexpr const char *kPowerBoxDevice = "Power Box Simulator";

struct AuxSimulator
{
    const char *module, *device;
};

const AuxSimulator kAuxSimulators[] = {
        {kPowerBoxModule, kPowerBoxDevice},
        {"velnor_dewheater_simulator", "Dew Heater Simulator"},
        {"velnor_lightbox_simulator", "Light Box Simulator"},
        {"velnor_usbhub_simulator", "USB Hub Simulator"},
        {"velnor_gpio_simulator", "GPIO Simulator"},
        {"velnor_weather_simulator", "Weather Station Simulator"},
};

// What the power box offers once connected, all mirrored.
const char *const kPowerBoxAuxProperties[] = {"AUX_POWER_OUTLET",          "AUX_POWER_OUTLET_CURRENT",
                                              "AUX_POWER_OUTLET_STATE",    "AUX_HEATER_OUTLET",
                                              "AUX_HEATER_OUTLET_CURRENT", "AUX_HEATER_OUTLET_STATE",
                                              "AUX_DEW_CONTROL",           "AUX_USB_PORT",
                                              "AUX_USB_PORT_STATE",        "AUX_INFO",
                                              "AUX_POWER_OUTLET_NAMES"};
// The device's own, never mirrored.
const char *const kPowerBoxOwnProperties[] = {"CONNECTION", "INFO", "SIMULATOR_FAULTS"};

std::string auxList(int slot)
{
    return contract::kAuxListPrefix + std::to_string(slot) + "_LIST";
}

std::string auxMirror(int slot, const std::string &property)
{
    return "AUX_" + std::to_string(slot) + "_" + property;
}

bool auxItemOn(const Snapshot &s, const std::string &item)
{
    return s.switches.count(item) && s.switches.at(item);
}

bool auxAnswered(const Snapshot &s)
{
    return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
}

} // namespace

class AuxiliaryAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("auxiliary_agent_") + info->name());
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        bustest::startLibrary();
        bus = std::make_unique<BusClient>();
    }

    void TearDown() override
    {
        std::stable_partition(modules.begin(), modules.end(), [](const auto &m) { return m.first == kAgentModule; });
        for (auto &[name, entry] : modules)
            velnor_remove_driver(entry);
        modules.clear();
        bus.reset();
        velnor_set_master_token(0);
        unsetenv("VELNOR_CACHE_BASE");
    }

    void load(const char *module)
    {
        velnor_driver_entry *entry = nullptr;
        ASSERT_EQ(velnor_load_driver(module, true, &entry), VELNOR_OK) << module;
        modules.emplace_back(module, entry);
    }

    void unload(const char *module)
    {
        auto found = std::find_if(modules.begin(), modules.end(), [&](const auto &m) { return m.first == module; });
        ASSERT_NE(found, modules.end());
        velnor_remove_driver(found->second);
        modules.erase(found);
    }

    std::optional<Snapshot> next(const std::string &device, const std::string &property, size_t from,
                                 const std::function<bool(const Snapshot &)> &match)
    {
        return simtest::nextEvent(*bus, device.c_str(), property.c_str(), from, match);
    }

    bool listHolds(int slot, const std::string &device) const
    {
        const Snapshot *s = bus->current(kAuxAgent, auxList(slot));
        return s && s->switches.count(device);
    }

    // Chooses `device` in `slot` and returns the list's answer (its first event after the write
    // that is not BUSY).
    std::optional<Snapshot> choose(int slot, const std::string &device)
    {
        if (!bus->waitFor([&](const BusClient &) { return listHolds(slot, device); }))
            return std::nullopt;
        const size_t from = bus->eventCount();
        bus->switchOn(kAuxAgent, auxList(slot), device);
        return next(kAuxAgent, auxList(slot), from, auxAnswered);
    }

    // The agent and the power box loaded, the power box chosen in slot `slot` with its mirrors there.
    void powerBoxIn(int slot)
    {
        ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
        ASSERT_NO_FATAL_FAILURE(load(kPowerBoxModule));
        const auto chosen = choose(slot, kPowerBoxDevice);
        ASSERT_TRUE(chosen);
        ASSERT_EQ(chosen->state, VELNOR_STATE_OK);
        ASSERT_TRUE(auxItemOn(*chosen, kPowerBoxDevice));
        for (const char *property : kPowerBoxAuxProperties)
            ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(kAuxAgent, auxMirror(slot, property)); }))
                    << property;
    }

    std::string base;
    std::unique_ptr<BusClient> bus;
    std::vector<std::pair<std::string, velnor_driver_entry *>> modules;
};

// "INFO" first with interface 0, four lists with "NONE" on; every auxiliary simulator joins all four.
TEST_F(AuxiliaryAgent, EveryAuxiliarySimulatorIsListedInAllFourSlots)
{
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAuxAgent, auxList(4)); }));
    const std::vector<Snapshot> info = bus->history(kAuxAgent, "INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front().texts.at("DEVICE_INTERFACE"), "0");
    EXPECT_LT(info.front().seq, bus->history(kAuxAgent, auxList(1)).front().seq);
    for (int slot = 1; slot <= 4; ++slot) {
        const Snapshot *list = bus->current(kAuxAgent, auxList(slot));
        ASSERT_TRUE(list);
        EXPECT_EQ(list->switches.size(), 1u);
        EXPECT_TRUE(auxItemOn(*list, "NONE"));
        EXPECT_EQ(list->labels.at("NONE"), "No device");
    }
    for (const AuxSimulator &sim : kAuxSimulators)
        ASSERT_NO_FATAL_FAILURE(load(sim.module));
    for (int slot = 1; slot <= 4; ++slot)
        for (const AuxSimulator &sim : kAuxSimulators)
            EXPECT_TRUE(bus->waitFor([&](const BusClient &) { return listHolds(slot, sim.device); }))
                    << sim.device << " in slot " << slot;
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_EQ(bus->current(kAuxAgent, auxList(slot))->switches.size(), 1u + std::size(kAuxSimulators));
}

// Choosing the power box in slot 1 connects it and mirrors each "AUX_" property as the device has it:
// items, labels, permission, state and values; nothing else of the device is mirrored.
TEST_F(AuxiliaryAgent, ChoosingThePowerBoxMirrorsItsAuxProperties)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    const Snapshot *connection = bus->current(kPowerBoxDevice, "CONNECTION");
    ASSERT_TRUE(connection);
    EXPECT_TRUE(auxItemOn(*connection, "CONNECTED"));
    for (const char *property : kPowerBoxAuxProperties) {
        SCOPED_TRACE(property);
        // The mirror follows the device's updates: compare once it caught up with the last one.
        bus->waitFor([&](const BusClient &b) {
            const Snapshot *d = b.current(kPowerBoxDevice, property);
            const Snapshot *m = b.current(kAuxAgent, auxMirror(1, property));
            return d && m && m->state == d->state && m->switches == d->switches && m->lights == d->lights;
        });
        const Snapshot *device = bus->current(kPowerBoxDevice, property);
        const Snapshot *mirror = bus->current(kAuxAgent, auxMirror(1, property));
        ASSERT_TRUE(device);
        ASSERT_TRUE(mirror);
        EXPECT_EQ(mirror->perm, device->perm);
        EXPECT_EQ(mirror->rule, device->rule);
        EXPECT_EQ(mirror->state, device->state);
        EXPECT_EQ(mirror->group, "Slot 1: Power Box Simulator");
        EXPECT_EQ(mirror->labels, device->labels);
        EXPECT_EQ(mirror->switches, device->switches);
        EXPECT_EQ(mirror->texts, device->texts);
        EXPECT_EQ(mirror->lights, device->lights);
        for (const auto &[item, range] : device->ranges) {
            ASSERT_TRUE(mirror->ranges.count(item)) << item;
            EXPECT_EQ(mirror->ranges.at(item).min, range.min) << item;
            EXPECT_EQ(mirror->ranges.at(item).max, range.max) << item;
            EXPECT_EQ(mirror->ranges.at(item).step, range.step) << item;
        }
    }
    EXPECT_EQ(bus->current(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"))->labels.at("OUTLET_1"), "Camera");
    for (const char *property : kPowerBoxOwnProperties)
        EXPECT_FALSE(bus->has(kAuxAgent, auxMirror(1, property))) << property;
    // The readings keep coming through the mirror with the device's values.
    const size_t from = bus->eventCount();
    const auto reading =
            next(kPowerBoxDevice, "AUX_INFO", from, [](const Snapshot &s) { return s.kind == Snapshot::Update; });
    ASSERT_TRUE(reading);
    const auto mirrored = next(kAuxAgent, auxMirror(1, "AUX_INFO"), reading->seq, [&](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.values == reading->values;
    });
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->state, reading->state);
}

// A switch written to the mirror reaches the device, and the device's answer comes back on the mirror.
TEST_F(AuxiliaryAgent, ASwitchThroughTheMirrorReachesTheDeviceAndItsAnswerComesBack)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        const size_t from = bus->eventCount();
        if (on)
            bus->switchOn(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"), "OUTLET_3");
        else
            bus->switchOff(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"), "OUTLET_3");
        const auto atDevice = next(kPowerBoxDevice, "AUX_POWER_OUTLET", from, auxAnswered);
        ASSERT_TRUE(atDevice);
        EXPECT_EQ(atDevice->state, VELNOR_STATE_OK);
        EXPECT_EQ(auxItemOn(*atDevice, "OUTLET_3"), on);
        const auto atMirror = next(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"), atDevice->seq, auxAnswered);
        ASSERT_TRUE(atMirror);
        EXPECT_EQ(atMirror->state, atDevice->state);
        EXPECT_EQ(atMirror->switches, atDevice->switches);
    }
    // A refusal of the device comes back as it is, ALERT with the device's message.
    const size_t from = bus->eventCount();
    bus->numbers(kAuxAgent, auxMirror(1, "AUX_HEATER_OUTLET"), {{"OUTLET_1", 250}});
    const auto refused = next(kAuxAgent, auxMirror(1, "AUX_HEATER_OUTLET"), from, auxAnswered);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_FALSE(refused->message.empty());
}

// The power box chosen in slot 3 leaves slot 1: "NONE" there, its AUX_1_ mirrors deleted, AUX_3_ ones defined.
TEST_F(AuxiliaryAgent, ADeviceChosenInAnotherSlotMovesThere)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    const auto moved = choose(3, kPowerBoxDevice);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->state, VELNOR_STATE_OK);
    EXPECT_TRUE(auxItemOn(*moved, kPowerBoxDevice));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *first = b.current(kAuxAgent, auxList(1));
        return first && auxItemOn(*first, "NONE") && first->state == VELNOR_STATE_OK;
    }));
    for (const char *property : kPowerBoxAuxProperties) {
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            return !b.has(kAuxAgent, auxMirror(1, property)) && b.has(kAuxAgent, auxMirror(3, property));
        })) << property;
    }
    EXPECT_FALSE(auxItemOn(*bus->current(kAuxAgent, auxList(1)), kPowerBoxDevice));
    EXPECT_EQ(bus->current(kAuxAgent, auxMirror(3, "AUX_POWER_OUTLET"))->group, "Slot 3: Power Box Simulator");
}

// A connect that fails: one ALERT with a message, then at once "NONE" on with OK, and no mirrors.
TEST_F(AuxiliaryAgent, AFailedConnectGivesOneAlertThenNone)
{
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    ASSERT_NO_FATAL_FAILURE(load(kPowerBoxModule));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kPowerBoxDevice, "SIMULATOR_FAULTS"); }));
    bus->numbers(kPowerBoxDevice, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}});
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *faults = b.current(kPowerBoxDevice, "SIMULATOR_FAULTS");
        return faults && faults->value("FAIL_CONNECT") == 1;
    }));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return listHolds(2, kPowerBoxDevice); }));
    const size_t from = bus->eventCount();
    bus->switchOn(kAuxAgent, auxList(2), kPowerBoxDevice);
    const auto settled = next(kAuxAgent, auxList(2), from, [](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_OK && auxItemOn(s, "NONE");
    });
    ASSERT_TRUE(settled);
    std::vector<Snapshot> alerts;
    for (const Snapshot &s : bus->history(kAuxAgent, auxList(2), from))
        if (s.state == VELNOR_STATE_ALERT && s.seq < settled->seq)
            alerts.push_back(s);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts.front().message.find(kPowerBoxDevice), std::string::npos);
    for (const char *property : kPowerBoxAuxProperties)
        EXPECT_FALSE(bus->has(kAuxAgent, auxMirror(2, property))) << property;
}

// Renaming an outlet through the mirror of the names re-defines the outlet mirrors with the new label.
TEST_F(AuxiliaryAgent, RenamingAnOutletRedefinesTheMirrorLabels)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(2));
    const size_t from = bus->eventCount();
    bus->text(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET_NAMES"), "OUTLET_2", "Guide camera");
    for (const char *property : {"AUX_POWER_OUTLET", "AUX_POWER_OUTLET_CURRENT", "AUX_POWER_OUTLET_STATE"}) {
        SCOPED_TRACE(property);
        const auto redefined = next(kAuxAgent, auxMirror(2, property), from, [](const Snapshot &s) {
            return s.kind == Snapshot::Define && s.labels.count("OUTLET_2") &&
                   s.labels.at("OUTLET_2") == "Guide camera";
        });
        ASSERT_TRUE(redefined);
        EXPECT_EQ(redefined->labels.at("OUTLET_1"), "Camera");
        EXPECT_EQ(redefined->labels.size(), 8u);
    }
    const auto names = next(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET_NAMES"), from, auxAnswered);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->state, VELNOR_STATE_OK);
    EXPECT_EQ(names->texts.at("OUTLET_2"), "Guide camera");
}

// The power box driver unloaded: its mirrors deleted, its list re-defined without it and "NONE" on, a message sent;
// loaded again, it is chosen again (still the remembered choice) and mirrored.
TEST_F(AuxiliaryAgent, ALostDeviceDropsItsMirrorsAndComesBackWhenItReappears)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    ASSERT_NO_FATAL_FAILURE(unload(kPowerBoxModule));
    // The agent says so, naming the device.
    EXPECT_TRUE(watcher.waitFor([&] {
        for (const bustest::Seen &seen : watcher.seen())
            if (seen.kind == "message" && seen.device == kAuxAgent &&
                seen.message.find(kPowerBoxDevice) != std::string::npos)
                return true;
        return false;
    }));
    for (const char *property : kPowerBoxAuxProperties)
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return !b.has(kAuxAgent, auxMirror(1, property)); }))
                << property;
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *list = b.current(kAuxAgent, auxList(1));
        return list && !list->switches.count(kPowerBoxDevice) && auxItemOn(*list, "NONE") &&
               list->state == VELNOR_STATE_OK;
    }));
    ASSERT_NO_FATAL_FAILURE(load(kPowerBoxModule));
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *list = b.current(kAuxAgent, auxList(1));
        return list && auxItemOn(*list, kPowerBoxDevice) && list->state == VELNOR_STATE_OK &&
               b.has(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"));
    }));
}

// Unloading the agent deletes its mirrors and lists and leaves the device connected; loaded again,
// the agent chooses the remembered device in its slot.
TEST_F(AuxiliaryAgent, UnloadLeavesDevicesConnectedAndTheChoiceIsRemembered)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(4));
    ASSERT_NO_FATAL_FAILURE(unload(kAgentModule));
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return !b.has(kAuxAgent, auxList(slot)); })) << slot;
    for (const char *property : kPowerBoxAuxProperties)
        EXPECT_FALSE(bus->has(kAuxAgent, auxMirror(4, property))) << property;
    EXPECT_TRUE(auxItemOn(*bus->current(kPowerBoxDevice, "CONNECTION"), "CONNECTED"));

    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *list = b.current(kAuxAgent, auxList(4));
        return list && auxItemOn(*list, kPowerBoxDevice) && list->state == VELNOR_STATE_OK &&
               b.has(kAuxAgent, auxMirror(4, "AUX_POWER_OUTLET"));
    }));
}

// The devices of a velnor-host process (with an auxiliary agent of its own, which is never listed), reached over
// 127.0.0.1, are listed as "<device> @ 127.0.0.1:<port>" and can be chosen; when the connection closes the chosen one
// loses its mirrors and its slot goes back to "NONE".
TEST_F(AuxiliaryAgent, DevicesOfAnotherProcessAreListedWithTheirServer)
{
    bustest::Host host({"--module", kPowerBoxModule, "--module", "velnor_weather_simulator", "--module", kAgentModule},
                       {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string suffix = " @ 127.0.0.1:" + std::to_string(host.port());
    const std::string powerBox = kPowerBoxDevice + suffix;
    const std::string weather = "Weather Station Simulator" + suffix;
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_TRUE(bus->waitFor([&](const BusClient &) {
            return listHolds(slot, powerBox) && listHolds(slot, weather);
        })) << slot;
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(kAuxAgent + suffix, "INFO"); }));
    EXPECT_FALSE(listHolds(1, kAuxAgent + suffix));

    const auto chosen = choose(2, powerBox);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->state, VELNOR_STATE_OK);
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET")); }));
    EXPECT_EQ(bus->current(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET"))->group, "Slot 2: " + powerBox);

    velnor_disconnect_server(entry);
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *list = b.current(kAuxAgent, auxList(2));
        return list && !list->switches.count(powerBox) && auxItemOn(*list, "NONE") &&
               !b.has(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET")) && !b.has(kAuxAgent, auxMirror(2, "AUX_INFO"));
    }));
}

namespace {

std::string auxOutletXml(const std::string &item, const std::string &token = "")
{
    return "<newSwitchVector device='Auxiliary Agent' name='AUX_1_AUX_POWER_OUTLET'" +
           (token.empty() ? std::string() : " token='" + token + "'") + "><oneSwitch name='" + item +
           "'>On</oneSwitch></newSwitchVector>";
}

} // namespace

// With a master token set, a remote client without it cannot switch an outlet through the mirror; with the token it
// can, and the local client always can.
TEST_F(AuxiliaryAgent, WithAMasterTokenARemoteClientNeedsItToSwitchAnOutlet)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    velnor_set_master_token(0xab);
    const size_t from = bus->eventCount();
    {
        bustest::RawClient intruder(server.port());
        ASSERT_TRUE(intruder.send("<getProperties version='1.7'/>" + auxOutletXml("OUTLET_1") +
                                  "<pingRequest uid='after'/>"));
        ASSERT_TRUE(intruder.readUntil("pingReply"));
    }
    // Behind the intruder's write, one of the local client that the device answers.
    bus->switchOn(kAuxAgent, auxMirror(1, "AUX_POWER_OUTLET"), "OUTLET_2");
    ASSERT_TRUE(next(kPowerBoxDevice, "AUX_POWER_OUTLET", from,
                     [](const Snapshot &s) { return auxAnswered(s) && auxItemOn(s, "OUTLET_2"); }));
    for (const Snapshot &s : bus->history(kPowerBoxDevice, "AUX_POWER_OUTLET", from))
        EXPECT_FALSE(auxItemOn(s, "OUTLET_1")) << "the outlet was switched without the token";

    bustest::RawClient owner(server.port());
    ASSERT_TRUE(owner.send("<getProperties version='1.7'/>" + auxOutletXml("OUTLET_1", "00000000000000ab")));
    EXPECT_TRUE(next(kPowerBoxDevice, "AUX_POWER_OUTLET", from,
                     [](const Snapshot &s) { return auxAnswered(s) && auxItemOn(s, "OUTLET_1"); }));
}

// A remote client's write that cannot be taken is refused with the reason, in ALERT: a device the list does not hold,
// a vector of another type than the property's (to a list and to mirrors). The choice stays, and nothing reaches the
// device.
TEST_F(AuxiliaryAgent, ARemoteWriteOfAnUnknownDeviceOrOfAnotherTypeIsRefusedWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(powerBoxIn(1));
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    const std::string outlets = auxMirror(1, "AUX_POWER_OUTLET");
    const std::string heaters = auxMirror(1, "AUX_HEATER_OUTLET");
    struct Case
    {
        std::string property;
        std::string xml;
        std::string reason; // what the message holds
    };
    const Case cases[] = {
            {auxList(1),
             "<newSwitchVector device='Auxiliary Agent' name='FILTER_AUX_1_LIST'>"
             "<oneSwitch name='No Such Device'>On</oneSwitch></newSwitchVector>",
             "\"Auxiliary 1\" lists no device \"No Such Device\""},
            {auxList(1),
             "<newNumberVector device='Auxiliary Agent' name='FILTER_AUX_1_LIST'>"
             "<oneNumber name='NONE'>1</oneNumber></newNumberVector>",
             "\"Auxiliary 1\" takes switches, not numbers"},
            {outlets,
             "<newNumberVector device='Auxiliary Agent' name='" + outlets +
                     "'><oneNumber name='OUTLET_1'>1</oneNumber></newNumberVector>",
             "takes switches, not numbers"},
            {heaters,
             "<newSwitchVector device='Auxiliary Agent' name='" + heaters +
                     "'><oneSwitch name='OUTLET_1'>On</oneSwitch></newSwitchVector>",
             "takes numbers, not switches"},
    };
    const size_t start = bus->eventCount();
    const Snapshot outletsBefore = *bus->current(kPowerBoxDevice, "AUX_POWER_OUTLET");
    bustest::RawClient client(server.port());
    ASSERT_TRUE(client.send("<getProperties version='1.7'/>"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        const size_t from = bus->eventCount();
        ASSERT_TRUE(client.send(c.xml));
        const auto answer = next(kAuxAgent, c.property, from, auxAnswered);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_NE(answer->message.find(c.reason), std::string::npos) << answer->message;
    }
    EXPECT_TRUE(auxItemOn(*bus->current(kAuxAgent, auxList(1)), kPowerBoxDevice)) << "the choice changed";
    EXPECT_TRUE(bus->has(kAuxAgent, outlets));
    EXPECT_TRUE(bus->history(kPowerBoxDevice, "AUX_HEATER_OUTLET", start).empty()) << "forwarded";
    EXPECT_EQ(bus->current(kPowerBoxDevice, "AUX_POWER_OUTLET")->switches, outletsBefore.switches) << "forwarded";
}

namespace {

int auxThreadCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

} // namespace

// A seeded storm of 1,000 writes to the mirrors of the power box (slot 1) and the light box (slot 2): valid ones,
// unknown items, numbers out of range, read-only properties. Afterwards the agent still answers, the mirrors hold the
// devices' values, and unloading the agent gives back every descriptor and thread it took.
TEST_F(AuxiliaryAgent, AStormOfMixedWritesLeavesMirrorsEqualToTheDevicesAndLeaksNothing)
{
    constexpr const char *kLightBoxDevice = "Light Box Simulator";
    ASSERT_NO_FATAL_FAILURE(load(kPowerBoxModule));
    ASSERT_NO_FATAL_FAILURE(load("velnor_lightbox_simulator"));
    // Connected before the count, so that what the devices start on their connect is not counted as the agent's.
    ASSERT_TRUE(bus->connect(kPowerBoxDevice, "AUX_POWER_OUTLET"));
    ASSERT_TRUE(bus->connect(kLightBoxDevice, "AUX_LIGHT_INTENSITY"));
    const int fdsBefore = bustest::openFileDescriptors();
    const int threadsBefore = auxThreadCount();
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    for (const auto &[slot, device] : {std::pair{1, kPowerBoxDevice}, std::pair{2, kLightBoxDevice}}) {
        const auto chosen = choose(slot, device);
        ASSERT_TRUE(chosen) << device;
        ASSERT_EQ(chosen->state, VELNOR_STATE_OK) << device;
    }
    const std::string outlets = auxMirror(1, "AUX_POWER_OUTLET");
    const std::string heaters = auxMirror(1, "AUX_HEATER_OUTLET");
    const std::string intensity = auxMirror(2, "AUX_LIGHT_INTENSITY");
    ASSERT_TRUE(
            bus->waitFor([&](const BusClient &b) { return b.has(kAuxAgent, outlets) && b.has(kAuxAgent, intensity); }));

    std::mt19937 random(2626);
    std::uniform_int_distribution<int> kind(0, 7);
    for (int i = 0; i < 1000; ++i) {
        const std::string outlet = "OUTLET_" + std::to_string(1 + random() % 8);
        switch (kind(random)) {
        case 0: bus->switchOn(kAuxAgent, outlets, outlet); break;
        case 1: bus->switchOff(kAuxAgent, outlets, outlet); break;
        case 2: bus->switchOn(kAuxAgent, outlets, "OUTLET_99"); break; // unknown item
        case 3: bus->numbers(kAuxAgent, heaters, {{"OUTLET_1", double(random() % 100)}}); break;
        case 4: bus->numbers(kAuxAgent, heaters, {{"OUTLET_2", 100.0 + 1 + random() % 50}}); break; // out of range
        case 5: bus->numbers(kAuxAgent, auxMirror(1, "AUX_INFO"), {{"VOLTAGE", 3}}); break;         // read-only
        case 6: bus->numbers(kAuxAgent, intensity, {{"LIGHT_INTENSITY", double(2 * (random() % 128))}}); break;
        default: bus->numbers(kAuxAgent, intensity, {{"LIGHT_INTENSITY", 300.0 + random() % 100}}); break;
        }
    }
    // Still answering: writes are forwarded in order, so the answer to a value the storm never sends (odd) comes
    // after every storm write to the light box was handled.
    const size_t from = bus->eventCount();
    bus->numbers(kAuxAgent, intensity, {{"LIGHT_INTENSITY", 77}});
    ASSERT_TRUE(next(kAuxAgent, intensity, from, [](const Snapshot &s) {
        return auxAnswered(s) && s.state == VELNOR_STATE_OK && s.value("LIGHT_INTENSITY") == 77;
    })) << "the agent stopped answering";
    const std::vector<std::pair<std::string, std::string>> pairs = {
            {"AUX_POWER_OUTLET", outlets}, {"AUX_HEATER_OUTLET", heaters}, {"AUX_LIGHT_INTENSITY", intensity}};
    for (const auto &[property, mirror] : pairs) {
        SCOPED_TRACE(property);
        const char *device = property == "AUX_LIGHT_INTENSITY" ? kLightBoxDevice : kPowerBoxDevice;
        EXPECT_TRUE(bus->waitFor([&, &property = property, &mirror = mirror](const BusClient &b) {
            const Snapshot *atDevice = b.current(device, property);
            const Snapshot *atMirror = b.current(kAuxAgent, mirror);
            return atDevice && atMirror && atMirror->switches == atDevice->switches &&
                   atMirror->values == atDevice->values && atMirror->state == atDevice->state;
        }));
    }

    ASSERT_NO_FATAL_FAILURE(unload(kAgentModule));
    EXPECT_TRUE(bustest::waitUntil([&] { return bustest::openFileDescriptors() <= fdsBefore; }))
            << bustest::openFileDescriptors() << " descriptors open, " << fdsBefore << " before";
    EXPECT_TRUE(bustest::waitUntil([&] { return auxThreadCount() <= threadsBefore; }))
            << auxThreadCount() << " threads, " << threadsBefore << " before";
}

// A device that stops answering (its velnor-host process stopped): a write forwarded to it ends in ALERT with
// "<device> did not answer" rather than hanging; once it runs again the mirror follows it again. The agent's answer
// wait (5 s) passes on the agents' clock, moved on once the write has reached the agent.
TEST_F(AuxiliaryAgent, ADeviceThatDoesNotAnswerLeavesTheWriteInAlert)
{
    bustest::Host host({"--module", "velnor_lightbox_simulator"}, {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string lightBox = "Light Box Simulator @ 127.0.0.1:" + std::to_string(host.port());
    const auto chosen = choose(1, lightBox);
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->state, VELNOR_STATE_OK);
    const std::string intensity = auxMirror(1, "AUX_LIGHT_INTENSITY");
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(kAuxAgent, intensity); }));

    ASSERT_TRUE(host.process().stop());
    const size_t from = bus->eventCount();
    bus->numbers(kAuxAgent, intensity, {{"LIGHT_INTENSITY", 100}});
    testsupport::agentclock::advance(std::chrono::seconds(5));
    const auto alert = next(kAuxAgent, intensity, from, [](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_ALERT;
    });
    ASSERT_TRUE(alert) << "no alert for a write the device never answered";
    EXPECT_NE(alert->message.find("did not answer"), std::string::npos) << alert->message;

    host.process().signal(SIGCONT);
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *mirror = b.current(kAuxAgent, intensity);
        return mirror && mirror->value("LIGHT_INTENSITY") == 100 && mirror->state == VELNOR_STATE_OK;
    }));
    velnor_disconnect_server(entry);
}

// A settings file that names the power box in slots 2 and 3 (edited by hand): the lower slot takes it, the other
// stays on "NONE", and the device is mirrored once.
TEST_F(AuxiliaryAgent, OneDeviceRememberedInTwoSlotsIsChosenInTheLowerOne)
{
    const std::filesystem::path folder = std::filesystem::path(base) / "agents" / "auxiliary";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"slot2": "Power Box Simulator", "slot3": "Power Box Simulator"})";
    ASSERT_NO_FATAL_FAILURE(load(kAgentModule));
    ASSERT_NO_FATAL_FAILURE(load(kPowerBoxModule));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *list = b.current(kAuxAgent, auxList(2));
        return list && auxItemOn(*list, kPowerBoxDevice) && list->state == VELNOR_STATE_OK &&
               b.has(kAuxAgent, auxMirror(2, "AUX_POWER_OUTLET"));
    }));
    const Snapshot *third = bus->current(kAuxAgent, auxList(3));
    ASSERT_TRUE(third);
    EXPECT_TRUE(auxItemOn(*third, "NONE"));
    EXPECT_FALSE(bus->has(kAuxAgent, auxMirror(3, "AUX_POWER_OUTLET")));
}

// The power box chosen the moment it is listed, while the agent and the other auxiliary simulators
// are still coming and each new device re-defines the lists: the choice is connected and the list
// settles with the power box on in OK, never left BUSY, back on "NONE" or in ALERT. Every round
// starts clean with a fresh connect; the rounds place the agent and the power box at each point of
// the loading order, choose in each slot, and start with the power box remembered in no slot or in
// one of the four.
TEST_F(AuxiliaryAgent, AChoiceMadeWhileTheDevicesAppearIsConnected)
{
    constexpr size_t kCount = std::size(kAuxSimulators);
    for (int round = 0; round < 84; ++round) {
        const int slot = 1 + round % 4;
        const size_t powerBoxAt = size_t(round) % kCount;
        SCOPED_TRACE("round " + std::to_string(round) + ", slot " + std::to_string(slot) + ", power box loaded " +
                     std::to_string(powerBoxAt + 1) + ". of " + std::to_string(kCount));
        std::vector<const AuxSimulator *> order;
        for (size_t i = 1; i < kCount; ++i)
            order.push_back(&kAuxSimulators[i]);
        order.insert(order.begin() + std::ptrdiff_t(powerBoxAt), &kAuxSimulators[0]);
        static const AuxSimulator agent{kAgentModule, kAuxAgent};
        order.insert(order.begin() + std::ptrdiff_t(size_t(round / 12) % (kCount + 1)), &agent);

        {
            const std::filesystem::path folder = std::filesystem::path(base) / "agents" / "auxiliary";
            std::filesystem::create_directories(folder);
            const int kept = (round / 4) % 5;
            std::ofstream(folder / "config.json")
                    << (kept ? "{\"slot" + std::to_string(kept) + "\": \"Power Box Simulator\"}" : std::string("{}"));
        }
        // The chooser writes as soon as the power box is in the list; the modules load meanwhile.
        const size_t from = bus->eventCount();
        bool listed = false;
        std::thread chooser([&] {
            listed = bus->waitFor([&](const BusClient &) { return listHolds(slot, kPowerBoxDevice); });
            if (listed)
                bus->switchOn(kAuxAgent, auxList(slot), kPowerBoxDevice);
        });
        for (const AuxSimulator *sim : order)
            load(sim->module);
        chooser.join();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(listed);

        const auto settled = next(kAuxAgent, auxList(slot), from, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete &&
                   ((s.state == VELNOR_STATE_OK && auxItemOn(s, kPowerBoxDevice)) || s.state == VELNOR_STATE_ALERT);
        });
        std::string seen;
        for (const Snapshot &s : bus->history(kAuxAgent, auxList(slot), from))
            seen += std::string(" ") +
                    (s.kind == Snapshot::Define   ? "define"
                     : s.kind == Snapshot::Update ? "update"
                                                  : "delete") +
                    "/" + std::to_string(int(s.state)) + (auxItemOn(s, kPowerBoxDevice) ? "/box" : "") +
                    (s.message.empty() ? "" : "/" + s.message);
        ASSERT_TRUE(settled) << "the list after the choice:" << seen;
        EXPECT_EQ(settled->state, VELNOR_STATE_OK) << settled->message;
        EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
            const Snapshot *connection = b.current(kPowerBoxDevice, "CONNECTION");
            return connection && connection->state == VELNOR_STATE_OK && connection->switches.at("CONNECTED");
        }));

        // A clean start for the next round: nothing chosen, nothing remembered, no simulator.
        const size_t cleared = bus->eventCount();
        bus->switchOn(kAuxAgent, auxList(slot), "NONE");
        ASSERT_TRUE(next(kAuxAgent, auxList(slot), cleared, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_OK && auxItemOn(s, "NONE");
        }));
        ASSERT_NO_FATAL_FAILURE(unload(kAgentModule));
        for (const AuxSimulator &sim : kAuxSimulators)
            ASSERT_NO_FATAL_FAILURE(unload(sim.module));
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return !b.has(kAuxAgent, "INFO"); }));
    }
}

// The power box, dew heater and light box simulators over the in-process bus: what each reports
// after a write and over time, checked on the updates a client receives. Waits are bounded and
// never timed: "within a measurement" is the first measurement the client receives after the
// answer to a write.

#include "tests/modules/simulators/BusClient.h"
#include "tests/modules/simulators/FailedConnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using simtest::anyEvent;
using simtest::BusClient;
using simtest::LoadedModule;
using simtest::nextEvent;
using simtest::okEvent;
using simtest::Snapshot;

namespace {

constexpr const char *kPowerBox = "Power Box Simulator";
constexpr const char *kDewHeater = "Dew Heater Simulator";
constexpr const char *kLightBox = "Light Box Simulator";

// An outlet that is off reads its leakage, a few milliamperes at most.
constexpr double kOffAmperes = 0.01;

bool powerUpdateEvent(const Snapshot &s)
{
    return s.kind == Snapshot::Update;
}

bool powerItemOn(const Snapshot &s, const char *item)
{
    return s.switches.count(item) && s.switches.at(item);
}

// Writes numbers and returns the device's answer: the property's next event.
std::optional<Snapshot> writeNumbers(BusClient &bus, const char *device, const char *property,
                                     const std::vector<std::pair<std::string, double>> &items)
{
    const size_t from = bus.eventCount();
    bus.numbers(device, property, items);
    return nextEvent(bus, device, property, from, anyEvent);
}

std::optional<Snapshot> writeSwitch(BusClient &bus, const char *device, const char *property, const char *item,
                                    bool on = true)
{
    const size_t from = bus.eventCount();
    if (on)
        bus.switchOn(device, property, item);
    else
        bus.switchOff(device, property, item);
    return nextEvent(bus, device, property, from, anyEvent);
}

// The first update of a property that came after event `after`.
std::optional<Snapshot> updateAfter(BusClient &bus, const char *device, const char *property, size_t after)
{
    return nextEvent(bus, device, property, after + 1, powerUpdateEvent);
}

} // namespace

// Each module: its device and interface bits before a connect, "SIMULATOR_FAULTS" there already,
// a connect that fails while "FAIL_CONNECT" has a fault left, and one that then succeeds, busy
// first.
TEST(PowerSimulators, InterfacesAndAFailedConnectBeforeAGoodOne)
{
    const simtest::FailedConnectCase cases[] = {
            {"velnor_powerbox_simulator", kPowerBox, "32768", "AUX_POWER_OUTLET"},
            {"velnor_dewheater_simulator", kDewHeater, "32768", "AUX_HEATER_OUTLET"},
            {"velnor_lightbox_simulator", kLightBox, "1024", "AUX_LIGHT_SWITCH"}};
    BusClient bus;
    for (const simtest::FailedConnectCase &c : cases)
        ASSERT_NO_FATAL_FAILURE(simtest::expectFailedConnectThenAGoodOne(bus, c));
}

// Outlets switched on one after the other: the first measurement after each switch shows its
// load within 3 % (the others as they are), the box's totals add up and its voltage sags with
// them; switched off, the next measurement drops to leakage and the light goes idle. USB ports
// light with their power.
TEST(PowerSimulators, OutletCurrentsFollowTheSwitchesAndAddUp)
{
    LoadedModule module("velnor_powerbox_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kPowerBox, "AUX_POWER_OUTLET"));

    struct Case
    {
        const char *item;
        double loadAmperes;
    };
    const Case outlets[] = {{"OUTLET_1", 2.5}, {"OUTLET_3", 0.3}, {"OUTLET_5", 1.5}, {"OUTLET_8", 0.4}};
    std::vector<const Case *> on;
    const auto checkMeasurement = [&](size_t after) {
        const auto currents = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_CURRENT", after);
        ASSERT_TRUE(currents);
        EXPECT_EQ(currents->perm, VELNOR_PERM_RO);
        double sum = 0;
        for (const auto &[item, amperes] : currents->values) {
            sum += amperes;
            const Case *outlet = nullptr;
            for (const Case *c : on)
                outlet = item == c->item ? c : outlet;
            if (outlet)
                EXPECT_NEAR(amperes, outlet->loadAmperes, 0.03 * outlet->loadAmperes + 1e-9) << item;
            else
                EXPECT_LT(amperes, kOffAmperes) << item;
            EXPECT_GE(amperes, 0) << item;
        }
        EXPECT_EQ(currents->values.size(), 8u);
        const auto info = updateAfter(bus, kPowerBox, "AUX_INFO", currents->seq);
        ASSERT_TRUE(info);
        EXPECT_NEAR(info->value("CURRENT"), sum, 1e-9); // the heaters are off
        EXPECT_NEAR(info->value("VOLTAGE"), 12.4 - 0.05 * sum, 1e-9);
        EXPECT_NEAR(info->value("POWER"), info->value("VOLTAGE") * sum, 1e-9);
    };

    for (const Case &c : outlets) {
        SCOPED_TRACE(std::string("on ") + c.item);
        const auto answer = writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", c.item);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        EXPECT_TRUE(powerItemOn(*answer, c.item));
        const auto lights = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_STATE", answer->seq);
        ASSERT_TRUE(lights);
        EXPECT_EQ(lights->lights.at(c.item), VELNOR_STATE_OK);
        on.push_back(&c);
        checkMeasurement(answer->seq);
    }
    for (const Case &c : outlets) {
        SCOPED_TRACE(std::string("off ") + c.item);
        const auto answer = writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", c.item, false);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        EXPECT_FALSE(powerItemOn(*answer, c.item));
        const auto lights = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_STATE", answer->seq);
        ASSERT_TRUE(lights);
        EXPECT_EQ(lights->lights.at(c.item), VELNOR_STATE_IDLE);
        on.erase(std::find(on.begin(), on.end(), &c));
        checkMeasurement(answer->seq);
    }

    struct PortCase
    {
        bool on;
        velnor_property_state light;
    };
    for (const PortCase &c : {PortCase{false, VELNOR_STATE_IDLE}, PortCase{true, VELNOR_STATE_OK}}) {
        SCOPED_TRACE(c.on);
        const auto answer = writeSwitch(bus, kPowerBox, "AUX_USB_PORT", "PORT_2", c.on);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        EXPECT_EQ(powerItemOn(*answer, "PORT_2"), c.on);
        EXPECT_TRUE(powerItemOn(*answer, "PORT_1"));
        const auto lights = updateAfter(bus, kPowerBox, "AUX_USB_PORT_STATE", answer->seq);
        ASSERT_TRUE(lights);
        EXPECT_EQ(lights->lights.at("PORT_2"), c.light);
        EXPECT_EQ(lights->lights.at("PORT_1"), VELNOR_STATE_OK);
    }
}

// "OVERCURRENT" names the outlet to overload: at the next measurement with it on, it is switched
// off with an alert light and a message, the fault is used up, and the other outlets stay on.
// Named while off, it waits until the outlet is switched on. The light stays alert when a client
// switches the outlet off, until it is switched on again.
TEST(PowerSimulators, AnOverloadTripsItsOutletUntilSwitchedOnAgain)
{
    LoadedModule module("velnor_powerbox_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kPowerBox, "AUX_POWER_OUTLET"));
    for (const char *item : {"OUTLET_2", "OUTLET_3"})
        ASSERT_TRUE(writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", item));

    struct Case
    {
        int outlet;
        const char *item;
        bool onAtFirst; // else switched on once the overload has been named
    };
    const Case cases[] = {{3, "OUTLET_3", true}, {4, "OUTLET_4", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        const auto named = writeNumbers(bus, kPowerBox, "SIMULATOR_FAULTS", {{"OVERCURRENT", double(c.outlet)}});
        ASSERT_TRUE(named);
        EXPECT_EQ(named->state, VELNOR_STATE_OK);
        size_t from = named->seq;
        if (!c.onAtFirst) {
            // Two measurements pass with the outlet off and the overload still waiting.
            auto measurement = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_CURRENT", from);
            ASSERT_TRUE(measurement);
            measurement = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_CURRENT", measurement->seq);
            ASSERT_TRUE(measurement);
            EXPECT_EQ(bus.current(kPowerBox, "SIMULATOR_FAULTS")->value("OVERCURRENT"), c.outlet);
            EXPECT_EQ(bus.current(kPowerBox, "AUX_POWER_OUTLET")->state, VELNOR_STATE_OK);
            const auto on = writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", c.item);
            ASSERT_TRUE(on);
            from = on->seq;
        }
        const auto tripped = nextEvent(bus, kPowerBox, "AUX_POWER_OUTLET", from + 1,
                                       [](const Snapshot &s) { return s.state == VELNOR_STATE_ALERT; });
        ASSERT_TRUE(tripped);
        EXPECT_FALSE(powerItemOn(*tripped, c.item));
        EXPECT_TRUE(powerItemOn(*tripped, "OUTLET_2"));
        EXPECT_NE(tripped->message.find("outlet " + std::to_string(c.outlet)), std::string::npos) << tripped->message;
        const auto lights = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_STATE", tripped->seq);
        ASSERT_TRUE(lights);
        EXPECT_EQ(lights->lights.at(c.item), VELNOR_STATE_ALERT);
        EXPECT_EQ(lights->lights.at("OUTLET_2"), VELNOR_STATE_OK);
        EXPECT_EQ(bus.current(kPowerBox, "SIMULATOR_FAULTS")->value("OVERCURRENT"), 0);
        const auto measurement = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_CURRENT", tripped->seq);
        ASSERT_TRUE(measurement);
        EXPECT_LT(measurement->value(c.item), kOffAmperes);
        EXPECT_NEAR(measurement->value("OUTLET_2"), 1.2, 0.036 + 1e-9);

        // Switched off by a client: still alert. Switched on: ok again, and measured.
        auto answer = writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", c.item, false);
        ASSERT_TRUE(answer);
        auto light = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_STATE", answer->seq);
        ASSERT_TRUE(light);
        EXPECT_EQ(light->lights.at(c.item), VELNOR_STATE_ALERT);
        answer = writeSwitch(bus, kPowerBox, "AUX_POWER_OUTLET", c.item);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        light = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_STATE", answer->seq);
        ASSERT_TRUE(light);
        EXPECT_EQ(light->lights.at(c.item), VELNOR_STATE_OK);
        EXPECT_EQ(light->state, VELNOR_STATE_OK);
        const auto back = updateAfter(bus, kPowerBox, "AUX_POWER_OUTLET_CURRENT", answer->seq);
        ASSERT_TRUE(back);
        EXPECT_GT(back->value(c.item), kOffAmperes);
    }

    // No ninth outlet to overload.
    const auto refused = writeNumbers(bus, kPowerBox, "SIMULATOR_FAULTS", {{"OVERCURRENT", 9}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_FALSE(refused->message.empty());
    EXPECT_EQ(refused->value("OVERCURRENT"), 0);
}

// Renaming an outlet defines the three outlet properties again with the new label (the same
// items, no deletion), each followed by an update; bad names are refused and change nothing.
TEST(PowerSimulators, RenamingAnOutletDefinesItsLabelsAgain)
{
    LoadedModule module("velnor_powerbox_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kPowerBox, "AUX_POWER_OUTLET_NAMES"));
    const auto *defined = bus.current(kPowerBox, "AUX_POWER_OUTLET");
    ASSERT_TRUE(defined);
    const std::vector<std::pair<const char *, const char *>> defaults = {
            {"OUTLET_1", "Camera"},   {"OUTLET_2", "Mount"}, {"OUTLET_3", "Focuser"}, {"OUTLET_4", "Dew"},
            {"OUTLET_5", "Computer"}, {"OUTLET_6", "Out 6"}, {"OUTLET_7", "Out 7"},   {"OUTLET_8", "Out 8"}};
    for (const auto &[item, label] : defaults) {
        EXPECT_EQ(defined->labels.at(item), label);
        EXPECT_EQ(bus.current(kPowerBox, "AUX_POWER_OUTLET_NAMES")->texts.at(item), label);
    }

    const char *const outletProperties[] = {"AUX_POWER_OUTLET", "AUX_POWER_OUTLET_CURRENT", "AUX_POWER_OUTLET_STATE"};
    const size_t from = bus.eventCount();
    bus.text(kPowerBox, "AUX_POWER_OUTLET_NAMES", "OUTLET_2", "Guide camera");
    const auto named = nextEvent(bus, kPowerBox, "AUX_POWER_OUTLET_NAMES", from, anyEvent);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->state, VELNOR_STATE_OK);
    EXPECT_EQ(named->texts.at("OUTLET_2"), "Guide camera");
    for (const char *property : outletProperties) {
        SCOPED_TRACE(property);
        const auto redefined =
                nextEvent(bus, kPowerBox, property, from, [](const Snapshot &s) { return s.kind == Snapshot::Define; });
        ASSERT_TRUE(redefined);
        EXPECT_EQ(redefined->labels.at("OUTLET_2"), "Guide camera");
        EXPECT_EQ(redefined->labels.at("OUTLET_1"), "Camera");
        EXPECT_EQ(redefined->labels.size(), 8u);
        ASSERT_TRUE(updateAfter(bus, kPowerBox, property, redefined->seq));
        for (const Snapshot &s : bus.history(kPowerBox, property, from))
            EXPECT_NE(s.kind, Snapshot::Delete);
    }

    struct Case
    {
        const char *item, *name;
    };
    static const std::string tooLong(600, 'x');
    const Case refusals[] = {{"OUTLET_9", "Ninth"}, {"OUTLET_3", ""}, {"OUTLET_3", tooLong.c_str()}};
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.item);
        const size_t before = bus.eventCount();
        bus.text(kPowerBox, "AUX_POWER_OUTLET_NAMES", c.item, c.name);
        const auto answer = nextEvent(bus, kPowerBox, "AUX_POWER_OUTLET_NAMES", before, anyEvent);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_FALSE(answer->message.empty());
        EXPECT_EQ(answer->texts.at("OUTLET_3"), "Focuser");
        EXPECT_EQ(bus.current(kPowerBox, "AUX_POWER_OUTLET")->labels.at("OUTLET_3"), "Focuser");
    }
}

// Dew control on both devices that have it. With the air dry the automatic controller leaves the
// heaters off; as the air nears its dew point it turns them up, with currents of 0.02 A per percent,
// and refuses a heater write meanwhile. By hand, writes are taken (in range).
TEST(PowerSimulators, AutomaticDewControlHeatsNearTheDewPointAndRefusesWritesByHand)
{
    struct Case
    {
        const char *module, *device;
        const char *reading; // the property with the sensor's "DEW_POINT"
        std::vector<const char *> heaters;
    };
    const Case cases[] = {
            {"velnor_dewheater_simulator", kDewHeater, "AUX_WEATHER", {"OUTLET_1", "OUTLET_2", "OUTLET_3", "OUTLET_4"}},
            {"velnor_powerbox_simulator", kPowerBox, "AUX_INFO", {"OUTLET_1", "OUTLET_2"}}};
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        LoadedModule module(c.module);
        ASSERT_TRUE(bus.connect(c.device, "AUX_DEW_CONTROL"));

        // 15 °C at 30 %: the dew point is −2.5 °C (psychrometric tables), far below the optics.
        auto answer = writeNumbers(bus, c.device, "SIMULATOR_WEATHER", {{"TEMPERATURE", 15}, {"HUMIDITY", 30}});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->state, VELNOR_STATE_OK);
        const auto dry = updateAfter(bus, c.device, c.reading, answer->seq);
        ASSERT_TRUE(dry);
        EXPECT_NEAR(dry->value("DEW_POINT"), -2.5, 0.15);
        EXPECT_EQ(dry->value("TEMPERATURE"), 15);

        answer = writeSwitch(bus, c.device, "AUX_DEW_CONTROL", "AUTOMATIC");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        for (const char *heater : c.heaters)
            EXPECT_EQ(bus.current(c.device, "AUX_HEATER_OUTLET")->value(heater), 0) << heater;
        answer = writeNumbers(bus, c.device, "AUX_HEATER_OUTLET", {{"OUTLET_1", 50}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_EQ(answer->message, "automatic dew control is on");
        EXPECT_EQ(answer->value("OUTLET_1"), 0);

        // 15 °C at 95 %: the dew point is 14.2 °C, above what the optics can reach unheated.
        answer = writeNumbers(bus, c.device, "SIMULATOR_WEATHER", {{"HUMIDITY", 95}});
        ASSERT_TRUE(answer);
        const auto humid = updateAfter(bus, c.device, c.reading, answer->seq);
        ASSERT_TRUE(humid);
        EXPECT_NEAR(humid->value("DEW_POINT"), 14.2, 0.15);
        const auto heating = nextEvent(bus, c.device, "AUX_HEATER_OUTLET", answer->seq, [&](const Snapshot &s) {
            for (const char *heater : c.heaters)
                if (!(s.value(heater) > 0))
                    return false;
            return s.kind == Snapshot::Update;
        });
        ASSERT_TRUE(heating);
        EXPECT_EQ(heating->state, VELNOR_STATE_OK);
        // The controller's rule, on the optics' temperatures it worked from (the last shown before).
        std::optional<Snapshot> optics;
        for (const Snapshot &s : bus.history(c.device, "SIMULATOR_OPTICS"))
            if (s.seq < heating->seq)
                optics = s;
        ASSERT_TRUE(optics);
        EXPECT_EQ(optics->perm, VELNOR_PERM_RO);
        const auto currents = updateAfter(bus, c.device, "AUX_HEATER_OUTLET_CURRENT", heating->seq);
        ASSERT_TRUE(currents);
        const auto lights = updateAfter(bus, c.device, "AUX_HEATER_OUTLET_STATE", heating->seq);
        ASSERT_TRUE(lights);
        for (const char *heater : c.heaters) {
            SCOPED_TRACE(heater);
            const double opticsC = optics->value(heater);
            EXPECT_LT(opticsC, 15 + 3.0) << "warmer than a heater at full power could make it";
            EXPECT_NEAR(heating->value(heater),
                        std::clamp(std::round(25 * (humid->value("DEW_POINT") + 2 - opticsC)), 0.0, 100.0), 1e-9);
            EXPECT_NEAR(currents->value(heater), 0.02 * heating->value(heater), 1e-9);
            EXPECT_EQ(lights->lights.at(heater), VELNOR_STATE_OK);
        }
        answer = writeNumbers(bus, c.device, "AUX_HEATER_OUTLET", {{"OUTLET_2", 0}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_EQ(answer->message, "automatic dew control is on");

        // By hand: a write in range is taken (whole percent), one out of range refused.
        answer = writeSwitch(bus, c.device, "AUX_DEW_CONTROL", "MANUAL");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        struct Write
        {
            double percent;
            velnor_property_state state;
            double taken; // the value that stays
            velnor_property_state light;
        };
        const Write writes[] = {{40.4, VELNOR_STATE_OK, 40, VELNOR_STATE_OK},
                                {0, VELNOR_STATE_OK, 0, VELNOR_STATE_IDLE},
                                {101, VELNOR_STATE_ALERT, 0, VELNOR_STATE_IDLE},
                                {-1, VELNOR_STATE_ALERT, 0, VELNOR_STATE_IDLE},
                                {std::numeric_limits<double>::quiet_NaN(), VELNOR_STATE_ALERT, 0, VELNOR_STATE_IDLE}};
        for (const Write &w : writes) {
            SCOPED_TRACE(w.percent);
            answer = writeNumbers(bus, c.device, "AUX_HEATER_OUTLET", {{"OUTLET_1", w.percent}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->state, w.state);
            EXPECT_EQ(answer->value("OUTLET_1"), w.taken);
            if (w.state == VELNOR_STATE_ALERT) {
                EXPECT_FALSE(answer->message.empty());
                continue;
            }
            const auto current = updateAfter(bus, c.device, "AUX_HEATER_OUTLET_CURRENT", answer->seq);
            ASSERT_TRUE(current);
            EXPECT_NEAR(current->value("OUTLET_1"), 0.02 * w.taken, 1e-9);
            const auto light = updateAfter(bus, c.device, "AUX_HEATER_OUTLET_STATE", answer->seq);
            ASSERT_TRUE(light);
            EXPECT_EQ(light->lights.at("OUTLET_1"), w.light);
        }
    }
}

// The light comes on busy and then ok, goes off at once, and takes intensities in range at any
// time, on or off, refusing the others.
TEST(PowerSimulators, LightBoxComesOnBusyThenOkAndRefusesIntensitiesOutOfRange)
{
    LoadedModule module("velnor_lightbox_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kLightBox, "AUX_LIGHT_SWITCH"));
    EXPECT_TRUE(powerItemOn(*bus.current(kLightBox, "AUX_LIGHT_SWITCH"), "OFF"));

    struct Level
    {
        double written;
        velnor_property_state state;
        double kept;
    };
    const Level levels[] = {
            {0, VELNOR_STATE_OK, 0},       {255, VELNOR_STATE_OK, 255},
            {17.4, VELNOR_STATE_OK, 17},   {-1, VELNOR_STATE_ALERT, 17},
            {256, VELNOR_STATE_ALERT, 17}, {std::numeric_limits<double>::quiet_NaN(), VELNOR_STATE_ALERT, 17}};
    const auto checkLevels = [&] {
        for (const Level &l : levels) {
            SCOPED_TRACE(l.written);
            const auto answer = writeNumbers(bus, kLightBox, "AUX_LIGHT_INTENSITY", {{"LIGHT_INTENSITY", l.written}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->state, l.state);
            EXPECT_EQ(answer->value("LIGHT_INTENSITY"), l.kept);
            EXPECT_EQ(answer->message.empty(), l.state != VELNOR_STATE_ALERT) << answer->message;
        }
    };
    checkLevels();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        size_t from = bus.eventCount();
        bus.switchOn(kLightBox, "AUX_LIGHT_SWITCH", "ON");
        const auto lit = nextEvent(bus, kLightBox, "AUX_LIGHT_SWITCH", from, okEvent);
        ASSERT_TRUE(lit);
        EXPECT_TRUE(powerItemOn(*lit, "ON"));
        const auto history = bus.history(kLightBox, "AUX_LIGHT_SWITCH", from);
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(powerItemOn(history[0], "ON"));
        if (round == 0)
            checkLevels();

        const auto off = writeSwitch(bus, kLightBox, "AUX_LIGHT_SWITCH", "OFF");
        ASSERT_TRUE(off);
        EXPECT_EQ(off->state, VELNOR_STATE_OK);
        EXPECT_TRUE(powerItemOn(*off, "OFF"));
        EXPECT_FALSE(powerItemOn(*off, "ON"));
    }
}

// Every write is answered: refusals turn the property alert with a message, accepted writes
// that change nothing are answered all the same.
TEST(PowerSimulators, EveryWriteIsAnsweredAndRefusalsSayWhy)
{
    enum Kind { Number, On, Off };
    struct Case
    {
        const char *device, *property;
        Kind kind;
        const char *item;
        double number;
        velnor_property_state answer;
    };
    const Case cases[] = {
            {kPowerBox, "AUX_POWER_OUTLET", On, "OUTLET_9", 0, VELNOR_STATE_ALERT},
            {kPowerBox, "AUX_POWER_OUTLET", Off, "OUTLET_1", 0, VELNOR_STATE_OK},
            {kPowerBox, "AUX_POWER_OUTLET_CURRENT", Number, "OUTLET_1", 1, VELNOR_STATE_ALERT},
            {kPowerBox, "AUX_INFO", Number, "VOLTAGE", 12, VELNOR_STATE_ALERT},
            {kPowerBox, "AUX_USB_PORT", On, "PORT_5", 0, VELNOR_STATE_ALERT},
            {kPowerBox, "AUX_USB_PORT", On, "PORT_1", 0, VELNOR_STATE_OK},
            {kPowerBox, "AUX_DEW_CONTROL", On, "SOMETIMES", 0, VELNOR_STATE_ALERT},
            {kPowerBox, "AUX_DEW_CONTROL", On, "MANUAL", 0, VELNOR_STATE_OK},
            {kPowerBox, "AUX_HEATER_OUTLET", Number, "OUTLET_3", 10, VELNOR_STATE_ALERT},
            {kPowerBox, "SIMULATOR_WEATHER", Number, "HUMIDITY", 120, VELNOR_STATE_ALERT},
            {kPowerBox, "SIMULATOR_FAULTS", Number, "OVERCURRENT", 1.5, VELNOR_STATE_ALERT},
            {kDewHeater, "AUX_HEATER_OUTLET", Number, "OUTLET_4", 0, VELNOR_STATE_OK},
            {kDewHeater, "AUX_HEATER_OUTLET", Number, "OUTLET_5", 0, VELNOR_STATE_ALERT},
            {kDewHeater, "AUX_HEATER_OUTLET_CURRENT", Number, "OUTLET_1", 0, VELNOR_STATE_ALERT},
            {kDewHeater, "AUX_WEATHER", Number, "TEMPERATURE", 3, VELNOR_STATE_ALERT},
            {kDewHeater, "AUX_INFO", Number, "CURRENT", 0, VELNOR_STATE_ALERT},
            {kDewHeater, "SIMULATOR_WEATHER", Number, "TEMPERATURE", 60, VELNOR_STATE_ALERT},
            {kLightBox, "AUX_LIGHT_SWITCH", On, "DIM", 0, VELNOR_STATE_ALERT},
            {kLightBox, "AUX_LIGHT_SWITCH", On, "OFF", 0, VELNOR_STATE_OK},
            {kLightBox, "AUX_LIGHT_INTENSITY", Number, "LEVEL", 3, VELNOR_STATE_ALERT},
            {kLightBox, "AUX_LIGHT_INTENSITY", Number, "LIGHT_INTENSITY", 128, VELNOR_STATE_OK},
    };
    LoadedModule powerBox("velnor_powerbox_simulator");
    LoadedModule dewHeater("velnor_dewheater_simulator");
    LoadedModule lightBox("velnor_lightbox_simulator");
    BusClient bus;
    for (const char *device : {kPowerBox, kDewHeater, kLightBox})
        ASSERT_TRUE(bus.connect(device, "INFO")) << device;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.property + " " + c.item);
        ASSERT_TRUE(bus.has(c.device, c.property));
        const size_t from = bus.eventCount();
        switch (c.kind) {
        case Number: bus.numbers(c.device, c.property, {{c.item, c.number}}); break;
        case On: bus.switchOn(c.device, c.property, c.item); break;
        case Off: bus.switchOff(c.device, c.property, c.item); break;
        }
        const auto answer = nextEvent(bus, c.device, c.property, from, anyEvent);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, c.answer) << answer->message;
        EXPECT_EQ(answer->message.empty(), c.answer != VELNOR_STATE_ALERT) << answer->message;
    }
}

// Each simulator unloaded while its timers run (the power box measuring, the dew heater under
// automatic control, the light box warming up): every property goes, and the module loads and
// connects again.
TEST(PowerSimulators, UnloadedWhileRunningAndLoadedAgain)
{
    struct Case
    {
        const char *module, *device, *property, *item; // the switch that sets its timers going
    };
    const Case cases[] = {{"velnor_powerbox_simulator", kPowerBox, "AUX_POWER_OUTLET", "OUTLET_1"},
                          {"velnor_dewheater_simulator", kDewHeater, "AUX_DEW_CONTROL", "AUTOMATIC"},
                          {"velnor_lightbox_simulator", kLightBox, "AUX_LIGHT_SWITCH", "ON"}};
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        for (int round = 0; round < 2; ++round) {
            std::optional<LoadedModule> module(std::in_place, c.module);
            ASSERT_EQ(module->result(), VELNOR_OK);
            ASSERT_TRUE(bus.connect(c.device, c.property));
            const auto answer = writeSwitch(bus, c.device, c.property, c.item);
            ASSERT_TRUE(answer);
            EXPECT_NE(answer->state, VELNOR_STATE_ALERT);
            module.reset();
            EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(c.device, "INFO"); }));
            EXPECT_FALSE(bus.has(c.device, c.property));
            EXPECT_FALSE(bus.has(c.device, "SIMULATOR_FAULTS"));
        }
    }
}

// The USB hub, GPIO board and weather station simulators over the in-process bus: what each
// reports over time after a write, checked on the updates a client receives.

#include "tests/modules/simulators/BusClient.h"
#include "tests/modules/simulators/FailedConnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

using simtest::anyEvent;
using simtest::BusClient;
using simtest::LoadedModule;
using simtest::nextEvent;
using simtest::okEvent;
using simtest::Snapshot;

namespace {

constexpr const char *kHub = "USB Hub Simulator";
constexpr const char *kGpio = "GPIO Simulator";
constexpr const char *kWeather = "Weather Station Simulator";

bool sensorAnswer(const Snapshot &s)
{
    return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
}

bool switchIsOn(const Snapshot &s, const char *item)
{
    return s.switches.count(item) && s.switches.at(item);
}

// The lights one port went through, from `from` on, each change once.
std::vector<velnor_property_state> portLights(const BusClient &bus, const std::string &port, size_t from)
{
    std::vector<velnor_property_state> lights;
    for (const Snapshot &s : bus.history(kHub, "AUX_USB_PORT_STATE", from))
        if (s.lights.count(port) && (lights.empty() || lights.back() != s.lights.at(port)))
            lights.push_back(s.lights.at(port));
    return lights;
}

// Magnus formula over water, as a hygrometer's datasheet gives it.
double magnusHumidity(double temperature, double dewPoint)
{
    const double a = 17.62, b = 243.12;
    return 100 * std::exp(a * dewPoint / (b + dewPoint) - a * temperature / (b + temperature));
}

// Dew point at or below the temperature, and the humidity that both give; readings that are
// not numbers (held so on purpose) are left out.
void expectConsistentWeather(const Snapshot &s)
{
    const double t = s.value("TEMPERATURE"), dew = s.value("DEW_POINT"), rh = s.value("HUMIDITY");
    if (!std::isfinite(t) || !std::isfinite(dew))
        return;
    EXPECT_LE(dew, t + 1e-9) << "event " << s.seq;
    if (std::isfinite(rh)) {
        EXPECT_NEAR(rh, magnusHumidity(t, dew), 1e-6) << "event " << s.seq;
        EXPECT_LE(rh, 100 + 1e-9);
    }
}

} // namespace

// Each module: its device and interface bits before a connect, "CONNECTION" busy then alert
// while "FAIL_CONNECT" has a fault left, then busy and ok with the device's properties.
TEST(SensorSimulators, InterfacesAndAFailedConnectBeforeAGoodOne)
{
    const simtest::FailedConnectCase cases[] = {{"velnor_usbhub_simulator", kHub, "32768", "AUX_USB_PORT"},
                                                {"velnor_gpio_simulator", kGpio, "32768", "AUX_GPIO_OUTLETS"},
                                                {"velnor_weather_simulator", kWeather, "128", "AUX_WEATHER"}};
    BusClient bus;
    for (const simtest::FailedConnectCase &c : cases)
        ASSERT_NO_FATAL_FAILURE(simtest::expectFailedConnectThenAGoodOne(bus, c));
}

// The simulation controls are there before a connect, and what they were set to shows in the
// device's first readings.
TEST(SensorSimulators, SimulationControlsSetBeforeAConnect)
{
    struct Case
    {
        const char *module, *device, *control;
        std::function<void(BusClient &)> write;
        size_t writes; // answers to wait for
        const char *readings;
        std::function<void(const Snapshot &)> check; // the readings as defined at the connect
    };
    const Case cases[] = {
            {"velnor_usbhub_simulator", kHub, "SIMULATOR_ATTACHED",
             [](BusClient &b) {
                 b.switchOff(kHub, "SIMULATOR_ATTACHED", "PORT_1");
                 b.switchOn(kHub, "SIMULATOR_ATTACHED", "PORT_6");
             },
             2, "AUX_USB_PORT_STATE",
             [](const Snapshot &s) {
                 EXPECT_EQ(s.lights.at("PORT_1"), VELNOR_STATE_IDLE);
                 EXPECT_EQ(s.lights.at("PORT_2"), VELNOR_STATE_OK);
                 EXPECT_EQ(s.lights.at("PORT_6"), VELNOR_STATE_OK);
             }},
            {"velnor_gpio_simulator", kGpio, "SIMULATOR_INPUTS",
             [](BusClient &b) {
                 b.numbers(kGpio, "SIMULATOR_INPUTS", {{"INPUT_7", 42}});
             },
             1, "AUX_GPIO_SENSORS",
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("GPIO_SENSOR_NAME_7"), 42);
             }},
            {"velnor_weather_simulator", kWeather, "SIMULATOR_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "SIMULATOR_WEATHER", {{"RAIN", 2}, {"TEMPERATURE", 1}});
             },
             1, "AUX_WEATHER",
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("RAIN"), 2);
                 EXPECT_EQ(s.value("TEMPERATURE"), 1);
                 expectConsistentWeather(s);
             }},
    };
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        LoadedModule module(c.module);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, c.control); }));
        EXPECT_EQ(bus.current(c.device, c.control)->kind, Snapshot::Define);
        size_t from = bus.eventCount();
        c.write(bus);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            const std::vector<Snapshot> answers = b.history(c.device, c.control, from);
            return answers.size() >= c.writes && answers.back().state == VELNOR_STATE_OK;
        }));
        from = bus.eventCount();
        ASSERT_TRUE(bus.connect(c.device, c.readings));
        const std::vector<Snapshot> readings = bus.history(c.device, c.readings, from);
        ASSERT_FALSE(readings.empty());
        EXPECT_EQ(readings.front().kind, Snapshot::Define);
        c.check(readings.front());
    }
}

// Every write is answered, and one that cannot be taken turns its property alert with a reason.
TEST(SensorSimulators, RefusedWritesAreAlertWithAMessage)
{
    LoadedModule hub("velnor_usbhub_simulator");
    LoadedModule gpio("velnor_gpio_simulator");
    LoadedModule weather("velnor_weather_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kHub, "AUX_USB_PORT"));
    ASSERT_TRUE(bus.connect(kGpio, "AUX_GPIO_OUTLETS"));
    ASSERT_TRUE(bus.connect(kWeather, "AUX_WEATHER"));

    struct Case
    {
        const char *what, *device, *property;
        std::function<void(BusClient &)> write;
    };
    const Case cases[] = {
            {"unknown port", kHub, "AUX_USB_PORT",
             [](BusClient &b) {
                 b.switchOn(kHub, "AUX_USB_PORT", "PORT_8");
             }},
            {"unknown plug", kHub, "SIMULATOR_ATTACHED",
             [](BusClient &b) {
                 b.switchOn(kHub, "SIMULATOR_ATTACHED", "PORT_0");
             }},
            {"unknown output", kGpio, "AUX_GPIO_OUTLETS",
             [](BusClient &b) {
                 b.switchOn(kGpio, "AUX_GPIO_OUTLETS", "OUTLET_9");
             }},
            {"read-only inputs", kGpio, "AUX_GPIO_SENSORS",
             [](BusClient &b) {
                 b.numbers(kGpio, "AUX_GPIO_SENSORS", {{"GPIO_SENSOR_NAME_1", 1}});
             }},
            {"input out of range", kGpio, "SIMULATOR_INPUTS",
             [](BusClient &b) {
                 b.numbers(kGpio, "SIMULATOR_INPUTS", {{"INPUT_5", 1024}});
             }},
            {"wired input set", kGpio, "SIMULATOR_INPUTS",
             [](BusClient &b) {
                 b.numbers(kGpio, "SIMULATOR_INPUTS", {{"INPUT_1", 1}});
             }},
            {"read-only readings", kWeather, "AUX_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "AUX_WEATHER", {{"TEMPERATURE", 10}});
             }},
            {"reading out of range", kWeather, "SIMULATOR_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "SIMULATOR_WEATHER", {{"TEMPERATURE", 100}});
             }},
            {"no humidity to hold a dew point by", kWeather, "SIMULATOR_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "SIMULATOR_WEATHER", {{"HUMIDITY", 0.5}});
             }},
            {"humidity and dew point at once", kWeather, "SIMULATOR_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "SIMULATOR_WEATHER", {{"HUMIDITY", 50}, {"DEW_POINT", 5}});
             }},
            {"unknown reading", kWeather, "SIMULATOR_WEATHER",
             [](BusClient &b) {
                 b.numbers(kWeather, "SIMULATOR_WEATHER", {{"SNOW", 1}});
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = bus.eventCount();
        c.write(bus);
        const auto answer = nextEvent(bus, c.device, c.property, from, sensorAnswer);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_FALSE(answer->message.empty());
    }
}

// One port through power and plugging: powering it is busy for a moment and then ok with a
// device on it and idle without; switching it off, or pulling the device out, idles it at once.
// The other ports stay as they were.
TEST(SensorSimulators, UsbPortsComeUpOnlyWithADevice)
{
    LoadedModule module("velnor_usbhub_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kHub, "AUX_USB_PORT_STATE"));
    // Ports 1 to 3 have a device and every port is powered to start with.
    const Snapshot *start = bus.current(kHub, "AUX_USB_PORT_STATE");
    EXPECT_EQ(start->lights.at("PORT_1"), VELNOR_STATE_OK);
    EXPECT_EQ(start->lights.at("PORT_4"), VELNOR_STATE_IDLE);

    constexpr auto idle = VELNOR_STATE_IDLE, busy = VELNOR_STATE_BUSY, ok = VELNOR_STATE_OK;
    struct Step
    {
        const char *property; // "AUX_USB_PORT" (power) or "SIMULATOR_ATTACHED" (a device)
        bool on;
        std::vector<velnor_property_state> lights; // of port 4
    };
    const Step steps[] = {
            {"AUX_USB_PORT", false, {idle}},          {"AUX_USB_PORT", true, {busy, idle}},
            {"SIMULATOR_ATTACHED", true, {busy, ok}}, {"AUX_USB_PORT", false, {idle}},
            {"AUX_USB_PORT", true, {busy, ok}},       {"SIMULATOR_ATTACHED", false, {idle}},
            {"SIMULATOR_ATTACHED", true, {busy, ok}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.property) + (step.on ? " on" : " off"));
        const size_t from = bus.eventCount();
        if (step.on)
            bus.switchOn(kHub, step.property, "PORT_4");
        else
            bus.switchOff(kHub, step.property, "PORT_4");
        const auto answer = nextEvent(bus, kHub, step.property, from, sensorAnswer);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK);
        EXPECT_EQ(switchIsOn(*answer, "PORT_4"), step.on);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return portLights(b, "PORT_4", from) == step.lights; }))
                << "lights seen: " << portLights(bus, "PORT_4", from).size();
        for (const Snapshot &s : bus.history(kHub, "AUX_USB_PORT_STATE", from)) {
            EXPECT_EQ(s.lights.at("PORT_1"), VELNOR_STATE_OK);
            EXPECT_EQ(s.lights.at("PORT_5"), VELNOR_STATE_IDLE);
            // The property is busy while a port is.
            EXPECT_EQ(s.state == VELNOR_STATE_BUSY, s.lights.at("PORT_4") == VELNOR_STATE_BUSY);
        }
    }
}

// Outputs 1 to 4 are wired back to inputs 1 to 4: each output alone moves its own input; output
// 5 moves none.
TEST(SensorSimulators, GpioOutputsAreReadBackOnTheirInputs)
{
    LoadedModule module("velnor_gpio_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGpio, "AUX_GPIO_SENSORS"));
    const auto inputs = [&](const Snapshot &s) {
        std::vector<double> levels;
        for (int pin = 1; pin <= 4; ++pin)
            levels.push_back(s.value("GPIO_SENSOR_NAME_" + std::to_string(pin)));
        return levels;
    };
    EXPECT_EQ(inputs(*bus.current(kGpio, "AUX_GPIO_SENSORS")), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(bus.current(kGpio, "AUX_GPIO_SENSORS")->perm, VELNOR_PERM_RO);

    struct Case
    {
        const char *output;
        std::vector<double> whenOn; // inputs 1 to 4
    };
    const Case cases[] = {{"OUTLET_2", {0, 1, 0, 0}},
                          {"OUTLET_1", {1, 0, 0, 0}},
                          {"OUTLET_4", {0, 0, 0, 1}},
                          {"OUTLET_3", {0, 0, 1, 0}},
                          {"OUTLET_5", {0, 0, 0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        for (const bool on : {true, false}) {
            const size_t from = bus.eventCount();
            if (on)
                bus.switchOn(kGpio, "AUX_GPIO_OUTLETS", c.output);
            else
                bus.switchOff(kGpio, "AUX_GPIO_OUTLETS", c.output);
            const auto answer = nextEvent(bus, kGpio, "AUX_GPIO_OUTLETS", from, sensorAnswer);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->state, VELNOR_STATE_OK);
            EXPECT_EQ(switchIsOn(*answer, c.output), on);
            const std::vector<double> expected = on ? c.whenOn : std::vector<double>{0, 0, 0, 0};
            // Two readings at least, a drift of the analogue inputs (every second) apart, so
            // that an input wired to the wrong output would have moved by the last.
            ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
                const std::vector<Snapshot> seen = b.history(kGpio, "AUX_GPIO_SENSORS", from);
                return seen.size() >= 2 && inputs(seen.back()) == expected;
            }));
            for (const Snapshot &s : bus.history(kGpio, "AUX_GPIO_SENSORS", from))
                for (size_t pin = 0; pin < 4; ++pin)
                    if (c.whenOn[pin] == 0) {
                        EXPECT_EQ(inputs(s)[pin], 0) << "input " << pin + 1;
                    }
        }
    }
}

// The analogue inputs 5 to 8 drift, each within 0 to 1023 in whole counts, until one is set
// through "SIMULATOR_INPUTS": that one reads the set value while the others go on drifting, and
// drifts again once released.
TEST(SensorSimulators, GpioAnalogueInputsDriftUnlessSet)
{
    LoadedModule module("velnor_gpio_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGpio, "AUX_GPIO_SENSORS"));
    const char *analogue[] = {"GPIO_SENSOR_NAME_5", "GPIO_SENSOR_NAME_6", "GPIO_SENSOR_NAME_7", "GPIO_SENSOR_NAME_8"};
    // Distinct values each input has shown since `from`.
    const auto valuesSeen = [&](const BusClient &b, const char *input, size_t from) {
        std::set<double> seen;
        for (const Snapshot &s : b.history(kGpio, "AUX_GPIO_SENSORS", from))
            seen.insert(s.value(input));
        return seen;
    };
    size_t from = bus.eventCount() - 1;
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        return std::all_of(std::begin(analogue), std::end(analogue),
                           [&](const char *input) { return valuesSeen(b, input, from).size() >= 3; });
    }));
    for (const Snapshot &s : bus.history(kGpio, "AUX_GPIO_SENSORS", from))
        for (const char *input : analogue) {
            EXPECT_GE(s.value(input), 0);
            EXPECT_LE(s.value(input), 1023);
            EXPECT_EQ(s.value(input), std::round(s.value(input)));
        }

    from = bus.eventCount();
    bus.numbers(kGpio, "SIMULATOR_INPUTS", {{"INPUT_6", 100}});
    const auto answer = nextEvent(bus, kGpio, "SIMULATOR_INPUTS", from, sensorAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, VELNOR_STATE_OK);
    ASSERT_TRUE(nextEvent(bus, kGpio, "SIMULATOR_INPUTS_HELD", from,
                          [](const Snapshot &s) { return switchIsOn(s, "INPUT_6"); }));
    const auto set = nextEvent(bus, kGpio, "AUX_GPIO_SENSORS", from,
                               [](const Snapshot &s) { return s.value("GPIO_SENSOR_NAME_6") == 100; });
    ASSERT_TRUE(set);
    // Held through several drifts of the others.
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return valuesSeen(b, analogue[0], set->seq).size() >= 4; }));
    for (const Snapshot &s : bus.history(kGpio, "AUX_GPIO_SENSORS", set->seq))
        EXPECT_EQ(s.value("GPIO_SENSOR_NAME_6"), 100);

    from = bus.eventCount();
    bus.switchOff(kGpio, "SIMULATOR_INPUTS_HELD", "INPUT_6");
    ASSERT_TRUE(nextEvent(bus, kGpio, "AUX_GPIO_SENSORS", from,
                          [](const Snapshot &s) { return s.value("GPIO_SENSOR_NAME_6") != 100; }));
}

// A night at "SIMULATOR_SPEED" 100 (each reading still two of the station's minutes): the air
// cools until it meets the dew point and warms again by day; every reading keeps the dew point at
// or below the temperature with the humidity that the two give, gusts at least the wind and a sky
// colder than the air.
TEST(SensorSimulators, WeatherStaysConsistentThroughANight)
{
    LoadedModule module("velnor_weather_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.has(kWeather, "SIMULATOR_SPEED"); }));
    size_t from = bus.eventCount();
    bus.numbers(kWeather, "SIMULATOR_SPEED", {{"FACTOR", 100}});
    ASSERT_TRUE(nextEvent(bus, kWeather, "SIMULATOR_SPEED", from, sensorAnswer));
    from = bus.eventCount();
    ASSERT_TRUE(bus.connect(kWeather, "AUX_WEATHER"));
    const double dusk = bus.current(kWeather, "AUX_WEATHER")->value("TEMPERATURE");

    // Saturated (the dew point reached), and then, by day, some degrees warmer than the coldest.
    const auto coldest = [&](const BusClient &b) {
        double lowest = std::numeric_limits<double>::infinity();
        for (const Snapshot &s : b.history(kWeather, "AUX_WEATHER", from))
            lowest = std::min(lowest, s.value("TEMPERATURE"));
        return lowest;
    };
    ASSERT_TRUE(nextEvent(
            bus, kWeather, "AUX_WEATHER", from, [](const Snapshot &s) { return s.value("HUMIDITY") > 99.9; },
            std::chrono::seconds(120)));
    ASSERT_TRUE(bus.waitFor(
            [&](const BusClient &b) {
                const Snapshot *now = b.current(kWeather, "AUX_WEATHER");
                return now && now->value("TEMPERATURE") > coldest(b) + 3;
            },
            std::chrono::seconds(120)));
    EXPECT_LT(coldest(bus), dusk - 3);

    const std::vector<Snapshot> night = bus.history(kWeather, "AUX_WEATHER", from);
    ASSERT_GT(night.size(), 100u);
    for (const Snapshot &s : night) {
        expectConsistentWeather(s);
        EXPECT_GE(s.value("WIND_GUST"), s.value("WIND_SPEED"));
        EXPECT_LT(s.value("SKY_TEMPERATURE"), s.value("TEMPERATURE"));
        EXPECT_GE(s.value("CLOUD_COVER"), 0);
        EXPECT_LE(s.value("CLOUD_COVER"), 100);
        if (::testing::Test::HasFailure())
            break;
    }
}

// Readings held through "SIMULATOR_WEATHER", one write after the other: what depends on a held
// reading follows it, the dew point still never above the temperature; NaN is held as it is;
// releasing a reading gives the station's own back.
TEST(SensorSimulators, WeatherReadingsHeldThroughTheSimulationControl)
{
    LoadedModule module("velnor_weather_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kWeather, "AUX_WEATHER"));
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Step
    {
        const char *what;
        std::function<void(BusClient &)> write;
        const char *property; // the one written, for its answer
        bool accepted;
        std::function<void(const Snapshot &)> check; // the readings right after the answer
    };
    const auto hold = [](std::vector<std::pair<std::string, double>> items) {
        return [items](BusClient &b) {
            b.numbers(kWeather, "SIMULATOR_WEATHER", items);
        };
    };
    const auto release = [](const char *reading) {
        return [reading](BusClient &b) {
            b.switchOff(kWeather, "SIMULATOR_WEATHER_HELD", reading);
        };
    };
    const Step steps[] = {
            {"temperature below the dew point", hold({{"TEMPERATURE", -5}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("TEMPERATURE"), -5);
                 EXPECT_EQ(s.value("DEW_POINT"), -5);
                 EXPECT_NEAR(s.value("HUMIDITY"), 100, 1e-9);
             }},
            {"humidity", hold({{"HUMIDITY", 50}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("HUMIDITY"), 50);
                 EXPECT_LT(s.value("DEW_POINT"), -10);
             }},
            {"dew point, releasing the humidity", hold({{"DEW_POINT", -12}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("DEW_POINT"), -12);
             }},
            {"temperature below the held dew point", hold({{"TEMPERATURE", -15}}), "SIMULATOR_WEATHER", false,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("TEMPERATURE"), -5);
             }},
            {"rain", hold({{"RAIN", 3.5}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("RAIN"), 3.5);
             }},
            {"temperature released", release("TEMPERATURE"), "SIMULATOR_WEATHER_HELD", true,
             [](const Snapshot &s) {
                 // The station's own air, warmed where needed to hold the dew point.
                 EXPECT_NE(s.value("TEMPERATURE"), -5);
                 EXPECT_EQ(s.value("DEW_POINT"), -12);
             }},
            {"dew point above the station's air", hold({{"DEW_POINT", 30}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("DEW_POINT"), 30);
                 EXPECT_EQ(s.value("TEMPERATURE"), 30);
             }},
            {"cloud cover not a number", hold({{"CLOUD_COVER", nan}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_TRUE(std::isnan(s.value("CLOUD_COVER")));
                 EXPECT_TRUE(std::isfinite(s.value("SKY_TEMPERATURE")));
                 EXPECT_TRUE(std::isfinite(s.value("SKY_QUALITY")));
             }},
            {"temperature not a number", hold({{"TEMPERATURE", nan}}), "SIMULATOR_WEATHER", true,
             [](const Snapshot &s) {
                 EXPECT_TRUE(std::isnan(s.value("TEMPERATURE")));
                 EXPECT_EQ(s.value("DEW_POINT"), 30);
                 EXPECT_TRUE(std::isfinite(s.value("HUMIDITY")));
             }},
            {"dew point released", release("DEW_POINT"), "SIMULATOR_WEATHER_HELD", true,
             [](const Snapshot &s) {
                 EXPECT_LT(s.value("DEW_POINT"), 30);
             }},
            {"rain released", release("RAIN"), "SIMULATOR_WEATHER_HELD", true,
             [](const Snapshot &s) {
                 EXPECT_EQ(s.value("RAIN"), 0);
             }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const size_t from = bus.eventCount();
        step.write(bus);
        const auto answer = nextEvent(bus, kWeather, step.property, from, sensorAnswer);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, step.accepted ? VELNOR_STATE_OK : VELNOR_STATE_ALERT) << answer->message;
        const Snapshot *readings = bus.current(kWeather, "AUX_WEATHER");
        if (step.accepted) {
            const auto after =
                    nextEvent(bus, kWeather, "AUX_WEATHER", answer->seq, [](const Snapshot &) { return true; });
            ASSERT_TRUE(after);
            step.check(*after);
            expectConsistentWeather(*after);
        } else {
            step.check(*readings);
        }
    }
}

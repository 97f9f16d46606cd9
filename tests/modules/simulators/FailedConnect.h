#pragma once

// What every simulator module's device does around its first connects, as one check the
// simulator tests share: the interface bits in "INFO" and "SIMULATOR_FAULTS" before any connect,
// `probe` only while connected; a connect while "FAIL_CONNECT" holds a fault goes busy, then alert
// with "DISCONNECTED" on and a message, and uses the fault up; the next one goes busy, then ok.

#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

namespace simtest {

struct FailedConnectCase
{
    const char *module, *device, *interfaces, *probe;
};

inline void expectFailedConnectThenAGoodOne(BusClient &bus, const FailedConnectCase &c)
{
    SCOPED_TRACE(c.device);
    LoadedModule module(c.module);
    ASSERT_EQ(module.result(), VELNOR_OK);
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, "SIMULATOR_FAULTS"); }));
    EXPECT_EQ(bus.current(c.device, "INFO")->texts.at("DEVICE_INTERFACE"), c.interfaces);
    EXPECT_FALSE(bus.has(c.device, c.probe));
    const auto answered = [](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
    };
    size_t from = bus.eventCount();
    bus.numbers(c.device, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}});
    const auto faults = nextEvent(bus, c.device, "SIMULATOR_FAULTS", from, answered);
    ASSERT_TRUE(faults);
    EXPECT_EQ(faults->state, VELNOR_STATE_OK);
    const auto on = [](const Snapshot &s, const char *item) {
        return s.switches.count(item) && s.switches.at(item);
    };
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failing connect" : "good connect");
        from = bus.eventCount();
        bus.switchOn(c.device, "CONNECTION", "CONNECTED");
        const auto outcome = nextEvent(bus, c.device, "CONNECTION", from, answered);
        ASSERT_TRUE(outcome);
        const Snapshot first = bus.history(c.device, "CONNECTION", from).front();
        EXPECT_EQ(first.state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(on(first, "CONNECTED"));
        EXPECT_EQ(outcome->state, fails ? VELNOR_STATE_ALERT : VELNOR_STATE_OK);
        EXPECT_TRUE(on(*outcome, fails ? "DISCONNECTED" : "CONNECTED"));
        EXPECT_EQ(outcome->message.empty(), !fails);
        // The device's properties come before the answer that it is connected.
        EXPECT_EQ(bus.has(c.device, c.probe), !fails);
    }
    EXPECT_EQ(bus.current(c.device, "SIMULATOR_FAULTS")->value("FAIL_CONNECT"), 0);
}

} // namespace simtest

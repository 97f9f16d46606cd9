// The stand-in agents of velnor_test_agent_stubs in a second process: velnor-host loads the
// module by name (as tests of other agents do), and its "Guider Agent" is reached over 127.0.0.1
// as "Guider Agent @ 127.0.0.1:<port>" beside the stand-ins of this process, and answers a start
// and an abort written from here.

#include "contract/AgentNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <string>

namespace contract = velnor::contract;

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;

TEST(AgentStubsNetwork, AGuiderStubOfVelnorHostAnswersBesideTheLocalOnes)
{
    LoadedModule local("velnor_test_agent_stubs");
    ASSERT_EQ(local.result(), VELNOR_OK);
    BusClient bus;
    bustest::Host host({"--module", "velnor_test_agent_stubs"}, {"VELNOR_TEST_AGENT_STUBS=Guider Agent"});
    ASSERT_GT(host.port(), 0);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string remote = "Guider Agent @ 127.0.0.1:" + std::to_string(host.port());
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(remote, contract::kAbortProcess); }));
    EXPECT_EQ(bus.current(remote, "INFO")->texts.at("DEVICE_NAME"), "Guider Agent");
    EXPECT_FALSE(bus.has("Imager Agent @ 127.0.0.1:" + std::to_string(host.port()), "INFO"));
    EXPECT_TRUE(bus.has("Imager Agent", "INFO"));
    EXPECT_TRUE(bus.has("Guider Agent", "INFO"));

    size_t from = bus.eventCount();
    bus.switchOn(remote, contract::kStartProcess, "GUIDING");
    ASSERT_TRUE(bus.waitForState(remote, contract::kStartProcess, VELNOR_STATE_BUSY, from));
    EXPECT_TRUE(bus.current(remote, contract::kStartProcess)->switches.at("GUIDING"));
    EXPECT_FALSE(bus.current("Guider Agent", contract::kStartProcess)->switches.at("GUIDING"));

    from = bus.eventCount();
    bus.switchOn(remote, contract::kAbortProcess, "ABORT");
    ASSERT_TRUE(bus.waitForState(remote, contract::kAbortProcess, VELNOR_STATE_OK, from));
    const Snapshot *start = bus.current(remote, contract::kStartProcess);
    EXPECT_EQ(start->state, VELNOR_STATE_OK);
    EXPECT_FALSE(start->switches.at("GUIDING"));

    ASSERT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
    EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(remote, "INFO"); }));
}

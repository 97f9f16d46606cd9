// An agent's device through our server: a remote client changes it only with the master token.
#include "modules/agents/common/AgentDevice.h"

#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using velnor::agents::AgentDevice;
using velnor::agents::Answer;
using velnor::agents::applyWrite;
using velnor::agents::Strand;
using velnor::agents::Write;
using velnor::devices::Property;

TEST(AgentDeviceNetwork, RemoteWritesNeedTheMasterToken)
{
    bustest::startLibrary();
    const std::string name = "Guarded Agent";
    Strand strand("test agent");
    AgentDevice device(strand, name, "1.0");
    int accepted = 0;
    device.add(Property::switches(name, "MODE", "Main", "Mode", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                  {{"A", "A", true}, {"B", "B", false}}),
               [&](Property &p, const Write &w) {
                   ++accepted;
                   applyWrite(p, w);
                   return Answer::accept();
               });
    velnor_result attached = VELNOR_FAILED;
    strand.sync([&] { attached = device.attach(); });
    ASSERT_EQ(attached, VELNOR_OK);
    bustest::LocalServer server;
    velnor_set_master_token(0xab);

    // Sends the write and a ping behind it; once the ping is answered, the write went its way,
    // and a sync of the strand lets a handler that was posted finish.
    const auto send = [&](const std::string &token) {
        bustest::RawClient client(server.port());
        EXPECT_TRUE(client.send("<getProperties version='1.7'/><newSwitchVector device='" + name + "' name='MODE'" +
                                token +
                                "><oneSwitch name='B'>On</oneSwitch></newSwitchVector><pingRequest uid='after'/>"));
        EXPECT_TRUE(client.readUntil("pingReply"));
        strand.sync([] {});
        return client.received().find("Access denied") != std::string::npos;
    };
    EXPECT_TRUE(send(""));
    EXPECT_TRUE(send(" token='0000000000000099'"));
    EXPECT_EQ(accepted, 0);
    EXPECT_FALSE(send(" token='00000000000000ab'"));
    EXPECT_EQ(accepted, 1);

    velnor_set_master_token(0);
    strand.stop();
    device.detach();
}

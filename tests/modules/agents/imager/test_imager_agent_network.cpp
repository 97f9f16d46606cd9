// The imager agent through our server: a remote client with the master token may change the agent, but never its
// storage folder.
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string agent = "Imager Agent";

// A text write of a remote client with the master token, and a ping behind it; true once the agent's answer (a
// setTextVector of the property) has arrived. `answer` gets what the client read.
bool remoteWrite(int port, const std::string &property, const std::string &item, const std::string &value,
                 std::string &answer)
{
    bustest::RawClient client(port);
    const bool sent = client.send("<getProperties version='1.7'/><newTextVector device='" + agent + "' name='" +
                                  property + "' token='00000000000000ab'><oneText name='" + item + "'>" + value +
                                  "</oneText></newTextVector><pingRequest uid='after'/>");
    const bool answered = sent && client.readUntil("pingReply") && client.readUntil("<setTextVector");
    // What came after the definitions: the answer to the write.
    const std::string &all = client.received();
    const size_t at = all.find("<setTextVector");
    answer = at == std::string::npos ? std::string() : all.substr(at);
    return answered && client.readUntil("</setTextVector>");
}

} // namespace

TEST(ImagerAgentNetwork, RemoteClientsCannotChooseTheStorageFolder)
{
    const std::string base = bustest::scratchFolder("imager_agent_network");
    const std::string folder = base + "/chosen";
    std::filesystem::create_directories(folder);
    setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
    bustest::startLibrary();
    velnor_driver_entry *module = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &module), VELNOR_OK);
    bustest::LocalServer server;
    velnor_set_master_token(0xab);
    bustest::TestClient local("local client");
    ASSERT_EQ(local.attach(), VELNOR_OK);
    ASSERT_TRUE(local.waitFor("define", agent, "CCD_LOCAL_MODE"));
    const std::string defaultDir = base + "/agents/imager/images";
    ASSERT_EQ(local.text(agent, "CCD_LOCAL_MODE", "DIR"), defaultDir);

    std::string answer;
    ASSERT_TRUE(remoteWrite(server.port(), "CCD_LOCAL_MODE", "DIR", folder, answer));
    EXPECT_NE(answer.find("Alert"), std::string::npos) << answer;
    EXPECT_NE(answer.find("local client"), std::string::npos) << answer;
    EXPECT_EQ(local.text(agent, "CCD_LOCAL_MODE", "DIR"), defaultDir);

    // The same client's PREFIX is taken: the token was good, only the folder is the local side's.
    ASSERT_TRUE(remoteWrite(server.port(), "CCD_LOCAL_MODE", "PREFIX", "Remote_XXX", answer));
    EXPECT_NE(answer.find("Ok"), std::string::npos) << answer;
    EXPECT_TRUE(local.waitFor([&] { return local.text(agent, "CCD_LOCAL_MODE", "PREFIX") == "Remote_XXX"; }));

    // A local client chooses it.
    const char *items[] = {"DIR"};
    const char *values[] = {folder.c_str()};
    velnor_change_text_property(local.record(), agent.c_str(), "CCD_LOCAL_MODE", 1, items, values);
    EXPECT_TRUE(local.waitFor([&] { return local.text(agent, "CCD_LOCAL_MODE", "DIR") == folder; }));

    local.detach();
    velnor_set_master_token(0);
    velnor_remove_driver(module);
    unsetenv("VELNOR_CACHE_BASE");
}

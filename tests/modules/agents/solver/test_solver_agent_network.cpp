// The solver agent through our bus server on 127.0.0.1: with a master token set, a remote client
// without it can neither upload a frame nor choose the index folders; with the token, and locally,
// both reach the agent.

#include "contract/SolverNames.h"
#include "tests/modules/agents/solver/SolverAgentFixture.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <string>

namespace contract = velnor::contract;

using namespace solveragenttest;

namespace {

std::string uploadXml(const std::string &bytes, const std::string &token = "")
{
    const QByteArray encoded = QByteArray::fromStdString(bytes).toBase64();
    return std::string("<newBLOBVector device='Astrometry Agent' name='AGENT_PLATESOLVER_IMAGE'") +
           (token.empty() ? std::string() : " token='" + token + "'") + "><oneBLOB name='IMAGE' size='" +
           std::to_string(bytes.size()) + "' format='.fits'>" + encoded.toStdString() + "</oneBLOB></newBLOBVector>";
}

std::string foldersXml(const std::string &folders, const std::string &token = "")
{
    return std::string("<newTextVector device='Astrometry Agent' name='AGENT_ASTROMETRY_INDEX_FOLDERS'") +
           (token.empty() ? std::string() : " token='" + token + "'") + "><oneText name='FOLDERS'>" + folders +
           "</oneText></newTextVector>";
}

} // namespace

TEST_F(SolverAgentTest, WithAMasterTokenRemoteClientsNeedItToUploadOrChooseFolders)
{
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    velnor_set_master_token(0xab);
    const std::string notAFrame = "this is not a frame at all";
    const std::string other = base + "/other-index";
    std::filesystem::create_directories(other);

    size_t from = bus->eventCount();
    {
        bustest::RawClient intruder(server.port());
        ASSERT_TRUE(intruder.send("<getProperties version='1.7'/>" + uploadXml(notAFrame) + foldersXml(other) +
                                  "<pingRequest uid='after'/>"));
        ASSERT_TRUE(intruder.readUntil("pingReply"));
    }
    // Behind the intruder's writes, one of the local client that the agent answers.
    ASSERT_TRUE(writeNumbers(kAstrometry, contract::kPlatesolverCentering, {{"ATTEMPTS", 3}}));
    EXPECT_TRUE(bus->history(kAstrometry, contract::kPlatesolverWcs, from).empty()) << "an upload reached the agent";
    EXPECT_EQ(bus->current(kAstrometry, contract::kAstrometryIndexFolders)->texts.at("FOLDERS"), indexFolder);

    // With the token both are let through.
    from = bus->eventCount();
    {
        bustest::RawClient owner(server.port());
        ASSERT_TRUE(owner.send("<getProperties version='1.7'/>" + uploadXml(notAFrame, "00000000000000ab") +
                               foldersXml(other, "00000000000000ab")));
        const auto wcs = answer(kAstrometry, contract::kPlatesolverWcs, from);
        ASSERT_TRUE(wcs);
        EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
        EXPECT_EQ(wcs->message.rfind("Not an image", 0), 0u) << wcs->message;
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            return b.current(kAstrometry, contract::kAstrometryIndexFolders)->texts.at("FOLDERS") == other;
        }));
    }
    // The local client uploads.
    from = bus->eventCount();
    const auto local = upload(kAstrometry, Frame{notAFrame, ".fits"});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->state, VELNOR_STATE_ALERT);
    velnor_set_master_token(0);
}

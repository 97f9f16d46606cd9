// A streaming batch from a camera of another server: the camera simulator in velnor-host, reached by the agent as
// "Camera Simulator @ 127.0.0.1:port". Its stream frames come over TCP with the stream mark; the SER file holds every
// one of them, and the camera's own recording, sent after the stream, is left out.
#include "tests/modules/agents/imager/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace imager_agent_test {

class ImagerStreamingNetworkTest : public ImagerStreamingTest
{
protected:
    void TearDown() override
    {
        ImagerStreamingTest::TearDown();
        if (server)
            velnor_disconnect_server(server);
        server = nullptr;
        host.reset();
    }

    // The camera simulator's module in velnor-host, its server connected; the camera's name as the agent sees it.
    std::string remoteCamera()
    {
        host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "velnor_ccd_simulator"});
        EXPECT_GT(host->port(), 0);
        EXPECT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host->port(), &server), VELNOR_OK);
        return "Camera Simulator @ 127.0.0.1:" + std::to_string(host->port());
    }

    std::unique_ptr<bustest::Host> host;
    velnor_server_entry *server = nullptr;
};

TEST_F(ImagerStreamingNetworkTest, RawSerStreamOfARemoteCameraIsOneSerFile)
{
    const std::string camera = remoteCamera();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(prepareAgent(camera, "RAW_SER", "BOTH"));
    batch(0.01, 50);
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Streaming batch ended: 50 frames, 0 dropped");

    ASSERT_EQ(filesIn(images()), (std::set<std::string>{"Stream_001.ser"}));
    const SerFile ser = readSer(images() + "/Stream_001.ser");
    ASSERT_TRUE(ser.error.empty()) << ser.error;
    EXPECT_EQ(ser.instrument, camera);
    EXPECT_EQ(ser.frames, 50);
    const std::vector<Event> published = c->since(from, "update", "CCD_IMAGE");
    ASSERT_EQ(published.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(published[i].blobBytes.substr(12, ser.pixels[i].size()), ser.pixels[i]) << "frame " << i + 1;
        // The mark the frames lost on the way is put back: the agent's own remote clients may be thinned.
        EXPECT_TRUE(published[i].stream) << "frame " << i + 1;
    }
    EXPECT_TRUE(std::is_sorted(ser.stamps.begin(), ser.stamps.end()));
    EXPECT_TRUE(recordsOf(journalRecords(journals()), "failed").empty());
}

} // namespace imager_agent_test

// The guider agent on Debian's INDI simulators: indiserver with the CCD and telescope simulators (the gsc tool
// first on their PATH, so frames have stars) joined to the test's bus, the agent's module loaded in process. The
// camera's guide head is listed once the camera is connected and, chosen, previews the second chip's frames; the
// telescope is a guide port whose pulses the agent mirrors under our names.
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "tests/modules/agents/guider/GuiderIndiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace contract = velnor::contract;

namespace guider_test {

class GuiderIndiTest : public GuiderIndiFixture
{
protected:
    GuiderIndiTest()
        : GuiderIndiFixture("guider_indi")
    {}
    void SetUp() override
    {
        GuiderIndiFixture::SetUp();
        if (!ready())
            return;
        // The camera takes its pointing from the telescope.
        ASSERT_GE(r->waitFor(0, scope, "define", "CONNECTION"), 0);
        ASSERT_EQ(writeSwitch(r->client, scope, "CONNECTION", "CONNECT"), VELNOR_OK);
        ASSERT_GE(r->waitFor(0, scope, "define", "EQUATORIAL_EOD_COORD"), 0);
        loadAgent();
    }
};

TEST_F(GuiderIndiTest, TheGuideHeadPreviewsTheSecondChipAndTheTelescopeIsAGuidePort)
{
    // Listed by their roles: the camera (its guide head once it is connected) and two guide ports.
    ASSERT_TRUE(listed(contract::kCcdList, camera));
    ASSERT_TRUE(listed(contract::kGuiderList, camera));
    ASSERT_TRUE(listed(contract::kGuiderList, scope));
    choose(contract::kCcdList, camera);
    const std::string head = camera + " (guide head)";
    ASSERT_TRUE(listed(contract::kCcdList, head));
    choose(contract::kCcdList, head);
    choose(contract::kGuiderList, scope);
    // The telescope's pulse properties under our names.
    ASSERT_GE(r->waitFor(0, agent, "define", "GUIDER_GUIDE_RA"), 0);
    ASSERT_GE(r->waitFor(0, agent, "define", "GUIDER_GUIDE_DEC"), 0);

    // The guide chip's size, as the camera reports it.
    ASSERT_GE(r->waitFor(0, camera, "define", "GUIDER_INFO"), 0);
    const double width = r->client.number(camera, "GUIDER_INFO", "CCD_MAX_X");
    const double height = r->client.number(camera, "GUIDER_INFO", "CCD_MAX_Y");
    ASSERT_GT(width, 0);

    velnor_property *image = nullptr;
    ASSERT_TRUE(bustest::waitUntil([&] { return (image = r->client.find(agent, "CCD_IMAGE")) != nullptr; }));
    ASSERT_EQ(velnor_enable_blob(r->client.record(), image, VELNOR_BLOB_ALSO), VELNOR_OK);
    r->keepBlobs = true;
    const size_t from = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, contract::kGuiderSettings, {{"EXPOSURE", 0.5}}), VELNOR_OK);
    ASSERT_GE(r->waitFor(from, agent, "update", contract::kGuiderSettings), 0);
    ASSERT_EQ(writeSwitch(r->client, agent, contract::kStartProcess, "PREVIEW"), VELNOR_OK);
    const long second = r->waitFor(
            from,
            [](const Event &e) {
                return e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats &&
                       e.number("FRAME") >= 2;
            },
            std::chrono::minutes(2));
    ASSERT_GE(second, 0) << "no second preview frame";
    r->keepBlobs = false;

    // The frames the agent published are the guide chip's: FITS of its size.
    const std::vector<Event> frames = r->since(from, agent, "update", "CCD_IMAGE");
    ASSERT_FALSE(frames.empty());
    const Event &frame = frames.front();
    ASSERT_TRUE(frame.blob);
    EXPECT_EQ(frame.blobFormat, ".fits");
    const auto card = [&](const char *keyword, double value) {
        char text[81];
        std::snprintf(text, sizeof text, "%-8s= %20.0f", keyword, value);
        return frame.blob->find(text) != std::string::npos;
    };
    EXPECT_TRUE(card("NAXIS1", width)) << "not " << width << " wide";
    EXPECT_TRUE(card("NAXIS2", height)) << "not " << height << " high";

    const size_t at = r->mark();
    ASSERT_EQ(writeSwitch(r->client, agent, contract::kAbortProcess, "ABORT"), VELNOR_OK);
    EXPECT_GE(r->waitFor(at,
                         [](const Event &e) {
                             return e.device == agent && e.kind == "update" && e.name == contract::kStartProcess &&
                                    e.state != VELNOR_STATE_BUSY;
                         }),
              0);
}

} // namespace guider_test

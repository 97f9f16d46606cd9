// The imager agent driving Debian's INDI simulators: indiserver with the CCD, telescope and filter wheel
// simulators (the gsc tool first on their PATH, so frames have stars) joined to the test's bus, the agent in
// process. The camera and the wheel are chosen from the agent's lists like ours; the agent's mirrors carry our
// names, the batches store FITS files with the wheel's filter in their headers, and the camera's tile
// compression comes through as ".fits.fz" files.
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "libvelnor/tools/ProcessSupport.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace contract = velnor::contract;

namespace imager_agent_test {

using imagertest::fitsKeyword;

class ImagerIndiTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        const QString server = QStandardPaths::findExecutable(QStringLiteral("indiserver"));
        if (server.isEmpty())
            GTEST_SKIP() << "indiserver is not installed";
        // The drivers keep their settings under ~/.indi: a home of the test's own.
        home = base + "/home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        indi = std::make_unique<velnortools::IndiServerProcess>(
                std::vector<std::string>{"indi_simulator_ccd", "indi_simulator_telescope", "indi_simulator_wheel"},
                VELNOR_TEST_GSC_DIR);
        ASSERT_TRUE(indi->ready());
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", indi->port(), &entry), VELNOR_OK);
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(indi->port());
        camera = "CCD Simulator" + suffix;
        scope = "Telescope Simulator" + suffix;
        wheel = "Filter Simulator" + suffix;
    }
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
        if (entry)
            velnor_disconnect_server(entry);
        indi.reset();
    }

    // The agent with the INDI camera and wheel chosen and the telescope connected (the camera takes its
    // pointing from it), frames stored in the agent's folder as "<prefix>".
    void prepare(const std::string &prefix)
    {
        startAgent();
        c = attachClient();
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        ASSERT_TRUE(listHas(*c, contract::kWheelList, wheel));
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(scope, "CONNECTION") != nullptr; }));
        const char *connect[] = {"CONNECT"};
        const bool on[] = {true};
        velnor_change_switch_property(c->client.record(), scope.c_str(), "CONNECTION", 1, connect, on);
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "update", contract::kCcdList, VELNOR_STATE_OK));
        // The camera has a wheel of its own; its headers name the filter of the wheel it is pointed at.
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(camera, "ACTIVE_DEVICES") != nullptr; }));
        const char *activeFilter[] = {"ACTIVE_FILTER"};
        const char *filterSimulator[] = {"Filter Simulator"};
        velnor_change_text_property(c->client.record(), camera.c_str(), "ACTIVE_DEVICES", 1, activeFilter,
                                    filterSimulator);
        // It follows the wheel's moves from then on (not where the wheel already is).
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return c->client.text(camera, "ACTIVE_DEVICES", "ACTIVE_FILTER") == filterSimulator[0]; }));
        // The camera's properties under our names.
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_EXPOSURE"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        chooseDevice(*c, contract::kWheelList, wheel);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kWheelFilter));
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", prefix}});
        ASSERT_TRUE(c->settle());
    }

    // A batch of `count` exposures of `seconds`; its last AGENT_START_PROCESS update.
    Event batch(double seconds, int count)
    {
        const size_t from = startBatch(*c, seconds, 0, count);
        return runEnd(*c, from, std::chrono::seconds(120));
    }

    std::string images() const { return dataFolder + "/images"; }

    std::string home;
    std::unique_ptr<velnortools::IndiServerProcess> indi;
    velnor_server_entry *entry = nullptr;
    std::string camera, scope, wheel;
    std::unique_ptr<Client> c;
};

TEST_F(ImagerIndiTest, BatchesThroughTheWheelStoreFitsFilesWithTheFilterInTheirHeaders)
{
    prepare("A_XXX");
    // The camera's sensor as the agent mirrors it, in our names.
    Event info;
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(0, "define", "CCD_INFO"))
            info = e;
        for (const Event &e : c->since(0, "update", "CCD_INFO"))
            info = e;
        return info.numbers.count("WIDTH") && info.numbers.at("WIDTH") > 0;
    }));
    EXPECT_EQ(info.numbers.at("WIDTH"), 1280);
    EXPECT_EQ(info.numbers.at("HEIGHT"), 1024);

    const std::string first = turnWheel(*c, 2);
    ASSERT_FALSE(first.empty());
    size_t from = c->size();
    Event last = batch(0.2, 2);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: 2 saved");
    // The exposure was mirrored BUSY under our name while it ran.
    bool busy = false;
    for (const Event &e : c->since(from, "update", "CCD_EXPOSURE"))
        busy = busy || (e.state == VELNOR_STATE_BUSY && e.numbers.count("EXPOSURE"));
    EXPECT_TRUE(busy);

    const std::string second = turnWheel(*c, 3);
    ASSERT_NE(second, first);
    writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "B_XXX"}});
    ASSERT_TRUE(c->settle());
    from = c->size();
    last = batch(0.2, 2);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;

    const std::set<std::string> expected = {"A_001.fits", "A_002.fits", "B_001.fits", "B_002.fits"};
    ASSERT_EQ(filesIn(images()), expected);
    for (const std::string &name : expected) {
        SCOPED_TRACE(name);
        const std::string path = images() + "/" + name;
        EXPECT_EQ(fitsKeyword(path, "NAXIS1"), "1280");
        EXPECT_EQ(fitsKeyword(path, "NAXIS2"), "1024");
        EXPECT_EQ(fitsKeyword(path, "FILTER"), name[0] == 'A' ? first : second);
    }
}

TEST_F(ImagerIndiTest, TheCamerasTileCompressionIsStoredAsFitsFz)
{
    prepare("Z_XXX");
    ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(camera, "CCD_COMPRESSION") != nullptr; }));
    const char *enable[] = {"INDI_ENABLED"};
    const bool on[] = {true};
    ASSERT_EQ(velnor_change_switch_property(c->client.record(), camera.c_str(), "CCD_COMPRESSION", 1, enable, on),
              VELNOR_OK);
    ASSERT_TRUE(bustest::waitUntil([&] { return c->client.sw(camera, "CCD_COMPRESSION", "INDI_ENABLED"); }));

    const Event last = batch(0.2, 1);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    ASSERT_EQ(filesIn(images()), std::set<std::string>{"Z_001.fits.fz"});
    // A tile-compressed image: an empty primary unit, the image in a binary table that says its own size.
    const std::string path = images() + "/Z_001.fits.fz";
    EXPECT_EQ(fitsKeyword(path, "NAXIS"), "0");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("ZNAXIS1 =                 1280"), std::string::npos);
    EXPECT_NE(bytes.find("ZNAXIS2 =                 1024"), std::string::npos);
}

} // namespace imager_agent_test

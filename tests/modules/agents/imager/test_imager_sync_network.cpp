// Synchronised capture across two buses: the agent of this process controls the imager agent of a velnor-host
// (reached as "Imager Agent @ 127.0.0.1:port", each agent with a camera of its own bus), the host asking remote
// clients for its access token. From the two journals: no frame starts on either side before both have finished
// the frame before it. A follower whose run ends leaves the barrier; aborting the controller aborts its follower; a
// follower without a camera is left out.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

namespace {

const std::string camera = "Camera Simulator";
constexpr uint64_t kToken = 0xcd;
const char *const kTokenText = "00000000000000cd";

// The "saved" records of the journals in `folder`: frame number → exposure start (UTC, ms since 1970).
std::map<int64_t, int64_t> savedStarts(const std::string &folder)
{
    std::map<int64_t, int64_t> starts;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (record.value("event").toString() != "saved")
                continue;
            QDateTime start = QDateTime::fromString(record.value("DATE-OBS").toString(), Qt::ISODateWithMs);
            start.setTimeZone(QTimeZone::utc());
            starts[int64_t(record.value("frame").toDouble())] = start.toMSecsSinceEpoch();
        }
    }
    return starts;
}

size_t failedRecords(const std::string &folder)
{
    size_t count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("event").toString() == "failed")
                ++count;
    }
    return count;
}

bool hasItem(bustest::TestClient &client, const std::string &device, const std::string &property,
             const std::string &item)
{
    velnor_property *record = client.find(device, property);
    if (!record)
        return false;
    velnor_property_lock(record);
    bool found = false;
    for (int i = 0; i < record->count && !found; ++i)
        found = item == record->items[i].name;
    velnor_property_unlock(record);
    return found;
}

} // namespace

class ImagerSyncNetworkTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        simulator = std::make_unique<Simulator>("velnor_ccd_simulator", "Wheel Simulator");
        ASSERT_EQ(simulator->result, VELNOR_OK);
        remoteBase = base + "/remote";
        std::filesystem::create_directories(remoteBase);
        // The child takes the first of two equal names from its environment: this process's folder goes for a
        // moment, so that the host's agent keeps its journal in its own.
        unsetenv("VELNOR_CACHE_BASE");
        host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "velnor_ccd_simulator", "--module",
                                                                        "velnor_agent_imager", "--token", kTokenText},
                                               std::vector<std::string>{"VELNOR_CACHE_BASE=" + remoteBase});
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        ASSERT_GT(host->port(), 0);
        // The host's agent takes remote changes only with its token: this process sends it with every change.
        velnor_set_master_token(kToken);
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host->port(), &server), VELNOR_OK);
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(host->port());
        remote = agent + suffix;
        remoteCamera = camera + suffix;
        ASSERT_EQ(probe.attach(), VELNOR_OK);
        prepareRemote();
        prepareLocal();
    }
    void TearDown() override
    {
        c.reset();
        stopAgent();
        probe.detach();
        if (server)
            velnor_disconnect_server(server);
        host.reset();
        velnor_set_master_token(0);
        ImagerAgentTest::TearDown();
        simulator.reset();
    }

    void remoteSwitch(const std::string &device, const char *property, const std::vector<const char *> &items,
                      const std::vector<bool> &on)
    {
        std::unique_ptr<bool[]> values(new bool[items.size() + 1]);
        for (size_t i = 0; i < items.size(); ++i)
            values[i] = on[i];
        velnor_change_switch_property(probe.record(), device.c_str(), property, int(items.size()),
                                      const_cast<const char **>(items.data()), values.get());
    }
    void remoteNumbers(const std::string &device, const char *property, std::vector<const char *> items,
                       std::vector<double> values)
    {
        ASSERT_EQ(bustest::changeNumbers(probe.record(), device, property, std::move(items), std::move(values)),
                  VELNOR_OK);
    }

    // The host's agent with its own camera chosen, 64 × 64 FITS frames stored as "Remote_001.fits" …
    void prepareRemote()
    {
        ASSERT_TRUE(bustest::waitUntil([&] { return hasItem(probe, remote, contract::kCcdList, camera); }));
        remoteSwitch(remote, contract::kCcdList, {camera.c_str()}, {true});
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return probe.find(remote, contract::kStartProcess) && probe.find(remote, "CCD_FRAME"); }));
        remoteNumbers(remote, "CCD_FRAME", {"LEFT", "TOP", "WIDTH", "HEIGHT"}, {512, 512, 64, 64});
        remoteSwitch(remote, "CCD_IMAGE_FORMAT", {"FITS"}, {true});
        remoteSwitch(remote, "CCD_UPLOAD_MODE", {"LOCAL"}, {true});
        const char *prefixItem[] = {"PREFIX"};
        const char *prefix[] = {"Remote_XXX"};
        velnor_change_text_property(probe.record(), remote.c_str(), "CCD_LOCAL_MODE", 1, prefixItem, prefix);
        ASSERT_TRUE(bustest::waitUntil([&] {
            return probe.number(remote, "CCD_FRAME", "WIDTH") == 64 && probe.sw(remote, "CCD_IMAGE_FORMAT", "FITS") &&
                   probe.sw(remote, "CCD_UPLOAD_MODE", "LOCAL") &&
                   probe.text(remote, "CCD_LOCAL_MODE", "PREFIX") == "Remote_XXX";
        }));
    }

    // This process's agent with its camera, the same frames as "Local_001.fits" …, breakpoints before and after
    // each capture on a barrier, and the host's agent related.
    void prepareLocal()
    {
        startAgent();
        c = attachClient();
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "Local_XXX"}});
        writeSwitch(*c, contract::kImagerBreakpoint, {{"PRE_CAPTURE", true}, {"POST_CAPTURE", true}});
        writeSwitch(*c, contract::kImagerResumeCondition, {{"BARRIER", true}});
        ASSERT_TRUE(listHas(*c, contract::kRelatedAgentList, remote));
        writeSwitch(*c, contract::kRelatedAgentList, {{remote.c_str(), true}});
        ASSERT_TRUE(c->settle());
    }

    void batch(double exposure, int count)
    {
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", exposure}});
        writeNumber(*c, contract::kImagerBatch, {{"DELAY", 0}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    size_t start() { return startRun(*c, "EXPOSURE"); }
    Event end(size_t from) { return runEnd(*c, from, std::chrono::seconds(60)); }
    // The state the host's agent ended its run in, once it has: OK or ALERT; -1 when it still runs.
    int remoteEnd()
    {
        int state = -1;
        bustest::waitUntil(
                [&] {
                    const int now = probe.state(remote, contract::kStartProcess);
                    if (now == VELNOR_STATE_OK || now == VELNOR_STATE_ALERT)
                        state = now;
                    return state >= 0;
                },
                std::chrono::seconds(60));
        return state;
    }
    std::vector<std::string> messages(size_t from)
    {
        std::vector<std::string> texts;
        for (const Event &e : c->since(from, "message", ""))
            texts.push_back(e.message);
        return texts;
    }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<bustest::Host> host;
    velnor_server_entry *server = nullptr;
    bustest::TestClient probe{"sync probe"};
    std::string remoteBase, remote, remoteCamera;
    std::unique_ptr<Client> c;
};

TEST_F(ImagerSyncNetworkTest, NoFrameStartsOnEitherSideBeforeBothFinishedTheFrameBefore)
{
    // The follower's first exposure fails and is taken again: without a barrier its first frame would end about
    // one exposure after the controller's, and the controller's second frame would start meanwhile.
    remoteNumbers(remoteCamera, "SIMULATOR_FAULTS", {"FAIL_NEXT"}, {1});
    ASSERT_TRUE(bustest::waitUntil([&] { return probe.number(remoteCamera, "SIMULATOR_FAULTS", "FAIL_NEXT") == 1; }));
    const double exposureSeconds = 0.5;
    const int frames = 4;
    batch(exposureSeconds, frames);
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: 4 saved");
    EXPECT_EQ(remoteEnd(), VELNOR_STATE_OK);
    for (const std::string &text : messages(from))
        EXPECT_EQ(text.find("Warning"), std::string::npos) << text;

    // The follower was given the controller's batch, breakpoints and the resume condition it obeys.
    EXPECT_EQ(probe.number(remote, contract::kImagerBatch, "EXPOSURE", true), exposureSeconds);
    EXPECT_EQ(probe.number(remote, contract::kImagerBatch, "COUNT", true), frames);
    for (const char *point : {"PRE_BATCH", "PRE_CAPTURE", "POST_CAPTURE", "PRE_DELAY", "POST_DELAY", "POST_BATCH"})
        EXPECT_EQ(probe.sw(remote, contract::kImagerBreakpoint, point),
                  std::string(point) == "PRE_CAPTURE" || std::string(point) == "POST_CAPTURE")
                << point;
    EXPECT_TRUE(probe.sw(remote, contract::kImagerResumeCondition, "TRIGGER"));

    const std::map<int64_t, int64_t> local = savedStarts(dataFolder + "/journal");
    const std::map<int64_t, int64_t> far = savedStarts(remoteBase + "/agents/imager/journal");
    ASSERT_EQ(local.size(), size_t(frames));
    ASSERT_EQ(far.size(), size_t(frames));
    EXPECT_EQ(failedRecords(remoteBase + "/agents/imager/journal"), 0u);
    // A frame is finished no sooner than its exposure after it started.
    const int64_t exposureMs = int64_t(exposureSeconds * 1000);
    for (int64_t k = 2; k <= frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        for (const auto *side : {&local, &far})
            for (const auto *other : {&local, &far})
                EXPECT_GE(side->at(k), other->at(k - 1) + exposureMs);
    }
}

TEST_F(ImagerSyncNetworkTest, AFollowerWhoseRunEndsLeavesAndAnAbortedControllerAbortsItsFollower)
{
    struct Case
    {
        const char *what;
        bool abortController;
    };
    for (const Case &k : {Case{"the follower is aborted", false}, Case{"the controller is aborted", true}}) {
        SCOPED_TRACE(k.what);
        batch(0.3, 3);
        const size_t from = start();
        // The follower holds after its first frame.
        ASSERT_TRUE(bustest::waitUntil([&] {
            return probe.state(remote, contract::kImagerPausedAt) == VELNOR_STATE_BUSY &&
                   probe.text(remote, contract::kImagerPausedAt, "BREAKPOINT") == "POST_CAPTURE";
        }));
        if (k.abortController)
            writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
        else
            remoteSwitch(remote, contract::kAbortProcess, {"ABORT"}, {true});
        EXPECT_EQ(remoteEnd(), VELNOR_STATE_ALERT);
        EXPECT_EQ(probe.text(remote, contract::kImagerPausedAt, "BREAKPOINT"), "");
        const Event last = end(from);
        if (k.abortController) {
            EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
            EXPECT_EQ(last.message, "Aborted");
        } else {
            // The controller goes on alone and says so.
            EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
            EXPECT_EQ(last.message, "Batch ended: 3 saved");
            const std::vector<std::string> texts = messages(from);
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string &text) {
                return text.rfind("Warning: " + remote + " ended its run", 0) == 0;
            }));
        }
        ASSERT_TRUE(c->settle());
    }
}

TEST_F(ImagerSyncNetworkTest, AFollowerThatCannotRunIsLeftOutAndTheControllerGoesOnAlone)
{
    // Without a camera the host's agent has no process to start.
    remoteSwitch(remote, contract::kCcdList, {"NONE"}, {true});
    ASSERT_TRUE(bustest::waitUntil([&] { return !probe.find(remote, contract::kStartProcess); }));
    batch(0.01, 2);
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: 2 saved");
    const std::vector<std::string> texts = messages(from);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Warning: " + remote + " is left out of the synchronised capture: it has no camera"),
              texts.end());
}

} // namespace imager_agent_test

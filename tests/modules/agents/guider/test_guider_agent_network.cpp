// The guider agent of another process (velnor-host with the camera simulator) through our server on 127.0.0.1:
// Debian's INDI tools choose its camera, start a preview and read its statistics; with an access token set, an INDI
// client, which cannot present one, cannot start a process that would move the mount.

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace guider_test {

namespace {

constexpr uint64_t kGuiderToken = 0xab;
const std::string kGuiderTokenText = "00000000000000ab";
const std::string kRemoteAgent = agent + " @ h";
const std::string kRemoteCamera = guideCamera + " @ h";

// Where a program is on the PATH, or "".
std::string guiderToolPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    const std::string all = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= all.size()) {
        const size_t end = std::min(all.find(':', from), all.size());
        const std::string candidate = all.substr(from, end - from) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = end + 1;
    }
    return {};
}

// "device.property.item=value" lines of indi_getprop, by "property.item".
std::map<std::string, std::string> guiderPropLines(const std::string &listing, const std::string &device)
{
    std::map<std::string, std::string> values;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, device.size() + 1, device + ".") != 0)
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        values[line.substr(device.size() + 1, equals - device.size() - 1)] = line.substr(equals + 1);
    }
    return values;
}

} // namespace

// velnor-host with the simulator rig and the guider agent, its data folder in the test's scratch folder; a recorder
// of the agent and the guide camera as our library sees them over TCP ("… @ h").
class GuiderAgentNetwork : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("guider_agent_network_") + info->name());
        bustest::startLibrary();
    }
    void TearDown() override
    {
        r.reset();
        if (entry)
            velnor_disconnect_server(entry);
        entry = nullptr;
        host.reset();
        velnor_set_master_token(0);
    }

    // `token`: the host's master token ("" for none).
    void startHost(const std::string &token)
    {
        std::vector<std::string> args = {"--module", "velnor_ccd_simulator", "--module", "velnor_agent_guider"};
        if (!token.empty())
            args.insert(args.end(), {"--token", token});
        host = std::make_unique<bustest::Host>(args, std::vector<std::string>{"VELNOR_CACHE_BASE=" + base});
        ASSERT_GT(host->port(), 0) << "velnor-host did not start";
        port = std::to_string(host->port());
        // The recorder attaches first, so that it hears each definition as it arrives.
        r = std::make_unique<Recorder>("guider network client", std::set<std::string>{kRemoteAgent, kRemoteCamera});
        ASSERT_EQ(r->client.attach(), VELNOR_OK);
        ASSERT_EQ(velnor_connect_server("h", "127.0.0.1", host->port(), &entry), VELNOR_OK);
        ASSERT_GE(r->waitFor(0, kRemoteAgent, "define", contract::kGuiderSelection), 0);
    }
    // Waits until the agent lists `device` in `list`.
    bool listed(const char *list, const std::string &device)
    {
        return r->waitFor(0, [&](const Event &e) {
            return e.device == kRemoteAgent && e.kind == "define" && e.name == list &&
                   std::find(e.items.begin(), e.items.end(), device) != e.items.end();
        }) >= 0;
    }
    // The guide camera connected by our client (with the token where one is set).
    void connectCamera()
    {
        ASSERT_GE(r->waitFor(0, kRemoteCamera, "define", "CONNECTION"), 0);
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, kRemoteCamera, "CONNECTION", "CONNECTED"), VELNOR_OK);
        ASSERT_GE(r->waitFor(from,
                             [](const Event &e) {
                                 return e.device == kRemoteCamera && e.name == "CONNECTION" && e.on("CONNECTED") &&
                                        e.state == VELNOR_STATE_OK;
                             }),
                  0);
    }
    int setprop(const std::string &assignment)
    {
        bustest::ChildProcess tool({setprop_, "-h", "127.0.0.1", "-p", port, "-t", "5", assignment});
        return tool.finish();
    }
    std::map<std::string, std::string> getprop(const std::string &pattern)
    {
        bustest::ChildProcess tool({getprop_, "-h", "127.0.0.1", "-p", port, "-t", "3", pattern});
        const std::string listing = bustest::output(tool);
        tool.finish();
        return guiderPropLines(listing, agent);
    }
    bool toolsMissing()
    {
        getprop_ = guiderToolPath("indi_getprop");
        setprop_ = guiderToolPath("indi_setprop");
        return getprop_.empty() || setprop_.empty();
    }
    long runEnd(size_t from)
    {
        return r->waitFor(from, [](const Event &e) {
            return e.device == kRemoteAgent && e.kind == "update" && e.name == contract::kStartProcess &&
                   e.state != VELNOR_STATE_BUSY;
        });
    }

    std::string base, port, getprop_, setprop_;
    std::unique_ptr<bustest::Host> host;
    velnor_server_entry *entry = nullptr;
    std::unique_ptr<Recorder> r;
};

TEST_F(GuiderAgentNetwork, DebiansIndiToolsStartAPreviewAndReadItsStatistics)
{
    if (toolsMissing())
        GTEST_SKIP() << "indi_getprop or indi_setprop is not installed (Debian's indi-bin)";
    startHost("");
    ASSERT_EQ(setprop(guideCamera + ".CONNECTION.CONNECT=On"), 0);
    ASSERT_GE(r->waitFor(0,
                         [](const Event &e) {
                             return e.device == kRemoteCamera && e.name == "CONNECTION" && e.on("CONNECTED") &&
                                    e.state == VELNOR_STATE_OK;
                         }),
              0);
    ASSERT_TRUE(listed(contract::kCcdList, guideCamera));
    EXPECT_EQ(getprop(agent + ".FILTER_CCD_LIST.*")["FILTER_CCD_LIST." + guideCamera], "Off");

    EXPECT_EQ(setprop(agent + ".FILTER_CCD_LIST." + guideCamera + "=On"), 0);
    ASSERT_GE(r->waitFor(0, kRemoteAgent, "define", contract::kStartProcess), 0);
    size_t from = r->mark();
    EXPECT_EQ(setprop(agent + ".AGENT_GUIDER_SETTINGS.EXPOSURE=0.1"), 0);
    ASSERT_GE(r->waitFor(from,
                         [](const Event &e) {
                             return e.device == kRemoteAgent && e.kind == "update" &&
                                    e.name == contract::kGuiderSettings && std::fabs(e.number("EXPOSURE") - 0.1) < 1e-9;
                         }),
              0);

    from = r->mark();
    EXPECT_EQ(setprop(agent + ".AGENT_START_PROCESS.PREVIEW=On"), 0);
    ASSERT_GE(r->waitFor(from, kRemoteAgent, "update", contract::kStartProcess, VELNOR_STATE_BUSY), 0);
    ASSERT_GE(r->waitFor(from,
                         [](const Event &e) {
                             return e.device == kRemoteAgent && e.kind == "update" &&
                                    e.name == contract::kGuiderStats && e.number("FRAME") >= 2;
                         }),
              0);
    // What a plain INDI client reads of the statistics: a preview's frames, the star found.
    std::map<std::string, std::string> stats = getprop(agent + ".AGENT_GUIDER_STATS.*");
    for (const char *item : {"FRAME", "PHASE", "DRIFT_X", "DRIFT_Y", "CORR_RA", "CORR_DEC", "RMSE_RA", "RMSE_DEC",
                             "SNR", "DELAY", "DITHERING"})
        EXPECT_TRUE(stats.count(std::string("AGENT_GUIDER_STATS.") + item)) << item;
    EXPECT_GE(std::atof(stats["AGENT_GUIDER_STATS.FRAME"].c_str()), 2);
    EXPECT_EQ(std::atof(stats["AGENT_GUIDER_STATS.PHASE"].c_str()), -1);
    EXPECT_GT(std::atof(stats["AGENT_GUIDER_STATS.SNR"].c_str()), 0);
    EXPECT_EQ(getprop(agent + ".AGENT_START_PROCESS.*")["AGENT_START_PROCESS.PREVIEW"], "On");

    from = r->mark();
    EXPECT_EQ(setprop(agent + ".AGENT_ABORT_PROCESS.ABORT=On"), 0);
    const long ended = runEnd(from);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(r->all()[size_t(ended)].state, VELNOR_STATE_OK);
}

TEST_F(GuiderAgentNetwork, WithATokenSetIndiClientsCannotStartAProcess)
{
    const bool tools = !toolsMissing();
    velnor_set_master_token(kGuiderToken);
    startHost(kGuiderTokenText);
    connectCamera();
    ASSERT_TRUE(listed(contract::kCcdList, guideCamera));
    size_t from = r->mark();
    ASSERT_EQ(writeSwitch(r->client, kRemoteAgent, contract::kCcdList, guideCamera.c_str()), VELNOR_OK);
    ASSERT_GE(r->waitFor(from, kRemoteAgent, "define", contract::kStartProcess), 0);

    // A plain INDI client is told no; Debian's tool's write is dropped the same way.
    from = r->mark();
    bustest::RawClient legacy(host->port());
    ASSERT_TRUE(legacy.send("<getProperties version='1.7'/><newSwitchVector device='" + agent +
                            "' name='AGENT_START_PROCESS'><oneSwitch name='PREVIEW'>On</oneSwitch>"
                            "</newSwitchVector><pingRequest uid='after'/>"));
    ASSERT_TRUE(legacy.readUntil("pingReply"));
    EXPECT_NE(legacy.received().find("Access denied"), std::string::npos);
    if (tools) {
        EXPECT_EQ(setprop(agent + ".AGENT_START_PROCESS.PREVIEW=On"), 0);
    }

    // Our client with the token starts the preview; nothing had started before its write.
    const size_t ours = r->mark();
    ASSERT_EQ(writeSwitch(r->client, kRemoteAgent, contract::kStartProcess, "PREVIEW"), VELNOR_OK);
    const long busy = r->waitFor(from, kRemoteAgent, "update", contract::kStartProcess, VELNOR_STATE_BUSY);
    ASSERT_GE(busy, 0);
    EXPECT_GE(size_t(busy), ours) << "a process started without the token";
    from = r->mark();
    ASSERT_EQ(writeSwitch(r->client, kRemoteAgent, contract::kAbortProcess, "ABORT"), VELNOR_OK);
    EXPECT_GE(runEnd(from), 0);
}

} // namespace guider_test

// The imager agent through our server: a remote client with the master token may change the agent, but never its
// storage folder; the agent of another process (velnor-host with the camera simulator) seen over TCP: its batches,
// downloads and deletes, names that must not reach outside its folder, its access token; and Debian's INDI tools
// driving it.
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

namespace imager_agent_test {

namespace {

const std::string camera = "Camera Simulator";
constexpr uint64_t kToken = 0xab;
const std::string kTokenText = "00000000000000ab";

// Where a program is on the PATH, or "".
std::string onPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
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

} // namespace

// The agent of a velnor-host process with the camera simulator, its data folder in the test's scratch folder, seen
// through our library's connection to that server as "Imager Agent @ <name>".
class ImagerAgentHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("imager_agent_host_") + info->name());
        bustest::startLibrary();
    }
    void TearDown() override
    {
        clients.clear();
        disconnectAll();
        host.reset();
        velnor_set_master_token(0);
    }

    // velnor-host with the simulator and the agent; `token`: its master token ("" for none).
    void startHost(const std::string &token)
    {
        std::vector<std::string> args = {"--module", "velnor_ccd_simulator", "--module", "velnor_agent_imager"};
        if (!token.empty())
            args.insert(args.end(), {"--token", token});
        host = std::make_unique<bustest::Host>(args, std::vector<std::string>{"VELNOR_CACHE_BASE=" + base});
        ASSERT_GT(host->port(), 0) << "velnor-host did not start";
    }
    // Connects to the host as `name`; a client of the agent seen there, holding its definitions. The client
    // attaches first, so that it hears each definition as it arrives.
    Client &connect(const std::string &name)
    {
        clients.push_back(std::make_unique<Client>(agent + " @ " + name));
        Client &client = *clients.back();
        EXPECT_EQ(client.client.attach(), VELNOR_OK);
        velnor_server_entry *entry = nullptr;
        EXPECT_EQ(velnor_connect_server(name.c_str(), "127.0.0.1", host->port(), &entry), VELNOR_OK);
        entries.push_back(entry);
        EXPECT_TRUE(client.waitFor(0, "define", "AGENT_IMAGER_RESUME"));
        return client;
    }
    void disconnectAll()
    {
        for (velnor_server_entry *entry : entries)
            velnor_disconnect_server(entry);
        entries.clear();
    }

    // The camera chosen, 64 × 64 FITS frames stored under "M31_Light_XXX".
    void prepare(Client &c)
    {
        ASSERT_TRUE(listHas(c, "FILTER_CCD_LIST", camera));
        chooseDevice(c, "FILTER_CCD_LIST", camera);
        ASSERT_TRUE(c.waitFor(0, "define", "AGENT_START_PROCESS"));
        writeNumber(c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(c, "CCD_LOCAL_MODE", {{"PREFIX", "M31_Light_XXX"}});
        ASSERT_TRUE(c.settle());
    }
    // A batch of `count` short frames, to its end.
    Event batch(Client &c, int count)
    {
        writeNumber(c, "AGENT_IMAGER_BATCH", {{"EXPOSURE", 0.01}, {"DELAY", 0}, {"COUNT", double(count)}});
        EXPECT_TRUE(c.settle());
        const size_t from = c.size();
        writeSwitch(c, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
        Event last;
        EXPECT_TRUE(bustest::waitUntil([&] {
            for (const Event &e : c.since(from, "update", "AGENT_START_PROCESS"))
                if (e.state == VELNOR_STATE_OK || e.state == VELNOR_STATE_ALERT) {
                    last = e;
                    return true;
                }
            return false;
        })) << "the run did not end";
        return last;
    }
    // The file items of the last definition of the file list, "REFRESH" left out.
    static std::vector<std::string> listed(Client &c)
    {
        const std::vector<Event> lists = c.since(0, "define", "AGENT_IMAGER_DOWNLOAD_FILES");
        if (lists.empty())
            return {};
        std::vector<std::string> names = lists.back().items;
        names.erase(names.begin());
        return names;
    }

    std::string images() const { return base + "/agents/imager/images"; }

    std::string base;
    std::unique_ptr<bustest::Host> host;
    std::vector<velnor_server_entry *> entries;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(ImagerAgentHostTest, DownloadsAndDeletesOverTcpInTheOrderThePanelsReadThem)
{
    velnor_set_master_token(kToken);
    startHost(kTokenText);
    Client *c = &connect("h");
    prepare(*c);
    const Event last = batch(*c, 3);
    ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    ASSERT_TRUE(bustest::waitUntil([&] { return listed(*c).size() == 3; }));
    const std::vector<std::string> names = listed(*c);
    EXPECT_EQ(names, (std::vector<std::string>{"M31_Light_001.fits", "M31_Light_002.fits", "M31_Light_003.fits"}));

    // The list is rebuilt from the journals when the agent starts again.
    clients.clear();
    disconnectAll();
    host.reset();
    startHost(kTokenText);
    c = &connect("h");
    EXPECT_TRUE(bustest::waitUntil([&] { return listed(*c) == names; }));
    enableBlobs(*c);

    // Names that are not listed are refused with the name written, and nothing is read or deleted: a file beside
    // the storage folder that "../x" would reach stays.
    imagertest::writeFile(base + "/agents/imager/x", "beside the folder");
    for (const char *property : {"AGENT_IMAGER_DOWNLOAD_FILE", "AGENT_IMAGER_DELETE_FILE"})
        for (const std::string &name : std::vector<std::string>{"../x", "M31_Light_009.fits", ""}) {
            SCOPED_TRACE(std::string(property) + " \"" + name + "\"");
            const size_t from = c->size();
            writeText(*c, property, {{"FILE", name}});
            ASSERT_TRUE(c->waitFor(from, "update", property, VELNOR_STATE_ALERT));
            const Event answer = c->since(from, "update", property).back();
            EXPECT_EQ(answer.texts.at("FILE"), name);
            EXPECT_FALSE(answer.message.empty());
            ASSERT_TRUE(c->settle());
            EXPECT_TRUE(c->since(from, "update", "AGENT_IMAGER_DOWNLOAD_IMAGE").empty());
            EXPECT_EQ(c->indexOf(from, "delete", "AGENT_IMAGER_DOWNLOAD_FILES"), -1);
            EXPECT_EQ(c->indexOf(from, "update", property, VELNOR_STATE_BUSY), -1);
        }
    EXPECT_EQ(imagertest::readFile(base + "/agents/imager/x"), "beside the folder");
    EXPECT_EQ(storedFiles(images()), 3u);

    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = imagertest::readFile(images() + "/" + name);
        ASSERT_FALSE(bytes.empty());
        size_t from = c->size();
        writeText(*c, "AGENT_IMAGER_DOWNLOAD_FILE", {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", "AGENT_IMAGER_DOWNLOAD_FILE", VELNOR_STATE_OK));
        const long busy = c->indexOf(from, "update", "AGENT_IMAGER_DOWNLOAD_FILE", VELNOR_STATE_BUSY);
        const long image = c->indexOf(from, "update", "AGENT_IMAGER_DOWNLOAD_IMAGE", VELNOR_STATE_OK);
        const long done = c->indexOf(from, "update", "AGENT_IMAGER_DOWNLOAD_FILE", VELNOR_STATE_OK);
        EXPECT_GE(busy, 0);
        EXPECT_LT(busy, image);
        EXPECT_LT(image, done);
        const Event downloaded = c->since(from, "update", "AGENT_IMAGER_DOWNLOAD_IMAGE").front();
        EXPECT_TRUE(downloaded.blobBytes == bytes) << downloaded.blobSize << " bytes of " << bytes.size();
        EXPECT_EQ(downloaded.blobFormat, ".fits");
        EXPECT_EQ(c->since(from, "update", "AGENT_IMAGER_DOWNLOAD_FILE").back().texts.at("FILE"), name);

        from = c->size();
        writeText(*c, "AGENT_IMAGER_DELETE_FILE", {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", "AGENT_IMAGER_DELETE_FILE", VELNOR_STATE_OK));
        const long removed = c->indexOf(from, "delete", "AGENT_IMAGER_DOWNLOAD_FILES");
        const long defined = c->indexOf(from, "define", "AGENT_IMAGER_DOWNLOAD_FILES");
        const long answered = c->indexOf(from, "update", "AGENT_IMAGER_DELETE_FILE", VELNOR_STATE_OK);
        EXPECT_GE(removed, 0);
        EXPECT_LT(removed, defined);
        EXPECT_LT(defined, answered);
        const std::vector<std::string> after = listed(*c);
        EXPECT_EQ(std::count(after.begin(), after.end(), name), 0);
        EXPECT_FALSE(std::filesystem::exists(images() + "/" + name));
    }
    EXPECT_TRUE(listed(*c).empty());
    EXPECT_EQ(storedFiles(images()), 0u);
    EXPECT_EQ(journalLines(base + "/agents/imager/journal", "\"downloaded\""), 3u);
    EXPECT_EQ(journalLines(base + "/agents/imager/journal", "\"deleted\""), 3u);
}

TEST_F(ImagerAgentHostTest, TwoClientsDownloadingAtOnceAreServedInTurn)
{
    velnor_set_master_token(kToken);
    startHost(kTokenText);
    Client &c = connect("h");
    prepare(c);
    ASSERT_EQ(batch(c, 2).state, VELNOR_STATE_OK);
    ASSERT_TRUE(bustest::waitUntil([&] { return listed(c).size() == 2; }));
    const std::vector<std::string> names = listed(c);

    // Two more connections, each a client of its own; both ask at once, each for another file.
    Client &a = connect("a");
    Client &b = connect("b");
    enableBlobs(a);
    enableBlobs(b);
    ASSERT_TRUE(a.settle());
    ASSERT_TRUE(b.settle());
    const size_t fromA = a.size(), fromB = b.size();
    writeText(a, "AGENT_IMAGER_DOWNLOAD_FILE", {{"FILE", names[0]}});
    writeText(b, "AGENT_IMAGER_DOWNLOAD_FILE", {{"FILE", names[1]}});

    // Every client of the agent sees both downloads whole, one after the other: the image, then the "OK" naming
    // the file whose bytes it held.
    for (auto [client, from] : {std::pair<Client *, size_t>{&a, fromA}, std::pair<Client *, size_t>{&b, fromB}}) {
        SCOPED_TRACE(client->device);
        ASSERT_TRUE(bustest::waitUntil([&] {
            size_t ok = 0;
            for (const Event &e : client->since(from, "update", "AGENT_IMAGER_DOWNLOAD_FILE"))
                ok += e.state == VELNOR_STATE_OK;
            return ok == 2;
        }));
        std::vector<std::string> served; // file names in the order their bytes came
        std::string pending;
        bool holding = false;
        for (const Event &e : client->all()) {
            if (e.kind != "update")
                continue;
            if (e.name == "AGENT_IMAGER_DOWNLOAD_IMAGE") {
                EXPECT_FALSE(holding) << "a second image before the first download was answered";
                pending = e.blobBytes;
                holding = true;
            } else if (e.name == "AGENT_IMAGER_DOWNLOAD_FILE" && e.state == VELNOR_STATE_OK) {
                ASSERT_TRUE(holding) << "a download answered without its image";
                const std::string name = e.texts.at("FILE");
                EXPECT_TRUE(pending == imagertest::readFile(images() + "/" + name)) << name;
                served.push_back(name);
                holding = false;
            }
        }
        EXPECT_EQ(std::set<std::string>(served.begin(), served.end()),
                  std::set<std::string>(names.begin(), names.end()));
        EXPECT_EQ(served.size(), 2u);
    }
}

TEST_F(ImagerAgentHostTest, NamesFromARemoteClientStayInsideTheStorageFolder)
{
    velnor_set_master_token(kToken);
    startHost(kTokenText);
    Client &c = connect("h");
    prepare(c);
    writeText(c, "CCD_LOCAL_MODE", {{"PREFIX", "../../x_XXX"}});
    ASSERT_TRUE(c.settle());
    EXPECT_EQ(c.client.text(c.device, "CCD_LOCAL_MODE", "PREFIX"), "../../x_XXX"); // kept as written
    const Event last = batch(c, 2);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(imagertest::entries(images()), (std::vector<std::string>{"_.._x_001.fits", "_.._x_002.fits"}));
    // Nothing above the folder.
    for (const std::string &folder : {base + "/agents/imager", base + "/agents", base})
        for (const std::string &name : imagertest::entries(folder))
            EXPECT_EQ(name.find("x_0"), std::string::npos) << folder << "/" << name;
}

TEST_F(ImagerAgentHostTest, WithATokenSetOnlyClientsPresentingItStartAProcess)
{
    startHost(kTokenText);
    velnor_set_master_token(kToken);
    Client &c = connect("h");
    prepare(c);
    writeNumber(c, "AGENT_IMAGER_BATCH", {{"EXPOSURE", 0.01}, {"DELAY", 0}, {"COUNT", 1}});
    ASSERT_TRUE(c.settle());

    // A client of our library with another token, and an INDI client, which cannot present one.
    velnor_set_master_token(0x99);
    size_t from = c.size();
    writeSwitch(c, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c.since(from, "message", ""))
            if (e.message.find("Access denied") != std::string::npos)
                return true;
        return false;
    }));
    bustest::RawClient legacy(host->port());
    ASSERT_TRUE(legacy.send("<getProperties version='1.7'/><newSwitchVector device='" + agent +
                            "' name='AGENT_START_PROCESS'><oneSwitch name='EXPOSURE'>On</oneSwitch>"
                            "</newSwitchVector><pingRequest uid='after'/>"));
    ASSERT_TRUE(legacy.readUntil("pingReply"));
    EXPECT_NE(legacy.received().find("Access denied"), std::string::npos);
    velnor_set_master_token(kToken);
    ASSERT_TRUE(c.settle());
    EXPECT_TRUE(c.since(from, "update", "AGENT_START_PROCESS").empty());
    EXPECT_EQ(storedFiles(images()), 0u);

    // With the token the same write starts the batch.
    from = c.size();
    writeSwitch(c, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
    ASSERT_TRUE(c.waitFor(from, "update", "AGENT_START_PROCESS", VELNOR_STATE_BUSY));
    ASSERT_TRUE(c.waitFor(from, "update", "AGENT_START_PROCESS", VELNOR_STATE_OK));
    EXPECT_EQ(storedFiles(images()), 1u);
}

TEST_F(ImagerAgentHostTest, DebiansIndiToolsListTheAgentAndStartAPreview)
{
    const std::string getprop = onPath("indi_getprop"), setprop = onPath("indi_setprop");
    if (getprop.empty() || setprop.empty())
        GTEST_SKIP() << "indi_getprop or indi_setprop is not installed (Debian's indi-bin)";
    startHost("");
    const std::string port = std::to_string(host->port());
    // The agent defines its properties once it has attached; INFO goes first.
    Client &c = connect("h");
    ASSERT_TRUE(listHas(c, "FILTER_CCD_LIST", camera));

    bustest::ChildProcess list(
            {getprop, "-h", "127.0.0.1", "-p", port, "-t", "3", agent + ".INFO.*", agent + ".FILTER_CCD_LIST.*"});
    const std::string listing = bustest::output(list);
    list.finish();
    for (const std::string &line : {agent + ".INFO.DEVICE_NAME=" + agent, agent + ".FILTER_CCD_LIST.NONE=On",
                                    agent + ".FILTER_CCD_LIST." + camera + "=Off"})
        EXPECT_NE(listing.find(line + "\n"), std::string::npos) << line << "\nin:\n" << listing;

    // A plain INDI client that takes the agent's frames.
    bustest::RawClient viewer(host->port());
    ASSERT_TRUE(viewer.send("<getProperties version='1.7'/><enableBLOB device='" + agent + "'>Also</enableBLOB>"));

    const auto set = [&](const std::string &assignment) {
        bustest::ChildProcess tool({setprop, "-h", "127.0.0.1", "-p", port, "-t", "5", assignment});
        return tool.finish();
    };
    EXPECT_EQ(set(agent + ".FILTER_CCD_LIST." + camera + "=On"), 0);
    ASSERT_TRUE(c.waitFor(0, "define", "CCD_EXPOSURE"));
    EXPECT_EQ(set(agent + ".CCD_FRAME.LEFT;TOP;WIDTH;HEIGHT=512;512;64;64"), 0);
    EXPECT_EQ(set(agent + ".CCD_UPLOAD_MODE.CLIENT=On"), 0);
    ASSERT_TRUE(c.settle());
    const size_t from = c.size();
    EXPECT_EQ(set(agent + ".CCD_EXPOSURE.EXPOSURE=0.01"), 0);
    ASSERT_TRUE(c.waitFor(from, "update", "CCD_EXPOSURE", VELNOR_STATE_OK));
    ASSERT_TRUE(viewer.readUntil("<setBLOBVector"));
    ASSERT_TRUE(viewer.readUntil("</setBLOBVector>"));
    const std::string &seen = viewer.received();
    const std::string frame = seen.substr(seen.find("<setBLOBVector"), 300);
    for (const std::string &attribute :
         {"device=\"" + agent + "\"", std::string("name=\"CCD_IMAGE\""), std::string("format=\".fits\"")})
        EXPECT_NE(frame.find(attribute), std::string::npos) << attribute << " in " << frame;
}

} // namespace imager_agent_test

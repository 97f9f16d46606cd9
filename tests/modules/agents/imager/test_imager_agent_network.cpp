// The imager agent through our server: a client with the master token may change the agent, and its storage folder
// only from this machine (loopback); the agent of another process (velnor-host with the camera simulator) seen over
// TCP: its batches, downloads and deletes, names that must not reach outside its folder, its access token; and Debian's
// INDI tools driving it.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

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

TEST(ImagerAgentNetwork, OnlyClientsOnThisMachineChooseTheStorageFolder)
{
    const std::string base = bustest::scratchFolder("imager_agent_network");
    const std::string folder = base + "/chosen";
    const std::string other = base + "/other";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(other);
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

    // A client of another machine: its writes reach the agent as those of a client of this process acting for
    // it (as a script it started does), which is how a connection that is not from loopback is seen. The only
    // network here is loopback, so that is the client that stands for it.
    bustest::TestClient elsewhere("client 192.0.2.7:50000");
    ASSERT_EQ(elsewhere.attach(), VELNOR_OK);
    elsewhere.record()->is_remote = true;
    elsewhere.record()->access_token = 0xab;
    const char *items[] = {"DIR"};
    const char *values[] = {folder.c_str()};
    const size_t before = local.seen().size();
    ASSERT_EQ(velnor_change_text_property(elsewhere.record(), agent.c_str(), "CCD_LOCAL_MODE", 1, items, values),
              VELNOR_OK);
    std::string refusal;
    ASSERT_TRUE(local.waitFor([&] {
        const std::vector<bustest::Seen> seen = local.seen();
        for (size_t i = before; i < seen.size(); ++i)
            if (seen[i].kind == "update" && seen[i].name == "CCD_LOCAL_MODE" && !seen[i].message.empty()) {
                refusal = seen[i].message;
                return true;
            }
        return false;
    }));
    EXPECT_EQ(local.state(agent, "CCD_LOCAL_MODE"), VELNOR_STATE_ALERT);
    EXPECT_NE(refusal.find("chosen by a local client only"), std::string::npos) << refusal;
    EXPECT_EQ(local.text(agent, "CCD_LOCAL_MODE", "DIR"), defaultDir);
    elsewhere.detach();

    // A client of the server on this machine (a panel or INDI client on the observatory computer, through
    // loopback) chooses it; a relative path is refused for being one.
    struct Case
    {
        std::string dir;
        const char *state;
        std::string because; // in the answer
        std::string kept;    // DIR after it
    };
    const Case cases[] = {
            {folder, "Ok", "", folder},
            {"images", "Alert", "\"images\" is not an absolute path", folder},
            {"../chosen", "Alert", "\"../chosen\" is not an absolute path", folder},
            {base + "/missing", "Alert", "No such file or directory", folder},
            {other, "Ok", "", other},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dir);
        std::string answer;
        ASSERT_TRUE(remoteWrite(server.port(), "CCD_LOCAL_MODE", "DIR", k.dir, answer));
        EXPECT_NE(answer.find(std::string("state=\"") + k.state + "\""), std::string::npos) << answer;
        // The reason as the XML carries it.
        std::string escaped;
        for (const char ch : k.because)
            escaped += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        EXPECT_NE(answer.find(escaped), std::string::npos) << answer;
        EXPECT_EQ(answer.find("local client only"), std::string::npos) << answer;
        EXPECT_TRUE(local.waitFor([&] { return local.text(agent, "CCD_LOCAL_MODE", "DIR") == k.kept; }));
    }

    // The same client's PREFIX is taken as before.
    std::string answer;
    ASSERT_TRUE(remoteWrite(server.port(), "CCD_LOCAL_MODE", "PREFIX", "Remote_XXX", answer));
    EXPECT_NE(answer.find("Ok"), std::string::npos) << answer;
    EXPECT_TRUE(local.waitFor([&] { return local.text(agent, "CCD_LOCAL_MODE", "PREFIX") == "Remote_XXX"; }));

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
        EXPECT_TRUE(client.waitFor(0, "define", contract::kImagerResume));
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
        ASSERT_TRUE(listHas(c, contract::kCcdList, camera));
        chooseDevice(c, contract::kCcdList, camera);
        ASSERT_TRUE(c.waitFor(0, "define", contract::kStartProcess));
        writeNumber(c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(c, "CCD_LOCAL_MODE", {{"PREFIX", "M31_Light_XXX"}});
        ASSERT_TRUE(c.settle());
    }
    // A batch of `count` short frames, to its end.
    Event batch(Client &c, int count)
    {
        writeNumber(c, contract::kImagerBatch, {{"EXPOSURE", 0.01}, {"DELAY", 0}, {"COUNT", double(count)}});
        EXPECT_TRUE(c.settle());
        const size_t from = c.size();
        writeSwitch(c, contract::kStartProcess, {{"EXPOSURE", true}});
        Event last;
        EXPECT_TRUE(bustest::waitUntil([&] {
            for (const Event &e : c.since(from, "update", contract::kStartProcess))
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
        const std::vector<Event> lists = c.since(0, "define", contract::kImagerDownloadFiles);
        if (lists.empty())
            return {};
        std::vector<std::string> names = lists.back().items;
        names.erase(names.begin());
        return names;
    }

    std::string images() const { return base + "/agents/imager/images"; }

    // velnor-host through /bin/sh running `script` (which ends in exec "$0" "$@"), with `env` besides the module
    // path and the data folder: a log file, limits.
    void startHostThrough(const std::string &script, const std::vector<std::string> &args,
                          std::vector<std::string> env = {})
    {
        env.insert(env.end(),
                   {"VELNOR_MODULE_PATH=" + bustest::buildPath("tests/modules"), "VELNOR_CACHE_BASE=" + base});
        std::vector<std::string> all = {"-c", script, bustest::buildPath("bin/velnor-host")};
        all.insert(all.end(), args.begin(), args.end());
        host = std::make_unique<velnortools::HostProcess>("/bin/sh", all, env);
    }

    std::string base;
    std::unique_ptr<velnortools::HostProcess> host;
    std::vector<velnor_server_entry *> entries;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(ImagerAgentHostTest, TheHostGivesItsAgentTheStorageFolderOfItsCommandLine)
{
    const std::string program = bustest::buildPath("bin/velnor-host");
    const std::vector<std::string> env = {"VELNOR_MODULE_PATH=" + bustest::buildPath("tests/modules"),
                                          "VELNOR_CACHE_BASE=" + base};
    // Everything the host writes, standard error too, until it ends; and its exit status.
    auto run = [&](std::vector<std::string> args, int &status) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
        argv.insert(argv.end(), args.begin(), args.end());
        velnortools::ChildProcess child(argv, env);
        std::string all;
        for (std::string line = child.readLine(); !line.empty(); line = child.readLine())
            all += line + "\n";
        status = child.finish();
        return all;
    };
    int status = -1;
    const std::string help = run({"--help"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("--storage-folder PATH"), std::string::npos) << help;

    // A folder the agent refuses keeps the host from starting, with the agent's reason.
    const std::string frames = base + "/frames";
    std::filesystem::create_directories(frames);
    struct Case
    {
        std::vector<std::string> args;
        std::string says;
    };
    const Case refused[] = {
            {{"--module", "velnor_agent_imager", "--storage-folder", "frames"},
             "--storage-folder frames: Storage folder refused: \"frames\" is not an absolute path"},
            {{"--module", "velnor_agent_imager", "--storage-folder", base + "/missing"},
             "--storage-folder " + base + "/missing: Storage folder refused: \"" + base +
                     "/missing\": No such file or directory"},
            {{"--storage-folder", frames}, "--storage-folder " + frames + ": no imager agent runs here"},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.says);
        std::vector<std::string> args = {"--port", "0", "--listen", "127.0.0.1"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const std::string said = run(args, status);
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find(k.says), std::string::npos) << said;
        EXPECT_EQ(said.find("PORT "), std::string::npos) << said;
    }

    // Taken: the agent shows it from the first and saves there.
    host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "velnor_ccd_simulator", "--module",
                                                                    "velnor_agent_imager", "--storage-folder", frames},
                                           std::vector<std::string>{"VELNOR_CACHE_BASE=" + base});
    ASSERT_GT(host->port(), 0) << "velnor-host did not start";
    Client &c = connect("h");
    EXPECT_EQ(c.client.text(agent + " @ h", "CCD_LOCAL_MODE", "DIR"), frames);
    prepare(c);
    const Event last = batch(c, 1);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_TRUE(std::filesystem::exists(frames + "/M31_Light_001.fits"));
    EXPECT_FALSE(std::filesystem::exists(images() + "/M31_Light_001.fits"));
}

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
    for (const char *property : {contract::kImagerDownloadFile, contract::kImagerDeleteFile})
        for (const std::string &name : std::vector<std::string>{"../x", "M31_Light_009.fits", ""}) {
            SCOPED_TRACE(std::string(property) + " \"" + name + "\"");
            const size_t from = c->size();
            writeText(*c, property, {{"FILE", name}});
            ASSERT_TRUE(c->waitFor(from, "update", property, VELNOR_STATE_ALERT));
            const Event answer = c->since(from, "update", property).back();
            EXPECT_EQ(answer.texts.at("FILE"), name);
            EXPECT_FALSE(answer.message.empty());
            ASSERT_TRUE(c->settle());
            EXPECT_TRUE(c->since(from, "update", contract::kImagerDownloadImage).empty());
            EXPECT_EQ(c->indexOf(from, "delete", contract::kImagerDownloadFiles), -1);
            EXPECT_EQ(c->indexOf(from, "update", property, VELNOR_STATE_BUSY), -1);
        }
    EXPECT_EQ(imagertest::readFile(base + "/agents/imager/x"), "beside the folder");
    EXPECT_EQ(storedFiles(images()), 3u);

    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = imagertest::readFile(images() + "/" + name);
        ASSERT_FALSE(bytes.empty());
        size_t from = c->size();
        writeText(*c, contract::kImagerDownloadFile, {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_OK));
        const long busy = c->indexOf(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_BUSY);
        const long image = c->indexOf(from, "update", contract::kImagerDownloadImage, VELNOR_STATE_OK);
        const long done = c->indexOf(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_OK);
        EXPECT_GE(busy, 0);
        EXPECT_LT(busy, image);
        EXPECT_LT(image, done);
        const Event downloaded = c->since(from, "update", contract::kImagerDownloadImage).front();
        EXPECT_TRUE(downloaded.blobBytes == bytes) << downloaded.blobSize << " bytes of " << bytes.size();
        EXPECT_EQ(downloaded.blobFormat, ".fits");
        EXPECT_EQ(c->since(from, "update", contract::kImagerDownloadFile).back().texts.at("FILE"), name);

        from = c->size();
        writeText(*c, contract::kImagerDeleteFile, {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDeleteFile, VELNOR_STATE_OK));
        const long removed = c->indexOf(from, "delete", contract::kImagerDownloadFiles);
        const long defined = c->indexOf(from, "define", contract::kImagerDownloadFiles);
        const long answered = c->indexOf(from, "update", contract::kImagerDeleteFile, VELNOR_STATE_OK);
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
    writeText(a, contract::kImagerDownloadFile, {{"FILE", names[0]}});
    writeText(b, contract::kImagerDownloadFile, {{"FILE", names[1]}});

    // Every client of the agent sees both downloads whole, one after the other: the image, then the "OK" naming
    // the file whose bytes it held.
    for (auto [client, from] : {std::pair<Client *, size_t>{&a, fromA}, std::pair<Client *, size_t>{&b, fromB}}) {
        SCOPED_TRACE(client->device);
        ASSERT_TRUE(bustest::waitUntil([&, client = client, from = from] {
            size_t ok = 0;
            for (const Event &e : client->since(from, "update", contract::kImagerDownloadFile))
                ok += e.state == VELNOR_STATE_OK;
            return ok == 2;
        }));
        std::vector<std::string> served; // file names in the order their bytes came
        std::string pending;
        bool holding = false;
        for (const Event &e : client->all()) {
            if (e.kind != "update")
                continue;
            if (e.name == contract::kImagerDownloadImage) {
                EXPECT_FALSE(holding) << "a second image before the first download was answered";
                pending = e.blobBytes;
                holding = true;
            } else if (e.name == contract::kImagerDownloadFile && e.state == VELNOR_STATE_OK) {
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
    writeNumber(c, contract::kImagerBatch, {{"EXPOSURE", 0.01}, {"DELAY", 0}, {"COUNT", 1}});
    ASSERT_TRUE(c.settle());

    // A client of our library with another token, and an INDI client, which cannot present one.
    velnor_set_master_token(0x99);
    size_t from = c.size();
    writeSwitch(c, contract::kStartProcess, {{"EXPOSURE", true}});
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
    EXPECT_TRUE(c.since(from, "update", contract::kStartProcess).empty());
    EXPECT_EQ(storedFiles(images()), 0u);

    // With the token the same write starts the batch.
    from = c.size();
    writeSwitch(c, contract::kStartProcess, {{"EXPOSURE", true}});
    ASSERT_TRUE(c.waitFor(from, "update", contract::kStartProcess, VELNOR_STATE_BUSY));
    ASSERT_TRUE(c.waitFor(from, "update", contract::kStartProcess, VELNOR_STATE_OK));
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
    ASSERT_TRUE(listHas(c, contract::kCcdList, camera));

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

// ---- The stored files as an unlucky or hostile world meets them
// ------------------------------------------------------

namespace {

// A "saved" record of an older run (process 1, which never ends) for a file put into `dir` by the test.
std::string savedLine(const std::string &dir, const std::string &name, int64_t bytes, uint32_t crc)
{
    QJsonObject record{{"event", "saved"},
                       {"frame", 1},
                       {"file", QString::fromStdString(name)},
                       {"dir", QString::fromStdString(dir)},
                       {"bytes", qint64(bytes)},
                       {"crc32", qint64(crc)},
                       {"DATE-OBS", "2024-03-05T21:07:09.123"},
                       {"time", "2024-03-05T21:07:09.123Z"}};
    return QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// The answer to the last write of `property`: its update in ALERT or OK after `from`.
Event answerTo(Client &c, size_t from, const char *property)
{
    Event answer;
    EXPECT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c.since(from, "update", property))
            if (e.state == VELNOR_STATE_OK || e.state == VELNOR_STATE_ALERT) {
                answer = e;
                return true;
            }
        return false;
    })) << property
        << " was not answered";
    return answer;
}

std::vector<std::string> journalFilesOf(const std::string &folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".jsonl")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The records of one journal file; a line cut short by a kill is not one.
std::vector<QJsonObject> journalRecordsOf(const std::string &path)
{
    std::vector<QJsonObject> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (document.isObject())
            records.push_back(document.object());
    }
    return records;
}

bool builtWithAddressSanitizer()
{
#ifdef VELNOR_ADDRESS_SANITIZER
    return true;
#else
    return false;
#endif
}

} // namespace

// Every listed name is the file's own and downloads; a PREFIX whose names could not be listed whole is refused
// when it is written (the 159-byte names of two files that showed as one cut item, an impossible 280-byte one),
// and the longest one that fits makes names that are listed and downloaded as they are on disk.
TEST_F(ImagerAgentHostTest, EveryListedNameIsTheFilesOwnAndAPrefixThatCannotBeIsRefused)
{
    startHost("");
    Client &c = connect("h");
    prepare(c);
    enableBlobs(c);
    const std::string fits = std::string(98, 'L') + "_XXX"; // names of 98 + 1 + 3 + 5 bytes now, at most 127 ever
    std::string yearTimes26;                                // 54 bytes of PREFIX, 104 of name before the counter
    for (int i = 0; i < 26; ++i)
        yearTimes26 += "%Y";
    yearTimes26 += "_%n";
    const struct
    {
        const char *name;
        std::string prefix;
        bool taken;
    } cases[] = {
            {"159-byte names", std::string(150, 'M') + "_XXX", false},
            {"a 280-byte name", std::string(276, 'B') + "_XXX", false},
            {"a short template whose time fields make long names", yearTimes26, false},
            {"the longest plain prefix", fits, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t from = c.size();
        writeText(c, "CCD_LOCAL_MODE", {{"PREFIX", k.prefix}});
        const Event answer = answerTo(c, from, "CCD_LOCAL_MODE");
        EXPECT_EQ(answer.state, k.taken ? VELNOR_STATE_OK : VELNOR_STATE_ALERT) << answer.message;
        if (!k.taken) {
            EXPECT_NE(answer.message.find("PREFIX refused"), std::string::npos) << answer.message;
            EXPECT_NE(answer.message.find("127"), std::string::npos) << answer.message;
            EXPECT_EQ(c.client.text(c.device, "CCD_LOCAL_MODE", "PREFIX"), "M31_Light_XXX");
        }
    }
    ASSERT_EQ(c.client.text(c.device, "CCD_LOCAL_MODE", "PREFIX"), fits);

    const Event last = batch(c, 2);
    ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    std::vector<std::string> onDisk = imagertest::entries(images());
    ASSERT_EQ(onDisk.size(), 2u);
    ASSERT_TRUE(bustest::waitUntil([&] { return listed(c) == onDisk; })) << "listed " << listed(c).size();
    for (const std::string &name : onDisk) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.size(), 107u);
        const size_t from = c.size();
        writeText(c, contract::kImagerDownloadFile, {{"FILE", name}});
        const Event answer = answerTo(c, from, contract::kImagerDownloadFile);
        ASSERT_EQ(answer.state, VELNOR_STATE_OK) << answer.message;
        const std::vector<Event> frames = c.since(from, "update", contract::kImagerDownloadImage);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames.front().blobBytes == imagertest::readFile(images() + "/" + name));
    }
}

// A file larger than the bus's largest BLOB is refused with ALERT and the reason, and the host serves the next
// one; a file larger than any buffer the host can get still downloads whole, as it is sent from the file.
TEST_F(ImagerAgentHostTest, DownloadsAreSentFromTheFileAndOnlyWhatNoBlobCanCarryIsRefused)
{
    const bool limited = builtWithAddressSanitizer();
    const std::string dir = imagertest::makeFolder(
            imagertest::makeFolder(imagertest::makeFolder(base + "/agents") + "/imager") + "/images");
    const std::string journal = imagertest::makeFolder(base + "/agents/imager/journal");
    const std::string canonical = std::filesystem::canonical(dir).string();
    const auto sparse = [&](const std::string &name, int64_t bytes) {
        imagertest::writeFile(dir + "/" + name, "");
        std::filesystem::resize_file(dir + "/" + name, uintmax_t(bytes));
    };
    const int64_t tooLarge = int64_t(VELNOR_MAX_BLOB_BYTES) + 1;
    const int64_t beyondMemory = int64_t(96) << 20;
    sparse("Large_001.fits", tooLarge);
    sparse("Memory_001.fits", beyondMemory);
    imagertest::writeFile(dir + "/Small_001.fits", "small frame");
    std::string lines = savedLine(canonical, "Large_001.fits", tooLarge, 0) +
                        savedLine(canonical, "Memory_001.fits", beyondMemory, 0) +
                        savedLine(canonical, "Small_001.fits", 11, imagertest::crcOf("small frame"));
    imagertest::writeFile(journal + "/20240305-210709-123-1-001.jsonl", lines);

    // Allocations over 64 MiB fail as in a process that has run out of address space (the sanitizer's
    // allocator is told to say so instead of ending the process; without it the case is left out).
    const char *options = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string(options && *options ? std::string(options) + ":" : std::string()) +
                             "allocator_may_return_null=1:max_allocation_size_mb=64";
    startHostThrough("exec \"$0\" \"$@\"", {"--module", "velnor_agent_imager"}, {"ASAN_OPTIONS=" + asan});
    ASSERT_GT(host->port(), 0);
    Client &c = connect("h");
    ASSERT_TRUE(bustest::waitUntil([&] { return listed(c).size() == 3; }));
    enableBlobs(c);

    const struct
    {
        const char *file;
        int state;
        const char *reason; // in the answer's message
    } cases[] = {
            {"Large_001.fits", VELNOR_STATE_ALERT, "1073741825 bytes, more than the 1073741824 bytes"},
            {"Memory_001.fits", VELNOR_STATE_OK, ""},
            {"Small_001.fits", VELNOR_STATE_OK, ""},
    };
    for (const auto &k : cases) {
        if (std::string(k.file) == "Memory_001.fits" && !limited)
            continue; // without the allocation bound it shows nothing
        SCOPED_TRACE(k.file);
        const size_t from = c.size();
        writeText(c, contract::kImagerDownloadFile, {{"FILE", k.file}});
        const Event answer = answerTo(c, from, contract::kImagerDownloadFile);
        EXPECT_EQ(answer.state, k.state) << answer.message;
        EXPECT_NE(answer.message.find(k.reason), std::string::npos) << answer.message;
        if (k.state == VELNOR_STATE_ALERT)
            EXPECT_EQ(answer.message.rfind(std::string("Download of ") + k.file + " failed: ", 0), 0u)
                    << answer.message;
        else if (std::string(k.file) == "Small_001.fits")
            EXPECT_EQ(c.since(from, "update", contract::kImagerDownloadImage).back().blobBytes, "small frame");
        else
            EXPECT_EQ(c.since(from, "update", contract::kImagerDownloadImage).back().blobBytes.size(),
                      size_t(beyondMemory));
    }
    EXPECT_FALSE(host->process().waitForExit(std::chrono::milliseconds(0))) << "velnor-host ended";
    if (!limited)
        GTEST_SKIP() << "no sanitizer allocator here: the download beyond any buffer was left out";
}

// A storage folder removed and made again under its path takes the next batch; removed for good, the batch ends
// counted with a reason that names the folder; the list never names files that vanished from outside.
TEST_F(ImagerAgentHostTest, AStorageFolderRemovedAndMadeAgainTakesTheNextBatch)
{
    startHost("");
    Client &c = connect("h");
    prepare(c);
    Event last = batch(c, 2);
    ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    ASSERT_TRUE(bustest::waitUntil([&] { return listed(c).size() == 2; }));

    std::filesystem::remove_all(images());
    imagertest::makeFolder(images());
    last = batch(c, 2);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: 2 saved");
    const std::vector<std::string> names{"M31_Light_001.fits", "M31_Light_002.fits"};
    EXPECT_EQ(imagertest::entries(images()), names);
    EXPECT_TRUE(bustest::waitUntil([&] { return listed(c) == names; }));

    // One deleted from outside: the list at the next run's end drops it.
    std::filesystem::remove(images() + "/M31_Light_001.fits");
    std::filesystem::remove_all(images());
    last = batch(c, 3);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    const std::string canonical = std::filesystem::weakly_canonical(images()).string();
    EXPECT_EQ(last.message.rfind("Batch ended: 0 saved, ", 0), 0u) << last.message;
    EXPECT_TRUE(last.message.ends_with("; storage: " + canonical + ": No such file or directory")) << last.message;
    EXPECT_TRUE(bustest::waitUntil([&] { return listed(c).empty(); })) << listed(c).size();
}

// kill -9 at random moments of a batch, and right after a frame took its name (seen through inotify): after the
// next start every whole frame on disk has exactly one terminal record, matches it, and is listed; every frame
// that reached the journal has one terminal record.
TEST_F(ImagerAgentHostTest, KilledMidBatchEveryFrameOnDiskHasItsOneRecordAndIsListed)
{
    constexpr int kRounds = 12;
    std::mt19937 random(20261216);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    imagertest::makeFolder(imagertest::makeFolder(imagertest::makeFolder(base + "/agents") + "/imager") + "/images");
    ASSERT_GE(inotify_add_watch(watch, images().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    const auto nameTaken = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[8192];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && event->name[0] != '.')
                    return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startHost("");
        Client &c = connect("h");
        prepare(c);
        writeNumber(c, contract::kImagerBatch, {{"EXPOSURE", 0.01}, {"DELAY", 0}, {"COUNT", 1000}});
        ASSERT_TRUE(c.settle());
        char drain[8192];
        while (read(watch, drain, sizeof drain) > 0) {}
        writeSwitch(c, contract::kStartProcess, {{"EXPOSURE", true}});
        if (round % 2 == 0)
            EXPECT_TRUE(nameTaken(std::chrono::seconds(30)));
        else
            std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(random)));
        host->process().signal(SIGKILL);
        ASSERT_TRUE(host->process().waitForExit(std::chrono::seconds(20)));
        clients.clear();
        disconnectAll();
        host.reset();
    }
    close(watch);

    startHost("");
    Client &c = connect("h");
    const std::string dir = std::filesystem::canonical(images()).string();
    std::set<std::string> onDisk;
    for (const std::string &name : imagertest::entries(images())) {
        EXPECT_NE(name.front(), '.') << "a temporary outlived its process: " << name;
        onDisk.insert(name);
    }
    ASSERT_FALSE(onDisk.empty());

    std::set<std::string> saved;
    size_t recovered = 0;
    for (const std::string &path : journalFilesOf(base + "/agents/imager/journal")) {
        std::map<std::pair<int64_t, int64_t>, int> terminal;
        std::set<std::pair<int64_t, int64_t>> storing;
        for (const QJsonObject &record : journalRecordsOf(path)) {
            const std::string event = record.value("event").toString().toStdString();
            const std::pair<int64_t, int64_t> key{record.value("batch").toInteger(), record.value("frame").toInteger()};
            if (event == "storing")
                storing.insert(key);
            if (event != "saved" && event != "failed" && event != "published")
                continue;
            ++terminal[key];
            if (event != "saved")
                continue;
            const std::string name = record.value("file").toString().toStdString();
            EXPECT_EQ(record.value("dir").toString().toStdString(), dir);
            EXPECT_TRUE(saved.insert(name).second) << name << " saved twice";
            recovered += record.value("recovered").toBool();
            const std::string bytes = imagertest::readFile(images() + "/" + name);
            EXPECT_EQ(int64_t(bytes.size()), record.value("bytes").toInteger()) << name;
            EXPECT_EQ(int64_t(imagertest::crcOf(bytes)), record.value("crc32").toInteger()) << name;
        }
        for (const auto &[key, count] : terminal)
            EXPECT_EQ(count, 1) << path << " frame " << key.second << " has " << count << " terminal records";
        for (const auto &key : storing)
            EXPECT_EQ(terminal.count(key), 1u) << path << " frame " << key.second << " has no terminal record";
    }
    EXPECT_EQ(saved, onDisk);
    EXPECT_TRUE(bustest::waitUntil([&] {
        const std::vector<std::string> names = listed(c);
        return std::set<std::string>(names.begin(), names.end()) == onDisk;
    })) << listed(c).size()
        << " listed, " << onDisk.size() << " on disk";
    // The kills right after a rename left frames to adopt (reported, not required: the journal may win the race).
    std::cout << recovered << " of " << saved.size() << " saved frames adopted after a kill" << std::endl;
}

// A damaged settings file: velnor-host starts at once whatever it is (a FIFO no writer opens, a link to an endless
// device, a file too large, JSON that is no settings), says why in its log, and stops on SIGTERM; a client that
// connects later still reads the reason with the agent's "INFO".
TEST_F(ImagerAgentHostTest, ADamagedSettingsFileIsLoggedKeptForLaterClientsAndNeverHoldsTheStart)
{
    const struct
    {
        const char *name;
        std::function<bool(const std::string &path)> make;
        const char *reason;
    } cases[] = {
            {"a FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; },
             "not a regular file but a FIFO"},
            {"a link to /dev/zero", [](const std::string &path) { return symlink("/dev/zero", path.c_str()) == 0; },
             "not a regular file but a device"},
            {"a folder", [](const std::string &path) { return mkdir(path.c_str(), 0700) == 0; },
             "not a regular file but a folder"},
            {"17 MiB",
             [](const std::string &path) {
                 imagertest::writeFile(path, "{");
                 std::filesystem::resize_file(path, 17u << 20);
                 return true;
             },
             "17825792 bytes, more than a settings file holds"},
            {"cut JSON",
             [](const std::string &path) {
                 imagertest::writeFile(path, "{\"prefix\": \"M31_");
                 return true;
             },
             "at byte"},
            {"an array",
             [](const std::string &path) {
                 imagertest::writeFile(path, "[1, 2]");
                 return true;
             },
             "not a JSON object"},
    };
    int round = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        base = bustest::scratchFolder("imager_agent_host_settings_" + std::to_string(round++));
        const std::string folder = imagertest::makeFolder(imagertest::makeFolder(base + "/agents") + "/imager");
        ASSERT_TRUE(k.make(folder + "/config.json"));
        const std::string log = base + "/host.log";
        startHostThrough("exec \"$0\" \"$@\" 2>\"$HOST_LOG\"", {"--module", "velnor_agent_imager"},
                         {"HOST_LOG=" + log});
        ASSERT_GT(host->port(), 0) << "velnor-host did not start";

        const std::string said = "Warning: settings start from their defaults: " + folder + "/config.json is damaged (";
        bustest::RawClient later(host->port());
        ASSERT_TRUE(later.send("<getProperties version='1.7'/><pingRequest uid='after'/>"));
        ASSERT_TRUE(later.readUntil("name=\"INFO\""));
        ASSERT_TRUE(later.readUntil("pingReply"));
        const std::string &seen = later.received();
        const size_t info = seen.find("name=\"INFO\"");
        ASSERT_NE(info, std::string::npos) << seen.substr(0, 2000);
        const size_t open = seen.rfind('<', info);
        const std::string definition = seen.substr(open, seen.find('>', info) - open);
        EXPECT_NE(definition.find(said), std::string::npos) << definition;
        EXPECT_NE(definition.find(k.reason), std::string::npos) << definition;

        host->process().signal(SIGTERM);
        EXPECT_TRUE(host->process().waitForExit(std::chrono::seconds(10))) << "SIGTERM did not stop it";
        host.reset();
        const std::string logged = bustest::readFile(log);
        EXPECT_NE(logged.find("Imager Agent: " + said), std::string::npos) << logged;
        EXPECT_NE(logged.find(k.reason), std::string::npos) << logged;
        // The damaged file is kept aside.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/config.json.bad")));
    }
}

} // namespace imager_agent_test

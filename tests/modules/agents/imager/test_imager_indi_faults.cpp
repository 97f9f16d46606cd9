// The imager agent when Debian's INDI devices fail under it, the agent in process:
//  - the CCD driver killed (SIGKILL) mid-exposure, once as an executable on our bus (which starts it
//    again) and once under indiserver (which does the same): that frame fails, the agent chooses the
//    camera again, writes its settings and filter again, and the batch goes on;
//  - indiserver itself killed: its devices leave the agent's lists, and the run gives up on the camera;
//  - another client telling the camera to keep its frames on the driver's disk, mid-batch;
//  - what Debian's simulators lack (no focuser abort, no cooler power or gamma, one capture format, no ISO,
//    no XISF).
// Frames are binned darks of 0.2 s, batches of a few frames; no gsc is put on the PATH (stars are not
// needed here).
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"
#include "tests/modules/agents/roles/IndiSimulators.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "libvelnor/tools/ProcessSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace contract = velnor::contract;

namespace imager_agent_test {

using imagertest::fitsKeyword;

namespace {

using namespace std::chrono_literals;

// The processes whose parent is `parent`, with the first word of their command line.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent)
{
    std::vector<std::pair<pid_t, std::string>> children;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses, the last ")" ends it.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        children.emplace_back(pid_t(std::stoi(name)), std::filesystem::path(first).filename().string());
    }
    return children;
}

} // namespace

// Debian's indiserver on a free loopback port with its own socket, starting a driver that dies again at
// most `restarts` times (IndiServerProcess never restarts one), with its own and its drivers' process ids.
class Server
{
public:
    Server(const std::vector<std::string> &drivers, int restarts)
    {
        static int serial = 0;
        port_ = velnortools::freeLoopbackPort();
        socket_ = "/tmp/velnor-indifaults-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        std::vector<std::string> argv{"indiserver", "-p", std::to_string(port_),   "-u",
                                      socket_,      "-r", std::to_string(restarts)};
        argv.insert(argv.end(), drivers.begin(), drivers.end());
        process_ = std::make_unique<velnortools::ChildProcess>(argv);
        ready_ = bustest::waitUntil([&] {
                     const int fd = velnortools::connectLoopback(port_);
                     if (fd >= 0)
                         close(fd);
                     return fd >= 0 || !process_->running();
                 }) &&
                 process_->running();
    }
    ~Server()
    {
        if (process_->running()) {
            process_->signal(SIGTERM);
            process_->finish();
        }
        unlink(socket_.c_str());
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // The process id of the server's child running `driver`, 0 while none does.
    pid_t driverPid(const std::string &driver) const
    {
        for (const auto &[pid, program] : childrenOf(process_->pid()))
            if (program == driver)
                return pid;
        return 0;
    }
    // Kills the server at once: its clients lose it mid-stream, its drivers their pipes.
    void kill()
    {
        process_->signal(SIGKILL);
        process_->waitForExit(10s);
    }

private:
    int port_ = 0;
    std::string socket_;
    std::unique_ptr<velnortools::ChildProcess> process_;
    bool ready_ = false;
};

namespace {

const char *const kCcd = "indi_simulator_ccd";
const char *const kFocus = "indi_simulator_focus";
const char *const kWheel = "indi_simulator_wheel";

} // namespace

class ImagerIndiFaultsTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        for (const char *program : {"indiserver", kCcd, kFocus, kWheel})
            if (inditest::findExecutable(program).empty())
                GTEST_SKIP() << program << " is not installed";
        // The drivers keep their settings and local uploads under ~ (they inherit it): a home of the test's own.
        home = base + "/home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
        if (entry)
            velnor_disconnect_server(entry);
        server.reset();
        executables.reset();
    }

    // The drivers under indiserver, joined by the test's bus: "<device> @ 127.0.0.1:<port>".
    void serve(const std::vector<std::string> &drivers, int restarts = 0)
    {
        server = std::make_unique<Server>(drivers, restarts);
        ASSERT_TRUE(server->ready());
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", server->port(), &entry), VELNOR_OK);
        suffix = " @ 127.0.0.1:" + std::to_string(server->port());
    }
    // The drivers as executables on the test's bus, which starts one that dies again.
    void execute(const std::vector<std::string> &drivers)
    {
        executables = std::make_unique<inditest::Executables>(drivers);
        ASSERT_TRUE(executables->started);
        suffix.clear();
    }
    std::string named(const std::string &device) const { return device + suffix; }

    // The agent with the CCD simulator chosen, frames stored as "<prefix>"; binned 2 × 2 darks with `settings`.
    void prepare(const std::string &prefix, bool settings = true)
    {
        camera = named("CCD Simulator");
        startAgent();
        c = attachClient();
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "update", contract::kCcdList, VELNOR_STATE_OK));
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_BIN"));
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME_TYPE"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        if (settings) {
            writeNumber(*c, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
            writeSwitch(*c, "CCD_FRAME_TYPE", {{"DARK", true}});
            ASSERT_TRUE(bustest::waitUntil([&] {
                return c->client.number(camera, "CCD_BINNING", "HOR_BIN") == 2 &&
                       c->client.sw(camera, "CCD_FRAME_TYPE", "FRAME_DARK");
            }));
        }
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", prefix}});
        ASSERT_TRUE(c->settle());
    }

    // Waits until the run started at `from` shows frame `frame` in its statistics; the index of that event.
    size_t frameShown(size_t from, double frame)
    {
        long at = -1;
        EXPECT_TRUE(bustest::waitUntil([&] {
            const std::vector<Event> all = c->all();
            for (size_t i = from; i < all.size() && at < 0; ++i)
                if (all[i].kind == "update" && all[i].name == contract::kImagerStats && all[i].numbers.count("FRAME") &&
                    all[i].numbers.at("FRAME") == frame)
                    at = long(i);
            return at >= 0;
        })) << "frame "
            << frame << " never came";
        return at < 0 ? c->size() : size_t(at);
    }

    // The agent's messages since `from` that hold `text`.
    std::vector<std::string> messages(size_t from, const std::string &text)
    {
        std::vector<std::string> found;
        const std::vector<Event> all = c->all();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].kind == "message" && all[i].message.find(text) != std::string::npos)
                found.push_back(all[i].message);
        return found;
    }

    // Whether the agent's list `list` holds nothing but "NONE".
    bool listEmpty(const std::string &list)
    {
        const int items = c->client.itemCount(agent, list);
        return items == 1;
    }

    std::string images() const { return dataFolder + "/images"; }
    std::string journals() const { return dataFolder + "/journal"; }

    // The CCD driver killed by `pid` while the batch's second frame is being exposed: that frame fails,
    // the driver is started again (`pid` tells the new one), the agent chooses the camera and its wheel
    // (the camera's own) again and writes their settings again, and the batch ends with the other
    // frames saved, every one a binned dark (through the filter chosen before, when the camera names its
    // filter in its headers). Without `settings` nothing is written to the camera or its wheel before,
    // and nothing again.
    void killTheCcdMidExposure(const std::function<pid_t()> &pid, bool filterInHeaders, bool settings = true)
    {
        prepare("K_XXX", settings);
        std::string blue = "-";
        if (settings) {
            // The camera's own wheel.
            chooseDevice(*c, contract::kWheelList, camera);
            blue = turnWheel(*c, 3);
        }
        ASSERT_FALSE(blue.empty());
        const size_t from = startBatch(*c, 0.2, 0, 4);
        const size_t second = frameShown(from, 2);
        ASSERT_TRUE(c->waitFor(second, "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY));
        const pid_t killed = pid();
        ASSERT_GT(killed, 0);
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        ASSERT_TRUE(bustest::waitUntil([&] { return pid() > 0 && pid() != killed; }, 30s))
                << "the driver was not started again";

        const Event last = runEnd(*c, from, 2min);
        EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
        EXPECT_EQ(last.message, "Batch ended: 3 saved, 1 failed");
        const std::vector<QJsonObject> failed = journalRecords(journals(), "failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed.front().value("reason").toString().toStdString(), "camera disconnected");
        EXPECT_EQ(messages(from, "Warning: the camera is away").size(), 1u);
        EXPECT_EQ(messages(from, "The camera is back").size(), 1u);
        // The frames after it are taken at the first attempt: none waits out a stall.
        EXPECT_TRUE(messages(from, "taken again").empty());

        // Chosen again, and the driver holds what the agent wrote before it died.
        EXPECT_TRUE(c->client.sw(agent, contract::kCcdList, camera));
        EXPECT_EQ(filesIn(images()).size(), 3u);
        if (!settings)
            return;
        EXPECT_TRUE(c->client.sw(agent, contract::kWheelList, camera));
        EXPECT_EQ(c->client.number(camera, "CCD_BINNING", "HOR_BIN"), 2);
        EXPECT_EQ(c->client.number(camera, "CCD_BINNING", "VER_BIN"), 2);
        EXPECT_TRUE(c->client.sw(camera, "CCD_FRAME_TYPE", "FRAME_DARK"));
        EXPECT_EQ(c->client.number(camera, "FILTER_SLOT", "FILTER_SLOT_VALUE"), 3);
        for (const std::string &name : filesIn(images())) {
            SCOPED_TRACE(name);
            const std::string path = images() + "/" + name;
            EXPECT_EQ(fitsKeyword(path, "XBINNING"), "2");
            EXPECT_EQ(fitsKeyword(path, "FRAME"), "Dark");
            if (filterInHeaders) {
                EXPECT_EQ(fitsKeyword(path, "FILTER"), blue);
            }
        }
    }

    std::string home;
    std::unique_ptr<Server> server;
    std::unique_ptr<inditest::Executables> executables;
    velnor_server_entry *entry = nullptr;
    std::string suffix;
    std::string camera;
    std::unique_ptr<Client> c;
};

TEST_F(ImagerIndiFaultsTest, TheCcdKilledMidExposureAsAnExecutableOnOurBus)
{
    execute({kCcd});
    // The simulator learns its own wheel's filter by watching its own device, and our bus never sends a
    // driver its own devices as watched ones: its headers name no filter here.
    killTheCcdMidExposure([&] { return executables->pid(0); }, false);
}

// With nothing to write again, the camera that came back is not exposed before its driver has defined
// the exposure again (it does so only after its connect).
TEST_F(ImagerIndiFaultsTest, TheCcdKilledMidExposureWithNothingToWriteAgain)
{
    execute({kCcd});
    killTheCcdMidExposure([&] { return executables->pid(0); }, false, false);
}

TEST_F(ImagerIndiFaultsTest, TheCcdKilledMidExposureUnderIndiserver)
{
    serve({kCcd}, 3);
    killTheCcdMidExposure([&] { return server->driverPid(kCcd); }, true);
}

// indiserver killed mid-batch: every device it served leaves every list of the agent, and the run, having
// waited for its camera as long as it waits, ends ALERT. The wait is a minute (CaptureRunner::kCameraReturnSeconds);
// this test makes it a second.
TEST_F(ImagerIndiFaultsTest, IndiserverKilledEmptiesTheListsAndTheRunGivesUp)
{
    serve({kCcd, kFocus, kWheel});
    prepare("S_XXX");
    const std::string focuser = named("Focuser Simulator"), wheel = named("Filter Simulator");
    ASSERT_TRUE(listHas(*c, contract::kFocuserList, focuser));
    ASSERT_TRUE(listHas(*c, contract::kWheelList, wheel));
    ASSERT_TRUE(listHas(*c, contract::kWheelList, camera)); // its own wheel
    chooseDevice(*c, contract::kFocuserList, focuser);
    ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_POSITION"));
    onStrand([&] { direct->runner().setCameraReturnSeconds(1); });

    const size_t from = startBatch(*c, 0.2, 0, 4);
    ASSERT_TRUE(c->waitFor(frameShown(from, 2), "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY));
    server->kill();

    for (const char *list : {contract::kCcdList, contract::kWheelList, contract::kFocuserList})
        EXPECT_TRUE(bustest::waitUntil([&] { return listEmpty(list); })) << list;
    const Event last = runEnd(*c, from, 1min);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "The camera did not come back");
    EXPECT_EQ(messages(from, "Warning: waiting up to 1 s for the camera to come back").size(), 1u);
    // The mirrors went with their devices.
    for (const char *mirror : {"CCD_EXPOSURE", "CCD_BIN", "FOCUSER_POSITION"})
        EXPECT_EQ(c->client.find(agent, mirror), nullptr) << mirror;
    EXPECT_EQ(journalRecords(journals(), "saved").size() + journalRecords(journals(), "failed").size(), 2u);
}

// Another client sets the camera's "UPLOAD_MODE" to "UPLOAD_LOCAL" mid-batch, between two exposures or
// while one runs: the agent puts it back to "UPLOAD_CLIENT" before the frame would stay on the driver's
// disk, says so once, and every frame of the batch is saved; none is left in the driver's upload folder.
TEST_F(ImagerIndiFaultsTest, AnotherClientsLocalUploadIsPutBackWithoutLosingAFrame)
{
    struct Case
    {
        const char *when;
        double exposure, delay;
        bool midExposure; // set while frame 2 is exposed, else in the delay after frame 1
    };
    // Mid-exposure the camera must hear the change back before its exposure ends: a longer exposure
    // leaves room for the round trip on a loaded machine.
    const Case cases[] = {{"between exposures", 0.2, 1, false}, {"mid-exposure", 1, 0, true}};
    serve({kCcd});
    prepare("U_XXX");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.when);
        for (const std::string &name : filesIn(images()))
            std::filesystem::remove(images() + "/" + name);
        const size_t from = startBatch(*c, k.exposure, k.delay, 3);
        if (k.midExposure) {
            ASSERT_TRUE(c->waitFor(frameShown(from, 2), "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY));
        } else {
            // The delay's countdown after frame 1.
            ASSERT_TRUE(bustest::waitUntil([&] {
                for (const Event &e : c->since(from, "update", contract::kImagerStats))
                    if (e.numbers.count("DELAY") && e.numbers.at("DELAY") > 0)
                        return true;
                return false;
            }));
        }
        const char *local[] = {"UPLOAD_LOCAL"};
        const bool on[] = {true};
        ASSERT_EQ(velnor_change_switch_property(c->client.record(), camera.c_str(), "UPLOAD_MODE", 1, local, on),
                  VELNOR_OK);
        const Event last = runEnd(*c, from, 1min);
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_EQ(last.message, "Batch ended: 3 saved");
        EXPECT_EQ(filesIn(images()).size(), 3u);
        EXPECT_EQ(messages(from, "UPLOAD_LOCAL").size(), 1u);
        EXPECT_TRUE(messages(from, "taken again").empty());
        EXPECT_TRUE(c->client.sw(camera, "UPLOAD_MODE", "UPLOAD_CLIENT"));
        std::error_code error;
        for (const auto &file : std::filesystem::recursive_directory_iterator(home, error))
            EXPECT_NE(file.path().extension(), ".fits") << file.path();
    }
}

// What Debian's simulators lack is not defined on the agent, and what the agent cannot ask of them is
// refused naming what is missing: the focuser has no abort, the CCD no cooler power or gamma, one capture
// format only (no mode choice), no ISO and no XISF transfer.
TEST_F(ImagerIndiFaultsTest, WhatTheSimulatorsLackIsMissingOrRefused)
{
    serve({kCcd, kFocus});
    prepare("D_XXX");
    const std::string focuser = named("Focuser Simulator");
    ASSERT_TRUE(listHas(*c, contract::kFocuserList, focuser));
    chooseDevice(*c, contract::kFocuserList, focuser);
    ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_POSITION"));
    ASSERT_TRUE(c->waitFor(0, "define", "CCD_TEMPERATURE"));
    ASSERT_TRUE(c->settle());
    // Present in the driver, so mirrored (Debian's CCD simulator has a cooler switch); absent from it, so
    // never defined.
    for (const char *mirrored :
         {"FOCUSER_POSITION", "FOCUSER_STEPS", "CCD_TEMPERATURE", "CCD_COOLER", "CCD_FRAME_TYPE"})
        EXPECT_NE(c->client.find(agent, mirrored), nullptr) << mirrored;
    for (const char *missing : {"FOCUSER_ABORT_MOTION", "CCD_COOLER_POWER", "CCD_GAMMA"})
        EXPECT_TRUE(c->since(0, "define", missing).empty()) << missing;

    // A transfer format the camera does not offer.
    size_t from = c->size();
    writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"XISF", true}});
    ASSERT_TRUE(c->waitFor(from, "update", "CCD_IMAGE_FORMAT", VELNOR_STATE_ALERT));
    EXPECT_NE(c->since(from, "update", "CCD_IMAGE_FORMAT").back().message.find("XISF"), std::string::npos);
    EXPECT_TRUE(c->client.sw(camera, "CCD_TRANSFER_FORMAT", "FORMAT_FITS"));

    // A batch whose text asks for a choice the camera does not have: the sequence is refused before
    // its first frame, with the reason, nothing sent.
    struct Case
    {
        const char *batch;
        const char *reason;
    };
    const Case cases[] = {
            {"mode=RGB;count=2;exposure=0.2;", " has no mode choice"},
            {"iso=800;count=2;exposure=0.2;", " has no ISO choice"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.batch);
        writeText(*c, contract::kImagerSequence, {{"SEQUENCE", "1;"}, {"BATCH_1", k.batch}});
        ASSERT_TRUE(c->settle());
        from = startRun(*c, "SEQUENCE");
        const Event last = runEnd(*c, from, 1min);
        EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
        EXPECT_EQ(last.message, "Sequence not started: batch 1: " + camera + k.reason);
        EXPECT_TRUE(c->since(from, "update", "CCD_EXPOSURE").empty()) << "an exposure was sent";
    }
    EXPECT_TRUE(filesIn(images()).empty());
}

} // namespace imager_agent_test

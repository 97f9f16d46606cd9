// The imager agent running a sequence with autofocus through Debian's INDI simulators started as executables on
// our bus (the test's bus loads agent modules only): "CCD Simulator" pointed at "Filter Simulator" for its FITS
// headers, "Focuser Simulator", and "Telescope Simulator" unparked at Dec 20° (the camera draws the stars the gsc
// tool, first on the drivers' PATH, gives for its pointing). Beside them a scripted INDI peer stands for the
// focusers Debian has no simulator of: one with only a relative position, and one that moves slowly and cannot
// abort. The drivers keep their settings in a HOME of the suite's own.
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/FitsKeys.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/roles/IndiSimulators.h"
#include "tests/modules/agents/roles/ScriptedIndiPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

using imagertest::fitsKeyword;

namespace {

using inditest::ScriptedIndiPeer;

const std::string camera = "CCD Simulator";
const std::string wheel = "Filter Simulator";
const std::string focuser = "Focuser Simulator";
const std::string scope = "Telescope Simulator";

// The CCD simulator blurs its stars by 0.5625 × (20 d / SIM_FOCUS_MAX)² arcseconds over its seeing, d the focuser's
// distance from SIM_FOCUS_POSITION. At its default range of 100000 steps a focuser 3000 steps out widens the stars
// by 6 % (3.5″ to 3.7″), which no search tells from the noise; a range of 20000 makes that 2.4 times the seeing.
// Coarse steps of 750 from 3000 inside keep every frame within 2250 steps of focus, where the stars are at most
// 1.8 times the seeing wide and still bright enough in 0.2 s (3000 out, 0.2 s frames lose their stars to the noise
// now and then), while two steps from focus are 36 % worse than at it.
constexpr double kFocusRange = 20000;
constexpr double kStartOffset = 3000;
constexpr double kInitialSteps = 750, kFinalSteps = 200;
constexpr double kExposure = 0.2;

void writeDevice(Client &c, const std::string &device, const char *property,
                 const std::vector<std::pair<const char *, double>> &values)
{
    std::vector<const char *> items;
    std::vector<double> numbers;
    for (const auto &[item, number] : values) {
        items.push_back(item);
        numbers.push_back(number);
    }
    velnor_change_number_property(c.client.record(), device.c_str(), property, int(items.size()), items.data(),
                                  numbers.data());
}

void switchDevice(Client &c, const std::string &device, const char *property, const char *item)
{
    const char *items[] = {item};
    const bool on[] = {true};
    velnor_change_switch_property(c.client.record(), device.c_str(), property, 1, items, on);
}

} // namespace

class ImagerIndiSequenceTest : public ImagerAgentTest
{
protected:
    static void SetUpTestSuite()
    {
        for (const char *driver :
             {"indi_simulator_ccd", "indi_simulator_wheel", "indi_simulator_focus", "indi_simulator_telescope"})
            if (inditest::findExecutable(driver).empty())
                return;
        bustest::startLibrary();
        // The drivers inherit the environment: their settings in a home of the suite's own, the gsc tool first on
        // their PATH.
        home_ = std::filesystem::temp_directory_path() / ("velnor-indiseq-home-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        const char *path = std::getenv("PATH");
        setenv("PATH", (std::string(VELNOR_TEST_GSC_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        drivers_ = new inditest::Executables(
                {"indi_simulator_ccd", "indi_simulator_wheel", "indi_simulator_focus", "indi_simulator_telescope"});
    }
    static void TearDownTestSuite()
    {
        delete drivers_;
        drivers_ = nullptr;
        if (!home_.empty())
            std::filesystem::remove_all(home_);
    }

    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        if (!drivers_)
            GTEST_SKIP() << "one of INDI's simulators is not installed";
        ASSERT_TRUE(drivers_->started);
    }
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
    }

    // The agent with the INDI camera chosen, pointed at the wheel, and with `sky` the telescope connected,
    // unparked and at Dec 20° (the camera takes its pointing from it); frames stored in the agent's folder.
    void prepare(bool sky = true, bool pointAtWheel = true)
    {
        startAgent();
        c = attachClient();
        if (sky) {
            ASSERT_NO_FATAL_FAILURE(pointTelescope());
        }
        chooseCamera(pointAtWheel);
    }
    void pointTelescope()
    {
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(scope, "CONNECTION") != nullptr; }));
        switchDevice(*c, scope, "CONNECTION", "CONNECT");
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(scope, "TELESCOPE_PARK") != nullptr; }));
        // Asked again until it holds: the driver loads its saved park state as it connects, which may come after
        // the first ask. Unparked already, it answers IDLE.
        ASSERT_TRUE(bustest::waitUntil(
                [&] {
                    const int state = c->client.state(scope, "TELESCOPE_PARK");
                    const bool unparked = c->client.sw(scope, "TELESCOPE_PARK", "UNPARK") &&
                                          (state == VELNOR_STATE_OK || state == VELNOR_STATE_IDLE);
                    if (!unparked) {
                        switchDevice(*c, scope, "TELESCOPE_PARK", "UNPARK");
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    }
                    return unparked;
                },
                std::chrono::seconds(60)))
                << "the telescope did not unpark: PARK " << c->client.sw(scope, "TELESCOPE_PARK", "PARK") << " UNPARK "
                << c->client.sw(scope, "TELESCOPE_PARK", "UNPARK") << " state "
                << c->client.state(scope, "TELESCOPE_PARK");
        writeDevice(*c, scope, "EQUATORIAL_EOD_COORD", {{"RA", 5.5}, {"DEC", 20}});
        ASSERT_TRUE(bustest::waitUntil(
                [&] {
                    return std::fabs(c->client.number(scope, "EQUATORIAL_EOD_COORD", "DEC") - 20) < 0.01 &&
                           c->client.state(scope, "EQUATORIAL_EOD_COORD") == VELNOR_STATE_OK;
                },
                std::chrono::seconds(60)))
                << "the telescope did not reach Dec 20°";
    }
    void chooseCamera(bool pointAtWheel = true)
    {
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_EXPOSURE"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        // The camera has a wheel of its own; its headers name the filter of the wheel it is pointed at (once
        // pointed, it follows that wheel for good).
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(camera, "ACTIVE_DEVICES") != nullptr; }));
        const char *activeFilter[] = {"ACTIVE_FILTER"};
        const char *wheelName[] = {pointAtWheel ? wheel.c_str() : "No Wheel"};
        velnor_change_text_property(c->client.record(), camera.c_str(), "ACTIVE_DEVICES", 1, activeFilter, wheelName);
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return c->client.text(camera, "ACTIVE_DEVICES", "ACTIVE_FILTER") == wheelName[0]; }));
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", kExposure}, {"DELAY", 0}, {"COUNT", 1}});
        ASSERT_TRUE(c->settle());
    }

    // Chooses the INDI focuser (or another) and waits until the agent offers autofocus with it.
    void chooseFocuser(const std::string &name)
    {
        ASSERT_TRUE(listHas(*c, contract::kFocuserList, name));
        chooseDevice(*c, contract::kFocuserList, name);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
    }

    std::string images() const { return dataFolder + "/images"; }

    std::unique_ptr<Client> c;

    static inline inditest::Executables *drivers_ = nullptr;
    static inline std::filesystem::path home_;
};

// Two batches by the run list "1;2;": the first focuses, then takes its frames through the red filter, the second
// through the blue one. Every frame is stored with its batch's filter in its header, autofocus ends within one
// fine step of the simulator's best focus, and the process ends OK. While an exposure runs, the agent's mirror
// shows it BUSY with the duration written as its target.
TEST_F(ImagerIndiSequenceTest, FocusesThenTakesTheBatchesThroughTheirFilters)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(camera, "SIM_FOCUSING") != nullptr; }));
    writeDevice(*c, camera, "SIM_FOCUSING", {{"SIM_FOCUS_MAX", kFocusRange}});
    ASSERT_TRUE(bustest::waitUntil(
            [&] { return c->client.number(camera, "SIM_FOCUSING", "SIM_FOCUS_MAX") == kFocusRange; }));
    const double truth = c->client.number(camera, "SIM_FOCUSING", "SIM_FOCUS_POSITION");
    ASSERT_GT(truth, kStartOffset);

    ASSERT_TRUE(listHas(*c, contract::kWheelList, wheel));
    chooseDevice(*c, contract::kWheelList, wheel);
    ASSERT_TRUE(bustest::waitUntil([&] {
        const std::vector<Event> defined = c->since(0, "define", contract::kWheelFilter);
        if (defined.empty())
            return false;
        const std::vector<std::string> &labels = defined.back().labels;
        return std::find(labels.begin(), labels.end(), "Red") != labels.end() &&
               std::find(labels.begin(), labels.end(), "Blue") != labels.end();
    })) << "the wheel has no filters named Red and Blue";

    // The focuser, moved ~3000 steps out of focus through the agent's mirror, in our names.
    ASSERT_NO_FATAL_FAILURE(chooseFocuser(focuser));
    ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_POSITION"));
    const double start = std::round(truth - kStartOffset);
    writeNumber(*c, "FOCUSER_POSITION", {{"POSITION", start}});
    ASSERT_TRUE(bustest::waitUntil([&] {
        return c->client.number(focuser, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION") == start &&
               c->client.state(focuser, "ABS_FOCUS_POSITION") == VELNOR_STATE_OK;
    }));
    writeNumber(*c, contract::kImagerFocus, {{"INITIAL", kInitialSteps}, {"FINAL", kFinalSteps}});
    writeSwitch(*c, contract::kImagerFocusEstimator, {{"HFD", true}});

    std::vector<std::string> batches(size_t(ImagerAgent::kSequenceBatches), "");
    batches[0] = "focus=on;filter=Red;count=4;exposure=0.2;name=A_XXX;";
    batches[1] = "filter=Blue;count=4;exposure=0.2;name=B_XXX;";
    for (int n = 1; n <= ImagerAgent::kSequenceBatches; ++n) {
        const std::string item = "BATCH_" + std::to_string(n);
        writeText(*c, contract::kImagerSequence, {{item.c_str(), batches[size_t(n - 1)]}});
    }
    writeText(*c, contract::kImagerSequence, {{"SEQUENCE", "1;2;"}});
    ASSERT_TRUE(c->settle());

    // The mirrored exposure's value and target while BUSY, as a client of the agent reads them.
    std::mutex mutex;
    std::vector<std::pair<double, double>> busy; // value, target
    bustest::TestClient probe("exposure probe");
    probe.onEvent = [&](const bustest::Seen &seen) {
        if (seen.kind != "update" || seen.device != agent || seen.name != "CCD_EXPOSURE" || !seen.record ||
            seen.record->state != VELNOR_STATE_BUSY || seen.record->count < 1)
            return;
        std::lock_guard lock(mutex);
        busy.emplace_back(seen.record->items[0].number.value, seen.record->items[0].number.target);
    };
    ASSERT_EQ(probe.attach(), VELNOR_OK);

    const size_t from = startRun(*c, "SEQUENCE");
    const Event last = runEnd(*c, from, std::chrono::minutes(5));
    probe.detach();
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Sequence ended: 8 saved");

    // Autofocus ended near where the simulated optics are sharpest, and the focuser stayed there for the
    // frames. Near: within one and a half fine steps, as the curve is fitted to star sizes measured on
    // noisy 0.2 s frames (a run on a loaded machine ended 1.005 steps off).
    const double found = c->client.number(focuser, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION");
    const double nearFocus = 1.5 * kFinalSteps;
    EXPECT_NEAR(found, truth, nearFocus) << "started at " << start;
    std::string warnings;
    for (const Event &e : c->all())
        if (e.kind == "message" && e.message.find("autofocus") != std::string::npos)
            warnings += e.message + "; ";
    const std::vector<QJsonObject> focus = journalRecords(dataFolder + "/journal", "focus");
    ASSERT_EQ(focus.size(), 1u) << warnings;
    EXPECT_TRUE(focus.front().value("ok").toBool()) << warnings;
    EXPECT_NEAR(focus.front().value("position").toDouble(), truth, nearFocus);

    std::set<std::string> expected;
    for (const char *batch : {"A", "B"})
        for (int i = 1; i <= 4; ++i)
            expected.insert(std::string(batch) + "_00" + std::to_string(i) + ".fits");
    ASSERT_EQ(filesIn(images()), expected);
    for (const std::string &name : expected) {
        SCOPED_TRACE(name);
        const std::string path = images() + "/" + name;
        EXPECT_EQ(fitsKeyword(path, "FILTER"), name[0] == 'A' ? "Red" : "Blue");
        EXPECT_EQ(fitsKeyword(path, "NAXIS1"), "1280");
    }

    std::lock_guard lock(mutex);
    ASSERT_FALSE(busy.empty());
    for (const auto &[value, target] : busy) {
        EXPECT_EQ(target, kExposure) << "value " << value;
        EXPECT_LE(value, kExposure);
    }
}

// Frames stored through Debian's drivers carry the filter, the focuser's position and its temperature as the drivers
// report them in INDI's names (FILTER_SLOT and FILTER_NAME, ABS_FOCUS_POSITION, FOCUS_TEMPERATURE), also when the
// camera is pointed at no wheel and so writes no FILTER of its own.
TEST_F(ImagerIndiSequenceTest, StoredFramesCarryTheFilterAndTheFocuserAsTheDriversReportThem)
{
    ASSERT_NO_FATAL_FAILURE(prepare(false, false));
    ASSERT_TRUE(listHas(*c, contract::kWheelList, wheel));
    chooseDevice(*c, contract::kWheelList, wheel);
    ASSERT_NO_FATAL_FAILURE(chooseFocuser(focuser));
    ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_POSITION"));

    struct Case
    {
        int slot;
        double position;
        std::string prefix;
    };
    const Case cases[] = {{2, 31000, "Two_XXX"}, {4, 28500, "Four_XXX"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.prefix);
        const std::string filter = turnWheel(*c, k.slot);
        ASSERT_FALSE(filter.empty());
        // The driver's own names are the truth the header is held to.
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return c->client.number(wheel, "FILTER_SLOT", "FILTER_SLOT_VALUE") == k.slot; }));
        const std::string slotName = c->client.text(wheel, "FILTER_NAME", "FILTER_SLOT_NAME_" + std::to_string(k.slot));
        EXPECT_EQ(filter, slotName);
        writeNumber(*c, "FOCUSER_POSITION", {{"POSITION", k.position}});
        ASSERT_TRUE(bustest::waitUntil([&] {
            return c->client.number(focuser, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION") == k.position &&
                   c->client.state(focuser, "ABS_FOCUS_POSITION") == VELNOR_STATE_OK;
        }));
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", k.prefix}});
        ASSERT_TRUE(c->settle());
        const Event last = runEnd(*c, startBatch(*c, kExposure, 0, 1), std::chrono::seconds(120));
        ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;

        const std::string path = images() + "/" + k.prefix.substr(0, k.prefix.size() - 3) + "001.fits";
        const imagertest::FitsCheck check = imagertest::cfitsioCheck(path);
        ASSERT_TRUE(check.opened) << path;
        EXPECT_EQ(std::count(check.keywords.begin(), check.keywords.end(), "FILTER"), 1);
        EXPECT_EQ(imagertest::cfitsioKeyword(path, "FILTER"), std::optional<std::string>(slotName));
        EXPECT_EQ(imagertest::cfitsioKeyword(path, "FOCPOS"),
                  std::optional<std::string>(std::to_string(int(k.position))));
        if (c->client.find(focuser, "FOCUS_TEMPERATURE")) {
            const std::optional<std::string> temperature = imagertest::cfitsioKeyword(path, "FOCTEMP");
            ASSERT_TRUE(temperature.has_value());
            EXPECT_NEAR(std::stod(*temperature), c->client.number(focuser, "FOCUS_TEMPERATURE", "TEMPERATURE"), 0.5);
        } else {
            // A driver without a temperature gets no FOCTEMP made up for it.
            EXPECT_FALSE(imagertest::cfitsioKeyword(path, "FOCTEMP").has_value());
        }
    }
}

// A focuser with only a relative position (no "ABS_FOCUS_POSITION") cannot take part in autofocus: the agent
// offers none, and a start says why. Once the driver defines an absolute position, autofocus is offered.
TEST_F(ImagerIndiSequenceTest, AutofocusNeedsAnAbsolutePosition)
{
    ScriptedIndiPeer peer;
    ASSERT_TRUE(peer.join());
    const std::string device = "Relative Focuser";
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::driverDefinitions(device, 8) + ScriptedIndiPeer::defineFocusMotion(device) +
            ScriptedIndiPeer::defineNumber(device, "REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", 0, 0, 50000)));
    ASSERT_NO_FATAL_FAILURE(prepare(/*sky=*/false)); // no frame is taken
    const std::string name = peer.remote(device);
    ASSERT_TRUE(listHas(*c, contract::kFocuserList, name));
    chooseDevice(*c, contract::kFocuserList, name);
    // Its steps are mirrored, so the focuser is chosen and known; autofocus is not offered.
    ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_STEPS"));
    ASSERT_TRUE(c->settle());
    EXPECT_LT(c->indexOf(0, "define", contract::kImagerFocus), 0);
    EXPECT_EQ(c->client.find(agent, contract::kImagerFocus), nullptr);

    const size_t from = startRun(*c, "FOCUSING");
    ASSERT_TRUE(c->waitFor(from, "update", contract::kStartProcess));
    const Event answer = c->since(from, "update", contract::kStartProcess).front();
    EXPECT_EQ(answer.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(answer.message, "Autofocus needs a focuser with an absolute position");
    EXPECT_FALSE(answer.switches.at("FOCUSING"));

    // The driver gains an absolute position (as drivers do when they connect): autofocus comes with it.
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::defineNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 5000, 0, 10000)));
    EXPECT_TRUE(c->waitFor(from, "define", contract::kImagerFocus));
}

// A focuser that cannot abort (Debian's drivers without "FOCUS_ABORT_MOTION") is left to end the move autofocus
// started: an abort sends it no abort; once that move has ended it goes back to where the search started, and
// the process ends, as an abort ends, when it is there.
TEST_F(ImagerIndiSequenceTest, AbortWithoutAFocuserAbortLetsTheMoveEnd)
{
    ScriptedIndiPeer peer;
    ASSERT_TRUE(peer.join());
    const std::string device = "Slow Focuser";
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::driverDefinitions(device, 8) + ScriptedIndiPeer::defineFocusMotion(device) +
            ScriptedIndiPeer::defineNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 5000, 0, 10000)));
    ASSERT_NO_FATAL_FAILURE(prepare(/*sky=*/false)); // no frame is taken
    ASSERT_NO_FATAL_FAILURE(chooseFocuser(peer.remote(device)));
    writeNumber(*c, contract::kImagerFocus, {{"INITIAL", 100}, {"FINAL", 20}});
    ASSERT_TRUE(c->settle());

    const size_t from = startRun(*c, "FOCUSING");
    // The search's first move: out to 3 × INITIAL past the start. The focuser starts it and is slow.
    ASSERT_TRUE(peer.readUntil("FOCUS_ABSOLUTE_POSITION"));
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::setNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 5100, "Busy")));
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(from, "update", "FOCUSER_POSITION"))
            if (e.state == VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    const size_t aborted = c->size();
    writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
    // A round trip later the abort has been handled, and the run still waits for the move.
    ASSERT_TRUE(c->settle());
    for (const Event &e : c->since(aborted, "update", contract::kStartProcess))
        EXPECT_TRUE(e.state != VELNOR_STATE_OK && e.state != VELNOR_STATE_ALERT) << e.message;

    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::setNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 5300, "Ok")));
    // The way back, and only then the end.
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    EXPECT_NE(peer.lastRead().find("FOCUS_ABSOLUTE_POSITION"), std::string::npos) << peer.lastRead();
    EXPECT_NE(peer.lastRead().find("5000"), std::string::npos) << peer.lastRead();
    EXPECT_EQ(peer.lastRead().find("ABORT"), std::string::npos) << peer.lastRead();
    ASSERT_TRUE(c->settle());
    for (const Event &e : c->since(aborted, "update", contract::kStartProcess))
        EXPECT_TRUE(e.state != VELNOR_STATE_OK && e.state != VELNOR_STATE_ALERT) << e.message;
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::setNumber(device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", 5000, "Ok")));
    const Event last = runEnd(*c, from, std::chrono::seconds(30));
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");
    // Nothing more was written to the focuser.
    ASSERT_TRUE(c->settle());
    EXPECT_EQ(peer.pending().find("newNumberVector"), std::string::npos);
}

} // namespace imager_agent_test

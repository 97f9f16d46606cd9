// Autofocus of the imager agent against the simulated camera and focuser on the in-process bus: the search ends at
// the focuser's true best focus ("SIMULATOR_TRUTH" "BEST_FOCUS") with either measure and with a selected star, a sky
// without stars fails it with the focuser back where it started, a search asked for while the focuser still moves
// starts where that move ends, and an abort stops the focuser where it is.
#include "tests/modules/agents/imager/AgentTestSupport.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "modules/agents/analysis/StarField.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

namespace {

const std::string camera = "Camera Simulator";
const std::string focuser = "Focuser Simulator";

// Binned 2 × 2 (so that sharp stars stay wider than a hot pixel and defocused ones stay bright), a subframe of the
// simulated field with a few stars the whole-frame search accepts in a short exposure up to 300 steps out of focus,
// and one bright star that a selection follows 600 steps out (each 100 steps widen the blur by about 2 pixels).
constexpr double kBinning = 2;
constexpr double kFrameLeft = 200, kFrameTop = 740, kFrameWidth = 800, kFrameHeight = 860;
constexpr double kExposureSeconds = 0.3;
// Where the subframe's brightest star lies, within the drift of the simulated mount.
constexpr double kBrightStarX = 350, kBrightStarY = 406;
// The rig's sky is the catalogue's, whose default pointing holds no star bright enough in the subframe. The guide
// port's "SIMULATOR_MOUNT" points it so that a catalogue star of magnitude 6.7 (RA 82.3298°, Dec 18.3657°) lies at
// kBrightStarX, kBrightStarY of the binned subframe (sensor pixel 900, 1552 at 1.196″ a pixel) and one of 7.6 lies
// about 180 pixels to its left.
constexpr double kPointingRaHours = 5.4646563, kPointingDecDeg = 18.519231;
// How far from best focus each run starts: inside, so that the search's first frame (out by 3 × INITIAL) is not
// further from focus than the start.
constexpr double kInitialSteps = 100, kFinalSteps = 20;
constexpr double kStartBelowBest = 300;
// 600 steps out the stars are ten times wider: the bright star, exposed longer, is still measured where the
// whole-frame search finds none.
constexpr double kFarBelowBest = 600;
constexpr double kFarExposureSeconds = 1;

void writeDevice(Client &c, const std::string &device, const char *property, const char *item, double value)
{
    const char *items[] = {item};
    const double values[] = {value};
    velnor_change_number_property(c.client.record(), device.c_str(), property, 1, items, values);
}

} // namespace

class ImagerAutofocusTest : public CameraSimulatorTest
{
protected:
    // The agent with the camera (and the focuser, with `withFocuser`) chosen, the subframe, FITS, short exposures.
    void prepare(bool withFocuser = true)
    {
        startAgent();
        c = attachClient();
        // The sensor the subframe and the star below were chosen on: 3856 × 2180 pixels of 2.9 µm.
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(camera, "SIMULATOR_CHIP") != nullptr; }));
        {
            const char *items[] = {"WIDTH", "HEIGHT", "PIXEL_SIZE"};
            const double values[] = {3856, 2180, 2.9};
            velnor_change_number_property(c->client.record(), camera.c_str(), "SIMULATOR_CHIP", 3, items, values);
        }
        ASSERT_TRUE(bustest::waitUntil([&] {
            const velnor_property *chip = c->client.find(camera, "SIMULATOR_CHIP");
            return chip && chip->state == VELNOR_STATE_OK &&
                   c->client.number(camera, "SIMULATOR_CHIP", "WIDTH") == 3856;
        }));
        {
            const char *items[] = {"CONNECTED"};
            const bool on[] = {true};
            velnor_change_switch_property(c->client.record(), "Guide Port Simulator", "CONNECTION", 1, items, on);
        }
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return c->client.find("Guide Port Simulator", "SIMULATOR_MOUNT") != nullptr; }));
        {
            const char *items[] = {"RA", "DEC"};
            const double values[] = {kPointingRaHours, kPointingDecDeg};
            velnor_change_number_property(c->client.record(), "Guide Port Simulator", "SIMULATOR_MOUNT", 2, items,
                                          values);
        }
        ASSERT_TRUE(bustest::waitUntil(
                [&] { return c->client.number("Guide Port Simulator", "SIMULATOR_MOUNT", "DEC") == kPointingDecDeg; }));
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        ASSERT_EQ(velnor_enable_blob(c->client.record(), c->client.find(agent, "CCD_IMAGE"), VELNOR_BLOB_ALSO),
                  VELNOR_OK);
        writeNumber(*c, "CCD_BIN", {{"HORIZONTAL", kBinning}, {"VERTICAL", kBinning}});
        writeNumber(*c, "CCD_FRAME",
                    {{"LEFT", kFrameLeft}, {"TOP", kFrameTop}, {"WIDTH", kFrameWidth}, {"HEIGHT", kFrameHeight}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", kExposureSeconds}});
        ASSERT_TRUE(c->settle());
        if (!withFocuser)
            return;
        ASSERT_TRUE(listHas(*c, contract::kFocuserList, focuser));
        chooseDevice(*c, contract::kFocuserList, focuser);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.number(focuser, "SIMULATOR_TRUTH", "BEST_FOCUS") > 0; }));
        writeDevice(*c, focuser, "FOCUSER_SPEED", "SPEED", 10);
        writeNumber(*c, contract::kImagerFocus, {{"INITIAL", kInitialSteps}, {"FINAL", kFinalSteps}});
        ASSERT_TRUE(c->settle());
    }

    double bestFocus() { return c->client.number(focuser, "SIMULATOR_TRUTH", "BEST_FOCUS"); }
    double focuserPosition() { return c->client.number(focuser, "FOCUSER_POSITION", "POSITION"); }

    // Moves the focuser to `position` and waits until it is there.
    void moveFocuser(double position)
    {
        writeDevice(*c, focuser, "FOCUSER_POSITION", "POSITION", position);
        ASSERT_TRUE(bustest::waitUntil([&] {
            return focuserPosition() == position && c->client.state(focuser, "FOCUSER_POSITION") == VELNOR_STATE_OK;
        })) << "the focuser did not reach "
            << position;
    }

    size_t start(const char *kind = "FOCUSING") { return startRun(*c, kind); }
    Event end(size_t from, double seconds = 120)
    {
        return runEnd(*c, from, std::chrono::milliseconds(int64_t(seconds * 1000)));
    }

    // The subframe's brightest star as a frame taken now shows it, in the frame's pixels (subframe-relative,
    // binned): bright enough to be followed 300 steps out of focus.
    velnor::agents::DetectedStar brightestStar()
    {
        const size_t from = c->size();
        writeNumber(*c, "CCD_EXPOSURE", {{"EXPOSURE", kExposureSeconds}});
        EXPECT_TRUE(c->waitFor(from, "update", "CCD_IMAGE"));
        const std::vector<Event> frames = c->since(from, "update", "CCD_IMAGE");
        // The exposure ends before a process starts.
        EXPECT_TRUE(bustest::waitUntil([&] { return c->client.state(agent, "CCD_EXPOSURE") == VELNOR_STATE_OK; }));
        if (frames.empty())
            return {};
        const Image image(QByteArray::fromStdString(frames.front().blobBytes),
                          QString::fromStdString(frames.front().blobFormat), ImageOptions{});
        const velnor::agents::DetectedStar star =
                velnor::agents::measureStarNear(image, kBrightStarX, kBrightStarY, 10, 3);
        EXPECT_TRUE(star.reason.isEmpty()) << star.reason.toStdString();
        return star;
    }
};

// Each measure finds focus to within one fine step of where the simulated optics are sharpest, and says so: OK,
// the focuser left at the focus found, STATS "FOCUS_POSITION" and "HFD" showing it, the frames published, none
// stored. A selected star is followed and shown back.
TEST_F(ImagerAutofocusTest, EndsWithinOneFineStepOfBestFocus)
{
    struct Case
    {
        const char *name;
        const char *estimator;
        bool selectStar;
        double belowBest; // steps the run starts from, inside best focus
        double exposure;  // seconds
    };
    const Case cases[] = {
            {"median HFD of the stars", "HFD", false, kStartBelowBest, kExposureSeconds},
            {"RMS contrast", "CONTRAST", false, kStartBelowBest, kExposureSeconds},
            {"HFD of a selected star, 600 steps out", "HFD", true, kFarBelowBest, kFarExposureSeconds},
    };
    prepare();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        writeSwitch(*c, contract::kImagerFocusEstimator, {{k.estimator, true}});
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", k.exposure}});
        velnor::agents::DetectedStar star;
        if (k.selectStar) {
            moveFocuser(std::round(bestFocus()));
            star = brightestStar();
            ASSERT_GT(star.x, 0);
            writeNumber(*c, contract::kImagerSelection, {{"X", star.x}, {"Y", star.y}, {"RADIUS", 10}});
        } else {
            writeNumber(*c, contract::kImagerSelection, {{"X", 0}, {"Y", 0}, {"RADIUS", 10}});
        }
        const double start0 = std::round(bestFocus() - k.belowBest);
        moveFocuser(start0);
        ASSERT_TRUE(c->settle());

        const size_t from = start();
        const Event last = end(from);
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_NEAR(focuserPosition(), bestFocus(), kFinalSteps) << last.message;

        const std::vector<Event> stats = c->since(from, "update", contract::kImagerStats);
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.back().numbers.at("FOCUS_POSITION"), focuserPosition());
        if (std::string(k.estimator) == "HFD") {
            // Sharp stars of the binned frame: a couple of pixels across.
            EXPECT_GT(stats.back().numbers.at("HFD"), 0);
            EXPECT_LT(stats.back().numbers.at("HFD"), 3);
        }
        // The search's frames reach the clients; none is stored.
        EXPECT_GE(c->since(from, "update", "CCD_IMAGE").size(), size_t(velnor::agents::imager::kMinFitPoints + 1));
        EXPECT_EQ(storedFiles(dataFolder + "/images"), 0u);
        // The focuser's moves show on the agent's mirror as the focuser reports them.
        EXPECT_GE(c->since(from, "update", "FOCUSER_POSITION").size(), 2u);

        if (k.selectStar) {
            // The star is shown back where it was found, with a radius of at least the one selected.
            const std::vector<Event> shown = c->since(from, "update", contract::kImagerSelection);
            ASSERT_FALSE(shown.empty());
            EXPECT_NEAR(shown.back().numbers.at("X"), star.x, 3);
            EXPECT_NEAR(shown.back().numbers.at("Y"), star.y, 3);
            EXPECT_GE(shown.back().numbers.at("RADIUS"), 10);
        } else {
            EXPECT_TRUE(c->since(from, "update", contract::kImagerSelection).empty());
        }
    }
}

// Without stars (a clouded sky) there is nothing to measure: the run ends ALERT with the reason, and the focuser
// is back where it started; "REPEAT" runs the search again after "DELAY" (counted down in STATS) before it gives up.
TEST_F(ImagerAutofocusTest, NoStarsFailsWithTheFocuserBackAtItsStart)
{
    prepare();
    writeDevice(*c, camera, "SIMULATOR_SKY", "CLOUDS", 1);
    writeNumber(*c, contract::kImagerFocus, {{"REPEAT", 1}, {"DELAY", 1}});
    const double start0 = std::round(bestFocus() - kStartBelowBest);
    moveFocuser(start0);
    ASSERT_TRUE(c->settle());

    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_NE(last.message.find("no star"), std::string::npos) << last.message;
    EXPECT_EQ(focuserPosition(), start0);
    EXPECT_EQ(c->client.state(focuser, "FOCUSER_POSITION"), VELNOR_STATE_OK);
    // It went out to its first frame, and came back from there.
    const std::vector<Event> moves = c->since(from, "update", "FOCUSER_POSITION");
    EXPECT_TRUE(
            std::any_of(moves.begin(), moves.end(), [&](const Event &e) { return e.numbers.at("POSITION") > start0; }));
    // Tried twice: the first failure is a warning that it runs again, after a second's countdown.
    const std::vector<Event> events = c->all();
    EXPECT_EQ(std::count_if(events.begin() + long(from), events.end(),
                            [](const Event &e) {
                                return e.kind == "message" &&
                                       e.message.find("it runs again in 1 s") != std::string::npos;
                            }),
              1);
    std::vector<double> delays;
    for (const Event &e : c->since(from, "update", contract::kImagerStats))
        if (delays.empty() || delays.back() != e.numbers.at("DELAY"))
            delays.push_back(e.numbers.at("DELAY"));
    EXPECT_EQ(delays, (std::vector<double>{0, 1, 0}));
}

// A search asked for while the focuser is still on its way starts where that move ends, not at a position the
// agent heard of on the way: that is the start it records and the one it brings the focuser back to when the
// search fails (here on its first frame, under clouds).
TEST_F(ImagerAutofocusTest, StartsWhereAMoveUnderWayEnds)
{
    prepare();
    writeDevice(*c, camera, "SIMULATOR_SKY", "CLOUDS", 1);
    writeNumber(*c, contract::kImagerFocus, {{"REPEAT", 0}});
    const double start0 = std::round(bestFocus() - kStartBelowBest);
    constexpr double kWay = 400;
    moveFocuser(start0 + kWay);
    // 100 steps a second: the way in takes four seconds, much longer than the start of a run.
    writeDevice(*c, focuser, "FOCUSER_SPEED", "SPEED", 1);
    ASSERT_TRUE(bustest::waitUntil([&] { return c->client.number(focuser, "FOCUSER_SPEED", "SPEED") == 1; }));
    size_t from = c->size();
    writeDevice(*c, focuser, "FOCUSER_POSITION", "POSITION", start0);
    // The agent has heard of the move under way: its mirror of the focuser shows it BUSY on the way.
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(from, "update", "FOCUSER_POSITION")) {
            const double at = e.numbers.at("POSITION");
            if (e.state == VELNOR_STATE_BUSY && at > start0 && at < start0 + kWay)
                return true;
        }
        return false;
    }));
    from = start();
    ASSERT_TRUE(c->waitFor(from, "update", contract::kStartProcess, VELNOR_STATE_BUSY));
    // The rest of the way at full speed: the search itself need not crawl.
    writeDevice(*c, focuser, "FOCUSER_SPEED", "SPEED", 10);

    const Event last = end(from);
    // No position on the way is named as the start.
    const std::vector<Event> events = c->all();
    EXPECT_TRUE(std::any_of(events.begin() + long(from), events.end(), [](const Event &e) {
        return e.kind == "message" && e.message == "Autofocus started; it begins where the focuser's move ends";
    }));
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_NE(last.message.find("the focuser is back at " + std::to_string(int64_t(start0))), std::string::npos)
            << last.message;
    EXPECT_EQ(focuserPosition(), start0);
    const std::vector<QJsonObject> focus = journalRecords(dataFolder + "/journal", "focus");
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus.front().value("start").toDouble(), start0);
    // The search went out from there, after the move had ended: its first frame 3 × INITIAL outside the move's end.
    double outermost = 0;
    bool ended = false;
    for (const Event &e : c->since(from, "update", "FOCUSER_POSITION")) {
        if (ended)
            outermost = std::max(outermost, e.numbers.at("POSITION"));
        ended = ended || (e.state == VELNOR_STATE_OK && e.numbers.at("POSITION") == start0);
    }
    EXPECT_EQ(outermost, start0 + 3 * kInitialSteps);
}

// An abort in the middle of a move stops the focuser, brings it back to where the search started and records
// the abort; the run ends once the focuser is back, and nothing moves it afterwards.
TEST_F(ImagerAutofocusTest, AbortReturnsTheFocuserToItsStartAndRecordsTheAbort)
{
    prepare();
    // Slow moves (100 steps a second), so that the abort comes in the middle of the first one (3 × INITIAL out).
    writeDevice(*c, focuser, "FOCUSER_SPEED", "SPEED", 1);
    const double start0 = std::round(bestFocus() - kStartBelowBest);
    moveFocuser(start0);
    ASSERT_TRUE(c->settle());

    const size_t from = start();
    // The agent has heard of the move under way (its mirror of the focuser shows it), so the abort it records finds
    // the focuser out of its start.
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(from, "update", "FOCUSER_POSITION"))
            if (e.state == VELNOR_STATE_BUSY && e.numbers.at("POSITION") > start0)
                return true;
        return false;
    }));
    writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
    const Event last = end(from, 60);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");
    // The run ended with the focuser back and still.
    EXPECT_EQ(focuserPosition(), start0);
    EXPECT_EQ(c->client.state(focuser, "FOCUSER_POSITION"), VELNOR_STATE_OK);
    const std::vector<Event> moves = c->since(from, "update", "FOCUSER_POSITION");
    EXPECT_TRUE(std::any_of(moves.begin(), moves.end(), [&](const Event &e) {
        return e.numbers.at("POSITION") > start0 && e.numbers.at("POSITION") < start0 + 3 * kInitialSteps;
    })) << "the first move was not under way at the abort";
    ASSERT_TRUE(c->settle());
    EXPECT_EQ(focuserPosition(), start0);

    const std::vector<QJsonObject> focus = journalRecords(dataFolder + "/journal", "focus");
    ASSERT_FALSE(focus.empty());
    const QJsonObject &record = focus.back();
    EXPECT_FALSE(record.value("ok").toBool());
    EXPECT_EQ(record.value("reason").toString(), QStringLiteral("Aborted"));
    EXPECT_EQ(record.value("start").toDouble(), start0);
    EXPECT_GT(record.value("position").toDouble(), start0);
}

// A start without a focuser is refused with the reason; nothing runs.
TEST_F(ImagerAutofocusTest, RefusedWithoutAFocuser)
{
    prepare(/*withFocuser=*/false);
    const size_t from = start();
    ASSERT_TRUE(c->waitFor(from, "update", contract::kStartProcess));
    const Event answer = c->since(from, "update", contract::kStartProcess).front();
    EXPECT_EQ(answer.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(answer.message, "no focuser");
    EXPECT_FALSE(answer.switches.at("FOCUSING"));
}

// The agent shut down while autofocus measures a frame: the run, its moves and its measuring thread end with it,
// and nothing of them runs afterwards.
TEST_F(ImagerAutofocusTest, ShutdownInTheMiddleEndsTheRun)
{
    prepare();
    const double start0 = std::round(bestFocus() - kStartBelowBest);
    moveFocuser(start0);
    ASSERT_TRUE(c->settle());
    const size_t from = start();
    ASSERT_TRUE(c->waitFor(from, "update", "CCD_IMAGE"));
    stopAgent();
    // The agent's device is gone; the focuser is left alone, wherever the search had it.
    ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(agent, "INFO") == nullptr; }));
    EXPECT_TRUE(bustest::waitUntil([&] { return c->client.state(focuser, "FOCUSER_POSITION") == VELNOR_STATE_OK; }));
}

} // namespace imager_agent_test

// The guider agent on the in-process bus with the camera simulator's rig: its catalogue, previews,
// calibration against the simulator's truth, and the end of a run. No sockets.

#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "image/BitmapImageRep.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "modules/agents/analysis/StarField.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace guider_test;

namespace {

// The guide camera's own numbers, as its truth reports them.
struct Truth
{
    double cameraAngle = 0, scale = 0;
};

} // namespace

class GuiderAgent : public GuiderAgentTest
{
protected:
    Truth truth()
    {
        Truth t;
        t.cameraAngle = number(guideCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE");
        t.scale = number(guideCamera, "SIMULATOR_TRUTH", "SCALE");
        return t;
    }
    // Calibration settings for a quick calibration at the port's full guide rate.
    void quickCalibrationSettings()
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "GUIDER_RATE"), 0);
        settings({{"EXPOSURE", 0.2},
                  {"STEP0", 0.5},
                  {"MAX_BL_STEPS", 10},
                  {"MIN_BL_DRIFT", 3},
                  {"MAX_CALIBRATION_STEPS", 20},
                  {"MIN_CALIBRATION_DRIFT", 8}});
    }
    // The message of the last update of "AGENT_GUIDER_SETTINGS" that reported a calibration.
    std::string calibrationMessage(size_t from)
    {
        for (const Event &e : r->since(from, agent, "update", contract::kGuiderSettings))
            if (e.message.rfind("Calibrated", 0) == 0)
                return e.message;
        return {};
    }
    double angleDifference(double a, double b)
    {
        const double d = std::fmod(std::fabs(a - b), 360.0);
        return std::min(d, 360.0 - d);
    }
};

namespace {

std::vector<std::string> itemsOf(Recorder &r, const std::string &property)
{
    const std::vector<Event> defs = r.since(0, agent, "define", property);
    return defs.empty() ? std::vector<std::string>{} : defs.back().items;
}

} // namespace

TEST_F(GuiderAgent, CatalogueHasItsNamesOrderAndRangesAndNoIdleStatistics)
{
    startAgent();
    const std::vector<Event> events = r->all();
    // "INFO" comes first of the agent's definitions.
    const auto first = std::find_if(events.begin(), events.end(),
                                    [](const Event &e) { return e.device == agent && e.kind == "define"; });
    ASSERT_NE(first, events.end());
    EXPECT_EQ(first->name, "INFO");

    EXPECT_EQ(itemsOf(*r, contract::kCcdList).front(), "NONE");
    EXPECT_EQ(itemsOf(*r, contract::kGuiderList).front(), "NONE");
    EXPECT_EQ(itemsOf(*r, contract::kStartProcess),
              (std::vector<std::string>{"PREVIEW", "CALIBRATION", "CALIBRATION_AND_GUIDING", "GUIDING"}));
    EXPECT_EQ(itemsOf(*r, contract::kGuiderDetectionMode),
              (std::vector<std::string>{"SELECTION", "WEIGHTED_SELECTION", "CENTROID"}));
    EXPECT_EQ(itemsOf(*r, contract::kGuiderDecMode), (std::vector<std::string>{"BOTH", "NORTH", "SOUTH", "NONE"}));
    const std::vector<std::string> stats = itemsOf(*r, contract::kGuiderStats);
    EXPECT_EQ(stats,
              (std::vector<std::string>{"FRAME", "PHASE", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA",
                                        "CORR_DEC", "RMSE_RA", "RMSE_DEC", "SNR", "DELAY", "DITHERING"}));
    const std::vector<std::string> stars = itemsOf(*r, contract::kGuiderSelection);
    ASSERT_GE(stars.size(), 6u + 18u);
    EXPECT_EQ(std::vector<std::string>(stars.begin(), stars.begin() + 6),
              (std::vector<std::string>{"X", "Y", "RADIUS", "COUNT", "SUBFRAME", "EDGE_CLIPPING"}));
    EXPECT_EQ(stars.back(), "Y_10");
    for (const char *mirrored : {"CCD_EXPOSURE", "CCD_FRAME", "GUIDER_GUIDE_RA", "GUIDER_GUIDE_DEC", "GUIDER_RATE"})
        EXPECT_FALSE(r->since(0, agent, "define", mirrored).empty()) << mirrored;

    // Every number of the agent's own properties has a step: clients round to it.
    for (const char *property : {contract::kGuiderSettings, contract::kGuiderSelection, contract::kGuiderStats,
                                 contract::kGuiderDitheringOffsets, contract::kGuiderSettle}) {
        velnor_property *record = r->client.find(agent, property);
        ASSERT_NE(record, nullptr) << property;
        velnor_property_lock(record);
        for (int i = 0; i < record->count; ++i)
            EXPECT_GT(record->items[i].number.step, 0) << property << " " << record->items[i].name;
        velnor_property_unlock(record);
    }

    // A settings write is clamped to the range and answered OK; the statistics stay as they were while idle.
    settings({{"MAX_PULSE", 50}, {"AGGRESSIVITY_RA", -3}});
    EXPECT_EQ(number(agent, contract::kGuiderSettings, "MAX_PULSE"), 5);
    EXPECT_EQ(number(agent, contract::kGuiderSettings, "AGGRESSIVITY_RA"), 0);
    selection({{"EDGE_CLIPPING", 2500}});
    EXPECT_EQ(number(agent, contract::kGuiderSelection, "EDGE_CLIPPING"), 2500);
    EXPECT_TRUE(r->since(0, agent, "update", contract::kGuiderStats).empty());
}

TEST_F(GuiderAgent, PreviewPicksAStarCountsFramesAndEndsOkOnAbort)
{
    setQuietMount();
    startAgent(/*choosePort=*/false);
    velnor_property *image = nullptr;
    ASSERT_TRUE(bustest::waitUntil([&] { return (image = r->client.find(agent, "CCD_IMAGE")) != nullptr; }));
    ASSERT_EQ(velnor_enable_blob(r->client.record(), image, VELNOR_BLOB_ALSO), VELNOR_OK);
    r->keepBlobs = true;
    settings({{"EXPOSURE", 0.2}});
    const size_t from = start("PREVIEW");
    ASSERT_GE(r->waitFor(from, agent, "update", contract::kStartProcess, VELNOR_STATE_BUSY), 0);
    const long third = statsFrame(from, 3, -1);
    ASSERT_GE(third, 0);
    r->keepBlobs = false;

    // Frames 1, 2, 3 in order, each a preview's.
    std::vector<double> frames;
    for (const Event &e : r->since(from, agent, "update", contract::kGuiderStats)) {
        frames.push_back(e.number("FRAME"));
        EXPECT_EQ(e.number("PHASE"), -1);
    }
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(std::vector<double>(frames.begin(), frames.begin() + 3), (std::vector<double>{1, 2, 3}));

    // The picked star, measured by the bus library's centroid on the frame the agent measured it in.
    const std::vector<Event> events = r->all();
    long frameIndex = -1, pickIndex = -1;
    for (size_t i = from; i < events.size() && pickIndex < 0; ++i) {
        const Event &e = events[i];
        if (e.device == agent && e.name == "CCD_IMAGE" && e.kind == "update" && e.blob)
            frameIndex = long(i);
        if (e.device == agent && e.name == contract::kGuiderSelection && e.kind == "update" && e.number("X") > 0)
            pickIndex = long(i);
    }
    ASSERT_GE(frameIndex, 0);
    ASSERT_GT(pickIndex, frameIndex);
    const Event &frame = events[size_t(frameIndex)];
    const Image decoded(QByteArray::fromStdString(*frame.blob), QString::fromStdString(frame.blobFormat),
                        ImageOptions{});
    const auto rep = decoded.originalImageRep();
    ASSERT_TRUE(rep) << decoded.decodeError().toStdString();
    const double x = events[size_t(pickIndex)].number("X"), y = events[size_t(pickIndex)].number("Y");
    double cx = x, cy = y;
    velnor_frame_digest digest{};
    ASSERT_EQ(velnor_selection_frame_digest(rep->bitsPerPixel() == 16 ? VELNOR_RAW_MONO16 : VELNOR_RAW_MONO8,
                                            rep->bitmapData(), &cx, &cy, 8, int(rep->pixelsWide()),
                                            int(rep->pixelsHigh()), &digest),
              0);
    EXPECT_NEAR(cx, x, 0.1);
    EXPECT_NEAR(cy, y, 0.1);

    // Another star of that frame, chosen by name: the agent follows it from the next frame on.
    const velnor::agents::StarField field = velnor::agents::findStars(*rep);
    const auto other = std::find_if(field.stars.begin(), field.stars.end(), [&](const velnor::agents::DetectedStar &s) {
        return std::hypot(s.x - x, s.y - y) > 50;
    });
    ASSERT_NE(other, field.stars.end());
    const size_t chosen = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, contract::kGuiderSelection, {{"X", other->x}, {"Y", other->y}}),
              VELNOR_OK);
    const long followed = r->waitFor(chosen, [&](const Event &e) {
        return e.device == agent && e.kind == "update" && e.name == contract::kGuiderSelection &&
               std::hypot(e.number("X") - other->x, e.number("Y") - other->y) < 0.5 &&
               std::hypot(e.number("X") - other->x, e.number("Y") - other->y) > 0;
    });
    EXPECT_GE(followed, 0) << "the agent did not follow the star chosen at " << other->x << ", " << other->y;

    const long aborted = abortRun();
    ASSERT_GE(aborted, 0);
    const Event end = runEnd(from);
    EXPECT_EQ(end.state, VELNOR_STATE_OK);
    EXPECT_EQ(end.message, "Preview stopped");
}

TEST_F(GuiderAgent, StartsThatCannotRunEndInAlertWithTheReason)
{
    startAgent(/*choosePort=*/false);
    // No guide port: no calibration.
    size_t from = start("CALIBRATION");
    Event end = runEnd(from, std::chrono::seconds(20));
    EXPECT_EQ(end.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(end.message, "No guider selected");
    // A port but no calibration kept for it: no guiding.
    const size_t at = r->mark();
    ASSERT_TRUE(listed(contract::kGuiderList, guidePort));
    ASSERT_EQ(writeSwitch(r->client, agent, contract::kGuiderList, guidePort.c_str()), VELNOR_OK);
    ASSERT_GE(r->waitFor(at, agent, "update", contract::kGuiderList, VELNOR_STATE_OK), 0);
    from = start("GUIDING");
    end = runEnd(from, std::chrono::seconds(20));
    EXPECT_EQ(end.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(end.message, "Not calibrated");
    // Dithering while not guiding is refused at once.
    from = r->mark();
    ASSERT_EQ(writeSwitch(r->client, agent, contract::kGuiderDither, "TRIGGER"), VELNOR_OK);
    const long answer = r->waitFor(from, agent, "update", contract::kGuiderDither);
    ASSERT_GE(answer, 0);
    EXPECT_EQ(event(answer).state, VELNOR_STATE_ALERT);
    EXPECT_EQ(event(answer).message, "Not guiding");
}

// A value that is no number is refused with the reason, and the setting keeps its value.
TEST_F(GuiderAgent, ValuesThatAreNoNumbersAreRefusedWithTheReason)
{
    startAgent(/*choosePort=*/false);
    const struct
    {
        const char *property, *item, *label;
        double value;
    } cases[] = {
            {contract::kGuiderSettings, "EXPOSURE", "Exposure (s)", NAN},
            {contract::kGuiderSettings, "AGGRESSIVITY_RA", nullptr, INFINITY},
            {contract::kGuiderSelection, "X", nullptr, NAN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.item);
        const double before = number(agent, c.property, c.item);
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, agent, c.property, {{c.item, c.value}}), VELNOR_OK);
        const long answer = r->waitFor(from, agent, "update", c.property);
        ASSERT_GE(answer, 0);
        EXPECT_EQ(event(answer).state, VELNOR_STATE_ALERT);
        EXPECT_NE(event(answer).message.find("must be a number"), std::string::npos) << event(answer).message;
        if (c.label) {
            EXPECT_EQ(event(answer).message, std::string(c.label) + " must be a number");
        }
        EXPECT_EQ(number(agent, c.property, c.item), before);
    }
}

struct CalibrationCase
{
    const char *name;
    bool mirror;
    double decBacklashMs;
};

class GuiderCalibration : public GuiderAgent, public ::testing::WithParamInterface<CalibrationCase>
{
};

// "CAMERA_ANGLE" is the field angle (0: north up, east left). The renderer moves stars towards −x for a WEST
// pulse at angle 0 and turns that by the camera angle the other way, so the RA axis (a west pulse's motion,
// from +x towards +y) lies at 180° − CAMERA_ANGLE; a mirror flips x, putting it at CAMERA_ANGLE.
TEST_P(GuiderCalibration, FindsTheAxesSpeedsParityAndBacklashOfTheSimulatedMount)
{
    const CalibrationCase c = GetParam();
    setMount(0, 480, 0, 0, 0, c.decBacklashMs);
    if (c.mirror) {
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, guideCamera, "SIMULATOR_OPTICS", "MIRROR"), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guideCamera, "update", "SIMULATOR_OPTICS"), 0);
    }
    startAgent();
    quickCalibrationSettings();
    const size_t from = start("CALIBRATION");
    const Event end = runEnd(from);
    ASSERT_EQ(end.state, VELNOR_STATE_OK) << end.message;

    const Truth t = truth();
    ASSERT_GT(t.scale, 0);
    const double expectedAngle = c.mirror ? t.cameraAngle : 180 - t.cameraAngle;
    const double speed = 1.0 * 15 / t.scale; // the port's rate of 100 % of 15″/s, in px/s
    EXPECT_LT(angleDifference(number(agent, contract::kGuiderSettings, "ANGLE"), expectedAngle), 2);
    EXPECT_NEAR(number(agent, contract::kGuiderSettings, "SPEED_RA"), speed, 0.05 * speed);
    EXPECT_NEAR(number(agent, contract::kGuiderSettings, "SPEED_DEC"), speed, 0.05 * speed);
    const std::string message = calibrationMessage(from);
    EXPECT_NE(message.find(c.mirror ? "parity -1" : "parity +1"), std::string::npos) << message;
    if (c.decBacklashMs > 0) {
        EXPECT_NEAR(number(agent, contract::kGuiderSettings, "BACKLASH"), c.decBacklashMs, 0.3 * c.decBacklashMs);
    }

    // Phases 1 to 7 were shown in order.
    int lastPhase = 0;
    for (const Event &e : r->since(from, agent, "update", contract::kGuiderStats)) {
        EXPECT_GE(e.number("PHASE"), lastPhase);
        lastPhase = int(e.number("PHASE"));
    }
    EXPECT_EQ(lastPhase, 7);

    // Guiding with it holds a drifting mount in both axes (a wrong parity would push Dec the wrong way).
    setMount(0, 480, 30, 30, 0, c.decBacklashMs);
    const size_t guided = start("GUIDING");
    const long late = statsFrame(guided, 15, 0);
    ASSERT_GE(late, 0);
    EXPECT_LT(std::hypot(event(late).number("DRIFT_X"), event(late).number("DRIFT_Y")), 1.0);
    abortRun();
    const Event guidingEnd = runEnd(guided);
    EXPECT_EQ(guidingEnd.state, VELNOR_STATE_OK);
    EXPECT_EQ(guidingEnd.message, "Guiding stopped");

    // The calibration is kept for this camera and port: a reloaded agent has it.
    const double angle = number(agent, contract::kGuiderSettings, "ANGLE");
    unloadAgent();
    ASSERT_TRUE(bustest::waitUntil([&] { return r->client.find(agent, "INFO") == nullptr; }));
    const size_t reload = r->mark();
    ASSERT_EQ(velnor_load_driver("velnor_agent_guider", true, &module), VELNOR_OK);
    ASSERT_GE(r->waitFor(reload, agent, "define", contract::kGuiderSettings), 0);
    ASSERT_TRUE(bustest::waitUntil([&] {
        return std::fabs(number(agent, contract::kGuiderSettings, "ANGLE") - angle) < 0.01 &&
               r->client.find(agent, "GUIDER_GUIDE_RA") != nullptr;
    }));
}

INSTANTIATE_TEST_SUITE_P(Mounts, GuiderCalibration,
                         ::testing::Values(CalibrationCase{"direct", false, 0}, CalibrationCase{"mirrored", true, 0},
                                           CalibrationCase{"backlash", false, 300}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GuiderAgent, CalibrationFailsInAlertWithoutStarsOrWithTooShortAStep)
{
    setQuietMount();
    startAgent();
    quickCalibrationSettings();
    // A step far too short: the star never moves far enough on RA.
    settings({{"STEP0", 0.01}, {"MAX_CALIBRATION_STEPS", 3}, {"MAX_BL_STEPS", 0}});
    size_t from = start("CALIBRATION");
    Event end = runEnd(from);
    EXPECT_EQ(end.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(end.message.rfind("RA calibration failed", 0), 0u) << end.message;
    // No pulse is above the step.
    for (const Pulse &p : pulsesIn(r->all(), from))
        EXPECT_LE(std::fabs(p.ms), 10.0 + 1e-9);

    // Clouds hide every star.
    const size_t at = r->mark();
    ASSERT_EQ(writeNumbers(r->client, guideCamera, "SIMULATOR_SKY", {{"CLOUDS", 1}}), VELNOR_OK);
    ASSERT_GE(r->waitFor(at, guideCamera, "update", "SIMULATOR_SKY"), 0);
    selection({{"X", 0}, {"Y", 0}});
    from = start("CALIBRATION");
    end = runEnd(from);
    EXPECT_EQ(end.state, VELNOR_STATE_ALERT);
    EXPECT_TRUE(pulsesIn(r->all(), from).empty());
}

TEST_F(GuiderAgent, AbortStopsEveryPulse)
{
    setMount(20, 30, 10, 10, 1);
    startAgent();
    quickCalibrationSettings();
    size_t from = start("CALIBRATION_AND_GUIDING");
    // Guiding has begun once the statistics show phase 0.
    ASSERT_GE(statsFrame(from, 3, 0), 0);
    settings({{"MAX_PULSE", 0.5}});
    const long aborted = abortRun();
    ASSERT_GE(aborted, 0);
    const Event end = runEnd(from);
    EXPECT_EQ(end.state, VELNOR_STATE_OK);
    // Nothing new reaches the port for twice the longest pulse: the window is watched, then closed by a
    // round trip. The port and the agent are two devices, so the port's start of a pulse the agent sent
    // before the abort can reach this client after the abort's answer (the run's end then stops it).
    // Such a pulse is one the agent announced in its statistics, which precede their pulses, and whose
    // start the port had not shown before the answer; at most one per axis.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    settings({{"DELAY", 0}});
    const std::vector<Event> events = r->all();
    size_t lastPulseBefore = 0;
    for (const Pulse &p : pulsesIn(events))
        if (p.index < size_t(aborted))
            lastPulseBefore = p.index;
    std::vector<Pulse> inFlight; // announced after the last pulse the port showed before the answer
    for (size_t i = lastPulseBefore; i < size_t(aborted); ++i)
        if (events[i].device == agent && events[i].kind == "update" && events[i].name == contract::kGuiderStats)
            inFlight = {{true, events[i].number("CORR_RA")}, {false, events[i].number("CORR_DEC")}};
    bool late[2] = {false, false};
    for (const Pulse &p : pulsesIn(events, size_t(aborted))) {
        bool announced = false;
        for (const Pulse &a : inFlight)
            announced = announced || (a.ra == p.ra && p.ms * a.ms > 0 && std::fabs(p.ms) <= std::fabs(a.ms) + 1);
        if (!announced || late[p.ra ? 0 : 1])
            ADD_FAILURE() << "a pulse of " << p.ms << " ms after the abort";
        late[p.ra ? 0 : 1] = true;
    }
}

TEST_F(GuiderAgent, OneExposureIsShownBeforeItsEndAndManualPulsesNeverMixIntoACalibration)
{
    setQuietMount();
    startAgent();
    velnor_property *image = nullptr;
    ASSERT_TRUE(bustest::waitUntil([&] { return (image = r->client.find(agent, "CCD_IMAGE")) != nullptr; }));
    ASSERT_EQ(velnor_enable_blob(r->client.record(), image, VELNOR_BLOB_ALSO), VELNOR_OK);
    // One exposure outside a run: the frame comes before the exposure's OK.
    size_t from = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, "CCD_EXPOSURE", {{"EXPOSURE", 0.1}}), VELNOR_OK);
    const long done = r->waitFor(from, agent, "update", "CCD_EXPOSURE", VELNOR_STATE_OK);
    ASSERT_GE(done, 0);
    const long frame = r->waitFor(from, [](const Event &e) {
        return e.device == agent && e.kind == "update" && e.name == "CCD_IMAGE" && e.blobSize > 0;
    });
    ASSERT_GE(frame, 0);
    EXPECT_LT(frame, done);
    // The statistics are a run's: none for a single exposure.
    EXPECT_TRUE(r->since(from, agent, "update", contract::kGuiderStats).empty());

    // A client's stop of an exposure: the camera answers its abort in ALERT "Aborted", which the agent shows as the
    // stop it is (IDLE, nothing said); an abort the agent was not asked for is shown as the camera gave it.
    struct StopCase
    {
        const char *name;
        const std::string &stoppedAt;
        velnor_property_state shown;
        const char *message;
    };
    for (const StopCase &c : {StopCase{"stopped through the agent", agent, VELNOR_STATE_IDLE, ""},
                              StopCase{"aborted at the camera", guideCamera, VELNOR_STATE_ALERT, "Aborted"}}) {
        SCOPED_TRACE(c.name);
        const size_t exposing = r->mark();
        ASSERT_EQ(writeNumbers(r->client, agent, "CCD_EXPOSURE", {{"EXPOSURE", 30}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(exposing, agent, "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY), 0);
        const size_t stopping = r->mark();
        ASSERT_EQ(writeSwitch(r->client, c.stoppedAt, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE"), VELNOR_OK);
        const long answer = r->waitFor(stopping, guideCamera, "update", "CCD_EXPOSURE", VELNOR_STATE_ALERT);
        ASSERT_GE(answer, 0);
        EXPECT_EQ(event(answer).message, "Aborted");
        const long shown = r->waitFor(stopping, [](const Event &e) {
            return e.device == agent && e.kind == "update" && e.name == "CCD_EXPOSURE" && e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_GE(shown, 0);
        EXPECT_EQ(event(shown).state, c.shown);
        EXPECT_EQ(event(shown).message, c.message);
    }

    // A manual pulse during a calibration is refused, and reaches no port; a client's stop ends the calibration in
    // IDLE: stopped before its result, neither a calibration completed nor a failure.
    settings({{"EXPOSURE", 0.2}, {"STEP0", 0.5}});
    from = start("CALIBRATION");
    ASSERT_GE(statsFrame(from, 1), 0);
    const size_t pulse = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, "GUIDER_GUIDE_RA", {{"EAST", 1500}}), VELNOR_OK);
    const long refused = r->waitFor(pulse, agent, "update", "GUIDER_GUIDE_RA", VELNOR_STATE_ALERT);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(event(refused).message, "refused while calibrating");
    for (const Pulse &p : pulsesIn(r->all(), pulse))
        EXPECT_NE(p.ms, 1500) << "the manual pulse reached the port";
    abortRun();
    const Event end = runEnd(from);
    EXPECT_EQ(end.state, VELNOR_STATE_IDLE);
    EXPECT_EQ(end.message, "Calibration stopped");
}

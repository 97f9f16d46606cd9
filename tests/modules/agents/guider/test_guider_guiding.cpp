// Guiding with the guider agent against the camera simulator's rig: the true pointing error the simulator
// reports, the pulses its port received (and one the agent did not send, also after the rig's module is loaded
// again), lost stars, several stars and subframes, and dithering. The
// calibration is typed in (angle and speeds as the simulator's truth gives them) so that each case guides at
// once; the calibration itself is tested in test_guider_agent.

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

using namespace guider_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

} // namespace

class Guiding : public GuiderAgentTest
{
protected:
    // The agent chosen devices, the port at full rate and the calibration the simulator's geometry implies.
    void startCalibrated()
    {
        startAgent();
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "GUIDER_RATE"), 0);
        ASSERT_TRUE(bustest::waitUntil([&] { return number(guideCamera, "SIMULATOR_TRUTH", "SCALE") > 0; }));
        speed = 15.0 / number(guideCamera, "SIMULATOR_TRUTH", "SCALE");
        settings({{"ANGLE", 180 - number(guideCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE")},
                  {"SPEED_RA", speed},
                  {"SPEED_DEC", speed},
                  {"EXPOSURE", 0.3}});
    }
    // Starts guiding and waits for its first frames.
    size_t guide(int frames = 3)
    {
        const size_t from = start("GUIDING");
        EXPECT_GE(r->waitFor(from, agent, "update", contract::kStartProcess, VELNOR_STATE_BUSY), 0);
        EXPECT_GE(statsFrame(from, frames, 0), 0);
        return from;
    }
    void sky(double clouds)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guideCamera, "SIMULATOR_SKY", {{"CLOUDS", clouds}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guideCamera, "update", "SIMULATOR_SKY"), 0);
    }
    std::vector<Event> stats(size_t from) { return r->since(from, agent, "update", contract::kGuiderStats); }
    // Triggers a dither and returns the index of its end (the dither property leaving BUSY), -1 if none came.
    long ditherAndWait(size_t from)
    {
        EXPECT_EQ(writeSwitch(r->client, agent, contract::kGuiderDither, "TRIGGER"), VELNOR_OK);
        return r->waitFor(
                from,
                [](const Event &e) {
                    return e.device == agent && e.name == contract::kGuiderDither && e.kind == "update" &&
                           e.state != VELNOR_STATE_BUSY;
                },
                std::chrono::seconds(90));
    }

    double speed = 0; // px per second of pulse
};

namespace {

double rmsAboutMean(const std::vector<double> &values)
{
    if (values.empty())
        return 0;
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    double sum = 0;
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / double(values.size()));
}

} // namespace

// The periodic error of the simulated worm, with seeing on top: guided, the true RA error the simulator reports
// at each shutter close (seeing excluded) stays within half of what the same stretch of worm error would be.
TEST_F(Guiding, HalvesTheTrueErrorOfAPeriodicError)
{
    setMount(10, 30, 0, 0, 1);
    startCalibrated();
    const size_t from = guide();
    const long stretchStart = long(r->mark());
    const double t0 = steadySeconds();
    ASSERT_TRUE(bustest::waitUntil([&] { return steadySeconds() - t0 > 60; }, std::chrono::seconds(90)));
    abortRun();
    runEnd(from);

    std::vector<double> guided, unguided;
    for (const Event &e : r->since(size_t(stretchStart), guideCamera, "update", "SIMULATOR_TRUTH")) {
        guided.push_back(e.number("ERROR_RA"));
        unguided.push_back(10 * std::sin(2 * kPi * e.number("EXPOSURE_END") / 30));
    }
    ASSERT_GT(guided.size(), 30u);
    const double guidedRms = rmsAboutMean(guided), unguidedRms = rmsAboutMean(unguided);
    EXPECT_LE(guidedRms, 0.5 * unguidedRms) << "guided " << guidedRms << "″, unguided " << unguidedRms << "″";
}

struct SettingsCase
{
    const char *name;
    double pe, drift, jitter;
    std::vector<std::pair<const char *, double>> settings;
    const char *decMode;
    // What every pulse of the run must satisfy, and whether pulses must come at all.
    bool (*allowed)(const Pulse &pulse);
    bool expectPulses;
};

class GuidingSettings : public Guiding, public ::testing::WithParamInterface<SettingsCase>
{
};

TEST_P(GuidingSettings, BoundTheCorrections)
{
    const SettingsCase c = GetParam();
    setMount(c.pe, 20, 0, c.drift, c.jitter);
    startCalibrated();
    settings(c.settings);
    if (c.decMode)
        chooseItem(agent, contract::kGuiderDecMode, c.decMode);
    const size_t from = guide(20);
    abortRun();
    runEnd(from);
    const std::vector<Pulse> pulses = pulsesIn(r->all(), from);
    if (c.expectPulses)
        EXPECT_FALSE(pulses.empty());
    else
        EXPECT_TRUE(pulses.empty()) << pulses.size() << " pulses";
    for (const Pulse &p : pulses)
        EXPECT_TRUE(c.allowed(p)) << (p.ra ? "RA " : "Dec ") << p.ms << " ms";
    EXPECT_LT(overlappingPulse(r->all(), from), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, GuidingSettings,
        ::testing::Values(
                SettingsCase{
                        "NorthOnly", 0, -60, 1, {}, "NORTH", [](const Pulse &p) { return p.ra || p.ms > 0; }, true},
                SettingsCase{"LargeMinimumError",
                             0,
                             0,
                             0.5,
                             {{"MIN_ERROR", 5}},
                             nullptr,
                             [](const Pulse &) { return false; },
                             false},
                SettingsCase{"ShortMaximumPulse",
                             30,
                             0,
                             0,
                             {{"MAX_PULSE", 0.2}},
                             nullptr,
                             [](const Pulse &p) { return std::fabs(p.ms) <= 200; },
                             true}),
        [](const auto &info) { return std::string(info.param.name); });

TEST_F(Guiding, CorrectionsShownAreThePulsesSentAndStackingCorrectsOncePerStack)
{
    setMount(20, 20, 0, 20, 0.5);
    startCalibrated();
    size_t from = guide(12);
    abortRun();
    runEnd(from);
    // Each statistics update is followed by its pulses, with the signs the statistics show.
    const std::vector<Event> events = r->all();
    int compared = 0;
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device != agent || e.name != contract::kGuiderStats || e.kind != "update")
            continue;
        for (const Pulse &p : pulsesIn(events, i + 1)) {
            // Only the pulses before the next statistics belong to this frame.
            bool later = false;
            for (size_t j = i + 1; j < p.index && !later; ++j)
                later = events[j].device == agent && events[j].name == contract::kGuiderStats;
            if (later)
                break;
            const double shown = p.ra ? e.number("CORR_RA") : e.number("CORR_DEC");
            EXPECT_NEAR(p.ms, shown, 1.0) << "frame " << e.number("FRAME");
            ++compared;
        }
    }
    EXPECT_GT(compared, 3);

    // Three exposures per frame processed.
    settings({{"STACK", 3}});
    from = guide(4);
    abortRun();
    runEnd(from);
    const size_t statsCount = stats(from).size();
    const size_t exposures = r->since(from, [](const Event &e) {
                                  return e.device == agent && e.name == "CCD_EXPOSURE" && e.kind == "update" &&
                                         e.state == VELNOR_STATE_OK;
                              }).size();
    EXPECT_GE(exposures, 3 * (statsCount - 1));
    EXPECT_LE(exposures, 3 * statsCount + 3);
}

// Clouds hide the star: no pulse at all until it is seen again, the run goes on, and guiding holds the same lock.
TEST_F(Guiding, LostStarStopsThePulsesAndGuidingResumesAtTheSameLock)
{
    setMount(0, 480, 0, 20, 0.3);
    startCalibrated();
    const size_t from = guide(5);
    const size_t lostFrom = r->mark();
    sky(1);
    const long lost = r->waitFor(lostFrom, [](const Event &e) {
        return e.device == agent && e.name == contract::kGuiderStats && e.kind == "update" && e.number("SNR") == 0;
    });
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(std::isnan(event(lost).number("DRIFT_X")));
    EXPECT_TRUE(std::isnan(event(lost).number("DRIFT_RA")));
    EXPECT_EQ(event(lost).number("CORR_RA"), 0);
    // A few lost frames.
    ASSERT_GE(statsFrame(size_t(lost) + 1, int(event(lost).number("FRAME")) + 3), 0);
    const size_t clearFrom = r->mark();
    sky(0);
    const long found = r->waitFor(clearFrom, [](const Event &e) {
        return e.device == agent && e.name == contract::kGuiderStats && e.kind == "update" && e.number("SNR") > 0;
    });
    ASSERT_GE(found, 0);
    // Nothing pulsed between the first lost frame and the first found one; the run stayed busy.
    for (const Pulse &p : pulsesIn(r->all(), size_t(lost)))
        EXPECT_GT(p.index, size_t(found)) << "a pulse while the star was lost";
    for (const Event &e : r->since(from, agent, "update", contract::kStartProcess))
        EXPECT_EQ(e.state, VELNOR_STATE_BUSY);
    const std::vector<Event> messages = r->since(from, agent, "message", "");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const Event &m) { return m.message == "Warning: guide star lost"; }),
              1);
    // The lock is where it was: a few frames later the error is small again (the drift came back, not reset).
    const long settled = statsFrame(size_t(found), int(event(found).number("FRAME")) + 6, 0);
    ASSERT_GE(settled, 0);
    EXPECT_LT(std::hypot(event(settled).number("DRIFT_X"), event(settled).number("DRIFT_Y")), 1.5);
    abortRun();
}

// A guide frame that arrives cut short is told once, counts as a frame without a star (no pulse), and the RMS
// error the graphs show goes on from the frames before it instead of dropping to 0.
TEST_F(Guiding, AnUnreadableFrameIsToldAndLeftOutOfTheStatistics)
{
    setMount(0, 480, 0, 20, 0.3);
    startCalibrated();
    const size_t from = guide(5);
    const long before = statsFrame(from, 5, 0);
    ASSERT_GE(before, 0);
    ASSERT_GT(event(before).number("RMSE_RA") + event(before).number("RMSE_DEC"), 0);
    const size_t faultFrom = r->mark();
    ASSERT_EQ(writeNumbers(r->client, guideCamera, "SIMULATOR_FAULTS", {{"TRUNCATE_NEXT", 1}}), VELNOR_OK);
    const long cut = r->waitFor(faultFrom, [](const Event &e) {
        return e.device == agent && e.name == contract::kGuiderStats && e.kind == "update" && e.number("SNR") == 0;
    });
    ASSERT_GE(cut, 0);
    EXPECT_GT(event(cut).number("RMSE_RA") + event(cut).number("RMSE_DEC"), 0) << "a false drop of the RMS error";
    EXPECT_EQ(event(cut).number("CORR_RA"), 0);
    EXPECT_EQ(event(cut).number("CORR_DEC"), 0);
    const long found = r->waitFor(size_t(cut), [](const Event &e) {
        return e.device == agent && e.name == contract::kGuiderStats && e.kind == "update" && e.number("SNR") > 0;
    });
    ASSERT_GE(found, 0) << "guiding did not go on after the frame";
    const std::vector<Event> messages = r->since(faultFrom, agent, "message", "");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const Event &m) {
                                return m.message.rfind("Warning: the frame could not be decoded", 0) == 0;
                            }),
              1);
    for (const Event &e : r->since(from, agent, "update", contract::kStartProcess))
        EXPECT_EQ(e.state, VELNOR_STATE_BUSY);
    abortRun();
}

TEST_F(Guiding, DitherMovesTheLockAndSettles)
{
    setMount(0, 480, 0, 0, 0.3);
    startCalibrated();
    settings({{"DITHERING_MAX_AMOUNT", 5}, {"DITHERING_LIMIT", 5}, {"DITHERING_SETTLE_TIME_LIMIT", 60}});
    const size_t from = guide(3);
    const size_t at = r->mark();
    const long ended = ditherAndWait(at);
    ASSERT_GE(r->waitFor(at, agent, "update", contract::kGuiderDither, VELNOR_STATE_BUSY), 0);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(event(ended).state, VELNOR_STATE_OK) << event(ended).message;
    const std::vector<Event> offsets = r->since(at, agent, "update", contract::kGuiderDitheringOffsets);
    ASSERT_FALSE(offsets.empty());
    EXPECT_LE(std::fabs(offsets.back().number("X")), 5);
    EXPECT_LE(std::fabs(offsets.back().number("Y")), 5);
    const std::vector<Event> settle = r->since(at, agent, "update", contract::kGuiderSettle);
    ASSERT_FALSE(settle.empty());
    EXPECT_EQ(settle.back().state, VELNOR_STATE_OK);
    EXPECT_NEAR(settle.back().number("LIMIT"), 0.5, 1e-9);
    // "DITHERING" rose while settling and falls back to 0 (the statistics of the frame that settled
    // may come just after the dither's end).
    const auto stats = [](bool dithering) {
        return [dithering](const Event &e) {
            return e.device == agent && e.name == contract::kGuiderStats && e.kind == "update" &&
                   (e.number("DITHERING") > 0) == dithering;
        };
    };
    const long rose = r->waitFor(at, stats(true), std::chrono::seconds(0));
    ASSERT_GE(rose, 0);
    EXPECT_GE(r->waitFor(size_t(rose) + 1, stats(false), std::chrono::seconds(30)), 0);
    abortRun();
    runEnd(from);
}

// Dithers in a row: each offset within the amount of the lock where guiding started (never drawn around the
// offset before it), and each dither announces how far it moves the lock ("DISTANCE" of the settle at its start,
// "DITHERING" of the statistics while it settles) — the distance from the offset before it to its own, which the
// simulator's true pointing error confirms once the star has settled there.
TEST_F(Guiding, DithersStayWithinTheAmountAndAnnounceTheirMove)
{
    setMount(0, 480, 0, 0, 0);
    startCalibrated();
    constexpr double kAmount = 5;
    settings({{"DITHERING_MAX_AMOUNT", kAmount}, {"DITHERING_LIMIT", 3}, {"DITHERING_SETTLE_TIME_LIMIT", 60}});
    const double scale = number(guideCamera, "SIMULATOR_TRUTH", "SCALE"); // arcsec per px, the frame unbinned
    ASSERT_EQ(number(agent, "CCD_BIN", "HORIZONTAL"), 1);
    const size_t from = guide(3);
    // The mount's true error (arcsec east, north) at the close of the last exposure before event `before`.
    struct Truth
    {
        double east = NAN, north = NAN;
    };
    const auto truthBefore = [&](size_t before) {
        const std::vector<Event> all = r->all();
        for (size_t i = std::min(before, all.size()); i-- > from;)
            if (all[i].device == guideCamera && all[i].kind == "update" && all[i].name == "SIMULATOR_TRUTH")
                return Truth{all[i].number("ERROR_RA"), all[i].number("ERROR_DEC")};
        return Truth{};
    };
    const auto pxBetween = [scale](Truth a, Truth b) {
        return std::hypot(a.east - b.east, a.north - b.north) / scale;
    };
    double previousX = 0, previousY = 0;
    size_t at = r->mark();
    Truth lastTruth = truthBefore(at);
    const Truth startTruth = lastTruth;
    for (int dither = 0; dither < 4; ++dither) {
        SCOPED_TRACE("dither " + std::to_string(dither + 1));
        const long ended = ditherAndWait(at);
        ASSERT_GE(ended, 0);
        ASSERT_EQ(event(ended).state, VELNOR_STATE_OK) << event(ended).message;
        const std::vector<Event> offsets = r->since(at, agent, "update", contract::kGuiderDitheringOffsets);
        ASSERT_EQ(offsets.size(), 1u);
        const double x = offsets[0].number("X"), y = offsets[0].number("Y");
        EXPECT_LE(std::hypot(x, y), kAmount) << "an offset beyond the amount: " << x << ", " << y;
        const double move = std::hypot(x - previousX, y - previousY);
        const std::vector<Event> settle = r->since(at, agent, "update", contract::kGuiderSettle);
        ASSERT_FALSE(settle.empty());
        EXPECT_EQ(settle.front().state, VELNOR_STATE_BUSY);
        EXPECT_EQ(settle.front().number("ELAPSED"), 0);
        EXPECT_NEAR(settle.front().number("DISTANCE"), move, 1e-9)
                << "offset " << x << ", " << y << " after " << previousX << ", " << previousY;
        for (const Event &e : r->since(at, agent, "update", contract::kGuiderStats)) {
            if (e.number("DITHERING") != 0) {
                EXPECT_NEAR(e.number("DITHERING"), move, 1e-9) << "frame " << e.number("FRAME");
            }
        }
        // The move the mount really made, from the settled frame before to this one's: the settle limit (0.3 px)
        // on either end and the centroid's noise apart.
        const Truth truth = truthBefore(size_t(ended));
        std::printf("dither %d: offset %.3f, %.3f px, announced %.3f px, the mount moved %.3f px\n", dither + 1, x, y,
                    move, pxBetween(truth, lastTruth));
        EXPECT_NEAR(pxBetween(truth, lastTruth), move, 0.8);
        EXPECT_LE(pxBetween(truth, startTruth), kAmount + 0.8) << "the lock wandered from where guiding started";
        lastTruth = truth;
        previousX = x;
        previousY = y;
        at = r->mark();
    }
    abortRun();
    runEnd(from);
}

TEST_F(Guiding, DitherThatCannotSettleTimesOut)
{
    setMount(0, 480, 0, 0, 3);
    startCalibrated();
    settings({{"DITHERING_LIMIT", 1}, {"DITHERING_SETTLE_TIME_LIMIT", 3}});
    const size_t from = guide(3);
    const size_t at = r->mark();
    const long ended = ditherAndWait(at);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(event(ended).state, VELNOR_STATE_ALERT);
    EXPECT_EQ(event(ended).message, "Settle timed out after 3 s");
    abortRun();
    runEnd(from);
}

// A pulse the port runs that the agent did not send holds the agent's pulses on that axis until the port reports
// its end: the port never takes a second pulse on an axis while one runs (it would restart its timer for it, the
// first pulse's end never reported). Such a pulse is a client's, or, right after the simulators' module is loaded
// again, a write meant for the old port that reached the new one after the run had let the old port's pulses go;
// a client's write stands in for it here. The agent's RA corrections resume once it has ended.
struct ForeignPulseCase
{
    const char *name;
    bool reload; // the module removed and loaded again first, while guiding
};

class GuidingBesideAForeignPulse : public Guiding, public ::testing::WithParamInterface<ForeignPulseCase>
{
};

TEST_P(GuidingBesideAForeignPulse, HoldsTheAxisUntilThePortReportsItsEnd)
{
    setMount(0, 480, 0, 0, 0.3);
    startCalibrated();
    const size_t from = guide(3);
    const auto guidedFrame = [](const Event &e) {
        return e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats && e.number("SNR") > 0;
    };
    if (GetParam().reload) {
        // As the soak does it: the port comes back with new properties, and the run has let go of the old port's
        // pulses.
        const size_t at = r->mark();
        velnor_remove_driver(rig);
        rig = nullptr;
        ASSERT_EQ(velnor_load_driver("velnor_ccd_simulator", true, &rig), VELNOR_OK);
        for (const std::string &device : {guideCamera, guidePort}) {
            ASSERT_GE(r->waitFor(at, device, "define", "CONNECTION"), 0) << device;
            ASSERT_EQ(writeSwitch(r->client, device, "CONNECTION", "CONNECTED"), VELNOR_OK);
        }
        ASSERT_GE(r->waitFor(at, guidePort, "define", "SIMULATOR_MOUNT"), 0);
        setMount(0, 480, 0, 0, 0.3);
        const size_t rate = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(rate, guidePort, "update", "GUIDER_RATE"), 0);
        ASSERT_GE(r->waitFor(r->mark(), guidedFrame), 0) << "guiding did not resume on the new devices";
    }
    // Written as an exposure of the agent begins: the port's word of it reaches the agent long before the frame
    // whose RA correction it must hold.
    ASSERT_GE(r->waitFor(r->mark(), guideCamera, "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY), 0);
    const size_t at = r->mark();
    ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_GUIDE_RA", {{"EAST", 0}, {"WEST", 3000}}), VELNOR_OK);
    const auto raUpdate = [](const Event &e) {
        return e.device == guidePort && e.kind == "update" && e.name == "GUIDER_GUIDE_RA";
    };
    const long foreign = r->waitFor(at, [&](const Event &e) {
        return raUpdate(e) && e.state == VELNOR_STATE_BUSY && e.number("WEST") == 3000;
    });
    ASSERT_GE(foreign, 0);
    const long ended = r->waitFor(
            size_t(foreign) + 1, [&](const Event &e) { return raUpdate(e) && e.state != VELNOR_STATE_BUSY; },
            std::chrono::seconds(20));
    ASSERT_GE(ended, 0);
    // Guiding went on meanwhile, and an RA correction came after the pulse's end.
    const long later = r->waitFor(size_t(ended), [&](const Event &e) {
        return raUpdate(e) && e.state == VELNOR_STATE_BUSY && e.number("EAST") > 0;
    });
    EXPECT_GE(later, 0) << "no RA correction after the port's pulse";
    // And guided frames kept coming: four after the port's pulse began, however slowly they come.
    long frame = foreign;
    for (int i = 0; i < 4 && frame >= 0; ++i)
        frame = r->waitFor(size_t(frame) + 1, guidedFrame);
    EXPECT_GE(frame, 0) << "guiding did not go on beside the port's pulse";
    abortRun();
    runEnd(from);

    const std::vector<Event> events = r->all();
    for (const Pulse &p : pulsesIn(events, size_t(foreign) + 1))
        if (p.ra && p.index < size_t(ended))
            ADD_FAILURE() << "an RA pulse of " << p.ms << " ms while the port ran the one of 3000 ms west";
    EXPECT_LT(overlappingPulse(events, at), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuidingBesideAForeignPulse,
                         ::testing::Values(ForeignPulseCase{"AClientsPulse", false},
                                           ForeignPulseCase{"AfterTheModuleIsLoadedAgain", true}),
                         [](const ::testing::TestParamInfo<ForeignPulseCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Guiding, SeveralStarsAndAnAutomaticSubframe)
{
    setMount(0, 480, 0, 0, 0.3);
    startCalibrated();
    selection(
            {{"COUNT", 3}, {"EDGE_CLIPPING", 40}, {"X", 0}, {"Y", 0}, {"X_2", 0}, {"Y_2", 0}, {"X_3", 0}, {"Y_3", 0}});
    size_t from = guide(3);
    abortRun();
    runEnd(from);
    const double width = number(agent, "CCD_FRAME", "WIDTH"), height = number(agent, "CCD_FRAME", "HEIGHT");
    for (const char *suffix : {"", "_2", "_3"}) {
        const double x = number(agent, contract::kGuiderSelection, (std::string("X") + suffix).c_str());
        const double y = number(agent, contract::kGuiderSelection, (std::string("Y") + suffix).c_str());
        EXPECT_GT(x, 40) << suffix;
        EXPECT_GT(y, 40) << suffix;
        EXPECT_LT(x, width - 40) << suffix;
        EXPECT_LT(y, height - 40) << suffix;
    }

    // One star with a subframe of 2: the camera's frame becomes a square of 8 × 2 × RADIUS around it, the
    // positions are the subframe's, and the full frame comes back at the end.
    selection({{"COUNT", 1}, {"SUBFRAME", 2}, {"RADIUS", 8}, {"X", 0}, {"Y", 0}});
    from = guide(6);
    ASSERT_TRUE(bustest::waitUntil([&] { return number(agent, "CCD_FRAME", "WIDTH") == 128; }));
    const long later = statsFrame(r->mark(), int(stats(from).back().number("FRAME")) + 2, 0);
    ASSERT_GE(later, 0);
    EXPECT_LT(number(agent, contract::kGuiderSelection, "X"), 128);
    EXPECT_LT(number(agent, contract::kGuiderSelection, "Y"), 128);
    EXPECT_LT(std::hypot(event(later).number("DRIFT_X"), event(later).number("DRIFT_Y")), 1.5);
    abortRun();
    runEnd(from);
    ASSERT_TRUE(bustest::waitUntil([&] { return number(agent, "CCD_FRAME", "WIDTH") == width; }));
    EXPECT_EQ(number(agent, "CCD_FRAME", "HEIGHT"), height);
}

// The whole frame's light, as for a planet: with the frame cut down to one bright star, a manual WEST pulse during
// a preview moves the centroid along the RA axis by the pulse's length at the guide rate.
TEST_F(Guiding, CentroidFollowsTheFramesLight)
{
    setMount(0, 480, 0, 0, 0);
    startCalibrated();
    // A preview picks the brightest clean star; the camera's frame then becomes a box around it.
    size_t from = start("PREVIEW");
    ASSERT_GE(statsFrame(from, 2, -1), 0);
    abortRun();
    runEnd(from);
    const double x = number(agent, contract::kGuiderSelection, "X"), y = number(agent, contract::kGuiderSelection, "Y");
    ASSERT_GT(x, 0);
    const size_t at = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, "CCD_FRAME",
                           {{"LEFT", std::floor(x) - 48}, {"TOP", std::floor(y) - 48}, {"WIDTH", 96}, {"HEIGHT", 96}}),
              VELNOR_OK);
    ASSERT_GE(r->waitFor(at, agent, "update", "CCD_FRAME"), 0);
    chooseItem(agent, contract::kGuiderDetectionMode, "CENTROID");
    from = start("PREVIEW");
    const long before = statsFrame(from, 2, -1);
    ASSERT_GE(before, 0);
    const size_t pulsed = r->mark();
    ASSERT_EQ(writeNumbers(r->client, agent, "GUIDER_GUIDE_RA", {{"WEST", 2000}}), VELNOR_OK);
    ASSERT_GE(r->waitFor(pulsed, guidePort, "update", "GUIDER_GUIDE_RA", VELNOR_STATE_OK), 0);
    // The frame after the last one seen by the pulse's end: the next may have been exposing during the
    // pulse (a loaded machine delivers frames late), and its light would show only part of the move.
    const long after = statsFrame(r->mark(), int(stats(before).back().number("FRAME")) + 2, -1);
    ASSERT_GE(after, 0);
    const double dx = event(after).number("DRIFT_X") - event(before).number("DRIFT_X");
    const double dy = event(after).number("DRIFT_Y") - event(before).number("DRIFT_Y");
    const double angle = (180 - number(guideCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE")) * kPi / 180;
    // 2 s at the full rate along the RA axis; across it, nothing.
    EXPECT_NEAR(dx * std::cos(angle) + dy * std::sin(angle), 2 * speed, 0.15 * speed);
    EXPECT_NEAR(-dx * std::sin(angle) + dy * std::cos(angle), 0, 0.15 * speed);
    abortRun();
    runEnd(from);
}

// Guiding through Debian's INDI simulators: indiserver with the CCD and telescope simulators (the gsc tool first on
// their PATH, so frames have stars) joined to the test's bus, the agent's module loaded in process. The camera is
// the CCD simulator's guide head, the guide port its ST4 port; the telescope tracks at Dec 20°, so the CCD
// simulator draws the sky there. The agent calibrates, previews and guides runs of the same length, and dithers;
// the test reads the camera device's own pulse properties, as any other client of the driver sees them.
//
// What Debian's CCD simulator does here: an ST4 pulse moves its sky at once and is reported OK with its length,
// never BUSY; stars are drawn on whole pixels, so positions move in steps of one pixel; "SIM_PEMAX" moves the
// stars along RA over "SIM_PEPERIOD" seconds (15 gives about ±6 px on the guide chip).
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "tests/modules/agents/guider/GuiderIndiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace contract = velnor::contract;

namespace guider_test {

namespace {

// Frames per run: the preview and the guided run are of the same length.
constexpr int kRunFrames = 20;
constexpr double kExposure = 0.3;
// Short enough that a dither's first pulses are cut to it.
constexpr double kMaxPulseSeconds = 0.5;

} // namespace

class GuiderIndiGuiding : public GuiderIndiFixture
{
protected:
    GuiderIndiGuiding()
        : GuiderIndiFixture("guider_indi_guiding")
    {}
    void SetUp() override
    {
        GuiderIndiFixture::SetUp();
        if (!ready())
            return;
        head = camera + " (guide head)";
        for (const std::string &device : {scope, camera}) {
            ASSERT_GE(r->waitFor(0, device, "define", "CONNECTION"), 0);
            ASSERT_EQ(writeSwitch(r->client, device, "CONNECTION", "CONNECT"), VELNOR_OK);
        }
        pointTheTelescope();
        // The driver looks at its exposures once a second unless told otherwise: guide frames come faster.
        ASSERT_GE(r->waitFor(0, camera, "define", "POLLING_PERIOD"), 0);
        const size_t at = r->mark();
        ASSERT_EQ(writeNumbers(r->client, camera, "POLLING_PERIOD", {{"PERIOD_MS", 250}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(at, camera, "update", "POLLING_PERIOD"), 0);

        loadAgent();
        ASSERT_TRUE(listed(contract::kCcdList, head));
        ASSERT_TRUE(listed(contract::kGuiderList, camera));
        choose(contract::kCcdList, head);
        choose(contract::kGuiderList, camera);
        ASSERT_GE(r->waitFor(0, agent, "define", "GUIDER_GUIDE_RA"), 0);
        ASSERT_GE(r->waitFor(0, agent, "define", contract::kStartProcess), 0);
    }

    // Unparked, tracking at Dec 20° (the simulator starts at the pole).
    void pointTheTelescope()
    {
        ASSERT_GE(r->waitFor(0, scope, "define", "EQUATORIAL_EOD_COORD"), 0);
        ASSERT_GE(r->waitFor(0, scope, "define", "TELESCOPE_PARK"), 0);
        size_t at = r->mark();
        ASSERT_EQ(writeSwitch(r->client, scope, "TELESCOPE_PARK", "UNPARK"), VELNOR_OK);
        ASSERT_TRUE(bustest::waitUntil([&] { return r->client.sw(scope, "TELESCOPE_PARK", "UNPARK"); }));
        ASSERT_EQ(writeSwitch(r->client, scope, "ON_COORD_SET", "TRACK"), VELNOR_OK);
        const double ra = r->client.number(scope, "EQUATORIAL_EOD_COORD", "RA");
        at = r->mark();
        ASSERT_EQ(writeNumbers(r->client, scope, "EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", 20}}), VELNOR_OK);
        const long there = r->waitFor(
                at,
                [&](const Event &e) {
                    return e.device == scope && e.kind == "update" && e.name == "EQUATORIAL_EOD_COORD" &&
                           e.state == VELNOR_STATE_OK && std::fabs(e.number("DEC") - 20) < 0.01;
                },
                std::chrono::minutes(2));
        ASSERT_GE(there, 0) << "the telescope did not reach Dec 20°";
        ASSERT_TRUE(bustest::waitUntil([&] { return r->client.sw(scope, "TELESCOPE_TRACK_STATE", "TRACK_ON"); }));
    }

    // The worm's periodic error of the CCD simulator's sky ("SIM_PEMAX" arcseconds over "SIM_PEPERIOD").
    void periodicError(double max, double period)
    {
        ASSERT_GE(r->waitFor(0, camera, "define", "SIMULATOR_SETTINGS"), 0);
        const size_t at = r->mark();
        ASSERT_EQ(writeNumbers(r->client, camera, "SIMULATOR_SETTINGS", {{"SIM_PEMAX", max}, {"SIM_PEPERIOD", period}}),
                  VELNOR_OK);
        ASSERT_GE(r->waitFor(at, camera, "update", "SIMULATOR_SETTINGS"), 0);
    }
    // Statistics from `from` on with FRAME ≥ `frame` in `phase`; the index or -1.
    long statsFrame(size_t from, int frame, int phase)
    {
        return r->waitFor(
                from,
                [&](const Event &e) {
                    return e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats &&
                           e.number("FRAME") >= frame && e.number("PHASE") == phase;
                },
                std::chrono::minutes(3));
    }
    void abortRun(size_t from)
    {
        const size_t at = r->mark();
        ASSERT_EQ(writeSwitch(r->client, agent, contract::kAbortProcess, "ABORT"), VELNOR_OK);
        ASSERT_GE(r->waitFor(at, agent, "update", contract::kAbortProcess, VELNOR_STATE_OK), 0);
        runEnd(from);
    }
    // The drift the agent reports at the last frame of a run: its RMS along both axes, px.
    static double rmsOf(const Event &stats) { return std::hypot(stats.number("RMSE_RA"), stats.number("RMSE_DEC")); }

    std::string head;
};

TEST_F(GuiderIndiGuiding, CalibratesGuidesBelowHalfThePreviewDriftAndSettlesADither)
{
    settings({{"EXPOSURE", kExposure},
              {"STEP0", 1},
              {"MAX_BL_STEPS", 2},
              {"MIN_BL_DRIFT", 1},
              {"MAX_CALIBRATION_STEPS", 15},
              {"MIN_CALIBRATION_DRIFT", 4},
              {"MAX_PULSE", kMaxPulseSeconds}});

    // Calibration through the ST4 port.
    size_t from = start("CALIBRATION");
    const Event calibrated = runEnd(from);
    ASSERT_EQ(calibrated.state, VELNOR_STATE_OK) << calibrated.message;
    for (const Event &m : r->since(from, agent, "message", ""))
        EXPECT_EQ(m.message.find("perpendicular"), std::string::npos) << m.message;
    const double speedRa = r->client.number(agent, contract::kGuiderSettings, "SPEED_RA");
    const double speedDec = r->client.number(agent, contract::kGuiderSettings, "SPEED_DEC");
    EXPECT_GT(speedRa, 0);
    EXPECT_GT(speedDec, 0);
    std::printf("calibrated: angle %.1f°, speeds %.3f and %.3f px/s\n",
                r->client.number(agent, contract::kGuiderSettings, "ANGLE"), speedRa, speedDec);

    // The speeds are the sky's: during a preview, a WEST and then a NORTH pulse of 2 s through the agent move the
    // star twice the calibrated speed along each axis (within the simulator's whole-pixel steps).
    from = start("PREVIEW");
    long before = statsFrame(from, 2, -1);
    ASSERT_GE(before, 0);
    for (const auto &[property, item, drift, speed] :
         {std::tuple{"GUIDER_GUIDE_RA", "WEST", "DRIFT_RA", speedRa},
          std::tuple{"GUIDER_GUIDE_DEC", "NORTH", "DRIFT_DEC", speedDec}}) {
        SCOPED_TRACE(item);
        const size_t at = r->mark();
        ASSERT_EQ(writeNumbers(r->client, agent, property, {{item, 2000}}), VELNOR_OK);
        const long pulsed = r->waitFor(at, [&](const Event &e) {
            return e.device == camera && e.kind == "update" && e.name.rfind("TELESCOPE_TIMED_GUIDE_", 0) == 0 &&
                   e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_GE(pulsed, 0) << "the pulse never reached the driver";
        // Frames begun before the pulse ended show the star where it was.
        const long after = statsFrame(size_t(pulsed), int(event(before).number("FRAME")) + 3, -1);
        ASSERT_GE(after, 0);
        EXPECT_NEAR(event(after).number(drift) - event(before).number(drift), 2 * speed, 0.2 * 2 * speed);
        before = after;
    }
    abortRun(from);

    // The simulator's worm error, many times a real one's, would swamp the calibration's steps: it comes on now.
    periodicError(15, 60);

    // A preview, looping without pulses, then a guided run of as many frames. Stars drawn on whole pixels
    // leave even a perfect guider about 0.4 px of RMS, and on a loaded machine frames come late, so the star
    // drifts further between two corrections; halving the preview's drift says something only once that
    // drift is well above both: a preview goes on until its drift is 2 px, for at most three times its frames
    // (a run that short of it began near a turn of the worm).
    from = start("PREVIEW");
    long previewEnd = statsFrame(from, kRunFrames, -1);
    ASSERT_GE(previewEnd, 0) << "the preview did not reach its last frame";
    while (rmsOf(event(previewEnd)) < 2.0 && event(previewEnd).number("FRAME") < 3 * kRunFrames) {
        previewEnd = statsFrame(size_t(previewEnd) + 1, int(event(previewEnd).number("FRAME")) + 1, -1);
        ASSERT_GE(previewEnd, 0) << "the preview stopped";
    }
    const double previewRms = rmsOf(event(previewEnd));
    const int runFrames = int(event(previewEnd).number("FRAME"));
    abortRun(from);

    const size_t guided = start("GUIDING");
    const long guidedEnd = statsFrame(guided, runFrames, 0);
    ASSERT_GE(guidedEnd, 0) << "guiding did not reach its last frame";
    const double guidedRms = rmsOf(event(guidedEnd));
    std::printf("RMS drift over %d frames: preview %.3f px, guided %.3f px\n", runFrames, previewRms, guidedRms);
    EXPECT_LE(guidedRms, 0.5 * previewRms) << "guided " << guidedRms << " px, preview " << previewRms << " px";

    // A dither moves the lock and settles while guiding goes on. The simulator draws each star on whole pixels, so
    // the star can only come within half a pixel of a drawn offset on each axis: the settle limit is 1 px.
    settings({{"DITHERING_MAX_AMOUNT", 3}, {"DITHERING_LIMIT", 10}, {"DITHERING_SETTLE_TIME_LIMIT", 60}});
    const size_t dithered = r->mark();
    ASSERT_EQ(writeSwitch(r->client, agent, contract::kGuiderDither, "TRIGGER"), VELNOR_OK);
    ASSERT_GE(r->waitFor(dithered, agent, "update", contract::kGuiderDither, VELNOR_STATE_BUSY), 0);
    const long settled = r->waitFor(
            dithered,
            [](const Event &e) {
                return e.device == agent && e.name == contract::kGuiderDither && e.kind == "update" &&
                       e.state != VELNOR_STATE_BUSY;
            },
            std::chrono::seconds(90));
    ASSERT_GE(settled, 0) << "the dither never ended";
    EXPECT_EQ(event(settled).state, VELNOR_STATE_OK) << event(settled).message;
    const std::vector<Event> settle = r->since(dithered, agent, "update", contract::kGuiderSettle);
    ASSERT_FALSE(settle.empty());
    EXPECT_EQ(settle.back().state, VELNOR_STATE_OK);
    EXPECT_LE(settle.back().number("DISTANCE"), settle.back().number("LIMIT"));
    abortRun(guided);

    // Every pulse the agent reported during guiding reached the driver: the camera's own pulse property carries
    // it (BUSY, or done at once), then ends; none is longer than "MAX_PULSE".
    const std::vector<Event> events = r->all();
    struct Sent
    {
        bool ra;
        double ms;
        size_t index;
    };
    std::vector<Sent> sent;
    for (size_t i = guided; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats) {
            if (e.number("CORR_RA") != 0)
                sent.push_back({true, e.number("CORR_RA"), i});
            if (e.number("CORR_DEC") != 0)
                sent.push_back({false, e.number("CORR_DEC"), i});
        }
    }
    ASSERT_FALSE(sent.empty()) << "guiding sent no pulse";
    for (const Sent &s : sent) {
        SCOPED_TRACE(std::string(s.ra ? "RA " : "Dec ") + std::to_string(s.ms) + " ms");
        EXPECT_LE(std::fabs(s.ms), 1000 * kMaxPulseSeconds);
        const char *property = s.ra ? "TELESCOPE_TIMED_GUIDE_WE" : "TELESCOPE_TIMED_GUIDE_NS";
        const char *item =
                s.ra ? (s.ms > 0 ? "TIMED_GUIDE_E" : "TIMED_GUIDE_W") : (s.ms > 0 ? "TIMED_GUIDE_N" : "TIMED_GUIDE_S");
        long seen = -1;
        for (size_t i = s.index + 1; i < events.size() && seen < 0; ++i) {
            const Event &e = events[i];
            if (e.device == camera && e.kind == "update" && e.name == property &&
                std::fabs(e.number(item) - std::fabs(s.ms)) < 1.5)
                seen = long(i);
        }
        ASSERT_GE(seen, 0) << "the driver never showed the pulse";
        // Done: either that update was already OK or IDLE, or a later one of the property is.
        bool done = event(seen).state == VELNOR_STATE_OK || event(seen).state == VELNOR_STATE_IDLE;
        for (size_t i = size_t(seen) + 1; i < events.size() && !done; ++i) {
            const Event &e = events[i];
            done = e.device == camera && e.kind == "update" && e.name == property &&
                   (e.state == VELNOR_STATE_OK || e.state == VELNOR_STATE_IDLE);
        }
        EXPECT_TRUE(done) << "the pulse never ended";
    }
    // Nothing the driver ran was longer than the agent's maximum.
    for (size_t i = guided; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device == camera && (e.name == "TELESCOPE_TIMED_GUIDE_WE" || e.name == "TELESCOPE_TIMED_GUIDE_NS")) {
            for (const auto &[item, ms] : e.numbers) {
                EXPECT_LE(ms, 1000 * kMaxPulseSeconds) << e.name << " " << item;
            }
        }
    }
}

} // namespace guider_test

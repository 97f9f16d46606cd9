// The guider's algorithms without a bus: the axes' geometry, the calibration against a synthetic
// mount, the per-axis correction, a closed loop, and dithering with its settle.
//
// The synthetic mount knows the truth in its own terms (the frame directions a west and a north
// pulse move the star, written out here rather than taken from GuideAxes), so the calibration
// and the controller are checked against an independent model.

#include "modules/agents/guider/Calibration.h"
#include "modules/agents/guider/DitherSettle.h"
#include "modules/agents/guider/GuideAxes.h"
#include "modules/agents/guider/GuideController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace velnor::agents::guider;

namespace {

constexpr double kTestRadPerDeg = std::numbers::pi / 180;

Vec2 unitAtDeg(double deg)
{
    return {std::cos(deg * kTestRadPerDeg), std::sin(deg * kTestRadPerDeg)};
}

double dot(Vec2 a, Vec2 b)
{
    return a.x * b.x + a.y * b.y;
}

// The smallest difference of two angles, 0–180°.
double angleDiffDeg(double a, double b)
{
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360 - d);
}

// A mount as the guide camera sees it: a WEST pulse moves the star along `westDir` at speedRa
// px/s, a NORTH pulse along `northDir` at speedDec. The Dec gear has `decBacklashMs` of play: the
// motor turns that long after a reversal before the star follows (it starts taken up to the
// south, so the first north pulses lose it).
struct SyntheticMount
{
    Vec2 westDir, northDir;
    double speedRa = 1, speedDec = 1;
    double decBacklashMs = 0;
    Vec2 position{400, 300};
    double decPlayMs = 0; // 0: taken up to the south; decBacklashMs: to the north

    // A camera at `angleDeg`: seen directly north lies 90° before west, mirrored 90° after.
    static SyntheticMount at(double angleDeg, bool mirrored, double speedRa, double speedDec, double backlashMs = 0)
    {
        SyntheticMount mount;
        mount.westDir = unitAtDeg(angleDeg);
        mount.northDir = unitAtDeg(mirrored ? angleDeg + 90 : angleDeg - 90);
        mount.speedRa = speedRa;
        mount.speedDec = speedDec;
        mount.decBacklashMs = backlashMs;
        return mount;
    }

    void pulse(GuideDirection direction, double ms)
    {
        switch (direction) {
        case GuideDirection::West: position = position + westDir * (speedRa * ms / 1000); break;
        case GuideDirection::East: position = position - westDir * (speedRa * ms / 1000); break;
        case GuideDirection::North: turnDec(ms); break;
        case GuideDirection::South: turnDec(-ms); break;
        }
    }

    // A correction's signed pulses: ra > 0 east, dec > 0 north.
    void apply(const Correction &correction)
    {
        pulse(correction.raMs >= 0 ? GuideDirection::East : GuideDirection::West, std::abs(correction.raMs));
        pulse(correction.decMs >= 0 ? GuideDirection::North : GuideDirection::South, std::abs(correction.decMs));
    }

    void turnDec(double signedMs)
    {
        double play = decPlayMs + signedMs;
        double movedMs = 0;
        if (play > decBacklashMs) {
            movedMs = play - decBacklashMs;
            play = decBacklashMs;
        } else if (play < 0) {
            movedMs = play;
            play = 0;
        }
        decPlayMs = play;
        position = position + northDir * (speedDec * movedMs / 1000);
    }
};

struct CalibrationRun
{
    Calibration::Step last;
    std::vector<std::pair<Calibration::Phase, Calibration::Step>> steps; // each answer, with the phase after it
    CalibrationResult result;
    int frames = 0;
};

// Feeds the calibration frames of the mount until it ends: each pulse it asks for moves the mount
// before the next frame. Frames whose index is in `lost` find no star.
CalibrationRun runCalibration(SyntheticMount &mount, const CalibrationSettings &settings, double noisePx = 0,
                              const std::set<int> &lost = {}, unsigned seed = 7)
{
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0, noisePx > 0 ? noisePx : 1);
    CalibrationRun run;
    const auto measure = [&]() -> std::optional<Vec2> {
        const int index = run.frames++;
        if (lost.count(index))
            return std::nullopt;
        if (noisePx <= 0)
            return mount.position;
        return mount.position + Vec2{noise(random), noise(random)};
    };
    Calibration calibration(settings);
    Calibration::Step step = calibration.frame(measure());
    for (int guard = 0; guard < 1000; ++guard) {
        run.steps.emplace_back(calibration.phase(), step);
        if (step.kind == Calibration::Step::Done || step.kind == Calibration::Step::Failed)
            break;
        if (step.kind == Calibration::Step::Pulse)
            mount.pulse(step.direction, step.milliseconds);
        step = calibration.frame(measure());
    }
    run.last = step;
    run.result = calibration.result();
    return run;
}

int countPulses(const CalibrationRun &run, Calibration::Phase phase, GuideDirection direction)
{
    int count = 0;
    for (const auto &[stepPhase, step] : run.steps)
        count += stepPhase == phase && step.kind == Calibration::Step::Pulse && step.direction == direction;
    return count;
}

int countAllPulses(const CalibrationRun &run, GuideDirection direction)
{
    int count = 0;
    for (const auto &[stepPhase, step] : run.steps)
        count += step.kind == Calibration::Step::Pulse && step.direction == direction;
    return count;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// GuideAxes

TEST(GuideAxes, DecomposeRoundTripsForEveryOrientation)
{
    struct Case
    {
        double angleDeg;
        int parity;
    };
    const Case cases[] = {{0, 1}, {30, 1}, {30, -1}, {150, 1}, {150, -1}, {275, 1}, {275, -1}, {359.5, -1}};
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-20, 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angleDeg << " parity " << c.parity);
        GuideAxes axes{c.angleDeg, 1.5, 0.7, c.parity};
        const Vec2 ra = axes.raUnit();
        const Vec2 dec = axes.decUnit();
        // The axes as the header states them: RA at the angle, Dec at angle − 90° · parity.
        EXPECT_NEAR(ra.x, std::cos(c.angleDeg * kTestRadPerDeg), 1e-12);
        EXPECT_NEAR(ra.y, std::sin(c.angleDeg * kTestRadPerDeg), 1e-12);
        const Vec2 expectedDec = unitAtDeg(c.angleDeg - 90.0 * c.parity);
        EXPECT_NEAR(dec.x, expectedDec.x, 1e-12);
        EXPECT_NEAR(dec.y, expectedDec.y, 1e-12);
        for (int i = 0; i < 50; ++i) {
            const Vec2 error{uniform(random), uniform(random)};
            const Vec2 along = axes.decompose(error);
            const Vec2 back = ra * along.x + dec * along.y;
            ASSERT_NEAR(back.x, error.x, 1e-9);
            ASSERT_NEAR(back.y, error.y, 1e-9);
        }
        // Pure axis displacements come out on their own axis.
        const Vec2 onRa = axes.decompose(ra * 3.0);
        EXPECT_NEAR(onRa.x, 3.0, 1e-12);
        EXPECT_NEAR(onRa.y, 0.0, 1e-12);
        const Vec2 onDec = axes.decompose(dec * -2.0);
        EXPECT_NEAR(onDec.x, 0.0, 1e-12);
        EXPECT_NEAR(onDec.y, -2.0, 1e-12);
        // The parity of the axes' own units is their parity, and they are perpendicular.
        EXPECT_EQ(parityOf(ra, dec), c.parity);
        EXPECT_NEAR(angleBetweenDeg(ra, dec), 90, 1e-9);
    }
}

TEST(GuideAxes, ParityOfCameraOrientations)
{
    struct Case
    {
        const char *name;
        Vec2 west, north;
        int parity;
    };
    // West and north as the simulator's renderer moves the stars: west along 180° − camera
    // angle, north along 90° − camera angle; a mirror flips the frame's x.
    const auto direct = [](double cameraDeg) {
        return std::pair{unitAtDeg(180 - cameraDeg) * 2.0, unitAtDeg(90 - cameraDeg) * 0.5};
    };
    const auto mirrored = [&](double cameraDeg) {
        auto [west, north] = direct(cameraDeg);
        return std::pair{Vec2{-west.x, west.y}, Vec2{-north.x, north.y}};
    };
    const Case cases[] = {
            {"sky at 0°", {-1, 0}, {0, 1}, 1},
            {"camera 0°", direct(0).first, direct(0).second, 1},
            {"camera 30°", direct(30).first, direct(30).second, 1},
            {"camera 150°", direct(150).first, direct(150).second, 1},
            {"camera 30° mirrored", mirrored(30).first, mirrored(30).second, -1},
            {"camera 150° mirrored", mirrored(150).first, mirrored(150).second, -1},
            // Measured axes 70° apart still have a parity.
            {"skewed", unitAtDeg(10), unitAtDeg(-60), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parityOf(c.west, c.north), c.parity);
    }
    EXPECT_NEAR(angleBetweenDeg(unitAtDeg(10), unitAtDeg(-60)), 70, 1e-9);
    EXPECT_NEAR(angleBetweenDeg({1, 0}, {-3, 0}), 180, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Calibration

TEST(Calibration, FindsAngleSpeedsParityAndBacklashOverOrientations)
{
    struct Case
    {
        double angleDeg;
        bool mirrored;
        double speed;
        double backlashMs;
        double noisePx;
    };
    std::vector<Case> cases;
    for (double angle : {0.0, 30.0, 150.0, 275.0})
        for (bool mirrored : {false, true})
            for (double speed : {0.5, 2.0})
                for (double backlash : {0.0, 300.0})
                    cases.push_back({angle, mirrored, speed, backlash, 0});
    // With noise on every position, over a longer drift so the noise is small beside it.
    cases.push_back({30, false, 2, 300, 0.03});
    cases.push_back({275, true, 2, 300, 0.03});
    cases.push_back({150, true, 2, 0, 0.03});

    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angleDeg << (c.mirrored ? " mirrored" : "") << " speed "
                                        << c.speed << " backlash " << c.backlashMs << " noise " << c.noisePx);
        // Dec a little slower than RA, as on a real mount, so the speeds cannot be swapped.
        SyntheticMount mount = SyntheticMount::at(c.angleDeg, c.mirrored, c.speed, c.speed * 0.8, c.backlashMs);
        CalibrationSettings settings;
        settings.step0Seconds = 0.5 / c.speed; // about 0.5 px per pulse
        if (c.noisePx > 0) {
            settings.minDrift = 15;
            settings.maxSteps = 60;
        }
        const CalibrationRun run = runCalibration(mount, settings, c.noisePx);
        ASSERT_EQ(run.last.kind, Calibration::Step::Done) << run.last.message;
        const GuideAxes &axes = run.result.axes;
        EXPECT_TRUE(axes.valid());
        EXPECT_LT(angleDiffDeg(axes.angleDeg, c.angleDeg), 1.0) << axes.angleDeg;
        EXPECT_GE(axes.angleDeg, 0);
        EXPECT_LT(axes.angleDeg, 360);
        EXPECT_NEAR(axes.speedRa, c.speed, 0.03 * c.speed);
        EXPECT_NEAR(axes.speedDec, c.speed * 0.8, 0.03 * c.speed * 0.8);
        EXPECT_EQ(axes.parity, c.mirrored ? -1 : 1);
        EXPECT_NEAR(run.result.backlashMs, c.backlashMs, std::max(0.3 * c.backlashMs, c.noisePx > 0 ? 60.0 : 1.0));
        EXPECT_EQ(run.result.warnings.size(), 0u);
        // The east and south pulses brought the star back: it ends near where the backlash
        // clearing left it.
        EXPECT_EQ(countAllPulses(run, GuideDirection::East), countAllPulses(run, GuideDirection::West));
        EXPECT_EQ(countPulses(run, Calibration::Phase::South, GuideDirection::South),
                  countPulses(run, Calibration::Phase::North, GuideDirection::North));
    }
}

TEST(Calibration, StepSequenceAndPhases)
{
    // 1 px per pulse along exact axes: 3 north pulses clear the backlash (3 px), then 5 per axis.
    SyntheticMount mount = SyntheticMount::at(0, false, 2, 2);
    CalibrationSettings settings;
    settings.step0Seconds = 0.5;
    const CalibrationRun run = runCalibration(mount, settings);
    ASSERT_EQ(run.last.kind, Calibration::Step::Done) << run.last.message;

    // Every answer but the last is a pulse of step0 (no lost frames here).
    for (std::size_t i = 0; i + 1 < run.steps.size(); ++i) {
        EXPECT_EQ(run.steps[i].second.kind, Calibration::Step::Pulse) << i;
        EXPECT_DOUBLE_EQ(run.steps[i].second.milliseconds, 500) << i;
    }
    // The phases only move forwards, 2 to 7, each pulse's direction its phase's.
    const std::map<Calibration::Phase, GuideDirection> directions = {
            {Calibration::Phase::Backlash, GuideDirection::North}, {Calibration::Phase::West, GuideDirection::West},
            {Calibration::Phase::East, GuideDirection::East},      {Calibration::Phase::North, GuideDirection::North},
            {Calibration::Phase::South, GuideDirection::South},
    };
    int previous = 1;
    for (const auto &[phase, step] : run.steps) {
        EXPECT_GE(static_cast<int>(phase), previous);
        previous = static_cast<int>(phase);
        if (step.kind == Calibration::Step::Pulse) {
            EXPECT_EQ(step.direction, directions.at(phase)) << static_cast<int>(phase);
        }
    }
    EXPECT_EQ(run.steps.front().first, Calibration::Phase::Backlash);
    EXPECT_EQ(run.steps.back().first, Calibration::Phase::Result);

    EXPECT_EQ(countPulses(run, Calibration::Phase::Backlash, GuideDirection::North), 3);
    EXPECT_EQ(countPulses(run, Calibration::Phase::West, GuideDirection::West), 5);
    EXPECT_EQ(countPulses(run, Calibration::Phase::East, GuideDirection::East), 5);
    EXPECT_EQ(countPulses(run, Calibration::Phase::North, GuideDirection::North), 5);
    EXPECT_EQ(countPulses(run, Calibration::Phase::South, GuideDirection::South), 5);
    EXPECT_EQ(run.steps.size(), 3u + 5 * 4 + 1);
    EXPECT_EQ(run.frames, 3 + 5 * 4 + 1);
    // The star ends 3 px north of where it started (the backlash clearing), back on both axes.
    EXPECT_NEAR(mount.position.x, 400, 1e-9);
    EXPECT_NEAR(mount.position.y, 300 - 3, 1e-9);
    EXPECT_NEAR(run.result.axes.angleDeg, 0, 1e-9);
    EXPECT_NEAR(run.result.backlashMs, 0, 1e-6);
}

TEST(Calibration, FailuresNameTheAxis)
{
    struct Case
    {
        const char *name;
        double speedRa, speedDec;
        double step0;
        std::string message;
        Calibration::Phase phase;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
            // 20 pulses of 10 ms at 0.5 px/s: 0.1 px.
            {"step0 too small",
             0.5,
             0.5,
             0.01,
             "RA calibration failed: the star moved only 0.1 px",
             Calibration::Phase::West,
             {"The star did not move while clearing the Dec backlash"}},
            {"Dec does not move",
             2,
             0,
             0.5,
             "Dec calibration failed: the star moved only 0.0 px",
             Calibration::Phase::North,
             {"The star did not move while clearing the Dec backlash"}},
            {"RA does not move",
             0,
             2,
             0.5,
             "RA calibration failed: the star moved only 0.0 px",
             Calibration::Phase::West,
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticMount mount = SyntheticMount::at(30, false, c.speedRa, c.speedDec);
        CalibrationSettings settings;
        settings.step0Seconds = c.step0;
        const CalibrationRun run = runCalibration(mount, settings);
        EXPECT_EQ(run.last.kind, Calibration::Step::Failed);
        EXPECT_EQ(run.last.message, c.message);
        EXPECT_EQ(run.steps.back().first, c.phase);
        EXPECT_EQ(run.result.warnings, c.warnings);
        // The axis that failed got exactly maxSteps pulses, and nothing followed.
        const GuideDirection direction =
                c.phase == Calibration::Phase::West ? GuideDirection::West : GuideDirection::North;
        EXPECT_EQ(countPulses(run, c.phase, direction), settings.maxSteps);
        if (c.warnings.size() == 1) {
            EXPECT_EQ(countPulses(run, Calibration::Phase::Backlash, GuideDirection::North), settings.maxBacklashSteps);
        }
    }
}

TEST(Calibration, LostStarFramesAreWaitedOutUpToALimit)
{
    CalibrationSettings settings;
    settings.step0Seconds = 0.5;
    SyntheticMount reference = SyntheticMount::at(30, false, 2, 1.5);
    const CalibrationRun clean = runCalibration(reference, settings);
    ASSERT_EQ(clean.last.kind, Calibration::Step::Done);

    struct Case
    {
        const char *name;
        std::set<int> lost;
        bool done;
    };
    const Case cases[] = {
            {"4 lost after a few pulses", {6, 7, 8, 9}, true},
            {"4 lost on the reference frame", {0, 1, 2, 3}, true},
            {"4 lost, found, 4 lost", {6, 7, 8, 9, 11, 12, 13, 14}, true},
            {"5 lost", {6, 7, 8, 9, 10}, false},
            {"5 lost from the start", {0, 1, 2, 3, 4}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticMount mount = SyntheticMount::at(30, false, 2, 1.5);
        const CalibrationRun run = runCalibration(mount, settings, 0, c.lost);
        // A lost frame is answered with a frame and no pulse.
        for (int index : c.lost) {
            const Calibration::Step::Kind kind = run.steps.at(index).second.kind;
            if (kind != Calibration::Step::Failed) {
                EXPECT_EQ(kind, Calibration::Step::Frame) << index;
            }
        }
        if (!c.done) {
            EXPECT_EQ(run.last.kind, Calibration::Step::Failed);
            EXPECT_EQ(run.last.message, "Guide star lost during calibration");
            EXPECT_EQ(run.steps.size(), *c.lost.rbegin() + 1u);
            continue;
        }
        ASSERT_EQ(run.last.kind, Calibration::Step::Done) << run.last.message;
        // The pulses a lost frame followed were not sent or counted again: the same result.
        EXPECT_EQ(run.frames, clean.frames + static_cast<int>(c.lost.size()));
        for (GuideDirection d :
             {GuideDirection::North, GuideDirection::South, GuideDirection::East, GuideDirection::West})
            EXPECT_EQ(countAllPulses(run, d), countAllPulses(clean, d));
        EXPECT_NEAR(run.result.axes.angleDeg, clean.result.axes.angleDeg, 1e-9);
        EXPECT_NEAR(run.result.axes.speedRa, clean.result.axes.speedRa, 1e-9);
        EXPECT_NEAR(run.result.axes.speedDec, clean.result.axes.speedDec, 1e-9);
    }
}

TEST(Calibration, WarnsWhenTheAxesAreFarFromPerpendicular)
{
    SyntheticMount mount = SyntheticMount::at(30, false, 2, 2);
    mount.northDir = unitAtDeg(30 - 63); // 27° from perpendicular
    CalibrationSettings settings;
    const CalibrationRun run = runCalibration(mount, settings);
    ASSERT_EQ(run.last.kind, Calibration::Step::Done);
    EXPECT_EQ(run.result.warnings, std::vector<std::string>{"The RA and Dec axes are 27° from perpendicular"});
    EXPECT_EQ(run.result.axes.parity, 1);

    // 15° off is within the tolerance.
    SyntheticMount nearly = SyntheticMount::at(30, false, 2, 2);
    nearly.northDir = unitAtDeg(30 - 75);
    EXPECT_TRUE(runCalibration(nearly, settings).result.warnings.empty());
}

// ---------------------------------------------------------------------------------------------
// GuideController

namespace {

GuideAxes controllerAxes(int parity)
{
    return GuideAxes{30, 2, 1.5, parity};
}

} // namespace

TEST(GuideController, EachQuadrantPulsesTowardsTheLock)
{
    for (int parity : {1, -1}) {
        const GuideAxes axes = controllerAxes(parity);
        // The mount's own directions, written out: west along 30°, north 90° before (or after).
        SyntheticMount mount = SyntheticMount::at(30, parity < 0, axes.speedRa, axes.speedDec);
        for (double a : {1.5, -1.5})
            for (double b : {1.5, -1.5}) {
                SCOPED_TRACE(testing::Message() << "parity " << parity << " ra " << a << " dec " << b);
                const Vec2 lock = mount.position;
                mount.position = lock + mount.westDir * a + mount.northDir * b;
                GuideHistory history;
                const Correction correction = correct(mount.position - lock, axes, GuideSettings{}, history);
                // Displaced along +RA (where west pulses go): east, positive. Along +Dec: south, negative.
                EXPECT_NEAR(correction.raMs, a / axes.speedRa * 0.7 * 1000, 1e-6);
                EXPECT_NEAR(correction.decMs, -b / axes.speedDec * 0.7 * 1000, 1e-6);
                // On the mount, the pulses take away 70 % of the error.
                mount.apply(correction);
                const Vec2 left = mount.position - lock;
                EXPECT_NEAR(dot(left, mount.westDir), 0.3 * a, 1e-9);
                EXPECT_NEAR(dot(left, mount.northDir), 0.3 * b, 1e-9);
                mount.position = lock;
            }
    }
}

TEST(GuideController, MinErrorClampsAndInvalidInput)
{
    const GuideAxes axes = controllerAxes(1);
    const Vec2 ra = axes.raUnit(), dec = axes.decUnit();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *name;
        Vec2 error;
        GuideSettings settings;
        GuideAxes axes;
        double raMs, decMs;
    };
    const auto with = [](auto change) {
        GuideSettings settings;
        change(settings);
        return settings;
    };
    const Case cases[] = {
            {"below min error", ra * 0.14 + dec * -0.14, {}, axes, 0, 0},
            {"ra above, dec below", ra * 0.2 + dec * 0.1, {}, axes, 0.2 / 2 * 700, 0},
            {"min error 0 still pulses", ra * 0.01 + dec * 0.01, with([](GuideSettings &s) { s.minErrorPx = 0; }), axes,
             0.01 / 2 * 700, -0.01 / 1.5 * 700},
            {"min error 5", ra * 4.9 + dec * 4.9, with([](GuideSettings &s) { s.minErrorPx = 5; }), axes, 0, 0},
            {"max pulse 0.2", ra * 100 + dec * -100, with([](GuideSettings &s) { s.maxPulseSeconds = 0.2; }), axes, 200,
             200},
            {"max pulse 0.2, other signs", ra * -100 + dec * 100,
             with([](GuideSettings &s) { s.maxPulseSeconds = 0.2; }), axes, -200, -200},
            {"max pulse 20 capped at 10 s", ra * 1000 + dec * 1000,
             with([](GuideSettings &s) { s.maxPulseSeconds = 20; }), axes, 10000, -10000},
            {"max pulse 0: no pulses", ra * 10 + dec * 10, with([](GuideSettings &s) { s.maxPulseSeconds = 0; }), axes,
             0, 0},
            {"max pulse NaN: no pulses", ra * 10 + dec * 10, with([](GuideSettings &s) { s.maxPulseSeconds = nan; }),
             axes, 0, 0},
            {"aggressivity", ra * 2 + dec * 3, with([](GuideSettings &s) {
                 s.aggressivityRa = 50;
                 s.aggressivityDec = 100;
             }),
             axes, 2.0 / 2 * 500, -1000},
            {"NaN error", {nan, 1}, {}, axes, 0, 0},
            {"infinite error", {3, inf}, {}, axes, 0, 0},
            {"RA speed 0", ra * 3, {}, GuideAxes{30, 0, 1.5, 1}, 0, 0},
            {"Dec speed negative", dec * 3, {}, GuideAxes{30, 2, -1.5, 1}, 0, 0},
            {"speed NaN", ra * 3, {}, GuideAxes{30, nan, 1.5, 1}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuideHistory history;
        const Correction correction = correct(c.error, c.axes, c.settings, history);
        EXPECT_NEAR(correction.raMs, c.raMs, 1e-6);
        EXPECT_NEAR(correction.decMs, c.decMs, 1e-6);
        const bool usable =
                std::isfinite(c.error.x) && std::isfinite(c.error.y) && c.axes.valid() && std::isfinite(c.axes.speedRa);
        EXPECT_EQ(history.ra.size(), usable ? 1u : 0u);
        EXPECT_EQ(history.lastDecSign, c.decMs > 0 ? 1 : c.decMs < 0 ? -1 : 0);
    }
}

TEST(GuideController, DecModeAllowsOnlyItsDirection)
{
    const GuideAxes axes = controllerAxes(1);
    struct Case
    {
        DecMode mode;
        bool north, south;
    };
    const Case cases[] = {
            {DecMode::Both, true, true},
            {DecMode::North, true, false},
            {DecMode::South, false, true},
            {DecMode::None, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        GuideSettings settings;
        settings.decMode = c.mode;
        GuideHistory history;
        // Displaced along −Dec: a north pulse brings it back.
        const Correction north = correct(axes.decUnit() * -1.5 + axes.raUnit() * 1.0, axes, settings, history);
        EXPECT_NEAR(north.decMs, c.north ? 1.5 / 1.5 * 700 : 0, 1e-6);
        EXPECT_NEAR(north.raMs, 350, 1e-6); // RA is never held back
        const Correction south = correct(axes.decUnit() * 1.5, axes, settings, history);
        EXPECT_NEAR(south.decMs, c.south ? -700 : 0, 1e-6);
        // The Dec history records the errors whatever the mode.
        ASSERT_EQ(history.dec.size(), 2u);
        EXPECT_NEAR(history.dec[0], -1.5, 1e-9);
        EXPECT_NEAR(history.dec[1], 1.5, 1e-9);
        EXPECT_EQ(history.lastDecSign, c.south ? -1 : c.north ? 1 : 0);
    }
}

TEST(GuideController, BacklashIsAddedOnceOnEachReversal)
{
    const GuideAxes axes = controllerAxes(1);
    struct Frame
    {
        double decErrorPx; // along +Dec: a south pulse
        double decMs;
    };
    struct Case
    {
        const char *name;
        bool apply;
        double maxPulse;
        DecMode mode;
        std::vector<Frame> frames;
    };
    // 0.7 · 1.5 px / 1.5 px/s = 700 ms, 300 ms of backlash.
    const Case cases[] = {
            {"reversals",
             true,
             5,
             DecMode::Both,
             {{-1.5, 700}, {-1.5, 700}, {1.5, -1000}, {1.5, -700}, {0.1, 0}, {1.5, -700}, {-1.5, 1000}}},
            {"not applied", false, 5, DecMode::Both, {{-1.5, 700}, {1.5, -700}, {-1.5, 700}}},
            {"the sum keeps to max pulse", true, 0.8, DecMode::Both, {{-1.5, 700}, {1.5, -800}, {-1.5, 800}}},
            // Held back pulses leave the last direction as it was: no reversal to take up.
            {"north only", true, 5, DecMode::North, {{-1.5, 700}, {1.5, 0}, {-1.5, 700}}},
            {"first pulse of a run", true, 5, DecMode::Both, {{1.5, -700}, {1.5, -700}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuideSettings settings;
        settings.applyBacklash = c.apply;
        settings.backlashMs = 300;
        settings.maxPulseSeconds = c.maxPulse;
        settings.decMode = c.mode;
        GuideHistory history;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const Correction correction = correct(axes.decUnit() * c.frames[i].decErrorPx, axes, settings, history);
            EXPECT_NEAR(correction.decMs, c.frames[i].decMs, 1e-6) << "frame " << i;
        }
    }
}

TEST(GuideController, IntegralSumsTheLastTwentyErrors)
{
    const GuideAxes axes = controllerAxes(-1);
    GuideSettings settings;
    settings.iGainRa = 0.5;
    settings.iGainDec = 0.25;
    settings.maxPulseSeconds = 10;
    GuideHistory history;
    const Vec2 ra = axes.raUnit(), dec = axes.decUnit();
    // RA errors 1, 2, 3: the third pulse is 3/v · 0.7 + 0.5 · 6 / v.
    correct(ra * 1 + dec * 1, axes, settings, history);
    correct(ra * 2 + dec * 1, axes, settings, history);
    const Correction third = correct(ra * 3 + dec * 1, axes, settings, history);
    EXPECT_NEAR(third.raMs, (3.0 / 2 * 0.7 + 0.5 * 6 / 2) * 1000, 1e-6);
    EXPECT_NEAR(third.decMs, -(1.0 / 1.5 * 0.7 + 0.25 * 3 / 1.5) * 1000, 1e-6);

    // After 30 more frames of 1 px only the last 20 count.
    for (int i = 0; i < 30; ++i)
        correct(ra * 1 + dec * 0, axes, settings, history);
    ASSERT_EQ(history.ra.size(), static_cast<std::size_t>(kHistoryFrames));
    ASSERT_EQ(history.dec.size(), static_cast<std::size_t>(kHistoryFrames));
    const Correction later = correct(ra * 1, axes, settings, history);
    EXPECT_NEAR(later.raMs, (1.0 / 2 * 0.7 + 0.5 * 20 / 2) * 1000, 1e-6);
    // The integral can turn a pulse around: an error below zero after a long positive run.
    const Correction against = correct(ra * -0.5, axes, settings, history);
    EXPECT_GT(against.raMs, 0);
}

TEST(GuideController, ClosedLoopHalvesThePeriodicError)
{
    // The simulator rig's guide rate, and a worm's periodic error on RA plus a slow Dec drift.
    SyntheticMount mount = SyntheticMount::at(30, false, 1.94, 1.94);
    CalibrationSettings calibrationSettings;
    const CalibrationRun calibration = runCalibration(mount, calibrationSettings);
    ASSERT_EQ(calibration.last.kind, Calibration::Step::Done);
    const GuideAxes axes = calibration.result.axes;

    const double amplitudePx = 4, periodSeconds = 120, decDriftPxPerSecond = 0.01, frameSeconds = 2;
    const auto skyError = [&](double t) {
        return mount.westDir * (amplitudePx * std::sin(2 * std::numbers::pi * t / periodSeconds)) +
               mount.northDir * (decDriftPxPerSecond * t);
    };
    std::mt19937_64 random(3);
    std::normal_distribution<double> noise(0, 0.05);
    const Vec2 lock = mount.position;
    GuideHistory history;
    double guidedSquares = 0, unguidedSquares = 0;
    const int frames = 300;
    for (int i = 0; i < frames; ++i) {
        const double t = i * frameSeconds;
        const Vec2 star = mount.position + skyError(t) + Vec2{noise(random), noise(random)};
        const Vec2 error = star - lock;
        guidedSquares += dot(error, error);
        const Vec2 unguided = skyError(t);
        unguidedSquares += dot(unguided, unguided);
        mount.apply(correct(error, axes, GuideSettings{}, history));
    }
    const double guidedRms = std::sqrt(guidedSquares / frames);
    const double unguidedRms = std::sqrt(unguidedSquares / frames);
    EXPECT_LT(guidedRms * 2, unguidedRms) << "guided " << guidedRms << " unguided " << unguidedRms;
}

// ---------------------------------------------------------------------------------------------
// Dithering

// Every offset lies within the amount of the lock where guiding started, never around the offset before it, so
// the lock never wanders further than the amount and one dither moves it at most twice the amount. Seeded draws,
// each seed a run of dithers around the same lock.
TEST(Dither, OffsetsStayWithinTheAmountOfTheLockAndTheFrame)
{
    struct Case
    {
        const char *name;
        Vec2 lock;
        DitherBounds bounds;
        double maxAmount;
        double minX, maxX, minY, maxY; // what the frame's edges leave of the disc
        bool wholeDisc;                // no edge cuts it
    };
    const Case cases[] = {
            {"centre", {640, 480}, {1280, 960, 20}, 5, -5, 5, -5, 5, true},
            {"large", {640, 480}, {1280, 960, 20}, 50, -50, 50, -50, 50, true},
            // 12 px from the left edge with a margin of 10: at most 2 px to the left; 10 px from
            // the bottom: none downwards.
            {"near the corner", {12, 950}, {1280, 960, 10}, 5, -2, 5, -5, 0, false},
    };
    const std::uint64_t seeds[] = {1, 17, 20261215};
    for (const Case &c : cases) {
        for (const std::uint64_t seed : seeds) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            std::mt19937_64 random(seed);
            DitherSettings settings;
            settings.maxAmountPx = c.maxAmount;
            double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, sumX = 0, sumY = 0, longest = 0, longestMove = 0;
            int zero = 0, inner = 0;
            Vec2 previous;
            const int draws = 10000;
            for (int i = 0; i < draws; ++i) {
                // Always around the same lock: each draw is independent of the last.
                const Vec2 offset = drawDitherOffset(random, c.lock, settings, c.bounds);
                ASSERT_LE(offset.length(), c.maxAmount) << "draw " << i << ": " << offset.x << ", " << offset.y;
                ASSERT_GE(offset.x, c.minX);
                ASSERT_LE(offset.x, c.maxX);
                ASSERT_GE(offset.y, c.minY);
                ASSERT_LE(offset.y, c.maxY);
                ASSERT_LE((offset - previous).length(), 2 * c.maxAmount);
                longestMove = std::max(longestMove, (offset - previous).length());
                previous = offset;
                longest = std::max(longest, offset.length());
                minX = std::min(minX, offset.x);
                maxX = std::max(maxX, offset.x);
                minY = std::min(minY, offset.y);
                maxY = std::max(maxY, offset.y);
                sumX += offset.x;
                sumY += offset.y;
                zero += offset.x == 0 && offset.y == 0;
                inner += offset.length() < c.maxAmount / 2;
            }
            EXPECT_EQ(zero, 0);
            // Spread over all that is allowed: the rim and each side reached.
            const double reach = 0.02 * c.maxAmount;
            EXPECT_GT(longest, c.maxAmount - reach);
            EXPECT_LT(minX, c.minX + reach);
            EXPECT_GT(maxX, c.maxX - reach);
            EXPECT_LT(minY, c.minY + reach);
            EXPECT_GT(maxY, c.maxY - reach);
            if (c.wholeDisc) {
                // Uniform over the disc's area: centred, and a quarter of the draws within half the amount.
                EXPECT_NEAR(sumX / draws, 0, 0.03 * c.maxAmount);
                EXPECT_NEAR(sumY / draws, 0, 0.03 * c.maxAmount);
                EXPECT_NEAR(double(inner) / draws, 0.25, 0.02);
                // From one side of the disc to the other, never beyond.
                EXPECT_GT(longestMove, 1.9 * c.maxAmount);
            }
        }
    }
}

TEST(Dither, NoOffsetWhenNoneFits)
{
    std::mt19937_64 random(5);
    DitherSettings settings;
    // A frame narrower than twice the margin, and a lock so far outside the allowed area that no
    // draw within 5 px reaches it: no offset.
    EXPECT_EQ(drawDitherOffset(random, {7, 100}, settings, {15, 960, 10}).length(), 0);
    EXPECT_EQ(drawDitherOffset(random, {2, 100}, settings, {1280, 960, 20}).length(), 0);
    settings.maxAmountPx = 0;
    EXPECT_EQ(drawDitherOffset(random, {640, 480}, settings, {1280, 960, 20}).length(), 0);
}

TEST(Dither, SettleStates)
{
    using State = DitherSettle::State;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Event
    {
        bool tick;
        double errorPx;
        double now;
        State state;
    };
    struct Case
    {
        const char *name;
        double limitTenths, timeLimit;
        std::vector<Event> events;
    };
    const Case cases[] = {
            {"two frames below", 5, 60, {{false, 0.4, 101, State::Settling}, {false, 0.3, 102, State::Settled}}},
            {"a frame above resets",
             5,
             60,
             {{false, 0.4, 101, State::Settling},
              {false, 0.6, 102, State::Settling},
              {false, 0.4, 103, State::Settling},
              {false, 0.1, 104, State::Settled},
              {false, 3.0, 105, State::Settled}}},
            {"at the limit is not below",
             5,
             60,
             {{false, 0.5, 101, State::Settling}, {false, 0.5, 102, State::Settling}}},
            {"limit 1 tenth", 1, 60, {{false, 0.2, 101, State::Settling}, {false, 0.09, 102, State::Settling}}},
            {"NaN is not below",
             5,
             60,
             {{false, 0.4, 101, State::Settling},
              {false, nan, 102, State::Settling},
              {false, 0.4, 103, State::Settling},
              {false, 0.4, 104, State::Settled}}},
            {"time-out before the frame counts",
             5,
             3,
             {{false, 0.4, 101, State::Settling},
              {true, 0, 103, State::Settling},
              {false, 0.4, 103.5, State::TimedOut},
              {false, 0.1, 104, State::TimedOut}}},
            {"a tick only checks the time",
             5,
             60,
             {{false, 0.4, 101, State::Settling}, {true, 0, 150, State::Settling}, {false, 0.4, 151, State::Settled}}},
            {"ticks time out without frames",
             5,
             60,
             {{true, 0, 160, State::Settling}, {true, 0, 160.5, State::TimedOut}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DitherSettle settle;
        EXPECT_EQ(settle.frame(0.1, 99), State::Idle);
        DitherSettings settings;
        settings.limitTenths = c.limitTenths;
        settings.timeLimitSeconds = c.timeLimit;
        settle.start(settings, 100);
        EXPECT_TRUE(settle.settling());
        EXPECT_DOUBLE_EQ(settle.limitPx(), c.limitTenths * 0.1);
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const Event &e = c.events[i];
            const State state = e.tick ? settle.tick(e.now) : settle.frame(e.errorPx, e.now);
            EXPECT_EQ(state, e.state) << "event " << i;
            EXPECT_EQ(settle.state(), e.state) << "event " << i;
        }
    }

    // A restart counts afresh: one frame below from the last settle does not carry over.
    DitherSettle settle;
    DitherSettings settings;
    settle.start(settings, 0);
    EXPECT_EQ(settle.frame(0.1, 1), State::Settling);
    EXPECT_DOUBLE_EQ(settle.lastDistance(), 0.1);
    settle.start(settings, 2);
    EXPECT_EQ(settle.frame(0.2, 3), State::Settling);
    EXPECT_DOUBLE_EQ(settle.elapsed(3), 1);
    EXPECT_EQ(settle.frame(0.2, 4), State::Settled);
    settle.cancel();
    EXPECT_EQ(settle.state(), State::Idle);
}

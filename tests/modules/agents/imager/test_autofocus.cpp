// The autofocus search driven through a small simulated focuser over synthetic focus curves: hyperbolic HFD and
// peaked contrast with seeded noise, focus on either side of the start, near a limit and beyond it, flat curves and
// frames without a star, and a drawtube with mechanical backlash modelled as the focuser simulator models it.

#include "modules/agents/imager/Autofocus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace velnor::agents::imager;

namespace {

// A focuser as the simulator models one without backlash compensation: the reported position is the motor's, and
// the drawtube follows the motor with up to `slack` steps of play — it lags `slack` behind on the way out and
// sits at the motor on the way in. Focus depends on the drawtube.
class SimulatedFocuser
{
public:
    SimulatedFocuser(double position, double slack)
        : motor_(position)
        // As after a move outward: the worst start for a search that must take up the play itself.
        , optical_(position - slack)
        , slack_(slack)
    {}

    void moveTo(double target)
    {
        motor_ = target;
        optical_ = std::clamp(optical_, motor_ - slack_, motor_);
    }
    double reported() const { return motor_; }
    double optical() const { return optical_; }

private:
    double motor_, optical_, slack_;
};

enum class Sky {
    Stars,       // the focus curve of the case
    Flat,        // the measure does not change with focus
    NoStar,      // no frame has a star
    StarLost,    // stars until the sixth frame, none after
    BadMeasures, // a measure that is no number
};

struct Case
{
    const char *name;
    FocusEstimator estimator = FocusEstimator::Hfd;
    double start = 50000; // P0
    double best = 50000;  // true best focus of the drawtube
    double width = 100;   // HFD: b of the hyperbola; contrast: half width of the peak, steps
    double noise = 0.03;  // relative, one sigma
    double minPosition = 0, maxPosition = 100000;
    double initial = 100, final = 20, backlash = 0, overshootFactor = 1;
    double slack = 0; // the drawtube's mechanical play
    // One position whose frames measure this many times worse than the curve (a passing cloud, a gust).
    double bumpPosition = -1, bumpFactor = 1;
    Sky sky = Sky::Stars;
    const char *failure = nullptr; // texts ("a|b") one of which the failure's reason holds; nullptr: success
    bool frameBudget = true;       // false where a limit cuts the range the frames are counted against
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

double truth(const Case &c, double optical)
{
    const double u = (optical - c.best) / c.width;
    if (c.estimator == FocusEstimator::Hfd)
        return c.sky == Sky::Flat ? 3.0 : 2.5 * std::sqrt(1 + u * u);
    // RMS contrast of a star field: the stars' peaks fall with the square of their width, over the noise floor.
    return c.sky == Sky::Flat ? 0.2 : 0.05 + 0.4 / (1 + u * u);
}

// Whether the search's overshoot covers the drawtube's play, so that it is where the focuser says after each move.
bool playTakenUp(const Case &c)
{
    return std::round(c.backlash * c.overshootFactor) >= c.slack;
}

struct Outcome
{
    AutofocusStep end;
    SimulatedFocuser focuser{0, 0};
    int frames = 0;
    double lowest = 0, highest = 0; // the range of the frames' positions
    std::vector<std::string> faults;
};

// Runs the search to its end, checking every instruction as it goes: no move outside the focuser's range, every
// overshoot exactly BACKLASH × factor (or cut at the outer limit) and taken back at once, every frame taken at the
// position reported and after a move inward, with the drawtube where the focuser says it is when the overshoot
// covers the play.
Outcome drive(const Case &c, unsigned seed)
{
    AutofocusParameters parameters;
    parameters.initialSteps = c.initial;
    parameters.finalSteps = c.final;
    parameters.backlashSteps = c.backlash;
    parameters.backlashOvershootFactor = c.overshootFactor;
    parameters.estimator = c.estimator;
    parameters.minPosition = c.minPosition;
    parameters.maxPosition = c.maxPosition;
    const double overshoot = std::round(c.backlash * c.overshootFactor);

    Outcome outcome;
    outcome.focuser = SimulatedFocuser(c.start, c.slack);
    outcome.lowest = outcome.highest = c.start;
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0, 1);
    Autofocus search(c.start, parameters);
    int lastDirection = 0;         // of the last move that changed the position: +1 out, −1 in
    bool overshootPending = false; // the last move went past its target
    double overshootFrom = 0;
    const auto fault = [&](std::string text) {
        outcome.faults.push_back(std::move(text));
    };

    for (int instruction = 0; instruction < 2000 && !search.finished(); ++instruction) {
        const AutofocusStep step = search.next();
        const double here = outcome.focuser.reported();
        switch (step.kind) {
        case AutofocusStep::Kind::Move: {
            if (step.position < c.minPosition || step.position > c.maxPosition)
                fault("move to " + std::to_string(step.position) + " outside the range");
            if (overshootPending && step.position >= here)
                fault("an overshoot to " + std::to_string(here) + " not taken back by a move inward");
            if (step.overshoot && std::min(step.position - overshoot, c.maxPosition) < here - 1e-9)
                fault("an overshoot move inward");
            overshootPending = step.overshoot;
            overshootFrom = step.position;
            if (step.position != here)
                lastDirection = step.position > here ? 1 : -1;
            outcome.focuser.moveTo(step.position);
            search.moved();
            break;
        }
        case AutofocusStep::Kind::Measure: {
            if (overshootPending)
                fault("a frame at the overshoot " + std::to_string(overshootFrom));
            else if (step.position != here)
                fault("a frame said to be at " + std::to_string(step.position) + " taken at " + std::to_string(here));
            // Without an overshoot there is no backlash to take up, and a frame may follow a move outward.
            if (overshoot > 0 && lastDirection >= 0)
                fault("a frame at " + std::to_string(here) + " not approached inward");
            if (playTakenUp(c) && outcome.focuser.optical() != here)
                fault("a frame with the drawtube at " + std::to_string(outcome.focuser.optical()) + ", not " +
                      std::to_string(here));
            ++outcome.frames;
            outcome.lowest = std::min(outcome.lowest, here);
            outcome.highest = std::max(outcome.highest, here);
            const bool star = c.sky != Sky::NoStar && !(c.sky == Sky::StarLost && outcome.frames >= 6);
            if (!star)
                search.measureFailed("no star");
            else if (c.sky == Sky::BadMeasures)
                search.measured(std::nan(""));
            else {
                double value = truth(c, outcome.focuser.optical()) * (1 + c.noise * gauss(random));
                if (here == c.bumpPosition)
                    value = c.estimator == FocusEstimator::Hfd ? value * c.bumpFactor : value / c.bumpFactor;
                search.measured(value);
            }
            break;
        }
        case AutofocusStep::Kind::Succeeded:
        case AutofocusStep::Kind::Failed: break;
        }
    }
    outcome.end = search.next();
    if (!search.finished())
        fault("the search did not end");
    if (search.framesUsed() != outcome.frames)
        fault("framesUsed " + std::to_string(search.framesUsed()) + ", frames taken " + std::to_string(outcome.frames));
    if (overshootPending)
        fault("the search ended at an overshoot");
    if (outcome.end.position != outcome.focuser.reported())
        fault("the end names " + std::to_string(outcome.end.position) + ", the focuser is at " +
              std::to_string(outcome.focuser.reported()));
    return outcome;
}

bool holdsOneOf(const std::string &reason, std::string texts)
{
    for (size_t start = 0, end = 0; start <= texts.size(); start = end + 1) {
        end = std::min(texts.find('|', start), texts.size());
        if (reason.find(texts.substr(start, end - start)) != std::string::npos)
            return true;
    }
    return false;
}

class AutofocusSearch : public testing::TestWithParam<Case>
{
};

// Every case runs with several noise seeds: a search that works only for lucky noise is a fault.
constexpr unsigned kSeeds = 25;

TEST_P(AutofocusSearch, FindsFocusOrReturnsToTheStart)
{
    const Case &c = GetParam();
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome outcome = drive(c, seed);
        for (const std::string &fault : outcome.faults)
            ADD_FAILURE() << fault;
        if (c.failure) {
            ASSERT_EQ(outcome.end.kind, AutofocusStep::Kind::Failed) << "ended at " << outcome.end.position;
            EXPECT_TRUE(holdsOneOf(outcome.end.reason, c.failure)) << outcome.end.reason;
            EXPECT_EQ(outcome.focuser.reported(), c.start);
            if (playTakenUp(c)) {
                EXPECT_EQ(outcome.focuser.optical(), c.start);
            }
            continue;
        }
        ASSERT_EQ(outcome.end.kind, AutofocusStep::Kind::Succeeded) << outcome.end.reason;
        EXPECT_LE(std::fabs(outcome.focuser.optical() - c.best), c.final)
                << "ended at " << outcome.focuser.optical() << ", best focus " << c.best;
        if (playTakenUp(c)) {
            EXPECT_EQ(outcome.focuser.optical(), outcome.focuser.reported());
        }
        if (!c.frameBudget)
            continue;
        // Half of a sweep at FINAL steps over the range the search covered.
        const double sweep = (outcome.highest - outcome.lowest) / c.final + 1;
        EXPECT_LE(outcome.frames, 0.5 * sweep)
                << outcome.frames << " frames over " << outcome.lowest << "–" << outcome.highest;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Autofocus, AutofocusSearch,
        testing::Values(
                // HFD: focus inward, outward and at the start, between the coarse steps, a narrow and a wide curve.
                Case{"HfdInward600", FocusEstimator::Hfd, 50600, 50000},
                Case{"HfdOutward600", FocusEstimator::Hfd, 49400, 50000},
                Case{"HfdAtStart", FocusEstimator::Hfd, 50000, 50000},
                Case{"HfdBetweenSteps", FocusEstimator::Hfd, 50000, 50137},
                Case{"HfdNearOuterTurn", FocusEstimator::Hfd, 50000, 50250},
                Case{"HfdInward1234", FocusEstimator::Hfd, 51234, 50000},
                Case{"HfdNarrow", FocusEstimator::Hfd, 50300, 50000, 40},
                Case{"HfdWide", FocusEstimator::Hfd, 49700, 49970, 160},
                Case{"HfdNoisy", FocusEstimator::Hfd, 50450, 50000, 100, 0.06},
                Case{.name = "HfdCoarseSteps",
                     .start = 48000,
                     .best = 50000,
                     .width = 200,
                     .initial = 300,
                     .final = 30},
                // The drawtube's play: taken up by the overshoot, and with a factor on a smaller setting.
                Case{.name = "HfdBacklash", .start = 50500, .best = 50000, .backlash = 25, .slack = 25},
                Case{.name = "HfdBacklashFactor",
                     .start = 49600,
                     .best = 50000,
                     .backlash = 20,
                     .overshootFactor = 1.5,
                     .slack = 25},
                // Near the limits: the steps and the overshoot are cut there.
                Case{.name = "HfdNearInnerLimit", .start = 430, .best = 120, .minPosition = 0},
                Case{.name = "HfdNearOuterLimit",
                     .start = 99600,
                     .best = 99820,
                     .backlash = 50,
                     .slack = 25,
                     .frameBudget = false},
                Case{.name = "HfdStartAtOuterLimit", .start = 100000, .best = 99750, .backlash = 25, .slack = 25},
                // Contrast, maximised.
                Case{"ContrastInward600", FocusEstimator::Contrast, 50600, 50000},
                Case{"ContrastOutward400", FocusEstimator::Contrast, 49600, 50000},
                Case{"ContrastAtStart", FocusEstimator::Contrast, 50000, 50000},
                Case{"ContrastBetweenSteps", FocusEstimator::Contrast, 50000, 49930, 150},
                Case{"ContrastNarrow", FocusEstimator::Contrast, 50300, 49960, 50},
                Case{"ContrastWide", FocusEstimator::Contrast, 50000, 49940, 250},
                Case{.name = "ContrastBacklash",
                     .estimator = FocusEstimator::Contrast,
                     .start = 50300,
                     .best = 50000,
                     .backlash = 30,
                     .slack = 25},
                // Failures: the focuser goes back to where it started.
                // A curve that never turns: flat, or improving for longer than a search may go.
                Case{.name = "FlatHfd", .sky = Sky::Flat, .failure = "did not turn"},
                Case{.name = "FlatContrast",
                     .estimator = FocusEstimator::Contrast,
                     .sky = Sky::Flat,
                     .failure = "did not turn"},
                Case{.name = "FocusFarAway", .start = 50000, .best = 30000, .noise = 0, .failure = "did not turn"},
                Case{.name = "NoStar", .backlash = 25, .slack = 25, .sky = Sky::NoStar, .failure = "no star"},
                Case{.name = "StarLost",
                     .start = 50600,
                     .backlash = 25,
                     .slack = 25,
                     .sky = Sky::StarLost,
                     .failure = "no star"},
                Case{.name = "BadMeasure", .sky = Sky::BadMeasures, .failure = "not a positive number"},
                // Focus beyond a limit: the curve still improves there, or (where noise made the last full step
                // look best) the fitted best lies outside.
                Case{.name = "FocusBeyondInnerLimit",
                     .start = 330,
                     .best = -400,
                     .failure = "inner limit|outside the sampled range"},
                Case{.name = "FocusBeyondOuterLimit",
                     .start = 99700,
                     .best = 100500,
                     .backlash = 25,
                     .slack = 25,
                     .failure = "outer limit"},
                // The inner limit stops the search before the curve has turned there, and a single bad frame at
                // the limit that looks like a turn is outweighed in the fit: focus is not confirmed.
                Case{.name = "NoTurnBeforeLimit",
                     .start = 330,
                     .best = 100,
                     .width = 400,
                     .noise = 0.005,
                     .failure = "does not turn before the focuser's inner limit 0"},
                Case{.name = "BadFrameAtLimit",
                     .start = 130,
                     .best = 100,
                     .width = 400,
                     .noise = 0,
                     .bumpPosition = 0,
                     .bumpFactor = 1.2,
                     .failure = "too flat"}),
        [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Settings or a start the search cannot use end it at once, without a move.
TEST(Autofocus, RefusesUnusableSettingsWithoutMoving)
{
    struct Refusal
    {
        double start;
        AutofocusParameters parameters;
        const char *reason;
    };
    const auto with = [](auto change) {
        AutofocusParameters p;
        change(p);
        return p;
    };
    const Refusal refusals[] = {
            {100001, {}, "outside its range"},
            {-1, {}, "outside its range"},
            {std::nan(""), {}, "outside its range"},
            {500, with([](auto &p) { p.initialSteps = 0; }), "initial focus step"},
            {500, with([](auto &p) { p.finalSteps = 0.5; }), "final focus step"},
            {500, with([](auto &p) { p.backlashSteps = -1; }), "backlash"},
            {500, with([](auto &p) { p.backlashOvershootFactor = 0.5; }), "overshoot factor"},
            {500, with([](auto &p) { p.minPosition = p.maxPosition = 500; }), "range"},
    };
    for (const Refusal &refusal : refusals) {
        Autofocus search(refusal.start, refusal.parameters);
        EXPECT_TRUE(search.finished());
        EXPECT_EQ(search.next().kind, AutofocusStep::Kind::Failed);
        EXPECT_NE(search.next().reason.find(refusal.reason), std::string::npos) << search.next().reason;
    }
}

// The first instructions spelled out: out by 3 × INITIAL past the overshoot and back, a frame, one step in.
TEST(Autofocus, GoesOutPastTheOvershootThenStepsIn)
{
    AutofocusParameters parameters;
    parameters.backlashSteps = 40;
    parameters.backlashOvershootFactor = 1.5;
    Autofocus search(1000, parameters);
    const auto expect = [&](AutofocusStep::Kind kind, double position, bool overshoot) {
        const AutofocusStep step = search.next();
        EXPECT_EQ(step.kind, kind);
        EXPECT_EQ(step.position, position);
        EXPECT_EQ(step.overshoot, overshoot);
    };
    expect(AutofocusStep::Kind::Move, 1360, true);
    search.measured(3); // not the pending instruction: ignored
    expect(AutofocusStep::Kind::Move, 1360, true);
    search.moved();
    expect(AutofocusStep::Kind::Move, 1300, false);
    search.moved();
    expect(AutofocusStep::Kind::Measure, 1300, false);
    search.moved(); // ignored
    expect(AutofocusStep::Kind::Measure, 1300, false);
    search.measured(5);
    expect(AutofocusStep::Kind::Move, 1200, false);
    search.moveFailed("Limit reached");
    // Back to the start from the outer side, and the reason.
    expect(AutofocusStep::Kind::Move, 1060, true);
    search.moved();
    expect(AutofocusStep::Kind::Move, 1000, false);
    search.moved();
    expect(AutofocusStep::Kind::Failed, 1000, false);
    EXPECT_NE(search.next().reason.find("did not reach 1200: Limit reached"), std::string::npos)
            << search.next().reason;
    EXPECT_EQ(search.framesUsed(), 1);
}

// A move that fails on the way back: the reason says the focuser is not at the start.
TEST(Autofocus, SaysWhenTheReturnFails)
{
    Autofocus search(1000, {});
    search.moved();
    search.measureFailed("no star");
    ASSERT_EQ(search.next().kind, AutofocusStep::Kind::Move);
    EXPECT_EQ(search.next().position, 1000);
    search.moveFailed("Motion aborted");
    ASSERT_EQ(search.next().kind, AutofocusStep::Kind::Failed);
    EXPECT_NE(search.next().reason.find("no star"), std::string::npos);
    EXPECT_NE(search.next().reason.find("return to 1000 failed: Motion aborted"), std::string::npos)
            << search.next().reason;
}

// The fit alone on exact curves: it must give back the curve's parameters, wherever the points lie.
TEST(Autofocus, FitRecoversExactCurves)
{
    struct Curve
    {
        FocusEstimator estimator;
        double best, value, width;
        std::vector<double> positions;
    };
    const Curve curves[] = {
            {FocusEstimator::Hfd, 50037, 2.4, 80, {49800, 49900, 49990, 50010, 50030, 50050, 50100, 50200}},
            {FocusEstimator::Hfd, 120, 3.1, 150, {0, 60, 100, 140, 160, 220, 320}},
            {FocusEstimator::Hfd, 99990, 1.8, 40, {99900, 99950, 99980, 100000, 99960}},
            {FocusEstimator::Contrast, 50037, 0.5, 2e-6, {49800, 49900, 49990, 50010, 50030, 50050, 50100, 50200}},
    };
    for (const Curve &curve : curves) {
        FocusFit truth;
        truth.position = curve.best;
        truth.value = curve.value;
        truth.width = curve.width;
        std::vector<FocusSample> samples;
        for (double x : curve.positions)
            samples.push_back({x, truth.valueAt(x, curve.estimator), false});
        const Result<FocusFit> fit = fitFocusCurve(samples, curve.estimator);
        ASSERT_TRUE(fit.ok()) << fit.error;
        EXPECT_NEAR(fit.value.position, curve.best, 1e-6);
        EXPECT_NEAR(fit.value.value, curve.value, 1e-9 * curve.value);
        EXPECT_NEAR(fit.value.width, curve.width, 1e-6 * curve.width);
        const auto [first, last] = std::minmax_element(curve.positions.begin(), curve.positions.end());
        EXPECT_EQ(fit.value.firstPosition, *first);
        EXPECT_EQ(fit.value.lastPosition, *last);
        // How many times worse the curve is at the ends than at its best.
        const auto rise = [&](double x) {
            const double v = truth.valueAt(x, curve.estimator);
            return curve.estimator == FocusEstimator::Hfd ? v / curve.value : curve.value / v;
        };
        EXPECT_NEAR(fit.value.lowerRise, rise(*first), 1e-9);
        EXPECT_NEAR(fit.value.upperRise, rise(*last), 1e-9);
    }
}

// Curves that must not fit: too few points or positions, and a curve bent the wrong way.
TEST(Autofocus, FitRefusesCurvesWithoutAnOptimum)
{
    struct Refusal
    {
        FocusEstimator estimator;
        std::vector<FocusSample> samples;
        const char *reason;
    };
    const Refusal refusals[] = {
            {FocusEstimator::Hfd, {{0, 3}, {10, 2}, {20, 3}, {30, 4}}, "too few points"},
            {FocusEstimator::Hfd, {{0, 3}, {0, 3.1}, {20, 2}, {20, 2.1}, {20, 2.05}}, "too few points"},
            // HFD largest in the middle.
            {FocusEstimator::Hfd, {{0, 2}, {10, 3}, {20, 3.5}, {30, 3}, {40, 2}}, "no minimum"},
            // Contrast lowest in the middle.
            {FocusEstimator::Contrast, {{0, 0.5}, {10, 0.3}, {20, 0.2}, {30, 0.3}, {40, 0.5}}, "no maximum"},
            // HFD² on a straight line: no curvature at all.
            {FocusEstimator::Hfd,
             {{0, 2}, {10, std::sqrt(5.0)}, {20, std::sqrt(6.0)}, {30, std::sqrt(7.0)}, {40, std::sqrt(8.0)}},
             "no minimum"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.reason);
        const Result<FocusFit> fit = fitFocusCurve(refusal.samples, refusal.estimator);
        ASSERT_FALSE(fit.ok());
        EXPECT_NE(fit.error.find(refusal.reason), std::string::npos) << fit.error;
    }
}

} // namespace

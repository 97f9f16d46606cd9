#pragma once

// The autofocus search, as a pure state machine: it says where the focuser goes and when a frame is taken, and is
// told what each frame measured. No bus, no clock, no thread; the runner moves the focuser, takes the frames and
// feeds the results back, so the search runs alike against the real devices and in a test.
//
// Protocol: `next()` is the instruction to carry out now. It stays the same until the runner reports it done:
// `moved()` (or `moveFailed`) after a Move, `measured(value)` (or `measureFailed`) after a Measure. Succeeded and
// Failed are final. A report that does not answer the pending instruction is ignored.
//
// Search. The focuser starts at P0. Every frame is taken after a move inward (towards lower positions): a move
// outward goes past its target by BACKLASH × BACKLASH_OVERSHOOT_FACTOR and comes back in, so it is two Move steps,
// and the drawtube's play is always taken up the same way when a frame is taken.
//
// - Coarse: out to P0 + 3 × INITIAL, then in by INITIAL while the measure improves, and on until it has worsened
//   two steps past the best and is, at the last of them, 30 % worse than the best (kCoarseRise: one noisy frame is
//   no turn). When the best is the outermost point, focus lies further out: out by another 3 × INITIAL and in
//   again; the outer side needs two points and the same rise, and gets one more step out where it lacks them.
// - Fine: four frames FINAL apart around the coarse estimate of the best (the vertex through the best point and
//   its neighbours), two each side.
// - Fit: every point within 2 × INITIAL of the best, and on each side further ones out to the first 30 % worse
//   (a wide curve needs them). "HFD": the hyperbola HFD² = a²(1 + (x − c)²/b²), fitted as a quadratic in HFD².
//   "CONTRAST": a parabola in 1/contrast, whose vertex is the contrast's peak: a contrast peak falls off like
//   1/(1 + u²), so its reciprocal is a parabola well beyond the top, where a parabola in the contrast itself would
//   be pulled off centre by the flanks.
// - Success: the fitted best lies inside the fitted points and the fitted curve is at least 20 % worse
//   (kMinFocusRise) at both ends of them; the focuser moves there, from the outer side, and one confirming frame
//   is taken. The coarse search covers at least 4 × INITIAL with five frames, so the frames used stay at or below
//   half of a sweep at FINAL steps over the range covered when INITIAL ≥ 5 × FINAL (as the defaults are).
//
// Failure (a frame without a measure, the search reaching a limit of the focuser before the curve turned, no turn
// within kMaxCoarseFrames, too few points, no minimum, a minimum outside the points, a curve too flat): the
// focuser returns to P0, again from the outer side, and the last instruction is Failed with the reason. No move
// leaves [minPosition, maxPosition]: frames are taken no further out than the overshoot allows (outerFrameLimit),
// and only the return to a P0 beyond that has its overshoot cut at the limit.

#include "modules/agents/imager/Result.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::imager {

// Measures of focus: "HFD" (half-flux diameter, smaller is better) or "CONTRAST" (RMS contrast, larger is better).
enum class FocusEstimator { Hfd, Contrast };

// The search's settings: "AGENT_IMAGER_FOCUS" (focuser steps) and "AGENT_IMAGER_FOCUS_ESTIMATOR", and the
// focuser's range. "REPEAT" and "DELAY" belong to the runner (a failed search is started again).
struct AutofocusParameters
{
    double initialSteps = 100;          // "INITIAL": the coarse step, 1–10000
    double finalSteps = 20;             // "FINAL": the fine step, 1–1000
    double backlashSteps = 0;           // "BACKLASH": the slack taken up on a reversal, 0–10000
    double backlashOvershootFactor = 1; // "BACKLASH_OVERSHOOT_FACTOR": overshoot = BACKLASH × this, 1–3
    FocusEstimator estimator = FocusEstimator::Hfd;
    double minPosition = 0;      // the focuser's range ("FOCUSER_POSITION" min and max), steps
    double maxPosition = 100000; //

    // Why these settings cannot run a search; success when they can.
    Status check() const;
    // How far a move outward goes past its target, whole steps.
    double overshootSteps() const;
    // The outermost position a frame is taken at: one that can still be approached from outside.
    double outerFrameLimit() const;
};

// Searches that have not turned within this many coarse frames give up (a curve that keeps improving towards a
// far limit is more likely a fault of the measure than a focuser that far out of focus).
constexpr int kMaxCoarseFrames = 40;
// The fewest points a focus curve is fitted to (three parameters, and some to spare against noise).
constexpr int kMinFitPoints = 5;
// How much worse than at its best the fitted curve must be at both ends of the fitted points: 1.2 is 20 %.
constexpr double kMinFocusRise = 1.2;
// How much worse than the best a measured point must be before the coarse search takes a side as turned. Above
// kMinFocusRise, because a single measure's noise can make a point look worse than the fitted curve is there.
constexpr double kCoarseRise = 1.3;

struct AutofocusStep
{
    enum class Kind { Move, Measure, Succeeded, Failed };
    Kind kind = Kind::Measure;
    // Move: the absolute target of this move. Measure: where the frame is taken. Succeeded: the focus position
    // the focuser is at. Failed: the start position P0, where the focuser was brought back to.
    double position = 0;
    bool overshoot = false; // Move: a move past the target, taken back by the next one
    std::string reason;     // Failed: why
};

struct FocusSample
{
    double position = 0;
    double value = 0; // HFD in pixels, or RMS contrast
    bool fine = false;
};

// A fitted focus curve. For "HFD", HFD(x) = a·sqrt(1 + (x − c)²/b²); for "CONTRAST", a parabola in 1/contrast
// with its vertex at (c, 1/a): contrast(x) = 1/(1/a + k·(x − c)²).
struct FocusFit
{
    double position = 0;                        // c: the best focus
    double value = 0;                           // a: the measure there
    double width = 0;                           // HFD: b, steps; contrast: k
    double firstPosition = 0, lastPosition = 0; // the fitted points' range
    // How many times worse than at the best the fitted curve is at the lower and at the upper end of that range.
    double lowerRise = 0, upperRise = 0;

    // The fitted measure at `position`.
    double valueAt(double position, FocusEstimator estimator) const;
};

// Least-squares fit of the focus curve to the samples: HFD² (or 1/contrast) as a quadratic in x, each point
// weighted by its relative error, as the noise of either measure grows with it. Fails when there are fewer than
// kMinFitPoints samples or fewer than three positions, or when the fitted curve has no minimum (no maximum for
// contrast). It does not judge the fit (see `Autofocus`).
Result<FocusFit> fitFocusCurve(const std::vector<FocusSample> &samples, FocusEstimator estimator);

class Autofocus
{
public:
    Autofocus(double startPosition, AutofocusParameters parameters);

    // The instruction to carry out now.
    const AutofocusStep &next() const { return step_; }
    bool finished() const;

    // The pending Move was made.
    void moved();
    // The pending Move failed: the search fails, and the focuser is sent back to P0.
    void moveFailed(std::string reason);
    // The frame of the pending Measure gave `value` (HFD in pixels, or RMS contrast). A value that is not a
    // positive finite number counts as a failed measure.
    void measured(double value);
    // The frame of the pending Measure gave no measure (no star, an exposure that failed): the search fails.
    void measureFailed(std::string reason);

    // The coarse and fine points measured so far (not the confirming frame).
    const std::vector<FocusSample> &samples() const { return samples_; }
    // Every frame taken: measured, failed and the confirming one.
    int framesUsed() const { return frames_; }
    // The fitted curve, once the fine search has been fitted.
    const std::optional<FocusFit> &fit() const { return fit_; }
    double startPosition() const { return start_; }

private:
    enum class Phase { Coarse, Fine, Confirm, Returning, Done };

    // Moves the focuser to `target` (from the outer side) and then takes a frame there.
    void measureAt(double target);
    void planMove(double target);
    void showNext();
    void fail(std::string reason);
    void continueCoarse();
    void startFine();
    void finishFine();
    bool better(double a, double b) const;
    // How many times worse `value` is than `best` (1: as good).
    double worseBy(double value, double best) const;
    bool sampled(double position) const;

    AutofocusParameters parameters_;
    double start_ = 0;
    double position_ = 0;        // where the focuser is once the moves made so far are done
    bool positionKnown_ = true;  // false after a failed move
    bool approachKnown_ = false; // the focuser's last move went inward
    Phase phase_ = Phase::Coarse;
    std::deque<AutofocusStep> moves_;  // the moves still to make before the next frame or the end
    std::deque<double> coarseTargets_; // coarse positions still to measure, in order (always inward)
    std::deque<double> fineTargets_;   // fine positions still to measure, in order (always inward)
    std::vector<FocusSample> samples_;
    int frames_ = 0;
    int coarseFrames_ = 0;
    double coarseBest_ = 0; // the best coarse position, which the fitted points are chosen around
    std::optional<FocusFit> fit_;
    std::string failure_;
    AutofocusStep step_;
};

} // namespace velnor::agents::imager

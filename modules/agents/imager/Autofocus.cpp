#include "modules/agents/imager/Autofocus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velnor::agents::imager {

namespace {

// A position as text: focuser positions are whole steps, shown without a fraction.
std::string steps(double position)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", position);
    return text;
}

std::string percent(double rise)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %%", (rise - 1) * 100);
    return text;
}

double worseBy(double value, double best, FocusEstimator estimator)
{
    return estimator == FocusEstimator::Hfd ? value / best : best / value;
}

// Solves the 3 × 3 system m·p = r by elimination with partial pivoting; false when it is singular.
bool solve3(std::array<std::array<double, 3>, 3> m, std::array<double, 3> r, std::array<double, 3> &p)
{
    for (int column = 0; column < 3; ++column) {
        int pivot = column;
        for (int row = column + 1; row < 3; ++row)
            if (std::fabs(m[row][column]) > std::fabs(m[pivot][column]))
                pivot = row;
        // The matrix is that of centred, scaled positions (|t| ≤ 1): a pivot this small means fewer than three
        // distinct positions carry weight.
        if (std::fabs(m[pivot][column]) < 1e-12)
            return false;
        std::swap(m[pivot], m[column]);
        std::swap(r[pivot], r[column]);
        for (int row = column + 1; row < 3; ++row) {
            const double f = m[row][column] / m[column][column];
            for (int k = column; k < 3; ++k)
                m[row][k] -= f * m[column][k];
            r[row] -= f * r[column];
        }
    }
    for (int row = 2; row >= 0; --row) {
        double sum = r[row];
        for (int k = row + 1; k < 3; ++k)
            sum -= m[row][k] * p[k];
        p[row] = sum / m[row][row];
    }
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

} // namespace

Status AutofocusParameters::check() const
{
    if (!(initialSteps >= 1))
        return Status::failure("the initial focus step must be at least 1");
    if (!(finalSteps >= 1))
        return Status::failure("the final focus step must be at least 1");
    if (!(backlashSteps >= 0))
        return Status::failure("the focuser backlash must not be negative");
    if (!(backlashOvershootFactor >= 1))
        return Status::failure("the backlash overshoot factor must be at least 1");
    if (!(std::isfinite(minPosition) && std::isfinite(maxPosition) && minPosition < maxPosition))
        return Status::failure("the focuser reports no usable range");
    return Status::success();
}

double AutofocusParameters::overshootSteps() const
{
    return std::round(backlashSteps * backlashOvershootFactor);
}

double AutofocusParameters::outerFrameLimit() const
{
    return std::max(minPosition, maxPosition - overshootSteps());
}

double FocusFit::valueAt(double x, FocusEstimator estimator) const
{
    const double d = x - position;
    if (estimator == FocusEstimator::Hfd)
        return value * std::sqrt(1 + d * d / (width * width));
    return 1 / (1 / value + width * d * d);
}

Result<FocusFit> fitFocusCurve(const std::vector<FocusSample> &samples, FocusEstimator estimator)
{
    const bool hfd = estimator == FocusEstimator::Hfd;
    std::vector<double> positions;
    for (const FocusSample &sample : samples)
        positions.push_back(sample.position);
    std::sort(positions.begin(), positions.end());
    const auto distinct = std::unique(positions.begin(), positions.end()) - positions.begin();
    if (static_cast<int>(samples.size()) < kMinFitPoints || distinct < 3)
        return Result<FocusFit>::failure("too few points to fit the focus curve (" + std::to_string(samples.size()) +
                                         ", at least " + std::to_string(kMinFitPoints) + " needed)");

    // Positions are centred and scaled to [-1, 1] so that the normal equations stay well conditioned for any
    // position and step. HFD² is a quadratic in x for the hyperbola; 1/contrast is one about a contrast peak.
    // Noise is about proportional to the measure, so each point is weighted by its relative error: 1/y².
    const double first = positions.front(), last = positions.back();
    const double centre = (first + last) / 2, scale = (last - first) / 2;
    std::array<std::array<double, 3>, 3> m{};
    std::array<double, 3> r{};
    for (const FocusSample &sample : samples) {
        const double y = hfd ? sample.value * sample.value : 1 / sample.value;
        const double weight = 1 / (y * y);
        const double t = (sample.position - centre) / scale;
        const std::array<double, 3> powers{1, t, t * t};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m[i][j] += weight * powers[i] * powers[j];
            r[i] += weight * powers[i] * y;
        }
    }
    std::array<double, 3> p{};
    const std::string none = hfd ? "the focus curve has no minimum" : "the focus curve has no maximum";
    if (!solve3(m, r, p))
        return Result<FocusFit>::failure(none);
    // A curvature at the level of rounding errors is a straight line, whose vertex means nothing.
    double largest = 0;
    for (const FocusSample &sample : samples)
        largest = std::max(largest, hfd ? sample.value * sample.value : 1 / sample.value);
    if (!(p[2] > 1e-9 * largest))
        return Result<FocusFit>::failure(none);

    FocusFit fit;
    const double vertex = -p[1] / (2 * p[2]);
    const double best = p[0] - p[1] * p[1] / (4 * p[2]);
    fit.position = centre + scale * vertex;
    fit.firstPosition = first;
    fit.lastPosition = last;
    if (!(best > 0))
        return Result<FocusFit>::failure(none + (hfd ? " (its fitted HFD at best focus is not positive)"
                                                     : " (its fitted contrast at best focus is not finite)"));
    if (hfd) {
        // HFD² = a² + (a²/b²)(x − c)²: the curvature in x is p2/scale² = a²/b².
        fit.value = std::sqrt(best);
        fit.width = scale * std::sqrt(best / p[2]);
    } else {
        // 1/contrast = 1/a + k(x − c)².
        fit.value = 1 / best;
        fit.width = p[2] / (scale * scale);
    }
    fit.lowerRise = worseBy(fit.valueAt(first, estimator), fit.value, estimator);
    fit.upperRise = worseBy(fit.valueAt(last, estimator), fit.value, estimator);
    return Result<FocusFit>::success(fit);
}

Autofocus::Autofocus(double startPosition, AutofocusParameters parameters)
    : parameters_(parameters)
    , start_(startPosition)
    , position_(startPosition)
{
    Status usable = parameters_.check();
    if (usable.ok() && !(startPosition >= parameters_.minPosition && startPosition <= parameters_.maxPosition))
        usable = Status::failure("the focuser is at " + steps(startPosition) + ", outside its range " +
                                 steps(parameters_.minPosition) + "–" + steps(parameters_.maxPosition));
    if (!usable.ok()) {
        // Nothing has moved: the search ends where it is.
        phase_ = Phase::Done;
        step_ = {AutofocusStep::Kind::Failed, start_, false, usable.error};
        return;
    }
    // Out by 3 × INITIAL, no further than a frame can be approached from outside.
    coarseTargets_.push_back(std::clamp(std::round(start_ + 3 * parameters_.initialSteps), parameters_.minPosition,
                                        parameters_.outerFrameLimit()));
    continueCoarse();
}

bool Autofocus::finished() const
{
    return step_.kind == AutofocusStep::Kind::Succeeded || step_.kind == AutofocusStep::Kind::Failed;
}

bool Autofocus::better(double a, double b) const
{
    return parameters_.estimator == FocusEstimator::Hfd ? a < b : a > b;
}

double Autofocus::worseBy(double value, double best) const
{
    return imager::worseBy(value, best, parameters_.estimator);
}

bool Autofocus::sampled(double position) const
{
    return std::any_of(samples_.begin(), samples_.end(),
                       [&](const FocusSample &sample) { return sample.position == position; });
}

void Autofocus::planMove(double target)
{
    moves_.clear();
    // Frames are taken after a move inward only. A move outward goes past the target by the overshoot first, so
    // the final approach takes up the backlash the same way every time; so does any move while it is not known
    // how the focuser got where it is (at the start, after a failed move), unless it is inward by the overshoot.
    const double overshoot = parameters_.overshootSteps();
    const bool settled = positionKnown_ && (approachKnown_ || overshoot == 0);
    if (settled && target == position_)
        return;
    if (positionKnown_ && target < position_ && (approachKnown_ || target + overshoot <= position_)) {
        moves_.push_back({AutofocusStep::Kind::Move, target, false, {}});
        return;
    }
    const double beyond = std::min(target + overshoot, parameters_.maxPosition);
    if (beyond > target)
        moves_.push_back({AutofocusStep::Kind::Move, beyond, true, {}});
    moves_.push_back({AutofocusStep::Kind::Move, target, false, {}});
}

void Autofocus::measureAt(double target)
{
    planMove(target);
    showNext();
}

void Autofocus::showNext()
{
    if (!moves_.empty()) {
        step_ = moves_.front();
        return;
    }
    switch (phase_) {
    case Phase::Coarse:
    case Phase::Fine:
    case Phase::Confirm: step_ = {AutofocusStep::Kind::Measure, position_, false, {}}; return;
    case Phase::Returning:
        phase_ = Phase::Done;
        step_ = {AutofocusStep::Kind::Failed, start_, false, failure_};
        return;
    case Phase::Done: return;
    }
}

void Autofocus::moved()
{
    if (step_.kind != AutofocusStep::Kind::Move || moves_.empty())
        return;
    const double target = moves_.front().position;
    if (!positionKnown_ || target != position_)
        approachKnown_ = positionKnown_ && target < position_;
    position_ = target;
    positionKnown_ = true;
    moves_.pop_front();
    showNext();
}

void Autofocus::moveFailed(std::string reason)
{
    if (step_.kind != AutofocusStep::Kind::Move)
        return;
    const std::string target = steps(moves_.front().position);
    if (phase_ == Phase::Returning) {
        // Nothing more to try: say that the focuser is not back where it started.
        phase_ = Phase::Done;
        moves_.clear();
        step_ = {AutofocusStep::Kind::Failed, start_, false,
                 failure_ + "; the return to " + steps(start_) + " failed: " + reason};
        return;
    }
    positionKnown_ = false;
    approachKnown_ = false;
    fail("the focuser did not reach " + target + ": " + reason);
}

void Autofocus::measured(double value)
{
    if (step_.kind != AutofocusStep::Kind::Measure)
        return;
    if (!(std::isfinite(value) && value > 0)) {
        measureFailed("the measure is not a positive number");
        return;
    }
    ++frames_;
    switch (phase_) {
    case Phase::Coarse:
        samples_.push_back({position_, value, false});
        ++coarseFrames_;
        continueCoarse();
        return;
    case Phase::Fine:
        samples_.push_back({position_, value, true});
        if (fineTargets_.empty()) {
            finishFine();
        } else {
            const double target = fineTargets_.front();
            fineTargets_.pop_front();
            measureAt(target);
        }
        return;
    case Phase::Confirm:
        phase_ = Phase::Done;
        step_ = {AutofocusStep::Kind::Succeeded, position_, false, {}};
        return;
    case Phase::Returning:
    case Phase::Done: return;
    }
}

void Autofocus::measureFailed(std::string reason)
{
    if (step_.kind != AutofocusStep::Kind::Measure)
        return;
    ++frames_;
    fail((phase_ == Phase::Confirm ? "no measure in the confirming frame at " : "no measure at ") + steps(position_) +
         ": " + reason);
}

void Autofocus::fail(std::string reason)
{
    failure_ = std::move(reason);
    phase_ = Phase::Returning;
    coarseTargets_.clear();
    fineTargets_.clear();
    planMove(start_);
    showNext();
}

void Autofocus::continueCoarse()
{
    if (!coarseTargets_.empty()) {
        const double target = coarseTargets_.front();
        coarseTargets_.pop_front();
        measureAt(target);
        return;
    }
    if (coarseFrames_ >= kMaxCoarseFrames) {
        fail("the focus curve did not turn within " + std::to_string(kMaxCoarseFrames) + " coarse steps");
        return;
    }
    const double initial = parameters_.initialSteps;
    const auto best = std::min_element(samples_.begin(), samples_.end(),
                                       [&](const auto &a, const auto &b) { return better(a.value, b.value); });
    // Each side of the best is known once it holds two points and the curve has risen there by kCoarseRise: a
    // single point's noise is no turn.
    int inner = 0, outer = 0;
    double innerRise = 1, outerRise = 1;
    double innermost = best->position, outermost = best->position;
    for (const FocusSample &sample : samples_) {
        if (sample.position < best->position) {
            ++inner;
            innerRise = std::max(innerRise, worseBy(sample.value, best->value));
        } else if (sample.position > best->position) {
            ++outer;
            outerRise = std::max(outerRise, worseBy(sample.value, best->value));
        }
        innermost = std::min(innermost, sample.position);
        outermost = std::max(outermost, sample.position);
    }
    // Step in while the measure improves, and on until it has clearly worsened past the best. Where the limit
    // stops the search, a point past the best that is kMinFocusRise worse has to do; without one, focus is not
    // known to lie inside the range.
    const bool atInnerLimit = innermost <= parameters_.minPosition;
    if (!(inner >= 2 && innerRise >= kCoarseRise)) {
        if (!atInnerLimit) {
            measureAt(std::max(innermost - initial, parameters_.minPosition));
            return;
        }
        if (inner == 0 || innerRise < kMinFocusRise) {
            fail("the focus curve does not turn before the focuser's inner limit " + steps(parameters_.minPosition));
            return;
        }
    }
    // Likewise outside the best. Where the best is the outermost point, focus lies further out: go out by
    // 3 × INITIAL again and step in towards the points known; where the outer side only lacks a point, take it.
    const double outerLimit = parameters_.outerFrameLimit();
    const bool atOuterLimit = outermost >= outerLimit;
    if (!(outer >= 2 && outerRise >= kCoarseRise)) {
        if (!atOuterLimit) {
            for (int k = outer == 0 ? 3 : 1; k >= 1; --k) {
                const double target = std::min(std::round(outermost + k * initial), outerLimit);
                if (target > outermost && (coarseTargets_.empty() || target < coarseTargets_.back()))
                    coarseTargets_.push_back(target);
            }
            continueCoarse();
            return;
        }
        if (outer == 0 || outerRise < kMinFocusRise) {
            fail("the focus curve does not turn before the focuser's outer limit " + steps(outerLimit));
            return;
        }
    }
    startFine();
}

void Autofocus::startFine()
{
    phase_ = Phase::Fine;
    const auto best = std::min_element(samples_.begin(), samples_.end(),
                                       [&](const auto &a, const auto &b) { return better(a.value, b.value); });
    coarseBest_ = best->position;
    // The coarse estimate of the minimum: the vertex of the parabola through the best point and its nearest
    // neighbours (in HFD² for HFD, where the hyperbola is one), kept between those neighbours.
    const FocusSample *lower = nullptr, *upper = nullptr;
    for (const FocusSample &sample : samples_) {
        if (sample.position < best->position && (!lower || sample.position > lower->position))
            lower = &sample;
        if (sample.position > best->position && (!upper || sample.position < upper->position))
            upper = &sample;
    }
    double centre = best->position;
    if (lower && upper) {
        const bool hfd = parameters_.estimator == FocusEstimator::Hfd;
        const auto y = [&](const FocusSample &s) {
            return hfd ? s.value * s.value : s.value;
        };
        const double x0 = lower->position, x1 = best->position, x2 = upper->position;
        const double y0 = y(*lower), y1 = y(*best), y2 = y(*upper);
        // Vertex of the parabola through three points (divided differences).
        const double d01 = (y1 - y0) / (x1 - x0), d12 = (y2 - y1) / (x2 - x1);
        const double curvature = (d12 - d01) / (x2 - x0);
        if (curvature != 0 && std::isfinite(curvature)) {
            const double vertex = (x0 + x1) / 2 - d01 / (2 * curvature);
            if (std::isfinite(vertex))
                centre = std::clamp(vertex, x0, x2);
        }
    }
    centre = std::round(centre);
    const double step = parameters_.finalSteps;
    for (double offset : {2 * step, step, -step, -2 * step}) {
        const double target =
                std::clamp(std::round(centre + offset), parameters_.minPosition, parameters_.outerFrameLimit());
        if (!sampled(target) && std::find(fineTargets_.begin(), fineTargets_.end(), target) == fineTargets_.end())
            fineTargets_.push_back(target);
    }
    if (fineTargets_.empty()) {
        finishFine();
        return;
    }
    const double target = fineTargets_.front();
    fineTargets_.pop_front();
    measureAt(target);
}

void Autofocus::finishFine()
{
    // The fitted points: every one within 2 × INITIAL of the best, and on each side further ones out to the first
    // that is kCoarseRise worse than the best (a wide curve needs them to show its turn).
    std::vector<FocusSample> window;
    const double reach = 2 * parameters_.initialSteps + 0.5;
    double bestValue = 0;
    for (const FocusSample &sample : samples_)
        if (sample.position == coarseBest_)
            bestValue = sample.value;
    for (const int side : {-1, 1}) {
        std::vector<FocusSample> points;
        for (const FocusSample &sample : samples_)
            if ((sample.position - coarseBest_) * side > 0)
                points.push_back(sample);
        std::sort(points.begin(), points.end(), [&](const auto &a, const auto &b) {
            return std::fabs(a.position - coarseBest_) < std::fabs(b.position - coarseBest_);
        });
        bool risen = false;
        for (const FocusSample &point : points) {
            if (std::fabs(point.position - coarseBest_) > reach && risen)
                break;
            window.push_back(point);
            risen = risen || worseBy(point.value, bestValue) >= kCoarseRise;
        }
    }
    for (const FocusSample &sample : samples_)
        if (sample.position == coarseBest_)
            window.push_back(sample);
    Result<FocusFit> fitted = fitFocusCurve(window, parameters_.estimator);
    if (!fitted.ok()) {
        fail(fitted.error);
        return;
    }
    fit_ = fitted.value;
    const FocusFit &fit = *fit_;
    if (!(fit.position >= fit.firstPosition && fit.position <= fit.lastPosition)) {
        fail("the fitted best focus " + steps(fit.position) + " lies outside the sampled range " +
             steps(fit.firstPosition) + "–" + steps(fit.lastPosition));
        return;
    }
    if (!(fit.lowerRise >= kMinFocusRise && fit.upperRise >= kMinFocusRise)) {
        fail("the focus curve is too flat: it worsens by " + percent(fit.lowerRise) + " and " + percent(fit.upperRise) +
             " at the ends of the sampled range, " + percent(kMinFocusRise) + " needed");
        return;
    }
    phase_ = Phase::Confirm;
    measureAt(std::clamp(std::round(fit.position), parameters_.minPosition, parameters_.outerFrameLimit()));
}

} // namespace velnor::agents::imager

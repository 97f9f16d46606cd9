#include "modules/agents/guider/Calibration.h"

#include <algorithm>
#include <cstdio>
#include <numbers>

namespace velnor::agents::guider {

namespace {

std::string calibrationFormat(const char *format, double value)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

Calibration::Calibration(const CalibrationSettings &settings)
    : settings_(settings)
{}

Calibration::Step Calibration::frame(std::optional<Vec2> star)
{
    if (end_)
        return *end_;
    if (!star || !std::isfinite(star->x) || !std::isfinite(star->y)) {
        // The pulse the lost frame followed has moved the mount all the same: the next frame
        // still measures it, so nothing is pulsed again.
        if (++lost_ >= kMaxLostFrames)
            return finish({Step::Failed, GuideDirection::West, 0, "Guide star lost during calibration"});
        return {Step::Frame, GuideDirection::West, 0, {}};
    }
    lost_ = 0;
    last_ = *star;
    switch (phase_) {
    case Phase::Reference: start_ = reference_ = *star; return beginBacklash();
    case Phase::Backlash:
        if ((*star - start_).length() >= settings_.minBacklashDrift)
            return beginWest(*star);
        if (pulses_ < settings_.maxBacklashSteps) {
            ++pulses_;
            return pulse(GuideDirection::North);
        }
        result_.warnings.push_back("The star did not move while clearing the Dec backlash");
        return beginWest(*star);
    case Phase::West: return measureFrame(*star, GuideDirection::West, westPulses_, west_);
    case Phase::East:
        if (pulses_ < westPulses_) {
            ++pulses_;
            return pulse(GuideDirection::East);
        }
        return beginNorth(*star);
    case Phase::North: return measureFrame(*star, GuideDirection::North, northPulses_, north_);
    case Phase::South:
        if (pulses_ < northPulses_) {
            ++pulses_;
            return pulse(GuideDirection::South);
        }
        return finishResult(*star);
    case Phase::Result: break;
    }
    return end_ ? *end_ : Step{Step::Failed, GuideDirection::West, 0, "Calibration already ended"};
}

Calibration::Step Calibration::pulse(GuideDirection direction)
{
    return {Step::Pulse, direction, settings_.step0Seconds * 1000.0, {}};
}

Calibration::Step Calibration::finish(Step step)
{
    end_ = step;
    return step;
}

Calibration::Step Calibration::beginBacklash()
{
    phase_ = Phase::Backlash;
    pulses_ = 0;
    if (settings_.maxBacklashSteps <= 0)
        return beginWest(start_);
    pulses_ = 1;
    return pulse(GuideDirection::North);
}

Calibration::Step Calibration::beginWest(Vec2 star)
{
    phase_ = Phase::West;
    reference_ = star;
    pulses_ = 1;
    return pulse(GuideDirection::West);
}

Calibration::Step Calibration::beginNorth(Vec2 star)
{
    // The east pulses brought the star back near the start; north is measured from where it is.
    phase_ = Phase::North;
    reference_ = star;
    pulses_ = 1;
    return pulse(GuideDirection::North);
}

// Phases 3 and 5: pulses along one axis until the star has moved far enough from the reference.
Calibration::Step Calibration::measureFrame(Vec2 star, GuideDirection direction, int &counted, Vec2 &displacement)
{
    const Vec2 moved = star - reference_;
    const double distance = moved.length();
    const bool west = direction == GuideDirection::West;
    if (distance >= settings_.minDrift && distance > 0) {
        displacement = moved;
        counted = pulses_;
        pulses_ = 1;
        if (west) {
            phase_ = Phase::East;
            return pulse(GuideDirection::East);
        }
        phase_ = Phase::South;
        northEnd_ = star;
        return pulse(GuideDirection::South);
    }
    if (pulses_ < settings_.maxSteps) {
        ++pulses_;
        return pulse(direction);
    }
    return finish({Step::Failed, direction, 0,
                   calibrationFormat(west ? "RA calibration failed: the star moved only %.1f px"
                                          : "Dec calibration failed: the star moved only %.1f px",
                                     distance)});
}

Calibration::Step Calibration::finishResult(Vec2 star)
{
    GuideAxes &axes = result_.axes;
    double angle = std::atan2(west_.y, west_.x) * 180.0 / std::numbers::pi;
    if (angle < 0)
        angle += 360;
    if (angle >= 360)
        angle -= 360;
    axes.angleDeg = angle;
    axes.speedRa = west_.length() / (westPulses_ * settings_.step0Seconds);
    axes.speedDec = north_.length() / (northPulses_ * settings_.step0Seconds);
    axes.parity = parityOf(west_, north_);

    // The south pulses first take up the Dec gear's backlash, and only then move the star: the
    // pulse time the star did not follow is the backlash. The way back is measured along the
    // north axis, so noise across it does not count.
    const Vec2 northUnit = north_ * (1.0 / north_.length());
    const Vec2 back = northEnd_ - star;
    const double backPx = back.x * northUnit.x + back.y * northUnit.y;
    const double southMs = northPulses_ * settings_.step0Seconds * 1000.0;
    result_.backlashMs = std::max(0.0, southMs - backPx / axes.speedDec * 1000.0);

    const double offPerpendicular = std::abs(angleBetweenDeg(west_, north_) - 90.0);
    if (offPerpendicular > kPerpendicularToleranceDeg)
        result_.warnings.push_back(
                calibrationFormat("The RA and Dec axes are %.0f° from perpendicular", offPerpendicular));

    phase_ = Phase::Result;
    return finish({Step::Done, GuideDirection::West, 0, {}});
}

} // namespace velnor::agents::guider

/*
 * Turns guide pulses into a position on each axis and adds the mount's own error to it. A new
 * pulse first books what the previous one on that axis achieved and then replaces it, while the
 * const queries evaluate the stored pulses at the time asked for. A query for a time before the
 * latest pulse therefore can't recover the earlier state.
 */
#include "modules/drivers/simulation/MountErrorModel.h"

#include "modules/drivers/simulation/Constants.h"
#include "modules/drivers/simulation/Random.h"

#include <algorithm>
#include <cmath>

namespace velnor::sim {

double MountErrorModel::Axis::applied(double now) const
{
    // Before the start, which lies ahead while Dec slack is taken up, the clamp gives no movement;
    // after the end it holds the full travel.
    return accumulated + speed * std::clamp(now - start, 0.0, duration);
}

void MountErrorModel::settleDecBacklash(double now)
{
    if (decPulseSign_ == 0)
        return;
    const double ranMs = std::clamp((now - decPulseStart_) * 1000.0, 0.0, decPulseMs_);
    // Strictly greater: a pulse that ends just as its take-up does has moved nothing, so its time
    // only adds to the slack taken up.
    if (ranMs > decPulseTakeUpMs_) {
        // The slack was taken up and the mount moved: the gear now bears the other way.
        decEngaged_ = decPulseSign_;
        decTakenUpMs_ = 0;
    } else {
        decTakenUpMs_ += ranMs;
    }
    decPulseSign_ = 0;
}

void MountErrorModel::pulse(GuideDirection direction, double milliseconds, double rate, double now)
{
    const bool ra = direction == GuideDirection::East || direction == GuideDirection::West;
    const double sign = direction == GuideDirection::East || direction == GuideDirection::North ? 1.0 : -1.0;
    const double ms = std::max(0.0, milliseconds);
    double takeUpMs = 0;
    // With 500 ms of backlash after a north move, a 300 ms south pulse is all take-up. A following
    // 400 ms one loses the remaining 200 ms and moves for 200 ms.
    if (!ra) {
        settleDecBacklash(now);
        const int way = sign > 0 ? 1 : -1;
        if (ms > 0) {
            if (decEngaged_ == 0 || way == decEngaged_)
                decTakenUpMs_ = 0; // the gear already bears this way
            else
                takeUpMs = std::min(ms, std::max(0.0, settings_.decBacklashMs - decTakenUpMs_));
            decPulseSign_ = way;
            decPulseStart_ = now;
            decPulseMs_ = ms;
            decPulseTakeUpMs_ = takeUpMs;
        }
    }
    Axis &axis = ra ? ra_ : dec_;
    // Reads the old start, duration and speed, so it must run before they are overwritten.
    axis.accumulated = axis.applied(now);
    axis.start = now + takeUpMs / 1000.0;
    axis.duration = (ms - takeUpMs) / 1000.0;
    axis.speed = sign * rate * kSiderealArcsecPerSecond;
}

SkyOffset MountErrorModel::guideOffset(double now) const
{
    return {ra_.applied(now), dec_.applied(now)};
}

SkyOffset MountErrorModel::steadyTrackingError(double now) const
{
    SkyOffset error;
    if (settings_.periodSeconds > 0)
        error.eastArcsec = settings_.periodicErrorArcsec * std::sin(2.0 * kPi * now / settings_.periodSeconds);
    error.eastArcsec += settings_.driftEastArcsecPerMinute * now / 60.0;
    error.northArcsec = settings_.driftNorthArcsecPerMinute * now / 60.0;
    return error;
}

SkyOffset MountErrorModel::trackingError(double now, uint64_t frame) const
{
    SkyOffset error = steadyTrackingError(now);
    if (settings_.jitterArcsec > 0) {
        // Seeding by frame number gives repeated calls for one frame the same jitter.
        Random random(mixSeed(seed_, frame));
        error.eastArcsec += settings_.jitterArcsec * random.gaussian();
        error.northArcsec += settings_.jitterArcsec * random.gaussian();
    }
    return error;
}

SkyOffset MountErrorModel::pointingOffset(double now, uint64_t frame) const
{
    const SkyOffset error = trackingError(now, frame);
    const SkyOffset guide = guideOffset(now);
    return {error.eastArcsec + guide.eastArcsec, error.northArcsec + guide.northArcsec};
}

SkyOffset MountErrorModel::steadyPointingOffset(double now) const
{
    const SkyOffset error = steadyTrackingError(now);
    const SkyOffset guide = guideOffset(now);
    return {error.eastArcsec + guide.eastArcsec, error.northArcsec + guide.northArcsec};
}

} // namespace velnor::sim

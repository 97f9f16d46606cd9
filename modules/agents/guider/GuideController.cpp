#include "modules/agents/guider/GuideController.h"

#include <algorithm>
#include <numeric>

namespace velnor::agents::guider {

namespace {

bool guideFinite(double value)
{
    return std::isfinite(value);
}

// The signed pulse (s) that moves the star back along one axis, before the clamp: positive
// along the direction the error points.
double guideAxisSeconds(double errorPx, const std::deque<double> &history, double speed, double aggressivity,
                        double iGain, double minErrorPx)
{
    if (std::abs(errorPx) < minErrorPx)
        return 0;
    const double sum = std::accumulate(history.begin(), history.end(), 0.0);
    const double seconds = errorPx / speed * aggressivity / 100.0 + iGain * sum / speed;
    return guideFinite(seconds) ? seconds : 0;
}

double guideClamp(double seconds, double capSeconds)
{
    return std::clamp(seconds, -capSeconds, capSeconds);
}

void guideRemember(std::deque<double> &history, double errorPx)
{
    history.push_back(errorPx);
    while (history.size() > static_cast<std::size_t>(kHistoryFrames))
        history.pop_front();
}

} // namespace

Correction correct(Vec2 error, const GuideAxes &axes, const GuideSettings &settings, GuideHistory &history)
{
    // Nothing to measure from, or no calibration to measure with: no pulse, and the history is
    // left as it was.
    if (!guideFinite(error.x) || !guideFinite(error.y) || !axes.valid() || !guideFinite(axes.speedRa) ||
        !guideFinite(axes.speedDec) || !guideFinite(axes.angleDeg))
        return {};

    const Vec2 along = axes.decompose(error);
    guideRemember(history.ra, along.x);
    guideRemember(history.dec, along.y);

    // The longest pulse allowed: the setting, never above the absolute cap; none when it is 0
    // (or not a number).
    const double capSeconds = guideFinite(settings.maxPulseSeconds)
                                      ? std::clamp(settings.maxPulseSeconds, 0.0, kAbsoluteMaxPulseSeconds)
                                      : 0;

    Correction correction;
    // A star displaced along +RA (where west pulses move it) goes back with an east pulse: + east.
    const double raSeconds = guideAxisSeconds(along.x, history.ra, axes.speedRa, settings.aggressivityRa,
                                              settings.iGainRa, settings.minErrorPx);
    correction.raMs = guideClamp(raSeconds, capSeconds) * 1000.0;

    // A star displaced along +Dec (where north pulses move it) goes back with a south pulse: − south.
    const double decSeconds = -guideAxisSeconds(along.y, history.dec, axes.speedDec, settings.aggressivityDec,
                                                settings.iGainDec, settings.minErrorPx);
    double decMs = guideClamp(decSeconds, capSeconds) * 1000.0;
    switch (settings.decMode) {
    case DecMode::Both: break;
    case DecMode::North: decMs = std::max(decMs, 0.0); break;
    case DecMode::South: decMs = std::min(decMs, 0.0); break;
    case DecMode::None: decMs = 0; break;
    }
    if (decMs != 0) {
        const int sign = decMs > 0 ? 1 : -1;
        // On a reversal the gear's play is taken up first: the backlash is added once, and the
        // whole pulse still keeps to the cap.
        if (settings.applyBacklash && history.lastDecSign != 0 && sign != history.lastDecSign &&
            guideFinite(settings.backlashMs) && settings.backlashMs > 0)
            decMs = guideClamp(decMs + sign * settings.backlashMs, capSeconds * 1000.0);
        history.lastDecSign = sign;
    }
    correction.decMs = decMs;
    return correction;
}

} // namespace velnor::agents::guider

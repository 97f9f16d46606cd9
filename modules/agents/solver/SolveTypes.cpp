/*
 * Turns the hints of a solve into either nothing, when they can be used, or the text of the first
 * fault found. Two small helpers do the testing, one for range and one for range plus wholeness,
 * and the public check runs them hint by hint. The CPU limit is worked out separately and relies
 * on that check having passed.
 */
#include "modules/agents/solver/SolveTypes.h"

#include <cmath>

namespace velnor::solver {

namespace {

std::optional<QString> solveRangeError(const char *name, double value, double low, double high)
{
    // NaN compares false with both bounds, so the range test below would let it through; it has to
    // be caught first.
    if (!std::isfinite(value))
        return QStringLiteral("%1 is not a number").arg(QLatin1String(name));
    if (value < low || value > high)
        return QStringLiteral("%1 must be between %2 and %3").arg(QLatin1String(name)).arg(low).arg(high);
    return std::nullopt;
}

std::optional<QString> solveWholeError(const char *name, double value, double low, double high)
{
    if (auto e = solveRangeError(name, value, low, high))
        return e;
    // Equal to its own floor means whole: -1 passes, 2.5 has floor 2 and is refused.
    if (value != std::floor(value))
        return QStringLiteral("%1 must be a whole number").arg(QLatin1String(name));
    return std::nullopt;
}

} // namespace

std::optional<QString> checkHints(const SolveHints &hints)
{
    if (auto e = solveRangeError("RA", hints.raHours, 0, 24))
        return e;
    if (auto e = solveRangeError("DEC", hints.decDeg, -90, 90))
        return e;
    if (auto e = solveRangeError("SCALE", hints.scaleDegPerPixel, 0, HintLimits::kMaxScaleDegPerPixel))
        return e;
    if (auto e = solveWholeError("DEPTH", hints.depth, 0, HintLimits::kMaxDepth))
        return e;
    if (auto e = solveWholeError("PARITY", hints.parity, -1, 1))
        return e;
    if (auto e = solveRangeError("RADIUS", hints.radiusDeg, 0, 180))
        return e;
    if (auto e = solveWholeError("DOWNSAMPLE", hints.downsample, 0, HintLimits::kMaxDownsample))
        return e;
    if (auto e = solveWholeError("CPULIMIT", hints.cpuLimitSeconds, 0, HintLimits::kMaxCpuLimitSeconds))
        return e;
    return std::nullopt;
}

int effectiveCpuLimit(const SolveHints &hints)
{
    // The cast drops no fraction once checkHints() has passed, and 0 gives the default.
    return hints.cpuLimitSeconds > 0 ? int(hints.cpuLimitSeconds) : HintLimits::kDefaultCpuLimitSeconds;
}

} // namespace velnor::solver

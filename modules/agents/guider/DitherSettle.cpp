#include "modules/agents/guider/DitherSettle.h"

#include <cmath>
#include <numbers>

namespace velnor::agents::guider {

Vec2 drawDitherOffset(std::mt19937_64 &random, Vec2 lock, const DitherSettings &settings, const DitherBounds &bounds)
{
    const double amount = settings.maxAmountPx;
    if (!std::isfinite(amount) || !(amount > 0))
        return {};
    // Always around the lock position where guiding started, so dithers never walk; uniform over
    // the disc of radius `amount` (the square root spreads the radius by area), so that no offset
    // lies further than the amount set, as a square's corners would.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> turn(0.0, 2 * std::numbers::pi);
    const auto keeps = [&bounds](double position, double size) {
        return position >= bounds.margin && position <= size - bounds.margin;
    };
    for (int draw = 0; draw < DitherSettle::kMaxDraws; ++draw) {
        const double radius = amount * std::sqrt(unit(random));
        const double angle = turn(random);
        const Vec2 offset{radius * std::cos(angle), radius * std::sin(angle)};
        const Vec2 star = lock + offset;
        if (keeps(star.x, bounds.width) && keeps(star.y, bounds.height))
            return offset;
    }
    return {};
}

void DitherSettle::start(const DitherSettings &settings, double now)
{
    settings_ = settings;
    state_ = State::Settling;
    started_ = now;
    lastDistance_ = 0;
    below_ = 0;
}

DitherSettle::State DitherSettle::frame(double errorPx, double now)
{
    if (state_ != State::Settling)
        return state_;
    lastDistance_ = errorPx;
    // The time limit comes first: a frame that arrives late does not settle.
    if (tick(now) != State::Settling)
        return state_;
    // A NaN error (no measure) is not below the limit.
    below_ = errorPx < limitPx() ? below_ + 1 : 0;
    if (below_ >= kSettledFrames)
        state_ = State::Settled;
    return state_;
}

DitherSettle::State DitherSettle::tick(double now)
{
    // Written so that a time or a limit that is not a number ends the settle rather than never.
    if (state_ == State::Settling && !(now - started_ <= settings_.timeLimitSeconds))
        state_ = State::TimedOut;
    return state_;
}

} // namespace velnor::agents::guider

#pragma once

// Dithering: a new offset of the lock position, and the settle that follows.
//
// An offset is drawn uniformly within maxAmount px (a disc) of the position where guiding
// started (never around the previous offset: dithers do not walk off the chip, and the lock is
// never more than maxAmount from where it started), again until it keeps the star at least
// `margin` from every edge of the frame (at most kMaxDraws tries, then no offset). A dither moves
// the lock from the previous offset to the new one, so it moves at most 2 × maxAmount. The
// settle: the guide error (px, after the offset) below limitTenths / 10 px on kSettledFrames
// consecutive frames is settled; more than timeLimit seconds since the start is a time-out.
//
// Pure: the caller gives the random source and the time; no thread rules.

#include "modules/agents/guider/GuideAxes.h"

#include <cstdint>
#include <random>

namespace velnor::agents::guider {

// "DITHERING_LIMIT" counts tenths of a guide-camera pixel.
constexpr double kDitherLimitUnitPx = 0.1;

struct DitherSettings
{
    double maxAmountPx = 5;
    double limitTenths = 5;
    double timeLimitSeconds = 60;
};

// Where the star may go: the frame's size and the distance it keeps from each edge.
struct DitherBounds
{
    double width = 0, height = 0;
    double margin = 0;
};

// A new offset from `lock` (the star's position when guiding started, frame px), of length at most
// settings.maxAmountPx.
Vec2 drawDitherOffset(std::mt19937_64 &random, Vec2 lock, const DitherSettings &settings, const DitherBounds &bounds);

class DitherSettle
{
public:
    static constexpr int kSettledFrames = 2;
    static constexpr int kMaxDraws = 100;

    enum class State { Idle, Settling, Settled, TimedOut };

    // A settle starts at `now` (seconds on any steady clock).
    void start(const DitherSettings &settings, double now);
    // One guided frame: the error's length (px) at `now`. Returns the state after it.
    State frame(double errorPx, double now);
    // Time passes without a frame (a lost star, a delay): only the time limit can end it.
    State tick(double now);
    void cancel() { state_ = State::Idle; }

    State state() const { return state_; }
    bool settling() const { return state_ == State::Settling; }
    double limitPx() const { return settings_.limitTenths * kDitherLimitUnitPx; }
    double elapsed(double now) const { return now - started_; }
    double lastDistance() const { return lastDistance_; }
    const DitherSettings &settings() const { return settings_; }

private:
    DitherSettings settings_;
    State state_ = State::Idle;
    double started_ = 0;
    double lastDistance_ = 0;
    int below_ = 0;
};

} // namespace velnor::agents::guider

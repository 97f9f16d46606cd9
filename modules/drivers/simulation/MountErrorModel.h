#pragma once

// Where a simulated mount really points, relative to where it should.
//
// The error is the sum of a sinusoidal periodic error in right ascension (the worm gear), a
// steady drift in both axes (polar misalignment, refraction), seeing jitter that changes from
// frame to frame, and the guide pulses received so far, which move the mount at the guide rate
// (a fraction of the sidereal 15″/s) for their length. A pulse in progress counts for the part
// already run; a new pulse on an axis restarts that axis's timer. Offsets are arcseconds on the
// sky towards east and north. Times are seconds on one monotonic clock chosen by the caller.

#include <cstdint>

namespace velnor::sim {

enum class GuideDirection { North, South, East, West };

struct MountErrorSettings
{
    double periodicErrorArcsec = 8.0; // amplitude
    double periodSeconds = 480.0;
    double driftEastArcsecPerMinute = 0.6;
    double driftNorthArcsecPerMinute = 1.2;
    double jitterArcsec = 0.3; // RMS per axis, per frame
};

struct SkyOffset
{
    double eastArcsec = 0;
    double northArcsec = 0;
};

class MountErrorModel
{
public:
    static constexpr double kSiderealArcsecPerSecond = 15.0;

    explicit MountErrorModel(uint64_t seed = 1)
        : seed_(seed)
    {}

    void setSettings(const MountErrorSettings &settings) { settings_ = settings; }
    const MountErrorSettings &settings() const { return settings_; }

    // A guide pulse of `milliseconds` at `rate` (fraction of sidereal) starting at `now`.
    void pulse(GuideDirection direction, double milliseconds, double rate, double now);

    // Total guide correction applied by `now`.
    SkyOffset guideOffset(double now) const;
    // The mount's own error at `now`, without guiding; `frame` picks the seeing jitter.
    SkyOffset trackingError(double now, uint64_t frame) const;
    // Where the mount points relative to the target at `now`.
    SkyOffset pointingOffset(double now, uint64_t frame) const;

private:
    struct Axis
    {
        double accumulated = 0; // arcseconds, from finished or interrupted pulses
        double start = 0;       // of the running pulse
        double duration = 0;    // seconds
        double speed = 0;       // arcseconds per second, signed
        double applied(double now) const;
    };

    MountErrorSettings settings_;
    uint64_t seed_;
    Axis ra_, dec_;
};

} // namespace velnor::sim

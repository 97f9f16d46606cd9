#pragma once

// Where a simulated mount really points, relative to where it should.
//
// The error is the sum of a sinusoidal periodic error in right ascension (the worm gear), a
// steady drift in both axes (polar misalignment, refraction), seeing jitter that changes from
// frame to frame, and the guide pulses received so far, which move the mount at the guide rate
// (a fraction of the sidereal 15″/s) for their length. A pulse in progress counts for the part
// already run; a new pulse on an axis restarts that axis's timer. Offsets are arcseconds on the
// sky towards east and north. Times are seconds on one monotonic clock chosen by the caller.
//
// The declination gear has backlash: a Dec pulse that goes the other way than the last Dec pulse
// that moved the mount spends its first decBacklashMs taking up the slack and moves the mount
// only for the rest. A pulse shorter than the slack still left moves nothing and leaves the rest
// for the next pulse that way; a pulse the same way as the gear last moved moves in full (and the
// slack is whole again). The first Dec pulse of all has no slack to take up.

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
    double decBacklashMs = 0;  // of a Dec pulse lost on a reversal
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

    // A guide pulse of `milliseconds` at `rate` (fraction of sidereal) starting at `now`; pulses
    // come in order of their start.
    void pulse(GuideDirection direction, double milliseconds, double rate, double now);

    // Total guide correction applied by `now`.
    SkyOffset guideOffset(double now) const;
    // The mount's own error at `now`, without guiding; `frame` picks the seeing jitter.
    SkyOffset trackingError(double now, uint64_t frame) const;
    // Where the mount points relative to the target at `now`.
    SkyOffset pointingOffset(double now, uint64_t frame) const;
    // The same without the seeing jitter: where the mount itself points (periodic error, drift and
    // guiding), which no frame shows exactly.
    SkyOffset steadyPointingOffset(double now) const;

private:
    struct Axis
    {
        double accumulated = 0; // arcseconds, from finished or interrupted pulses
        double start = 0;       // of the running pulse
        double duration = 0;    // seconds
        double speed = 0;       // arcseconds per second, signed
        double applied(double now) const;
    };

    // The periodic error and the drift at `now`.
    SkyOffset steadyTrackingError(double now) const;
    // Accounts the last Dec pulse's take-up of the slack, as far as it has run by `now`.
    void settleDecBacklash(double now);

    MountErrorSettings settings_;
    uint64_t seed_;
    Axis ra_, dec_;
    // The Dec gear: the way it last moved the mount (+1 north, −1 south, 0 not yet), the slack
    // taken up so far towards the other way, and the last Dec pulse with its take-up.
    int decEngaged_ = 0;
    double decTakenUpMs_ = 0;
    int decPulseSign_ = 0; // 0: none since the last settle
    double decPulseStart_ = 0, decPulseMs_ = 0, decPulseTakeUpMs_ = 0;
};

} // namespace velnor::sim

#pragma once

// Calibration: how far and which way the guide star moves for pulses on each axis.
//
// A state machine fed one frame at a time with the star's measured position (or none, when it
// was lost); each call says what to do next: pulse one direction for some milliseconds and then
// take a frame, take a frame without a pulse, or stop with a result or a failure. The caller
// (the guide loop) owns the camera and the port; this class owns only the bookkeeping and the
// maths, so it is tested alone with a synthetic mount.
//
// The phases, numbered as "AGENT_GUIDER_STATS" "PHASE" shows them:
//   1 Reference: the first frame's position is the start.
//   2 Dec backlash: NORTH pulses of step0 until the star has moved minBacklashDrift px from the
//     start, at most maxBacklashSteps (a warning when it never moves); its position is the new
//     reference.
//   3 West: WEST pulses of step0, each followed by a frame, until the star has moved minDrift px
//     from the reference; not reached in maxSteps pulses: failure "RA calibration failed: the
//     star moved only d px". v_RA = displacement / (n · step0) px/s.
//   4 East: as many EAST pulses as west ones, bringing the star back.
//   5 North: as 3, for v_Dec ("Dec calibration failed: …").
//   6 South: as many SOUTH pulses as north ones. Their first part only takes up the Dec gear's
//     backlash: the backlash estimate is the pulse time the star did not follow, the south
//     pulses' total time less the distance the star came back over v_Dec, never below 0.
//   7 Result: angle, speeds, parity and backlash (GuideAxes), with a warning when the measured
//     axes are more than 20° from perpendicular.
// A star lost for kMaxLostFrames frames in a row ends the calibration in failure ("Guide star
// lost during calibration"); a lost frame is answered with a frame without a pulse (the pulse it
// followed is not counted again).
//
// Pure: no clock, no thread rules.

#include "modules/agents/guider/GuideAxes.h"

#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::guider {

struct CalibrationSettings
{
    double step0Seconds = 0.5;   // one calibration pulse
    int maxBacklashSteps = 10;   // phase 2's pulses at most
    double minBacklashDrift = 3; // px that end phase 2
    int maxSteps = 20;           // pulses per axis at most (phases 3 and 5)
    double minDrift = 5;         // px that end phases 3 and 5
};

struct CalibrationResult
{
    GuideAxes axes;
    double backlashMs = 0;
    std::vector<std::string> warnings; // "the RA and Dec axes are 27° from perpendicular", ...
};

class Calibration
{
public:
    static constexpr int kMaxLostFrames = 5;
    // Beyond this from perpendicular, the result carries a warning.
    static constexpr double kPerpendicularToleranceDeg = 20;

    enum class Phase { Reference = 1, Backlash = 2, West = 3, East = 4, North = 5, South = 6, Result = 7 };

    struct Step
    {
        enum Kind {
            Pulse, // pulse `direction` for `milliseconds`, then take a frame
            Frame, // take a frame without a pulse
            Done,  // result() holds the calibration
            Failed // `message` says why
        };
        Kind kind = Frame;
        GuideDirection direction = GuideDirection::West;
        double milliseconds = 0;
        std::string message;
    };

    explicit Calibration(const CalibrationSettings &settings);

    // The star's position in the frame just taken (none: not found). The first call is the
    // reference frame.
    Step frame(std::optional<Vec2> star);

    Phase phase() const { return phase_; }
    // Valid once frame() has answered Done.
    const CalibrationResult &result() const { return result_; }
    // Warnings met so far (also in result()): the caller sends each once, as it comes.
    const std::vector<std::string> &warnings() const { return result_.warnings; }

private:
    CalibrationSettings settings_;
    Phase phase_ = Phase::Reference;
    CalibrationResult result_;
    // The implementation's own bookkeeping.
    Vec2 start_, reference_, last_;
    int pulses_ = 0; // in the current phase
    int westPulses_ = 0, northPulses_ = 0;
    Vec2 west_, north_; // measured displacement vectors
    Vec2 northEnd_;     // where the north pulses left the star, where the south ones start
    int lost_ = 0;
    std::optional<Step> end_; // Done or Failed, answered again to any later frame

    Step pulse(GuideDirection direction);
    Step finish(Step step);
    Step beginBacklash();
    Step beginWest(Vec2 star);
    Step beginNorth(Vec2 star);
    Step measureFrame(Vec2 star, GuideDirection direction, int &counted, Vec2 &displacement);
    Step finishResult(Vec2 star);
};

} // namespace velnor::agents::guider

#pragma once

// The correction of one guide frame: how long to pulse on each axis, a pure function of the
// error, the calibration, the settings and the recent history (which it updates).
//
// Per axis, with e the error along the axis (px, GuideAxes::decompose) and v the axis' speed:
//   zero when |e| < minError; otherwise
//   t = (e / v) · aggressivity / 100 + iGain · (sum of that axis' errors over the last
//       kHistoryFrames frames, this one included) / v,
//   clamped to maxPulse and never above kAbsoluteMaxPulseSeconds whatever the settings say.
// Direction: the one that moves the star back. A west pulse moves it along +RA axis, so a star
// displaced along +RA gets an EAST pulse; a north pulse moves it along +Dec axis, so a star
// displaced along +Dec gets a SOUTH pulse. Dec pulses only as decMode allows. With
// applyBacklash, backlashMs is added once when the Dec direction reverses (not to the first Dec
// pulse of a run).
//
// Signs of the result, as the panels' manual pulses have them: ra > 0 east, < 0 west; dec > 0
// north, < 0 south. Milliseconds.
//
// Pure: no clock, no thread rules.

#include "modules/agents/guider/GuideAxes.h"

#include <deque>

namespace velnor::agents::guider {

enum class DecMode { Both, North, South, None };

struct GuideSettings
{
    double aggressivityRa = 70, aggressivityDec = 70; // %
    double minErrorPx = 0.15;
    double maxPulseSeconds = 1;
    double iGainRa = 0, iGainDec = 0;
    DecMode decMode = DecMode::Both;
    bool applyBacklash = false;
    double backlashMs = 0;
};

struct GuideHistory
{
    std::deque<double> ra, dec; // the last errors along each axis, oldest first
    int lastDecSign = 0;        // +1 north, −1 south, 0 none yet
};

struct Correction
{
    double raMs = 0;  // + east, − west
    double decMs = 0; // + north, − south
};

constexpr int kHistoryFrames = 20;
// No pulse is longer, whatever the settings.
constexpr double kAbsoluteMaxPulseSeconds = 10;

// `error`: the star's displacement from where it should be, in frame px.
Correction correct(Vec2 error, const GuideAxes &axes, const GuideSettings &settings, GuideHistory &history);

} // namespace velnor::agents::guider

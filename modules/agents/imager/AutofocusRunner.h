#pragma once

// Autofocus through the chosen camera and focuser: the search of Autofocus.h carried out on the agent's strand.
//
// A search starts from where the focuser is once it is still: a focuser that reports a move under way
// (FocuserDevice::moving()) is waited for, at most kFocuserSilenceSeconds of silence, and the search's start is
// where that move ended, not a position passed on the way.
//
// Each Move instruction is written to the focuser ("FOCUSER_POSITION") and is done when the focuser reports the
// position OK after it went BUSY (or OK at the target at once, for a move to where it is); a focuser that stops
// short, reports ALERT or falls silent for kFocuserSilenceSeconds during a move fails the search. Each Measure
// instruction takes a frame through the capture run (CaptureRunner::takeFrame, with its retries, the pause before
// it and the wait for a camera that went away) at the batch's exposure. The frame is published, never stored,
// and measured on a thread of the runner's own, so that decoding a large frame never holds up the strand:
//  - "HFD" with a selected star: the star found nearest the selection within max(RADIUS, 1.5 × its last HFD),
//    followed from frame to frame; the star's position and that search radius are shown back;
//  - "HFD" without one: the median HFD of the best unsaturated stars of the frame (StarField);
//  - "CONTRAST": the frame's RMS contrast.
// STATS "HFD" (the last HFD measured) and "FOCUS_POSITION" (where the last frame was taken, and at the end the
// focus found) follow.
//
// A failed search has brought the focuser back to where it started; with "REPEAT" r it is started again up to r
// more times, "DELAY" seconds apart (a countdown in STATS "DELAY", which a pause holds). An abort of the run stops
// the focuser where it is; a focuser that cannot abort (FocuserDevice::canAbort()) is left to end the move it is
// making, nothing is sent to it, and the run's end waits for that move (at most kFocuserSilenceSeconds of
// silence).

#include "modules/agents/common/Strand.h"
#include "modules/agents/imager/Autofocus.h"
#include "modules/agents/imager/CaptureRunner.h"
#include "modules/agents/roles/RoleDevices.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Image;

namespace velnor::agents::imager {

// "AGENT_IMAGER_FOCUS", "AGENT_IMAGER_FOCUS_ESTIMATOR", the batch's exposure and "AGENT_IMAGER_SELECTION", as they
// were when the run started. The focuser's range comes from the focuser.
struct AutofocusSettings
{
    AutofocusParameters search;
    int repeat = 0;          // "REPEAT": further runs after a failed one
    double delaySeconds = 0; // "DELAY": between a failed run and the next
    double exposureSeconds = 1;
    // The selected star: frame pixels as delivered, (0, 0) for none, and the radius it is looked for in.
    double selectionX = 0, selectionY = 0;
    double selectionRadius = 10;

    bool hasSelection() const { return selectionX > 0 || selectionY > 0; }
};

// Where a selected star is looked for in the next frame.
struct StarTrack
{
    double x = 0, y = 0;
    double radius = 10; // pixels; the search radius is max(radius, kTrackHfdFactor × hfd)
    double hfd = 0;     // the star's HFD in the frame before, 0 before the first
};

// How far around its last position a selected star is looked for, in its HFDs.
constexpr double kTrackHfdFactor = 1.5;
// The search radius shown back in "AGENT_IMAGER_SELECTION" "RADIUS" stays in the property's range.
constexpr double kMinTrackRadius = 1;
constexpr double kMaxTrackRadius = 50;
// The stars whose median HFD is the measure without a selection.
constexpr int kMedianHfdStars = 20;

// What one frame gave.
struct FocusMeasure
{
    bool ok = false;
    double value = 0;   // the estimator's measure
    double hfd = 0;     // the HFD measured (the star's, or the median), 0 when none
    std::string reason; // no measure: why
    // The selected star as found in this frame (when one is followed and it was found).
    bool tracked = false;
    double x = 0, y = 0;
    double radius = 0; // the search radius to show back
};

// The search radius for a star followed with `track`.
double trackRadius(const StarTrack &track);
// Measures a decoded frame: the selected star when `track` is given, else the whole frame.
FocusMeasure measureFocusFrame(const Image &image, FocusEstimator estimator, const StarTrack *track);

// What the run asks of the agent; called on the strand.
struct AutofocusHooks
{
    // The chosen focuser, null while none.
    std::function<FocuserDevice *()> focuser;
    // Publishes a frame on the agent's "CCD_IMAGE".
    std::function<void(const CameraDevice::Frame &frame)> publish;
    // Shows the followed star in "AGENT_IMAGER_SELECTION".
    std::function<void(double x, double y, double radius)> showSelection;
    // A message of the agent's device.
    std::function<void(const std::string &text)> message;
};

class AutofocusRunner
{
public:
    // A focuser that reports nothing for this long while it moves has stalled.
    static constexpr double kFocuserSilenceSeconds = 30;

    AutofocusRunner(Strand &strand, CaptureRunner &capture, AutofocusHooks hooks);
    ~AutofocusRunner(); // stop()
    AutofocusRunner(const AutofocusRunner &) = delete;
    AutofocusRunner &operator=(const AutofocusRunner &) = delete;

    using Done = std::function<void(bool ok, const std::string &message)>;
    // Runs autofocus inside the capture run going on (which the caller began); `done` is told once, unless the
    // run is aborted or ends first. On the strand.
    void run(const AutofocusSettings &settings, Done done);
    bool active() const { return active_; }
    // An abort from now on leaves the focuser where it stops (the agent is shutting down).
    void stayAtAbort() { returnAtAbort_ = false; }

    // The focuser's "FOCUSER_POSITION" as it reports it. On the strand.
    void focuserReport(velnor_property_state state, double position);

    // Ends the measuring thread (a frame being measured is finished first). After the strand has stopped, before
    // the module's code goes.
    void stop();

private:
    class Worker;

    void startSearch();
    // The focuser is still: the search starts from its position.
    void beginSearch();
    void step();
    void postStep();
    void move(double target);
    void moveDone(bool ok, const std::string &reason);
    void armSilence();
    void takeFrame();
    void frameTaken(const CaptureRunner::FrameResult &result);
    void frameMeasured(uint64_t search, const FocusMeasure &measure);
    void searchEnded();
    void aborted();
    // The move an abort could not stop has ended: the run may end.
    void drained();
    void armDrainTimer();
    void recordAbort(double position);
    void end(bool ok, const std::string &message);

    Strand &strand_;
    CaptureRunner &capture_;
    AutofocusHooks hooks_;
    std::unique_ptr<Worker> worker_;

    bool active_ = false;
    AutofocusSettings settings_;
    Done done_;
    int attempt_ = 0;
    uint64_t search_ = 0; // changes with every search and at the end: late reports see it
    std::unique_ptr<Autofocus> autofocus_;
    StarTrack track_;
    bool tracking_ = false;
    double lastHfd_ = 0;

    // Waiting for a move the focuser was making when the search was to start.
    bool settling_ = false;

    // The move in progress.
    bool moving_ = false;
    bool moveSeenBusy_ = false;
    double moveTarget_ = 0;
    Strand::TimerId silence_ = 0;

    // After an abort the run's end waits for the focuser: first for the move it was making to stop (or,
    // when it cannot abort, to end), then for the move back to where the search started.
    bool draining_ = false;
    uint64_t drain_ = 0;
    Strand::TimerId drainTimer_ = 0;
    std::optional<double> returnTo_;
    bool returnAtAbort_ = true;
};

} // namespace velnor::agents::imager

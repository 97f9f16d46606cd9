#pragma once

// The guider's processes: exposures, delays, stacking, star tracking, pulses and statistics for
// PREVIEW, CALIBRATION and GUIDING (and CALIBRATION_AND_GUIDING, which goes from one to the other
// without a gap), with dithering and its settle while guiding.
//
// One frame at a time: the delay countdown, STACK exposures (each checked against a stall bound),
// the frame decoded and measured on the loop's worker thread (the strand never decodes; no
// statistics of the whole frame are made), then what the process does with the measurement —
// statistics, a calibration step, a correction: the positions and statistics published, then the
// pulses sent, and the frame published after them (its bytes are copied for the clients, which
// must not delay a pulse; with no pulse to send, before the positions) — and, when it pulses, the
// wait until the port reports both axes ended (or the longer pulse + 1 s passed) before the next
// exposure.
//
// Safety, checked where every pulse is sent (sendPulses()): the process runs and is not ending, the
// star was found in this frame, the camera and the port are ready, and the length is at most
// MAX_PULSE and never above kAbsoluteMaxPulseSeconds, and an axis takes no new pulse before the
// port has reported the last one ended — the last one the port reported running there, whoever
// sent it. An abort sends a zero-length pulse on both axes, so nothing the port still runs goes
// on.
//
// Devices that go away: an exposure that fails is taken again after a pause; one that stalls
// (no frame by exposure + kStallMarginSeconds) is aborted and taken again; a camera that
// disconnects is asked to connect again; without a ready camera or port no pulse is sent, and
// after kDeviceWaitSeconds the process ends in ALERT.
//
// Threads: the strand's, except the measurements, which run in order on the worker.

#include "modules/agents/common/Strand.h"
#include "modules/agents/guider/Calibration.h"
#include "modules/agents/guider/DitherSettle.h"
#include "modules/agents/guider/GuideController.h"
#include "modules/agents/guider/StarTracker.h"
#include "modules/agents/roles/RoleDevices.h"
#include "modules/common/Scheduler.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

class Image;

namespace velnor::agents::guider {

struct StackState;

enum class Process { None, Preview, Calibration, CalibrationAndGuiding, Guiding };

// What one run reads of the agent's settings; taken again at every frame, so a write during a
// run takes effect at the next one.
struct LoopSettings
{
    double exposureSeconds = 1;
    double delaySeconds = 0;
    int stack = 1;
    CalibrationSettings calibration;
    GuideSettings guide;
    GuideAxes axes; // the calibration in use
    DitherSettings dither;
    TrackerSettings tracker;
    int subframe = 0; // auto-subframe factor, 0 off
};

// One update of "AGENT_GUIDER_STATS".
struct GuideStats
{
    int64_t frame = 0;
    int phase = 0; // −1 preview, 0 guiding, 1–7 calibration
    Vec2 driftXY{NAN, NAN};
    Vec2 driftAxes{NAN, NAN};
    double corrRa = 0, corrDec = 0;
    double rmseRa = 0, rmseDec = 0;
    double snr = 0;
    double delay = 0;
    double dithering = 0;
};

class GuideLoop
{
public:
    // Beyond the exposure, before an exposure that has sent no frame counts as stalled.
    static constexpr double kStallMarginSeconds = 10;
    // How long a run waits for a missing camera or port.
    static constexpr double kDeviceWaitSeconds = 60;
    // Beyond the longer pulse, before the next exposure starts without the port's word.
    static constexpr double kPulseMarginSeconds = 1;
    // Beyond a pulse's length, before a port that has not reported its end is taken to have ended it.
    static constexpr double kPortSilenceSeconds = 10;
    // Frames the RMS error is taken over.
    static constexpr int kRmseFrames = 100;
    // Whole-frame star searches a second, at most.
    static constexpr double kSearchesPerSecond = 10;
    // Before an exposure that failed is taken again.
    static constexpr double kRetryPauseSeconds = 0.5;

    class Host
    {
    public:
        virtual ~Host() = default;
        virtual CameraDevice *camera() = 0;
        virtual GuidePortDevice *port() = 0;
        virtual LoopSettings settings() = 0;
        // A frame of the run, for "CCD_IMAGE".
        virtual void publishFrame(const CameraDevice::Frame &frame) = 0;
        virtual void publishStats(const GuideStats &stats) = 0;
        // Only "DELAY" of the statistics changes.
        virtual void publishDelay(double secondsLeft) = 0;
        // The tracked stars' positions in the delivered frame (primary first).
        virtual void publishSelection(const std::vector<Vec2> &positions) = 0;
        virtual void publishDitherOffset(Vec2 offset) = 0;
        virtual void publishSettle(double distance, double limit, double elapsed, double timeLimit,
                                   velnor_property_state state) = 0;
        virtual void calibrated(const CalibrationResult &result) = 0;
        // A run turned from calibration to guiding.
        virtual void guidingStarted() = 0;
        virtual void message(const std::string &text) = 0;
        // The dither asked for has settled (true) or failed, with the reason.
        virtual void ditherEnded(bool settled, const std::string &reason) = 0;
        // The run has ended, in `state` (OK, IDLE for a calibration a client stopped, ALERT) with a message.
        virtual void processEnded(velnor_property_state state, const std::string &message) = 0;
    };

    GuideLoop(Strand &strand, Host &host);
    ~GuideLoop(); // stops the worker
    GuideLoop(const GuideLoop &) = delete;
    GuideLoop &operator=(const GuideLoop &) = delete;

    // Starts a run; false with the reason when it cannot start.
    bool start(Process process, std::string &reason);
    // Ends the run now: no further pulse, the exposure aborted, the subframe restored, a pending
    // dither told; the run ends in `state` with `message`.
    void abort(velnor_property_state state, const std::string &message);
    // Stops the worker (the agent is shutting down; after abort).
    void stop();

    Process process() const { return process_; }
    bool runs() const { return process_ != Process::None; }
    bool calibrating() const { return runs() && !guiding_ && process_ != Process::Preview; }
    bool guiding() const { return runs() && guiding_; }
    // The run asked the camera for a frame that has not ended yet: abort() aborts it.
    bool exposing() const { return runs() && exposing_; }

    // A client chose star `index` (0 the primary) at (x, y) of the delivered frame ((0, 0):
    // pick again). Taken at the next frame.
    void select(int index, double x, double y);
    // A dither: false with the reason when not guiding.
    bool dither(std::string &reason);

    // From the devices (on the strand).
    void exposureChanged(velnor_property_state state, double secondsLeft, const std::string &message);
    void frameArrived(const CameraDevice::Frame &frame);
    void cameraConnection(bool connected);
    // The camera was chosen again (true) or went away (false).
    void cameraPresent(bool present);
    void portPulse(bool ra, velnor_property_state state, double milliseconds, const std::string &message);
    void portReady(bool ready);

private:
    struct Measured
    {
        uint64_t run = 0;
        TrackedFrame tracked;
        std::optional<Vec2> sensorPosition; // of the primary star, binned sensor px
        int frameWidth = 0, frameHeight = 0;
    };

    bool devicesReady() const;
    void resetReferences();
    void publishSettleState(DitherSettle::State state, double t);
    void nextFrame();
    void countdown(double left);
    void expose();
    void exposureFailed(const std::string &why);
    void measure(const CameraDevice::Frame &frame, bool last);
    void measured(const Measured &m);
    void previewFrame(const Measured &m, GuideStats &stats);
    void calibrationFrame(const Measured &m, GuideStats &stats);
    void guidingFrame(const Measured &m, GuideStats &stats);
    void beginGuiding();
    // Sends the pulses (signed ms, + east/north) that every safety rule allows; the longer one's
    // length in ms, 0 when none went.
    double sendPulses(double raMs, double decMs, bool found, bool calibration);
    // Waits for the pulses sent (the longer `longestMs`) to end, then takes the next frame.
    void awaitPulses(double longestMs);
    // Publishes the last frame taken while it is still held (see unpublished_).
    void publishHeldFrame();
    // Publishes the tracked positions when they changed.
    void publishPositions(const Measured &m);
    void pulsesEnded();
    void waitForDevices();
    void devicesBack();
    void updateSubframe(const Measured &m);
    void restoreSubframe();
    void endSettle(bool settled, const std::string &reason);
    void cancelTimers();
    void stopTimer(Strand::TimerId &timer);
    // The exposure in flight (and the stack it belonged to) is gone with its camera.
    void dropExposure();
    double now() const;
    void end(velnor_property_state state, const std::string &message);

    Strand &strand_;
    Host &host_;
    velnor::devices::TaskQueue worker_;
    std::shared_ptr<StarTracker> tracker_ = std::make_shared<StarTracker>(); // the worker's
    std::shared_ptr<StackState> stack_;                                      // the worker's

    Process process_ = Process::None;
    bool guiding_ = false;
    uint64_t run_ = 0; // changes at every start and end: late answers of an earlier run are dropped
    LoopSettings settings_;
    int64_t frame_ = 0;
    bool exposing_ = false;
    bool busySeen_ = false;           // the exposure in flight has been seen BUSY
    int stacked_ = 0;                 // exposures of the current stack taken
    CameraDevice::Geometry geometry_; // of the exposure in flight
    // The last frame of a stack, published once its pulses have gone (or the run ends first).
    std::optional<CameraDevice::Frame> unpublished_;
    bool measuring_ = false;
    bool waitingPulses_ = false;
    bool pulseBusy_[2] = {false, false}; // RA, Dec
    double pulseEndsAt_[2] = {0, 0};     // when the last pulse sent on each axis ends, now()
    int failures_ = 0;
    double lastSearch_ = -1e9; // now() of the last frame allowed a whole-frame search

    std::optional<Calibration> calibration_;
    bool calibrationReferenceSet_ = false;
    GuideHistory history_;
    std::deque<Vec2> rmse_;
    bool lost_ = false;
    bool unreadable_ = false; // the last frame could not be read
    bool referencesSet_ = false;

    // Dithering.
    std::mt19937_64 random_{std::random_device{}()};
    DitherSettle settle_;
    Vec2 ditherOffset_;     // of the lock from where guiding started (frame px)
    double ditherMove_ = 0; // how far the last dither moved the lock: from the offset before it to its own
    Vec2 lockSensor_;       // the primary star's position (binned sensor px) when guiding started
    Strand::TimerId settleTimer_ = 0;

    // Auto-subframe.
    bool subframed_ = false;
    CameraDevice::Geometry fullFrame_; // the frame before the subframe
    CameraDevice::Geometry subframe_;  // asked for, which the next exposures have

    Strand::TimerId stallTimer_ = 0, delayTimer_ = 0, pulseTimer_ = 0, retryTimer_ = 0, deviceTimer_ = 0;
};

} // namespace velnor::agents::guider

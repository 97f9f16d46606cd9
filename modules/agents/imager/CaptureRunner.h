#pragma once

// The imager agent's processes ("AGENT_START_PROCESS"): one run at a time, as one state machine on the agent's
// strand. A run is started, goes through its steps by continuations (each step ends by calling the next), and
// ends once: OK, or ALERT with a message.
//
// What every kind of run shares lives here:
//  - frames: takeFrame() exposes once and retries a failed attempt (the camera's ALERT, a frame FrameCheck
//    rejects, a stall: no frame by exposure + the download bound) at most kMaxRetries times; a frame is the first
//    frame update after the exposure went BUSY whose size and CRC-32 differ from the frame accepted before it, so
//    a stale frame sent again is never taken for a new one;
//  - delivery: deliver() publishes and stores a frame as the upload mode says, and journals what became of it;
//    the next frame starts once the frame is queued for storage (the queue is bounded, so a slow disk holds the
//    capture back without holding the strand);
//  - holds: breakpoints (checkpoint()), pause (effective before an exposure, or inside a delay, whose countdown
//    stops) and delays with their countdown in STATS "DELAY";
//  - the camera going away: a disconnect or the device vanishing fails the frame in progress; the run waits up to
//    kCameraReturnSeconds for it (switching a disconnected camera on again), has the agent write the last values
//    again, and goes on with the next frame;
//  - the end: the files in flight are written and listed before the end is reported.
//
// runBatch() is the exposure batch ("EXPOSURE"); the sequence, streaming and autofocus runs are built from the
// same steps.

#include "modules/agents/common/Strand.h"
#include "modules/agents/imager/FitsHeader.h"
#include "modules/agents/imager/Journal.h"
#include "modules/agents/imager/SequenceText.h"
#include "modules/agents/imager/Storage.h"
#include "modules/agents/imager/StorageWorker.h"
#include "modules/agents/roles/RoleDevices.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::agents::imager {

enum class Breakpoint { PreBatch, PreCapture, PostCapture, PreDelay, PostDelay, PostBatch };
const char *breakpointName(Breakpoint point);
// A duration for messages: "2.5 s".
std::string secondsText(double seconds);

// "AGENT_IMAGER_STATS".
struct ProcessStats
{
    double batch = 0, batches = 0, frame = 0, frames = 0, delay = 0, dithering = 0;
    double saved = 0, failed = 0, hfd = 0, focusPosition = 0;
};

// What a run needs of the agent. Called on the strand.
class ProcessHost
{
public:
    virtual ~ProcessHost() = default;
    // The chosen devices; null while none (or while the camera is away).
    virtual CameraDevice *camera() = 0;
    virtual AuxShutterDevice *auxShutter() = 0;
    virtual std::string uploadMode() const = 0; // "CLIENT", "LOCAL", "BOTH"
    virtual std::string prefix() const = 0;     // "PREFIX" as written
    virtual Storage &storage() = 0;
    virtual StorageWorker &worker() = 0;

    // Publishes a frame on the agent's "CCD_IMAGE".
    virtual void publishFrame(const CameraDevice::Frame &frame) = 0;
    // Files were stored or a run ended: the file list is brought up to date.
    virtual void filesChanged() = 0;
    virtual void showStats(const ProcessStats &stats) = 0;
    // "AGENT_PAUSE_PROCESS": BUSY with "PAUSE" on while a pause is asked for or held, else OK off.
    virtual void showPause(bool pausing) = 0;
    // "AGENT_IMAGER_PAUSED_AT": BUSY with the breakpoint while held at one; "" for none (OK, empty).
    virtual void showPausedAt(const std::string &breakpoint, int batch, int64_t frame) = 0;
    virtual bool breakpointSet(Breakpoint point) const = 0;
    // A message of the agent's device (start, end, warnings, failures; never per frame).
    virtual void message(const std::string &text) = 0;
    // The camera came back: write again what the agent and its clients last wrote to it, and the filter;
    // `then` goes on once that is done (it may wait for the settings' properties to be defined).
    virtual void reapplyCamera(std::function<void()> then) = 0;
    // Held at a breakpoint: the agent may release the hold itself (a barrier of synchronised capture);
    // otherwise resume() does. Told after showPausedAt().
    virtual void heldAtBreakpoint(Breakpoint, int /*batch*/, int64_t /*frame*/) {}
    // The header cards of a frame taken now (the filter in the beam, the focuser's position and temperature), as
    // the devices report them in whatever dialect they speak; written into the FITS frames stored.
    virtual std::vector<HeaderCard> frameHeaderCards() { return {}; }
    // Between two frames of a batch: a dither, when the agent has one to do; `then` goes on.
    virtual void betweenFrames(std::function<void()> then) { then(); }
    // The run ended: "AGENT_START_PROCESS" goes OK or ALERT with `message`.
    virtual void processEnded(bool ok, const std::string &message) = 0;
};

class CaptureRunner
{
public:
    // Retries of a failed attempt at a frame, and failed frames in a row that end a run.
    static constexpr int kMaxRetries = 2;
    static constexpr int kMaxFailedInARow = 3;
    // How long a run waits for its camera to come back (setCameraReturnSeconds() changes it for tests).
    static constexpr double kCameraReturnSeconds = 60;
    // The stall bound: exposure + max(kMinStallSeconds, kStallFactor × the learned download time), and
    // kUnlearnedStallSeconds after the exposure while no download time has been learned.
    static constexpr double kMinStallSeconds = 5;
    static constexpr double kStallFactor = 3;
    static constexpr double kUnlearnedStallSeconds = 60;

    struct FrameResult
    {
        bool ok = false;
        CameraDevice::Frame frame;
        std::string reason; // failed: why
        int attempts = 0;
        int64_t startMs = 0; // UTC of the exposure start of the attempt that gave the frame
    };
    using Step = std::function<void()>;

    CaptureRunner(Strand &strand, ProcessHost &host);
    ~CaptureRunner();
    CaptureRunner(const CaptureRunner &) = delete;
    CaptureRunner &operator=(const CaptureRunner &) = delete;

    // The kind running ("EXPOSURE", "STREAMING", "FOCUSING", "SEQUENCE"), "" when none.
    const std::string &running() const { return kind_; }
    bool runs() const { return !kind_.empty(); }
    // Used with a shorter wait for the camera in tests.
    void setCameraReturnSeconds(double seconds) { cameraReturnSeconds_ = seconds; }

    // An exposure batch as a whole process: BATCH 1 of 1.
    void startBatch(const BatchValues &values);

    // Client requests.
    void togglePause();
    // Ends the run in ALERT with `why` (the exposure, and what the agent's own moves are, stopped).
    void abort(const std::string &why = "Aborted");
    // Releases a hold at a breakpoint; false when none is held.
    bool resume();

    // The camera as the agent follows it.
    void exposureChanged(velnor_property_state state, double secondsLeft, const std::string &message);
    void frameArrived(const CameraDevice::Frame &frame);
    void cameraConnection(bool connected);
    // The camera was chosen again (true) or vanished.
    void cameraPresent(bool present);

    // ---- Steps for the runs (public for the sequence, streaming and autofocus runners) ----
    // Begins a run of `kind`: the journal, STATS zeroed, the start message.
    bool begin(const std::string &kind);
    // Ends the run once the files in flight are written: final STATS, file list, then the end.
    void finish(bool ok, const std::string &message);
    // Ends the run with "<what>: n saved, m failed" counted once the files are written; OK when none failed.
    // A `failure` ends it in ALERT whatever was counted, with "; <failure>" after the counts.
    void finishCounted(const std::string &what, const std::string &failure = {});
    // The batch's frames; `done` is told after its last frame (and after POST_BATCH) with the run going on.
    void runBatch(const BatchValues &values, int batch, Step done);
    // Records `count` frames failed with `reason` (a batch that could not be applied).
    void failFrames(int count, int batch, const std::string &reason);
    // Exposes until a frame comes, with retries; the frame is not delivered.
    void takeFrame(double exposureSeconds, std::function<void(const FrameResult &)> done);
    // The "published" record of a frame only published, its checksum made on the storage thread; the run's end
    // waits for it.
    void journalPublished(int64_t frame, int batch, FrameBytesPtr bytes);
    // Publishes and stores as the upload mode says; `then` runs once the frame is queued for storage.
    void deliver(const FrameResult &result, int batch, Step then);
    // The name template of the frames stored from now on in place of the agent's PREFIX; "" goes back to PREFIX.
    // Every run begins with PREFIX.
    void setPrefix(const std::string &prefix) { prefix_ = prefix; }
    void checkpoint(Breakpoint point, Step then);
    // Holds while a pause is asked for.
    void pausePoint(Step then);
    // Counts down `seconds` in STATS "DELAY" (pausable); 0 goes on at once.
    void delay(double seconds, Step then);
    // Goes on once the camera is there and connected (waiting for it when not).
    void cameraReady(Step then);
    // A step posted to the strand that runs only while this run lasts (not after an abort or its end).
    Step guarded(Step step);
    // Work on the storage worker that the run's end waits for, besides deliver()'s frames (a stream's frames and
    // its container): holdEnd() before it is handed over, releaseEnd() on the strand once it is done.
    void holdEnd() { ++storing_; }
    void releaseEnd();
    // `stop` is told if the run is aborted (it stops a move or a wait the run started); dropped at the end.
    void atAbort(Step stop) { atAbort_.push_back(std::move(stop)); }

    ProcessStats &stats() { return stats_; }
    void showStats() { host_.showStats(stats_); }
    Journal *journal() { return journal_.get(); }
    // The journal's frame number of the next frame (frames count through a whole run).
    int64_t nextFrameNumber() { return ++frameNumber_; }
    bool ending() const { return ending_; }

private:
    struct FrameJob
    {
        bool active = false;
        double exposure = 0;
        int attempts = 0;
        bool armed = false; // the exposure of this attempt went BUSY
        Strand::TimerId stall = 0;
        Strand::Clock::time_point started{};
        int64_t startMs = 0;
        std::string geometry;
        std::function<void(const FrameResult &)> done;
    };

    void batchFrame(const BatchValues &values, int batch, int index, Step done);
    void startAttempt();
    void attemptFailed(const std::string &reason, bool retry = true);
    void completeJob(FrameResult result);
    double stallSeconds(double exposure, const std::string &geometry) const;
    void stored(int64_t frame, const std::string &error);
    void flushPublish();
    void delayTick();
    void cameraBack();
    void endNow();

    Strand &strand_;
    ProcessHost &host_;

    std::string kind_;
    uint64_t run_ = 0; // changes at every begin and end: stale steps see it
    bool ending_ = false;
    bool endOk_ = false;
    std::string endMessage_;
    std::string countedEnd_; // finishCounted()'s text, until the end is counted
    std::string countedFailure_;
    std::string prefix_; // setPrefix(), "" for the agent's PREFIX
    std::shared_ptr<Journal> journal_;
    ProcessStats stats_;
    int64_t frameNumber_ = 0;
    int failedInARow_ = 0;

    FrameJob job_;
    FrameBytesPtr lastFrame_;                              // the frame accepted last
    std::optional<CameraDevice::Frame> pendingPublish_;    // deliver(): published once the next step has run
    std::vector<HeaderCard> pendingCards_;                 // written into its header as it goes out
    std::optional<std::pair<int64_t, int>> pendingRecord_; // "CLIENT": its journal record (frame, batch), held end
    // Learned download times (seconds from the exposure's end to its frame), by camera and geometry.
    std::map<std::string, double> downloads_;

    int storing_ = 0; // frames given to the storage worker and not yet written

    bool pauseAsked_ = false;
    Step heldAtPause_;
    Step heldAtBreakpoint_;

    // The delay in progress.
    Step delayThen_;
    double delayLeft_ = 0; // seconds, while paused
    Strand::Clock::time_point delayEnd_{};
    Strand::TimerId delayTimer_ = 0;

    std::vector<Step> atAbort_;

    // Waiting for the camera.
    bool cameraLost_ = false; // lost during this run and not yet written to again
    double cameraReturnSeconds_ = kCameraReturnSeconds;
    Step cameraWaiter_;
    Strand::TimerId cameraTimer_ = 0;
};

} // namespace velnor::agents::imager

#pragma once

// The streaming batch ("AGENT_START_PROCESS" "STREAMING"): the camera streams COUNT frames of EXPOSURE seconds
// ("AGENT_IMAGER_BATCH"), and the agent takes every frame of the stream as it comes, without asking for each.
//
// - Frames follow the upload mode: published with the stream mark kept (a slow remote client is thinned, not cut
//   off), stored with LOCAL and BOTH.
// - Storage: one file per frame, except for the container formats: with "RAW_SER" the frames (bus RAW) go into one
//   SER file, with "JPEG_AVI" and "NATIVE_AVI" (JPEG frames) into one Motion-JPEG AVI. The container is created,
//   written, closed and stored on the storage worker, never on the strand. While the stream is on, the camera's
//   frames are the stream's, with or without the stream mark (the mark does not travel over the network), except
//   a video file (".ser", ".avi"): that is the camera's own recording of the stream, no frame of the batch. Frames
//   are published with the stream mark, also those that lost it on the way.
// - Dropped frames are counted with their reason, never silently: frames the storage worker could not take in time
//   (more than kMaxBacklogFrames or kMaxBacklogBytes waiting), frames a container refused (another size), and frames
//   that never came (a remote camera's server skips stream frames for a client far behind): the frames received
//   are compared with COUNT when the camera ends the stream. Each gets a "failed" journal record; the end message
//   says how many ("Streaming batch ended: 48 frames, 2 dropped (…)") and the run ends ALERT when any frame was
//   dropped or failed.
// - STATS "FRAME" counts the frames received, "SAVED" the frames stored (a container's frames once it is stored) or
//   published (CLIENT), "FAILED" the failed and dropped ones. While streaming, STATS goes out at most every
//   kStatsIntervalSeconds; the last values always go out.
// - Abort (or the agent shutting down) stops the stream. The frames received so far are kept: a container is
//   closed properly (header, index or time stamps written) and stored like a finished one; the run's end waits for
//   it, so the file list has it before the end is reported. The end also waits (up to kStopWaitSeconds) for the
//   camera to say the stream has ended, so that what it sends until then is not taken for a frame outside a run.
// - A storage failure (disk full) ends the run in ALERT: the stream is stopped, the broken container removed.
//
// Everything here runs on the agent's strand; the worker's tasks touch only the container they are given and post
// their outcome back.

#include "modules/agents/common/Strand.h"
#include "modules/agents/imager/CaptureRunner.h"
#include "modules/agents/imager/SequenceText.h"
#include "modules/agents/roles/RoleDevices.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velnor::agents::imager {

class StreamingRun
{
public:
    // At most 10 STATS updates a second while streaming.
    static constexpr double kStatsIntervalSeconds = 0.1;
    // Frames handed to the storage worker and not yet written; a frame beyond either bound is dropped.
    static constexpr int kMaxBacklogFrames = 256;
    static constexpr int64_t kMaxBacklogBytes = int64_t(256) << 20; // 256 MiB
    // A stream that sends neither a frame nor its end for this long after a frame's exposure is taken as stalled.
    static constexpr double kStallSeconds = 60;
    // How long a run that stopped the stream waits for the camera to say it has ended.
    static constexpr double kStopWaitSeconds = 5;

    StreamingRun(Strand &strand, ProcessHost &host, CaptureRunner &runner);
    ~StreamingRun();
    StreamingRun(const StreamingRun &) = delete;
    StreamingRun &operator=(const StreamingRun &) = delete;

    // Begins the run; false when another run is on.
    bool start(const BatchValues &values);
    // The stream is on: the camera's frames go to frameArrived().
    bool streaming() const { return streaming_; }

    // The camera as the agent follows it.
    void frameArrived(const CameraDevice::Frame &frame);
    void streamChanged(velnor_property_state state, const std::string &message);
    // The camera disconnected or went away: the frames still to come are lost.
    void cameraLost();

private:
    enum class Container { None, Ser, Avi };
    struct Writer; // the container, on the storage worker

    void begin();
    void storeFrame(const CameraDevice::Frame &frame, int64_t number, int64_t startMs);
    void frameStored(int64_t number, int64_t bytes, const std::string &error);
    void drop(int64_t number, const std::string &reason);
    // The stream is over (the camera ended it, or it was stopped): the missing frames are counted, the container
    // is closed; then the run ends.
    void streamEnded(const std::string &missingReason);
    void closeContainer(bool keep);
    void containerClosed(bool stored, const std::string &error);
    void endWhenDone();
    void stop();
    // Asks the camera to end the stream; the run's end waits for its answer (or kStopWaitSeconds).
    void stopCamera();
    void cameraStopped();
    void failStorage(const std::string &error);
    void armStall();
    void showStats(bool now = false);
    void post(std::function<void()> step);

    Strand &strand_;
    ProcessHost &host_;
    CaptureRunner &runner_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // posts from the worker check it

    BatchValues values_;
    Container container_ = Container::None;
    std::shared_ptr<Writer> writer_;
    bool publish_ = false, store_ = false;
    bool running_ = false;   // this run is on (until its end is asked for)
    bool streaming_ = false; // frames are expected
    bool armed_ = false;     // the camera reported the stream BUSY
    bool closing_ = false;   // the container's close is queued
    int received_ = 0;
    int dropped_ = 0;
    int failed_ = 0;
    int backlogFrames_ = 0;
    int64_t backlogBytes_ = 0;
    std::map<std::string, int> dropsByReason_; // in the end message
    std::string storageError_;
    // Frames written into the container, by journal number: failed together when the container cannot be stored.
    std::vector<int64_t> inContainer_;
    bool containerDone_ = false;

    Strand::TimerId statsTimer_ = 0;
    Strand::Clock::time_point statsShown_{};
    Strand::TimerId stallTimer_ = 0;
    bool stopAsked_ = false; // stopCamera() waits for the camera's answer
    Strand::TimerId stopTimer_ = 0;
};

} // namespace velnor::agents::imager

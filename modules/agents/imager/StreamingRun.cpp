#include "modules/agents/imager/StreamingRun.h"

#include "modules/agents/analysis/FrameCheck.h"
#include "modules/agents/imager/AviWriter.h"
#include "modules/agents/imager/SerWriter.h"

#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor::agents::imager {

namespace {

bool isStorageError(const std::string &error)
{
    return error.rfind("storage:", 0) == 0;
}

// A camera's own recording of a stream (the camera simulator sends a SER file at the end of a "RAW_SER" stream).
bool isRecording(const std::string &format)
{
    std::string lower = format;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower == ".ser" || lower == ".avi";
}

QByteArray viewOf(const FrameBytesPtr &bytes)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
}

} // namespace

// The container of a stream. Made, written and closed on the storage worker only: tasks run there one after the
// other, in the order queued, so the strand never touches it.
struct StreamingRun::Writer
{
    std::unique_ptr<SerWriter> ser;
    std::unique_ptr<AviWriter> avi;
    std::string error; // the container could not be made

    Status add(const QByteArray &bytes, int64_t utcMilliseconds)
    {
        if (!error.empty())
            return Status::failure(error);
        return ser ? ser->add(bytes, utcMilliseconds) : avi->add(bytes, utcMilliseconds);
    }
    int frames() const { return ser ? ser->frameCount() : avi ? avi->frameCount() : 0; }
    int64_t firstFrameMs() const { return ser ? ser->firstFrameMs() : avi ? avi->firstFrameMs() : 0; }
    Status finish() { return ser ? ser->finish() : avi->finish(); }
    SafeFile &file() { return ser ? ser->file() : avi->file(); }
    // Without a commit the temporary file is removed.
    void discard()
    {
        ser.reset();
        avi.reset();
    }
};

StreamingRun::StreamingRun(Strand &strand, ProcessHost &host, CaptureRunner &runner)
    : strand_(strand)
    , host_(host)
    , runner_(runner)
{}

StreamingRun::~StreamingRun()
{
    *alive_ = false;
    for (Strand::TimerId timer : {statsTimer_, stallTimer_, stopTimer_})
        if (timer)
            strand_.cancel(timer);
}

void StreamingRun::post(std::function<void()> step)
{
    strand_.post([alive = std::weak_ptr<bool>(alive_), step = std::move(step)] {
        if (const std::shared_ptr<bool> on = alive.lock(); on && *on)
            step();
    });
}

// ---- Beginning ------------------------------------------------------------------------------------------------------

bool StreamingRun::start(const BatchValues &values)
{
    strand_.assertCurrent("StreamingRun::start");
    if (!runner_.begin("STREAMING"))
        return false;
    values_ = values;
    container_ = Container::None;
    writer_.reset();
    running_ = true;
    streaming_ = armed_ = closing_ = containerDone_ = stopAsked_ = false;
    received_ = dropped_ = failed_ = backlogFrames_ = 0;
    backlogBytes_ = 0;
    dropsByReason_.clear();
    storageError_.clear();
    inContainer_.clear();
    const std::string mode = host_.uploadMode();
    publish_ = mode != "LOCAL";
    store_ = mode != "CLIENT";

    ProcessStats &stats = runner_.stats();
    stats.batch = 1;
    stats.batches = 1;
    stats.frames = values.count;
    char text[120];
    std::snprintf(text, sizeof text, "Streaming batch started: %d × %.3g s", values.count, values.exposureSeconds);
    host_.message(text);
    showStats(true);
    runner_.atAbort([this] { stop(); });
    // After the start's answer has gone out.
    strand_.post(runner_.guarded([this] { runner_.cameraReady([this] { begin(); }); }));
    return true;
}

void StreamingRun::begin()
{
    strand_.assertCurrent("StreamingRun::begin");
    CameraDevice *camera = host_.camera();
    if (!camera)
        return; // cameraReady() goes on only with a camera
    const std::string format = camera->format();
    if (store_ && format == "RAW_SER")
        container_ = Container::Ser;
    else if (store_ && (format == "JPEG_AVI" || format == "NATIVE_AVI"))
        container_ = Container::Avi;
    if (container_ != Container::None) {
        writer_ = std::make_shared<Writer>();
        Storage &storage = host_.storage();
        const bool ser = container_ == Container::Ser;
        const double nominal = values_.exposureSeconds > 0 ? values_.exposureSeconds : 0.1;
        SerInfo info;
        info.instrument = camera->name();
        const bool queued = host_.worker().enqueue(0, [writer = writer_, &storage, ser, nominal, info] {
            Result<std::unique_ptr<SafeFile>> file = storage.createFile();
            if (!file.ok())
                writer->error = file.error;
            else if (ser)
                writer->ser = std::make_unique<SerWriter>(std::move(file.value), info);
            else
                writer->avi = std::make_unique<AviWriter>(std::move(file.value), nominal);
        });
        if (!queued) {
            runner_.finish(false, "storage: the agent is shutting down");
            running_ = false;
            return;
        }
    }
    streaming_ = true;
    camera->stream(values_.exposureSeconds, values_.count);
    armStall();
}

// ---- Frames ---------------------------------------------------------------------------------------------------------

void StreamingRun::frameArrived(const CameraDevice::Frame &frame)
{
    strand_.assertCurrent("StreamingRun::frameArrived");
    // Only frames of the stream. The stream mark does not travel over the network, so a remote camera's stream
    // frames come without it; the only other frame a camera sends while streaming is its own recording of the
    // stream, a video file, which is none of them.
    if (!streaming_ || !frame.bytes || received_ >= values_.count || (!frame.stream && isRecording(frame.format)))
        return;
    ++received_;
    const int64_t number = runner_.nextFrameNumber();
    // The exposure's start as far as the agent knows it: the frame's arrival less the exposure.
    const int64_t startMs = unixMillisecondsNow() - int64_t(std::llround(values_.exposureSeconds * 1000));
    ProcessStats &stats = runner_.stats();
    stats.frame = received_;
    armStall();

    const int64_t size = int64_t(frame.bytes->size());
    const FrameCheckResult check =
            checkFrame(reinterpret_cast<const char *>(frame.bytes->data()), size, QString::fromStdString(frame.format));
    if (!check) {
        if (Journal *journal = runner_.journal())
            journal->failed(number, 1, "invalid frame: " + check.reason.toStdString(), 1);
        ++failed_;
        stats.failed += 1;
        showStats();
        return;
    }
    // A FITS frame of its own file gets the header cards of the moment, stored and published alike; the frames
    // of a video file go as they came.
    CameraDevice::Frame carded = frame;
    if (!writer_ && frame.bytes->size() >= 9 && std::memcmp(frame.bytes->data(), "SIMPLE  =", 9) == 0)
        carded.bytes = withHeaderCards(frame.bytes, host_.frameHeaderCards());
    if (publish_) {
        // With the stream mark, also on frames that lost it on the way: a slow client is thinned, not cut off.
        CameraDevice::Frame marked = carded;
        marked.stream = true;
        host_.publishFrame(marked);
    }
    if (!store_) {
        runner_.journalPublished(number, 1, carded.bytes);
        stats.saved += 1;
        showStats();
        return;
    }
    storeFrame(carded, number, startMs);
    showStats();
}

void StreamingRun::storeFrame(const CameraDevice::Frame &frame, int64_t number, int64_t startMs)
{
    const int64_t size = int64_t(frame.bytes->size());
    if (backlogFrames_ >= kMaxBacklogFrames || backlogBytes_ + size > kMaxBacklogBytes) {
        drop(number, "not stored: the storage could not keep up");
        return;
    }
    ++backlogFrames_;
    backlogBytes_ += size;
    runner_.holdEnd();
    std::function<void()> task;
    auto report = [this](int64_t number, int64_t size, std::string error) {
        post([this, number, size, error = std::move(error)] { frameStored(number, size, error); });
    };
    if (writer_) {
        task = [writer = writer_, bytes = frame.bytes, startMs, number, size, report] {
            report(number, size, writer->add(viewOf(bytes), startMs).error);
        };
    } else {
        SaveRequest request;
        request.format = frame.format;
        request.prefix = host_.prefix();
        request.exposureStartMs = startMs;
        request.frame = number;
        request.batch = 1;
        // The run's end waits for this task (holdEnd), and the journal lives until the end.
        task = [&storage = host_.storage(), journal = runner_.journal(), request = std::move(request),
                bytes = frame.bytes, number, size, report]() mutable {
            request.bytes = viewOf(bytes);
            report(number, size, storage.store(request, journal).error);
        };
    }
    if (!host_.worker().enqueue(size, std::move(task))) {
        --backlogFrames_;
        backlogBytes_ -= size;
        runner_.releaseEnd();
        if (Journal *journal = runner_.journal())
            journal->failed(number, 1, "storage: the agent is shutting down", 1);
        ++failed_;
        runner_.stats().failed += 1;
    }
}

void StreamingRun::frameStored(int64_t number, int64_t bytes, const std::string &error)
{
    strand_.assertCurrent("StreamingRun::frameStored");
    --backlogFrames_;
    backlogBytes_ -= bytes;
    ProcessStats &stats = runner_.stats();
    if (error.empty()) {
        if (writer_)
            inContainer_.push_back(number); // saved with the container
        else
            stats.saved += 1;
    } else if (isStorageError(error)) {
        if (Journal *journal = runner_.journal())
            journal->failed(number, 1, error, 1);
        ++failed_;
        stats.failed += 1;
        failStorage(error);
    } else {
        // The container refused it (another size or layout).
        drop(number, error);
    }
    showStats();
    endWhenDone();
    runner_.releaseEnd();
}

void StreamingRun::drop(int64_t number, const std::string &reason)
{
    if (Journal *journal = runner_.journal())
        journal->failed(number, 1, "dropped: " + reason, 1);
    ++dropped_;
    ++dropsByReason_[reason];
    runner_.stats().failed += 1;
}

// ---- The stream's end -----------------------------------------------------------------------------------------------

void StreamingRun::streamChanged(velnor_property_state state, const std::string &message)
{
    strand_.assertCurrent("StreamingRun::streamChanged");
    if (stopAsked_ && state != VELNOR_STATE_BUSY) {
        cameraStopped();
        return;
    }
    if (!streaming_)
        return;
    if (state == VELNOR_STATE_BUSY) {
        armed_ = true;
    } else if (state == VELNOR_STATE_OK && armed_) {
        streamEnded("not received: skipped on the way from the camera");
    } else if (state == VELNOR_STATE_ALERT) {
        // Before BUSY the camera refused the stream; after it, the stream was cut short.
        const std::string why = message.empty() ? std::string("the stream failed") : message;
        host_.message("Warning: the camera ended the stream: " + why);
        streamEnded("not received: the camera ended the stream: " + why);
    }
}

void StreamingRun::cameraLost()
{
    strand_.assertCurrent("StreamingRun::cameraLost");
    cameraStopped();
    if (streaming_)
        streamEnded("not received: camera disconnected");
}

void StreamingRun::stopCamera()
{
    CameraDevice *camera = host_.camera();
    if (stopAsked_ || !camera)
        return;
    // The run ends once the camera has ended the stream: what it sends until then (its own recording of the
    // stream) reaches the run, which leaves it out, instead of being taken for a frame outside any run.
    stopAsked_ = true;
    runner_.holdEnd();
    camera->stopStream();
    stopTimer_ = strand_.postAfter(kStopWaitSeconds, [this] {
        stopTimer_ = 0;
        cameraStopped();
    });
}

void StreamingRun::cameraStopped()
{
    if (!stopAsked_)
        return;
    stopAsked_ = false;
    if (stopTimer_) {
        strand_.cancel(stopTimer_);
        stopTimer_ = 0;
    }
    endWhenDone();
    runner_.releaseEnd();
}

void StreamingRun::armStall()
{
    if (stallTimer_)
        strand_.cancel(stallTimer_);
    stallTimer_ = strand_.postAfter(values_.exposureSeconds + kStallSeconds, runner_.guarded([this] {
        stallTimer_ = 0;
        if (!streaming_)
            return;
        stopCamera();
        host_.message("Warning: the stream stalled");
        streamEnded("not received: the stream stalled");
    }));
}

void StreamingRun::streamEnded(const std::string &missingReason)
{
    streaming_ = false;
    if (stallTimer_) {
        strand_.cancel(stallTimer_);
        stallTimer_ = 0;
    }
    // Every frame of COUNT has one record: those that never came are dropped with the reason.
    for (int i = received_; i < values_.count; ++i)
        drop(runner_.nextFrameNumber(), missingReason);
    closeContainer(storageError_.empty());
    endWhenDone();
}

void StreamingRun::stop()
{
    // An abort: the stream stops, the frames taken so far are kept (the container closed whole and stored).
    if (statsTimer_) {
        strand_.cancel(statsTimer_);
        statsTimer_ = 0;
    }
    if (stallTimer_) {
        strand_.cancel(stallTimer_);
        stallTimer_ = 0;
    }
    const bool wasStreaming = streaming_;
    streaming_ = false;
    running_ = false;
    if (wasStreaming)
        stopCamera();
    closeContainer(storageError_.empty());
}

void StreamingRun::failStorage(const std::string &error)
{
    if (!storageError_.empty())
        return;
    storageError_ = error;
    host_.message("The streaming batch cannot store its frames: " + error);
    if (streaming_) {
        stopCamera();
        streamEnded("not taken: " + error);
    }
}

void StreamingRun::closeContainer(bool keep)
{
    if (!writer_ || closing_)
        return;
    closing_ = true;
    runner_.holdEnd();
    const std::string prefix = host_.prefix();
    const std::string format = container_ == Container::Ser ? ".ser" : ".avi";
    const int64_t firstFrame = inContainer_.empty() ? runner_.nextFrameNumber() : inContainer_.front();
    Journal *journal = runner_.journal(); // lives until the run's end, which waits for this task
    auto report = [this](bool stored, std::string error) {
        post([this, stored, error = std::move(error)] { containerClosed(stored, error); });
    };
    const bool queued = host_.worker().enqueue(0, [writer = writer_, &storage = host_.storage(), keep, prefix, format,
                                                   firstFrame, journal, report] {
        if (!writer->error.empty()) {
            report(false, writer->error);
            return;
        }
        if (!keep || writer->frames() == 0) {
            writer->discard();
            report(false, {});
            return;
        }
        const int frames = writer->frames();
        if (Status finished = writer->finish(); !finished.ok()) {
            writer->discard();
            report(false, finished.error);
            return;
        }
        Result<StoredFile> stored =
                storage.commit(writer->file(), prefix, format, writer->firstFrameMs(), firstFrame, 1, journal);
        if (stored.ok() && journal)
            journal->append(QJsonObject{
                    {"event", "container"}, {"file", QString::fromStdString(stored.value.name)}, {"frames", frames}});
        writer->discard();
        report(stored.ok(), stored.error);
    });
    if (!queued)
        containerClosed(false, "storage: the agent is shutting down"); // releases the hold
}

void StreamingRun::containerClosed(bool stored, const std::string &error)
{
    strand_.assertCurrent("StreamingRun::containerClosed");
    containerDone_ = true;
    ProcessStats &stats = runner_.stats();
    if (stored) {
        stats.saved += double(inContainer_.size());
    } else if (!inContainer_.empty()) {
        // The frames written into it are lost with it (after a storage failure the broken file was removed).
        const std::string reason = !error.empty() ? error : "removed with the broken file: " + storageError_;
        for (int64_t number : inContainer_)
            if (Journal *journal = runner_.journal())
                journal->failed(number, 1, reason, 1);
        failed_ += int(inContainer_.size());
        stats.failed += double(inContainer_.size());
    }
    if (!error.empty()) {
        if (storageError_.empty())
            storageError_ = error;
        host_.message("The streaming batch's file was not stored: " + error);
    }
    endWhenDone();
    runner_.releaseEnd();
}

// Ends the run once the stream is over and every frame and the container are written.
void StreamingRun::endWhenDone()
{
    if (!running_ || streaming_ || backlogFrames_ > 0 || (writer_ && !containerDone_))
        return;
    running_ = false;
    if (statsTimer_) {
        strand_.cancel(statsTimer_);
        statsTimer_ = 0;
    }
    const int frames = int(runner_.stats().saved);
    std::string message = "Streaming batch ended: " + std::to_string(frames) +
                          (frames == 1 ? " frame, " : " frames, ") + std::to_string(dropped_) + " dropped";
    if (!dropsByReason_.empty()) {
        message += " (";
        bool first = true;
        for (const auto &[reason, count] : dropsByReason_) {
            message += (first ? "" : "; ") + std::to_string(count) + " " + reason;
            first = false;
        }
        message += ")";
    }
    if (failed_ > 0)
        message += ", " + std::to_string(failed_) + " failed";
    if (!storageError_.empty())
        message += "; " + storageError_;
    runner_.finish(dropped_ == 0 && failed_ == 0 && storageError_.empty(), message);
}

// ---- Statistics -----------------------------------------------------------------------------------------------------

void StreamingRun::showStats(bool now)
{
    // After the stream the run's end shows the last values.
    if (!now && !streaming_)
        return;
    const Strand::Clock::time_point at = Strand::Clock::now();
    const auto interval =
            std::chrono::duration_cast<Strand::Clock::duration>(std::chrono::duration<double>(kStatsIntervalSeconds));
    if (now || (!statsTimer_ && at - statsShown_ >= interval)) {
        if (statsTimer_) {
            strand_.cancel(statsTimer_);
            statsTimer_ = 0;
        }
        statsShown_ = at;
        host_.showStats(runner_.stats());
        return;
    }
    if (statsTimer_)
        return; // the values of then go out with it
    statsTimer_ = strand_.postAfter(statsShown_ + interval - at, [this] {
        statsTimer_ = 0;
        statsShown_ = Strand::Clock::now();
        host_.showStats(runner_.stats());
    });
}

} // namespace velnor::agents::imager

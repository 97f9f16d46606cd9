#include "modules/agents/imager/CaptureRunner.h"

#include "modules/agents/analysis/FrameCheck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace velnor::agents::imager {

namespace {

uint32_t crcOf(const FrameBytes &bytes)
{
    // zlib's crc32 takes at most 4 GiB a call.
    uLong crc = ::crc32(0, nullptr, 0);
    const uint8_t *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const uInt chunk = uInt(std::min<size_t>(left, size_t(1) << 30));
        crc = ::crc32(crc, data, chunk);
        data += chunk;
        left -= chunk;
    }
    return uint32_t(crc);
}

} // namespace

std::string secondsText(double seconds)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

const char *breakpointName(Breakpoint point)
{
    switch (point) {
    case Breakpoint::PreBatch: return "PRE_BATCH";
    case Breakpoint::PreCapture: return "PRE_CAPTURE";
    case Breakpoint::PostCapture: return "POST_CAPTURE";
    case Breakpoint::PreDelay: return "PRE_DELAY";
    case Breakpoint::PostDelay: return "POST_DELAY";
    case Breakpoint::PostBatch: return "POST_BATCH";
    }
    return "";
}

CaptureRunner::CaptureRunner(Strand &strand, ProcessHost &host)
    : strand_(strand)
    , host_(host)
{}

CaptureRunner::~CaptureRunner()
{
    if (job_.stall)
        strand_.cancel(job_.stall);
    if (delayTimer_)
        strand_.cancel(delayTimer_);
    if (cameraTimer_)
        strand_.cancel(cameraTimer_);
}

CaptureRunner::Step CaptureRunner::guarded(Step step)
{
    const uint64_t run = run_;
    return [this, run, step = std::move(step)] {
        if (run == run_ && !ending_)
            step();
    };
}

// ---- Beginning and end ----------------------------------------------------------------------------------------------

bool CaptureRunner::begin(const std::string &kind)
{
    strand_.assertCurrent("CaptureRunner::begin");
    if (runs())
        return false;
    kind_ = kind;
    ++run_;
    ending_ = false;
    countedEnd_.clear();
    countedFailure_.clear();
    prefix_.clear();
    stats_ = {};
    frameNumber_ = 0;
    failedInARow_ = 0;
    storing_ = 0;
    pendingRecord_.reset();
    pauseAsked_ = false;
    heldAtPause_ = nullptr;
    heldAtBreakpoint_ = nullptr;
    atAbort_.clear();
    cameraLost_ = false;
    lastFrame_.reset();
    Result<std::shared_ptr<Journal>> journal = host_.storage().openJournal();
    if (journal.ok()) {
        journal_ = journal.value;
        QJsonObject record{{"event", "start"}, {"process", QString::fromStdString(kind)}};
        journal_->append(record);
    } else {
        journal_.reset();
        host_.message("Warning: this run has no journal: " + journal.error);
    }
    return true;
}

void CaptureRunner::finish(bool ok, const std::string &message)
{
    strand_.assertCurrent("CaptureRunner::finish");
    if (!runs() || ending_)
        return;
    flushPublish(); // a frame captured goes out before the end is told
    ending_ = true;
    endOk_ = ok;
    endMessage_ = message;
    // Nothing of the run goes on: its timers and holds are dropped, the exposure in progress is stopped.
    for (Strand::TimerId *timer : {&job_.stall, &delayTimer_, &cameraTimer_})
        if (*timer) {
            strand_.cancel(*timer);
            *timer = 0;
        }
    heldAtPause_ = nullptr;
    heldAtBreakpoint_ = nullptr;
    cameraWaiter_ = nullptr;
    delayThen_ = nullptr;
    if (job_.active) {
        // The frame in progress ends with the run (an abort, a storage failure): its one record says why.
        if (journal_)
            journal_->failed(frameNumber_, int(stats_.batch), message, job_.attempts);
        stats_.failed += 1;
        job_.active = false;
        job_.done = nullptr;
        if (CameraDevice *camera = host_.camera())
            camera->abort();
    }
    host_.showPausedAt({}, 0, 0);
    if (storing_ == 0)
        endNow();
    // else stored() ends the run once the last file is written
}

void CaptureRunner::finishCounted(const std::string &what, const std::string &failure)
{
    strand_.assertCurrent("CaptureRunner::finishCounted");
    if (!runs() || ending_)
        return;
    countedEnd_ = what;
    countedFailure_ = failure;
    // A frame still in progress fails for the run's reason (a storage failure), not for its counted end.
    finish(failure.empty(), failure.empty() ? what : failure);
}

void CaptureRunner::endNow()
{
    if (!countedEnd_.empty()) {
        // Counted once every frame has been written or has failed.
        const int saved = int(stats_.saved), failed = int(stats_.failed);
        endMessage_ = countedEnd_ + ": " + std::to_string(saved) + " saved";
        if (failed > 0)
            endMessage_ += ", " + std::to_string(failed) + " failed";
        endOk_ = endOk_ && failed == 0;
        if (!countedFailure_.empty())
            endMessage_ += "; " + countedFailure_;
        countedEnd_.clear();
        countedFailure_.clear();
    }
    stats_.delay = 0;
    host_.filesChanged();
    host_.showStats(stats_);
    if (journal_) {
        QJsonObject record{{"event", "end"},
                           {"ok", endOk_},
                           {"message", QString::fromStdString(endMessage_)},
                           {"saved", stats_.saved},
                           {"failed", stats_.failed}};
        journal_->append(record, true);
    }
    journal_.reset();
    atAbort_.clear();
    kind_.clear();
    ++run_;
    ending_ = false;
    pauseAsked_ = false;
    host_.showPause(false);
    host_.processEnded(endOk_, endMessage_);
}

void CaptureRunner::abort(const std::string &why)
{
    strand_.assertCurrent("CaptureRunner::abort");
    if (!runs()) {
        // Without a run an abort stops the camera's exposure.
        if (CameraDevice *camera = host_.camera())
            camera->abort();
        return;
    }
    // What the run's own steps started (a focuser or wheel move, a dither wait) stops too.
    std::vector<Step> stops = std::move(atAbort_);
    atAbort_.clear();
    for (Step &stop : stops)
        stop();
    finish(false, why);
}

// ---- The exposure batch ---------------------------------------------------------------------------------------------

void CaptureRunner::startBatch(const BatchValues &values)
{
    strand_.assertCurrent("CaptureRunner::startBatch");
    if (!begin("EXPOSURE"))
        return;
    stats_.batch = 1;
    stats_.batches = 1;
    stats_.frames = values.count;
    host_.message("Batch started: " + std::to_string(values.count) + " × " + secondsText(values.exposureSeconds));
    host_.showStats(stats_);
    // After the start's answer has gone out.
    strand_.post(guarded([this, values] { runBatch(values, 1, [this] { finishCounted("Batch ended"); }); }));
}

void CaptureRunner::runBatch(const BatchValues &values, int batch, Step done)
{
    strand_.assertCurrent("CaptureRunner::runBatch");
    stats_.batch = batch;
    stats_.frames = values.count;
    stats_.frame = 0;
    stats_.delay = 0;
    host_.showStats(stats_);
    checkpoint(Breakpoint::PreBatch,
               [this, values, batch, done = std::move(done)] { batchFrame(values, batch, 1, done); });
}

void CaptureRunner::batchFrame(const BatchValues &values, int batch, int index, Step done)
{
    if (index > values.count) {
        checkpoint(Breakpoint::PostBatch, done);
        return;
    }
    auto afterCapture = [this, values, batch, index, done] {
        checkpoint(Breakpoint::PostCapture, [this, values, batch, index, done] {
            if (index == values.count) {
                batchFrame(values, batch, index + 1, done);
                return;
            }
            host_.betweenFrames(guarded([this, values, batch, index, done] {
                checkpoint(Breakpoint::PreDelay, [this, values, batch, index, done] {
                    delay(values.delaySeconds, [this, values, batch, index, done] {
                        checkpoint(Breakpoint::PostDelay,
                                   [this, values, batch, index, done] { batchFrame(values, batch, index + 1, done); });
                    });
                });
            }));
        });
    };
    // A hold before the capture names the frame about to be taken, as the holds after it do.
    stats_.frame = index;
    host_.showStats(stats_);
    checkpoint(Breakpoint::PreCapture, [this, values, batch, afterCapture] {
        pausePoint([this, values, batch, afterCapture] {
            cameraReady([this, values, batch, afterCapture] {
                nextFrameNumber();
                takeFrame(values.exposureSeconds, [this, batch, afterCapture](const FrameResult &result) {
                    deliver(result, batch, afterCapture);
                });
            });
        });
    });
}

void CaptureRunner::failFrames(int count, int batch, const std::string &reason)
{
    strand_.assertCurrent("CaptureRunner::failFrames");
    for (int i = 0; i < count; ++i) {
        const int64_t frame = nextFrameNumber();
        if (journal_)
            journal_->failed(frame, batch, reason, 0);
        stats_.failed += 1;
    }
    host_.showStats(stats_);
}

// ---- Frames ---------------------------------------------------------------------------------------------------------

void CaptureRunner::takeFrame(double exposureSeconds, std::function<void(const FrameResult &)> done)
{
    strand_.assertCurrent("CaptureRunner::takeFrame");
    job_ = {};
    job_.active = true;
    job_.exposure = exposureSeconds;
    job_.done = std::move(done);
    startAttempt();
}

double CaptureRunner::stallSeconds(double exposure, const std::string &geometry) const
{
    const auto learned = downloads_.find(geometry);
    if (learned == downloads_.end())
        return exposure + kUnlearnedStallSeconds;
    return exposure + std::max(kMinStallSeconds, kStallFactor * learned->second);
}

void CaptureRunner::startAttempt()
{
    CameraDevice *camera = host_.camera();
    if (!camera || !camera->connected()) {
        attemptFailed("camera disconnected", false);
        return;
    }
    ++job_.attempts;
    job_.armed = false;
    job_.started = Strand::Clock::now();
    job_.startMs = unixMillisecondsNow();
    job_.geometry = camera->name() + " " + camera->geometry();
    AuxShutterDevice *shutter = host_.auxShutter();
    if (camera->bulb() && shutter) {
        // The camera waits with its shutter open for as long as the external shutter exposes.
        camera->expose(0);
        shutter->expose(job_.exposure);
    } else {
        camera->expose(job_.exposure);
    }
    flushPublish(); // the frame before, while the camera starts this one
    const double bound = stallSeconds(job_.exposure, job_.geometry);
    job_.stall = strand_.postAfter(bound, [this, bound] {
        job_.stall = 0;
        char reason[80];
        std::snprintf(reason, sizeof reason, "stalled: no frame within %.3g s", bound);
        attemptFailed(reason);
    });
}

void CaptureRunner::attemptFailed(const std::string &reason, bool retry)
{
    if (!job_.active)
        return;
    if (job_.stall) {
        strand_.cancel(job_.stall);
        job_.stall = 0;
    }
    CameraDevice *camera = host_.camera();
    if (camera && camera->connected())
        camera->abort();
    if (retry && job_.attempts <= kMaxRetries) {
        host_.message("Warning: frame " + std::to_string(frameNumber_) + " is taken again: " + reason);
        startAttempt();
        return;
    }
    FrameResult result;
    result.reason = reason;
    result.attempts = job_.attempts;
    completeJob(std::move(result));
}

void CaptureRunner::completeJob(FrameResult result)
{
    auto done = std::move(job_.done);
    job_.active = false;
    job_.done = nullptr;
    if (job_.stall) {
        strand_.cancel(job_.stall);
        job_.stall = 0;
    }
    if (done)
        done(result);
}

void CaptureRunner::exposureChanged(velnor_property_state state, double, const std::string &message)
{
    strand_.assertCurrent("CaptureRunner::exposureChanged");
    if (!job_.active)
        return;
    if (state == VELNOR_STATE_BUSY) {
        job_.armed = true;
    } else if (state == VELNOR_STATE_ALERT && job_.armed) {
        // An ALERT before this attempt's BUSY answers the abort of the attempt before it.
        job_.armed = false;
        attemptFailed("camera: " + (message.empty() ? std::string("the exposure failed") : message));
    }
}

void CaptureRunner::frameArrived(const CameraDevice::Frame &frame)
{
    strand_.assertCurrent("CaptureRunner::frameArrived");
    if (!job_.active || !job_.armed || !frame.bytes || frame.stream)
        return;
    const int64_t size = int64_t(frame.bytes->size());
    // The frame before, sent again? New frames differ within their first bytes (a FITS header's time, a
    // sensor's noise), so the comparison ends early; only a frame sent again is read through.
    if (lastFrame_ &&
        (lastFrame_ == frame.bytes || (lastFrame_->size() == frame.bytes->size() &&
                                       std::memcmp(lastFrame_->data(), frame.bytes->data(), frame.bytes->size()) == 0)))
        return;
    const FrameCheckResult check =
            checkFrame(reinterpret_cast<const char *>(frame.bytes->data()), size, QString::fromStdString(frame.format));
    if (!check) {
        job_.armed = false;
        attemptFailed("invalid frame: " + check.reason.toStdString());
        return;
    }
    lastFrame_ = frame.bytes;
    // The download time: from the exposure's planned end to the frame.
    const double elapsed = std::chrono::duration<double>(Strand::Clock::now() - job_.started).count();
    const double download = std::max(0.0, elapsed - job_.exposure);
    // A slow download counts at once; a fast one lowers the bound only by half the difference.
    const auto known = downloads_.find(job_.geometry);
    if (known == downloads_.end())
        downloads_[job_.geometry] = download;
    else
        known->second = std::max(download, 0.5 * (known->second + download));
    FrameResult result;
    result.ok = true;
    result.frame = frame;
    result.attempts = job_.attempts;
    result.startMs = job_.startMs;
    completeJob(std::move(result));
}

// ---- Delivery -------------------------------------------------------------------------------------------------------

void CaptureRunner::deliver(const FrameResult &result, int batch, Step then)
{
    strand_.assertCurrent("CaptureRunner::deliver");
    const int64_t frame = frameNumber_;
    if (!result.ok) {
        if (journal_)
            journal_->failed(frame, batch, result.reason, result.attempts);
        stats_.failed += 1;
        host_.showStats(stats_);
        if (++failedInARow_ >= kMaxFailedInARow) {
            finish(false, std::to_string(kMaxFailedInARow) + " frames failed in a row; the last: " + result.reason);
            return;
        }
        if (result.reason == "camera disconnected")
            host_.message("Warning: the camera is away; frame " + std::to_string(frame) + " failed");
        then();
        return;
    }
    failedInARow_ = 0;
    const std::string mode = host_.uploadMode();
    const bool publish = mode != "LOCAL";
    const bool store = mode != "CLIENT";
    // What the devices around the camera say now, read on the strand: written into the header of the stored copy
    // on the storage thread, and of the published one as it goes out.
    std::vector<HeaderCard> cards = host_.frameHeaderCards();
    // The frame is published once the next step has run as far as it goes now: when that is the next
    // exposure, the camera starts it while the strand copies the frame out to the clients.
    if (publish) {
        pendingPublish_ = result.frame;
        pendingCards_ = cards;
    }
    if (!store) {
        stats_.saved += 1;
        host_.showStats(stats_);
        // The record is of the bytes the clients get, cards and all: written as they go out, and the run's end
        // waits for it.
        pendingRecord_ = std::pair(frame, batch);
        ++storing_;
        then();
        flushPublish();
        return;
    }
    SaveRequest request;
    request.format = result.frame.format;
    request.prefix = prefix_.empty() ? host_.prefix() : prefix_;
    request.exposureStartMs = result.startMs;
    request.frame = frame;
    request.batch = batch;
    FrameBytesPtr bytes = result.frame.bytes;
    Journal *journal = journal_.get();
    std::shared_ptr<Journal> keep = journal_; // the storage thread may outlive the run's reference
    ++storing_;
    Storage &storage = host_.storage();
    const uint64_t run = run_;
    // Told at once (inside enqueue, on the strand) when the queue has room, else later on the storage thread.
    enum : int { Deciding, Now, Later };
    auto when = std::make_shared<std::atomic<int>>(Deciding);
    const bool accepted = host_.worker().enqueue(
            int64_t(bytes->size()),
            [this, &storage, request = std::move(request), bytes, keep, journal, run, frame,
             cards = std::move(cards)]() mutable {
                request.bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()),
                                                        qsizetype(bytes->size()));
                // A FITS frame gets the cards; other formats, and bytes that are no whole FITS file, go as they
                // came.
                if (!cards.empty())
                    if (std::optional<QByteArray> edited = withHeaderCards(request.bytes, cards))
                        request.bytes = std::move(*edited);
                Result<StoredFile> saved = storage.store(request, journal);
                std::string error = saved.error;
                // Storage's reasons begin "storage: " already.
                if (!saved.ok() && journal)
                    journal->failed(frame, request.batch, error, 1);
                strand_.post([this, run, frame, error] {
                    if (run == run_)
                        stored(frame, error);
                });
            },
            [this, when, then = guarded(then)] {
                int deciding = Deciding;
                if (!when->compare_exchange_strong(deciding, Now))
                    strand_.post(then);
            });
    int deciding = Deciding;
    const bool now = !when->compare_exchange_strong(deciding, Later);
    if (!accepted) {
        flushPublish();
        --storing_;
        stats_.failed += 1;
        if (journal_)
            journal_->failed(frame, batch, "storage: the agent is shutting down", 1);
        finish(false, "storage: the agent is shutting down");
        return;
    }
    if (now)
        then();
    flushPublish();
}

void CaptureRunner::flushPublish()
{
    if (!pendingPublish_)
        return;
    CameraDevice::Frame frame = std::move(*pendingPublish_);
    pendingPublish_.reset();
    frame.bytes = withHeaderCards(frame.bytes, pendingCards_);
    pendingCards_.clear();
    host_.publishFrame(frame);
    if (pendingRecord_) {
        const auto [number, batch] = *pendingRecord_;
        pendingRecord_.reset();
        journalPublished(number, batch, frame.bytes);
        releaseEnd();
    }
}

void CaptureRunner::journalPublished(int64_t frame, int batch, FrameBytesPtr bytes)
{
    strand_.assertCurrent("CaptureRunner::journalPublished");
    if (!journal_)
        return;
    // The checksum is the storage thread's work, not the strand's; the run's end waits for the record.
    ++storing_;
    const uint64_t run = run_;
    const bool queued = host_.worker().enqueue(0, [this, keep = journal_, bytes, frame, batch, run] {
        keep->published(frame, batch, int64_t(bytes->size()), crcOf(*bytes));
        strand_.post([this, run] {
            if (run != run_)
                return;
            --storing_;
            if (ending_ && storing_ == 0)
                endNow();
        });
    });
    if (!queued)
        --storing_;
}

void CaptureRunner::stored(int64_t frame, const std::string &error)
{
    strand_.assertCurrent("CaptureRunner::stored");
    --storing_;
    if (error.empty()) {
        stats_.saved += 1;
    } else {
        stats_.failed += 1;
        // Every later frame would fail alike (a full disk, a folder gone): the run ends.
        if (!ending_)
            host_.message("Frame " + std::to_string(frame) + " was not stored: " + error);
        // A batch or sequence still ends counted, the storage failure after the count.
        if (kind_ == "EXPOSURE")
            finishCounted("Batch ended", error);
        else if (kind_ == "SEQUENCE")
            finishCounted("Sequence ended", error);
        else
            finish(false, error);
    }
    host_.filesChanged();
    host_.showStats(stats_);
    if (ending_ && storing_ == 0)
        endNow();
}

void CaptureRunner::releaseEnd()
{
    strand_.assertCurrent("CaptureRunner::releaseEnd");
    if (storing_ > 0)
        --storing_;
    if (ending_ && storing_ == 0)
        endNow();
}

// ---- Holds ----------------------------------------------------------------------------------------------------------

void CaptureRunner::checkpoint(Breakpoint point, Step then)
{
    strand_.assertCurrent("CaptureRunner::checkpoint");
    if (!host_.breakpointSet(point)) {
        then();
        return;
    }
    heldAtBreakpoint_ = guarded(std::move(then));
    host_.showPausedAt(breakpointName(point), int(stats_.batch), int64_t(stats_.frame));
    host_.heldAtBreakpoint(point, int(stats_.batch), int64_t(stats_.frame));
}

bool CaptureRunner::resume()
{
    strand_.assertCurrent("CaptureRunner::resume");
    if (!heldAtBreakpoint_)
        return false;
    Step then = std::move(heldAtBreakpoint_);
    heldAtBreakpoint_ = nullptr;
    host_.showPausedAt({}, 0, 0);
    strand_.post(then);
    return true;
}

void CaptureRunner::togglePause()
{
    strand_.assertCurrent("CaptureRunner::togglePause");
    if (!runs() || ending_) {
        host_.showPause(false);
        return;
    }
    pauseAsked_ = !pauseAsked_;
    host_.showPause(pauseAsked_);
    if (pauseAsked_) {
        if (delayTimer_) {
            // The countdown stops where it is.
            strand_.cancel(delayTimer_);
            delayTimer_ = 0;
            delayLeft_ = std::max(0.0, std::chrono::duration<double>(delayEnd_ - Strand::Clock::now()).count());
        }
        return;
    }
    if (heldAtPause_) {
        Step then = std::move(heldAtPause_);
        heldAtPause_ = nullptr;
        strand_.post(then);
    } else if (delayThen_ && !delayTimer_) {
        delayEnd_ = Strand::Clock::now() +
                    std::chrono::duration_cast<Strand::Clock::duration>(std::chrono::duration<double>(delayLeft_));
        delayTick();
    }
}

void CaptureRunner::pausePoint(Step then)
{
    strand_.assertCurrent("CaptureRunner::pausePoint");
    if (!pauseAsked_) {
        then();
        return;
    }
    heldAtPause_ = guarded(std::move(then));
}

void CaptureRunner::delay(double seconds, Step then)
{
    strand_.assertCurrent("CaptureRunner::delay");
    if (seconds <= 0) {
        then();
        return;
    }
    delayThen_ = guarded(std::move(then));
    delayLeft_ = seconds;
    if (pauseAsked_) {
        stats_.delay = std::ceil(seconds);
        host_.showStats(stats_);
        return; // togglePause() starts the countdown
    }
    delayEnd_ = Strand::Clock::now() +
                std::chrono::duration_cast<Strand::Clock::duration>(std::chrono::duration<double>(seconds));
    delayTick();
}

void CaptureRunner::delayTick()
{
    strand_.assertCurrent("CaptureRunner::delayTick");
    delayTimer_ = 0;
    const double left = std::chrono::duration<double>(delayEnd_ - Strand::Clock::now()).count();
    if (left <= 1e-3) {
        stats_.delay = 0;
        host_.showStats(stats_);
        Step then = std::move(delayThen_);
        delayThen_ = nullptr;
        if (then)
            then();
        return;
    }
    // Once a whole second: the next tick comes when the seconds left round up to one less.
    const double shown = std::ceil(left - 1e-3);
    if (shown != stats_.delay) {
        stats_.delay = shown;
        host_.showStats(stats_);
    }
    delayTimer_ = strand_.postAfter(left - (shown - 1), [this] { delayTick(); });
}

// ---- The camera going away ------------------------------------------------------------------------------------------

void CaptureRunner::cameraReady(Step then)
{
    strand_.assertCurrent("CaptureRunner::cameraReady");
    CameraDevice *camera = host_.camera();
    if (camera && camera->connected()) {
        if (cameraLost_) {
            // It came back by itself while nothing waited for it.
            cameraLost_ = false;
            host_.reapplyCamera(guarded(std::move(then)));
            return;
        }
        then();
        return;
    }
    cameraWaiter_ = guarded(std::move(then));
    if (camera)
        camera->connect();
    host_.message("Warning: waiting up to " + secondsText(cameraReturnSeconds_) + " for the camera to come back");
    cameraTimer_ = strand_.postAfter(cameraReturnSeconds_, [this] {
        cameraTimer_ = 0;
        cameraWaiter_ = nullptr;
        finish(false, "The camera did not come back");
    });
}

void CaptureRunner::cameraBack()
{
    if (!cameraWaiter_)
        return;
    CameraDevice *camera = host_.camera();
    if (!camera || !camera->connected())
        return;
    if (cameraTimer_) {
        strand_.cancel(cameraTimer_);
        cameraTimer_ = 0;
    }
    cameraLost_ = false;
    host_.message("The camera is back; the run goes on");
    Step then = std::move(cameraWaiter_);
    cameraWaiter_ = nullptr;
    // After the values written again: the agent's writes go through one FIFO, in order.
    host_.reapplyCamera(then);
}

void CaptureRunner::cameraConnection(bool connected)
{
    strand_.assertCurrent("CaptureRunner::cameraConnection");
    if (!runs())
        return;
    if (!connected) {
        // The frame in progress is lost with the connection; the next frame waits for it to come back.
        cameraLost_ = true;
        attemptFailed("camera disconnected", false);
        return;
    }
    cameraBack();
}

void CaptureRunner::cameraPresent(bool present)
{
    strand_.assertCurrent("CaptureRunner::cameraPresent");
    if (!runs())
        return;
    if (!present) {
        cameraLost_ = true;
        attemptFailed("camera disconnected", false);
        return;
    }
    cameraBack();
}

} // namespace velnor::agents::imager

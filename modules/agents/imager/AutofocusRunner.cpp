/*
 * Drives one autofocus run: carries out the instructions of the search on the focuser and the
 * camera, and feeds the results back until the search succeeds or its repeats are used up. The
 * cycle is step(), then a move or a frame, then a report to autofocus_, then step() again. The
 * run's state is used on the strand; only decoding and measuring happen on a worker thread, which
 * posts its result back. Callbacks that may come late carry the value search_ had when they were
 * made and do nothing once it has changed. An abort leaves this cycle: the focuser is drained and
 * sent back to the start while the end of the process is held.
 */
#include "modules/agents/imager/AutofocusRunner.h"

#include "image/Image.h"
#include "image/ImageOptions.h"
#include "modules/agents/analysis/StarField.h"

#include <QJsonObject>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace velnor::agents::imager {

namespace {

// The smallest aperture the star's width is measured from; the library widens it for a wide star.
constexpr int kMinApertureRadius = 3;
// The aperture's start radius for a star of known HFD, in HFDs: inside its half-flux circle.
constexpr double kApertureHfdShare = 0.5;

// Rounds to a whole number, so 1234.4 reads "1234"; also used for the delay in seconds.
std::string steps(double position)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", position);
    return text;
}

std::string pixels(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f px", value);
    return text;
}

} // namespace

// Before the first measure the HFD is 0, so the selection's own radius decides; later a star that
// has swollen out of focus widens the search area, within the two limits.
double trackRadius(const StarTrack &track)
{
    return std::clamp(std::max(track.radius, kTrackHfdFactor * track.hfd), kMinTrackRadius, kMaxTrackRadius);
}

// Tries the selected star first, then measures what the estimator asks for: the contrast of the
// frame, the HFD of that star, or the median HFD of the field when no star is selected. On failure
// `ok` stays unset and `reason` says why. It uses only its arguments, so the worker can run it off
// the strand.
FocusMeasure measureFocusFrame(const Image &image, FocusEstimator estimator, const StarTrack *track)
{
    FocusMeasure measure;
    if (!image.originalImageRep()) {
        measure.reason = "the frame could not be decoded";
        if (!image.decodeError().isEmpty())
            measure.reason += ": " + image.decodeError().toStdString();
        return measure;
    }
    // The selected star, followed whatever the estimator: its place is shown back either way.
    if (track) {
        const double radius = trackRadius(*track);
        // The aperture starts inside the star, as the library widens it while its edge still holds light: one
        // that starts wide adds the noise of every background pixel to the star and makes it look wider.
        const int aperture = std::max(kMinApertureRadius, int(std::lround(kApertureHfdShare * track->hfd)));
        // A star of HFD 10 starts the aperture at 5; HFD 4 gives 2, raised to 3, and so does the 0
        // of a star not measured yet. The search radius is rounded up so that no part of the area
        // is cut off.
        const DetectedStar star = measureStarNear(image, track->x, track->y, int(std::ceil(radius)), aperture);
        if (star.reason.isEmpty()) {
            measure.tracked = true;
            measure.x = star.x;
            measure.y = star.y;
            measure.hfd = star.hfd;
            measure.radius =
                    std::clamp(std::max(track->radius, kTrackHfdFactor * star.hfd), kMinTrackRadius, kMaxTrackRadius);
        } else if (estimator == FocusEstimator::Hfd) {
            // No fallback to the field here: the median of other stars would put values of a
            // different kind on the same focus curve. With the contrast estimator a lost star only
            // leaves `tracked` unset and the frame still counts.
            measure.reason = "the selected star is lost: " + star.reason.toStdString();
            return measure;
        }
    }
    if (estimator == FocusEstimator::Contrast) {
        const double contrast = rmsContrast(image);
        // Written as a negation so that NaN is refused along with zero.
        if (!(contrast > 0)) {
            measure.reason = "the frame has no contrast";
            return measure;
        }
        measure.ok = true;
        measure.value = contrast;
        return measure;
    }
    // Only the HFD estimator gets this far, and with a selection only when its star was found.
    if (measure.tracked) {
        measure.ok = true;
        measure.value = measure.hfd;
        return measure;
    }
    // Reached only without a selected star.
    const StarField field = findStars(image);
    if (!field.error.isEmpty()) {
        measure.reason = "no star search: " + field.error.toStdString();
        return measure;
    }
    const std::optional<double> hfd = medianHfd(field, kMedianHfdStars);
    if (!hfd) {
        measure.reason = "no star in the frame";
        if (!field.rejected.empty())
            measure.reason += " (" + std::to_string(field.rejected.size()) + " rejected, the brightest " +
                              field.rejected.front().reason.toStdString() + ")";
        return measure;
    }
    measure.ok = true;
    measure.value = *hfd;
    measure.hfd = *hfd;
    return measure;
}

// ---- The measuring thread -------------------------------------------------------------------------------------------

// One thread that decodes and measures the frames, one at a time, in order.
class AutofocusRunner::Worker
{
public:
    Worker()
        : thread_([this] { loop(); })
    {
        // Linux takes thread names of up to 15 characters; a longer one would not be set.
        pthread_setname_np(thread_.native_handle(), "imager focus");
    }
    ~Worker() { stop(); }

    // False once stopped (the job is dropped).
    bool run(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that stop() sets it under, so no job can enter the queue
            // after stop() has emptied it.
            if (stopping_)
                return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    // The job running finishes; those queued are dropped.
    void stop()
    {
        // Declared outside the locked block, so the dropped jobs and the frames they hold are
        // destroyed after the mutex is released.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        wake_.notify_all();
        // A second call finds the thread already joined and does nothing, so stop() can be called
        // explicitly and again by the destructor. It must not be called from a job, which would be
        // joining its own thread.
        if (thread_.joinable())
            thread_.join();
    }

private:
    void loop()
    {
        for (;;) {
            // Made anew on each pass, so a finished job lets go of its frame before the thread
            // waits for the next one.
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Tested before the queue, so stopping wins even when jobs are waiting.
                if (stopping_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so the strand can queue a frame or ask for a stop while a
            // long measure is going on.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

// ---- The run --------------------------------------------------------------------------------------------------------

AutofocusRunner::AutofocusRunner(Strand &strand, CaptureRunner &capture, AutofocusHooks hooks)
    : strand_(strand)
    , capture_(capture)
    , hooks_(std::move(hooks))
    , worker_(std::make_unique<Worker>())
{}

AutofocusRunner::~AutofocusRunner()
{
    // The jobs use `this`, so the thread has to be joined before the members go.
    stop();
}

void AutofocusRunner::stop()
{
    // Final: the worker is not started again, and a frame taken afterwards is reported to the
    // search as a failed measure.
    worker_->stop();
}

void AutofocusRunner::run(const AutofocusSettings &settings, Done done)
{
    strand_.assertCurrent("AutofocusRunner::run");
    // Whatever a run before this one left (one that ended without an abort) is let go.
    if (silence_)
        strand_.cancel(silence_);
    silence_ = 0;
    moving_ = false;
    settling_ = false;
    active_ = true;
    settings_ = settings;
    // Set before startSearch(), which may end the run at once when there is no focuser and then
    // calls it.
    done_ = std::move(done);
    attempt_ = 0;
    lastHfd_ = 0;
    capture_.atAbort([this] { aborted(); });
    startSearch();
}

void AutofocusRunner::startSearch()
{
    strand_.assertCurrent("AutofocusRunner::startSearch");
    ++attempt_;
    // From here on callbacks made for an earlier search no longer match. It has to come before
    // armSilence(), which captures the new value.
    ++search_;
    autofocus_.reset(); // nothing of a search before this one is returned to or recorded
    FocuserDevice *focuser = hooks_.focuser ? hooks_.focuser() : nullptr;
    if (!focuser) {
        end(false, "Autofocus failed: no focuser");
        return;
    }
    if (focuser->moving()) {
        // Its position now is one on the way: the search starts where the move ends (focuserReport).
        settling_ = true;
        armSilence();
        return;
    }
    beginSearch();
}

void AutofocusRunner::beginSearch()
{
    settling_ = false;
    // Asked for again, since the device may have gone while the search waited for it to settle.
    FocuserDevice *focuser = hooks_.focuser ? hooks_.focuser() : nullptr;
    if (!focuser) {
        end(false, "Autofocus failed: no focuser");
        return;
    }
    AutofocusParameters parameters = settings_.search;
    // The limits come from the device at this moment and replace those in the settings.
    parameters.minPosition = focuser->minPosition();
    parameters.maxPosition = focuser->maxPosition();
    // The position read here becomes P0, the place a failed or aborted search returns to.
    autofocus_ = std::make_unique<Autofocus>(focuser->position(), parameters);
    tracking_ = settings_.hasSelection();
    // Each attempt starts from the user's selection again, not from where the last attempt
    // followed the star to; HFD 0 means not measured yet.
    track_ = {settings_.selectionX, settings_.selectionY, settings_.selectionRadius, 0};
    step();
}

void AutofocusRunner::postStep()
{
    // Posted instead of called, so the next instruction does not start inside the focuser's report
    // or inside the step() that has just failed.
    strand_.post(capture_.guarded([this, search = search_] {
        if (search == search_)
            step();
    }));
}

void AutofocusRunner::step()
{
    strand_.assertCurrent("AutofocusRunner::step");
    if (!active_ || !autofocus_)
        return;
    // A copy, because carrying out the step can report back to autofocus_, which then replaces the
    // step that next() refers to.
    const AutofocusStep next = autofocus_->next();
    switch (next.kind) {
    case AutofocusStep::Kind::Move: move(next.position); return;
    case AutofocusStep::Kind::Measure: takeFrame(); return;
    case AutofocusStep::Kind::Succeeded:
    case AutofocusStep::Kind::Failed: searchEnded(); return;
    }
}

// ---- Moves ----------------------------------------------------------------------------------------------------------

void AutofocusRunner::move(double target)
{
    FocuserDevice *focuser = hooks_.focuser ? hooks_.focuser() : nullptr;
    if (!focuser) {
        autofocus_->moveFailed("the focuser is gone");
        postStep();
        return;
    }
    // All of this is set before moveTo(), so a report that arrives during the call already finds
    // the move pending.
    moving_ = true;
    moveSeenBusy_ = false;
    moveTarget_ = target;
    armSilence();
    focuser->moveTo(target);
}

// A report serves one purpose at most: draining after an abort comes first, then settling before a
// search, then the pending move. Outside these it is ignored.
void AutofocusRunner::focuserReport(velnor_property_state state, double position)
{
    strand_.assertCurrent("AutofocusRunner::focuserReport");
    if (draining_) {
        // An aborted run waits for the focuser to stop, then for its way back to the start.
        if (state == VELNOR_STATE_BUSY) {
            // Every BUSY restarts the timer, so a long move is waited for as long as the focuser
            // keeps reporting.
            moveSeenBusy_ = true;
            armDrainTimer();
        } else if (state == VELNOR_STATE_ALERT ||
                   (state == VELNOR_STATE_OK && (moveSeenBusy_ || position == moveTarget_))) {
            drained();
        }
        return;
    }
    if (settling_) {
        // Anything but BUSY ends the wait, a failure included: the search starts from wherever the
        // focuser came to rest.
        if (state == VELNOR_STATE_BUSY) {
            armSilence();
            return;
        }
        if (silence_)
            strand_.cancel(silence_);
        silence_ = 0;
        settling_ = false;
        strand_.post(capture_.guarded([this, search = search_] {
            if (search == search_ && active_)
                beginSearch();
        }));
        return;
    }
    if (!moving_)
        return;
    // The limit is on the silence between reports, not on the length of the move, so even a report
    // that is ignored below restarts it.
    armSilence();
    switch (state) {
    case VELNOR_STATE_BUSY: moveSeenBusy_ = true; return;
    case VELNOR_STATE_OK:
        // An OK before the move went BUSY is an update from before it, unless the focuser is at the target
        // already (a move to where it is may be answered at once).
        if (!moveSeenBusy_ && position != moveTarget_)
            return;
        // Half a step of tolerance: for a target of 1200, a stop at 1200.4 is a move made, and one
        // at 1201 is a failed move.
        if (std::fabs(position - moveTarget_) > 0.5)
            moveDone(false, "it stopped at " + steps(position));
        else
            moveDone(true, {});
        return;
    case VELNOR_STATE_ALERT: moveDone(false, "the focuser reported a failure at " + steps(position)); return;
    // Says nothing about the move, which stays pending until another report or the silence timer.
    case VELNOR_STATE_IDLE: return;
    }
}

void AutofocusRunner::moveDone(bool ok, const std::string &reason)
{
    // Cleared first, so a further report or a late timer cannot answer the same move twice.
    moving_ = false;
    if (silence_)
        strand_.cancel(silence_);
    silence_ = 0;
    if (ok)
        autofocus_->moved();
    else
        autofocus_->moveFailed(reason);
    postStep();
}

void AutofocusRunner::armSilence()
{
    if (silence_)
        strand_.cancel(silence_);
    silence_ = strand_.postAfter(kFocuserSilenceSeconds, capture_.guarded([this, search = search_] {
        // The timer has fired, so its handle is spent and must not be cancelled later.
        silence_ = 0;
        if (search != search_)
            return;
        if (settling_) {
            settling_ = false;
            char text[96];
            std::snprintf(text, sizeof text, "Autofocus failed: the focuser was moving and reported nothing for %.0f s",
                          kFocuserSilenceSeconds);
            end(false, text);
            return;
        }
        if (!moving_)
            return;
        char reason[80];
        std::snprintf(reason, sizeof reason, "the focuser reported nothing for %.0f s", kFocuserSilenceSeconds);
        // Treated like any failed move: the search asks for the return to P0, and that move gets a
        // silence timer of its own.
        moveDone(false, reason);
    }));
}

// ---- Frames ---------------------------------------------------------------------------------------------------------

void AutofocusRunner::takeFrame()
{
    // Three waits follow one another: a possible pause, the camera, the exposure. The search may
    // end during any of them, so it is compared after each.
    const uint64_t search = search_;
    capture_.pausePoint([this, search] {
        if (search != search_)
            return;
        capture_.cameraReady([this, search] {
            if (search != search_)
                return;
            capture_.takeFrame(settings_.exposureSeconds, [this, search](const CaptureRunner::FrameResult &result) {
                if (search == search_)
                    frameTaken(result);
            });
        });
    });
}

void AutofocusRunner::frameTaken(const CaptureRunner::FrameResult &result)
{
    if (!result.ok) {
        autofocus_->measureFailed(result.reason);
        postStep();
        return;
    }
    // Shown to the clients, never stored: these frames are the search's, not the user's.
    if (hooks_.publish)
        hooks_.publish(result.frame);
    // The job gets copies of what it needs, as the members may change on the strand meanwhile. The
    // bytes must outlive the image, since fromRawData() refers to them without copying.
    const FrameBytesPtr bytes = result.frame.bytes;
    const QString format = QString::fromStdString(result.frame.format);
    const FocusEstimator estimator = settings_.search.estimator;
    const bool tracking = tracking_;
    const StarTrack track = track_;
    const uint64_t search = search_;
    // Decoding and measuring a large frame takes long: not on the strand.
    const bool queued = worker_->run([this, bytes, format, estimator, tracking, track, search] {
        // The options are given, never read from the application's settings, which a module does not have.
        const Image image(
                QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size())),
                format, ImageOptions{});
        FocusMeasure measure = measureFocusFrame(image, estimator, tracking ? &track : nullptr);
        // Back to the strand, where autofocus_ and the tracking state may be touched.
        strand_.post([this, search, measure = std::move(measure)] { frameMeasured(search, measure); });
    });
    if (!queued) {
        autofocus_->measureFailed("the agent is shutting down");
        postStep();
    }
}

void AutofocusRunner::frameMeasured(uint64_t search, const FocusMeasure &measure)
{
    strand_.assertCurrent("AutofocusRunner::frameMeasured");
    if (search != search_ || !active_ || !autofocus_ || capture_.ending() || !capture_.runs())
        return;
    if (measure.tracked) {
        // Following the star from frame to frame lets it drift further than one search radius over
        // a run. The radius of track_ stays that of the selection, so the area shrinks again when
        // the star does.
        track_.x = measure.x;
        track_.y = measure.y;
        track_.hfd = measure.hfd;
        if (hooks_.showSelection)
            hooks_.showSelection(measure.x, measure.y, measure.radius);
    }
    ProcessStats &stats = capture_.stats();
    // Also true with the contrast estimator while a selected star is tracked, so its HFD is shown
    // there too.
    if (measure.hfd > 0) {
        lastHfd_ = measure.hfd;
        stats.hfd = measure.hfd;
    }
    // Read before the result is handed over: until then next() is still the Measure, with the
    // position this frame was taken at.
    stats.focusPosition = autofocus_->next().position;
    capture_.showStats();
    if (measure.ok)
        autofocus_->measured(measure.value);
    else
        autofocus_->measureFailed(measure.reason);
    // Called directly, as this already runs as a job of its own on the strand.
    step();
}

// ---- The end --------------------------------------------------------------------------------------------------------

void AutofocusRunner::searchEnded()
{
    const AutofocusStep last = autofocus_->next();
    const bool ok = last.kind == AutofocusStep::Kind::Succeeded;
    ProcessStats &stats = capture_.stats();
    stats.focusPosition = last.position;
    capture_.showStats();
    if (Journal *journal = capture_.journal()) {
        QJsonObject record{{"event", "focus"},          {"ok", ok},
                           {"attempt", attempt_},       {"start", autofocus_->startPosition()},
                           {"position", last.position}, {"frames", autofocus_->framesUsed()}};
        if (!ok)
            record.insert("reason", QString::fromStdString(last.reason));
        // Recorded whenever a curve was fitted, whether or not the search succeeded.
        if (autofocus_->fit())
            record.insert("fitted", autofocus_->fit()->position);
        journal->append(record);
    }
    if (ok) {
        std::string message = "Autofocus done: focus at " + steps(last.position);
        // The last HFD measured, which after a success is that of the confirming frame.
        if (settings_.search.estimator == FocusEstimator::Hfd && lastHfd_ > 0)
            message += ", HFD " + pixels(lastHfd_);
        end(true, message);
        return;
    }
    const std::string failure = last.reason + "; the focuser is back at " + steps(last.position);
    // The first attempt counts as 1, so a repeat of 2 allows three searches: attempts 1 and 2 are
    // followed by another, attempt 3 ends the run.
    if (attempt_ <= settings_.repeat) {
        std::string text = "Warning: autofocus failed: " + failure + "; it runs again";
        if (settings_.delaySeconds > 0)
            text += " in " + steps(settings_.delaySeconds) + " s";
        hooks_.message(text);
        ++search_; // nothing of this search reaches the next
        if (settings_.delaySeconds > 0)
            capture_.delay(settings_.delaySeconds, [this] { startSearch(); });
        else
            strand_.post(capture_.guarded([this] { startSearch(); }));
        return;
    }
    end(false, "Autofocus failed: " + failure);
}

void AutofocusRunner::aborted()
{
    if (!active_)
        return;
    // The focuser stops, then goes back to where the search started, and the run ends once it is there; a focuser
    // that cannot be stopped ends the move it is making first. Nothing else moves it meanwhile.
    FocuserDevice *focuser = hooks_.focuser ? hooks_.focuser() : nullptr;
    if (focuser)
        recordAbort(focuser->position());
    returnTo_.reset();
    // While the search still waits for the focuser to settle there is no autofocus_ yet, and so no
    // start to go back to.
    if (focuser && autofocus_ && returnAtAbort_ && focuser->hasPosition())
        returnTo_ = autofocus_->startPosition();
    const bool wasMoving = moving_;
    moving_ = false;
    settling_ = false;
    if (silence_)
        strand_.cancel(silence_);
    silence_ = 0;
    active_ = false;
    // Cuts off the steps, timers and measures still under way; their callbacks find another
    // number.
    ++search_;
    // An aborted run does not report through its callback; the capture runner ends the process.
    done_ = nullptr;
    if (!focuser)
        return;
    if (wasMoving) {
        if (focuser->canAbort())
            focuser->abort();
        if (!focuser->canAbort() || returnTo_) {
            // Waits for the stop (or the end) of the move it was making.
            draining_ = true;
            // The move was already under way, so the next OK counts as its end even if no BUSY is
            // seen from here on.
            moveSeenBusy_ = true;
            capture_.holdEnd();
            armDrainTimer();
        }
        return;
    }
    if (returnTo_) {
        draining_ = true;
        // Before drained(), which releases the hold at once when the focuser is already at the
        // start.
        capture_.holdEnd();
        drained();
    }
}

// An abort before the search has begun leaves no record, as there is no start position or frame
// count to give.
void AutofocusRunner::recordAbort(double position)
{
    Journal *journal = capture_.journal();
    if (!journal || !autofocus_)
        return;
    journal->append(QJsonObject{{"event", "focus"},
                                {"ok", false},
                                {"attempt", attempt_},
                                {"start", autofocus_->startPosition()},
                                {"position", position},
                                {"frames", autofocus_->framesUsed()},
                                {"reason", "Aborted"}});
}

void AutofocusRunner::armDrainTimer()
{
    if (drainTimer_)
        strand_.cancel(drainTimer_);
    // The number marks the latest wait, so a timer from an earlier one cannot end it.
    const uint64_t drain = ++drain_;
    drainTimer_ = strand_.postAfter(kFocuserSilenceSeconds, [this, drain] {
        drainTimer_ = 0;
        if (draining_ && drain == drain_) {
            returnTo_.reset(); // a focuser that went silent is not waited for again
            drained();
        }
    });
}

// Runs once per finished wait. With a start of 5000 and a stop at 5300, the first call sends the
// focuser back and clears returnTo_; the second, when it has arrived, finds nothing left and
// releases the end. Within half a step of the start no move is made.
void AutofocusRunner::drained()
{
    FocuserDevice *focuser = hooks_.focuser ? hooks_.focuser() : nullptr;
    if (returnTo_ && focuser) {
        const double target = *returnTo_;
        returnTo_.reset();
        if (std::fabs(focuser->position() - target) > 0.5) {
            moveTarget_ = target;
            // A late OK from the move just stopped must not pass for the end of the way back.
            moveSeenBusy_ = false;
            armDrainTimer();
            focuser->moveTo(target);
            return;
        }
    }
    returnTo_.reset();
    draining_ = false;
    ++drain_;
    if (drainTimer_)
        strand_.cancel(drainTimer_);
    drainTimer_ = 0;
    capture_.releaseEnd();
}

void AutofocusRunner::end(bool ok, const std::string &message)
{
    active_ = false;
    ++search_;
    moving_ = false;
    settling_ = false;
    if (silence_)
        strand_.cancel(silence_);
    silence_ = 0;
    // Taken out before the call, with the state above already reset, so the callback may start a
    // new run, which sets done_ again.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(ok, message);
}

} // namespace velnor::agents::imager

#include "modules/agents/guider/GuideLoop.h"

#include "image/Image.h"
#include "image/ImageOptions.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace velnor::agents::guider {

namespace {

std::string secondsText(double seconds)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

double rms(const std::deque<Vec2> &values, bool x)
{
    double sum = 0;
    int n = 0;
    for (const Vec2 &v : values) {
        const double c = x ? v.x : v.y;
        if (std::isfinite(c)) {
            sum += c * c;
            ++n;
        }
    }
    return n ? std::sqrt(sum / n) : 0;
}

} // namespace

// What the worker keeps between the exposures of one stack.
struct StackState
{
    std::shared_ptr<Image> image;
    std::vector<FrameBytesPtr> bytes; // the stacked frames' bytes, alive with it
};

GuideLoop::GuideLoop(Strand &strand, Host &host)
    : strand_(strand)
    , host_(host)
    , stack_(std::make_shared<StackState>())
{}

GuideLoop::~GuideLoop()
{
    stop();
}

void GuideLoop::stop()
{
    worker_.stop();
}

double GuideLoop::now() const
{
    return std::chrono::duration<double>(Strand::Clock::now().time_since_epoch()).count();
}

bool GuideLoop::start(Process process, std::string &reason)
{
    strand_.assertCurrent("GuideLoop::start");
    if (runs()) {
        reason = "a process runs already";
        return false;
    }
    CameraDevice *camera = host_.camera();
    if (!camera) {
        reason = "No camera selected";
        return false;
    }
    settings_ = host_.settings();
    const bool pulses = process != Process::Preview;
    if (pulses && !host_.port()) {
        reason = "No guider selected";
        return false;
    }
    if (process == Process::Guiding && !settings_.axes.valid()) {
        reason = "Not calibrated";
        return false;
    }
    process_ = process;
    guiding_ = process == Process::Guiding;
    ++run_;
    frame_ = 0;
    failures_ = 0;
    lost_ = false;
    unreadable_ = false;
    referencesSet_ = false;
    history_ = {};
    rmse_.clear();
    ditherOffset_ = {};
    ditherMove_ = 0;
    settle_.cancel();
    calibration_.reset();
    if (process == Process::Calibration || process == Process::CalibrationAndGuiding)
        calibration_.emplace(settings_.calibration);
    pulseEndsAt_[0] = pulseEndsAt_[1] = 0;
    stacked_ = 0;
    stack_ = std::make_shared<StackState>(); // nothing of an earlier run's stack
    // The tracker keeps the stars it followed in the run before; a selection written before the
    // start reached it first.
    expose();
    return true;
}

void GuideLoop::stopTimer(Strand::TimerId &timer)
{
    if (timer)
        strand_.cancel(timer);
    timer = 0;
}

void GuideLoop::dropExposure()
{
    exposing_ = false;
    stacked_ = 0;
    stopTimer(stallTimer_);
}

void GuideLoop::cancelTimers()
{
    for (Strand::TimerId *timer :
         {&stallTimer_, &delayTimer_, &pulseTimer_, &retryTimer_, &deviceTimer_, &settleTimer_})
        stopTimer(*timer);
}

void GuideLoop::abort(velnor_property_state state, const std::string &message)
{
    strand_.assertCurrent("GuideLoop::abort");
    if (!runs())
        return;
    end(state, message);
}

void GuideLoop::end(velnor_property_state state, const std::string &message)
{
    // Nothing of this run may pulse from here on: the run id changes first, so a measurement or
    // a timer still on its way finds it stale.
    ++run_;
    cancelTimers();
    if (GuidePortDevice *port = host_.port(); port && port->ready() && (pulseBusy_[0] || pulseBusy_[1])) {
        port->pulseRa(0);
        port->pulseDec(0);
    }
    pulseBusy_[0] = pulseBusy_[1] = false;
    waitingPulses_ = false;
    // A frame of the run still being measured is the clients' all the same.
    if (unpublished_) {
        host_.publishFrame(*unpublished_);
        unpublished_.reset();
    }
    if (exposing_)
        if (CameraDevice *camera = host_.camera())
            camera->abort();
    exposing_ = false;
    measuring_ = false;
    stacked_ = 0;
    restoreSubframe();
    if (settle_.settling()) {
        settle_.cancel();
        host_.ditherEnded(false, "Guiding ended");
    }
    process_ = Process::None;
    guiding_ = false;
    calibration_.reset();
    host_.processEnded(state, message);
}

// ---- Frames ----------------------------------------------------------------------------------

void GuideLoop::nextFrame()
{
    if (!runs())
        return;
    settings_ = host_.settings();
    if (settings_.delaySeconds > 0 && frame_ > 0) {
        countdown(settings_.delaySeconds);
        return;
    }
    expose();
}

void GuideLoop::countdown(double left)
{
    strand_.assertCurrent("GuideLoop::countdown");
    host_.publishDelay(left);
    if (left <= 0) {
        delayTimer_ = 0;
        expose();
        return;
    }
    const double step = std::min(1.0, left);
    const uint64_t run = run_;
    delayTimer_ = strand_.postAfter(step, [this, run, left, step] {
        delayTimer_ = 0;
        if (run == run_)
            countdown(std::max(0.0, left - step));
    });
}

bool GuideLoop::devicesReady() const
{
    CameraDevice *camera = host_.camera();
    if (!camera || !camera->connected())
        return false;
    if (process_ == Process::Preview)
        return true;
    GuidePortDevice *port = host_.port();
    return port && port->ready();
}

void GuideLoop::expose()
{
    strand_.assertCurrent("GuideLoop::expose");
    if (!runs() || exposing_)
        return;
    if (!devicesReady()) {
        waitForDevices();
        return;
    }
    CameraDevice *camera = host_.camera();
    geometry_ = subframed_ ? subframe_ : camera->frameGeometry();
    exposing_ = true;
    busySeen_ = false;
    camera->expose(settings_.exposureSeconds);
    const double bound = settings_.exposureSeconds + kStallMarginSeconds;
    const uint64_t run = run_;
    stallTimer_ = strand_.postAfter(bound, [this, run, bound] {
        stallTimer_ = 0;
        if (run != run_ || !exposing_)
            return;
        exposing_ = false;
        host_.message("Warning: no frame within " + secondsText(bound) + ", exposing again");
        if (CameraDevice *c = host_.camera())
            c->abort();
        expose();
    });
}

void GuideLoop::exposureChanged(velnor_property_state state, double, const std::string &message)
{
    strand_.assertCurrent("GuideLoop::exposureChanged");
    if (!runs() || !exposing_)
        return;
    if (state == VELNOR_STATE_BUSY) {
        busySeen_ = true;
        return;
    }
    // The answer to an abort or an exposure before this one comes before this one's BUSY.
    if (state == VELNOR_STATE_ALERT && busySeen_)
        exposureFailed(message.empty() ? "the camera reported a failure" : message);
}

void GuideLoop::exposureFailed(const std::string &why)
{
    exposing_ = false;
    stopTimer(stallTimer_);
    ++failures_;
    host_.message("Warning: exposure failed (" + why + "), exposing again");
    const uint64_t run = run_;
    retryTimer_ = strand_.postAfter(kRetryPauseSeconds, [this, run] {
        retryTimer_ = 0;
        if (run == run_)
            expose();
    });
}

void GuideLoop::frameArrived(const CameraDevice::Frame &frame)
{
    strand_.assertCurrent("GuideLoop::frameArrived");
    if (!runs() || !exposing_)
        return;
    exposing_ = false;
    stopTimer(stallTimer_);
    failures_ = 0;
    ++stacked_;
    const bool last = stacked_ >= std::max(1, settings_.stack);
    measure(frame, last);
    if (last) {
        stacked_ = 0;
        // The last frame of a stack reaches the clients once its pulses have gone: its copy for them
        // does not delay the correction.
        publishHeldFrame();
        unpublished_ = frame;
    } else {
        // The next exposure of the stack first, then this frame's copy for the clients.
        expose();
        host_.publishFrame(frame);
    }
}

void GuideLoop::measure(const CameraDevice::Frame &frame, bool last)
{
    measuring_ = last;
    const uint64_t run = run_;
    TrackerSettings tracker = settings_.tracker;
    // A whole-frame search (a pick, a lost star far from where it was) at most kSearchesPerSecond
    // times a second: at short exposures a frame without its star costs no more than a tracked one.
    const double t = now();
    tracker.wholeFrameSearch = t - lastSearch_ >= 1.0 / kSearchesPerSecond;
    if (tracker.wholeFrameSearch)
        lastSearch_ = t;
    const CameraDevice::Geometry g = geometry_;
    const double originX = double(g.left) / g.binX, originY = double(g.top) / g.binY;
    const int expectedWidth = g.width / g.binX, expectedHeight = g.height / g.binY;
    std::shared_ptr<StarTracker> starTracker = tracker_;
    std::shared_ptr<StackState> stack = stack_;
    worker_.post([this, run, frame, last, tracker, originX, originY, expectedWidth, expectedHeight, starTracker,
                  stack] {
        // Measured, never shown: no statistics of the whole frame.
        ImageOptions options;
        options.statistics = false;
        const auto image =
                std::make_shared<Image>(QByteArray::fromRawData(reinterpret_cast<const char *>(frame.bytes->data()),
                                                                qsizetype(frame.bytes->size())),
                                        QString::fromStdString(frame.format), options);
        Measured m;
        m.run = run;
        if (!image->decodeError().isEmpty() || image->width() <= 0) {
            stack->image.reset();
            stack->bytes.clear();
            if (!last)
                return;
            m.tracked.error = "the frame could not be decoded: " + image->decodeError().toStdString();
        } else {
            if (stack->image && stack->image->width() == image->width() && stack->image->height() == image->height())
                stack->image = stack->image->stacked(*image);
            else
                stack->image = image;
            stack->bytes.push_back(frame.bytes);
            if (!last)
                return;
            const std::shared_ptr<Image> measuredImage = stack->image;
            stack->image.reset();
            m.frameWidth = int(measuredImage->width());
            m.frameHeight = int(measuredImage->height());
            if (expectedWidth > 0 && expectedHeight > 0 &&
                (m.frameWidth != expectedWidth || m.frameHeight != expectedHeight)) {
                // Not the geometry the exposure was taken with (a subframe changed on the way): its
                // positions cannot be placed on the sensor, so it is not measured.
                m.tracked.error = "the frame's size is not the one asked for";
            } else {
                m.tracked = starTracker->frame(*measuredImage, originX, originY, tracker);
                m.sensorPosition = starTracker->primarySensorPosition();
            }
            stack->bytes.clear();
        }
        strand_.post([this, m = std::move(m)] { measured(m); });
    });
}

void GuideLoop::measured(const Measured &m)
{
    strand_.assertCurrent("GuideLoop::measured");
    if (m.run != run_ || !runs())
        return;
    measuring_ = false;
    GuideStats stats;
    // A frame that cannot be read (cut short, damaged) is told once per run of such frames; it counts
    // as a frame without a star, and the RMS error goes on from the frames before it.
    const bool unreadable = !m.tracked.error.empty() && m.frameWidth == 0;
    if (unreadable && !unreadable_)
        host_.message("Warning: " + m.tracked.error);
    unreadable_ = unreadable;
    ++frame_;
    stats.frame = frame_;
    if (process_ == Process::Preview)
        previewFrame(m, stats);
    else if (!guiding_)
        calibrationFrame(m, stats);
    else
        guidingFrame(m, stats);
}

void GuideLoop::previewFrame(const Measured &m, GuideStats &stats)
{
    stats.phase = -1;
    stats.snr = m.tracked.found ? m.tracked.snr : 0;
    if (m.tracked.found) {
        if (!referencesSet_) {
            resetReferences();
            stats.driftXY = {0, 0};
        } else {
            stats.driftXY = m.tracked.drift;
        }
        stats.driftAxes = settings_.axes.valid() ? settings_.axes.decompose(stats.driftXY) : stats.driftXY;
        rmse_.push_back(stats.driftAxes);
        while (rmse_.size() > size_t(kRmseFrames))
            rmse_.pop_front();
    }
    stats.rmseRa = rms(rmse_, true);
    stats.rmseDec = rms(rmse_, false);
    publishHeldFrame();
    publishPositions(m);
    host_.publishStats(stats);
    updateSubframe(m);
    nextFrame();
}

void GuideLoop::publishHeldFrame()
{
    if (!unpublished_)
        return;
    host_.publishFrame(*unpublished_);
    unpublished_.reset();
}

void GuideLoop::publishPositions(const Measured &m)
{
    if (m.tracked.found && m.tracked.positionsChanged)
        host_.publishSelection(m.tracked.positions);
}

void GuideLoop::resetReferences()
{
    referencesSet_ = true;
    std::shared_ptr<StarTracker> tracker = tracker_;
    worker_.post([tracker] { tracker->setReferences(); });
}

void GuideLoop::calibrationFrame(const Measured &m, GuideStats &stats)
{
    std::optional<Vec2> star;
    if (m.tracked.found && m.sensorPosition)
        star = m.sensorPosition;
    if (star && !referencesSet_)
        resetReferences();
    const size_t warned = calibration_->warnings().size();
    const Calibration::Step step = calibration_->frame(star);
    for (size_t i = warned; i < calibration_->warnings().size(); ++i)
        host_.message("Warning: " + calibration_->warnings()[i]);
    stats.phase = int(calibration_->phase());
    stats.snr = star ? m.tracked.snr : 0;
    if (star) {
        stats.driftXY = m.tracked.drift;
        stats.driftAxes = stats.driftXY;
    }
    switch (step.kind) {
    case Calibration::Step::Pulse: {
        const bool ra = step.direction == GuideDirection::East || step.direction == GuideDirection::West;
        const double sign =
                step.direction == GuideDirection::East || step.direction == GuideDirection::North ? 1.0 : -1.0;
        const double ms = std::min(step.milliseconds, kAbsoluteMaxPulseSeconds * 1000);
        // The statistics come before their pulse, the frame's bytes after it: their copy does not delay it.
        publishPositions(m);
        host_.publishStats(stats);
        const double longest = ra ? sendPulses(sign * ms, 0, star.has_value(), /*calibration=*/true)
                                  : sendPulses(0, sign * ms, star.has_value(), /*calibration=*/true);
        publishHeldFrame();
        awaitPulses(longest);
        return;
    }
    case Calibration::Step::Frame:
        publishHeldFrame();
        publishPositions(m);
        host_.publishStats(stats);
        nextFrame();
        return;
    case Calibration::Step::Done: {
        stats.phase = int(Calibration::Phase::Result);
        publishHeldFrame();
        publishPositions(m);
        host_.publishStats(stats);
        const CalibrationResult result = calibration_->result();
        host_.calibrated(result);
        settings_ = host_.settings();
        if (process_ == Process::CalibrationAndGuiding) {
            beginGuiding();
            return;
        }
        end(VELNOR_STATE_OK, "Calibration complete");
        return;
    }
    case Calibration::Step::Failed:
        publishHeldFrame();
        publishPositions(m);
        host_.publishStats(stats);
        end(VELNOR_STATE_ALERT, step.message);
        return;
    }
}

void GuideLoop::beginGuiding()
{
    settings_ = host_.settings();
    if (!settings_.axes.valid()) {
        end(VELNOR_STATE_ALERT, "Not calibrated");
        return;
    }
    calibration_.reset();
    guiding_ = true;
    frame_ = 0;
    history_ = {};
    rmse_.clear();
    lost_ = false;
    referencesSet_ = false;
    ditherOffset_ = {};
    ditherMove_ = 0;
    host_.guidingStarted();
    nextFrame();
}

void GuideLoop::guidingFrame(const Measured &m, GuideStats &stats)
{
    stats.phase = 0;
    const double t = now();
    if (!m.tracked.found) {
        // No pulse at all while the star is not seen; the search window grows meanwhile.
        if (!lost_ && m.tracked.error.empty())
            host_.message("Warning: guide star lost");
        lost_ = m.tracked.error.empty() ? true : lost_;
        stats.snr = 0;
        stats.rmseRa = rms(rmse_, true);
        stats.rmseDec = rms(rmse_, false);
        publishHeldFrame();
        publishPositions(m);
        if (settle_.settling()) {
            stats.dithering = ditherMove_;
            publishSettleState(settle_.tick(t), t);
        }
        host_.publishStats(stats);
        nextFrame();
        return;
    }
    publishPositions(m);
    if (lost_) {
        lost_ = false;
        host_.message("Guide star found");
    }
    if (!referencesSet_) {
        // The lock position: where the star is when guiding starts, or where a star chosen anew is. Drifts
        // count from it, so an offset of the star before it is not applied on top again.
        resetReferences();
        lockSensor_ = m.sensorPosition.value_or(Vec2{});
        if (ditherOffset_.x != 0 || ditherOffset_.y != 0) {
            ditherOffset_ = {};
            host_.publishDitherOffset(ditherOffset_);
        }
        stats.driftXY = {0, 0};
    } else {
        stats.driftXY = m.tracked.drift - ditherOffset_;
    }
    stats.snr = m.tracked.snr;
    stats.driftAxes = settings_.axes.decompose(stats.driftXY);
    const Correction c = correct(stats.driftXY, settings_.axes, settings_.guide, history_);
    stats.corrRa = c.raMs;
    stats.corrDec = c.decMs;
    // Frames of a settle say how the dither went, not how well guiding holds: the RMS leaves them out.
    const bool settling = settle_.settling();
    if (settling) {
        stats.dithering = ditherMove_;
        publishSettleState(settle_.frame(stats.driftXY.length(), t), t);
        if (!settle_.settling())
            stats.dithering = 0;
    } else {
        rmse_.push_back(stats.driftAxes);
        while (rmse_.size() > size_t(kRmseFrames))
            rmse_.pop_front();
    }
    stats.rmseRa = rms(rmse_, true);
    stats.rmseDec = rms(rmse_, false);
    host_.publishStats(stats);
    // The statistics come before their pulses, the frame's bytes after them: their copy does not delay the
    // correction.
    const double longest = sendPulses(c.raMs, c.decMs, true, /*calibration=*/false);
    publishHeldFrame();
    updateSubframe(m);
    awaitPulses(longest);
}

// ---- Pulses --------------------------------------------------------------------------------------

double GuideLoop::sendPulses(double raMs, double decMs, bool found, bool calibration)
{
    GuidePortDevice *port = host_.port();
    CameraDevice *camera = host_.camera();
    const bool allowed = runs() && found && port && port->ready() && camera && camera->connected();
    // The longest pulse this run may send: MAX_PULSE for guiding, the calibration step's own
    // bound for calibration, and never above the absolute cap.
    const double capMs = 1000 * std::min(kAbsoluteMaxPulseSeconds,
                                         calibration ? kAbsoluteMaxPulseSeconds : settings_.guide.maxPulseSeconds);
    const double t = now();
    double longest = 0;
    if (allowed) {
        const double axes[2] = {raMs, decMs};
        for (int axis = 0; axis < 2; ++axis) {
            double ms = axes[axis];
            if (!std::isfinite(ms) || ms == 0)
                continue;
            ms = std::clamp(ms, -capMs, capMs);
            if (std::fabs(ms) < 1)
                continue;
            // Never two pulses at once on one axis: not before the last one's length has passed, and not before
            // the port has said it ended (a pulse it received late, behind other writes, ends late), unless the
            // port has stayed silent about it for kPortSilenceSeconds.
            if (t < pulseEndsAt_[axis])
                continue;
            if (pulseBusy_[axis]) {
                if (t < pulseEndsAt_[axis] + kPortSilenceSeconds)
                    continue;
                host_.message("Warning: the guide port did not report the end of a pulse");
            }
            pulseEndsAt_[axis] = t + std::fabs(ms) / 1000;
            pulseBusy_[axis] = true;
            if (axis == 0)
                port->pulseRa(ms);
            else
                port->pulseDec(ms);
            longest = std::max(longest, std::fabs(ms));
        }
    }
    return longest;
}

void GuideLoop::awaitPulses(double longest)
{
    if (!runs())
        return;
    if (longest == 0) {
        nextFrame();
        return;
    }
    waitingPulses_ = true;
    const uint64_t run = run_;
    pulseTimer_ = strand_.postAfter(longest / 1000 + kPulseMarginSeconds, [this, run] {
        pulseTimer_ = 0;
        if (run == run_)
            pulsesEnded();
    });
}

void GuideLoop::portPulse(bool ra, velnor_property_state state, double milliseconds, const std::string &message)
{
    strand_.assertCurrent("GuideLoop::portPulse");
    const int axis = ra ? 0 : 1;
    if (state == VELNOR_STATE_BUSY) {
        // The port runs a pulse on the axis, whoever sent it: ours, a client's manual pulse, or one that reached a
        // port loaded anew after the run had let the old port's pulses go (a write sent before the module went,
        // delivered to the new port of the same name). The axis takes no pulse of ours until the port reports
        // this one ended, nor before its length has passed.
        pulseBusy_[axis] = true;
        if (std::isfinite(milliseconds))
            pulseEndsAt_[axis] = std::max(pulseEndsAt_[axis], now() + std::fabs(milliseconds) / 1000);
        return;
    }
    if (!pulseBusy_[axis])
        return;
    pulseBusy_[axis] = false;
    if (state == VELNOR_STATE_ALERT) {
        // The port refused or failed it: nothing moved, nothing runs on that axis.
        pulseEndsAt_[axis] = 0;
        host_.message("Warning: the guide port failed a pulse" + (message.empty() ? std::string() : ": " + message));
    }
    if (!waitingPulses_ || pulseBusy_[0] || pulseBusy_[1])
        return;
    // A port may report a pulse ended before its length has passed (a camera's ST4 port that moves its sky at
    // once): the next frame still waits for that length, or the next pulse on the axis would come too early to
    // be sent while the run counts it as sent.
    const double left = std::max(pulseEndsAt_[0], pulseEndsAt_[1]) - now();
    if (left <= 0) {
        pulsesEnded();
        return;
    }
    stopTimer(pulseTimer_);
    const uint64_t run = run_;
    pulseTimer_ = strand_.postAfter(left, [this, run] {
        pulseTimer_ = 0;
        if (run == run_)
            pulsesEnded();
    });
}

void GuideLoop::pulsesEnded()
{
    strand_.assertCurrent("GuideLoop::pulsesEnded");
    if (!waitingPulses_)
        return;
    waitingPulses_ = false;
    stopTimer(pulseTimer_);
    // An axis the port has not reported ended stays busy: the next pulse on it waits for the port's word.
    nextFrame();
}

// ---- Devices -----------------------------------------------------------------------------------

void GuideLoop::waitForDevices()
{
    if (deviceTimer_)
        return;
    const uint64_t run = run_;
    host_.message("Warning: waiting for the guide camera and port");
    deviceTimer_ = strand_.postAfter(kDeviceWaitSeconds, [this, run] {
        deviceTimer_ = 0;
        if (run == run_ && !devicesReady())
            end(VELNOR_STATE_ALERT, "The guide camera or port did not come back");
    });
}

void GuideLoop::devicesBack()
{
    if (!runs() || !devicesReady())
        return;
    if (deviceTimer_) {
        stopTimer(deviceTimer_);
        host_.message("The guide camera and port are back");
    }
    if (!exposing_ && !measuring_ && !waitingPulses_ && !delayTimer_ && !retryTimer_)
        expose();
}

void GuideLoop::cameraConnection(bool connected)
{
    strand_.assertCurrent("GuideLoop::cameraConnection");
    if (!runs())
        return;
    if (connected) {
        devicesBack();
        return;
    }
    // Whatever was exposing is gone with the connection.
    dropExposure();
    if (CameraDevice *camera = host_.camera())
        camera->connect();
    waitForDevices();
}

void GuideLoop::cameraPresent(bool present)
{
    strand_.assertCurrent("GuideLoop::cameraPresent");
    if (!runs())
        return;
    if (present) {
        // A camera chosen anew starts from its own full frame.
        subframed_ = false;
        devicesBack();
        return;
    }
    dropExposure();
    waitForDevices();
}

void GuideLoop::portReady(bool ready)
{
    strand_.assertCurrent("GuideLoop::portReady");
    if (!ready) {
        // Whatever the port ran is gone with it, also a client's pulse between runs; a port that comes back
        // reports what it runs then.
        pulseBusy_[0] = pulseBusy_[1] = false;
        pulseEndsAt_[0] = pulseEndsAt_[1] = 0;
    }
    if (!runs())
        return;
    if (ready) {
        devicesBack();
        return;
    }
    if (waitingPulses_)
        pulsesEnded();
    if (process_ != Process::Preview)
        waitForDevices();
}

// ---- Selection, dithering, subframe ------------------------------------------------------------

void GuideLoop::select(int index, double x, double y)
{
    strand_.assertCurrent("GuideLoop::select");
    std::shared_ptr<StarTracker> tracker = tracker_;
    worker_.post([tracker, index, x, y] { tracker->select(index, x, y); });
    // A new star is a new reference: drifts count from where it is now.
    if (index == 0 && runs())
        referencesSet_ = false;
}

bool GuideLoop::dither(std::string &reason)
{
    strand_.assertCurrent("GuideLoop::dither");
    if (!guiding() || !referencesSet_) {
        reason = "Not guiding";
        return false;
    }
    settings_ = host_.settings();
    const CameraDevice *camera = host_.camera();
    const CameraDevice::Geometry full = subframed_ ? fullFrame_ : (camera ? camera->frameGeometry() : geometry_);
    DitherBounds bounds;
    bounds.width = double(full.sensorWidth > 0 ? full.sensorWidth : full.width) / full.binX;
    bounds.height = double(full.sensorHeight > 0 ? full.sensorHeight : full.height) / full.binY;
    bounds.margin = settings_.tracker.edgeClipping + settings_.tracker.radius;
    // Each offset is drawn around where guiding started; the lock moves from the offset it has now to the new
    // one, and that move is the distance the dither announces.
    const Vec2 previous = ditherOffset_;
    ditherOffset_ = drawDitherOffset(random_, lockSensor_, settings_.dither, bounds);
    ditherMove_ = (ditherOffset_ - previous).length();
    const double t = now();
    settle_.start(settings_.dither, t);
    host_.publishDitherOffset(ditherOffset_);
    host_.publishSettle(ditherMove_, settle_.limitPx(), 0, settings_.dither.timeLimitSeconds, VELNOR_STATE_BUSY);
    stopTimer(settleTimer_);
    const uint64_t run = run_;
    // The settle ends in time even when no frame comes to tell it (a stalled camera, a lost star).
    settleTimer_ = strand_.postAfter(settings_.dither.timeLimitSeconds + 0.5, [this, run] {
        settleTimer_ = 0;
        if (run == run_ && settle_.settling())
            publishSettleState(settle_.tick(now()), now());
    });
    return true;
}

void GuideLoop::publishSettleState(DitherSettle::State state, double t)
{
    strand_.assertCurrent("GuideLoop::publishSettleState");
    const double elapsed = settle_.elapsed(t);
    switch (state) {
    case DitherSettle::State::Settling:
        host_.publishSettle(settle_.lastDistance(), settle_.limitPx(), elapsed, settle_.settings().timeLimitSeconds,
                            VELNOR_STATE_BUSY);
        return;
    case DitherSettle::State::Settled:
        host_.publishSettle(settle_.lastDistance(), settle_.limitPx(), elapsed, settle_.settings().timeLimitSeconds,
                            VELNOR_STATE_OK);
        endSettle(true, {});
        return;
    case DitherSettle::State::TimedOut: {
        host_.publishSettle(settle_.lastDistance(), settle_.limitPx(), elapsed, settle_.settings().timeLimitSeconds,
                            VELNOR_STATE_ALERT);
        char text[80];
        std::snprintf(text, sizeof text, "Settle timed out after %.0f s", settle_.settings().timeLimitSeconds);
        endSettle(false, text);
        return;
    }
    case DitherSettle::State::Idle: return;
    }
}

void GuideLoop::endSettle(bool settled, const std::string &reason)
{
    stopTimer(settleTimer_);
    settle_.cancel();
    host_.ditherEnded(settled, reason);
}

void GuideLoop::updateSubframe(const Measured &m)
{
    const TrackerSettings &t = settings_.tracker;
    if (settings_.subframe <= 0 || t.count != 1 || t.mode == DetectionMode::Centroid || !m.tracked.found ||
        !m.sensorPosition || !runs())
        return;
    CameraDevice *camera = host_.camera();
    if (!camera)
        return;
    const Vec2 star = m.tracked.positions.empty() ? Vec2{} : m.tracked.positions.front();
    if (subframed_) {
        const double w = double(subframe_.width) / subframe_.binX, h = double(subframe_.height) / subframe_.binY;
        if (star.x > t.radius && star.y > t.radius && star.x < w - t.radius && star.y < h - t.radius)
            return;
    } else {
        fullFrame_ = camera->frameGeometry();
    }
    const CameraDevice::Geometry full = fullFrame_;
    if (full.sensorWidth <= 0 || full.sensorHeight <= 0)
        return;
    const int sideBinned = 8 * settings_.subframe * t.radius;
    const int w = std::min(full.sensorWidth, sideBinned * full.binX);
    const int h = std::min(full.sensorHeight, sideBinned * full.binY);
    const double cx = m.sensorPosition->x * full.binX, cy = m.sensorPosition->y * full.binY;
    // Whole binned pixels, so that the frame's origin in binned pixels stays exact.
    int left = int(std::lround(cx - w / 2.0)) / full.binX * full.binX;
    int top = int(std::lround(cy - h / 2.0)) / full.binY * full.binY;
    left = std::clamp(left, 0, full.sensorWidth - w);
    top = std::clamp(top, 0, full.sensorHeight - h);
    subframe_ = full;
    subframe_.left = left;
    subframe_.top = top;
    subframe_.width = w;
    subframe_.height = h;
    subframed_ = true;
    camera->setFrame(left, top, w, h);
}

void GuideLoop::restoreSubframe()
{
    if (!subframed_)
        return;
    subframed_ = false;
    if (CameraDevice *camera = host_.camera())
        camera->setFrame(fullFrame_.left, fullFrame_.top, fullFrame_.width, fullFrame_.height);
}

} // namespace velnor::agents::guider

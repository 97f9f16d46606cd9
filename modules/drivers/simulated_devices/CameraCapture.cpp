// Exposures, streaming, readout and cooling of the simulated camera (see Camera.h).

#include "modules/drivers/simulated_devices/Camera.h"

#include "modules/drivers/simulation/Constants.h"
#include "modules/drivers/simulation/Random.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace velnor::devices {

namespace {

constexpr double kProgressInterval = 0.5; // seconds between "time left" updates
constexpr double kThermalInterval = 1.0;
// With ticks one second apart the sensor cools by at most 0.5 °C per tick and warms by at most
// half that, so 10 °C down takes 20 ticks and 10 °C up takes 40.
constexpr double kCoolingPerSecond = 0.5; // °C
constexpr double kWarmingPerSecond = 0.25;
// Handed to the SER recorder as its limit, 1 GiB. When the recorder refuses a frame, deliver()
// posts a message and the stream itself goes on.
constexpr size_t kMaxRecordingBytes = size_t(1) << 30;

// An item that matches no entry falls back to the first one, the light frame, so callers get a
// valid reference to static data and need no check.
const FrameTypeName &frameTypeNamed(const std::string &item)
{
    for (const FrameTypeName &type : kFrameTypes)
        if (item == type.item)
            return type;
    return kFrameTypes[0];
}

// "Time left" rounded as the property shows it, so that an unchanged text is not sent again.
double shown(double seconds)
{
    // Negative times become 0 and the rest is rounded to milliseconds: 1.23456 gives 1.235. Both
    // sides of a comparison with lastSentLeft_ must pass through here, or rounding differences
    // would cause needless updates.
    return std::round(std::max(0.0, seconds) * 1000.0) / 1000.0;
}

// CLOCK_MONOTONIC in seconds: the clock other processes of the machine can compare with.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

} // namespace

void Camera::startExposure(double seconds)
{
    exposing_ = true;
    cable_ = Cable::None;
    // Must be set before notePointingAtStart(), which asks the environment for the scene at this
    // time.
    exposureStart_ = scheduler_.now();
    exposureStartUtc_ = std::chrono::system_clock::now();
    notePointingAtStart();
    exposureLength_ = seconds;
    exposure_.setValue("EXPOSURE", seconds);
    exposure_.setState(VELNOR_STATE_BUSY);
    lastSentLeft_ = shown(seconds);
    update(exposure_);
    // The first tick comes after 0.5 s or at the end of a shorter exposure: 0.2 s ticks once, 1.2
    // s ticks at about 0.5, 1.0 and 1.2 s.
    timer_.start(std::min(kProgressInterval, seconds), [this] { exposureTick(); });
}

void Camera::notePointingAtStart()
{
    // frameNumber_ is read but not advanced here; beginReadout() advances it, so both scenes of
    // one exposure are asked for under the same frame number.
    const Scene scene = environment_.scene(exposureStart_, frameNumber_);
    hasStartPointing_ = true;
    startRaDeg_ = scene.raDeg;
    startDecDeg_ = scene.decDeg;
    startPointingSource_ = scene.pointingSource;
}

void Camera::exposureTick()
{
    if (!exposing_)
        return;
    // Time left is worked out afresh from the start time instead of being summed over ticks, so
    // late timers do not lengthen the exposure by accumulating.
    const double left = exposureLength_ - (scheduler_.now() - exposureStart_);
    // Less than a millisecond left, the resolution of shown(), counts as finished and spares a
    // last tiny timer.
    if (left > 1e-3) {
        if (shown(left) != lastSentLeft_) {
            lastSentLeft_ = shown(left);
            // Only the value changes; the target keeps the duration that was asked for.
            exposure_.setValueOnly("EXPOSURE", lastSentLeft_);
            update(exposure_);
        }
        timer_.start(std::min(kProgressInterval, left), [this] { exposureTick(); });
        return;
    }
    shutterClosed();
}

// Armed, busy with 0 s: the exposure begins when the cable's shutter opens (at once when it is
// open already). A timed exposure in progress is replaced, as a new write replaces it.
void Camera::armCableExposure()
{
    // A tick left over from a timed exposure would find exposing_ true and a length of 0, and
    // would close the shutter at once. From here on the cable's reports drive the exposure, not
    // the timer.
    timer_.cancel();
    exposing_ = true;
    cable_ = Cable::Armed;
    exposureLength_ = 0;
    exposure_.setValue("EXPOSURE", 0);
    exposure_.setState(VELNOR_STATE_BUSY);
    lastSentLeft_ = 0;
    update(exposure_);
    // Replays the last report, since a cable that is open already may not report again soon.
    // cable_ must be Armed by now, or cableChanged() would return early.
    if (cableOpen_)
        cableChanged(CableShutter::Open, cableLeft_);
}

void Camera::cableChanged(CableShutter shutter, double secondsLeft)
{
    // Remembered even when no exposure waits for the cable, because armCableExposure() relies on
    // it later.
    cableOpen_ = shutter == CableShutter::Open;
    cableLeft_ = cableOpen_ ? secondsLeft : 0;
    // Timed exposures leave cable_ at None and so ignore the cable.
    if (!exposing_ || cable_ == Cable::None)
        return;
    if (shutter == CableShutter::Open) {
        // Only the first report of an open shutter starts the exposure. Later ones just refresh
        // the time left and must not move exposureStart_, from which the length is measured.
        if (cable_ == Cable::Armed) {
            cable_ = Cable::Open;
            exposureStart_ = scheduler_.now();
            exposureStartUtc_ = std::chrono::system_clock::now();
            notePointingAtStart();
        }
        if (shown(secondsLeft) != lastSentLeft_) {
            lastSentLeft_ = shown(secondsLeft);
            exposure_.setValueOnly("EXPOSURE", lastSentLeft_);
            update(exposure_);
        }
        return;
    }
    if (cable_ != Cable::Open)
        return; // armed: a shutter that has not opened yet is of no concern
    cable_ = Cable::None;
    // The length is what was measured, not what the cable announced: opened at 100.0 and closed at
    // 130.2 on the scheduler's clock gives 30.2 s.
    exposureLength_ = scheduler_.now() - exposureStart_;
    if (shutter == CableShutter::Closed) {
        shutterClosed();
        return;
    }
    exposing_ = false;
    exposure_.setValueOnly("EXPOSURE", 0);
    exposure_.setState(VELNOR_STATE_ALERT);
    update(exposure_, "The shutter went away during the exposure");
}

// Reached from exposureTick() and from cableChanged(). Stream frames go straight to
// beginReadout(), which keeps them out of the truth property and these faults.
void Camera::shutterClosed()
{
    truth_.setValue("EXPOSURE_END", monotonicSeconds());
    if (config_.pointingTruth) {
        const sim::SkyOffset error = environment_.steadyPointingOffset(scheduler_.now());
        truth_.setValue("CAMERA_ANGLE", fieldAngleDeg(environment_.scene(scheduler_.now(), frameNumber_)));
        // Pixel size over focal length, both in metres, is the angle in radians: 5 µm at 50 cm is
        // 1e-5 rad, about 2.06 arcseconds per pixel.
        truth_.setValue("SCALE", sim::kArcsecPerRadian * sensor_.pixelSizeUm * 1e-6 / (focalLengthCm() * 1e-2));
        truth_.setValue("ERROR_RA", error.eastArcsec);
        truth_.setValue("ERROR_DEC", error.northArcsec);
    }
    truth_.setState(VELNOR_STATE_OK);
    update(truth_);
    exposure_.setValueOnly("EXPOSURE", 0);
    // Skips the update when clients have already been sent 0. The state stays busy, as the frame
    // is still to come.
    if (lastSentLeft_ != 0) {
        lastSentLeft_ = 0;
        update(exposure_);
    }
    // A fault that fires returns before the next is asked, so later counters are not used up: with
    // "DISCONNECT_NEXT" and "FAIL_NEXT" both at 1, this exposure drops the connection and
    // "FAIL_NEXT" keeps its 1.
    if (takeFault("DISCONNECT_NEXT")) {
        dropConnection("The camera stopped answering (simulated fault)");
        return;
    }
    if (takeFault("FAIL_NEXT")) {
        exposing_ = false;
        exposure_.setState(VELNOR_STATE_ALERT);
        update(exposure_, "The exposure failed (simulated fault)");
        return;
    }
    // exposing_ stays true and no timer is started, so abortActivity() still finds an exposure to
    // end.
    if (takeFault("STALL_NEXT"))
        return; // busy, with no frame to come
    beginReadout(false);
}

void Camera::startStreaming(double seconds, int count)
{
    timer_.cancel();
    streaming_ = true;
    streamExposure_ = seconds;
    streamLeft_ = count;
    recording_.reset();
    if (format_.isOn("RAW_SER"))
        recording_ = std::make_unique<sim::SerRecorder>(config_.name, colour() ? "RGGB" : "", kMaxRecordingBytes);
    stream_.setValue("EXPOSURE", seconds);
    // Sets the target along with the value; finishStreaming() reads the target to tell an endless
    // stream from a counted one.
    stream_.setValue("COUNT", count);
    stream_.setState(VELNOR_STATE_BUSY);
    update(stream_);
    // A count of 0 ends ok at once, without exposing a frame.
    if (count == 0) {
        finishStreaming(true, nullptr);
        return;
    }
    startStreamFrame();
}

// deliver() calls this again after each frame that is not the last, so exposures do not overlap
// and the frame interval is the exposure time plus rendering and encoding.
void Camera::startStreamFrame()
{
    exposureStart_ = scheduler_.now();
    exposureStartUtc_ = std::chrono::system_clock::now();
    notePointingAtStart();
    exposureLength_ = streamExposure_;
    timer_.start(streamExposure_, [this] {
        if (streaming_)
            beginReadout(true);
    });
}

// The exposure has ended: everything the frame needs is taken now, under the lock, and the
// readout goes on without it on the camera's task queue.
void Camera::beginReadout(bool streaming)
{
    Capture capture;
    // readout() compares this with the timer's generation once the frame is ready, and drops the
    // frame if the two differ.
    capture.generation = timer_.generation();
    capture.streaming = streaming;
    sim::RenderRequest &r = capture.request;
    // Points at a member, so the render must end before the camera goes; stop() sets the flag to
    // cut it short.
    r.cancel = &stopping_;
    r.sensor = sensor_;
    r.sensor.cfa = colour() ? sim::Cfa::RGGB : sim::Cfa::None;
    if (frame_.valid()) {
        r.left = static_cast<int>(frame_.value("LEFT"));
        r.top = static_cast<int>(frame_.value("TOP"));
        r.width = static_cast<int>(frame_.value("WIDTH"));
        r.height = static_cast<int>(frame_.value("HEIGHT"));
        r.binX = static_cast<int>(bin_.value("HORIZONTAL"));
        r.binY = static_cast<int>(bin_.value("VERTICAL"));
    } else {
        r.width = sensor_.width;
        r.height = sensor_.height;
    }
    r.type = frameTypeNamed(frameType_.onItem()).type;
    r.exposureSeconds = exposureLength_;
    r.gain = currentGain();
    r.offset = currentOffset();
    r.sensorTemperatureC = sensorTemperature_;
    // One number serves both the scene and the random seed, so successive frames get different
    // seeds while the same configuration and frame number give the same one.
    const uint64_t frameNumber = frameNumber_++;
    // Asked for the middle of the exposure: a start at 100 s and a length of 10 s give 105 s.
    const Scene scene = environment_.scene(exposureStart_ + 0.5 * exposureLength_, frameNumber);
    r.raDeg = scene.raDeg;
    r.decDeg = scene.decDeg;
    // The pointing moved while the shutter was open: the stars trail from where they began.
    if (hasStartPointing_ && startPointingSource_ == scene.pointingSource &&
        (startRaDeg_ != scene.raDeg || startDecDeg_ != scene.decDeg)) {
        // The comparison is exact, so even a tiny move makes a trail. A changed pointing source
        // leaves the request without one.
        r.trail = true;
        r.trailStartRaDeg = startRaDeg_;
        r.trailStartDecDeg = startDecDeg_;
    }
    // Used up: a start pointing belongs to one exposure and must not trail the next.
    hasStartPointing_ = false;
    r.offsetEastArcsec = scene.offsetEastArcsec;
    r.offsetNorthArcsec = scene.offsetNorthArcsec;
    r.cameraAngleDeg = fieldAngleDeg(scene);
    const double aperture = lens_.value("APERTURE");
    r.apertureCm = aperture > 0 ? aperture : config_.apertureCm;
    r.focalLengthCm = focalLengthCm();
    r.mirror = optics_.valid() && optics_.isOn("MIRROR");
    r.seeingFwhmArcsec = config_.seeingFwhmArcsec;
    r.defocusUm = scene.defocusUm;
    r.skyMagnitudePerArcsec2 = scene.skyMagnitudePerArcsec2;
    r.filterTransmission = scene.filterTransmission;
    r.stars = scene.stars;
    // "CLOUDS" at 0.3 lets 0.7 of the starlight through.
    r.cloudTransmission = 1.0 - sky_.value("CLOUDS");
    r.seed = sim::mixSeed(config_.seed, frameNumber);

    // Streaming is tested first, so a stream frame does not use up the fault.
    capture.truncate = !streaming && takeFault("TRUNCATE_NEXT");
    capture.format = format_.onItem();
    capture.quality = static_cast<int>(jpeg_.value("QUALITY"));
    capture.stretch.black = jpeg_.value("BLACK");
    capture.stretch.white = jpeg_.value("WHITE");
    // The control's 50 is neutral: 50 gives an exponent of 1, 100 gives 0.5. The lower bound of 1
    // prevents a division by zero.
    if (gamma_.valid())
        capture.stretch.gamma = 50.0 / std::max(1.0, gamma_.value("GAMMA"));
    // Runs before the header is built, so whatever the hook changes in the request also shows in
    // the header.
    prepareCapture(capture);
    capture.header = frameHeader(r, scene);
    queue_->post([this, capture = std::move(capture)]() mutable { readout(std::move(capture)); });
}

sim::FrameHeader Camera::frameHeader(const sim::RenderRequest &r, const Scene &scene) const
{
    sim::FrameHeader h;
    h.instrument = config_.name;
    h.start = exposureStartUtc_;
    h.exposureSeconds = r.type == sim::FrameType::Bias ? 0.0 : r.exposureSeconds;
    h.sensorTemperatureC = std::round(r.sensorTemperatureC * 100.0) / 100.0;
    if (cooler_.valid() && cooler_.isOn("ON")) {
        h.hasSetTemperature = true;
        // The target is the set point; the item's value is the sensor's current temperature.
        h.setTemperatureC = temperature_.item("TEMPERATURE")->number.target;
    }
    h.binX = r.binX;
    h.binY = r.binY;
    h.pixelWidthUm = r.sensor.pixelSizeUm * r.binX;
    h.pixelHeightUm = r.sensor.pixelSizeUm * r.binY;
    h.frameType = frameTypeNamed(frameType_.onItem()).imageType;
    h.filter = scene.filter;
    h.focalLengthMm = r.focalLengthCm * 10.0;
    h.apertureMm = r.apertureCm * 10.0;
    h.gain = r.gain;
    h.offset = r.offset;
    // Binning mixes pixels of different colours, so only unbinned frames name a pattern.
    if (r.sensor.cfa == sim::Cfa::RGGB && r.binX == 1 && r.binY == 1)
        h.bayerPattern = "RGGB"; // frames of a colour sensor start on even pixels
    h.hasPointing = r.type == sim::FrameType::Light;
    // When the mount's belief differs from the true pointing, the header carries the belief while
    // the stars are rendered at the true one.
    h.raDeg = scene.hasBelieved ? scene.believedRaDeg : scene.raDeg;
    h.decDeg = scene.hasBelieved ? scene.believedDecDeg : scene.decDeg;
    return h;
}

// Runs on the task queue and works from the capture alone, so property writes made meanwhile do
// not affect the frame. The lock is taken only after the slow rendering and encoding.
void Camera::readout(Capture capture)
{
    const sim::Frame frame = sim::render(capture.request, pool_);
    if (stopping_)
        return; // cut short by stop(): nobody waits for it
    sim::Encoded encoded;
    const std::string &format = capture.format;
    if (format == "FITS")
        encoded = sim::encodeFits(frame, capture.header);
    else if (format == "XISF")
        encoded = sim::encodeXisf(frame, capture.header);
    else if (format == "TIFF")
        encoded = sim::encodeTiff(frame, capture.header);
    else if (format == "JPEG" || format == "NATIVE" || format == "NATIVE_AVI")
        encoded = sim::encodeJpeg(frame, capture.header, capture.stretch, capture.quality);
    else if (capture.rgbPreview)
        encoded = sim::encodeRawRgb(frame.width, frame.height, sim::toRgb8(frame, capture.stretch), capture.header);
    else
        encoded = sim::encodeRaw(frame, capture.header);
    std::lock_guard lock(lock_);
    // An exposure that was aborted or replaced during the readout has moved the generation on; its
    // frame is discarded silently.
    if (capture.generation == timer_.generation())
        deliver(capture, frame, std::move(encoded));
}

void Camera::deliverBlob(const sim::Encoded &encoded, bool streamFrame, bool truncated)
{
    const size_t bytes = truncated ? encoded.bytes.size() / 2 : encoded.bytes.size();
    velnor_set_blob_item_value(image_.item("IMAGE"), encoded.bytes.data(), static_cast<long>(bytes),
                               encoded.format.c_str());
    image_.setState(VELNOR_STATE_OK);
    // A remote client that falls behind may skip stream frames, never exposures (nor the video
    // recorded from a stream).
    velnor_property *record = image_.record();
    if (streamFrame)
        record->flags |= VELNOR_PROPERTY_STREAM;
    else
        record->flags &= ~VELNOR_PROPERTY_STREAM;
    update(image_);
    // Empties the item once the update is out, keeping only the format, so the image does not
    // linger in the property.
    velnor_set_blob_item_value(image_.item("IMAGE"), nullptr, 0, encoded.format.c_str());
}

void Camera::deliver(const Capture &capture, const sim::Frame &frame, sim::Encoded encoded)
{
    if (!encoded.ok()) {
        image_.setState(VELNOR_STATE_ALERT);
        update(image_, ("Cannot encode the frame: " + encoded.error).c_str());
        if (capture.streaming) {
            finishStreaming(false, "Streaming stopped");
        } else {
            exposing_ = false;
            refuse(exposure_, "Cannot encode the frame");
        }
        return;
    }
    if (!capture.streaming) {
        deliverExposure(capture, std::move(encoded));
        return;
    }
    deliverBlob(encoded, true);
    frameDelivered();
    if (recording_ && !recording_->add(frame, capture.header.start))
        message("The SER recording is full or the frame size changed; later frames are not recorded");
    // An endless stream starts at −1, so it neither counts down nor meets the test for 0 below. A
    // count of 2 goes to 1, exposes again, then goes to 0 and finishes.
    if (streamLeft_ > 0) {
        --streamLeft_;
        stream_.setValueOnly("COUNT", streamLeft_);
        update(stream_);
    }
    if (streamLeft_ == 0)
        finishStreaming(true, nullptr);
    else
        startStreamFrame();
}

// An exposure's frame, after the stale ones "RESEND_LAST" asks for (while there is a previous
// frame), and then "CCD_EXPOSURE" ok.
void Camera::deliverExposure(const Capture &capture, sim::Encoded encoded)
{
    // Checking for a previous frame first leaves the counter untouched on the first exposure.
    while (lastExposureFrame_ && takeFault("RESEND_LAST"))
        deliverBlob(*lastExposureFrame_, false);
    deliverBlob(encoded, false, capture.truncate);
    // Keeps the whole frame even if a truncated one was just sent, so a later resend is complete.
    // Must follow deliverBlob(), as it moves the bytes away.
    lastExposureFrame_ = std::make_shared<const sim::Encoded>(std::move(encoded));
    frameDelivered();
    exposing_ = false;
    exposure_.setValue("EXPOSURE", 0);
    exposure_.setState(VELNOR_STATE_OK);
    update(exposure_);
}

// Ends streaming: a completed or endless stream ends ok, an interrupted counted one in alert.
// The SER video, when recorded, is delivered first.
void Camera::finishStreaming(bool completed, const char *text)
{
    streaming_ = false;
    if (recording_ && recording_->frameCount() > 0) {
        const sim::Encoded video = recording_->finish();
        if (video.ok())
            deliverBlob(video, false);
    }
    recording_.reset();
    // The value has been counting down, so only the target still tells what was asked for.
    const bool endless = stream_.item("COUNT")->number.target < 0;
    stream_.setState(completed || endless ? VELNOR_STATE_OK : VELNOR_STATE_ALERT);
    update(stream_, text);
}

void Camera::abortActivity(const char *text)
{
    // Stops pending ticks and, through the generation, keeps a readout in progress from
    // delivering.
    timer_.cancel();
    cable_ = Cable::None;
    if (exposing_) {
        exposing_ = false;
        exposure_.setValueOnly("EXPOSURE", 0);
        exposure_.setState(VELNOR_STATE_ALERT);
        update(exposure_, text);
    }
    if (streaming_)
        finishStreaming(false, text);
}

// Thermal ticks run while connected: disconnecting cancels them, connecting starts them again.
void Camera::scheduleThermal()
{
    // Fires once; thermalTick() schedules the next, so a tick that finds the camera disconnected
    // ends the chain.
    thermalTimer_.start(kThermalInterval, [this] {
        if (connected())
            thermalTick();
    });
}

// The sensor moves towards the set point (or, with the cooler off, back towards the ambient
// temperature plus its own heat), by at most what the cooler's power allows.
void Camera::thermalTick()
{
    const double ambient = environment_.ambientTemperature();
    const bool on = cooler_.isOn("ON");
    const double setPoint = temperature_.item("TEMPERATURE")->number.target;
    const double warmest = ambient + config_.selfHeatingC;
    // At 20 °C ambient and a reach of 50 °C, a set point of −40 °C gives a goal of −30 °C.
    const double goal = on ? std::max(setPoint, ambient - config_.coolerMaxDeltaC) : warmest;
    const double step = goal < sensorTemperature_ ? kCoolingPerSecond : kWarmingPerSecond;
    // The clamp lets the last step be shorter, so the sensor lands on the goal instead of swinging
    // around it.
    sensorTemperature_ += std::clamp(goal - sensorTemperature_, -step * kThermalInterval, step * kThermalInterval);

    const velnor_property_state state = coolerState(setPoint);
    const double shownTemperature = std::round(sensorTemperature_ * 100.0) / 100.0;
    if (shownTemperature != temperature_.value("TEMPERATURE") || state != temperature_.state()) {
        temperature_.setValueOnly("TEMPERATURE", shownTemperature);
        temperature_.setState(state);
        update(temperature_);
    }
    // Power is the share of the cooler's reach in use, counted from the uncooled temperature:
    // ambient 20 °C plus 2 °C of own heat and a sensor at −3 °C give 25 / 50, or 50 %.
    const double power =
            on ? std::round(std::clamp((warmest - sensorTemperature_) / config_.coolerMaxDeltaC, 0.0, 1.0) * 100.0)
               : 0.0;
    if (power != coolerPower_.value("POWER")) {
        coolerPower_.setValue("POWER", power);
        update(coolerPower_);
    }
    scheduleThermal();
}

} // namespace velnor::devices

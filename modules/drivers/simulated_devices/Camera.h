#pragma once

// A simulated astronomy camera: the one implementation behind the imaging camera, the guide
// camera and the digital camera (which adds its own properties, see the DSLR module).
//
// Properties: "CCD_INFO", "CCD_LENS", "CCD_FRAME", "CCD_BIN", "CCD_MODE" (subframe cameras),
// "CCD_FRAME_TYPE", "CCD_GAIN", "CCD_OFFSET", "CCD_GAMMA" (cameras with sensor controls),
// "CCD_EXPOSURE", "CCD_ABORT_EXPOSURE", "CCD_STREAMING", "CCD_IMAGE_FORMAT",
// "CCD_JPEG_SETTINGS", "CCD_IMAGE", "CCD_COOLER", "CCD_COOLER_POWER", "CCD_TEMPERATURE" (cooled
// cameras) and "SIMULATOR_SENSOR" (monochrome or colour, where the camera offers both).
//
// An exposure: a write of "CCD_EXPOSURE" turns it busy with target = duration and value = time
// left, updated about every 0.5 s. The pointing the rig shows is taken as the shutter opens and
// again as it closes; when it has moved in between (a slew, a mount that does not track), the
// stars trail from the first to the second, their light spread evenly along the way. At the end
// the frame is rendered and encoded on the camera's own task queue (the scheduler's timers go on
// meanwhile), delivered in "CCD_IMAGE" (ok), and then "CCD_EXPOSURE" turns ok with value 0. A
// new exposure written while one runs starts over.
// "CCD_ABORT_EXPOSURE" ends an exposure (alert) and streaming. Streaming delivers one frame per
// exposure, "COUNT" of them (−1: until aborted), counting "COUNT"'s value down; with "RAW_SER"
// the frames also go into a SER video delivered in "CCD_IMAGE" when the stream ends.
// The cooler moves the sensor 1 °C every 2 s towards its set point (as far as its power allows)
// and reports busy until it is within 0.5 °C of it.
//
// The simulation's own properties (group "Simulation"), for clients that test themselves
// against the camera:
//  - "SIMULATOR_SKY" "CLOUDS": 0 a clear sky, 1 clouds that let no star through (the sky
//    background stays); in between the stars dim in proportion. "CAMERA_ANGLE" (degrees,
//    CameraConfig::cameraAngleDeg at first): how far north is turned counter-clockwise from up
//    (0: north up, east left); the rotator's angle and a flipped mount's 180° (Scene::rotatorDeg)
//    add to it.
//  - "ACTIVE_DEVICES" (CameraConfig::activeDevices), INDI's text items "ACTIVE_TELESCOPE" (the
//    mount whose pointing the rig shows, "Mount Simulator" at first) and "ACTIVE_ROTATOR" (empty
//    at first: no rotator).
//  - "SIMULATOR_TRUTH" (read-only) "EXPOSURE_END": CLOCK_MONOTONIC seconds at which the last
//    exposure's shutter closed (not stream frames), sent at that moment, before the readout:
//    benchmarks measure from it to the frame's arrival. A camera with the pointing truth
//    (CameraConfig::pointingTruth, both cameras of the rig) adds, sent with it: "CAMERA_ANGLE"
//    (degrees, the field angle: "SIMULATOR_SKY"'s plus the rotator's and the flip's),
//    "SCALE" (arcseconds per unbinned pixel, from the pixel size and the focal length "CCD_LENS"
//    gives, or the optics' own while it reads 0) and "ERROR_RA", "ERROR_DEC" (arcseconds east and
//    north: where the mount pointed when the shutter closed, relative to the target, without the
//    seeing jitter; CameraEnvironment::steadyPointingOffset).
//  - "SIMULATOR_OPTICS" (CameraConfig::mirrorOption, both cameras of the rig), any of many: "MIRROR"
//    shows the sky mirrored left-right, as through an odd number of mirrors (off at first).
//  - "SIMULATOR_CHIP", always defined (it may be set before a connect): the sensor's "WIDTH" and
//    "HEIGHT" in pixels and "PIXEL_SIZE" in micrometres, the camera's own at first. A write is
//    taken while no exposure or stream runs (else refused): "CCD_INFO" follows it, "CCD_FRAME"
//    becomes the whole new sensor (deleted and defined again when its ranges change), and then
//    "SIMULATOR_CHIP" turns ok. Binning stays as it was.
//  - "SIMULATOR_FAULTS", always defined (it must be set before a connect): counters of faults to
//    come, each counting down as it fires; the value is what is left, the target what was last
//    written. They act on exposures of "CCD_EXPOSURE" (not on streaming), when the shutter
//    closes, in this order: "DISCONNECT_NEXT" (the connection drops instead of a readout: the
//    properties are deleted until a client connects again), "FAIL_NEXT" (the exposure ends in
//    alert without a frame), "STALL_NEXT" (it never ends: busy until aborted, replaced or
//    disconnected); otherwise the frame is delivered, cut to half its bytes under
//    "TRUNCATE_NEXT", and under "RESEND_LAST" preceded by that many extra "CCD_IMAGE" updates
//    that send the previous exposure's frame again. "FAIL_CONNECT": connects fail (alert with a
//    message, "DISCONNECTED" on).
//
// A release cable (cableChanged) may time a bulb exposure: a write that the camera takes as
// cable-timed (timedByCable, a digital camera's "Bulb" with 0 s) arms it, busy with value 0; the
// exposure starts when the cable's shutter opens, shows the shutter's time left, and ends, for
// the length the shutter was open, when it closes. A shutter that goes away while open ends the
// exposure in alert.

#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "modules/drivers/simulation/MountErrorModel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::sim {
class WorkerPool;
}

namespace velnor::devices {

// What a camera sees of the rest of its rig at one moment.
struct Scene
{
    double raDeg = 0, decDeg = 0;                       // where the telescope points
    double offsetEastArcsec = 0, offsetNorthArcsec = 0; // the mount's error there
    double defocusUm = 0;
    std::string filter; // empty: no filter wheel
    double filterTransmission = 1;
    double skyMagnitudePerArcsec2 = 20.5;
    const sim::StarSource *stars = nullptr; // outlives the camera
    // Where the mount believes it points (J2000), for the frame's header; the pointing above
    // when unset.
    bool hasBelieved = false;
    double believedRaDeg = 0, believedDecDeg = 0;
    double rotatorDeg = 0; // the rotator's angle and the mount's flip, added to the camera angle
    // What the pointing comes from (the environment's own numbering, e.g. the rig, a mount's
    // belief, a mount's truth). A change of source during an exposure is not a motion of the
    // telescope: the frame shows the later pointing without trails.
    int pointingSource = 0;
};

// The rig around a camera. Called with the module's lock held.
class CameraEnvironment
{
public:
    virtual ~CameraEnvironment() = default;
    // `midExposure` on the scheduler's clock; `frame` numbers the frame (seeing jitter).
    virtual Scene scene(double midExposure, uint64_t frame) const = 0;
    virtual double ambientTemperature() const = 0;
    // Where the mount points at `now`, without the seeing jitter; none without a mount.
    virtual sim::SkyOffset steadyPointingOffset(double now) const { return {}; }
    // "ACTIVE_DEVICES" names the telescope and the rotator whose positions the rig follows.
    virtual void useDevices(const std::string &telescope, const std::string &rotator) const {}
};

// The frame types: the "CCD_FRAME_TYPE" item, its label, the image type a header names and what
// is rendered. The first is the default.
struct FrameTypeName
{
    const char *item, *label, *imageType;
    sim::FrameType type;
};
inline constexpr FrameTypeName kFrameTypes[] = {{"LIGHT", "Light", "Light Frame", sim::FrameType::Light},
                                                {"BIAS", "Bias", "Bias Frame", sim::FrameType::Bias},
                                                {"DARK", "Dark", "Dark Frame", sim::FrameType::Dark},
                                                {"FLAT", "Flat", "Flat Frame", sim::FrameType::Flat},
                                                {"DARKFLAT", "Dark flat", "Dark Flat Frame", sim::FrameType::DarkFlat}};

struct CameraConfig
{
    std::string name;
    int interfaces = kCcdInterface;
    sim::SensorModel sensor;
    double apertureCm = 8; // the optics, used while "CCD_LENS" reads 0
    double focalLengthCm = 50;
    bool lensKnown = true;         // "CCD_LENS" starts with the optics above, else with zeros
    double seeingFwhmArcsec = 2.5; // seeing and the optics' blur at best focus
    double cameraAngleDeg = 0;
    bool cooler = true;
    double coolerMaxDeltaC = 50; // how far below the ambient temperature the cooler reaches
    double selfHeatingC = 2;     // sensor above ambient with the cooler off
    bool subframe = true;
    bool sensorControls = true;
    double gain = 100, offset = 50;
    bool colourOption = false;
    bool mirrorOption = false;       // "SIMULATOR_OPTICS"
    bool pointingTruth = false;      // "SIMULATOR_TRUTH" tells the scale, the angle and the mount's error
    bool activeDevices = false;      // "ACTIVE_DEVICES" names the mount and rotator the rig follows
    std::vector<SwitchItem> formats; // "CCD_IMAGE_FORMAT" items, one of them on
    uint64_t seed = 1;
};

class Camera : public Device
{
public:
    Camera(std::mutex &lock, CameraConfig config, const CameraEnvironment &environment, Scheduler &scheduler,
           sim::WorkerPool &pool);
    ~Camera() override;

    // Ends readouts in progress and stops the camera's task queue; before detach().
    void stop();

    // What a release cable's shutter does.
    enum class CableShutter { Open, Closed, Gone };
    // The cable reports its shutter, with the lock held: `secondsLeft` while open.
    void cableChanged(CableShutter shutter, double secondsLeft);

protected:
    // Everything one frame needs, taken under the lock when the exposure ends; the rest of the
    // readout runs without it.
    struct Capture
    {
        uint64_t generation = 0;
        bool streaming = false;
        sim::RenderRequest request;
        sim::FrameHeader header;
        std::string format;
        sim::Stretch stretch;
        int quality = 90;
        bool rgbPreview = false; // "RAW" as an 8-bit RGB picture ("RAW3") through `stretch`
        bool truncate = false;   // "TRUNCATE_NEXT" fired for this frame
    };

    // Hooks for a digital camera, with the lock held.
    virtual double exposureSeconds(double requested) const { return requested; }
    // Whether an exposure written as `requested` seconds waits for the release cable instead.
    virtual bool timedByCable(double requested) const { return false; }
    virtual double currentGain() const;
    virtual double currentOffset() const;
    virtual void prepareCapture(Capture &) {}
    virtual void frameDelivered() {}

    void onConnect() override;
    void onDisconnect() override;
    void onChange(Property &property, const velnor_property &request) override;

    Scheduler &scheduler_;
    const CameraConfig config_;
    Property format_;

private:
    // Writes (Camera.cpp).
    void changeFrame(const velnor_property &request);
    void changeChip(const velnor_property &request);
    void changeBinning(int binX, int binY);
    void changeTemperature(const velnor_property &request);
    void changeCooler(const velnor_property &request);
    velnor_property_state coolerState(double setPoint) const;
    void changeOptics(const velnor_property &request);
    void changeActiveDevices(const velnor_property &request);
    // The field angle: "SIMULATOR_SKY" "CAMERA_ANGLE" plus the rotator's angle, in (−180, 180].
    double fieldAngleDeg(const Scene &scene) const;

    // Exposures, streaming, readout and cooling (CameraCapture.cpp).
    void startExposure(double seconds);
    // Notes the pointing as the shutter opens (exposureStart_ set).
    void notePointingAtStart();
    void exposureTick();
    void armCableExposure();
    // The exposure's shutter has closed: the truth, the faults, then the readout.
    void shutterClosed();
    void startStreaming(double seconds, int count);
    void startStreamFrame();
    void beginReadout(bool streaming);
    void readout(Capture capture);
    void deliver(const Capture &capture, const sim::Frame &frame, sim::Encoded encoded);
    void deliverExposure(const Capture &capture, sim::Encoded encoded);
    void finishStreaming(bool completed, const char *text);
    void abortActivity(const char *text);
    // `streamFrame`: a frame of "CCD_STREAMING", marked VELNOR_PROPERTY_STREAM; `truncated`:
    // only the first half of the bytes.
    void deliverBlob(const sim::Encoded &encoded, bool streamFrame, bool truncated = false);
    void thermalTick();
    void scheduleThermal();
    bool colour() const;
    sim::FrameHeader frameHeader(const sim::RenderRequest &request, const Scene &scene) const;
    // The optics' focal length in centimetres: "CCD_LENS"'s, or the configured one while it reads 0.
    double focalLengthCm() const;

    const CameraEnvironment &environment_;
    sim::WorkerPool &pool_;
    std::unique_ptr<TaskQueue> queue_;
    std::atomic<bool> stopping_{false}; // stop(): a render in progress ends at its next row

    Property ccdInfo_, lens_, frame_, bin_, mode_, frameType_, gain_, offset_, gamma_;
    Property exposure_, abort_, stream_, jpeg_, image_, cooler_, coolerPower_, temperature_, sensorKind_;
    Property sky_, truth_, chip_, optics_, activeDevices_;
    sim::SensorModel sensor_; // config_.sensor with the size "SIMULATOR_CHIP" gives it

    Timer timer_{scheduler_, lock_}; // exposures and stream frames; readouts check its generation
    uint64_t frameNumber_ = 0;
    bool exposing_ = false;
    bool streaming_ = false;
    double exposureStart_ = 0; // scheduler clock
    // Where the telescope pointed when the exposure's shutter opened (Scene::raDeg, decDeg): a
    // pointing that has moved by the readout trails the stars.
    bool hasStartPointing_ = false;
    double startRaDeg_ = 0, startDecDeg_ = 0;
    int startPointingSource_ = 0;
    std::chrono::system_clock::time_point exposureStartUtc_;
    double exposureLength_ = 0;
    double lastSentLeft_ = -1;
    // A cable-timed exposure: waiting for the shutter to open, or open.
    enum class Cable { None, Armed, Open } cable_ = Cable::None;
    bool cableOpen_ = false; // the cable's shutter, as last reported
    double cableLeft_ = 0;
    std::shared_ptr<const sim::Encoded> lastExposureFrame_; // for "RESEND_LAST"
    int streamLeft_ = 0;
    double streamExposure_ = 0;
    std::unique_ptr<sim::SerRecorder> recording_;

    double sensorTemperature_ = 20;
    Timer thermalTimer_{scheduler_, lock_};
};

} // namespace velnor::devices

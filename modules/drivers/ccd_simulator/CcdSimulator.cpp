// velnor_ccd_simulator: a simulated imaging rig on one mount — an imaging camera behind a filter
// wheel and a focuser, and a guide camera on a guide scope whose mount takes guide pulses through
// the guide port. The devices share one sky, one mount error model and one night whose
// temperature falls slowly, so that focus drifts and guiding has something to correct.
//
// The sky is the catalogue's (CatalogueStarField): real stars where a plate solver expects them,
// and deterministic fill stars. The rig points where the mount its cameras' "ACTIVE_DEVICES"
// name really points (MountWatch): that mount's "SIMULATOR_TRUTH", or, for a mount that does not
// tell it, its "MOUNT_EQUATORIAL_COORDINATES"; with no such mount on the bus, the guide port's
// "SIMULATOR_MOUNT". Frames name, in RA/DEC and OBJCTRA/OBJCTDEC (J2000), where the mount
// believes it points, and carry no world coordinates: a solver has to find them. The rig's own
// mount error model (periodic error, drift, guide pulses) moves the guide camera's view on top,
// and the imaging camera's only where no mount tells its truth (the truth has the mount's errors
// in it already). A pointing that moves during an exposure trails the stars (Camera.h). A mount
// on the "WEST" side of its pier (after a flip to the east of the meridian) turns both cameras'
// frames by 180°, as the tube turned over the pole does.

#include "modules/common/ModuleEntry.h"
#include "modules/drivers/ccd_simulator/FilterWheel.h"
#include "modules/drivers/ccd_simulator/Focuser.h"
#include "modules/drivers/ccd_simulator/GuidePort.h"
#include "modules/drivers/ccd_simulator/MountWatch.h"
#include "modules/drivers/simulated_devices/Camera.h"
#include "modules/drivers/simulation/MountErrorModel.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <algorithm>
#include <mutex>

namespace velnor::devices {

namespace {

std::vector<SwitchItem> cameraFormats()
{
    return {{"FITS", "FITS", true},  {"XISF", "XISF", false}, {"RAW", "RAW", false},
            {"JPEG", "JPEG", false}, {"TIFF", "TIFF", false}, {"RAW_SER", "RAW & SER", false}};
}

// A 24 MP full-frame sensor (36 × 24 mm): at the optics' 50 cm a field of about 4.1° × 2.75°
// at 2.5″ a pixel, wide enough to plate-solve, and a 16-bit frame of 48 MB.
CameraConfig imagingCamera()
{
    CameraConfig config;
    config.name = "Camera Simulator";
    config.sensor.width = 6000;
    config.sensor.height = 4000;
    config.sensor.pixelSizeUm = 6.0;
    config.sensor.fullWellElectrons = 40000;
    config.sensor.darkCurrentAt25C = 0.4;
    config.sensor.serial = 0x5eed0001;
    config.apertureCm = 8;
    config.focalLengthCm = 50;
    config.seeingFwhmArcsec = 2.5;
    config.colourOption = true;
    config.mirrorOption = true;
    config.pointingTruth = true;
    config.activeDevices = true;
    config.formats = cameraFormats();
    config.seed = 0xca3e0001;
    return config;
}

CameraConfig guideCamera()
{
    CameraConfig config;
    config.name = "Guide Camera Simulator";
    config.sensor.width = 1280;
    config.sensor.height = 960;
    config.sensor.pixelSizeUm = 3.75;
    config.sensor.fullWellElectrons = 20000;
    config.sensor.darkCurrentAt25C = 1.0;
    config.sensor.hotPixelFraction = 5e-4;
    config.sensor.serial = 0x5eed0002;
    config.apertureCm = 5;
    config.focalLengthCm = 20;
    config.seeingFwhmArcsec = 7.0; // a small guide scope is not diffraction-limited
    config.cameraAngleDeg = 30;
    config.mirrorOption = true;
    config.pointingTruth = true; // what a guider's calibration and corrections can be checked against
    config.activeDevices = true;
    config.cooler = false;
    config.selfHeatingC = 5;
    config.gain = 60;
    config.offset = 20;
    config.formats = cameraFormats();
    config.seed = 0xca3e0002;
    return config;
}

class Rig;

// What one camera of the rig sees: the imaging camera looks through the focuser and the wheel,
// the guide camera through a guide scope of fixed focus without filters.
class RigView final : public CameraEnvironment
{
public:
    RigView(const Rig &rig, bool imaging)
        : rig_(rig)
        , imaging_(imaging)
    {}
    Scene scene(double midExposure, uint64_t frame) const override;
    double ambientTemperature() const override;
    sim::SkyOffset steadyPointingOffset(double now) const override;
    void useDevices(const std::string &telescope, const std::string &rotator) const override;

private:
    const Rig &rig_;
    bool imaging_;
};

class Rig
{
public:
    Rig()
        : focuser_(lock_, scheduler_, [this] { return ambientTemperature(); })
        , wheel_(lock_, scheduler_)
        , guidePort_(lock_, scheduler_, mount_)
        , imager_(lock_, imagingCamera(), imagerView_, scheduler_, pool_)
        , guider_(lock_, guideCamera(), guiderView_, scheduler_, pool_)
    {}

    velnor_result attach()
    {
        if (const velnor_result result = watch_.start(); result != VELNOR_OK)
            return result;
        for (Device *device : devices()) {
            const velnor_result result = device->attach();
            if (result != VELNOR_OK)
                return result;
        }
        return VELNOR_OK;
    }

    // Stops every timer and readout first, so that nothing touches a device once it has left.
    void shutdown()
    {
        watch_.stop();
        imager_.stop();
        guider_.stop();
        scheduler_.stop();
        for (Device *device : devices())
            device->detach();
    }

    // The rig's error model's offset; none for the imaging camera while a mount tells its truth.
    sim::SkyOffset steadyPointingOffset(double now, bool imaging) const
    {
        if (imaging) {
            const WatchedPointing pointing = watch_.pointing();
            if (pointing.trueRaDeg && pointing.trueDecDeg)
                return {};
        }
        return mount_.steadyPointingOffset(now);
    }

    // A clear night that cools by 1.5 °C an hour from 12 °C.
    double ambientTemperature() const { return std::max(-10.0, 12.0 - 1.5 * scheduler_.now() / 3600.0); }

    void useDevices(const std::string &telescope, const std::string &rotator) const
    {
        watch_.setDevices(telescope, rotator);
    }

    Scene scene(double midExposure, uint64_t frame, bool imaging) const
    {
        Scene scene;
        const WatchedPointing pointing = watch_.pointing();
        // Sources: 0 the guide port, 1 the mount's belief, 2 the mount's truth.
        if (pointing.trueRaDeg && pointing.trueDecDeg) {
            scene.raDeg = *pointing.trueRaDeg;
            scene.decDeg = *pointing.trueDecDeg;
            scene.pointingSource = 2;
        } else if (pointing.believedRaDeg && pointing.believedDecDeg) {
            scene.raDeg = *pointing.believedRaDeg;
            scene.decDeg = *pointing.believedDecDeg;
            scene.pointingSource = 1;
        } else {
            scene.raDeg = guidePort_.raDeg();
            scene.decDeg = guidePort_.decDeg();
        }
        if (pointing.believedRaDeg && pointing.believedDecDeg) {
            scene.hasBelieved = true;
            scene.believedRaDeg = *pointing.believedRaDeg;
            scene.believedDecDeg = *pointing.believedDecDeg;
        }
        // The rotator turns the imaging camera only; a flip of the mount turns both cameras.
        scene.rotatorDeg = (imaging ? pointing.rotatorDeg : 0.0) + pointing.pierTurnDeg;
        // A mount's truth has its own errors in it already: the imaging camera shows it as it is.
        // The guide camera keeps the rig's error model (drift, periodic error, guide pulses) on
        // top of whatever it points at.
        if (!imaging || !(pointing.trueRaDeg && pointing.trueDecDeg)) {
            const sim::SkyOffset offset = mount_.pointingOffset(midExposure, frame);
            scene.offsetEastArcsec = offset.eastArcsec;
            scene.offsetNorthArcsec = offset.northArcsec;
        }
        scene.stars = &stars_;
        if (imaging) {
            scene.defocusUm = focuser_.defocusMicrons();
            scene.filter = wheel_.currentFilter();
            scene.filterTransmission = FilterWheel::transmission(scene.filter);
        }
        return scene;
    }

private:
    std::vector<Device *> devices() { return {&imager_, &guider_, &guidePort_, &wheel_, &focuser_}; }

    std::mutex lock_;
    sim::WorkerPool pool_;
    Scheduler scheduler_;
    const sim::CatalogueStarField stars_;
    mutable MountWatch watch_; // before the cameras, which name its devices as they are made
    sim::MountErrorModel mount_{sim::kSkySeed};
    RigView imagerView_{*this, true};
    RigView guiderView_{*this, false};
    Focuser focuser_;
    FilterWheel wheel_;
    GuidePort guidePort_;
    Camera imager_;
    Camera guider_;
};

Scene RigView::scene(double midExposure, uint64_t frame) const
{
    return rig_.scene(midExposure, frame, imaging_);
}

double RigView::ambientTemperature() const
{
    return rig_.ambientTemperature();
}

sim::SkyOffset RigView::steadyPointingOffset(double now) const
{
    return rig_.steadyPointingOffset(now, imaging_);
}

void RigView::useDevices(const std::string &telescope, const std::string &rotator) const
{
    rig_.useDevices(telescope, rotator);
}

velnor_result ccdSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<Rig>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::ccdSimulatorMain)

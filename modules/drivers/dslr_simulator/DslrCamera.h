#pragma once

// The simulated digital camera (DSLR): the simulated camera without cooler, subframes or gain
// controls, with a colour sensor, and the camera body's own properties: "DSLR_PROGRAM",
// "DSLR_CAPTURE_MODE", "DSLR_ISO", "DSLR_APERTURE", "DSLR_SHUTTER" (with "Bulb"),
// "DSLR_COMPRESSION", "DSLR_EXPOSURE_COMPENSATION", "DSLR_WHITE_BALANCE", "DSLR_ZOOM_PREVIEW",
// "DSLR_BATTERY_LEVEL", "DSLR_LOCK", "DSLR_MIRROR_LOCKUP", "DSLR_AVOID_AF", "DSLR_DELETE_IMAGE"
// and "HOST_TIME". Its native frames are JPEG pictures as the body makes them ("NATIVE").
//
// The shutter decides the exposure time unless it or the program is "Bulb"; then the duration
// written to "CCD_EXPOSURE" does, and 0 s arms the exposure for the release cable (see Camera.h):
// it lasts as long as "Shutter Simulator"'s "CCD_EXPOSURE" keeps the auxiliary shutter open. ISO sets the sensor's
// gain, the aperture stops the lens down, compression sets the JPEG quality and the white balance its colours. The live
// view ("CCD_STREAMING") shows the middle fifth of the sensor while the zoom preview is on, and delivers "RAW" as the
// body's 8-bit RGB preview ("RAW3"). The battery drains with use.

#include "modules/drivers/simulated_devices/Camera.h"

namespace velnor::devices {

class DslrCamera final : public Camera
{
public:
    DslrCamera(std::mutex &lock, const CameraEnvironment &environment, Scheduler &scheduler, sim::WorkerPool &pool);

    // Reads "yyyy-MM-dd'T'HH:mm:ss±hhmm"; false for anything else or an impossible date.
    static bool parseHostTime(const std::string &text);

protected:
    double exposureSeconds(double requested) const override;
    bool timedByCable(double requested) const override;
    double currentGain() const override;
    double currentOffset() const override;
    void prepareCapture(Capture &capture) override;
    void frameDelivered() override;
    void onChange(Property &property, const velnor_property &request) override;

private:
    bool bulb() const;

    Property program_, captureMode_, iso_, aperture_, shutter_, compression_, compensation_, whiteBalance_, zoom_;
    Property battery_, bodyLock_, mirrorLockup_, avoidAf_, deleteImage_, hostTime_;
    int framesSinceDrain_ = 0;
};

} // namespace velnor::devices

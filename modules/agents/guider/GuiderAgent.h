#pragma once

// The guider agent: its device "Guider Agent" on the bus, the catalogue and the dispatch of
// client writes, the settings and calibrations it keeps in config.json, and the devices it works
// with. The guiding itself is GuideLoop's.
//
// State lives on the agent's strand: the AgentDevice posts every client write there, the
// BusView tells the device lists, mirrors and role interfaces there, and the loop runs there
// (its measurements run on its own worker and come back).
//
// Devices: "FILTER_CCD_LIST" chooses the guide camera (mirrored, its "CCD_IMAGE" intercepted),
// "FILTER_GUIDER_LIST" the guide port (a device with the GUIDER interface bit: a guide port or a
// mount that pulse-guides; its pulse properties mirrored). The process properties are defined
// while a camera is chosen, and stay while a run goes on without it.
//
// Calibrations are kept per (camera, guide port, binning), with their parity: choosing another
// camera, port or binning puts that combination's calibration into "AGENT_GUIDER_SETTINGS" (or
// none: speeds 0). Typing "ANGLE" and both speeds counts as a calibration of parity +1.

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/guider/GuideLoop.h"
#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/RoleDevices.h"

#include <memory>
#include <string>
#include <vector>

namespace velnor::agents::guider {

class GuiderAgent final : public AgentBase, private GuideLoop::Host
{
public:
    using Property = velnor::devices::Property;

    static constexpr const char *deviceName = "Guider Agent";
    static constexpr const char *version = "2.0";

    // attach() (AgentBase) reads the settings and attaches the device; shutdown() ends the agent's
    // work in order: the run, the strand, the loop's worker, the image pool's helpers, the agent's
    // client, then the device.
    GuiderAgent();
    ~GuiderAgent() override; // shutdown()

    Strand &strand() { return strand_; }
    AgentDevice &device() { return device_; }

private:
    // AgentBase
    // The guide loop, the device lists, mirrors and the catalogue.
    void defineProperties() override;
    // A run aborted; the devices, mirrors and lists deleted.
    void tearDown() override;
    // The loop's worker, then the image pool's helpers.
    void stopWorkers() override;

    void addProcessProperties();
    void removeProcessProperties();
    void cameraChosen(const std::string &camera);
    void portChosen(const std::string &port);
    void cameraFrame(const PropertySnapshot &image, const std::string &message, bool defined);
    // Publishes a frame in "CCD_IMAGE"; `stream` sets the stream mark.
    void publishImage(const FrameBytesPtr &bytes, const std::string &format, bool stream,
                      const std::string &message = {});

    Answer onStart(Property &property, const Write &write);
    Answer onAbort(Property &property, const Write &write);
    Answer onSettings(Property &property, const Write &write);
    Answer onSelection(Property &property, const Write &write);
    Answer onOneOf(Property &property, const Write &write, const char *key);
    Answer onDither(Property &property, const Write &write);
    std::string checkCameraWrite(const std::string &property, const Write &write);
    // A client's stop ("AGENT_ABORT_PROCESS", or "CCD_ABORT_EXPOSURE" during a run or an exposure): the run ends
    // as a stop, never as a failure, and the camera's answer to the abort is no failure either.
    void clientStop();

    // The key calibrations are kept under; "" without a camera and a port.
    std::string calibrationKey() const;
    // Puts the calibration kept for the current devices into the settings (when the key changed).
    void loadCalibration(bool force = false);
    void storeCalibration(const GuideAxes &axes, double backlashMs);
    void persistNumbers(const char *key, const Property &property);

    // GuideLoop::Host
    CameraDevice *camera() override { return camera_.get(); }
    GuidePortDevice *port() override { return port_.get(); }
    LoopSettings settings() override;
    void publishFrame(const CameraDevice::Frame &frame) override;
    void publishStats(const GuideStats &stats) override;
    void publishDelay(double secondsLeft) override;
    void publishSelection(const std::vector<Vec2> &positions) override;
    void publishDitherOffset(Vec2 offset) override;
    void publishSettle(double distance, double limit, double elapsed, double timeLimit,
                       velnor_property_state state) override;
    void calibrated(const CalibrationResult &result) override;
    void guidingStarted() override;
    void message(const std::string &text) override { warn(text); }
    void ditherEnded(bool settled, const std::string &reason) override;
    void processEnded(velnor_property_state state, const std::string &message) override;

    // Made on the strand at attach; the roles, mirrors and devices go before the BusView.
    std::unique_ptr<DeviceRole> cameraRole_, portRole_;
    std::unique_ptr<Mirror> cameraMirror_, portMirror_;
    std::unique_ptr<CameraDevice> camera_;
    std::unique_ptr<GuidePortDevice> port_;
    std::unique_ptr<GuideLoop> loop_;

    // Strand only.
    bool cameraSelected_ = false;
    std::string cameraName_, portName_;
    std::string calibrationKey_; // the key of the calibration in the settings now
    int parity_ = 1;             // of that calibration
};

} // namespace velnor::agents::guider

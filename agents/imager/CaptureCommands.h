#pragma once

// The capture commands of the imager panel: single, repeated and streaming previews, exposure and
// streaming batches and sequences (with the cooler check, the preparation of every agent taking
// part and the folder sheet of a local agent), pause, stop, subframe or zoom, the live stack, the
// batch values, the cooler set point and the gain, offset and gamma controls. Each becomes writes
// of the agent's properties, in the order made. GUI thread.

#include <QString>

#include <memory>
#include <optional>

class Device;
class ImagerAgentController;
class QObject;

class CaptureCommands
{
public:
    explicit CaptureCommands(ImagerAgentController &panel);

    void startProcess(const std::shared_ptr<Device> &device, bool streaming, bool sequence);
    void takePreviewExposure(std::optional<double> duration, const std::optional<QString> &format);
    void imageFilePrefix();
    void startExposurePreview();
    void startStreamingPreview();
    void pauseResume();
    void stopExposure();
    void setFrame();
    void stackToggle();
    void sequenceStart(QObject *sender);
    void sequenceCancel();
    // The exposure, delay and count combo boxes; false for any other sender.
    bool numberField(QObject *sender);
    void cooler();
    void gain(QObject *sender);
    void offset(QObject *sender);
    void gamma(QObject *sender);

    // The exposure value shown in the exposure combo box (0 when it reads as no number).
    double exposureValue() const;

private:
    ImagerAgentController &p;
};

#pragma once

// The capture commands of the imager panel: single, repeated and streaming previews, exposure and
// streaming batches and sequences (with the cooler check, the preparation of every agent taking
// part and the folder sheet of a local agent), pause, stop, subframe or zoom, the live stack, the
// batch values, the cooler set point and the gain, offset and gamma controls. Each becomes writes
// of the agent's properties, in the order made. GUI thread.

#include "imageview/ClickableView.h"

#include <QRectF>
#include <QString>

#include <memory>
#include <optional>

class Device;
class DoubleStepper;
class ImagerAgentController;
class QLineEdit;
class QObject;
class Slider;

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

    // The sensor subframe of a frame marker (image pixels, origin at the bottom left) under the
    // binning and the current frame (sensorFrameOfMarker).
    using Subframe = SensorFrame;
    static std::optional<Subframe> subframe(const QRectF &marker, qint64 horizontalBin, qint64 verticalBin,
                                            qint64 frameLeft, qint64 frameTop, qint64 frameHeight);

private:
    void resetFrameRate();
    // The cooler check before a start: true to go on; false after "Cancel" (record buttons off).
    bool coolerReady(const std::shared_ptr<Device> &device);
    // The format, upload mode and file prefix of one agent taking part in a start.
    void prepare(const std::shared_ptr<Device> &device);
    // Format, upload mode and exposure of a single or repeated preview.
    void previewExposure(std::optional<double> duration, const std::optional<QString> &format);
    // The shared write of gain, offset and gamma.
    void numberControl(QObject *sender, const QString &propertyName, const QString &itemName, Slider *slider,
                       DoubleStepper *stepper, QLineEdit *field);

    ImagerAgentController &p;
};

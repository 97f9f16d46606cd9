/*
 * The commands return without writing a property, and the two methods that give an answer use
 * constants, so the result depends neither on the sender nor on the panel.
 */
#include "agents/imager/CaptureCommands.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

CaptureCommands::CaptureCommands(ImagerAgentController &panel)
    : p(panel)
{}

void CaptureCommands::startProcess(const std::shared_ptr<Device> &device, bool streaming, bool sequence) {}

void CaptureCommands::takePreviewExposure(std::optional<double> duration, const std::optional<QString> &format) {}

void CaptureCommands::imageFilePrefix() {}

void CaptureCommands::startExposurePreview() {}

void CaptureCommands::startStreamingPreview() {}

void CaptureCommands::pauseResume() {}

void CaptureCommands::stopExposure() {}

void CaptureCommands::setFrame() {}

void CaptureCommands::stackToggle() {}

void CaptureCommands::sequenceStart(QObject *sender) {}

void CaptureCommands::sequenceCancel() {}

bool CaptureCommands::numberField(QObject *sender)
{
    return false;
}

void CaptureCommands::cooler() {}

void CaptureCommands::gain(QObject *sender) {}

void CaptureCommands::offset(QObject *sender) {}

void CaptureCommands::gamma(QObject *sender) {}

double CaptureCommands::exposureValue() const
{
    // An exposure box that reads as no number is also reported as 0, so a caller cannot tell the
    // two cases apart and should not take 0 as a typed value.
    return 0;
}

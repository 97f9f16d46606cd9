/*
 * Decides which of the imager panel's controls can be used, by reading the panel's flags and
 * setting the widgets directly. Whenever updateControls runs, busy() picks one of two branches:
 * one locks the capture settings and leaves the stop controls to the flags, the other gives each
 * control back according to its own capability flag. The idle branch first rebuilds the
 * isControlled and isControlling marks on the devices, because several buttons depend on them.
 * Nothing is remembered here between calls, so a changed flag shows only after the next update.
 */
#include "panels/imager/ControlStates.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/ImagerAgentController.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include <cmath>
#include <initializer_list>

namespace contract = velnor::contract;

namespace {

// Null entries are skipped, so callers can list controls that the panel does not have at the
// moment.
void enable(std::initializer_list<QWidget *> widgets, bool enabled)
{
    for (QWidget *widget : widgets)
        if (widget)
            widget->setEnabled(enabled);
}

void switchOff(std::initializer_list<QAbstractButton *> buttons)
{
    for (QAbstractButton *button : buttons)
        if (button)
            button->setChecked(false);
}

// A preview exposes for the time in the exposure field: before the agent's batch values fill it,
// or once a person has emptied it, there is no time to expose for.
bool exposureTimeGiven(const QComboBox *exposure)
{
    // Without an exposure field there is nothing to judge by, so the preview is not held back.
    if (!exposure)
        return true;
    bool ok = false;
    // The conversion uses the C locale: "1.5" is a time, while "1,5" and an empty field are not.
    const double seconds = exposure->currentText().trimmed().toDouble(&ok);
    return ok && std::isfinite(seconds);
}

} // namespace

ControlStates::ControlStates(ImagerAgentController &panel)
    : p(panel)
{}

bool ControlStates::busy() const
{
    // An agent that cannot expose counts as busy, so its capture settings are locked even though
    // nothing runs.
    return p.captureInProgress || p.repeatCapture || p.processInProgress || !p.enableExposureControls;
}

void ControlStates::updatePreviewControls()
{
    // While busy the two buttons stay as updateControls left them; otherwise typing in the
    // exposure field during a capture would enable them again.
    if (!busy())
        enable({p.getExposurePreviewButton, p.startExposurePreviewButton}, exposureTimeGiven(p.exposureCombo));
}

void ControlStates::updateControls()
{
    const bool exposing = p.enableExposureControls;
    if (busy()) {
        enable({p.getExposurePreviewButton,
                p.startExposurePreviewButton,
                p.setFrameButton,
                p.recordExposureBatchButton,
                p.startSequenceButton,
                p.startStreamingPreviewButton,
                p.recordStreamingBatchButton,
                p.downloadButton,
                p.frameTypePopUp,
                p.modePopUp,
                p.gainSlider,
                p.gainStepper,
                p.offsetSlider,
                p.offsetStepper,
                p.gammaSlider,
                p.gammaStepper,
                p.programPopUp,
                p.compressionPopUp,
                p.captureModePopUp,
                p.isoPopUp,
                p.aperturePopUp,
                p.shutterPopUp,
                p.exposureCompensationPopUp,
                p.whiteBalancePopUp,
                p.exposureCombo,
                p.delayCombo,
                p.countCombo,
                p.imagePrefixField,
                p.syncButton},
               false);
        // In the busy branch exposing can still be false, and then there is nothing to stop, so
        // the stop buttons are off as well.
        enable({p.stopPreviewButton, p.stopExposureButton}, exposing);
        enable({p.pauseResumeButton}, exposing && p.processInProgress);
        enable({p.setZoomButton}, exposing && p.enableStreaming && p.enableZoom);
        enable({p.stopStreamingButton}, exposing && p.enableStreaming);
    } else {
        // Who drives whom: an imager agent whose related list has another imager agent on drives it.
        if (VELNOR *velnor = p.velnor()) {
            // All marks are cleared in a pass of their own. If agent A drives B and clearing
            // shared the loop below, B's turn could come after A's and wipe the mark A had just
            // set.
            for (const std::shared_ptr<Device> &device : std::as_const(velnor->devices))
                device->isControlled = device->isControlling = false;
            for (const std::shared_ptr<Device> &device : std::as_const(velnor->devices)) {
                if (!device->name.startsWith(QLatin1String("Imager Agent")))
                    continue;
                // An agent without this list drives nobody, but it can still be marked as driven
                // by another.
                const std::shared_ptr<Property> related =
                        device->properties.value(QLatin1String(contract::kRelatedAgentList));
                if (!related)
                    continue;
                for (const QString &name : related->itemNames) {
                    const std::shared_ptr<SwitchItem> item = related->item<SwitchItem>(name);
                    if (!item || !item->value() || !name.startsWith(QLatin1String("Imager Agent")))
                        continue;
                    device->isControlling = true;
                    // The named agent may not be among the known devices; the driver still counts
                    // as controlling.
                    if (const std::shared_ptr<Device> driven = velnor->devices.value(name))
                        driven->isControlled = true;
                }
            }
        }
        const std::shared_ptr<Device> &agent = p.agent;
        // Free means neither driving nor driven. A driving agent may still record an exposure
        // batch below, but not start a sequence or a streaming batch. Without an agent this is
        // false.
        const bool free = agent && !agent->isControlled && !agent->isControlling;
        enable({p.getExposurePreviewButton, p.startExposurePreviewButton}, exposureTimeGiven(p.exposureCombo));
        enable({p.setFrameButton}, true);
        enable({p.stopPreviewButton, p.stopExposureButton, p.setZoomButton, p.stopStreamingButton}, false);
        enable({p.recordExposureBatchButton}, agent && !agent->isControlled);
        enable({p.startSequenceButton, p.pauseResumeButton}, free);
        enable({p.startStreamingPreviewButton}, p.enableStreaming);
        enable({p.recordStreamingBatchButton}, p.enableStreaming && free);
        switchOff({p.getExposurePreviewButton, p.startExposurePreviewButton, p.recordExposureBatchButton,
                   p.startSequenceButton, p.pauseResumeButton, p.startStreamingPreviewButton, p.setZoomButton,
                   p.recordStreamingBatchButton});
        enable({p.frameTypePopUp}, p.enableFrameType);
        enable({p.modePopUp}, p.enableMode);
        enable({p.gainSlider, p.gainStepper}, p.enableGain);
        enable({p.offsetSlider, p.offsetStepper}, p.enableOffset);
        enable({p.gammaSlider, p.gammaStepper}, p.enableGamma);
        enable({p.programPopUp}, p.enableProgramm);
        enable({p.compressionPopUp}, p.enableCompression);
        enable({p.captureModePopUp}, p.enableCaptureMode);
        enable({p.isoPopUp}, p.enableISO);
        enable({p.aperturePopUp}, p.enableAperture);
        enable({p.shutterPopUp}, p.enableShutter);
        enable({p.exposureCompensationPopUp}, p.enableExposureCompensation);
        enable({p.whiteBalancePopUp}, p.enableWhiteBalance);
        // The exposure time needs both the batch values and a bulb exposure; delay, count and
        // prefix need only the batch values.
        enable({p.exposureCombo}, p.enableBatch && p.isBulbExposure());
        enable({p.delayCombo, p.countCombo, p.imagePrefixField}, p.enableBatch);
        enable({p.ditheringButton}, p.enableDithering);

        const std::shared_ptr<Property> files = p.agentProperty(QLatin1String(contract::kImagerDownloadFiles));
        // Download needs an agent with "@" in its name and a list of at least two items; a list
        // with a single item leaves the button off.
        enable({p.downloadButton}, agent && agent->name.contains(QLatin1Char('@')) && files &&
                                           files->itemNames.size() > 1 && !p.downloading);
        enable({p.syncButton}, agent && !agent->isControlled && !p.relatedImagerAgents.isEmpty());
        // The button's checked state follows the marks worked out above, not the last click.
        if (p.syncButton)
            p.syncButton->setChecked(agent && agent->isControlling);
    }

    // busy() would not do here: it is also true when the agent merely cannot expose, and the rate
    // must fall back to 0.0 then too.
    if (!p.processInProgress && !p.captureInProgress && !p.repeatCapture && p.fpsField)
        p.fpsField->setText(QStringLiteral("0.0"));
    enable({p.setupButton}, p.agent != nullptr);
    if (p.sequenceTableView)
        p.sequenceTableView->viewport()->update();
    p.showFocuserState();
    p.updateFocuserControls();
    updateWheelControls();
}

void ControlStates::updateWheelControls()
{
    if (p.sequenceTableView)
        p.sequenceTableView->viewport()->update();
    if (p.filterPopUp)
        p.filterPopUp->setEnabled(p.enableWheelControls && !p.processInProgress);
}

void ControlStates::refreshAgentProperties()
{
    p.binding().replay([this](const std::shared_ptr<Property> &property) { p.propertyChanged(property); });
}

int ControlStates::numberOfRows(const QObject *tableView) const
{
    // The null test matters because a table that does not exist also gives a null pointer, and a
    // null argument would match it.
    if (tableView && tableView == p.sequenceTableView.data())
        return static_cast<int>(p.sequence.size());
    if (tableView && tableView == p.relatedImagerAgentsTableView.data())
        return static_cast<int>(p.relatedImagerAgents.size());
    return 0;
}

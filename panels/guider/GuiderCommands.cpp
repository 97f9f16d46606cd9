/*
 * Turns the guider panel's buttons and menus into property writes on the bound agent, and into
 * changes of the panel's graphs and tool panels. It keeps no state of its own: the agent, the
 * frame geometry, the control flags and the widgets are all reached through the panel reference. A
 * process command looks up the property it needs, gives up quietly if that is missing, writes
 * settings and the guide star, and writes the start switch last. Changing the agent runs through
 * unbind and bind, where the old state must be cleared before the new agent's properties are
 * replayed. Coordinates taken from the image are turned upside down on their way to the agent.
 */
#include "panels/guider/GuiderCommands.h"
#include "panels/guider/GuiderMoveButtonWindow.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderSettings.h"
#include "panels/guider/GuiderUpdates.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/HideOnDeactivate.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

namespace contract = velnor::contract;

namespace {

const QString commandsExposure = QStringLiteral("CCD_EXPOSURE");
const QString commandsFrame = QStringLiteral("CCD_FRAME");
const QString commandsStartProcess = QLatin1String(contract::kStartProcess);
const QString commandsSettings = QLatin1String(contract::kGuiderSettings);
const QString commandsSelection = QLatin1String(contract::kGuiderSelection);
const QString commandsDetectionMode = QLatin1String(contract::kGuiderDetectionMode);

// Accepts a null button, so callers can pass a widget that the window does not have. In Qt,
// setChecked emits toggled when the state changes but not clicked, so a handler connected to
// clicked does not run from here.
void commandsSetChecked(QAbstractButton *button, bool on)
{
    if (button)
        button->setChecked(on);
}

// Accepts null like commandsSetChecked, which lets bind run through its long list of widgets
// without testing each one. It only disables; enabling is left to the code that handles the
// agent's properties.
void commandsDisable(QWidget *widget)
{
    if (widget)
        widget->setEnabled(false);
}

} // namespace

// Only the reference is stored and nothing is called through it, because the panel may still be
// under construction here. The panel owns this object through a unique_ptr, which keeps the
// reference valid while the panel lives.
GuiderCommands::GuiderCommands(GuiderAgentController &panel)
    : p(panel)
{}

// --- process commands ----------------------------------------------------------------------------------

void GuiderCommands::preview1()
{
    // The duration comes from the combo box's current text, so a typed value counts as much as one
    // picked from the list. Writing EXPOSURE is itself the request for one exposure; no process
    // switch is involved.
    const std::shared_ptr<Property> exposure = p.agentProperty(commandsExposure);
    if (!exposure || !p.velnor() || !p.exposureCombo)
        return;
    // A text that holds no number starts no exposure: the camera would be told a duration the
    // user never gave.
    if (const std::optional<double> seconds = GuiderWindow::typedNumber(p.exposureCombo->currentText()))
        p.velnor()->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), *seconds}});
}

// Writes the subframe first and exposes afterwards, so that the exposure is requested with the new
// frame already sent. If the exposure text holds no number, the frame is still changed but
// preview1 takes no picture.
void GuiderCommands::frame()
{
    const std::shared_ptr<Property> frameProperty = p.agentProperty(commandsFrame);
    if (!frameProperty || !p.velnor())
        return;
    ClickableView *canvas = p.imageController ? p.imageController->clickableView() : nullptr;
    // The whole sensor is the default. With no rectangle drawn, or no viewer at all, a 1280 by 960
    // sensor gets the frame 0, 0, 1280, 960, which is how an earlier subframe is undone.
    SensorFrame frame{0, 0, p.ccdWidth, p.ccdHeight};
    if (canvas && canvas->frameMarker) {
        // The marker is given in pixels of the shown image, so the conversion needs the binning
        // and also the current frame's origin and height: a rectangle drawn on a subframe is
        // relative to that subframe, not to the sensor.
        const std::optional<SensorFrame> marked = sensorFrameOfMarker(
                *canvas->frameMarker, p.horizontalBin, p.verticalBin, p.frameLeft, p.frameTop, p.frameHeight);
        // A rectangle whose sensor coordinates have no 64-bit value is not written, and nothing
        // is exposed: the user sees the rectangle still drawn.
        if (!marked)
            return;
        frame = *marked;
    }
    p.velnor()->changeNumbers(frameProperty, sensorFrameValues(frame));
    // The markers were drawn on the old frame. The selected star goes with its marker: kept, it
    // would be handed to the agent later at a place of the old frame that is no longer shown.
    if (p.imageController)
        p.imageController->clearSelection();
    if (canvas)
        canvas->update();
    preview1();
}

// Sends the star before the switch, so the loop is started with it. Unlike sendSelection, this
// ignores the detection mode, and without a selected star it leaves the agent's selection as it is
// instead of writing zeros. For the row flip, a star at y 300 in an image 1000 pixels high goes
// out as Y 700.
void GuiderCommands::preview()
{
    const std::shared_ptr<Property> start = p.agentProperty(commandsStartProcess);
    if (!start || !p.velnor())
        return;
    // Addressed by name: an agent that defines its selection only later still gets the star.
    if (const std::optional<QPointF> star = p.imageController ? p.imageController->selectedStar() : std::nullopt)
        p.velnor()->changeNumbersByName(
                p.agent->name, commandsSelection,
                {{QStringLiteral("X"), star->x()},
                 {QStringLiteral("Y"), p.shownImageHeight() - star->y()},
                 {QStringLiteral("RADIUS"), defaults().doubleDefault(QStringLiteral("detectionRadius"), 8)}});
    p.velnor()->changeSwitch(start, QStringLiteral("PREVIEW"), true);
    p.updateControls();
}

// Acts only while one of the two selection modes is on; in another mode nothing is written and the
// agent keeps its values. Three cases follow: several stars clear the positions, one marked star
// is sent, and no marked star sends zeros. Callers run this before they write the start switch.
void GuiderCommands::sendSelection()
{
    const std::shared_ptr<Property> mode = p.agentProperty(commandsDetectionMode);
    const std::shared_ptr<Property> selection = p.agentProperty(commandsSelection);
    if (!mode || !selection || !p.velnor())
        return;
    for (const QString &modeItem : {QStringLiteral("SELECTION"), QStringLiteral("WEIGHTED_SELECTION")}) {
        const std::shared_ptr<SwitchItem> on = mode->item<SwitchItem>(modeItem);
        if (!on || !on->value())
            continue;
        // The count is the agent's own value, not the state of the multi-star button. An agent
        // without a COUNT item is treated as having a single star.
        const std::shared_ptr<NumberItem> count = selection->item<NumberItem>(QStringLiteral("COUNT"));
        if (count && count->value() > 1) {
            // Multi-star: every position is cleared, the agent picks the stars itself. The names
            // stop at the most a selection has.
            const double stars = std::min<double>(std::trunc(count->value()), GuiderAgentController::maxStars);
            // The first star's items carry no number, so the numbered names begin at 2. COUNT 3
            // gives X, Y, X_2, Y_2, X_3 and Y_3; COUNT 2.7 is cut to 2 and gives four zeros; COUNT
            // 25 is held at 10 and gives twenty.
            QList<QPair<QString, double>> zeros{{QStringLiteral("X"), 0}, {QStringLiteral("Y"), 0}};
            for (int k = 2; k <= stars; ++k) {
                zeros.append({QStringLiteral("X_%1").arg(k), 0});
                zeros.append({QStringLiteral("Y_%1").arg(k), 0});
            }
            p.velnor()->changeNumbers(selection, zeros);
        } else if (const std::optional<QPointF> star =
                           p.imageController ? p.imageController->selectedStar() : std::nullopt) {
            // Y is flipped against the height of the image shown now, so the star must have been
            // picked on that image. RADIUS goes along only with a real star; the zero writes leave
            // it untouched.
            p.velnor()->changeNumbers(selection, {{QStringLiteral("X"), star->x()},
                                                  {QStringLiteral("Y"), p.shownImageHeight() - star->y()},
                                                  {QStringLiteral("RADIUS"),
                                                   defaults().doubleDefault(QStringLiteral("detectionRadius"), 8)}});
        } else {
            // Zeros stand for no star. Without this write, a position sent for an earlier run
            // would stay in the agent's selection after the user removed the marker.
            p.velnor()->changeNumbers(selection, {{QStringLiteral("X"), 0}, {QStringLiteral("Y"), 0}});
        }
    }
}

// Writes the limits, then the star selection, then the start switch; the switch must stay last so
// that the run is started with the new values. An agent without the settings property is still
// calibrated, while one without the start property gets the settings and nothing more.
void GuiderCommands::calibrate()
{
    if (!p.agent || !p.velnor())
        return;
    if (const std::shared_ptr<Property> settings = p.agentProperty(commandsSettings)) {
        QList<QPair<QString, double>> values;
        // A step field that holds no number leaves the agent's step as it is.
        if (const std::optional<double> step =
                    p.calibrationStepField ? GuiderWindow::typedNumber(p.calibrationStepField->text()) : std::nullopt)
            values.append({QStringLiteral("STEP0"), *step});
        // These four limits come from the preferences, with the fallbacks given here, and are sent
        // on every calibration, so a preference changed since the last run takes effect now. STEP0
        // is the only optional entry of the list.
        values.append(
                {{QStringLiteral("MAX_BL_STEPS"),
                  defaults().doubleDefault(QStringLiteral("maxClearBacklashSteps"), 10)},
                 {QStringLiteral("MIN_BL_DRIFT"), defaults().doubleDefault(QStringLiteral("minClearBacklashDrift"), 3)},
                 {QStringLiteral("MAX_CALIBRATION_STEPS"),
                  defaults().doubleDefault(QStringLiteral("maxCalibrationSteps"), 20)},
                 {QStringLiteral("MIN_CALIBRATION_DRIFT"),
                  defaults().doubleDefault(QStringLiteral("minCalibrationDrift"), 5)}});
        p.velnor()->changeNumbers(settings, values);
    }
    const std::shared_ptr<Property> start = p.agentProperty(commandsStartProcess);
    if (!start)
        return;
    sendSelection();
    // The combined item is chosen when the agent offers it, so guiding follows the calibration
    // without a second command. Otherwise plain CALIBRATION is started and the user has to start
    // guiding.
    p.velnor()->changeSwitch(start,
                             start->itemNames.contains(QStringLiteral("CALIBRATION_AND_GUIDING"))
                                     ? QStringLiteral("CALIBRATION_AND_GUIDING")
                                     : QStringLiteral("CALIBRATION"),
                             true);
    p.updateControls();
}

// Follows the same order as calibrate: setting, star selection, start switch. Only the settling
// limit is written here; the other guiding parameters are sent when their own controls change.
void GuiderCommands::guide()
{
    if (!p.agent || !p.velnor())
        return;
    if (const std::shared_ptr<Property> settings = p.agentProperty(commandsSettings))
        p.velnor()->changeNumbers(settings, {{QStringLiteral("DITHERING_LIMIT"),
                                              defaults().doubleDefault(QStringLiteral("settlingLimit"), 5)}});
    const std::shared_ptr<Property> start = p.agentProperty(commandsStartProcess);
    if (!start)
        return;
    sendSelection();
    p.velnor()->changeSwitch(start, QStringLiteral("GUIDING"), true);
    p.updateControls();
}

// Requests both aborts without looking at processInProgress, so it works for a single exposure as
// well as for a running process, even if the panel has not yet heard that one began.
void GuiderCommands::abort()
{
    if (!p.agent || !p.velnor())
        return;
    p.velnor()->changeSwitch(p.agentProperty(QStringLiteral("CCD_ABORT_EXPOSURE")), QStringLiteral("ABORT_EXPOSURE"),
                             true);
    p.velnor()->changeSwitch(p.agentProperty(QLatin1String(contract::kAbortProcess)),
                             QLatin1String(contract::kAbortItem), true);
}

// --- choice and display commands ---------------------------------------------------------------------

void GuiderCommands::unbind(const std::shared_ptr<Device> &old)
{
    // The agent is addressed by the name of the device passed in, not through p.agent, so the
    // result does not depend on when the panel's agent is replaced. Images are switched off for
    // CCD_IMAGE alone.
    if (p.velnor())
        p.velnor()->enableBLOBByName(old->name, QStringLiteral("CCD_IMAGE"), false);
}

// Rebinds in a fixed order: stop what still acts on the old agent, swap the pointer, ask for
// images, empty the controls, then replay the new properties. A null choice takes the same path
// and ends with an empty, disabled panel.
void GuiderCommands::bind(const std::shared_ptr<Device> &chosen)
{
    VELNOR *velnor = p.velnor();

    // Nothing of the old binding goes on: a held move key no longer moves the mount, the running
    // layout goes (the new agent reports its own process), and an open record ends with the
    // agent whose samples it holds.
    p.manualPulses().stopAll();
    p.processInProgress = false;
    // Must come before p.agent is replaced, as must stopAll above: both finish work that belongs
    // to the old agent.
    p.closeRecord();

    p.agent = chosen;
    // Runs after the swap and before the replay, so that whatever the updates unit remembers of
    // the old binding is gone when the first property of the new agent arrives.
    p.updates().resetBinding();
    // The new one's frames are asked for now, before it defines its image with its camera: the first frame may
    // follow that definition before this panel has been told of it.
    if (p.agent && velnor)
        velnor->enableBLOBByName(p.agent->name, QStringLiteral("CCD_IMAGE"), true);

    // The old agent's controls are emptied and disabled; the reload below fills them again.
    if (p.cameraPopUp) {
        p.cameraPopUp->clear();
        p.cameraPopUp->setEnabled(false);
    }
    if (p.modePopUp)
        p.modePopUp->clear();
    // The frame and guide flags too: an agent without a frame or a guide port would otherwise
    // inherit the old agent's buttons (the reload sets them again for what the agent has).
    p.enableCameraControls = p.enableMode = p.enableGain = p.enableOffset = p.enableGamma = false;
    // All flags have to be false before updateControls is called, since it decides the enabled
    // states from them. Called earlier, it would leave the old agent's buttons usable until a
    // property of the new one arrived.
    p.enableFrame = p.enableGuideControls = false;
    p.updateControls();
    if (p.guiderPopUp) {
        p.guiderPopUp->clear();
        p.guiderPopUp->setEnabled(false);
    }
    // These widgets are disabled but keep their last values on show; only the pop-ups are emptied.
    // A control whose property the new agent lacks simply stays disabled after the replay. When a
    // settings control is added to the panel, it belongs in this list too.
    for (QWidget *control : std::initializer_list<QWidget *>{p.guidingRateSlider,
                                                             p.guidingRateStepper,
                                                             p.guidingDecRateSlider,
                                                             p.guidingDecRateStepper,
                                                             p.exposureCombo,
                                                             p.calibrationStepField,
                                                             p.angleField,
                                                             p.decBacklashField,
                                                             p.raSpeedField,
                                                             p.decSpeedField,
                                                             p.raAggressivitySlider,
                                                             p.raAggressivityStepper,
                                                             p.decAggressivitySlider,
                                                             p.decAggressivityStepper,
                                                             p.minErrorSlider,
                                                             p.minErrorStepper,
                                                             p.raIntegralGainSlider,
                                                             p.raIntegralGainStepper,
                                                             p.decIntegralGainSlider,
                                                             p.decIntegralGainStepper,
                                                             p.maxPulseSlider,
                                                             p.maxPulseStepper,
                                                             p.stackingSlider,
                                                             p.stackingStepper,
                                                             p.compensateBacklashButton})
        commandsDisable(control);
    // The check marks show a process of the old agent. They are cleared here because an agent with
    // no process running might otherwise keep a button pressed.
    for (QAbstractButton *button :
         {p.getExposurePreviewButton.data(), p.setFrameButton.data(), p.startExposurePreviewButton.data(),
          p.calibrateButton.data(), p.guideButton.data()})
        commandsSetChecked(button, false);
    for (QWidget *control : std::initializer_list<QWidget *>{p.stopButton, p.detectionModePopUp, p.correctionModePopUp,
                                                             p.autoSubframeButton, p.multistarButton})
        commandsDisable(control);
    if (p.imageController)
        if (ClickableView *canvas = p.imageController->clickableView()) {
            // The tracking markers were placed from the old agent's star positions, so they go
            // before the new agent reports its own. The canvas is repainted at once, as no new
            // frame may follow for a while.
            canvas->trackingMarker.reset();
            canvas->additionalTrackingMarkers.clear();
            canvas->update();
        }

    // Has to be the last step: it fills pop-ups and enables controls, and any clearing done after
    // it would wipe out what the new agent has just supplied.
    p.reloadAgentProperties();
}

// Writes only the number of stars, not their positions. A count above 1 later sends sendSelection
// down its clearing branch: with the button checked and the fallback of 3, the next calibration
// zeroes three positions. Unchecked, COUNT is 1 and the user's marked star is used again.
void GuiderCommands::multistar()
{
    const std::shared_ptr<Property> selection = p.agentProperty(commandsSelection);
    if (!selection || !p.velnor())
        return;
    const bool on = p.multistarButton && p.multistarButton->isChecked();
    p.velnor()->changeNumbers(selection, {{QStringLiteral("COUNT"),
                                           on ? defaults().doubleDefault(QStringLiteral("starCount"), 3) : 1.0}});
}

// The button is a plain on or off, while SUBFRAME is a number: off writes 0 and on writes the
// preference, or 2 when none is set.
void GuiderCommands::autoSubframe()
{
    const std::shared_ptr<Property> selection = p.agentProperty(commandsSelection);
    if (!selection || !p.velnor())
        return;
    const bool on = p.autoSubframeButton && p.autoSubframeButton->isChecked();
    p.velnor()->changeNumbers(selection, {{QStringLiteral("SUBFRAME"),
                                           on ? defaults().doubleDefault(QStringLiteral("autoSubframe"), 2) : 0.0}});
}

// Sets all three buttons from the one number, so they act as a group in which at most one is
// checked, whatever the user clicked. The buttons are updated even when there is no graph view.
void GuiderCommands::graphMode(int mode)
{
    commandsSetChecked(p.xyGraphModeButton, mode == 0);
    commandsSetChecked(p.eqGraphModeButton, mode == 1);
    commandsSetChecked(p.corrGraphModeButton, mode == 2);
    if (!p.graphView)
        return;
    p.graphView->mode = mode;
    p.graphView->update();
    static const char *const tips[] = {"Drift X/Y", "Drift RA/Dec", "Corrections RA/Dec"};
    // The range check protects the array index. A mode of 3 would still be stored in the graph,
    // with no button checked and the previous tool tip kept.
    if (mode >= 0 && mode <= 2)
        p.graphView->setToolTip(QString::fromLatin1(tips[mode]));
}

// Applies to the main graph only; the separate drift and correction graphs keep their own type.
// Storing the choice for the next run is not done here.
void GuiderCommands::graphType(int type)
{
    commandsSetChecked(p.radialGraphTypeButton, type == 0);
    commandsSetChecked(p.linearGraphTypeButton, type == 1);
    if (!p.graphView)
        return;
    p.graphView->type = type;
    p.graphView->update();
}

// Clears the main graph and the three separate ones together, so that they all start again from
// the same sample. Views that do not exist are skipped.
void GuiderCommands::graphReset()
{
    for (GraphView *graph :
         {p.graphView.data(), p.xyDriftGraphView.data(), p.eqDriftGraphView.data(), p.corrGraphView.data()})
        if (graph)
            graph->resetGraph();
}

// Sets how many samples the four graphs show, keeping them on the same span. Both ends of the
// range count: 25 and 400 are taken, while 24 or 401 is ignored and leaves the graphs as they
// were.
void GuiderCommands::graphZoom()
{
    if (!p.graphZoom)
        return;
    const int samples = p.graphZoom->value();
    if (samples < 25 || samples > 400)
        return;
    for (GraphView *graph :
         {p.graphView.data(), p.xyDriftGraphView.data(), p.eqDriftGraphView.data(), p.corrGraphView.data()})
        if (graph)
            graph->show = samples;
}

void GuiderCommands::graphsPanel()
{
    // showPanel applies "hidePanels" (default on) before it brings the panel to the front.
    if (p.graphsPanel)
        showPanel(p.graphsPanel);
}

// Goes through showPanel like graphsPanel, so the "hidePanels" preference governs this panel as
// well.
void GuiderCommands::manualControlPanel()
{
    if (p.manualControlPanel)
        showPanel(p.manualControlPanel);
}

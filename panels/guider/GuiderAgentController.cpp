/*
 * Runs the guider panel: it turns control events into property changes for the bound guider agent,
 * and turns the agent's property events into panel state. User actions pass from the connections
 * made at construction through thin action methods to the command and settings helpers, which
 * share this object's outlets and flags. Incoming properties go first to the binding, then to the
 * updates helper, and to the settings helper only if the updates helper declines them. The class
 * also owns the guiding record's open and close cycle, the manual guide pulses, and the
 * translation of clicks on the guider image into star positions. The window has to be built before
 * anything is wired, because null outlets are skipped silently.
 */
#include "panels/guider/GuiderAgentController.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderCommands.h"
#include "panels/guider/GuiderMoveButton.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "panels/guider/GuiderSettings.h"
#include "panels/guider/GuiderUpdates.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/AgentBinding.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"
#include "ui/Sheets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <cmath>

namespace contract = velnor::contract;

namespace {

// The guide pulses of the manual-control panel go to the bound agent's guide-port properties.
class AgentPulsePort : public ManualPulses::Port
{
public:
    // Holds a reference, not a copy of the agent, so each call looks the property up on whatever
    // agent is bound at that moment.
    explicit AgentPulsePort(GuiderAgentController &panel)
        : p(panel)
    {}

    // Reports whether the bound agent offers the property now; the answer can change when another
    // agent is bound or the property is deleted.
    bool hasProperty(const char *property) const override
    {
        return p.agentProperty(QLatin1String(property)) != nullptr;
    }

    void sendPulse(const char *property, const ManualPulses::PulseItem &first,
                   const ManualPulses::PulseItem &second) override
    {
        // The property is looked up again here, because it may have gone since hasProperty was
        // asked; without it or without a bus the pulse is dropped. Both items travel in one
        // change, so the two opposite directions of an axis are set together.
        const std::shared_ptr<Property> target = p.agentProperty(QLatin1String(property));
        if (target && p.velnor())
            p.velnor()->changeNumbers(target, {{QLatin1String(first.name), first.milliseconds},
                                               {QLatin1String(second.name), second.milliseconds}});
    }

private:
    GuiderAgentController &p;
};

// Recolours one label by changing a copy of its palette, so its other palette colours stay as they
// were. A null label is accepted, since an outlet may be absent.
void setTextColor(QLabel *field, const QColor &color)
{
    if (!field)
        return;
    QPalette palette = field->palette();
    palette.setColor(QPalette::WindowText, color);
    field->setPalette(palette);
}

} // namespace

const QString GuiderAgentController::localServerTitle = AgentBinding::localServerTitle();
// Compared with the driver's name in driverAdded, to decide which driver this panel loads.
const QString GuiderAgentController::agentModule = QStringLiteral("velnor_agent_guider");
// Handed to the binding as the device name this panel can bind on its own.
const QString GuiderAgentController::localAgent = QStringLiteral("Guider Agent");
// Settings key for the main graph's type: written by the two graph type actions, read back in
// awakeFromNib, where 1 is linear and other values are radial.
const QString GuiderAgentController::graphTypeKey = QStringLiteral("guiderGraphType");

// Hook handed on with each sheet the panel opens; it is empty until someone assigns it.
std::function<void(QDialog *)> GuiderAgentController::dialogShown;

// The record and the binding are given lambdas that capture this and look up their target when
// called, not when built. A clock assigned later is therefore also used by the record, and unbind
// and bind reach m_commands at the time of the change.
GuiderAgentController::GuiderAgentController(QObject *parent)
    : VELNORController(parent)
    , clock([] { return QDateTime::currentDateTime(); })
    , m_updates(std::make_unique<GuiderUpdates>(*this))
    , m_settings(std::make_unique<GuiderSettings>(*this))
    , m_commands(std::make_unique<GuiderCommands>(*this))
    , m_pulses(std::make_unique<ManualPulses>())
    , m_pulsePort(std::make_unique<AgentPulsePort>(*this))
    , m_record(std::make_unique<GuidingRecord>(QLocale(), [this] { return clock(); }))
    , m_binding(*this, {localAgent}, agent,
                {[this](const std::shared_ptr<Device> &old) { m_commands->unbind(old); },
                 [this](const std::shared_ptr<Device> &chosen) { m_commands->bind(chosen); },
                 {}})
{
    // The window comes first because the lines below work on its outlets. The binding needs
    // agentPopUp, and connectActions passes over null outlets without a word, so wiring earlier
    // would leave controls that do nothing. The port is set before the move buttons are joined to
    // the pulses.
    m_window = new GuiderWindow(*this, this);
    m_binding.attach(agentPopUp);
    m_pulses->setPort(m_pulsePort.get());
    connectActions();
    awakeFromNib();
}

// The record is closed first, then pulses are stopped while the port is still in place, and only
// then is the port detached, because it refers to this object. Detaching first would leave stopAll
// without a way to the agent.
GuiderAgentController::~GuiderAgentController()
{
    closeRecord();
    m_pulses->stopAll();
    m_pulses->setPort(nullptr);
}

// Becoming the canvas's delegate is what brings clicks, drags and pointer moves on the guider
// image to the methods near the end. A null controller is accepted, and those methods test for it.
void GuiderAgentController::setImageController(ImageController *controller)
{
    imageController = controller;
    if (controller)
        if (ClickableView *canvas = controller->clickableView())
            canvas->delegate = this;
}

// --- wiring --------------------------------------------------------------------------------------------

void GuiderAgentController::connectActions()
{
    using Action = void (GuiderAgentController::*)(QObject *);
    // QComboBox::activated is emitted for a user's choice but not when code changes the index, so
    // refilling a pop-up from the bus does not send the value back. The pop-up passes itself as
    // the sender.
    const auto onActivated = [this](QComboBox *popUp, Action action) {
        if (popUp)
            connect(popUp, &QComboBox::activated, this, [this, popUp, action] { (this->*action)(popUp); });
    };
    onActivated(agentPopUp, &GuiderAgentController::agentAction);
    onActivated(cameraPopUp, &GuiderAgentController::cameraAction);
    onActivated(guiderPopUp, &GuiderAgentController::guiderAction);
    onActivated(modePopUp, &GuiderAgentController::modeAction);
    onActivated(detectionModePopUp, &GuiderAgentController::detectionModeAction);
    onActivated(correctionModePopUp, &GuiderAgentController::correctionModeAction);

    // Triples: the slider (once per drag, see Slider), the stepper and the typed field.
    const auto onTriple = [this](Slider *slider, DoubleStepper *stepper, QLineEdit *field, Action action) {
        // Each of the three controls passes itself to the same action, so the settings helper can
        // read the value from the one that was used.
        if (slider)
            connect(slider, &Slider::action, this, [this, slider, action] { (this->*action)(slider); });
        if (stepper)
            connect(stepper, &DoubleStepper::action, this, [this, stepper, action] { (this->*action)(stepper); });
        if (field)
            connect(field, &QLineEdit::editingFinished, this, [this, field, action] {
                // editingFinished comes on Return and again when focus leaves, changed or not.
                // setText clears the modified flag, so text filled in by code is not sent; only
                // typed text passes this test.
                if (field->isModified()) {
                    // Cleared before the action runs, so that a focus change caused by the action,
                    // or one after Return, does not send the same value twice.
                    field->setModified(false);
                    (this->*action)(field);
                }
            });
    };
    onTriple(offsetSlider, offsetStepper, offsetField, &GuiderAgentController::offsetAction);
    onTriple(gainSlider, gainStepper, gainField, &GuiderAgentController::gainAction);
    onTriple(gammaSlider, gammaStepper, gammaField, &GuiderAgentController::gammaAction);
    onTriple(guidingRateSlider, guidingRateStepper, guidingRateField, &GuiderAgentController::guidingRateAction);
    onTriple(guidingDecRateSlider, guidingDecRateStepper, guidingDecRateField,
             &GuiderAgentController::guidingDecRateAction);
    onTriple(raAggressivitySlider, raAggressivityStepper, raAggressivityField,
             &GuiderAgentController::raAggressivityAction);
    onTriple(decAggressivitySlider, decAggressivityStepper, decAggressivityField,
             &GuiderAgentController::decAggressivityAction);
    onTriple(minErrorSlider, minErrorStepper, minErrorField, &GuiderAgentController::minErrorAction);
    onTriple(maxPulseSlider, maxPulseStepper, maxPulseField, &GuiderAgentController::maxPulseAction);
    onTriple(stackingSlider, stackingStepper, stackingField, &GuiderAgentController::stackingAction);
    onTriple(raIntegralGainSlider, raIntegralGainStepper, raIntegralGainField,
             &GuiderAgentController::raIntegraGainAction);
    onTriple(decIntegralGainSlider, decIntegralGainStepper, decIntegralGainField,
             &GuiderAgentController::decIntegralGainAction);

    // Fields: a typed value is sent when the editing ends with a change.
    const auto onField = [this](QLineEdit *field, Action action) {
        // Same modified test as for the triples: tabbing through a field without typing sends
        // nothing.
        if (field)
            connect(field, &QLineEdit::editingFinished, this, [this, field, action] {
                if (field->isModified()) {
                    field->setModified(false);
                    (this->*action)(field);
                }
            });
    };
    onField(calibrationStepField, &GuiderAgentController::calibrationStepAction);
    onField(angleField, &GuiderAgentController::angleAction);
    onField(decBacklashField, &GuiderAgentController::decBacklashAction);
    onField(raSpeedField, &GuiderAgentController::raSpeedAction);
    onField(decSpeedField, &GuiderAgentController::decSpeedAction);
    // Editable combo boxes: an offered value chosen, or a value typed.
    const auto onCombo = [this, onField](QComboBox *combo, Action action) {
        if (!combo)
            return;
        // Two routes lead to one action: activated for an entry picked from the list, and the
        // inner line edit for typed text. The combo box is the sender in both, never its line
        // edit.
        connect(combo, &QComboBox::activated, this, [this, combo, action] { (this->*action)(combo); });
        if (QLineEdit *edit = combo->lineEdit())
            connect(edit, &QLineEdit::editingFinished, this, [this, combo, edit, action] {
                if (edit->isModified()) {
                    edit->setModified(false);
                    (this->*action)(combo);
                }
            });
        Q_UNUSED(onField);
    };
    onCombo(exposureCombo, &GuiderAgentController::exposureAction);
    onCombo(ditheringAmountCombo, &GuiderAgentController::ditheringAmountAction);
    onCombo(ditheringMinCombo, &GuiderAgentController::ditheringMinAction);
    onCombo(ditheringMaxCombo, &GuiderAgentController::ditheringMaxAction);

    const auto onClick = [this](QAbstractButton *button, Action action) {
        if (button)
            connect(button, &QAbstractButton::clicked, this, [this, button, action] { (this->*action)(button); });
    };
    // Shares its action with decBacklashField, so backlashWrite is handed either a button or a
    // field as the sender.
    onClick(compensateBacklashButton, &GuiderAgentController::decBacklashAction);
    onClick(multistarButton, &GuiderAgentController::multistarAction);
    onClick(autoSubframeButton, &GuiderAgentController::autoSubframeAction);
    onClick(getExposurePreviewButton, &GuiderAgentController::preview1Action);
    onClick(setFrameButton, &GuiderAgentController::frameAction);
    onClick(startExposurePreviewButton, &GuiderAgentController::previewAction);
    onClick(calibrateButton, &GuiderAgentController::calibrateAction);
    onClick(guideButton, &GuiderAgentController::guideAction);
    onClick(stopCaptureButton, &GuiderAgentController::abortAction);
    onClick(xyGraphModeButton, &GuiderAgentController::graphModeXYAction);
    onClick(eqGraphModeButton, &GuiderAgentController::graphModeEQAction);
    onClick(corrGraphModeButton, &GuiderAgentController::graphModeCorrectionAction);
    onClick(radialGraphTypeButton, &GuiderAgentController::graphTypeRadialAction);
    onClick(linearGraphTypeButton, &GuiderAgentController::graphTypeLinearAction);
    onClick(graphResetButton, &GuiderAgentController::graphResetAction);
    onClick(graphsPanelButton, &GuiderAgentController::graphsPanelAction);
    onClick(manualControlPanelButton, &GuiderAgentController::manualControlPanelAction);
    onClick(viewerButton, &GuiderAgentController::viewerAction);
    // Record and stop share one action, which decides by recording() whether to ask for a folder
    // or to close the current record.
    onClick(recordButton, &GuiderAgentController::recordAction);
    onClick(stopButton, &GuiderAgentController::recordAction);
    if (graphZoom)
        connect(graphZoom, &Slider::action, this, [this] { graphZoomAction(graphZoom); });

    // The window's own settings: graphs cleared after a dithering, the length of a manual pulse.
    if (clearGraphsButton) {
        // The stored state is applied before the connection is made, so loading it does not write
        // it straight back to the settings.
        clearGraphsButton->setChecked(defaults().boolDefault(QStringLiteral("clearGraphs"), false));
        connect(clearGraphsButton, &QAbstractButton::toggled, this,
                [](bool on) { defaults().setBool(QStringLiteral("clearGraphs"), on); });
    }
    if (manualControlPulseField) {
        manualControlPulseField->setText(GuiderWindow::numberText(ManualPulses::pulseSecondsFromDefaults()));
        connect(manualControlPulseField, &QLineEdit::editingFinished, this, [this] {
            // Only a number above zero is stored. The field is then refilled from the settings in
            // every case, so text such as "abc" or "-1" gives way to the pulse length in force,
            // and an accepted value appears in the standard format.
            const std::optional<double> seconds = GuiderWindow::typedNumber(manualControlPulseField->text());
            if (seconds && *seconds > 0)
                defaults().setObject(QStringLiteral("manualControlPulse"), *seconds);
            manualControlPulseField->setText(GuiderWindow::numberText(ManualPulses::pulseSecondsFromDefaults()));
        });
    }

    // Manual pulses: the four buttons and the panel's arrow keys; they stop whenever the user can
    // no longer be holding a button (the panel hides or loses focus, the application goes inactive).
    const std::pair<GuiderMoveButton *, ManualPulses::Direction> moves[] = {
            {upButton, ManualPulses::Direction::North},
            {downButton, ManualPulses::Direction::South},
            {leftButton, ManualPulses::Direction::East},
            {rightButton, ManualPulses::Direction::West}};
    // The link is made both ways: the button learns which direction it drives, and the pulses
    // learn which button stands for that direction.
    for (const auto &[button, direction] : moves)
        if (button) {
            button->setManualPulses(m_pulses.get(), direction);
            m_pulses->setButton(direction, button);
        }
    if (manualControlPanel)
        manualControlPanel->setManualPulses(m_pulses.get());
    // The cast yields null under a plain QCoreApplication, which has no application state to
    // follow; the panel then works without this stop.
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // A key or mouse release may never arrive once another application has the focus, so
            // every state but active ends the pulses.
            if (state != Qt::ApplicationActive)
                m_pulses->stopAll();
        });
}

// Runs at construction and again from applyPreferences, so it has to bear repetition. That is why
// connections are made in connectActions, which runs once; made here, they would double with each
// change of preferences and send every action twice.
void GuiderAgentController::awakeFromNib()
{
    // The record's texts follow the locale (GuidingRecord); the separator is kept here as well.
    listSeparator = GuidingRecord::separator(QLocale());
    // The paired readouts: RA blue, Dec red.
    for (QLabel *field : {ditheringOffsetXField.data(), rmseRAField.data(), driftXGraphField.data(),
                          driftRAGraphField.data(), corrRAGraphField.data(), rmseRAGraphField.data()})
        setTextColor(field, systemBlueColor());
    for (QLabel *field : {ditheringOffsetYField.data(), rmseDecField.data(), driftYGraphField.data(),
                          driftDecGraphField.data(), corrDecGraphField.data(), rmseDecGraphField.data()})
        setTextColor(field, systemRedColor());
    if (stopButton)
        stopButton->setEnabled(false);
    // The main graph's type as the user last chose it; anything but linear is the radial plot.
    m_commands->graphType(defaults().integerDefault(graphTypeKey, 0) == 1 ? 1 : 0);
    updateControls();
}

// --- bus delegate ----------------------------------------------------------------------------------------

void GuiderAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    // Only the guider agent's own module is loaded; other drivers that appear are left alone.
    if (driver->name == agentModule)
        driver->load();
}

// Formats a time for the HOST_TIME answer in propertyDefined, by way of the shared bus helper.
QString GuiderAgentController::hostTimeText(const QDateTime &time)
{
    return hostTimeString(time);
}

void GuiderAgentController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // Answered for whichever device defines it, before any question of binding, with the panel's
    // clock as the time. The return keeps it from being treated as an agent's property.
    if (property->name == QLatin1String("HOST_TIME")) {
        if (velnor())
            velnor()->changeTexts(property, {{QStringLiteral("TIME"), hostTimeText(clock())}});
        return;
    }
    // The local agent is bound with the whole binding, as a choice in the pop-up does.
    if (!m_binding.defined(property))
        propertyChanged(property);
}

// Entry point for values, used for live changes, new definitions and the replay in
// reloadAgentProperties. Properties of devices other than the bound agent, or any property while
// no agent is bound, are ignored.
void GuiderAgentController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (!agent || property->device != agent)
        return;
    // Image data is requested as soon as the image property is seen. The blobEnabled test keeps
    // the request from being repeated with each new image, and the property still goes on to the
    // helpers below.
    if (property->name == QLatin1String("CCD_IMAGE") && !property->blobEnabled && velnor())
        velnor()->enableBLOB(property, true);
    // The updates helper has first refusal; the settings helper gets only what it reports as not
    // handled.
    if (!m_updates->changed(property))
        m_settings->changed(property);
}

void GuiderAgentController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    // The order of the test matters: the binding is told of every deletion, also of other devices,
    // and may consume it. Only then is the property checked against the bound agent and passed to
    // the same two helpers, in the same order as for a change.
    if (m_binding.deleted(property) || !agent || property->device != agent)
        return;
    if (!m_updates->deleted(property))
        m_settings->deleted(property);
}

// Applies the stored preferences to the panel and, if an agent is bound, to the agent. Each
// property is looked up separately, so an agent that lacks one of them still receives the other.
void GuiderAgentController::applyPreferences()
{
    awakeFromNib();
    // With the defaults this is 1 * 206 / 0.2 / 1000 = 1.03. Doubling the focal length to 0.4
    // halves it to 0.515.
    scale = defaults().doubleDefault(QStringLiteral("pixelSize"), 1) * 206 /
            defaults().doubleDefault(QStringLiteral("guiderFocalLength"), 0.2) / 1000;
    if (agent && velnor()) {
        if (const std::shared_ptr<Property> selection = agentProperty(QLatin1String(contract::kGuiderSelection)))
            velnor()->changeNumbers(selection, {{QStringLiteral("EDGE_CLIPPING"),
                                                 defaults().doubleDefault(QStringLiteral("edgeClipping"), 8)}});
        // One default focal length everywhere: 0.2 m, as the scale and the preferences use it.
        if (const std::shared_ptr<Property> lens = agentProperty(QStringLiteral("CCD_LENS")))
            velnor()->changeNumbers(
                    lens, {{QStringLiteral("APERTURE"), defaults().doubleDefault("guiderAperture", 0.08) * 100},
                           {QStringLiteral("FOCAL_LENGTH"), defaults().doubleDefault("guiderFocalLength", 0.2) * 100}});
    }
    // The same commands the two buttons run when clicked, called here so that the preferences go
    // through the same path.
    m_commands->multistar();
    m_commands->autoSubframe();
    m_binding.retitle();
}

// --- binding and control states -------------------------------------------------------------------------

void GuiderAgentController::reloadAgentProperties()
{
    // Sends the properties replayed by the binding through propertyChanged, so a reload fills the
    // panel by the same code as live traffic and the two cannot drift apart.
    m_binding.replay([this](const std::shared_ptr<Property> &property) { propertyChanged(property); });
}

// Derives the state of the controls afresh from processInProgress and the enable flags, not from
// their previous state. It can therefore be called after any change of a flag, as often as needed,
// and a caller sets its flags first.
void GuiderAgentController::updateControls()
{
    const bool busy = processInProgress;
    const auto enable = [](QWidget *widget, bool on) {
        if (widget)
            widget->setEnabled(on);
    };
    const auto triple = [&](Slider *slider, DoubleStepper *stepper, bool on) {
        enable(slider, on);
        enable(stepper, on);
    };
    // This branch covers both a running process and a panel without camera controls. The stop
    // button is thus enabled only when both hold: a process runs and enableCameraControls is set.
    // With no camera controls everything here goes off, stop included.
    if (busy || !enableCameraControls) {
        for (QWidget *widget :
             {static_cast<QWidget *>(getExposurePreviewButton.data()),
              static_cast<QWidget *>(startExposurePreviewButton.data()), static_cast<QWidget *>(setFrameButton.data()),
              static_cast<QWidget *>(calibrateButton.data()), static_cast<QWidget *>(guideButton.data()),
              static_cast<QWidget *>(modePopUp.data())})
            enable(widget, false);
        triple(gainSlider, gainStepper, false);
        triple(offsetSlider, offsetStepper, false);
        triple(gammaSlider, gammaStepper, false);
        enable(stopCaptureButton, enableCameraControls);
    } else {
        // Idle with camera controls: the two preview buttons need nothing more, while the others
        // also wait for their own flag. Calibrate and guide share enableGuideControls, which
        // sendGuideStar later relies on through the buttons' state.
        enable(getExposurePreviewButton, true);
        enable(startExposurePreviewButton, true);
        enable(setFrameButton, enableFrame);
        enable(calibrateButton, enableGuideControls);
        enable(guideButton, enableGuideControls);
        if (getExposurePreviewButton)
            getExposurePreviewButton->setChecked(false);
        enable(stopCaptureButton, false);
        enable(modePopUp, enableMode);
        triple(gainSlider, gainStepper, enableGain);
        triple(offsetSlider, offsetStepper, enableOffset);
        triple(gammaSlider, gammaStepper, enableGamma);
    }
    // The frame rate means nothing without a running process, so it goes back to zero, written
    // with the locale's decimal separator.
    if (!busy && fpsField)
        fpsField->setText(GuiderWindow::numberLocale().toString(0.0, 'f', 1));
    enable(detectionModePopUp, !busy);
    enable(correctionModePopUp, !busy);
    // Without a pop-up the first mode is assumed. Index 0 or 1 allows multistar, and also the
    // automatic subframe as long as multistar is not checked; index 2 and above turns both off.
    // With index 1 and multistar checked, multistar stays enabled and the subframe button does
    // not.
    const int detection = detectionModePopUp ? detectionModePopUp->currentIndex() : 0;
    enable(multistarButton, !busy && detection < 2);
    enable(autoSubframeButton, !busy && detection <= 1 && !(multistarButton && multistarButton->isChecked()));
}

void GuiderAgentController::show(QObject *)
{
    if (!window)
        return;
    // Raised and activated as well as shown, so that a window already open behind others comes to
    // the front.
    window->show();
    window->raise();
    window->activateWindow();
}

// --- choice and display commands -------------------------------------------------------------------------

void GuiderAgentController::agentAction(QObject *)
{
    m_binding.choose();
}

// Sends the item chosen in a pop-up as a switch of the agent. Shared by the mode, detection and
// correction pop-ups; only the last two ask for the choice to be logged.
void GuiderAgentController::popUpSwitch(const QString &propertyName, QComboBox *popUp, bool logChoice)
{
    if (!popUp)
        return;
    if (logChoice && velnor())
        velnor()->logMessage(QStringLiteral("'%1' selected").arg(popUp->currentText()));
    const std::shared_ptr<Property> property = agentProperty(propertyName);
    if (!property || popUp->currentIndex() < 0 || !velnor())
        return;
    // The item's data holds the bus name of the switch, while its text is only for the user. An
    // entry whose data is not a string, or is empty, has nothing to send and is passed over.
    const QVariant item = popUp->currentData();
    if (item.typeId() != QMetaType::QString || item.toString().isEmpty())
        return;
    velnor()->changeSwitch(property, item.toString(), true);
}

void GuiderAgentController::cameraAction(QObject *)
{
    // The device pop-ups go through the binding's shared helper instead of popUpSwitch.
    // agentProperty may yield null here and is handed on as it is.
    AgentBinding::deviceChosen(velnor(), cameraPopUp, agentProperty(QLatin1String(contract::kCcdList)));
}

void GuiderAgentController::guiderAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), guiderPopUp, agentProperty(QLatin1String(contract::kGuiderList)));
}

void GuiderAgentController::modeAction(QObject *)
{
    popUpSwitch(QStringLiteral("CCD_MODE"), modePopUp, false);
}

void GuiderAgentController::detectionModeAction(QObject *)
{
    popUpSwitch(QLatin1String(contract::kGuiderDetectionMode), detectionModePopUp, true);
}

void GuiderAgentController::correctionModeAction(QObject *)
{
    popUpSwitch(QLatin1String(contract::kGuiderDecMode), correctionModePopUp, true);
}

void GuiderAgentController::multistarAction(QObject *)
{
    m_commands->multistar();
}

void GuiderAgentController::autoSubframeAction(QObject *)
{
    m_commands->autoSubframe();
}

void GuiderAgentController::graphModeXYAction(QObject *)
{
    m_commands->graphMode(0);
}

void GuiderAgentController::graphModeEQAction(QObject *)
{
    m_commands->graphMode(1);
}

void GuiderAgentController::graphModeCorrectionAction(QObject *)
{
    m_commands->graphMode(2);
}

void GuiderAgentController::graphTypeRadialAction(QObject *)
{
    // The graph is switched first and the choice stored after. Only the two type actions store it,
    // so restoring the type in awakeFromNib does not write to the settings.
    m_commands->graphType(0);
    defaults().setObject(graphTypeKey, 0);
}

void GuiderAgentController::graphTypeLinearAction(QObject *)
{
    m_commands->graphType(1);
    defaults().setObject(graphTypeKey, 1);
}

void GuiderAgentController::graphResetAction(QObject *)
{
    m_commands->graphReset();
}

void GuiderAgentController::graphZoomAction(QObject *)
{
    m_commands->graphZoom();
}

void GuiderAgentController::graphsPanelAction(QObject *)
{
    m_commands->graphsPanel();
}

void GuiderAgentController::manualControlPanelAction(QObject *)
{
    m_commands->manualControlPanel();
}

void GuiderAgentController::viewerAction(QObject *)
{
    // Does nothing until an image controller has been set.
    if (imageController)
        imageController->show();
}

// --- process commands ----------------------------------------------------------------------------------------

void GuiderAgentController::preview1Action(QObject *)
{
    m_commands->preview1();
}

void GuiderAgentController::frameAction(QObject *)
{
    m_commands->frame();
}

void GuiderAgentController::previewAction(QObject *)
{
    m_commands->preview();
}

void GuiderAgentController::calibrateAction(QObject *)
{
    m_commands->calibrate();
}

void GuiderAgentController::guideAction(QObject *)
{
    m_commands->guide();
}

void GuiderAgentController::abortAction(QObject *)
{
    m_commands->abort();
}

// --- settings --------------------------------------------------------------------------------------------------

void GuiderAgentController::offsetAction(QObject *sender)
{
    // The triple actions differ only in the property and item they name; the sender tells
    // tripleWrite which of slider, stepper or field to read.
    m_settings->tripleWrite(QStringLiteral("CCD_OFFSET"), QStringLiteral("OFFSET"), sender);
}

void GuiderAgentController::gainAction(QObject *sender)
{
    m_settings->tripleWrite(QStringLiteral("CCD_GAIN"), QStringLiteral("GAIN"), sender);
}

void GuiderAgentController::gammaAction(QObject *sender)
{
    m_settings->tripleWrite(QStringLiteral("CCD_GAMMA"), QStringLiteral("GAMMA"), sender);
}

void GuiderAgentController::guidingRateAction(QObject *sender)
{
    // The RA and Dec rates are two items of one property, GUIDER_RATE, so this action and the next
    // write to the same property under different item names.
    m_settings->tripleWrite(QStringLiteral("GUIDER_RATE"), QStringLiteral("RATE"), sender);
}

void GuiderAgentController::guidingDecRateAction(QObject *sender)
{
    m_settings->tripleWrite(QStringLiteral("GUIDER_RATE"), QStringLiteral("DEC_RATE"), sender);
}

void GuiderAgentController::exposureAction(QObject *sender)
{
    // fieldWrite takes only an item name, unlike tripleWrite, which is also told the property. The
    // sender is the combo box itself, for picked and typed values alike.
    m_settings->fieldWrite(QStringLiteral("EXPOSURE"), sender);
}

void GuiderAgentController::calibrationStepAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("STEP0"), sender);
}

void GuiderAgentController::angleAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("ANGLE"), sender);
}

void GuiderAgentController::decBacklashAction(QObject *sender)
{
    m_settings->backlashWrite(sender);
}

void GuiderAgentController::raSpeedAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("SPEED_RA"), sender);
}

void GuiderAgentController::decSpeedAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("SPEED_DEC"), sender);
}

void GuiderAgentController::raAggressivityAction(QObject *sender)
{
    m_settings->tripleWrite(QLatin1String(contract::kGuiderSettings), QStringLiteral("AGGRESSIVITY_RA"), sender);
}

void GuiderAgentController::decAggressivityAction(QObject *sender)
{
    m_settings->tripleWrite(QLatin1String(contract::kGuiderSettings), QStringLiteral("AGGRESSIVITY_DEC"), sender);
}

void GuiderAgentController::minErrorAction(QObject *sender)
{
    m_settings->tripleWrite(QLatin1String(contract::kGuiderSettings), QStringLiteral("MIN_ERROR"), sender);
}

void GuiderAgentController::maxPulseAction(QObject *sender)
{
    m_settings->tripleWrite(QLatin1String(contract::kGuiderSettings), QStringLiteral("MAX_PULSE"), sender);
}

void GuiderAgentController::stackingAction(QObject *sender)
{
    m_settings->tripleWrite(QLatin1String(contract::kGuiderSettings), QStringLiteral("STACK"), sender);
}

void GuiderAgentController::raIntegraGainAction(QObject *sender)
{
    // The flag chooses the axis: true for RA here, false for Dec in the action below.
    m_settings->integralWrite(true, sender);
}

void GuiderAgentController::decIntegralGainAction(QObject *sender)
{
    m_settings->integralWrite(false, sender);
}

void GuiderAgentController::ditheringAmountAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("DITHERING_MAX_AMOUNT"), sender);
}

void GuiderAgentController::ditheringMinAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("DITHERING_LIMIT"), sender);
}

void GuiderAgentController::ditheringMaxAction(QObject *sender)
{
    m_settings->fieldWrite(QStringLiteral("DITHERING_SETTLE_TIME_LIMIT"), sender);
}

// --- guiding record -----------------------------------------------------------------------------------------

void GuiderAgentController::openSheet(QDialog *sheet)
{
    // Sheets are allocated with new and not kept by this class, so each must delete itself on
    // closing. The call below needs its leading colons: without them the name would find this
    // member, which takes a single argument.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    ::openSheet(sheet, dialogShown);
}

// While a record is open this only closes it; otherwise it asks for a folder and returns at once.
// The record starts later, from the accepted signal, so nothing after the call may assume that it
// is open.
void GuiderAgentController::recordAction(QObject *)
{
    if (recording()) {
        closeRecord();
        return;
    }
    auto *chooser = new QFileDialog(window, tr("Select directory"));
    chooser->setObjectName(QStringLiteral("recordFolderSheet"));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    chooser->setLabelText(QFileDialog::Accept, tr("Select directory"));
    connect(chooser, &QFileDialog::accepted, this, [this, chooser] {
        const QStringList chosen = chooser->selectedFiles();
        // A dialog can be accepted without a usable path, and an empty folder name must not reach
        // startRecord.
        if (!chosen.isEmpty() && !chosen.first().isEmpty())
            startRecord(chosen.first());
    });
    openSheet(chooser);
}

void GuiderAgentController::startRecord(const QString &folder)
{
    // Shared end of both routes, creating and replacing: success swaps the enabled state of the
    // two buttons, any other status logs the path and the reason and leaves them alone. It
    // captures only this, so the copy kept by the question's connection stays valid after
    // startRecord returns.
    const auto opened = [this](const GuidingRecord::OpenResult &result) {
        if (result.status != GuidingRecord::OpenStatus::Opened) {
            if (velnor())
                velnor()->logMessage(QStringLiteral("Can't create %1: %2").arg(result.path, result.reason),
                                     systemRedColor());
            return;
        }
        if (recordButton)
            recordButton->setEnabled(false);
        if (stopButton)
            stopButton->setEnabled(true);
        if (velnor())
            velnor()->logMessage(result.path + QStringLiteral(" created"));
    };
    // Three outcomes: Opened and a failure both go straight to opened, while Exists leaves the
    // question below to decide whether the file is written at all.
    const GuidingRecord::OpenResult result = m_record->create(folder);
    if (result.status != GuidingRecord::OpenStatus::Exists) {
        opened(result);
        return;
    }
    // A record is never replaced silently: the user decides.
    auto *ask = new QMessageBox(
            QMessageBox::Warning, tr("Guiding record"),
            tr("\"%1\" already exists. Do you want to replace it?").arg(QFileInfo(result.path).fileName()),
            QMessageBox::NoButton, window);
    ask->setObjectName(QStringLiteral("replaceRecordSheet"));
    QAbstractButton *replace = ask->addButton(tr("Replace"), QMessageBox::AcceptRole);
    ask->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // Copied for the connection below, because result is a local variable that is gone by the time
    // the user answers.
    const QString path = result.path;
    connect(ask, &QMessageBox::buttonClicked, this, [this, replace, path, opened](QAbstractButton *clicked) {
        // The question does not block, so a record may have been started while it was open;
        // replacing then would disturb the running one. Cancel leaves the existing file and the
        // buttons as they are.
        if (clicked == replace && !recording())
            opened(m_record->replace(path));
    });
    openSheet(ask);
}

// Adds one sample to the open record and does nothing when none is open, so callers need not ask
// first.
void GuiderAgentController::writeRecordRow(const GuidingRecord::Sample &sample)
{
    if (!recording())
        return;
    if (const std::optional<GuidingRecord::WriteFailure> failure = m_record->write(sample)) {
        if (velnor())
            velnor()->logMessage(QStringLiteral("Can't write %1: %2").arg(failure->path, failure->reason),
                                 systemRedColor());
        // The first failed row ends the record, so a full disk gives one message and not one for
        // each following sample. The failure is logged before closing.
        closeRecord();
    }
}

void GuiderAgentController::closeRecord()
{
    // Read before close(), which would make the answer false. The second half of the test also
    // resets the buttons when the record is no longer open but the stop button still is enabled.
    // Calling this with nothing open is harmless, and the destructor does so.
    const bool wasOpen = m_record->isOpen();
    m_record->close();
    if (wasOpen || (stopButton && stopButton->isEnabled())) {
        if (recordButton)
            recordButton->setEnabled(true);
        if (stopButton)
            stopButton->setEnabled(false);
    }
}

// --- manual pulses ------------------------------------------------------------------------------------------

void GuiderAgentController::manualControlAction(QObject *sender)
{
    // Senders that are not move buttons give a null cast and are ignored.
    if (auto *button = qobject_cast<GuiderMoveButton *>(sender))
        m_pulses->manualMotion(button);
}

// --- star selection on the guider image -----------------------------------------------------------------------

double GuiderAgentController::shownImageHeight() const
{
    // Height of the image on the canvas, or 0 without a controller or canvas; selectedWithPoint
    // uses it to turn the vertical axis over.
    ClickableView *canvas = imageController ? imageController->clickableView() : nullptr;
    return canvas ? canvas->imageHeight() : 0;
}

void GuiderAgentController::selectedWithPoint(QPointF point)
{
    if (!imageController)
        return;
    // The image controller decides which star belongs to the clicked point, so its result is sent
    // and not the click itself. If it selects none, the agent's guide star stays as it was.
    imageController->selectStar(point);
    // The image and the bus count y from opposite edges: with a height of 1000, a star at y 300 is
    // sent as 700, and x is unchanged.
    if (const std::optional<QPointF> star = imageController->selectedStar())
        sendGuideStar(QPointF(star->x(), shownImageHeight() - star->y()));
}

void GuiderAgentController::draggedWithRect(QRectF rect, bool finished)
{
    if (imageController)
        imageController->selectFrame(finished, rect);
}

// Clears the mark on the image and repaints it, then sends position 0, 0 to the agent. The
// position goes out even without an image controller, subject to the tests in sendGuideStar.
void GuiderAgentController::deselected()
{
    if (imageController) {
        imageController->clearSelection();
        if (ClickableView *canvas = imageController->clickableView())
            canvas->update();
    }
    sendGuideStar(QPointF(0, 0));
}

void GuiderAgentController::sendGuideStar(QPointF busPosition)
{
    // Only while the agent could calibrate or guide, and only to an agent that tracks stars.
    const bool commandsOn = calibrateButton && calibrateButton->isEnabled() && guideButton && guideButton->isEnabled();
    const std::shared_ptr<Property> selection = agentProperty(QLatin1String(contract::kGuiderSelection));
    // A missing COUNT item marks an agent that does not track stars. A non-null count also implies
    // a non-null selection, so the code below may use selection without testing it.
    const std::shared_ptr<NumberItem> count =
            selection ? selection->item<NumberItem>(QStringLiteral("COUNT")) : nullptr;
    if (!commandsOn || !agent || !count || !velnor())
        return;
    velnor()->changeNumbersByName(agent->name, selection->name,
                                  {{QStringLiteral("X"), busPosition.x()},
                                   {QStringLiteral("Y"), busPosition.y()},
                                   {QStringLiteral("RADIUS"), defaults().doubleDefault("detectionRadius", 8)}});
    // The agent picks the further stars itself.
    const double n = std::trunc(count->value());
    for (int i = 2; i <= n && i <= maxStars; ++i)
        velnor()->changeNumbersByName(agent->name, selection->name,
                                      {{QStringLiteral("X_%1").arg(i), 0}, {QStringLiteral("Y_%1").arg(i), 0}});
}

void GuiderAgentController::movedWithPoint(QPointF point)
{
    if (imageController)
        imageController->showPixelValue(point);
}

void GuiderAgentController::exited()
{
    // Once the pointer has left the image there is no pixel to report, so the reading from
    // movedWithPoint is replaced by a placeholder.
    if (imageController)
        if (QLabel *field = imageController->selectedPixelField())
            field->setText(QStringLiteral("--"));
}

// --- helpers -------------------------------------------------------------------------------------------------

std::shared_ptr<Property> GuiderAgentController::agentProperty(const QString &name) const
{
    // Lookup on the bound agent for the whole panel. The result is null when the property is not
    // there, so callers test it before use.
    return m_binding.property(name);
}

std::shared_ptr<Device> GuiderAgentController::deviceOfAgentItem(int index) const
{
    return m_binding.deviceAt(index);
}

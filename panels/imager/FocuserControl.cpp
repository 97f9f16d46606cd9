/*
 * Shows the focuser's position, temperature and state, and turns the focus controls and the mouse
 * actions on the image into property writes for the bound agent. Properties are looked up afresh
 * by name on each call, and a missing one generally means that its write is skipped. Moves depend
 * on the step count and on p.direction, the direction of the last counted move, which decides
 * whether backlash is added. The progress flags live in the panel: autofocus sets one, and
 * updateFocuserControls reads them to enable the stop button and lock the rest.
 */
#include "panels/imager/FocuserControl.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "imageview/ImageController.h"
#include "panels/imager/FocusButton.h"
#include "panels/imager/ImagerAgentController.h"
#include "ui/Controls.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

namespace contract = velnor::contract;

namespace {

// The step count a continuous move asks for: the focuser runs until the abort ends it.
constexpr double focuserContinuousSteps = 65535;

const QString focuserSelection = QLatin1String(contract::kImagerSelection);

// A number item of the bound agent, or null.
std::shared_ptr<NumberItem> focuserNumber(const ImagerAgentController &panel, const QString &property,
                                          const QString &item)
{
    const std::shared_ptr<Property> found = panel.agentProperty(property);
    return found ? found->item<NumberItem>(item) : nullptr;
}

void enableFocuserControl(QWidget *control, bool enabled)
{
    if (control)
        control->setEnabled(enabled);
}

} // namespace

FocuserControl::FocuserControl(ImagerAgentController &panel)
    : p(panel)
{}

void FocuserControl::showFocuserState()
{
    const std::shared_ptr<NumberItem> position =
            focuserNumber(p, QStringLiteral("FOCUSER_POSITION"), QStringLiteral("POSITION"));
    // Rounded to a whole number, so 1234.6 shows as "1235"; a focuser without a position shows
    // "--".
    QString text = position ? QString::asprintf("%.0f", position->value()) : QStringLiteral("--");
    const bool fahrenheit = defaults().boolDefault(QStringLiteral("useFahrenheit"), false);
    const std::shared_ptr<NumberItem> temperature =
            focuserNumber(p, QStringLiteral("FOCUSER_TEMPERATURE"), QStringLiteral("TEMPERATURE"));
    if (!temperature)
        text += fahrenheit ? QStringLiteral(" / -- °F") : QStringLiteral(" / -- °C");
    else if (fahrenheit)
        text += QString::asprintf(" / %.0f °F", temperature->value() * 1.8 + 32);
    else
        text += QString::asprintf(" / %.0f °C", temperature->value());
    if (p.focuserStateField)
        p.focuserStateField->setText(text);
    if (p.focuserStateImage) {
        // The picture follows the state of the steps property, the one a move is written to;
        // without it the "none" picture is shown.
        const std::shared_ptr<Property> steps = p.agentProperty(QStringLiteral("FOCUSER_STEPS"));
        p.focuserStateImage->setPixmap(QPixmap::fromImage(steps ? steps->stateImage() : statusNoneImage()));
    }
}

void FocuserControl::updateFocuserControls()
{
    const bool controls = p.enableFocuserControls;
    const bool idle = !p.processInProgress;
    enableFocuserControl(p.focusInButton, idle && controls);
    enableFocuserControl(p.focusOutButton, idle && controls);
    if (p.autofocusButton) {
        p.autofocusButton->setEnabled(idle && controls && p.enableAutofocus && !p.captureInProgress &&
                                      !p.focusInProgress && !p.autofocusInProgress);
        // Unchecked only when no process runs, so the button keeps its checked state during one.
        if (idle)
            p.autofocusButton->setChecked(false);
    }
    enableFocuserControl(p.speedSlider, idle && controls && p.enableSpeed);
    enableFocuserControl(p.speedStepper, idle && controls && p.enableSpeed);
    for (QWidget *control :
         std::initializer_list<QWidget *>{p.stepsField, p.backlashField, p.initialStepField, p.finalStepField,
                                          p.overshootSlider, p.overshootStepper, p.overshootField, p.estimatorPopUp})
        enableFocuserControl(control, idle && controls);
    // Does not depend on idle: autofocus is itself started as a process of the agent and must
    // remain stoppable while it runs.
    enableFocuserControl(p.stopFocusButton, controls && (p.focusInProgress || p.autofocusInProgress));
    showFocuserState();
}

// Called for the press and the release of a focus button, and for the menu entries. With a step
// count of 0 and an abort property, a press starts a long move and the release aborts it.
// Otherwise the press does nothing and the release, or the menu entry, makes one counted move.
void FocuserControl::focus(QObject *sender)
{
    const std::shared_ptr<Property> direction = p.agentProperty(QStringLiteral("FOCUSER_DIRECTION"));
    const std::shared_ptr<Property> steps = p.agentProperty(QStringLiteral("FOCUSER_STEPS"));
    if (!direction || !steps)
        return;
    const qint64 stepCount = p.stepsField ? leadingInteger(p.stepsField->text()) : 0;
    const std::shared_ptr<Property> abort = p.agentProperty(QStringLiteral("FOCUSER_ABORT_MOTION"));
    // A continuous move is possible only with the abort property, since the release has no other
    // way to end the 65535 steps.
    const bool continuous = abort && stepCount == 0;
    VELNOR *velnor = p.velnor();

    // Direction first; the steps follow once the direction has been handed to the bus.
    const auto move = [&](bool inward, double count) {
        const QString item = inward ? QStringLiteral("MOVE_INWARD") : QStringLiteral("MOVE_OUTWARD");
        if (!velnor || !direction->items.contains(item))
            return;
        // The callback holds velnor, steps and count by value because it may run after this method
        // has returned; references to the locals would dangle. Writing the steps before the
        // direction could move the focuser the wrong way.
        velnor->changeSwitch(direction, item, true, [velnor, steps, count] {
            velnor->changeNumbers(steps, {{QStringLiteral("STEPS"), count}});
        });
    };

    auto *button = qobject_cast<FocusButton *>(sender);
    if (button && button->isPressed()) {
        // A counted move waits for the release, so that one click does not move twice.
        if (!continuous)
            return;
        if (sender == p.focusInButton)
            move(true, focuserContinuousSteps);
        else if (sender == p.focusOutButton)
            move(false, focuserContinuousSteps);
        return;
    }
    // Reached on the release of a held button. A menu entry also ends here, as it has no pressed
    // state: it sends the abort and starts no move.
    if (continuous) {
        if (velnor)
            velnor->changeSwitch(abort, QStringLiteral("ABORT_MOTION"), true);
        return;
    }
    bool inward;
    // The sender is tested for null first, because a missing button or menu entry is null too and
    // would compare equal.
    if (sender && (sender == p.focusInButton || sender == p.focusInMenu))
        inward = true;
    else if (sender && (sender == p.focusOutButton || sender == p.focusOutMenu))
        inward = false;
    else
        return;
    qint64 count = stepCount;
    // A reversal takes up the gear's play first, unless the focuser compensates it itself.
    const bool reversal = inward ? p.direction == -1 : p.direction == 1;
    // If the last counted move was inward (1) and 100 steps outward are asked for with a backlash
    // of 20, 120 are sent; a further 100 outward are sent as 100. When the agent has
    // FOCUSER_BACKLASH, nothing is added.
    if (reversal && !p.agentProperty(QStringLiteral("FOCUSER_BACKLASH")) && p.backlashField)
        count += leadingInteger(p.backlashField->text());
    // Stored after the reversal test, which needs the previous value.
    p.direction = inward ? 1 : -1;
    move(inward, static_cast<double>(count));
}

// True means that the sender was one of the four fields handled here, even if nothing could be
// written; false leaves it to the caller.
bool FocuserControl::numberField(QObject *sender)
{
    if (!sender)
        return false;
    VELNOR *velnor = p.velnor();
    const auto write = [&](const QString &property, const QString &item, double value) {
        if (const std::shared_ptr<Property> found = p.agentProperty(property); found && velnor)
            velnor->changeNumbers(found, {{item, value}});
    };
    const QString focusParameters = QLatin1String(contract::kImagerFocus);
    // Nothing is sent to the agent here: focus() reads the field itself when a move starts.
    if (sender == p.stepsField) {
        // Kept per focuser; applied when the dispatcher shows that focuser again.
        if (p.focuserPopUp && p.focuserPopUp->currentIndex() >= 0 && !p.focuserPopUp->currentText().isEmpty())
            defaults().setObject(p.focuserPopUp->currentText() + QStringLiteral(".steps"),
                                 static_cast<int>(leadingInteger(p.stepsField->text())));
        return true;
    }
    if (sender == p.backlashField) {
        const double value = leadingDouble(p.backlashField->text());
        // Without the agent's focus parameters neither of the two writes below is made.
        if (!p.agentProperty(focusParameters))
            return true;
        write(focusParameters, QStringLiteral("BACKLASH"), value);
        // The same value also goes to the focuser's own backlash property, if it has one; write()
        // skips it otherwise.
        write(QStringLiteral("FOCUSER_BACKLASH"), QStringLiteral("BACKLASH"), value);
        return true;
    }
    if (sender == p.initialStepField) {
        write(focusParameters, QStringLiteral("INITIAL"), leadingDouble(p.initialStepField->text()));
        return true;
    }
    if (sender == p.finalStepField) {
        write(focusParameters, QStringLiteral("FINAL"), leadingDouble(p.finalStepField->text()));
        return true;
    }
    return false;
}

void FocuserControl::speed(QObject *sender)
{
    numberControls(sender, p.speedSlider, p.speedStepper, p.speedField, QStringLiteral("FOCUSER_SPEED"),
                   QStringLiteral("SPEED"));
}

void FocuserControl::overshoot(QObject *sender)
{
    numberControls(sender, p.overshootSlider, p.overshootStepper, p.overshootField,
                   QLatin1String(contract::kImagerFocus), QStringLiteral("BACKLASH_OVERSHOOT_FACTOR"));
}

// Shared by speed and overshoot. The slider and stepper are matched first, then
// numberControlsAction works out the value from the sender, and only a value it returns is
// written.
void FocuserControl::numberControls(QObject *sender, Slider *slider, DoubleStepper *stepper, QLineEdit *field,
                                    const QString &propertyName, const QString &itemName)
{
    // The partner control follows even when the agent cannot take the value.
    if (stepper && sender == stepper) {
        if (slider)
            slider->setDoubleValue(stepper->value());
    } else if (slider && stepper) {
        // Any sender other than the stepper, the text field included, brings the stepper to the
        // slider's value.
        stepper->setValue(slider->doubleValue());
    }
    const std::shared_ptr<Property> property = p.agentProperty(propertyName);
    const std::shared_ptr<NumberItem> item = property ? property->item<NumberItem>(itemName) : nullptr;
    if (!item)
        return;
    const std::optional<double> value = numberControlsAction(sender, slider, stepper, field, item->step());
    if (value && p.velnor())
        p.velnor()->changeNumbers(property, {{itemName, *value}});
}

void FocuserControl::autofocus()
{
    VELNOR *velnor = p.velnor();
    // Repeat and delay are zeroed before the start is sent, so values left from an earlier setting
    // do not carry over into the focusing run.
    if (const std::shared_ptr<Property> focus = p.agentProperty(QLatin1String(contract::kImagerFocus)); focus && velnor)
        velnor->changeNumbers(focus, {{QStringLiteral("REPEAT"), 0}, {QStringLiteral("DELAY"), 0}});
    const std::shared_ptr<Property> start = p.agentProperty(QLatin1String(contract::kStartProcess));
    // Leaves before the flags below are touched: without a start property no focusing begins, and
    // the download and save settings must stay as they are.
    if (!start)
        return;
    // Focusing frames are not the user's images: nothing of them is saved or downloaded.
    p.downloadImages = false;
    p.saveImages = false;
    // updateFocuserControls reads this flag to switch the stop button on and the autofocus button
    // off.
    p.autofocusInProgress = true;
    if (velnor)
        velnor->changeSwitch(start, QStringLiteral("FOCUSING"), true);
}

// Ends both kinds of motion: the agent's process, such as autofocus, and a move the focuser is
// making by itself. Each abort is sent only if the agent has its property, so one may go out
// without the other.
void FocuserControl::stopFocuser()
{
    VELNOR *velnor = p.velnor();
    if (!velnor)
        return;
    if (const std::shared_ptr<Property> abort = p.agentProperty(QLatin1String(contract::kAbortProcess)))
        velnor->changeSwitch(abort, QLatin1String(contract::kAbortItem), true);
    if (const std::shared_ptr<Property> motion = p.agentProperty(QStringLiteral("FOCUSER_ABORT_MOTION")))
        velnor->changeSwitch(motion, QStringLiteral("ABORT_MOTION"), true);
}

void FocuserControl::selectedWithPoint(QPointF point)
{
    if (!p.imageController)
        return;
    p.imageController->selectStar(point);
    // The star is read back from the image controller rather than taken from the click; without a
    // selected star nothing is sent.
    const std::optional<QPointF> star = p.imageController->selectedStar();
    ClickableView *canvas = p.imageController->clickableView();
    if (!p.agent || !star || !canvas || !p.velnor())
        return;
    // The agent counts rows from the top of the image as it was taken, whatever the view's rotation.
    p.velnor()->changeNumbersByName(
            p.agent->name, focuserSelection,
            {{QStringLiteral("X"), star->x()}, {QStringLiteral("Y"), canvas->imageHeight() - star->y()}});
}

// Affects only the image view; no frame is sent to the agent from here.
void FocuserControl::draggedWithRect(QRectF rect, bool finished)
{
    if (p.imageController)
        p.imageController->selectFrame(finished, rect);
}

void FocuserControl::deselected()
{
    if (p.imageController) {
        p.imageController->clearSelection();
        if (ClickableView *canvas = p.imageController->clickableView())
            canvas->update();
    }
    // Sent even without an image view, so the agent's selection is reset to 0, 0 in any case.
    if (p.agent && p.velnor())
        p.velnor()->changeNumbersByName(p.agent->name, focuserSelection,
                                        {{QStringLiteral("X"), 0}, {QStringLiteral("Y"), 0}});
}

void FocuserControl::movedWithPoint(QPointF point)
{
    if (p.imageController)
        p.imageController->showPixelValue(point);
}

void FocuserControl::exited()
{
    // Once the pointer has left the image, the last pixel value no longer belongs to any position,
    // so it is blanked.
    if (p.imageController)
        if (QLabel *field = p.imageController->selectedPixelField())
            field->setText(QStringLiteral("--"));
}

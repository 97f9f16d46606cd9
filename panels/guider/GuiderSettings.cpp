/*
 * Carries values between the bound agent's properties and the settings controls. Incoming
 * definitions and updates enter through changed, which picks the controls by property name, fills
 * them and sets their enabled state; deleted turns controls off by name in the same way. Outgoing
 * edits enter through the write methods, which look the property up afresh and send a single item.
 * Both directions find a slider, stepper and field group through the one table in triple. Controls
 * and enable flags live in the panel object, so this class holds no state of its own beyond the
 * reference to it.
 */
#include "panels/guider/GuiderSettings.h"

#include "bus/Colors.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/AgentBinding.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <cmath>
#include <optional>

namespace contract = velnor::contract;

namespace {

const QString settingsProperty = QLatin1String(contract::kGuiderSettings);

// A triple's field shows the rounded value in the number locale, with every digit the step needs.
void settingsLocalizeTripleField(QLineEdit *field)
{
    if (!field)
        return;
    bool ok = false;
    double value = field->text().toDouble(&ok); // as the shared triple code writes it
    if (!ok)
        return;
    if (value == 0)
        value = 0; // no "-0"
    // The 'g' format with 15 digits drops trailing zeros: "0.50" becomes 0.5, written with the
    // decimal sign of the number locale.
    field->setText(GuiderWindow::numberLocale().toString(value, 'g', 15));
}

void settingsEnable(QWidget *widget, bool on)
{
    if (widget)
        widget->setEnabled(on);
}

bool settingsSwitchOn(const Property &property, const char *item)
{
    // A missing item counts as off.
    const std::shared_ptr<SwitchItem> s = property.item<SwitchItem>(QLatin1String(item));
    return s && s->value();
}

} // namespace

GuiderSettings::GuiderSettings(GuiderAgentController &panel)
    : p(panel)
{}

GuiderSettings::Triple GuiderSettings::triple(const QString &property, const QString &item) const
{
    // The table is rebuilt on each call, because it copies plain pointers out of the panel's weak
    // references. A returned Triple is for immediate use and should not be stored: its pointers do
    // not become null when a control is destroyed.
    struct Binding
    {
        const char *property;
        const char *item;
        Triple controls;
    };
    // The last number of a row is the step used when the item reports 0. Each integral gain has
    // two rows, one per item name the agent may use, both leading to the same controls; at run
    // time integralItem decides which name applies.
    const Binding bindings[] = {
            {"CCD_OFFSET", "OFFSET", {p.offsetSlider, p.offsetStepper, p.offsetField, 1}},
            {"CCD_GAIN", "GAIN", {p.gainSlider, p.gainStepper, p.gainField, 1}},
            {"CCD_GAMMA", "GAMMA", {p.gammaSlider, p.gammaStepper, p.gammaField, 1}},
            {"GUIDER_RATE", "RATE", {p.guidingRateSlider, p.guidingRateStepper, p.guidingRateField, 1}},
            {"GUIDER_RATE", "DEC_RATE", {p.guidingDecRateSlider, p.guidingDecRateStepper, p.guidingDecRateField, 1}},
            {contract::kGuiderSettings,
             "AGGRESSIVITY_RA",
             {p.raAggressivitySlider, p.raAggressivityStepper, p.raAggressivityField, 1}},
            {contract::kGuiderSettings,
             "AGGRESSIVITY_DEC",
             {p.decAggressivitySlider, p.decAggressivityStepper, p.decAggressivityField, 1}},
            {contract::kGuiderSettings, "MIN_ERROR", {p.minErrorSlider, p.minErrorStepper, p.minErrorField, 0.01}},
            {contract::kGuiderSettings, "MAX_PULSE", {p.maxPulseSlider, p.maxPulseStepper, p.maxPulseField, 0.1}},
            {contract::kGuiderSettings, "STACK", {p.stackingSlider, p.stackingStepper, p.stackingField, 1}},
            {contract::kGuiderSettings,
             "I_GAIN_RA",
             {p.raIntegralGainSlider, p.raIntegralGainStepper, p.raIntegralGainField, 0.05}},
            {contract::kGuiderSettings,
             "PROPORTIONAL_WEIGHT_RA",
             {p.raIntegralGainSlider, p.raIntegralGainStepper, p.raIntegralGainField, 0.05}},
            {contract::kGuiderSettings,
             "I_GAIN_DEC",
             {p.decIntegralGainSlider, p.decIntegralGainStepper, p.decIntegralGainField, 0.05}},
            {contract::kGuiderSettings,
             "PROPORTIONAL_WEIGHT_DEC",
             {p.decIntegralGainSlider, p.decIntegralGainStepper, p.decIntegralGainField, 0.05}},
    };
    for (const Binding &binding : bindings)
        if (property == QLatin1String(binding.property) && item == QLatin1String(binding.item))
            return binding.controls;
    // An unlisted pair gives three null controls and a step of 1, so callers have to cope with
    // null.
    return {};
}

QString GuiderSettings::integralItem(bool ra) const
{
    // The bound agent is asked on each call, so the answer follows the property as it is now.
    // Without a settings property the PROPORTIONAL_WEIGHT name is returned, and a write then stops
    // at its own item check.
    const QString gain = ra ? QStringLiteral("I_GAIN_RA") : QStringLiteral("I_GAIN_DEC");
    const std::shared_ptr<Property> settings = p.agentProperty(settingsProperty);
    if (settings && settings->item<NumberItem>(gain))
        return gain;
    return ra ? QStringLiteral("PROPORTIONAL_WEIGHT_RA") : QStringLiteral("PROPORTIONAL_WEIGHT_DEC");
}

// --- updates --------------------------------------------------------------------------------------------

bool GuiderSettings::fillTriple(const Property &property, const QString &item)
{
    const std::shared_ptr<NumberItem> n = property.item<NumberItem>(item);
    if (!n)
        return false;
    const Triple t = triple(property.name, item);
    // A step of 0 would say nothing about the digits to show: for "MIN_ERROR" it is replaced by
    // 0.01, for "MAX_PULSE" by 0.1.
    const double step = n->step() != 0 ? n->step() : t.defaultStep;
    // The shared code writes the field first; the localizing call after it reads that text back,
    // so the two cannot be swapped.
    fillNumberControls(t.slider, t.stepper, t.field, n->min(), n->max(), n->value(), step);
    settingsLocalizeTripleField(t.field);
    return true;
}

void GuiderSettings::enableTriple(const QString &property, const QString &item, bool on)
{
    const Triple t = triple(property, item);
    // The field's own enabled state is not touched here.
    settingsEnable(t.slider, on);
    settingsEnable(t.stepper, on);
}

bool GuiderSettings::changed(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (name == QLatin1String(contract::kCcdList) || name == QLatin1String(contract::kGuiderList)) {
        QComboBox *popUp = name == QLatin1String(contract::kCcdList) ? p.cameraPopUp : p.guiderPopUp;
        AgentBinding::fillDeviceChooser(p.velnor(), popUp, *property);
    } else if (name == QLatin1String("CCD_MODE")) {
        fillSwitchPopUp(p.modePopUp, *property);
        // Camera mode, offset, gain and gamma are enabled through flags in the panel. The flag is
        // set before updateControls, so that the refresh works with the new value.
        p.enableMode = !property->isReadOnly();
        p.updateControls();
    } else if (name == QLatin1String("CCD_OFFSET") || name == QLatin1String("CCD_GAIN") ||
               name == QLatin1String("CCD_GAMMA")) {
        const QString item = name.mid(4); // "OFFSET", "GAIN", "GAMMA"
        // True although nothing was filled: the name does belong to these controls, and the result
        // reports that, not whether an item was found. The enable flag keeps its former value.
        if (!fillTriple(*property, item))
            return true;
        const bool writable = !property->isReadOnly();
        if (item == QLatin1String("OFFSET"))
            p.enableOffset = writable;
        else if (item == QLatin1String("GAIN"))
            p.enableGain = writable;
        else
            p.enableGamma = writable;
        p.updateControls();
    } else if (name == QLatin1String("GUIDER_RATE")) {
        // The two rates are independent: a device that defines "RATE" alone gets that triple
        // filled and enabled, and the Dec triple stays as it was.
        for (const QString &item : {QStringLiteral("RATE"), QStringLiteral("DEC_RATE")})
            if (fillTriple(*property, item))
                enableTriple(name, item, !property->isReadOnly());
    } else if (name == settingsProperty) {
        guidingSettings(*property);
    } else if (name == QLatin1String(contract::kGuiderApplyDecBacklash)) {
        settingsEnable(p.compensateBacklashButton, true);
        if (const std::shared_ptr<SwitchItem> enabled = property->item<SwitchItem>(QStringLiteral("ENABLED"));
            enabled && p.compensateBacklashButton)
            p.compensateBacklashButton->setChecked(enabled->value());
    } else if (name == QLatin1String(contract::kGuiderDitheringOffsets)) {
        const std::pair<const char *, QLabel *> offsets[] = {{"X", p.ditheringOffsetXField},
                                                             {"Y", p.ditheringOffsetYField}};
        // A readout whose item is missing keeps its old text; the others show one decimal, so 1.26
        // appears as 1.3.
        for (const auto &[item, field] : offsets)
            if (const std::shared_ptr<NumberItem> n = property->item<NumberItem>(QLatin1String(item)); n && field)
                field->setText(GuiderWindow::numberLocale().toString(n->value(), 'f', 1));
    } else if (name == QLatin1String(contract::kGuiderDecMode)) {
        fillSwitchPopUp(p.correctionModePopUp, *property);
    } else if (name == QLatin1String(contract::kGuiderDetectionMode)) {
        fillSwitchPopUp(p.detectionModePopUp, *property);
        // Both options are switched off first, so any mode other than the two selection modes
        // tested below leaves them off.
        settingsEnable(p.autoSubframeButton, false);
        settingsEnable(p.multistarButton, false);
        if (settingsSwitchOn(*property, "SELECTION") || settingsSwitchOn(*property, "WEIGHTED_SELECTION")) {
            settingsEnable(p.multistarButton, true);
            // Subframing and multiple stars exclude each other: with "SELECTION" on and the
            // multistar box checked, the multistar box is enabled and the subframe box is not. An
            // absent multistar button counts as unchecked.
            settingsEnable(p.autoSubframeButton, !(p.multistarButton && p.multistarButton->isChecked()));
        }
        p.updateControls();
    } else {
        return false;
    }
    return true;
}

void GuiderSettings::guidingSettings(const Property &property)
{
    // An empty result keeps "missing" apart from a real 0, so the single fields can fall back to 0
    // while the dithering boxes keep their text.
    const auto value = [&](const char *item) {
        const std::shared_ptr<NumberItem> n = property.item<NumberItem>(QLatin1String(item));
        return n ? std::optional<double>(n->value()) : std::nullopt;
    };
    // The single values: 0 while the agent lacks one.
    const std::pair<const char *, QWidget *> fields[] = {
            {"EXPOSURE", p.exposureCombo},    {"STEP0", p.calibrationStepField}, {"ANGLE", p.angleField},
            {"BACKLASH", p.decBacklashField}, {"SPEED_RA", p.raSpeedField},      {"SPEED_DEC", p.decSpeedField}};
    // These controls are enabled even when their item is missing; fieldWrite checks for the item
    // again before it sends.
    for (const auto &[item, control] : fields) {
        showValue(control, value(item).value_or(0));
        settingsEnable(control, true);
    }
    const QString triples[] = {QStringLiteral("AGGRESSIVITY_RA"),
                               QStringLiteral("AGGRESSIVITY_DEC"),
                               QStringLiteral("MIN_ERROR"),
                               QStringLiteral("MAX_PULSE"),
                               QStringLiteral("STACK"),
                               integralItem(true),
                               integralItem(false)};
    for (const QString &item : triples)
        if (fillTriple(property, item))
            enableTriple(settingsProperty, item, true);
    const std::pair<const char *, QWidget *> combos[] = {{"DITHERING_MAX_AMOUNT", p.ditheringAmountCombo},
                                                         {"DITHERING_LIMIT", p.ditheringMinCombo},
                                                         {"DITHERING_SETTLE_TIME_LIMIT", p.ditheringMaxCombo}};
    // A missing item leaves both the text and the enabled state of its combo box alone.
    for (const auto &[item, control] : combos)
        if (const std::optional<double> v = value(item)) {
            showValue(control, *v);
            settingsEnable(control, true);
        }
}

void GuiderSettings::showValue(QWidget *control, double value)
{
    const QString shown = GuiderWindow::numberText(value);
    // qobject_cast gives null for a null control, so an absent one passes both tests and nothing
    // happens.
    if (auto *field = qobject_cast<QLineEdit *>(control))
        field->setText(shown);
    else if (auto *combo = qobject_cast<QComboBox *>(control))
        combo->setEditText(shown);
}

bool GuiderSettings::deleted(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (name == QLatin1String("CCD_MODE")) {
        if (p.modePopUp)
            p.modePopUp->clear();
        p.enableMode = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_GAIN")) {
        p.enableGain = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_OFFSET")) {
        p.enableOffset = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_GAMMA")) {
        p.enableGamma = false;
        p.updateControls();
    } else if (name == QLatin1String("GUIDER_RATE")) {
        enableTriple(name, QStringLiteral("RATE"), false);
        enableTriple(name, QStringLiteral("DEC_RATE"), false);
    } else if (name == settingsProperty) {
        // The Dec integral gain and the dithering combo boxes keep their state: their writes
        // check the property.
        for (QWidget *control :
             {static_cast<QWidget *>(p.exposureCombo.data()), static_cast<QWidget *>(p.calibrationStepField.data()),
              static_cast<QWidget *>(p.angleField.data()), static_cast<QWidget *>(p.decBacklashField.data()),
              static_cast<QWidget *>(p.raSpeedField.data()), static_cast<QWidget *>(p.decSpeedField.data())})
            settingsEnable(control, false);
        // The single name "I_GAIN_RA" is enough even for an agent that uses
        // "PROPORTIONAL_WEIGHT_RA", because triple maps both to the same controls.
        for (const char *item : {"AGGRESSIVITY_RA", "AGGRESSIVITY_DEC", "MIN_ERROR", "I_GAIN_RA", "MAX_PULSE", "STACK"})
            enableTriple(name, QLatin1String(item), false);
    } else if (name == QLatin1String(contract::kGuiderApplyDecBacklash)) {
        settingsEnable(p.compensateBacklashButton, false);
    } else if (name == QLatin1String(contract::kGuiderDecMode)) {
        settingsEnable(p.correctionModePopUp, false);
    } else if (name == QLatin1String(contract::kGuiderDetectionMode)) {
        settingsEnable(p.detectionModePopUp, false);
    } else {
        return false;
    }
    return true;
}

// --- writes ---------------------------------------------------------------------------------------------

std::optional<QObject *> GuiderSettings::typedIntoTriple(const Triple &t, QObject *sender)
{
    // A change of the slider or the stepper needs no preparation and continues as itself.
    if (!t.field || sender != t.field)
        return sender;
    // A typed value moves the slider and the stepper, then goes out as a stepper click would.
    const std::optional<double> typed = GuiderWindow::typedNumber(t.field->text());
    // An empty optional tells the caller to stop. That differs from an optional holding a null
    // pointer, which results when the triple has neither slider nor stepper.
    if (!typed)
        return std::nullopt;
    if (t.slider)
        t.slider->setDoubleValue(*typed);
    if (t.stepper)
        t.stepper->setValue(*typed);
    // The stepper is preferred as the acting control; the slider stands in when there is no
    // stepper.
    return t.stepper ? static_cast<QObject *>(t.stepper) : static_cast<QObject *>(t.slider);
}

void GuiderSettings::tripleWrite(const QString &propertyName, const QString &item, QObject *sender)
{
    const Triple t = triple(propertyName, item);
    // Done before the property lookup, so a typed number moves the slider and the stepper even
    // when the agent has no such item.
    const std::optional<QObject *> from = typedIntoTriple(t, sender);
    if (!from)
        return;
    const std::shared_ptr<Property> property = p.agentProperty(propertyName);
    const std::shared_ptr<NumberItem> n = property ? property->item<NumberItem>(item) : nullptr;
    if (!n) {
        // Nothing to write to: the partner still follows.
        numberControlsAction(*from, t.slider, t.stepper, nullptr, 1);
        return;
    }
    // An empty value means that there is nothing to send now, as during a drag of the slider. The
    // field is still rewritten in the number locale below, so it follows the drag.
    const std::optional<double> value = numberControlsAction(*from, t.slider, t.stepper, t.field, n->step());
    settingsLocalizeTripleField(t.field);
    if (value && !property->isReadOnly() && p.velnor())
        p.velnor()->changeNumbers(property, {{item, *value}});
}

void GuiderSettings::integralWrite(bool ra, QObject *sender)
{
    const QString item = integralItem(ra);
    const Triple t = triple(settingsProperty, item);
    const std::optional<QObject *> from = typedIntoTriple(t, sender);
    if (!from)
        return;
    const std::shared_ptr<Property> property = p.agentProperty(settingsProperty);
    const std::shared_ptr<NumberItem> n = property ? property->item<NumberItem>(item) : nullptr;
    // The partner follows; the integral gains go in twentieths whatever the item's step.
    const std::optional<double> partnered = numberControlsAction(*from, t.slider, t.stepper, nullptr, 1);
    // Without the item the slider and stepper already agree, but the field keeps its text and
    // nothing is sent.
    if (!n)
        return;
    // Read after the partner has followed, so it does not matter which of the two the user moved.
    const double source = t.slider ? t.slider->doubleValue() : t.stepper ? t.stepper->value() : 0;
    // Rounds to the nearest 0.05: 0.37 * 20 = 7.4 rounds to 7 and gives 0.35, while 0.38 * 20 =
    // 7.6 rounds to 8 and gives 0.4.
    const double value = std::round(source * 20) / 20;
    // Rounding a small negative number such as -0.01 yields -0, which compares equal to 0 and is
    // shown as plain 0.
    if (t.field)
        t.field->setText(GuiderWindow::numberLocale().toString(value == 0 ? 0.0 : value, 'g', 15));
    // The shared code's result serves here just as the signal that sending is due; the number sent
    // is the one rounded above.
    if (partnered && p.velnor())
        p.velnor()->changeNumbers(property, {{item, value}});
}

void GuiderSettings::fieldWrite(const QString &item, QObject *sender)
{
    QString typed;
    if (auto *field = qobject_cast<QLineEdit *>(sender))
        typed = field->text();
    else if (auto *combo = qobject_cast<QComboBox *>(sender))
        typed = combo->currentText();
    else
        return;
    const std::optional<double> value = GuiderWindow::typedNumber(typed);
    const std::shared_ptr<Property> property = p.agentProperty(settingsProperty);
    // Text that is no number, a missing property or item, or no connection ends the write
    // silently, and the control keeps what was typed.
    if (!value || !property || !property->item<NumberItem>(item) || !p.velnor())
        return;
    p.velnor()->changeNumbers(property, {{item, *value}});
}

void GuiderSettings::backlashWrite(QObject *sender)
{
    // The test for a null sender matters: it would otherwise compare equal to the field's
    // reference when that field is absent.
    if (sender && sender == p.decBacklashField.data()) {
        fieldWrite(QStringLiteral("BACKLASH"), sender);
        return;
    }
    QAbstractButton *button = p.compensateBacklashButton;
    if (!button || sender != button)
        return;
    const std::shared_ptr<Property> property = p.agentProperty(QLatin1String(contract::kGuiderApplyDecBacklash));
    // Off is "DISABLED" on, not "ENABLED" off.
    const QString item = button->isChecked() ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED");
    // The item has to exist under the chosen name; an agent without it is sent nothing.
    if (!property || !property->item<SwitchItem>(item) || !p.velnor())
        return;
    p.velnor()->changeSwitch(property, item, true);
}

// The control groups of the auxiliary panel: how each property of the selected agent shows in its
// controls (power and heater outlets, dew control, flat box, USB ports, GPIO; the weather and
// information properties are handed to AuxiliaryReadings.cpp), and the actions that send from them.
//
// A property is recognised by its base name; a group's controls take it only from the slot the
// group is bound to (AuxiliaryController::Family), so they never mix two devices. Items are handled
// one by one; an item that is missing or of another kind puts its control back to the group's
// default. Actions send to the bound slot, without a completion, and change no control: the
// controls follow the device's answer.

#include "panels/auxiliary/AuxiliaryController.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "panels/auxiliary/AuxiliaryWindow.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QSignalBlocker>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

using auxiliary::disabledTextColor;
using auxiliary::labelColor;
using auxiliary::setTextColor;

namespace {

enum class AuxGroup {
    PowerOutlet,
    PowerOutletCurrent,
    PowerOutletState,
    DewControl,
    HeaterOutlet,
    HeaterOutletCurrent,
    HeaterOutletState,
    LightSwitch,
    LightIntensity,
    Info,
    Weather,
    UsbPort,
    UsbPortState,
    GpioOutlets,
    GpioSensors,
};

struct AuxGroupName
{
    const char *base;
    AuxGroup group;
};

// In the order the names are tried: the first that matches handles the property. The order matters
// only in principle (no two base names of equal length share their words after the first).
constexpr std::array<AuxGroupName, 15> auxGroupNames{{
        {"AUX_POWER_OUTLET", AuxGroup::PowerOutlet},
        {"AUX_POWER_OUTLET_CURRENT", AuxGroup::PowerOutletCurrent},
        {"AUX_POWER_OUTLET_STATE", AuxGroup::PowerOutletState},
        {"AUX_DEW_CONTROL", AuxGroup::DewControl},
        {"AUX_HEATER_OUTLET", AuxGroup::HeaterOutlet},
        {"AUX_HEATER_OUTLET_CURRENT", AuxGroup::HeaterOutletCurrent},
        {"AUX_HEATER_OUTLET_STATE", AuxGroup::HeaterOutletState},
        {"AUX_LIGHT_SWITCH", AuxGroup::LightSwitch},
        {"AUX_LIGHT_INTENSITY", AuxGroup::LightIntensity},
        {"AUX_INFO", AuxGroup::Info},
        {"AUX_WEATHER", AuxGroup::Weather},
        {"AUX_USB_PORT", AuxGroup::UsbPort},
        {"AUX_USB_PORT_STATE", AuxGroup::UsbPortState},
        {"AUX_GPIO_OUTLETS", AuxGroup::GpioOutlets},
        {"AUX_GPIO_SENSORS", AuxGroup::GpioSensors},
}};

const QString groupsNoValue = QStringLiteral("--");

// "OUTLET_3", "PORT_8", … : the item of the n-th control (n from 1).
QString groupsItemName(const char *prefix, std::size_t n)
{
    return QLatin1String(prefix) + QString::number(n);
}

template<typename T>
std::shared_ptr<T> groupsItem(const Property &property, const QString &name)
{
    return std::dynamic_pointer_cast<T>(property.items.value(name));
}

void groupsSetText(QLabel *label, const QString &text)
{
    if (label)
        label->setText(text);
}

void groupsSetImage(QLabel *image, const QImage &picture)
{
    if (image)
        image->setPixmap(QPixmap::fromImage(picture));
}

// Title, state and enabled state of an on/off button; the update does not act as a click.
void groupsSetButton(QAbstractButton *button, const QString &title, bool on, bool enabled)
{
    if (!button)
        return;
    const QSignalBlocker quiet(button);
    button->setText(title);
    button->setChecked(on);
    button->setEnabled(enabled);
}

bool groupsButtonOn(const QAbstractButton *button)
{
    return button && button->isChecked();
}

// The number a field shows: the shortest text that reads back as the value; "--" when it is not
// finite (such a text sends nothing when the field acts).
QString groupsNumberText(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', QLocale::FloatingPointShortest) : groupsNoValue;
}

void groupsSetNumber(QLineEdit *field, double value)
{
    if (!field)
        return;
    const QSignalBlocker quiet(field);
    field->setText(groupsNumberText(value));
}

// The number typed into a field: in the user's locale or in the C form; none when it is neither.
std::optional<double> groupsFieldNumber(const QLineEdit *field)
{
    if (!field)
        return std::nullopt;
    const QString text = field->text().trimmed();
    bool ok = false;
    double value = QLocale().toDouble(text, &ok);
    if (!ok)
        value = QLocale::c().toDouble(text, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The index of `sender` in a row of controls, or none.
template<typename T, std::size_t N>
std::optional<std::size_t> groupsIndexOf(const std::array<QPointer<T>, N> &controls, const QObject *sender)
{
    if (!sender)
        return std::nullopt;
    for (std::size_t i = 0; i < N; ++i)
        if (controls[i] && controls[i].data() == sender)
            return i;
    return std::nullopt;
}

// "OUTLET_n" switch items onto a row of buttons; a missing item gives "<fallback> #n", off, disabled.
template<std::size_t N>
void groupsShowSwitches(const Property &property, const char *itemPrefix,
                        const std::array<QPointer<QAbstractButton>, N> &buttons, const QString &fallback)
{
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t n = i + 1;
        if (const auto item = groupsItem<SwitchItem>(property, groupsItemName(itemPrefix, n)))
            groupsSetButton(buttons[i], item->description(), item->value(), true);
        else
            groupsSetButton(buttons[i], fallback + QString::number(n), false, false);
    }
}

// Currents in amperes, "--" in the disabled colour where the item is missing.
template<std::size_t N>
void groupsShowCurrents(const Property &property, const std::array<QPointer<QLabel>, N> &fields)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (const auto item = groupsItem<NumberItem>(property, groupsItemName("OUTLET_", i + 1))) {
            groupsSetText(fields[i], QString::asprintf("%.2f A", item->value()));
            setTextColor(fields[i], labelColor());
        } else {
            groupsSetText(fields[i], groupsNoValue);
            setTextColor(fields[i], disabledTextColor());
        }
    }
}

// Light items as state pictures; a missing item shows the neutral picture.
template<std::size_t N>
void groupsShowLights(const Property &property, const char *itemPrefix, const std::array<QPointer<QLabel>, N> &images)
{
    for (std::size_t i = 0; i < N; ++i) {
        const auto item = groupsItem<LightItem>(property, groupsItemName(itemPrefix, i + 1));
        groupsSetImage(images[i], item ? imageForState(item->value()) : statusNoneImage());
    }
}

} // namespace

void AuxiliaryController::showGroupProperty(const std::shared_ptr<Property> &property)
{
    if (!property || !agent || property->device != agent)
        return;
    const Property &shown = *property;
    if (const std::optional<Family> family = familyOf(shown.name); family && slotOf(shown.name) != boundSlot(*family))
        return;

    std::optional<AuxGroup> group;
    for (const AuxGroupName &entry : auxGroupNames)
        if (auxPropertyMatches(shown.name, QLatin1String(entry.base))) {
            group = entry.group;
            break;
        }
    if (!group)
        return;

    switch (*group) {
    case AuxGroup::PowerOutlet:
        groupsShowSwitches(shown, "OUTLET_", powerOutletButtons, QStringLiteral("Power outlet #"));
        break;
    case AuxGroup::PowerOutletCurrent: groupsShowCurrents(shown, powerOutletCurrentFields); break;
    case AuxGroup::PowerOutletState: groupsShowLights(shown, "OUTLET_", powerOutletStateImages); break;
    case AuxGroup::DewControl: {
        // Editable is set here, enabled by the heater property: a field takes input when both hold.
        const auto automatic = groupsItem<SwitchItem>(shown, QStringLiteral("AUTOMATIC"));
        const bool on = automatic && automatic->value();
        if (heatingAutomaticButton) {
            const QSignalBlocker quiet(heatingAutomaticButton);
            heatingAutomaticButton->setEnabled(true);
            heatingAutomaticButton->setChecked(on);
        }
        for (const QPointer<QLineEdit> &field : heaterOutletFields)
            if (field)
                field->setReadOnly(on);
        break;
    }
    case AuxGroup::HeaterOutlet:
        for (std::size_t i = 0; i < heaterOutletFields.size(); ++i) {
            const std::size_t n = i + 1;
            if (const auto item = groupsItem<NumberItem>(shown, groupsItemName("OUTLET_", n))) {
                groupsSetText(heaterOutletLabels[i], item->description());
                setTextColor(heaterOutletLabels[i], labelColor());
                if (heaterOutletFields[i]) {
                    heaterOutletFields[i]->setEnabled(!shown.isReadOnly());
                    groupsSetNumber(heaterOutletFields[i], item->value());
                }
            } else {
                groupsSetText(heaterOutletLabels[i], QStringLiteral("Heater outlet #%1 [%]").arg(n));
                setTextColor(heaterOutletLabels[i], disabledTextColor());
                if (heaterOutletFields[i])
                    heaterOutletFields[i]->setEnabled(false);
            }
        }
        break;
    case AuxGroup::HeaterOutletCurrent: groupsShowCurrents(shown, heaterOutletCurrentFields); break;
    case AuxGroup::HeaterOutletState: groupsShowLights(shown, "OUTLET_", heaterOutletStateImages); break;
    case AuxGroup::LightSwitch: {
        // Only "ON" is read: the intensity can be typed while the light is off.
        const auto lightOn = groupsItem<SwitchItem>(shown, QStringLiteral("ON"));
        const bool on = lightOn && lightOn->value();
        if (flatboxLightButton) {
            const QSignalBlocker quiet(flatboxLightButton);
            flatboxLightButton->setEnabled(true);
            flatboxLightButton->setChecked(on);
        }
        if (flatboxIntensityField)
            flatboxIntensityField->setReadOnly(on);
        break;
    }
    case AuxGroup::LightIntensity:
        // The field starts disabled and a deletion of the property disables it again; the
        // property's return enables it (as the heater property does its fields), else the
        // intensity could never be typed after a light box came back.
        if (const auto item = groupsItem<NumberItem>(shown, QStringLiteral("LIGHT_INTENSITY"))) {
            groupsSetNumber(flatboxIntensityField, item->value());
            if (flatboxIntensityField)
                flatboxIntensityField->setEnabled(!shown.isReadOnly());
        }
        break;
    case AuxGroup::Info: updateInfoTable(); break;
    case AuxGroup::Weather: updateWeatherTable(); break;
    case AuxGroup::UsbPort: groupsShowSwitches(shown, "PORT_", usbPortButtons, QStringLiteral("Port #")); break;
    case AuxGroup::UsbPortState: groupsShowLights(shown, "PORT_", usbPortStateImages); break;
    case AuxGroup::GpioOutlets:
        groupsShowSwitches(shown, "OUTLET_", gpioOutletButtons, QStringLiteral("GPIO Output #"));
        break;
    case AuxGroup::GpioSensors:
        // A missing input changes only the texts: its colours stay as the last update or reset left them.
        for (std::size_t i = 0; i < gpioSensorLabels.size(); ++i) {
            const std::size_t n = i + 1;
            if (const auto item = groupsItem<NumberItem>(shown, groupsItemName("GPIO_SENSOR_NAME_", n))) {
                setTextColor(gpioSensorLabels[i], labelColor());
                setTextColor(gpioSensorValues[i], labelColor());
                groupsSetText(gpioSensorLabels[i], item->description());
                groupsSetText(gpioSensorValues[i], groupsNumberText(item->value()));
            } else {
                groupsSetText(gpioSensorLabels[i], QStringLiteral("GPIO Input #%1").arg(n));
                groupsSetText(gpioSensorValues[i], groupsNoValue);
            }
        }
        break;
    }
}

std::shared_ptr<Property> AuxiliaryController::targetProperty(const QString &base) const
{
    if (!agent)
        return nullptr;
    const std::optional<Family> family = familyOf(auxPropertyName(base, 1));
    const int slot = family ? boundSlot(*family) : 0;
    return slot ? agent->properties.value(auxPropertyName(base, slot)) : nullptr;
}

void AuxiliaryController::powerOutletAction(QObject *sender)
{
    const auto index = groupsIndexOf(powerOutletButtons, sender);
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_POWER_OUTLET"));
    if (!index || !target || !velnor())
        return;
    velnor()->changeSwitch(target, groupsItemName("OUTLET_", *index + 1), groupsButtonOn(powerOutletButtons[*index]));
}

void AuxiliaryController::heatingAutomaticAction(QObject *)
{
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_DEW_CONTROL"));
    if (!target || !velnor())
        return;
    velnor()->changeSwitch(
            target, groupsButtonOn(heatingAutomaticButton) ? QStringLiteral("AUTOMATIC") : QStringLiteral("MANUAL"),
            true);
}

void AuxiliaryController::heaterOutletAction(QObject *sender)
{
    const auto index = groupsIndexOf(heaterOutletFields, sender);
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_HEATER_OUTLET"));
    if (!index || !target || !velnor())
        return;
    const std::optional<double> power = groupsFieldNumber(heaterOutletFields[*index]);
    if (!power)
        return;
    velnor()->changeNumbers(target, {{groupsItemName("OUTLET_", *index + 1), *power}});
}

void AuxiliaryController::flatboxLightAction(QObject *)
{
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_LIGHT_SWITCH"));
    if (!target || !velnor())
        return;
    velnor()->changeSwitch(target, groupsButtonOn(flatboxLightButton) ? QStringLiteral("ON") : QStringLiteral("OFF"),
                           true);
}

void AuxiliaryController::flatboxIntensityAction(QObject *sender)
{
    if (!sender || !flatboxIntensityField || sender != flatboxIntensityField.data())
        return;
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_LIGHT_INTENSITY"));
    if (!target || !velnor())
        return;
    const std::optional<double> intensity = groupsFieldNumber(flatboxIntensityField);
    if (!intensity)
        return;
    velnor()->changeNumbers(target, {{QStringLiteral("LIGHT_INTENSITY"), *intensity}});
}

void AuxiliaryController::usbPortAction(QObject *sender)
{
    const auto index = groupsIndexOf(usbPortButtons, sender);
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_USB_PORT"));
    if (!index || !target || !velnor())
        return;
    velnor()->changeSwitch(target, groupsItemName("PORT_", *index + 1), groupsButtonOn(usbPortButtons[*index]));
}

void AuxiliaryController::gpioOutletAction(QObject *sender)
{
    const auto index = groupsIndexOf(gpioOutletButtons, sender);
    const std::shared_ptr<Property> target = targetProperty(QStringLiteral("AUX_GPIO_OUTLETS"));
    if (!index || !target || !velnor())
        return;
    velnor()->changeSwitch(target, groupsItemName("OUTLET_", *index + 1), groupsButtonOn(gpioOutletButtons[*index]));
}

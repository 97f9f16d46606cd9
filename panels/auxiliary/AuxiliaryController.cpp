/*
 * Keeps the auxiliary panel's controls in step with the properties of one chosen agent. That agent
 * offers up to four device slots, and each group of controls shows one slot at a time: the user's
 * choice while it offers something, else one found by search. Property events come in through the
 * bus delegate methods, pass the agent binding first, and then either fill a pop-up or go to the
 * group they belong to. m_chosenSlot holds what the user picked and m_shownSlot what the controls
 * show now; rebindFamilies() compares the second with boundSlot() and resets and refills the
 * groups that differ.
 */
#include "panels/auxiliary/AuxiliaryController.h"

#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AuxiliaryNames.h"
#include "panels/auxiliary/AuxiliaryReadings.h"
#include "panels/auxiliary/AuxiliaryWindow.h"
#include "ui/AgentBinding.h"
#include "ui/HideOnDeactivate.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSignalBlocker>
#include <QWidget>

#include <array>
#include <functional>
#include <vector>

#include <velnor.h>

namespace contract = velnor::contract;

using auxiliary::disabledTextColor;
using auxiliary::setTextColor;

namespace {

const QString hostTimeName = QStringLiteral("HOST_TIME");

// The "_"-separated parts of a name, without empty ones.
QStringList nameParts(const QString &name)
{
    return name.split(QLatin1Char('_'), Qt::SkipEmptyParts);
}

// The list property that fills the related-device pop-up of a slot.
QString deviceListName(int slot)
{
    // The slot counts from 1, as in the property names; it is not an index into the pop-ups.
    return QLatin1String(contract::kAuxListPrefix) + QString::number(slot) + QLatin1String(contract::kAuxListSuffix);
}

// The properties of each group that stands for one device (AuxiliaryController::Family order);
// the first is the group's main property, the one its buttons send to.
using Family = AuxiliaryController::Family;
// Indexed by the enum's value, so a new family needs its row at the same position. boundSlot()
// relies on the main property standing first in its row.
const std::array<std::vector<const char *>, AuxiliaryController::familyCount> familyBases{{
        {"AUX_POWER_OUTLET", "AUX_POWER_OUTLET_CURRENT", "AUX_POWER_OUTLET_STATE"},
        {"AUX_HEATER_OUTLET", "AUX_DEW_CONTROL", "AUX_HEATER_OUTLET_CURRENT", "AUX_HEATER_OUTLET_STATE"},
        {"AUX_LIGHT_SWITCH", "AUX_LIGHT_INTENSITY"},
        {"AUX_USB_PORT", "AUX_USB_PORT_STATE"},
        {"AUX_GPIO_OUTLETS", "AUX_GPIO_SENSORS"},
}};

std::size_t familyIndex(Family family)
{
    return static_cast<std::size_t>(family);
}

// The resets of the control groups: each brings one row of controls back to its defaults. The
// agent change runs them all (but the flat box's); a deleted property runs its group's.
template<std::size_t N>
void resetButtons(const std::array<QPointer<QAbstractButton>, N> &buttons, const QString &title)
{
    // Arrays count from 0 and titles from 1: the button at index 0 gets "#1".
    for (std::size_t i = 0; i < N; ++i)
        if (buttons[i])
            buttons[i]->setText(title.arg(i + 1));
    for (QAbstractButton *button : buttons)
        if (button)
            button->setChecked(false);
    for (QAbstractButton *button : buttons)
        if (button)
            button->setEnabled(false);
}

template<std::size_t N>
void resetCurrents(const std::array<QPointer<QLabel>, N> &fields)
{
    for (QLabel *field : fields)
        if (field)
            field->setText(QStringLiteral("--"));
    for (QLabel *field : fields)
        setTextColor(field, disabledTextColor());
}

template<std::size_t N>
void resetLights(const std::array<QPointer<QLabel>, N> &images)
{
    const QPixmap none = QPixmap::fromImage(statusNoneImage());
    for (QLabel *image : images)
        if (image)
            image->setPixmap(none);
}

void resetHeaterLabels(const AuxiliaryOutlets &o)
{
    for (std::size_t i = 0; i < o.heaterOutletLabels.size(); ++i)
        if (QLabel *label = o.heaterOutletLabels[i])
            label->setText(QObject::tr("Heater outlet #%1").arg(i + 1));
}

void disableHeaterFields(const AuxiliaryOutlets &o)
{
    for (QLineEdit *field : o.heaterOutletFields)
        if (field)
            field->setEnabled(false);
}

void resetGpioSensors(const AuxiliaryOutlets &o)
{
    for (QLabel *label : o.gpioSensorLabels)
        setTextColor(label, disabledTextColor());
    for (std::size_t i = 0; i < o.gpioSensorLabels.size(); ++i)
        if (QLabel *label = o.gpioSensorLabels[i])
            label->setText(QObject::tr("GPIO Input #%1").arg(i + 1));
}

void resetGpioValues(const AuxiliaryOutlets &o)
{
    for (QLabel *value : o.gpioSensorValues)
        setTextColor(value, disabledTextColor());
    for (QLabel *value : o.gpioSensorValues)
        if (value)
            value->setText(QStringLiteral("--"));
}

void disable(QWidget *control)
{
    if (control)
        control->setEnabled(false);
}

} // namespace

const QString AuxiliaryController::localServerTitle = AgentBinding::localServerTitle();
const QString AuxiliaryController::agentModule = QStringLiteral("velnor_agent_auxiliary");
const QString AuxiliaryController::localAgent = QStringLiteral("Auxiliary Agent");

AuxiliaryController::AuxiliaryController(QObject *parent)
    : VELNORController(parent)
    , clock([] { return QDateTime::currentDateTime(); })
    , m_binding(*this, {localAgent}, agent, bindingHooks())
{
    m_window = new AuxiliaryWindow(*this);
    m_binding.attach(agentPopUp);
    attachTables();
    // The controls start at the defaults every reset gives them.
    resetControls();
    updateWeatherState();
}

AuxiliaryController::~AuxiliaryController()
{
    delete panel.data();
    delete m_window;
}

// --- names ----------------------------------------------------------------------------------------------

QString AuxiliaryController::auxPropertyName(const QString &base, int slot)
{
    // The base keeps its own "AUX" behind the new prefix: "AUX_POWER_OUTLET" in slot 2 becomes
    // "AUX_2_AUX_POWER_OUTLET".
    QStringList parts = nameParts(base);
    parts.prepend(QString::number(slot));
    parts.prepend(QStringLiteral("AUX"));
    return parts.join(QLatin1Char('_'));
}

// Compares word by word and ignores the slot, so one base stands for the property in whichever
// slot it is. "AUX_2_AUX_POWER_OUTLET" has five words against the base's three and matches
// "AUX_POWER_OUTLET"; the plain "AUX_POWER_OUTLET" has no slot and does not match.
bool AuxiliaryController::auxPropertyMatches(const QString &name, const QString &base)
{
    const QStringList parts = nameParts(name);
    if (parts.isEmpty())
        return false;
    if (parts.first() != QLatin1String("AUX"))
        return name == base;
    // "AUX", the slot and the device's first word stand before the rest of the base's words.
    const QStringList baseParts = nameParts(base);
    // The exact count keeps a longer name from matching a shorter base: "AUX_1_AUX_USB_PORT_STATE"
    // has six words, and "AUX_USB_PORT" asks for five.
    if (parts.size() != baseParts.size() + 2)
        return false;
    // Starts at 1 because the base's first word would stand at parts[2], which may differ.
    for (qsizetype i = 1; i < baseParts.size(); ++i)
        if (parts[i + 2] != baseParts[i])
            return false;
    return true;
}

// "AUX_3_AUX_DEW_CONTROL" gives Heater. Properties outside the groups, such as those of the info
// and weather tables, give nothing, and callers must allow for that.
std::optional<AuxiliaryController::Family> AuxiliaryController::familyOf(const QString &propertyName)
{
    for (std::size_t f = 0; f < familyCount; ++f)
        for (const char *base : familyBases[f])
            if (auxPropertyMatches(propertyName, QLatin1String(base)))
                return static_cast<Family>(f);
    return std::nullopt;
}

int AuxiliaryController::slotOf(const QString &propertyName)
{
    const QStringList parts = nameParts(propertyName);
    if (parts.size() < 2 || parts.first() != QLatin1String("AUX"))
        return 0;
    // toInt() gives 0 for a word that is not a number, so such a name ends up with no slot, just
    // as "AUX_7_..." does.
    const int slot = parts[1].toInt();
    return slot >= 1 && slot <= 4 ? slot : 0;
}

// --- which device each group stands for ---------------------------------------------------------------

int AuxiliaryController::boundSlot(Family family) const
{
    // Slot 0 means that the group shows no device, here and in m_shownSlot; in m_chosenSlot it
    // means that the user has made no choice.
    if (!agent)
        return 0;
    const std::vector<const char *> &bases = familyBases[familyIndex(family)];
    // With mainOnly just the first base counts; otherwise a single property of the group is
    // enough.
    const auto offers = [this, &bases](int slot, bool mainOnly) {
        for (const char *base : bases) {
            if (agent->properties.contains(auxPropertyName(QLatin1String(base), slot)))
                return true;
            if (mainOnly)
                break;
        }
        return false;
    };
    // The choice is not cleared when its slot stops offering the group. The search below takes
    // over meanwhile, and the chosen device gets the group back when its properties return.
    const int chosen = m_chosenSlot[familyIndex(family)];
    if (chosen && offers(chosen, false))
        return chosen;
    // The first pass wants the main property, since without it the group's buttons have nothing to
    // send to. If slot 1 has only "AUX_USB_PORT_STATE" and slot 3 has "AUX_USB_PORT", the USB
    // group goes to slot 3; slot 1 would win only if no slot had the main property.
    for (const bool mainOnly : {true, false})
        for (int slot = 1; slot <= 4; ++slot)
            if (offers(slot, mainOnly))
                return slot;
    return 0;
}

QString AuxiliaryController::slotDeviceName(int slot) const
{
    // The device's name is the description of the first item switched on in the slot's list. With
    // no list yet, or nothing selected in it, the slot number stands in, as in "Device 2".
    if (const std::shared_ptr<Property> list = agent ? agent->properties.value(deviceListName(slot)) : nullptr)
        for (const QString &name : list->itemNames)
            if (const auto item = list->item<SwitchItem>(name); item && item->value())
                return item->description();
    return tr("Device %1").arg(slot);
}

void AuxiliaryController::familyAction(Family family)
{
    QComboBox *popUp = familyPopUps[familyIndex(family)];
    if (!popUp || popUp->currentIndex() < 0)
        return;
    // Each entry carries its slot as data, because its position says little: with devices in slots
    // 2 and 4, index 1 is slot 4.
    m_chosenSlot[familyIndex(family)] = popUp->currentData().toInt();
    rebindFamilies();
}

// Must run after each change that can move a group: a user's choice, a new property or a deleted
// one. Groups whose slot stays the same are left alone, so their controls keep their state.
void AuxiliaryController::rebindFamilies()
{
    for (std::size_t f = 0; f < familyCount; ++f) {
        const int slot = boundSlot(static_cast<Family>(f));
        if (slot == m_shownSlot[f])
            continue;
        // A group no device offers any more keeps what the deletions left; a group that changes
        // device starts again from its defaults.
        m_shownSlot[f] = slot;
        if (!agent || !slot)
            continue;
        resetFamily(static_cast<Family>(f));
        // The reset wiped the whole group, so each property the new slot already has is shown
        // again here; waiting for the next change would leave the controls at their defaults.
        const QList<std::shared_ptr<Property>> properties = agent->properties.values();
        for (const std::shared_ptr<Property> &property : properties)
            if (slotOf(property->name) == slot && familyOf(property->name) == static_cast<Family>(f))
                showGroupProperty(property);
    }
    // Runs even when no group moved, since a device may have joined or left the choices without
    // being the one shown.
    refillFamilyPopUps();
}

void AuxiliaryController::refillFamilyPopUps()
{
    for (std::size_t f = 0; f < familyCount; ++f) {
        QComboBox *popUp = familyPopUps[f];
        if (!popUp)
            continue;
        // Clearing, filling and selecting would each report a changed index, as if the user had
        // picked a device.
        const QSignalBlocker quiet(popUp);
        popUp->clear();
        if (agent)
            for (int slot = 1; slot <= 4; ++slot)
                for (const char *base : familyBases[f])
                    if (agent->properties.contains(auxPropertyName(QLatin1String(base), slot))) {
                        popUp->addItem(slotDeviceName(slot), slot);
                        // One property is enough to list the device; going on would add it once
                        // for each further property of the group.
                        break;
                    }
        // When the group shows no device, findData(0) finds nothing and returns -1, which leaves
        // the pop-up without a selection.
        popUp->setCurrentIndex(popUp->findData(m_shownSlot[f]));
        // A single device leaves nothing to choose, so the pop-up and its label appear only from
        // two on.
        const bool choice = popUp->count() > 1;
        popUp->setVisible(choice);
        if (familyLabels[f])
            familyLabels[f]->setVisible(choice);
    }
}

// Resets all parts of one group, for a change of device within the same agent. A control added to
// a group belongs here, in the deletion resets of propertyDeleted() and, except for the flat box,
// in resetControls(); otherwise it would keep the previous device's value.
void AuxiliaryController::resetFamily(Family family)
{
    AuxiliaryOutlets &o = *this;
    switch (family) {
    case Family::Power:
        resetButtons(o.powerOutletButtons, tr("Power outlet #%1"));
        resetCurrents(o.powerOutletCurrentFields);
        resetLights(o.powerOutletStateImages);
        break;
    case Family::Heater:
        disable(o.heatingAutomaticButton);
        resetHeaterLabels(o);
        disableHeaterFields(o);
        resetCurrents(o.heaterOutletCurrentFields);
        resetLights(o.heaterOutletStateImages);
        break;
    case Family::Flatbox:
        disable(o.flatboxLightButton);
        disable(o.flatboxIntensityField);
        break;
    case Family::Usb:
        resetButtons(o.usbPortButtons, tr("Port #%1"));
        resetLights(o.usbPortStateImages);
        break;
    case Family::Gpio:
        resetButtons(o.gpioOutletButtons, tr("GPIO Output #%1"));
        resetGpioSensors(o);
        resetGpioValues(o);
        break;
    }
}

// --- the panel and the choices -----------------------------------------------------------------------

void AuxiliaryController::show(QObject *)
{
    if (panel)
        showPanel(panel);
}

void AuxiliaryController::agentAction(QObject *)
{
    m_binding.choose();
}

AgentBinding::Hooks AuxiliaryController::bindingHooks()
{
    AgentBinding::Hooks hooks;
    // The order matters: the agent is set before anything reads it, the reset comes before the
    // replay, which it would otherwise wipe, and the shown slots are noted last, when the new
    // agent and the cleared choices decide them.
    hooks.bind = [this](const std::shared_ptr<Device> &chosen) {
        agent = chosen;
        resetControls();
        // The flat box keeps what it showed: its controls follow only its own properties.
        m_chosenSlot.fill(0);
        updateWeatherState();
        refreshAllProperties();
        noteShownSlots();
    };
    // The local agent is taken at once, without a log line and without a reset; its properties
    // are shown over whatever the controls held.
    hooks.takeLocal = [this](const std::shared_ptr<Device> &local) {
        agent = local;
        m_chosenSlot.fill(0);
        refreshAllProperties();
        noteShownSlots();
    };
    return hooks;
}

// Takes the place of rebindFamilies() after a replay. That method would find the slots changed and
// reset and refill groups that have just been filled.
void AuxiliaryController::noteShownSlots()
{
    // The replay has shown each group's bound slot over the controls: nothing to reset.
    for (std::size_t f = 0; f < familyCount; ++f)
        m_shownSlot[f] = boundSlot(static_cast<Family>(f));
    refillFamilyPopUps();
}

void AuxiliaryController::refreshAllProperties()
{
    m_binding.replay([this](const std::shared_ptr<Property> &property) { propertyChanged(property); });
}

// Returns the controls to the state of having no agent. It leaves m_chosenSlot and m_shownSlot
// alone, so a caller that changes the agent has to bring those up to date itself.
void AuxiliaryController::resetControls()
{
    AuxiliaryOutlets &o = *this;
    for (QComboBox *popUp : o.auxiliaryPopUps)
        if (popUp) {
            popUp->clear();
            popUp->setEnabled(false);
        }
    resetButtons(o.powerOutletButtons, tr("Power outlet #%1"));
    resetCurrents(o.powerOutletCurrentFields);
    resetLights(o.powerOutletStateImages);
    disable(o.heatingAutomaticButton);
    resetHeaterLabels(o);
    disableHeaterFields(o);
    resetCurrents(o.heaterOutletCurrentFields);
    resetLights(o.heaterOutletStateImages);
    resetButtons(o.usbPortButtons, tr("Port #%1"));
    resetLights(o.usbPortStateImages);
    resetButtons(o.gpioOutletButtons, tr("GPIO Output #%1"));
    resetGpioSensors(o);
    resetGpioValues(o);
    // The lists are emptied before their models reload, so that no row of the previous agent is
    // left to show.
    infoLabel.clear();
    infoValue.clear();
    if (m_infoModel)
        m_infoModel->reload();
    weatherLabel.clear();
    weatherValue.clear();
    if (m_weatherModel)
        m_weatherModel->reload();
    humidity.reset();
    temperature.reset();
}

// --- related devices ------------------------------------------------------------------------------------------

void AuxiliaryController::auxiliaryAction(int slot)
{
    // Slots run from 1 to the number of pop-ups, and the array from 0, hence the check before slot
    // - 1 is used.
    if (slot < 1 || slot > int(auxiliaryPopUps.size()))
        return;
    QComboBox *popUp = auxiliaryPopUps[slot - 1];
    if (!popUp)
        return;
    AgentBinding::deviceChosen(velnor(), popUp, m_binding.property(deviceListName(slot)));
}

// --- bus delegate ------------------------------------------------------------------------------------------------

void AuxiliaryController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    // The agent loads whenever its module is announced (possibly on the driver-list worker).
    if (driver->name == agentModule)
        driver->load();
}

void AuxiliaryController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // Any device that keeps a clock of its own gets the host's, not only the agent.
    if (property->name == hostTimeName) {
        if (velnor())
            velnor()->changeTexts(property, {{QStringLiteral("TIME"), hostTimeString(clock())}});
        return;
    }
    // True means that the binding has dealt with the property itself; showing it again here would
    // be a second pass.
    if (m_binding.defined(property))
        return;
    propertyChanged(property);
    // A new property can move a group. If it shows slot 3 and the user chose nothing, the arrival
    // of "AUX_1_AUX_USB_PORT" makes boundSlot() answer 1, and the USB group changes over to that
    // device.
    if (agent && property->device == agent)
        rebindFamilies();
}

void AuxiliaryController::applyPreferences()
{
    m_binding.retitle();
}

void AuxiliaryController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (!agent || property->device != agent)
        return;
    for (int slot = 1; slot <= int(auxiliaryPopUps.size()); ++slot)
        if (property->name == deviceListName(slot)) {
            AgentBinding::fillDeviceChooser(velnor(), auxiliaryPopUps[slot - 1], *property);
            // The names in the group pop-ups come from the selection in these lists, so a newly
            // selected device has to be renamed there too.
            refillFamilyPopUps();
            return;
        }
    showGroupProperty(property);
}

void AuxiliaryController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    if (m_binding.deleted(property) || !agent || property->device != agent)
        return;

    // The group of the first base name the deleted property stands for goes back to its
    // defaults; the model no longer holds the property, so the tables' rebuilds leave it out.
    AuxiliaryOutlets &o = *this;
    // Finer than resetFamily(): losing one property resets just the controls it fed, while the
    // rest of the group goes on showing the same device. The entries capture locals by reference
    // and must not outlive this call.
    const std::pair<const char *, std::function<void()>> resets[] = {
            {"AUX_POWER_OUTLET",
             [&o] {
                 resetButtons(o.powerOutletButtons, tr("Power outlet #%1"));
             }},
            {"AUX_POWER_OUTLET_CURRENT",
             [&o] {
                 resetCurrents(o.powerOutletCurrentFields);
             }},
            {"AUX_POWER_OUTLET_STATE",
             [&o] {
                 resetLights(o.powerOutletStateImages);
             }},
            {"AUX_DEW_CONTROL",
             [&o] {
                 disable(o.heatingAutomaticButton);
             }},
            {"AUX_HEATER_OUTLET",
             [&o] {
                 resetHeaterLabels(o);
                 disableHeaterFields(o);
                 // Only a deletion greys the labels; resetFamily() and resetControls() restore
                 // their text and leave the colour.
                 for (QLabel *label : o.heaterOutletLabels)
                     setTextColor(label, disabledTextColor());
             }},
            {"AUX_HEATER_OUTLET_CURRENT",
             [&o] {
                 resetCurrents(o.heaterOutletCurrentFields);
             }},
            {"AUX_HEATER_OUTLET_STATE",
             [&o] {
                 resetLights(o.heaterOutletStateImages);
             }},
            {"AUX_LIGHT_SWITCH",
             [&o] {
                 disable(o.flatboxLightButton);
             }},
            {"AUX_LIGHT_INTENSITY",
             [&o] {
                 disable(o.flatboxIntensityField);
             }},
            {"AUX_INFO",
             [this] {
                 updateInfoTable();
             }},
            {"AUX_WEATHER",
             [this] {
                 updateWeatherTable();
             }},
            {"AUX_USB_PORT",
             [&o] {
                 resetButtons(o.usbPortButtons, tr("Port #%1"));
             }},
            {"AUX_USB_PORT_STATE",
             [&o] {
                 resetLights(o.usbPortStateImages);
             }},
            {"AUX_GPIO_OUTLETS",
             [&o] {
                 resetButtons(o.gpioOutletButtons, tr("GPIO Output #%1"));
             }},
            {"AUX_GPIO_SENSORS",
             [&o] {
                 resetGpioSensors(o);
                 resetGpioValues(o);
             }},
    };
    for (const auto &[base, reset] : resets)
        if (auxPropertyMatches(property->name, QLatin1String(base))) {
            // The property of a device the group does not show leaves the controls alone (they
            // show another device, which still offers the group); any other resets its part. The
            // group then binds anew (to another device that offers it, when its own no longer does).
            const std::optional<Family> family = familyOf(property->name);
            const int shown = family ? m_shownSlot[familyIndex(*family)] : 0;
            // Example with slot 2 shown: deleting a property of slot 1 leaves the controls alone
            // as long as boundSlot() still answers 2, while deleting one of slot 2 resets its
            // part. Info and weather properties have no family, so their tables are always
            // rebuilt.
            if (!family || !shown || slotOf(property->name) == shown || boundSlot(*family) != shown)
                reset();
            break;
        }
    // If slot 2 has just lost its last property of a group and slot 4 offers it, the group is
    // reset and filled from slot 4. If no slot does, the shown slot becomes 0 and the pop-up loses
    // the entry.
    rebindFamilies();
}

/*
 * Turns button clicks, rotator edits and sky-map requests into property writes on the bus. Simple
 * commands look up their switch item and write it at once on the GUI thread. Slew and sync are
 * chains: the unpark step comes first, then the map's selection is read, then the coordinate mode
 * is switched and answered, and last the target is written. The two waits in a chain run on the
 * global queue and share one counter. What follows a wait returns to the GUI thread and first
 * checks a QPointer, because this object may have been deleted meanwhile.
 */
#include "panels/mount/MountCommands.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/MountNames.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountUpdates.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace contract = velnor::contract;

namespace {

// The switch item of that name, or null.
std::shared_ptr<SwitchItem> commandSwitch(const std::shared_ptr<Property> &property, const QString &name)
{
    return property ? std::dynamic_pointer_cast<SwitchItem>(property->items.value(name)) : nullptr;
}

// Looks the property up on a given device, for the slew and sync steps that keep the agent they
// started with instead of asking the panel again. A null device and an unknown name both give
// null.
std::shared_ptr<Property> commandProperty(const std::shared_ptr<Device> &device, const QString &name)
{
    return device ? device->properties.value(name) : nullptr;
}

// Counts a wait from its queueing until its task on the global queue ends, whichever way it ends.
// Shared with the task, so the count outlives the panel.
class CommandWaitCount
{
public:
    // Counts up in the constructor, so a wait is included from the moment it is queued, before its
    // task starts.
    explicit CommandWaitCount(std::shared_ptr<std::atomic<int>> count)
        : m_count(std::move(count))
    {
        ++*m_count;
    }
    // Runs when the last shared_ptr to this object goes, which may be on a queue thread; the
    // counter is atomic for that reason.
    ~CommandWaitCount() { --*m_count; }
    // A copy would count down a second time for one count up, so tasks share the object through a
    // shared_ptr instead.
    CommandWaitCount(const CommandWaitCount &) = delete;
    CommandWaitCount &operator=(const CommandWaitCount &) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_count;
};

} // namespace

// Also serves as the mark of typed coordinates: the sheet's OK stores it in the entry and
// targetName compares against it, so both must use this one constant.
const QString MountCommands::manualEntryName = QStringLiteral("Manually entered coordinates");

// The panel is the QObject parent and deletes this object with itself, which is also what clears
// the QPointers held by running waits.
MountCommands::MountCommands(MountAgentController &panel)
    : QObject(&panel)
    , p(panel)
{}

// --- wiring --------------------------------------------------------------------------------------------

void MountCommands::connectControls()
{
    // Controls that the window does not have are skipped. With this object as the receiver, Qt
    // drops the connections when it is destroyed.
    const auto onClick = [this](QAbstractButton *button, void (MountCommands::*action)()) {
        if (button)
            connect(button, &QAbstractButton::clicked, this, action);
    };
    onClick(p.parkButton, &MountCommands::parkAction);
    onClick(p.parkButton2, &MountCommands::parkAction);
    onClick(p.homeButton, &MountCommands::homeAction);
    onClick(p.homeButton2, &MountCommands::homeAction);
    onClick(p.slewButton, &MountCommands::slewToAction);
    onClick(p.syncButton, &MountCommands::syncTo);
    onClick(p.stopButton, &MountCommands::stopAction);
    onClick(p.trackingButton, &MountCommands::trackingAction);
    onClick(p.serverButton, &MountCommands::serverAction);
    onClick(p.manualEQCoordinatesOKButton, &MountCommands::manualEQCoordinatesOKAction);
    onClick(p.manualEQCoordinatesCancelButton, &MountCommands::manualEQCoordinatesCancelAction);

    if (Slider *slider = p.rotationSlider)
        connect(slider, &Slider::action, this, [this, slider] { rotationAction(slider); });
    if (DoubleStepper *stepper = p.rotationStepper)
        connect(stepper, &DoubleStepper::action, this, [this, stepper] { rotationAction(stepper); });
    // The field sends what the user typed; leaving it untouched sends nothing.
    if (QLineEdit *field = p.rotationField)
        connect(field, &QLineEdit::editingFinished, this, [this, field] {
            // Qt emits editingFinished on Return and again when the field loses focus. The
            // modified flag is cleared before the action runs, so one edit is sent once.
            if (!field->isModified())
                return;
            field->setModified(false);
            rotationAction(field);
        });
}

void MountCommands::setMapController(MapController *controller)
{
    // The panel's mapController must still be the earlier one here, so this has to be called
    // before the panel stores the new one. Only connections that end at this object are cut.
    if (p.mapController)
        disconnect(p.mapController, nullptr, this, nullptr);
    if (!controller)
        return;
    connect(controller, &MapController::slewToSelectionRequested, this, &MountCommands::slewToAction);
    connect(controller, &MapController::syncToSelectionRequested, this, &MountCommands::syncTo);
    connect(controller, &MapController::stopRequested, this, &MountCommands::stopAction);
    connect(controller, &MapController::parkRequested, this, &MountCommands::parkAction);
    connect(controller, &MapController::homeRequested, this, &MountCommands::homeAction);
    connect(controller, &MapController::trackingRequested, this, &MountCommands::trackingAction);
    // A controller may arrive after an agent was bound, so it takes the current state here; later
    // changes reach it through agentBound.
    controller->setMountActionsEnabled(p.agent != nullptr);
}

void MountCommands::agentBound(bool bound)
{
    if (p.mapController)
        p.mapController->setMountActionsEnabled(bound);
}

// --- simple switches ------------------------------------------------------------------------------------

void MountCommands::switchOn(const QString &property, const QString &item)
{
    // A missing agent property, an item that is absent or not a switch, or no bus makes this a
    // silent no-op.
    const std::shared_ptr<Property> target = p.agentProperty(property);
    if (commandSwitch(target, item) && p.velnor())
        p.velnor()->changeSwitch(target, item, true);
}

void MountCommands::parkAction()
{
    switchOn(QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED"));
}

void MountCommands::homeAction()
{
    switchOn(QStringLiteral("MOUNT_HOME"), QStringLiteral("HOME"));
}

void MountCommands::stopAction()
{
    switchOn(QStringLiteral("MOUNT_ABORT_MOTION"), QStringLiteral("ABORT_MOTION"));
}

void MountCommands::trackingAction()
{
    const QString name = QStringLiteral("MOUNT_TRACKING");
    const std::shared_ptr<SwitchItem> on = commandSwitch(p.agentProperty(name), QStringLiteral("ON"));
    // The button shows the agent's state, which its report sets; a click alone does not turn it.
    if (p.trackingButton)
        p.trackingButton->setChecked(on && on->value());
    // The opposite item is switched on; the current one is never written as off. With "ON" true,
    // "OFF" is written as true. Without an "ON" item the state is unknown and nothing is sent.
    if (on)
        switchOn(name, on->value() ? QStringLiteral("OFF") : QStringLiteral("ON"));
}

void MountCommands::serverAction()
{
    const QString name = QLatin1String(contract::kLx200Server);
    const std::shared_ptr<SwitchItem> started = commandSwitch(p.agentProperty(name), QStringLiteral("STARTED"));
    // Undoes the toggle that the click itself made, so the button keeps showing the reported
    // state; without a "STARTED" item it shows unchecked.
    if (p.serverButton)
        p.serverButton->setChecked(started && started->value());
    if (started)
        switchOn(name, started->value() ? QStringLiteral("STOPPED") : QStringLiteral("STARTED"));
}

// --- rotator ------------------------------------------------------------------------------------------------

void MountCommands::rotationAction(QObject *sender)
{
    Slider *slider = p.rotationSlider;
    DoubleStepper *stepper = p.rotationStepper;
    QLineEdit *field = p.rotationField;
    // The control that moved sets the others: a typed value goes to the slider and the stepper
    // before it is quantised, so what the user typed is what is sent.
    double value = 0;
    if (field && sender == field) {
        value = parseSexagesimal(field->text());
        if (slider) {
            // The value is read back after it is set, so the stepper, the field and the bus all
            // get the number the slider really holds.
            slider->setDoubleValue(value);
            value = slider->doubleValue();
        }
        if (stepper)
            stepper->setValue(value);
    } else if (stepper && sender == stepper) {
        value = stepper->value();
        if (slider) {
            slider->setDoubleValue(value);
            value = slider->doubleValue();
        }
    } else if (slider) {
        // Also reached for a sender that is neither the field nor the stepper: the slider's value
        // is then the one used.
        value = slider->doubleValue();
        if (stepper)
            stepper->setValue(value);
    } else {
        return;
    }

    const std::shared_ptr<Property> rotator = p.agentProperty(QStringLiteral("ROTATOR_POSITION"));
    const auto position =
            rotator ? std::dynamic_pointer_cast<NumberItem>(rotator->items.value(QStringLiteral("POSITION"))) : nullptr;
    // By now the slider and the stepper already follow each other, so they stay in step even
    // without an agent; only the field and the write need the item, whose step sets the rounding.
    if (!position)
        return;
    const double quantised = mountQuantised(value, mountRotatorStep(position->step()));
    if (field) {
        field->setText(mountPlainNumber(quantised));
        field->setModified(false);
    }
    // While the slider is dragged only the field follows; its release sends once.
    if (slider && sender == slider && slider->tracking())
        return;
    // A read-only property still gets its value shown in the field, but nothing is written.
    if (rotator->isReadOnly() || !p.velnor())
        return;
    p.velnor()->changeNumbers(rotator, {{QStringLiteral("POSITION"), quantised}});
}

// --- waits --------------------------------------------------------------------------------------------------

void MountCommands::unparkIfParked(std::function<void()> continuation)
{
    VELNOR *bus = p.velnor();
    if (!bus)
        return;
    const QPointer<MountCommands> alive(this);
    // Copied on the GUI thread, so the task does not read a member of an object that may be
    // deleted while it waits.
    const double limit = waitSeconds;
    auto counting = std::make_shared<CommandWaitCount>(m_waits);
    asyncGlobal([this, alive, bus, limit, counting, continuation = std::move(continuation)] {
        // The agent as it is now, read on the GUI thread that owns the model.
        const std::shared_ptr<Property> park = syncMain([this, alive]() -> std::shared_ptr<Property> {
            // The raw `this` may be used only after this check. It runs on the GUI thread, where
            // the object is also deleted, so the answer holds until the lambda returns.
            if (!alive)
                return nullptr;
            const std::shared_ptr<Property> property = p.agentProperty(QStringLiteral("MOUNT_PARK"));
            const std::shared_ptr<SwitchItem> parked = commandSwitch(property, QStringLiteral("PARKED"));
            // Null means there is nothing to wait for: the mount is not parked, or the property
            // lacks one of the two items. The continuation then runs without any switch being
            // written.
            return parked && parked->value() && commandSwitch(property, QStringLiteral("UNPARKED")) ? property
                                                                                                    : nullptr;
        });
        if (park && !bus->changeSwitchAndWait(park, QStringLiteral("UNPARKED"), {}, limit))
            return;
        // The continuation can be captured by reference because syncMain returns only after the
        // lambda ran. The panel is checked again, since it may have gone during the wait.
        syncMain([alive, &continuation] {
            if (alive)
                continuation();
        });
    });
}

// The coordinate write is the same for a slew and a sync; only this switch tells them apart. It
// must therefore be answered before the coordinates go out, or they could be taken in the previous
// mode. Without the property nothing is sent at all.
void MountCommands::setThenSendCoordinates(const std::shared_ptr<Device> &agent, const QString &item,
                                           const MapEntryPtr &entry)
{
    const std::shared_ptr<Property> set = commandProperty(agent, QStringLiteral("MOUNT_ON_COORDINATES_SET"));
    VELNOR *bus = p.velnor();
    if (!set || !bus)
        return;
    const QPointer<MountCommands> alive(this);
    const double limit = waitSeconds;
    // Held by the queue task but not by the GUI step it posts, so the count can be back at 0
    // shortly before the coordinates are written.
    auto counting = std::make_shared<CommandWaitCount>(m_waits);
    asyncGlobal([this, alive, bus, set, item, agent, entry, limit, counting] {
        const bool answered = bus->changeSwitchAndWait(set, item, {}, limit);
        // No answer (the limit, or the property went): the target is not sent.
        if (!answered)
            return;
        asyncMain([this, alive, agent, entry, item] {
            if (!alive)
                return;
            // Only a goto names its target; a sync sends the coordinates alone.
            if (item == QLatin1String("TRACK"))
                sendTargetName(agent, entry);
            sendTargetCoordinates(agent, entry);
        });
    });
}

void MountCommands::sendTargetName(const std::shared_ptr<Device> &agent, const MapEntryPtr &entry)
{
    // The agent keeps the name while the mount stays on that target (the imager agents write it
    // into their frames), and drops it at a goto written without one.
    const std::shared_ptr<Property> target = commandProperty(agent, QLatin1String(contract::kMountTarget));
    const QString name = entry ? targetName(*entry) : QString();
    if (!target || name.isEmpty() || !target->items.contains(QStringLiteral("NAME")) || !p.velnor())
        return;
    p.velnor()->changeTexts(target, {{QStringLiteral("NAME"), name}});
}

void MountCommands::sendTargetCoordinates(const std::shared_ptr<Device> &agent, const MapEntryPtr &entry)
{
    const std::shared_ptr<Property> coordinates =
            commandProperty(agent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
    if (!coordinates || !entry || !p.velnor())
        return;
    p.velnor()->changeNumbers(coordinates,
                              {{QStringLiteral("RA"), entry->j2kRA}, {QStringLiteral("DEC"), entry->j2kDec}});
}

QString MountCommands::targetName(const MapEntry &entry)
{
    // An entry that has a name is judged by the name alone, one without by its number. No name and
    // id 31 gives the object's name, no name and id 0 gives "", and an empty name gives "" even
    // with id 31.
    if (entry.name ? *entry.name == manualEntryName || entry.name->isEmpty() : entry.id <= 0)
        return {};
    return MapController::objectName(entry);
}

// --- slew and sync ------------------------------------------------------------------------------------------

MapEntryPtr MountCommands::selection() const
{
    return p.mapView ? p.mapView->selectionEntry() : nullptr;
}

QString MountCommands::trackRateItem(const MapEntry &entry, qsizetype itemCount, bool useKingRate, bool useCustomRate)
{
    // The Sun and the Moon come before the user's settings, since they move against the stars and
    // need their own rates.
    if (entry.name == QStringLiteral("Sun"))
        return QStringLiteral("SOLAR");
    if (entry.name == QStringLiteral("Moon"))
        return QStringLiteral("LUNAR");
    // The item count shows which optional rates exist. With both settings on, 5 items give
    // "CUSTOM", 4 give "KING" and 3 give "SIDEREAL".
    if (useCustomRate && itemCount > 4)
        return QStringLiteral("CUSTOM");
    if (useKingRate && itemCount > 3)
        return QStringLiteral("KING");
    return QStringLiteral("SIDEREAL");
}

void MountCommands::slewToAction()
{
    const std::shared_ptr<Device> agent = p.agent;
    if (!agent)
        return;
    // The agent is captured at the click, so the target goes to that agent even if another is
    // selected during the wait. The map's selection is read only afterwards, so a change made
    // during the wait counts.
    unparkIfParked([this, agent] { slewToSelection(agent); });
}

void MountCommands::slewToSelection(const std::shared_ptr<Device> &agent)
{
    const MapEntryPtr entry = selection();
    if (!entry) {
        openManualCoordinatesSheet();
        return;
    }
    if (p.addHistoryEntry)
        p.addHistoryEntry(entry);
    if (const std::shared_ptr<Property> rates = commandProperty(agent, QStringLiteral("MOUNT_TRACK_RATE"))) {
        SettingsStore &settings = defaults();
        const QString rate = trackRateItem(*entry, rates->itemNames.size(),
                                           settings.boolDefault(QStringLiteral("useKingRate"), false),
                                           settings.boolDefault(QStringLiteral("useCustomRate"), false));
        // Not waited for: an agent without the chosen rate item keeps its present rate and the
        // slew goes on.
        if (commandSwitch(rates, rate) && p.velnor())
            p.velnor()->changeSwitch(rates, rate, true);
    }
    setThenSendCoordinates(agent, QStringLiteral("TRACK"), entry);
}

void MountCommands::syncTo()
{
    const std::shared_ptr<Device> agent = p.agent;
    if (!agent)
        return;
    unparkIfParked([this, agent] { syncToSelection(agent); });
}

void MountCommands::syncToSelection(const std::shared_ptr<Device> &agent)
{
    // Taken before the question is asked, so the position sent is the one selected when the alert
    // opened.
    const MapEntryPtr entry = selection();
    if (!entry) {
        openManualCoordinatesSheet();
        return;
    }
    QMessageBox alert(QMessageBox::Warning, QString(), tr("Do you really want to SYNC telescope to this position?"),
                      QMessageBox::NoButton, p.window);
    QPushButton *cancel = alert.addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *sync = alert.addButton(tr("SYNC"), QMessageBox::AcceptRole);
    // Return alone must not sync, so Cancel is the default.
    alert.setDefaultButton(cancel);
    alert.setWindowModality(Qt::WindowModal);
    p.runAlert(alert);
    // Anything but the SYNC button, closing the alert included, ends the command before the
    // history or the agent is touched.
    if (alert.clickedButton() != sync)
        return;
    if (p.addHistoryEntry)
        p.addHistoryEntry(entry);
    setThenSendCoordinates(agent, QStringLiteral("SYNC"), entry);
}

// --- manual-coordinates sheet -----------------------------------------------------------------------------------

void MountCommands::openManualCoordinatesSheet()
{
    if (!p.eqCoordinatesSheet)
        return;
    const SettingsStore &settings = defaults();
    // Each sheet opening reloads the stored values, so text left from a cancelled edit does not
    // come back; before the first OK both fields start at 0.
    if (p.manualRaText)
        setSexagesimal(p.manualRaText, settings.doubleDefault(QStringLiteral("manualRA"), 0));
    if (p.manualDecText)
        setSexagesimal(p.manualDecText, settings.doubleDefault(QStringLiteral("manualDec"), 0));
    p.openSheet(p.eqCoordinatesSheet);
}

void MountCommands::manualEQCoordinatesOKAction()
{
    // Unvalidated: the agent refuses coordinates it cannot take.
    const double ra = p.manualRaText ? parseSexagesimal(p.manualRaText->text()) : 0;
    const double dec = p.manualDecText ? parseSexagesimal(p.manualDecText->text()) : 0;
    auto entry = std::make_shared<MapEntry>(ra, dec);
    entry->name = manualEntryName;
    SettingsStore &settings = defaults();
    // The entry needs its altitude and azimuth for the observing site in the settings; a site
    // value that was never stored counts as 0.
    entry->updateHorizontalCoordinates(settings.doubleDefault(QStringLiteral("latitude"), 0),
                                       settings.doubleDefault(QStringLiteral("longitude"), 0),
                                       settings.doubleDefault(QStringLiteral("elevation"), 0));
    settings.setObject(QStringLiteral("manualRA"), entry->j2kRA);
    settings.setObject(QStringLiteral("manualDec"), entry->j2kDec);
    settings.synchronize();
    // The selection is how the typed target reaches the mount: the next slew or sync finds this
    // entry instead of opening the sheet again.
    if (p.mapView)
        p.mapView->setSelectionEntry(entry);
    if (p.eqCoordinatesSheet)
        p.eqCoordinatesSheet->accept();
}

void MountCommands::manualEQCoordinatesCancelAction()
{
    if (p.eqCoordinatesSheet)
        p.eqCoordinatesSheet->reject();
}

/*
 * Routes bus reports and user choices between one mount agent and the units of the mount panel. A
 * property report is first sorted by name: host time, alignment points, device lists and related
 * agents are handled at once, and what remains goes to MountUpdates. Choices in the pop-ups travel
 * the other way, as changes of the agent's list properties. The selected agent is the state
 * everything hangs on: bindAgent replaces it and drops the old selection's flags, and a replay of
 * the new agent's properties then fills the controls through the same path as live reports.
 */
#include "panels/mount/MountAgentController.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "panels/mount/AlignmentPoints.h"
#include "panels/mount/MountCommands.h"
#include "panels/mount/MountMotion.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/MountUpdates.h"
#include "panels/mount/MountWindow.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/SetupSheet.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "ui/AgentBinding.h"
#include "ui/Controls.h"
#include "ui/HideOnDeactivate.h"
#include "ui/PanelWindow.h"
#include "ui/Sheets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QMessageBox>

#include <velnor.h>

namespace contract = velnor::contract;

namespace {

// The list properties of the agent's five devices and their pop-ups.
struct MountDeviceList
{
    const char *property;
    QPointer<QComboBox> MountOutlets::*popUp;
};

// Member pointers let one static table serve any panel instance; propertyChanged resolves them
// against this at each report. A row here only gets a pop-up filled: a further device also needs
// its action in connectActions and its pop-up in resetControls.
constexpr MountDeviceList mountDeviceLists[] = {
        {contract::kMountList, &MountOutlets::mountPopUp},     {contract::kDomeList, &MountOutlets::domePopUp},
        {contract::kGpsList, &MountOutlets::gpsPopUp},         {contract::kJoystickList, &MountOutlets::joystickPopUp},
        {contract::kRotatorList, &MountOutlets::rotatorPopUp},
};

const QString mountRelatedList = QLatin1String(contract::kRelatedAgentList);

// The title of a related agent's label: the server's title for a local one (no "@"), else the
// label of its server, as a device of that name would show it (alias, appliance, host).
QString mountRelatedTitle(const QString &label)
{
    if (!label.contains(QLatin1Char('@')))
        return MountAgentController::localServerTitle;
    return Device(label).hostLabel();
}

} // namespace

const QString MountAgentController::localServerTitle = AgentBinding::localServerTitle();
const QString MountAgentController::agentModule = QStringLiteral("velnor_agent_mount");
const QString MountAgentController::localAgent = QStringLiteral("Mount Agent");

std::function<void(QDialog *)> MountAgentController::dialogShown;

// m_updates and m_binding receive this controller before the window, commands and motion exist, so
// the hooks only capture this and look the units up when they run.
MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , siderealTime([](double longitude) { return velnor_lst(0, longitude); })
    , clock([] { return QDateTime::currentDateTime(); })
    , m_updates(std::make_unique<MountUpdates>(*this))
    , m_binding(*this, {localAgent}, agent, bindingHooks())
{
    // The window builds its toolbar with the menu forms and the title-bar accessory.
    m_window = new MountWindow(*this, this);
    // The outlets are null until MountWindow has filled them, so attaching the binding and
    // connecting the actions must come after it.
    m_binding.attach(agentPopUp);
    connectActions();
    // bindAgent uses m_commands and m_motion without a null check, so no agent may be bound before
    // both have been created.
    m_commands = new MountCommands(*this);
    m_commands->connectControls();
    m_motion = std::make_unique<MountMotion>(*this);
    m_alignmentPoints = std::make_unique<AlignmentPoints>(*this);
    m_setupSheet = new SetupSheet(*this, this);
}

// Defined here because the unique_ptr members need the complete types, which the header only
// declares.
MountAgentController::~MountAgentController() = default;

// --- wiring --------------------------------------------------------------------------------------------

void MountAgentController::connectActions()
{
    using Action = void (MountAgentController::*)(QObject *);
    // Skips a pop-up that the window did not fill in. The captured pointer cannot dangle, because
    // Qt drops the connection when the pop-up that sends the signal is destroyed.
    const auto onActivated = [this](QComboBox *popUp, Action action) {
        if (popUp)
            connect(popUp, &QComboBox::activated, this, [this, popUp, action] { (this->*action)(popUp); });
    };
    onActivated(agentPopUp, &MountAgentController::agentAction);
    onActivated(mountPopUp, &MountAgentController::mountAction);
    onActivated(domePopUp, &MountAgentController::domeAction);
    onActivated(gpsPopUp, &MountAgentController::gpsAction);
    onActivated(joystickPopUp, &MountAgentController::joystickAction);
    onActivated(rotatorPopUp, &MountAgentController::rotatorAction);
    onActivated(relatedImagerAgentPopUp, &MountAgentController::imagerAgentAction);
    onActivated(relatedGuiderAgentPopUp, &MountAgentController::guiderAgentAction);

    // The buttons that show the sky-map window and the two tool panels.
    if (mapButton)
        connect(mapButton, &QAbstractButton::clicked, this, [this] {
            // Tested at the click, not at connection time: the map may be handed over later, and
            // calling an empty std::function throws.
            if (showMapWindow)
                showMapWindow();
        });
    if (manualControlPanelButton)
        connect(manualControlPanelButton, &QAbstractButton::clicked, this, [this] {
            if (manualControlPanel)
                showPanel(manualControlPanel);
        });
    if (polarAlignmentPanelButton)
        connect(polarAlignmentPanelButton, &QAbstractButton::clicked, this, [this] {
            if (polarAlignmentPanel)
                polarAlignmentPanel->showPolarAlignmentPanel();
        });
}

void MountAgentController::setMapController(MapController *controller)
{
    // The commands let go of the old window's mount commands and take the new one's.
    m_commands->setMapController(controller);
    // Replaced only after the commands have switched, so that during their call this member still
    // names the old map window.
    mapController = controller;
    mapView = controller ? controller->mapView : nullptr;
    // The two callbacks hold a QPointer rather than this controller's member, so they turn into
    // no-ops once the map window is destroyed. With a null controller they are still set, so a
    // non-empty showMapWindow does not prove that a map exists.
    const QPointer<MapController> map = controller;
    addHistoryEntry = [map](const MapEntryPtr &entry) {
        if (map)
            map->addHistoryEntry(entry);
    };
    showMapWindow = [map] {
        if (!map || !map->window)
            return;
        map->window->show();
        map->window->raise();
        map->window->activateWindow();
    };
}

void MountAgentController::show(QObject *)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

void MountAgentController::openSheet(QDialog *sheet)
{
    ::openSheet(sheet, dialogShown);
}

int MountAgentController::runAlert(QMessageBox &alert)
{
    // The leading colons select the free function; without them the name would resolve to this
    // one-argument member.
    return ::runAlert(alert, dialogShown);
}

// --- bus delegate ----------------------------------------------------------------------------------------

void MountAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    // This runs on the driver-list worker, so nothing here may touch a widget.
    if (driver->name != agentModule)
        return;
    agentDriver = driver;
    driver->load();
}

void MountAgentController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // Any device that keeps a clock of its own gets the host's (not only the agent).
    if (property->name == QLatin1String("HOST_TIME")) {
        // Sent at each definition, so a device that defines the property again gets a fresh time.
        // Without a bus the report is still consumed.
        if (velnor())
            velnor()->changeTexts(property, {{QStringLiteral("TIME"), hostTimeString(clock())}});
        return;
    }
    // Taken before the general path because that path ends in propertyChanged, which would report
    // the definition as an update; the removal of points depends on telling the two apart.
    if (property->name == AlignmentPoints::propertyName) {
        m_alignmentPoints->reported(property, true);
        return;
    }
    // A definition that the binding does not claim already carries values, so it is treated like a
    // first update.
    if (!m_binding.defined(property))
        propertyChanged(property);
}

void MountAgentController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (!agent || property->device != agent)
        return;
    const QString &name = property->name;
    for (const MountDeviceList &list : mountDeviceLists)
        if (name == QLatin1String(list.property)) {
            AgentBinding::fillDeviceChooser(velnor(), this->*list.popUp, *property);
            return;
        }
    if (name == mountRelatedList) {
        fillRelatedAgents(property);
        return;
    }
    // A replay after a new binding also arrives here, but bindAgent has cleared both alignment
    // flags by then, so it neither asks nor deletes.
    if (name == AlignmentPoints::propertyName) {
        m_alignmentPoints->reported(property, false);
        return;
    }
    m_updates->changed(property);
}

void MountAgentController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    // The binding stands first in the condition so that it sees every deletion, including those of
    // other devices and those that come while no agent is selected.
    if (m_binding.deleted(property) || !agent || property->device != agent)
        return;
    m_updates->deleted(property);
}

void MountAgentController::applyPreferences()
{
    // Retitling must come first: rebuilding the related pop-ups reads the current text of the
    // agent pop-up to pick a default, and would otherwise compare with the old title.
    m_binding.retitle();
    if (const std::shared_ptr<Property> related = agentProperty(mountRelatedList))
        propertyChanged(related);
}

// --- agents ------------------------------------------------------------------------------------------------

void MountAgentController::refreshAllProperties()
{
    // Replays as changes, not definitions, so that switching agents does not answer "HOST_TIME"
    // again or present stored alignment points as newly defined.
    m_binding.replay([this](const std::shared_ptr<Property> &property) { propertyChanged(property); });
}

AgentBinding::Hooks MountAgentController::bindingHooks()
{
    AgentBinding::Hooks hooks;
    // The order matters: the controls are cleared after the old agent is released and before the
    // new one is replayed, since clearing later would wipe the fresh values. With no agent chosen
    // the replay does nothing and the controls stay empty and disabled.
    hooks.bind = [this](const std::shared_ptr<Device> &chosen) {
        bindAgent(chosen);
        resetControls();
        refreshAllProperties();
    };
    // The local agent is taken at once, without a log line and without clearing the controls
    // first; its properties are replayed.
    hooks.takeLocal = [this](const std::shared_ptr<Device> &local) {
        // An agent that is already bound is not bound again, which keeps its related defaults and
        // alignment flags and does not interrupt a held motion button; its properties are replayed
        // all the same.
        if (agent != local)
            bindAgent(local);
        refreshAllProperties();
    };
    return hooks;
}

// Changes the selection only. It neither clears nor refills the pop-ups, so the caller has to
// follow it with resetControls, refreshAllProperties or both.
void MountAgentController::bindAgent(const std::shared_ptr<Device> &device)
{
    // A hold never carries over to another agent: the old one gets its "off" steps.
    m_motion->releaseAll();
    agent = device;
    // A new selection: its related defaults may be made again, and a deletion of alignment points
    // left running for the old agent (or a question pending) never reaches the new one.
    imagerDefault.reset();
    guiderDefault.reset();
    checkAlignmentPoints = false;
    removeAlignmentPoints = false;
    // Comes last, so the commands react when the new agent is in place and the old flags are gone.
    m_commands->agentBound(agent != nullptr);
}

void MountAgentController::agentAction(QObject *)
{
    m_binding.choose();
}

void MountAgentController::resetControls()
{
    const auto clearPopUp = [](QComboBox *popUp) {
        if (popUp) {
            popUp->clear();
            popUp->setEnabled(false);
        }
    };
    // The agent pop-up is left out because it holds the choice itself, not something that belongs
    // to the agent. Clearing these does not emit activated, so no choice is sent to the bus.
    for (QComboBox *popUp : {relatedImagerAgentPopUp.data(), relatedGuiderAgentPopUp.data(), mountPopUp.data(),
                             domePopUp.data(), gpsPopUp.data(), joystickPopUp.data(), rotatorPopUp.data()})
        clearPopUp(popUp);
    for (QWidget *control : std::initializer_list<QWidget *>{
                 serverButton.data(),     setupButton.data(),     parkButton.data(),      parkButton2.data(),
                 homeButton.data(),       homeButton2.data(),     slewButton.data(),      syncButton.data(),
                 stopButton.data(),       trackingButton.data(),  leftButton.data(),      rightButton.data(),
                 upButton.data(),         downButton.data(),      leftButton2.data(),     rightButton2.data(),
                 upButton2.data(),        downButton2.data(),     minSpeedButton.data(),  slowSpeedButton.data(),
                 fastSpeedButton.data(),  maxSpeedButton.data(),  minSpeedButton2.data(), slowSpeedButton2.data(),
                 fastSpeedButton2.data(), maxSpeedButton2.data(), rotationSlider.data(),  rotationStepper.data()})
        if (control)
            control->setEnabled(false);
    m_updates->showGpsFix(-1);
}

std::shared_ptr<Property> MountAgentController::agentProperty(const QString &name) const
{
    return m_binding.property(name);
}

// --- devices ---------------------------------------------------------------------------------------------------

void MountAgentController::mountAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), mountPopUp, agentProperty(QLatin1String(contract::kMountList)));
    // A new mount: the deletion of the old one's points ends, and its points are asked about.
    removeAlignmentPoints = false;
    // Setting the flag after the send loses no report, since reports are handled on this same GUI
    // thread once the action has returned. It is set for "no mount" too; AlignmentPoints::reported
    // then spends the question without asking.
    checkAlignmentPoints = true;
}

// This and the three choices below only pass on the pop-up and its list property. Stored alignment
// points go with the mount, so no flag changes here.
void MountAgentController::domeAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), domePopUp, agentProperty(QLatin1String(contract::kDomeList)));
}

void MountAgentController::gpsAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), gpsPopUp, agentProperty(QLatin1String(contract::kGpsList)));
}

void MountAgentController::joystickAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), joystickPopUp, agentProperty(QLatin1String(contract::kJoystickList)));
}

void MountAgentController::rotatorAction(QObject *)
{
    AgentBinding::deviceChosen(velnor(), rotatorPopUp, agentProperty(QLatin1String(contract::kRotatorList)));
}

// --- related agents -----------------------------------------------------------------------------------------------

void MountAgentController::fillRelatedAgents(const std::shared_ptr<Property> &list)
{
    QComboBox *imagers = relatedImagerAgentPopUp;
    QComboBox *guiders = relatedGuiderAgentPopUp;
    // One pass over the list fills both pop-ups, so if either is missing the other is left as it
    // is.
    if (!imagers || !guiders)
        return;
    imagers->clear();
    guiders->clear();
    // The first entry carries no item data. relatedAgentSelected skips entries without data, so
    // choosing this one turns every agent listed in the pop-up off.
    imagers->addItem(tr("No imager agent"));
    guiders->addItem(tr("No guider agent"));
    // Needs a selected agent; propertyChanged has checked that before calling.
    const std::optional<QString> suffix = agent->remoteSuffix();
    bool localImager = false;
    bool localGuider = false;
    for (const QString &name : list->itemNames) {
        const auto item = std::dynamic_pointer_cast<SwitchItem>(list->items.value(name));
        if (!item)
            continue;
        QComboBox *target = nullptr;
        bool *localMark = nullptr;
        // A prefix test, so that a name with a server suffix after "Imager Agent" is sorted in as
        // well. Agents of other kinds are ignored.
        if (name.startsWith(QLatin1String("Imager Agent"))) {
            target = imagers;
            localMark = &localImager;
        } else if (name.startsWith(QLatin1String("Guider Agent"))) {
            target = guiders;
            localMark = &localGuider;
        } else {
            continue;
        }
        // One local entry is enough: a later remote one does not clear the mark.
        if (addRelatedAgentEntry(target, name, *item, suffix, mountRelatedTitle))
            *localMark = true;
    }
    // Enabled even when no agent was found and only the "No ... agent" entry is there.
    imagers->setEnabled(true);
    guiders->setEnabled(true);

    // The defaults (RelatedAgentDefault): a local related agent, else the one on the mount agent's own server.
    const QString own = agentPopUp && agentPopUp->currentIndex() >= 0 ? agentPopUp->currentText() : QString();
    // The callbacks capture locals by reference, so offer may run them only during the call and
    // must not keep them.
    imagerDefault.offer(imagers, localImager, own, [&] { relatedAgentSelected(imagers); });
    guiderDefault.offer(guiders, localGuider, own, [&] { relatedAgentSelected(guiders); });
}

void MountAgentController::relatedAgentSelected(QComboBox *popUp)
{
    const std::shared_ptr<Property> list = agentProperty(mountRelatedList);
    if (!popUp || !list || !velnor())
        return;
    // Every listed agent of this pop-up: the selected one on, the others off. The other pop-up's
    // items keep their values.
    QList<QPair<QString, bool>> values;
    // With the entries "No imager agent", A and B, selecting B sends A off and B on; selecting the
    // first entry sends both off. All values leave in one change, not one per agent.
    for (int i = 0; i < popUp->count(); ++i) {
        const QVariant name = popUp->itemData(i);
        if (name.isValid())
            values.append({name.toString(), i == popUp->currentIndex()});
    }
    velnor()->changeSwitches(list, values);
}

void MountAgentController::imagerAgentAction(QObject *)
{
    // Recorded before the send, because the agent's answer can refill the pop-ups and offer a
    // default again, which must not override the user.
    imagerDefault.userChose();
    relatedAgentSelected(relatedImagerAgentPopUp);
}

void MountAgentController::guiderAgentAction(QObject *)
{
    // Settles the guider default only; the imager pop-up may still receive its automatic choice.
    guiderDefault.userChose();
    relatedAgentSelected(relatedGuiderAgentPopUp);
}

// --- position ----------------------------------------------------------------------------------------------------

void MountAgentController::updateMountPosition()
{
    m_updates->updateMountPosition();
}

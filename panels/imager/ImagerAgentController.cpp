/*
 * Routes the imager window's actions and the bus callbacks to the units that do the work, keeping
 * for itself little beyond filtering, null checks and the digital camera's preference switches. A
 * defined or deleted property is offered to the agent binding before the dispatcher, and the
 * dispatcher gets it only if it belongs to the bound agent. That agent is the state these paths
 * share: the filters, the preferences and the process starts all test it. A new choice runs
 * through the binding, which calls back into the actions unit to unbind and bind. The window must
 * exist before the binding attaches to its pop-up, and the set-up follows both.
 */
#include "panels/imager/ImagerAgentController.h"

#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "imageview/ImageController.h"
#include "panels/imager/CaptureCommands.h"
#include "panels/imager/ControlStates.h"
#include "panels/imager/FocuserControl.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerActions.h"
#include "panels/imager/ImagerDispatch.h"
#include "panels/imager/ImagerWindow.h"
#include "ui/PanelWindow.h"
#include "ui/Sheets.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace contract = velnor::contract;

namespace {

// Compared with the driver's name in driverAdded, so it must match that name exactly or the agent
// is not loaded from here.
const QString agentModule = QStringLiteral("velnor_agent_imager");
const QString localAgent = QStringLiteral("Imager Agent");

// The items the preferences choose in the digital camera's switches, in the order written.
struct PreferenceSwitch
{
    // The property's name on the bus, which is also the key preferenceSwitch searches by.
    const char *property;
    const char *key;
    // The value passed to the settings as the default for the key, so a preference without a
    // stored value still yields a definite item.
    bool byDefault;
    // The item to switch on when the preference is true; `off` is the one for false. The pair
    // differs by row: LOCK and UNLOCK for two, ON and OFF for the others.
    const char *on;
    const char *off;
};
// Both propertyDefined and applyPreferences work from this table, so a row added here takes effect
// when the property appears and again when the preferences are applied.
constexpr PreferenceSwitch preferenceSwitches[] = {
        {"DSLR_LOCK", "lockCameraGUI", false, "LOCK", "UNLOCK"},
        {"DSLR_MIRROR_LOCKUP", "useMirrorLockup", false, "LOCK", "UNLOCK"},
        {"DSLR_AVOID_AF", "avoidAF", true, "ON", "OFF"},
        {"DSLR_DELETE_IMAGE", "deleteDownloadedImages", true, "ON", "OFF"},
};

// Linear search by exact name. The pointer returned refers to the static table, so it stays valid
// and must not be deleted; null means that no preference governs the property.
const PreferenceSwitch *preferenceSwitch(const QString &property)
{
    for (const PreferenceSwitch &entry : preferenceSwitches)
        if (property == QLatin1String(entry.property))
            return &entry;
    return nullptr;
}

// Turns the stored preference into the item's name. For DSLR_AVOID_AF, a false "avoidAF" gives
// "OFF", while the default of true gives "ON".
QString preferenceItem(const PreferenceSwitch &entry)
{
    const bool on = defaults().boolDefault(QLatin1String(entry.key), entry.byDefault);
    return QLatin1String(on ? entry.on : entry.off);
}

} // namespace

const QList<double> ImagerAgentController::DURATIONS = {0.001, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,   2,
                                                        5,     10,   30,   60,   120, 180, 300, 600, 900};
const QList<double> ImagerAgentController::DELAYS = {0, 0.5, 1, 2, 5, 10, 30, 60, 120, 180, 300, 600, 900};
const QList<qint64> ImagerAgentController::COUNTS = {1, 5, 10, 15, 20, 30, 50, 100};
// Runs parallel to FARENHEIT: the same index means the same temperature, as -10 and 14 at index 3
// show (-10 * 9 / 5 + 32 = 14). Change both lists together to keep the set points alike.
const QStringList ImagerAgentController::CELSIUS = {"Off", "0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"};
const QStringList ImagerAgentController::FARENHEIT = {"Off", "32", "23", "14", "5", "-4", "-13", "-22", "-31"};
const QList<QPair<QString, bool>> ImagerAgentController::BREAKPOINTS_OFF = {
        {"PRE_BATCH", false}, {"PRE_CAPTURE", false}, {"POST_CAPTURE", false},
        {"PRE_DELAY", false}, {"POST_DELAY", false},  {"POST_BATCH", false}};
// Has the same names in the same order as BREAKPOINTS_OFF; only PRE_CAPTURE and POST_CAPTURE
// differ, being true here.
const QList<QPair<QString, bool>> ImagerAgentController::BREAKPOINTS_ON = {
        {"PRE_BATCH", false}, {"PRE_CAPTURE", true}, {"POST_CAPTURE", true},
        {"PRE_DELAY", false}, {"POST_DELAY", false}, {"POST_BATCH", false}};
const QString ImagerAgentController::localServerTitle = AgentBinding::localServerTitle();

std::function<void(QDialog *)> ImagerAgentController::dialogShown;

// Members are built in the order the header declares them, so m_binding comes last and its hooks
// find m_actions already there. It is also destroyed first, before the unit its hooks call. The
// units receive a panel that is still under construction, so a unit's constructor cannot count on
// the units declared after it.
ImagerAgentController::ImagerAgentController(QObject *parent)
    : VELNORController(parent)
    , clock([] { return QDateTime::currentDateTime(); })
    , m_dispatch(std::make_unique<ImagerDispatch>(*this))
    , m_capture(std::make_unique<CaptureCommands>(*this))
    , m_downloads(std::make_unique<ImageDownloads>(*this))
    , m_focuser(std::make_unique<FocuserControl>(*this))
    , m_states(std::make_unique<ControlStates>(*this))
    , m_actions(std::make_unique<ImagerActions>(*this))
    , m_binding(*this, {localAgent}, agent,
                {[this](const std::shared_ptr<Device> &old) { m_actions->unbind(old); },
                 [this](const std::shared_ptr<Device> &chosen) { m_actions->bind(chosen); },
                 {}})
{
    // The window is the widgets' owner; the builder only wires them and lives with the panel.
    new ImagerWindow(*this);
    // The first entry stands for no agent; choosing it unbinds.
    m_binding.attach(agentPopUp, tr("No agent"));
    // Runs last because the set-up needs the units, the widgets and the attached agent pop-up.
    awakeFromNib();
}

ImagerAgentController::~ImagerAgentController()
{
    // Must come before the members are destroyed: the file worker may still have queued images to
    // write, and the downloads unit has to outlive that work.
    m_downloads->waitForFiles();
    // The destructor's body runs before the members go, so the widgets disappear while the units
    // they are wired to still exist.
    delete window;
}

// --- bus delegate ----------------------------------------------------------------------------------

void ImagerAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    // This callback comes on the driver-list worker, not the GUI thread, so it must not touch
    // widgets or the panel's state.
    if (driver->name == agentModule)
        driver->load();
}

QString ImagerAgentController::hostTimeText(const QDateTime &time)
{
    return hostTimeString(time);
}

void ImagerAgentController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // Tested before any check of the agent, so whichever device defines this property is sent the
    // time. It goes no further, even when there is no bus client to answer with.
    if (property->name == QLatin1String("HOST_TIME")) {
        if (velnor())
            velnor()->changeTexts(property, {{QStringLiteral("TIME"), hostTimeText(clock())}});
        return;
    }
    // The local agent is bound with the whole binding, as a choice in the pop-up does.
    if (m_binding.defined(property))
        return;
    // A preference switch is answered with the user's setting as soon as the bound agent defines
    // it. The definition itself does not reach the dispatcher; later updates of the property do,
    // through propertyChanged.
    if (agent && property->device == agent) {
        if (const PreferenceSwitch *entry = preferenceSwitch(property->name)) {
            if (velnor())
                velnor()->changeSwitch(property, preferenceItem(*entry), true);
            return;
        }
    }
    // Any other definition is handled like a change. Those of devices other than the bound agent
    // are dropped by the filter there.
    propertyChanged(property);
}

void ImagerAgentController::propertyChanged(const std::shared_ptr<Property> &property)
{
    // The null test is needed as well as the comparison: without an agent, a property whose device
    // is null would compare equal and reach the dispatcher.
    if (!agent || property->device != agent)
        return;
    m_dispatch->changed(property);
}

void ImagerAgentController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    // The binding is asked first, whether or not an agent is bound. A deletion it takes is not
    // passed on, so the dispatcher sees only deletions of single properties that the binding left
    // alone.
    if (!m_binding.deleted(property) && agent && property->device == agent)
        m_dispatch->deleted(property);
}

void ImagerAgentController::applyPreferences()
{
    // Only the writes to the bus need an agent and a client. The steps after this block refresh
    // the panel itself and run without them too.
    if (agent && velnor()) {
        // A switch the agent does not have at the moment is skipped; propertyDefined sends the
        // preference if it appears later.
        for (const PreferenceSwitch &entry : preferenceSwitches)
            if (const std::shared_ptr<Property> property = agentProperty(QLatin1String(entry.property)))
                velnor()->changeSwitch(property, preferenceItem(entry), true);
        // The settings hold a hundredth of the values sent: the defaults 0.08 and 0.5 go out as 8
        // and 50. The lens is not in the switch table, so its definition alone does not cause this
        // write.
        if (const std::shared_ptr<Property> lens = agentProperty(QStringLiteral("CCD_LENS")))
            velnor()->changeNumbers(
                    lens, {{QStringLiteral("APERTURE"), defaults().doubleDefault("aperture", 0.08) * 100},
                           {QStringLiteral("FOCAL_LENGTH"), defaults().doubleDefault("focalLength", 0.5) * 100}});
    }
    if (coolerCombo) {
        // Emptying the box first keeps the two scales from mixing, but it also drops the entry
        // shown, so the earlier set point does not survive a change of preferences.
        coolerCombo->clear();
        coolerCombo->addItems(defaults().boolDefault(QStringLiteral("useFahrenheit"), false) ? FARENHEIT : CELSIUS);
    }
    showFocuserState();
    m_binding.retitle();
    // The related-agent list is fed through propertyChanged as if the bus had just sent it, so the
    // dispatcher handles it again under the new preferences without waiting for an update.
    if (const std::shared_ptr<Property> related = agentProperty(QLatin1String(contract::kRelatedAgentList)))
        propertyChanged(related);
}

// --- image reception ------------------------------------------------------------------------------

void ImagerAgentController::decodeReceivedImage(const std::shared_ptr<BLOBItem> &item)
{
    m_dispatch->decodeReceivedImage(item);
}

void ImagerAgentController::showReceivedImage(const std::shared_ptr<Image> &image)
{
    m_dispatch->showReceivedImage(image);
}

// --- capture commands -------------------------------------------------------------------------------

void ImagerAgentController::startProcess(const std::shared_ptr<Device> &device, bool streaming, bool sequenceFlag)
{
    m_capture->startProcess(device, streaming, sequenceFlag);
}

void ImagerAgentController::takePreviewExposure(std::optional<double> duration, const std::optional<QString> &format)
{
    m_capture->takePreviewExposure(duration, format);
}

void ImagerAgentController::imageFilePrefix()
{
    m_capture->imageFilePrefix();
}

void ImagerAgentController::getExposurePreviewAction(QObject *)
{
    // Passes neither a duration nor a format, leaving both choices to the capture unit.
    takePreviewExposure();
}

void ImagerAgentController::startExposurePreviewAction(QObject *)
{
    m_capture->startExposurePreview();
}

void ImagerAgentController::startExposureAction(QObject *)
{
    // The two flags select a plain batch: no streaming, no sequence. Without a bound agent the
    // click does nothing.
    if (agent)
        startProcess(agent, false, false);
}

void ImagerAgentController::startStreamingPreviewAction(QObject *)
{
    m_capture->startStreamingPreview();
}

void ImagerAgentController::startStreamingAction(QObject *)
{
    // Differs from startExposureAction only in the streaming flag.
    if (agent)
        startProcess(agent, true, false);
}

void ImagerAgentController::pauseResumeAction(QObject *)
{
    m_capture->pauseResume();
}

void ImagerAgentController::stopExposureAction(QObject *)
{
    m_capture->stopExposure();
}

void ImagerAgentController::setFrameAction(QObject *)
{
    m_capture->setFrame();
}

void ImagerAgentController::stackAction(QObject *)
{
    m_capture->stackToggle();
}

void ImagerAgentController::sequenceStartAction(QObject *sender)
{
    m_capture->sequenceStart(sender);
}

void ImagerAgentController::sequenceCancelAction(QObject *)
{
    m_capture->sequenceCancel();
}

void ImagerAgentController::numberFieldAction(QObject *sender)
{
    // The batch boxes and the focuser's fields share this action. The capture unit returns false
    // for a sender it does not handle, and only then is the focuser asked, so one edit is not
    // handled by both.
    if (!m_capture->numberField(sender))
        m_focuser->numberField(sender);
}

void ImagerAgentController::coolerAction(QObject *)
{
    m_capture->cooler();
}

void ImagerAgentController::gainAction(QObject *sender)
{
    m_capture->gain(sender);
}

void ImagerAgentController::offsetAction(QObject *sender)
{
    m_capture->offset(sender);
}

void ImagerAgentController::gammaAction(QObject *sender)
{
    m_capture->gamma(sender);
}

// --- files and downloads ------------------------------------------------------------------------------

void ImagerAgentController::saveImage(const QByteArray &data, const std::optional<QString> &name,
                                      std::function<void(std::optional<QString>)> done)
{
    m_downloads->saveImage(data, name, std::move(done));
}

void ImagerAgentController::chooseDownloadFolder(std::function<void()> continuation)
{
    m_downloads->chooseDownloadFolder(std::move(continuation));
}

void ImagerAgentController::downloadAction(QObject *)
{
    m_downloads->downloadStart();
}

void ImagerAgentController::downloadNextImage()
{
    m_downloads->downloadNextImage();
}

void ImagerAgentController::openFolderAction(QObject *)
{
    m_downloads->openFolder();
}

// --- focuser and selection ---------------------------------------------------------------------------

void ImagerAgentController::showFocuserState()
{
    m_focuser->showFocuserState();
}

void ImagerAgentController::updateFocuserControls()
{
    m_focuser->updateFocuserControls();
}

void ImagerAgentController::focusAction(QObject *sender)
{
    m_focuser->focus(sender);
}

void ImagerAgentController::speedAction(QObject *sender)
{
    m_focuser->speed(sender);
}

void ImagerAgentController::overshootAction(QObject *sender)
{
    m_focuser->overshoot(sender);
}

void ImagerAgentController::autofocusAction(QObject *)
{
    m_focuser->autofocus();
}

void ImagerAgentController::stopFocuserAction(QObject *)
{
    m_focuser->stopFocuser();
}

void ImagerAgentController::selectedWithPoint(QPointF point)
{
    m_focuser->selectedWithPoint(point);
}

void ImagerAgentController::draggedWithRect(QRectF rect, bool finished)
{
    m_focuser->draggedWithRect(rect, finished);
}

void ImagerAgentController::deselected()
{
    m_focuser->deselected();
}

void ImagerAgentController::movedWithPoint(QPointF point)
{
    m_focuser->movedWithPoint(point);
}

void ImagerAgentController::exited()
{
    m_focuser->exited();
}

// --- control states -----------------------------------------------------------------------------------

void ImagerAgentController::updateControls()
{
    m_states->updateControls();
}

void ImagerAgentController::updateWheelControls()
{
    m_states->updateWheelControls();
}

void ImagerAgentController::refreshAgentProperties()
{
    m_states->refreshAgentProperties();
}

int ImagerAgentController::numberOfRowsInTableView(const QObject *tableView) const
{
    return m_states->numberOfRows(tableView);
}

void ImagerAgentController::controlTextDidBeginEditing(QObject *field)
{
    // A sender that is null or not a line edit leaves the earlier field remembered. lastField is a
    // QPointer, so it turns null by itself when the field is destroyed.
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        lastField = edit;
}

// --- actions -------------------------------------------------------------------------------------------

void ImagerAgentController::awakeFromNib()
{
    m_actions->awakeFromNib();
}

void ImagerAgentController::agentAction(QObject *)
{
    // The sender is ignored; the binding works from the pop-up it was attached to in the
    // constructor and reports back through the hooks given there.
    m_binding.choose();
}

void ImagerAgentController::cameraAction(QObject *)
{
    m_actions->deviceSwitch(QLatin1String(contract::kCcdList), cameraPopUp);
}

void ImagerAgentController::wheelAction(QObject *)
{
    m_actions->deviceSwitch(QLatin1String(contract::kWheelList), wheelPopUp);
}

void ImagerAgentController::focuserAction(QObject *)
{
    m_actions->deviceSwitch(QLatin1String(contract::kFocuserList), focuserPopUp);
}

void ImagerAgentController::auxShutterAction(QObject *)
{
    // The window may come without this pop-up, and then the action does nothing.
    if (auxShutterPopUp)
        m_actions->deviceSwitch(QLatin1String(contract::kAux1List), auxShutterPopUp);
}

void ImagerAgentController::estimatorAction(QObject *)
{
    // The estimator is no device, but its choice takes the same path so that it is logged as well.
    m_actions->deviceSwitch(QLatin1String(contract::kImagerFocusEstimator), estimatorPopUp);
}

void ImagerAgentController::frameTypeAction(QObject *)
{
    // Frame type, mode and filter use the plain switch, without the log entry that deviceSwitch
    // adds.
    m_actions->popUpSwitch(QStringLiteral("CCD_FRAME_TYPE"), frameTypePopUp);
}

void ImagerAgentController::modeAction(QObject *)
{
    m_actions->popUpSwitch(QStringLiteral("CCD_MODE"), modePopUp);
}

void ImagerAgentController::filterAction(QObject *)
{
    m_actions->popUpSwitch(QLatin1String(contract::kWheelFilter), filterPopUp);
}

void ImagerAgentController::mountAgentAction(QObject *)
{
    // The flag marks this as the user's own choice, as opposed to a call made by the program for
    // the same pop-up.
    m_actions->relatedAgentSwitch(relatedMountAgentPopUp, true);
}

void ImagerAgentController::guiderAgentAction(QObject *)
{
    m_actions->relatedAgentSwitch(relatedGuiderAgentPopUp, true);
}

void ImagerAgentController::imagePrefixAction(QObject *)
{
    m_actions->imagePrefix();
}

void ImagerAgentController::showSetupPanel(QObject *)
{
    m_actions->showSetupPanel();
}

void ImagerAgentController::folderAction(QObject *)
{
    m_actions->folder();
}

void ImagerAgentController::setupOKAction(QObject *)
{
    m_actions->setupOK();
}

void ImagerAgentController::setupCancelAction(QObject *)
{
    m_actions->setupCancel();
}

void ImagerAgentController::showSyncPanel(QObject *)
{
    m_actions->showSyncPanel();
}

void ImagerAgentController::viewerAction(QObject *)
{
    // The viewer is handed over after construction and may be destroyed before the panel; the
    // QPointer is null in both cases and the action is then ignored.
    if (imageController)
        imageController->show();
}

void ImagerAgentController::relatedImagerAgentsFieldAction(QObject *sender)
{
    m_actions->relatedImagerAgentsField(sender);
}

void ImagerAgentController::syncOKAction(QObject *)
{
    m_actions->syncOK();
}

void ImagerAgentController::syncCancelAction(QObject *)
{
    m_actions->syncCancel();
}

void ImagerAgentController::popUpSwitch(const QString &propertyName, QComboBox *popUp)
{
    m_actions->popUpSwitch(propertyName, popUp);
}

void ImagerAgentController::deviceSwitch(const QString &propertyName, QComboBox *popUp)
{
    m_actions->deviceSwitch(propertyName, popUp);
}

bool ImagerAgentController::isBulbExposure() const
{
    return m_actions->isBulbExposure();
}

// The base panel has no sequence editor: the sheet's save and the table do nothing here.
void ImagerAgentController::showSequencePanel(QObject *) {}
void ImagerAgentController::sequenceSaveAction(QObject *) {}
void ImagerAgentController::sequenceFieldAction(QObject *) {}
void ImagerAgentController::buildSequence(QObject *) {}

// --- helpers ----------------------------------------------------------------------------------------------

std::shared_ptr<Property> ImagerAgentController::agentProperty(const QString &name) const
{
    return m_binding.property(name);
}

std::shared_ptr<Property> ImagerAgentController::deviceProperty(const QString &device, const QString &name) const
{
    // Null comes back at each stage that fails: no bus client, no device of that name, or no such
    // property on it. Callers therefore need only one test.
    if (!velnor())
        return nullptr;
    const std::shared_ptr<Device> found = velnor()->devices.value(device);
    return found ? found->properties.value(name) : nullptr;
}

std::optional<QString> ImagerAgentController::agentItemName(int index) const
{
    // Also covers the index -1 that a combo box reports when nothing is selected.
    if (!agentPopUp || index < 0 || index >= agentPopUp->count())
        return std::nullopt;
    // The name is read from the entry's data, not its visible title, which may be rewritten when
    // the preferences change. An entry without data, or with empty data, stands for no agent.
    const QVariant data = agentPopUp->itemData(index);
    if (!data.isValid() || data.toString().isEmpty())
        return std::nullopt;
    return data.toString();
}

std::shared_ptr<Device> ImagerAgentController::deviceOfAgentItem(int index) const
{
    return m_binding.deviceAt(index);
}

// The leading :: in the call is needed because this member hides the free function of the same
// name. dialogShown is read at each call, so a function set after the panel was built still takes
// effect.
void ImagerAgentController::openSheet(QDialog *sheet)
{
    ::openSheet(sheet, dialogShown);
}

int ImagerAgentController::runAlert(QMessageBox &alert)
{
    // Blocks until the alert is answered, while its event loop keeps delivering events. The
    // panel's state, including the bound agent, can therefore differ afterwards, and callers
    // should test it again.
    return ::runAlert(alert, dialogShown);
}

/*
 * Carries out the user's actions on the imager panel and moves the panel from one agent to
 * another. Panel state, such as the bound agent, widgets, flags and related agents, lives in the
 * controller `p`, and changes go out through the bus object it returns. Binding first ends what
 * ran on the old agent, then clears the controls, then asks for a replay of the new agent's
 * properties. The setup and sync sheets work on a draft, in a text field or in proposed switch
 * values, and only their OK steps store or send it. Widgets, properties and the bus may be absent,
 * hence the null tests.
 */
#include "panels/imager/ImagerActions.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "imageview/ImageController.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/ImagerDispatch.h"
#include "panels/imager/ImagerWindow.h"
#include "ui/AgentBinding.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QToolBar>

namespace contract = velnor::contract;

namespace {

// One switch list on the agent serves both the mount and guider pop-ups and the sync table, so
// each sender names only the items it manages.
const QString actionsRelatedAgentList = QLatin1String(contract::kRelatedAgentList);
// Marks a toolbar whose menu forms are built, so that a second window load does not build them again.
const char actionsMenusBuilt[] = "imagerToolbarMenusBuilt";

// Fills an editable combo box with its offered values, keeping the text it shows.
void fillActionsCombo(QComboBox *combo, const QStringList &values)
{
    if (!combo)
        return;
    // Clearing the combo also empties its edit line, so the text is taken first. In a combo that
    // is not editable, a text no longer offered gives index -1, which leaves nothing selected.
    const QString shown = combo->currentText();
    combo->clear();
    combo->addItems(values);
    if (combo->isEditable())
        combo->setEditText(shown);
    else
        combo->setCurrentIndex(combo->findText(shown));
}

// The offered numbers as the combo boxes' texts: C locale, no trailing zeros ("0.001", "900").
template<typename T>
QStringList actionsNumberTexts(const QList<T> &values)
{
    QStringList texts;
    for (const T value : values)
        texts.append(QString::number(value, 'g', 15));
    return texts;
}

// With `disable` false the enabled state stays as it is; the call never enables a pop-up.
void clearActionsPopUp(QComboBox *popUp, bool disable)
{
    if (!popUp)
        return;
    popUp->clear();
    if (disable)
        popUp->setEnabled(false);
}

} // namespace

ImagerActions::ImagerActions(ImagerAgentController &panel)
    : p(panel)
{}

// Runs its body once per panel, guarded by `initialized`, which is set last. The toolbar carries
// its own mark because it can outlive that guard's reach.
void ImagerActions::awakeFromNib()
{
    if (p.initialized)
        return;
    if (p.window)
        if (QToolBar *toolbar = p.window->findChild<QToolBar *>();
            toolbar && !toolbar->property(actionsMenusBuilt).toBool()) {
            buildToolbarMenus(toolbar);
            toolbar->setProperty(actionsMenusBuilt, true);
        }
    fillActionsCombo(p.exposureCombo, actionsNumberTexts(ImagerAgentController::DURATIONS));
    fillActionsCombo(p.delayCombo, actionsNumberTexts(ImagerAgentController::DELAYS));
    fillActionsCombo(p.countCombo, actionsNumberTexts(ImagerAgentController::COUNTS));
    fillActionsCombo(p.coolerCombo, defaults().boolDefault(QStringLiteral("useFahrenheit"), false)
                                            ? ImagerAgentController::FARENHEIT
                                            : ImagerAgentController::CELSIUS);
    p.showFocuserState();
    p.initialized = true;
}

// Stops the image frames of the agent being left; `bind` turns them on for the next one. `old`
// must not be null.
void ImagerActions::unbind(const std::shared_ptr<Device> &old)
{
    if (p.velnor())
        p.velnor()->enableBLOBByName(old->name, QStringLiteral("CCD_IMAGE"), false);
}

// Makes `chosen` the panel's agent; null leaves the panel unbound with its controls cleared. The
// order matters: old work ends while `p.agent` is still the old device, and the replay comes last
// so that no clearing wipes what it fills in.
void ImagerActions::bind(const std::shared_ptr<Device> &chosen)
{
    VELNOR *velnor = p.velnor();

    // Nothing the user started on the old agent goes on, or starts again, on the new one; a
    // download cycle of the old agent ends without deleting anything.
    if (p.downloading)
        p.downloads().endCycle(std::nullopt);
    p.repeatCapture = false;
    p.captureInProgress = false;
    p.processInProgress = false;
    p.autofocusInProgress = false;
    p.downloadImages = false;
    p.saveImages = false;

    // A save still queued for the old agent compares its device with this one when it reports
    // back, so after the change it no longer asks for a file to be deleted.
    p.agent = chosen;
    p.dispatch().resetBinding();
    // The new one's frames are asked for now, before it defines its image with its camera: the first frame may
    // follow that definition before this panel has been told of it.
    if (p.agent && velnor)
        velnor->enableBLOBByName(p.agent->name, QStringLiteral("CCD_IMAGE"), true);
    if (chosen && velnor) {
        if (chosen->isControlling)
            velnor->logMessage(QStringLiteral("Agent is controlling another agents"));
        if (chosen->isControlled)
            velnor->logMessage(QStringLiteral("Agent is controlled by another agent"));
    }
    // Told only after `p.agent` has changed, so that the solver finds the new agent when it looks.
    if (p.solverController)
        p.solverController->imagerAgentChanged();

    // The old agent's controls are cleared; the replay below fills them again.
    clearActionsPopUp(p.relatedMountAgentPopUp, true);
    clearActionsPopUp(p.relatedGuiderAgentPopUp, true);
    if (p.setupButton)
        p.setupButton->setEnabled(false);
    clearActionsPopUp(p.cameraPopUp, true);
    clearActionsPopUp(p.frameTypePopUp, false);
    clearActionsPopUp(p.modePopUp, false);
    if (p.coolerCombo)
        p.coolerCombo->setEnabled(false);
    // The flags go down before `updateControls` is called, so that it does not work from the old
    // agent's abilities.
    p.enableExposureControls = p.enableFrameType = p.enableMode = p.enableGain = p.enableOffset = p.enableGamma =
            p.enableProgramm = p.enableCompression = p.enableCaptureMode = p.enableISO = p.enableAperture =
                    p.enableShutter = p.enableExposureCompensation = p.enableWhiteBalance = p.enableZoom =
                            p.enableBatch = false;
    if (p.batteryLevelImage) {
        p.batteryLevelImage->setEnabled(false);
        p.batteryLevelImage->setPixmap(ImagerWindow::batteryImage(QStringLiteral("Bat0"), std::nullopt));
    }
    p.updateControls();
    clearActionsPopUp(p.wheelPopUp, true);
    for (QComboBox *popUp : {p.filterPopUp.data(), p.programPopUp.data(), p.compressionPopUp.data(),
                             p.captureModePopUp.data(), p.isoPopUp.data(), p.aperturePopUp.data(),
                             p.shutterPopUp.data(), p.exposureCompensationPopUp.data(), p.whiteBalancePopUp.data()})
        clearActionsPopUp(popUp, false);
    p.enableWheelControls = false;
    p.updateWheelControls();
    clearActionsPopUp(p.auxShutterPopUp, true);
    clearActionsPopUp(p.focuserPopUp, true);
    p.enableFocuserControls = false;
    p.enableAutofocus = false;
    p.updateFocuserControls();
    if (p.imageController)
        if (ClickableView *canvas = p.imageController->clickableView()) {
            // The marker belongs to a star on the old agent's image; the repaint takes it off the
            // screen.
            canvas->trackingMarker.reset();
            canvas->update();
        }

    // The key is built from `p.agent`, so this must follow the assignment above. An agent without
    // a stored prefix gets "IMG".
    if (p.imagePrefixField)
        p.imagePrefixField->setText(defaults().stringDefault(prefixKey(), QStringLiteral("IMG")));
    if (p.agent)
        p.refreshAgentProperties();
}

// The entry's data holds the switch item's name, while its text is only for display. An entry
// without such a name, or no selection, sends nothing.
void ImagerActions::popUpSwitch(const QString &propertyName, QComboBox *popUp)
{
    const std::shared_ptr<Property> property = p.agentProperty(propertyName);
    if (!property || !popUp || popUp->currentIndex() < 0 || !p.velnor())
        return;
    const QVariant item = popUp->currentData();
    if (item.typeId() != QMetaType::QString || item.toString().isEmpty())
        return;
    p.velnor()->changeSwitch(property, item.toString(), true);
}

void ImagerActions::deviceSwitch(const QString &propertyName, QComboBox *popUp)
{
    AgentBinding::deviceChosen(p.velnor(), popUp, p.agentProperty(propertyName));
}

// Sends every named entry of this pop-up, on for the current one and off for the rest. With
// entries (no name), A and B, choosing B sends A off and B on, and choosing the unnamed entry
// sends both off. Related agents that are not in this pop-up are not mentioned in the request.
void ImagerActions::relatedAgentSwitch(QComboBox *popUp, bool byUser)
{
    if (!popUp)
        return;
    // The user's own choice stands against the defaults until the next binding.
    if (byUser) {
        // Recorded before the property is looked up, so the choice counts even when nothing can be
        // sent yet.
        if (popUp == p.relatedMountAgentPopUp)
            p.dispatch().mountDefault.userChose();
        else if (popUp == p.relatedGuiderAgentPopUp)
            p.dispatch().guiderDefault.userChose();
    }
    const std::shared_ptr<Property> property = p.agentProperty(actionsRelatedAgentList);
    if (!property || !p.velnor())
        return;
    QList<QPair<QString, bool>> values;
    for (int i = 0; i < popUp->count(); ++i) {
        const QVariant name = popUp->itemData(i);
        if (name.typeId() == QMetaType::QString && !name.toString().isEmpty())
            values.append({name.toString(), i == popUp->currentIndex()});
    }
    p.velnor()->changeSwitches(property, values);
}

void ImagerActions::imagePrefix()
{
    if (p.imagePrefixField)
        defaults().setObject(prefixKey(), p.imagePrefixField->text());
}

// Reloads the field from the settings on each call, which drops a folder left over from a
// cancelled sheet.
void ImagerActions::showSetupPanel()
{
    if (p.downloadFolderField)
        p.downloadFolderField->setText(defaults().stringDefault(QStringLiteral("downloadFolder"), QStringLiteral(".")));
    p.openSheet(p.setupPanel);
}

// Changes only the sheet's text field; the setting is written in `setupOK`. This differs from the
// chooser in `ImageDownloads`, which stores the folder as soon as it is accepted.
void ImagerActions::folder()
{
    const QString start = p.downloadFolderField ? p.downloadFolderField->text() : QString();
    if (p.setupPanel)
        p.setupPanel->hide();
    auto *chooser = new QFileDialog(p.window, QString(), start);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setLabelText(QFileDialog::Accept, QStringLiteral("Select directory"));
    // Whatever the answer, the user comes back to the setup sheet.
    QObject::connect(chooser, &QDialog::finished, chooser, [this, chooser](int result) {
        const QStringList chosen = chooser->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && p.downloadFolderField)
            p.downloadFolderField->setText(chosen.first());
        // Deleted later because this handler runs inside the chooser's own signal.
        chooser->deleteLater();
        // Opens the sheet directly. Going through `showSetupPanel` would overwrite the folder just
        // chosen with the stored one.
        p.openSheet(p.setupPanel);
    });
    p.openSheet(chooser);
}

void ImagerActions::setupOK()
{
    if (p.downloadFolderField)
        defaults().setObject(QStringLiteral("downloadFolder"), p.downloadFolderField->text());
    // Dithering is sent only when the agent has both the feature list and the batch property. A
    // missing button counts as unchecked and sends off.
    const std::shared_ptr<Property> features = p.agentProperty(QLatin1String(contract::kProcessFeatures));
    if (features && p.agentProperty(QLatin1String(contract::kImagerBatch)) && p.velnor())
        p.velnor()->changeSwitch(features, QStringLiteral("ENABLE_DITHERING"),
                                 p.ditheringButton && p.ditheringButton->isChecked());
    if (p.setupPanel)
        p.setupPanel->hide();
}

void ImagerActions::setupCancel()
{
    if (p.setupPanel)
        p.setupPanel->hide();
}

void ImagerActions::showSyncPanel()
{
    if (p.syncButton)
        p.syncButton->setChecked(p.agent && p.agent->isControlling);
    reloadSyncTable();
    p.openSheet(p.syncPanel);
}

// Rebuilds all rows from `relatedImagerAgents`. Row n stands for list entry n, and
// `relatedImagerAgentsField` relies on that to find the agent behind a box.
void ImagerActions::reloadSyncTable()
{
    QTableWidget *table = p.relatedImagerAgentsTableView;
    if (!table)
        return;
    if (table->columnCount() == 0) {
        // A table without its form's column gets the one the rows need.
        table->setColumnCount(1);
        auto *header = new QTableWidgetItem(QStringLiteral("Agent"));
        header->setData(Qt::UserRole, QStringLiteral("agent"));
        table->setHorizontalHeaderItem(0, header);
    }
    // Going through zero drops the old rows together with their cell widgets before new ones are
    // made.
    table->setRowCount(0);
    table->setRowCount(static_cast<int>(p.relatedImagerAgents.size()));
    for (int row = 0; row < p.relatedImagerAgents.size(); ++row) {
        const std::shared_ptr<SwitchItem> &item = p.relatedImagerAgents[row];
        for (int column = 0; column < table->columnCount(); ++column) {
            // The column is found by the key in its header, not by position, so a form may order
            // its columns freely; columns with another key stay empty.
            const QTableWidgetItem *header = table->horizontalHeaderItem(column);
            if (!header || header->data(Qt::UserRole).toString() != QLatin1String("agent"))
                continue;
            auto *cell = new ButtonTableCellView;
            auto *box = new QCheckBox(item ? item->name : QString(), cell);
            box->setProperty("tag", column);
            // Shows the draft value, not the agent's current one.
            box->setChecked(item && item->proposedValue);
            cell->button = box;
            auto *layout = new QHBoxLayout(cell);
            layout->setContentsMargins(4, 0, 4, 0);
            layout->addWidget(box);
            QObject::connect(box, &QAbstractButton::clicked, cell,
                             [this, box] { p.relatedImagerAgentsFieldAction(box); });
            // The table takes ownership of the cell, and the box and layout go with it as its
            // children.
            table->setCellWidget(row, column, cell);
        }
    }
}

// Notes a tick in the draft only; nothing reaches the agent before `syncOK`. The row is checked
// against the list because the list may have changed since the table was built.
void ImagerActions::relatedImagerAgentsField(QObject *sender)
{
    const int row = tableRowOf(p.relatedImagerAgentsTableView, sender);
    auto *button = qobject_cast<QAbstractButton *>(sender);
    if (row < 0 || !button || row >= p.relatedImagerAgents.size() || !p.relatedImagerAgents[row])
        return;
    p.relatedImagerAgents[row]->proposedValue = button->isChecked();
}

void ImagerActions::syncOK()
{
    VELNOR *velnor = p.velnor();
    if (p.agent && velnor) {
        const std::shared_ptr<Property> resume = p.agentProperty(QLatin1String(contract::kImagerResumeCondition));
        const std::shared_ptr<Property> breakpoints = p.agentProperty(QLatin1String(contract::kImagerBreakpoint));
        // One queue for all five steps: the relations change between the hold at every frame and
        // the barrier that makes the followers wait for each other.
        if (resume)
            velnor->changeSwitch(resume, QStringLiteral("TRIGGER"), true);
        if (breakpoints)
            velnor->changeSwitches(breakpoints, ImagerAgentController::BREAKPOINTS_OFF);
        // Only relations whose draft differs from the agent's value are sent, one request each; an
        // agent that is ticked and already related costs no message.
        for (const std::shared_ptr<SwitchItem> &item : std::as_const(p.relatedImagerAgents))
            if (item && item->proposedValue != item->value())
                velnor->changeSwitchByName(p.agent->name, actionsRelatedAgentList, item->name, item->proposedValue);
        // These closing steps run even when no relation changed, since the first two have already
        // altered the agent's state.
        if (resume)
            velnor->changeSwitch(resume, QStringLiteral("BARRIER"), true);
        if (breakpoints)
            velnor->changeSwitches(breakpoints, ImagerAgentController::BREAKPOINTS_ON);
    }
    if (p.syncPanel)
        p.syncPanel->hide();
}

void ImagerActions::syncCancel()
{
    p.updateControls();
    if (p.syncPanel)
        p.syncPanel->hide();
}

// The order of the tests decides. A missing pop-up or a disabled shutter gives true at once; then
// a shutter showing "bulb" in any letter case; then the program. With the shutter at "1/100" and
// the program at "Bulb" the result is true, and with both enabled but empty it is false.
bool ImagerActions::isBulbExposure() const
{
    const QComboBox *shutter = p.shutterPopUp;
    const QComboBox *program = p.programPopUp;
    if (!shutter || !program)
        return true;
    if (!shutter->isEnabled())
        return true;
    // A hidden shutter pop-up does not count, whatever it shows, and the program decides.
    // `isHidden` looks at the widget's own setting, so a window not yet shown does not change the
    // answer.
    if (!shutter->isHidden() && shutter->currentIndex() >= 0 &&
        shutter->currentText().toLower() == QLatin1String("bulb"))
        return true;
    return program->currentIndex() >= 0 && program->currentText().toLower() == QLatin1String("bulb");
}

// Gives each agent name its own stored prefix, with "-" standing in when no agent is bound. `bind`
// reads and `imagePrefix` writes through this one key, so changing its form would lose the
// prefixes already stored.
QString ImagerActions::prefixKey() const
{
    return QStringLiteral("imagePrefix (") + (p.agent ? p.agent->name : QStringLiteral("-"));
}

/*
 * Ties an outline of the scripts that scripting agents offer on the bus to a text editor and sends
 * the user's changes back as property requests. Picking a row goes through shouldSelectItem, which
 * sets `selected` and hands the script's text to the editor; the editor's report then reaches
 * applyButtonRule, which settles whether the script can be set, reset, executed or deleted. Bus
 * callbacks keep `selected`, the outline and the flag buttons in step with the agents. The actions
 * share three pieces of state: `selected`, `justLoaded` and the editor's dirty flag.
 */
#include "panels/scripting/ScriptEditorController.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/ScriptingNames.h"
#include "panels/scripting/CodeMirrorWebView.h"
#include "panels/scripting/ScriptOutline.h"
#include "ui/HideOnDeactivate.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSplitter>
#include <QStringDecoder>
#include <QToolBar>

#include <limits>

#include <velnor.h>

#include "ui_ScriptEditor.h"

namespace contract = velnor::contract;

namespace {

const QString localAgent = QStringLiteral("Scripting Agent");
// Properties of an agent's device. In the execute, on-load and on-unload ones each script has a
// switch item that carries the name of the script's own property, so `selected->name` serves below
// as an item name.
const QString executeName = QLatin1String(contract::kScriptingExecuteScript);
const QString deleteName = QLatin1String(contract::kScriptingDeleteScript);
const QString onLoadName = QLatin1String(contract::kScriptingOnLoadScript);
const QString onUnloadName = QLatin1String(contract::kScriptingOnUnloadScript);
// Text items inside a script's property. The property for adding a script takes both, while
// setting an existing script sends the second one alone.
const QString nameItem = QStringLiteral("NAME");
const QString scriptItem = QStringLiteral("SCRIPT");

// Null entries are skipped, so a caller may list a button that the interface does not have.
void enable(const std::initializer_list<QAbstractButton *> &buttons, bool on)
{
    for (QAbstractButton *button : buttons)
        if (button)
            button->setEnabled(on);
}

// Compares the device object and the name instead of the property pointers, because the bus may
// report the same property with another object. Two null pointers do not count as the same.
bool sameProperty(const std::shared_ptr<Property> &a, const std::shared_ptr<Property> &b)
{
    return a && b && a->device == b->device && a->name == b->name;
}

} // namespace

const QString ScriptEditorController::agentModule = QStringLiteral("velnor_agent_scripting");
DialogShownHook ScriptEditorController::dialogShown;

// The order matters: buildPanel fills in the widget pointers and the outline's model,
// connectActions needs both, and awakeFromInterface then puts the stored settings into the
// widgets.
ScriptEditorController::ScriptEditorController(QObject *parent)
    : VELNORController(parent)
    , panel(new PanelWindow)
    , m_ui(std::make_unique<Ui::ScriptEditor>())
{
    buildPanel();
    connectActions();
    awakeFromInterface();
}

ScriptEditorController::~ScriptEditorController()
{
    // The window is made without a parent, so it has to be deleted here; the widgets inside it go
    // with it.
    delete panel;
}

void ScriptEditorController::buildPanel()
{
    panel->setObjectName(QStringLiteral("ScriptEditor"));
    // A floating panel, hidden with the application when "hidePanels" is on (showPanel).
    panel->setWindowFlag(Qt::Tool);
    auto *content = new QWidget(panel);
    content->setObjectName(QStringLiteral("content"));
    m_ui->setupUi(content);
    // The size the interface file gives the content, before the window lays it out.
    const QSize designed = content->size();
    panel->setWindowTitle(content->windowTitle());
    panel->setCentralWidget(content);

    Ui::ScriptEditor &ui = *m_ui;
    m_outline = ui.propertiesOutlineView;
    propertiesOutlineView = m_outline;
    editorView = ui.editorView;
    executeButton = ui.executeButton;
    saveButton = ui.saveButton;
    loadButton = ui.loadButton;
    deleteButton = ui.deleteButton;
    onLoadButton = ui.onLoadButton;
    onUnloadButton = ui.onUnloadButton;
    resetButton = ui.resetButton;
    setButton = ui.setButton;
    useLineNumbersButton = ui.useLineNumbersButton;
    useWrapButton = ui.useWrapButton;
    useLintButton = ui.useLintButton;
    smallerButton = ui.smallerButton;
    biggerButton = ui.biggerButton;
    themeButton = ui.themeButton;

    // The model reaches the bus and the controller through these functions. The bus is asked for
    // on each call instead of being captured once, since velnor() can be null.
    ScriptOutlineModel::Hooks hooks;
    hooks.bus = [this] {
        return velnor();
    };
    hooks.agentLabel = [this](const QString &device) {
        return agentLabel(device);
    };
    hooks.rowImage = [this](const std::shared_ptr<Property> &property) {
        return rowImage(property);
    };
    hooks.rename = [this](const QString &device, const QString &property, const QString &name) {
        renameAction(device, property, name);
    };
    m_model = new ScriptOutlineModel(std::move(hooks), this);
    // Setting a model gives the view a new selection model, so this must come before
    // connectActions, which connects to that selection model.
    m_outline->setModel(m_model);
    // The editor takes what the window gains.
    ui.splitter->setStretchFactor(0, 0);
    ui.splitter->setStretchFactor(1, 1);
    ui.splitter->setSizes({220, designed.width() - 220});
    // The outline asks here before it changes the selection. The answer has side effects: a yes
    // for a row has already loaded its script into the editor.
    m_outline->shouldSelect = [this](const QModelIndex &index) {
        return shouldSelectItem(index);
    };
    // A model reset empties the view's selection, so the row of `selected` has to be found and
    // selected again.
    m_outline->didReset = [this] {
        reselect();
    };

    QToolBar *toolbar = buildPanelToolbar(
            panel, {{ui.scriptTools, tr("Script")}, {ui.fileTools, tr("File")}, {ui.editorTools, tr("Editor")}},
            nullptr);
    // The toolbar's height is added so that the content keeps its designed height instead of
    // giving part of it up.
    panel->resize(designed.width(), designed.height() + toolbar->sizeHint().height());
    panel->awakeFromInterface();
}

void ScriptEditorController::connectActions()
{
    const auto on = [this](QAbstractButton *button, void (ScriptEditorController::*action)()) {
        if (button)
            connect(button, &QAbstractButton::clicked, this, action);
    };
    on(executeButton, &ScriptEditorController::executeAction);
    on(saveButton, &ScriptEditorController::saveAction);
    on(loadButton, &ScriptEditorController::loadAction);
    on(deleteButton, &ScriptEditorController::deleteAction);
    on(onLoadButton, &ScriptEditorController::onLoadAction);
    on(onUnloadButton, &ScriptEditorController::onUnloadAction);
    on(resetButton, &ScriptEditorController::resetAction);
    on(setButton, &ScriptEditorController::setAction);
    on(useLineNumbersButton, &ScriptEditorController::useLineNumbersAction);
    on(useWrapButton, &ScriptEditorController::useWrapAction);
    on(useLintButton, &ScriptEditorController::useLintAction);
    on(smallerButton, &ScriptEditorController::smallerAction);
    on(biggerButton, &ScriptEditorController::biggerAction);
    on(themeButton, &ScriptEditorController::themeAction);
    // This handler deals with emptied selections; a newly selected row has been taken care of by
    // shouldSelectItem.
    connect(m_outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ScriptEditorController::outlineViewSelectionDidChange);
    connect(editorView, &CodeMirrorWebView::codeMirrorTextDidChange, this,
            &ScriptEditorController::codeMirrorTextDidChange);
    connect(editorView, &CodeMirrorWebView::codeMirrorDidFail, this, &ScriptEditorController::codeMirrorDidFail);
}

void ScriptEditorController::awakeFromInterface()
{
    // Nothing is selected at the start, so the state matches the one clearSelectionState leaves:
    // script buttons off and the editor read-only.
    enable({setButton, resetButton, executeButton, deleteButton, onLoadButton, onUnloadButton, saveButton, loadButton},
           false);
    editorView->setReadOnly(true);
    // Without a stored setting, line numbers and wrapping are on and lint is off. setChecked does
    // not emit clicked, so restoring a button does not run its action and write the setting back.
    for (const auto &[button, key, fallback] :
         {std::tuple{useLineNumbersButton.data(), "useLineNumbers", true},
          std::tuple{useWrapButton.data(), "useWrap", true}, std::tuple{useLintButton.data(), "useLint", false}}) {
        button->setCheckable(true);
        button->setChecked(defaults().boolDefault(QLatin1String(key), fallback));
    }
    sendOptions();
    // Clamped while still 64 bits wide, so that a huge stored number cannot wrap when narrowed to
    // int. A stored 20 becomes 16 and a 3 becomes 8, the same bounds smallerAction and
    // biggerAction keep.
    fontSize = static_cast<int>(std::clamp<qint64>(defaults().integerDefault(QStringLiteral("fontSize"), 8), 8, 16));
    editorView->setFontSize(fontSize);
    // The C++ remainder keeps the sign, hence the second step: a stored -1 gives -1, then 4, then
    // 4, while 7 gives 2, then 7, then 2. The result lies in 0 to 4, as themeAction expects.
    theme = static_cast<int>(((defaults().integerDefault(QStringLiteral("theme"), 0) % 5) + 5) % 5);
}

// --- labels and images -------------------------------------------------------------------------------------

QString ScriptEditorController::agentLabel(const QString &device) const
{
    // The first match wins: the local agent, then the fixed hosts, then a device known to the bus.
    // For a name the bus does not know, a temporary Device is made just to derive the label from
    // it.
    if (device == localAgent)
        return defaultServiceName();
    // The appliance servers are named by their own fixed host names, whatever the aliases say.
    static const QStringList fixedHosts = {QStringLiteral("Quenlor"), QStringLiteral("Dravmel"),
                                           QStringLiteral("Silvaro"), QStringLiteral("Morvane"),
                                           QStringLiteral("Zentharo")};
    for (const QString &host : fixedHosts)
        if (device == localAgent + QStringLiteral(" @ ") + host)
            return host;
    const std::shared_ptr<Device> known = velnor() ? velnor()->devices.value(device) : nullptr;
    return known ? known->hostLabel() : Device(device).hostLabel();
}

QImage ScriptEditorController::rowImage(const std::shared_ptr<Property> &property) const
{
    // For other rows, and when the run is OK or the agent has no execute property, the script's
    // own state is shown. propertyChanged repaints the selected row when the execute property
    // changes, which keeps this image current.
    if (sameProperty(property, selected)) {
        // The selected script's row shows its agent's run while that is busy or failed.
        const std::shared_ptr<Property> run = property->device->properties.value(executeName);
        if (run && run->state() != VELNOR_STATE_OK)
            return run->stateImage();
    }
    return property->stateImage();
}

QList<int> ScriptEditorController::errorLines(const QString &message)
{
    QList<int> lines;
    if (!message.contains(QLatin1String("SyntaxError")))
        return lines;
    static const QRegularExpression separators(QStringLiteral("[(): ]"));
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QStringList pieces = message.split(separators);
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i] != QLatin1String("line") || !whole.match(pieces[i + 1]).hasMatch())
            continue;
        bool ok = false;
        const qlonglong line = pieces[i + 1].toLongLong(&ok);
        // Lines count from 1; a number beyond what a line can be marks nothing.
        if (ok && line >= 1 && line <= std::numeric_limits<int>::max())
            lines.append(static_cast<int>(line - 1));
    }
    return lines;
}

// --- actions --------------------------------------------------------------------------------------------------

void ScriptEditorController::show(QObject *)
{
    showPanel(panel);
}

void ScriptEditorController::renameAction(const QString &device, const QString &property, const QString &name)
{
    if (velnor())
        velnor()->changeTextsByName(device, property, {{nameItem, name}});
}

void ScriptEditorController::executeAction()
{
    if (!selected || !velnor())
        return;
    // Marks left by an earlier run are removed before the new run is requested; messageReceived
    // sets new ones from what the agent logs.
    editorView->clearError();
    velnor()->changeSwitchByName(selected->device->name, executeName, selected->name, true);
    if (showLog)
        showLog();
    reselect();
}

void ScriptEditorController::deleteAction()
{
    if (!selected || !velnor())
        return;
    // Two forms of the delete property are handled. If it has a NAME text item, and the script has
    // one too, the script's name is sent as text; otherwise the switch named after the script is
    // turned on. Both read `selected`, so the request must go out before the state is cleared.
    const std::shared_ptr<Property> remover = agentProperty(deleteName);
    const std::shared_ptr<TextItem> name = selected->item<TextItem>(nameItem);
    if (remover && remover->item<TextItem>(nameItem) && name)
        velnor()->changeTextsByName(selected->device->name, deleteName, {{nameItem, name->value()}});
    else
        velnor()->changeSwitchByName(selected->device->name, deleteName, selected->name, true);
    // As after an emptied selection: no text can be loaded or set for a script that is gone.
    clearSelectionState();
    // If this changes the selection, outlineViewSelectionDidChange runs clearSelectionState once
    // more, with the same outcome.
    m_outline->selectionModel()->clearSelection();
}

void ScriptEditorController::onLoadAction()
{
    toggleFlag(onLoadName);
}

void ScriptEditorController::onUnloadAction()
{
    toggleFlag(onUnloadName);
}

void ScriptEditorController::toggleFlag(const QString &flagProperty)
{
    if (!selected || !velnor())
        return;
    // From the value the agent last reported, not the button's.
    const std::shared_ptr<Property> flags = agentProperty(flagProperty);
    const std::shared_ptr<SwitchItem> flag = flags ? flags->item<SwitchItem>(selected->name) : nullptr;
    // The click has already flipped a checkable button, so button and agent may differ for a
    // while; showFlag aligns them when the agent reports the property. Without an item for this
    // script nothing is sent.
    if (flag)
        velnor()->changeSwitchByName(selected->device->name, flagProperty, selected->name, !flag->value());
}

void ScriptEditorController::setAction()
{
    if (selected && velnor()) {
        const QString device = selected->device->name;
        if (selected->name == ScriptOutlineModel::addScriptName) {
            // On the row for adding, the text goes out as a new script with a placeholder name the
            // user can change in the outline. The editor is emptied afterwards, as the text now
            // belongs to that script and not to this row.
            velnor()->changeTextsByName(
                    device, selected->name,
                    {{nameItem, QStringLiteral("New script")}, {scriptItem, editorView->content()}});
            editorView->setContent(QString(), false);
        } else {
            velnor()->changeTextsByName(device, selected->name, {{scriptItem, editorView->content()}});
        }
    }
    // The text counts as saved as soon as it has been sent. Both flags must be down before
    // applyButtonRule runs, since either of them would keep Set and Reset enabled.
    justLoaded = false;
    editorView->setDirty(false);
    applyButtonRule();
}

void ScriptEditorController::resetAction()
{
    if (!selected)
        return;
    if (const std::shared_ptr<TextItem> script = selected->item<TextItem>(scriptItem)) {
        // If a loaded file has not been reported by the page yet, a flag left up would make
        // codeMirrorTextDidChange mark the restored text as unsent. The buttons are not touched
        // here; they follow when the page reports the text.
        justLoaded = false;
        editorView->setContent(script->value(), false);
        reselect();
    }
}

void ScriptEditorController::useLineNumbersAction()
{
    defaults().setObject(QStringLiteral("useLineNumbers"), useLineNumbersButton->isChecked());
    sendOptions();
}

void ScriptEditorController::useWrapAction()
{
    defaults().setObject(QStringLiteral("useWrap"), useWrapButton->isChecked());
    sendOptions();
}

void ScriptEditorController::useLintAction()
{
    defaults().setObject(QStringLiteral("useLint"), useLintButton->isChecked());
    sendOptions();
}

void ScriptEditorController::sendOptions()
{
    // The editor takes the three options in one call, so a change to one sends the other two along
    // as their buttons stand.
    editorView->setOptions(useLineNumbersButton->isChecked(), useWrapButton->isChecked(), useLintButton->isChecked());
}

void ScriptEditorController::smallerAction()
{
    if (fontSize <= 8)
        return;
    --fontSize;
    defaults().setObject(QStringLiteral("fontSize"), fontSize);
    editorView->setFontSize(fontSize);
}

void ScriptEditorController::biggerAction()
{
    if (fontSize >= 16)
        return;
    ++fontSize;
    defaults().setObject(QStringLiteral("fontSize"), fontSize);
    editorView->setFontSize(fontSize);
}

void ScriptEditorController::themeAction()
{
    // Steps through 0 to 4 and wraps, so 4 is followed by 0. The setting is stored before the
    // editor is told to drop its theme, because the editor goes by the setting when it applies the
    // theme again.
    theme = (theme + 1) % 5;
    defaults().setObject(QStringLiteral("theme"), theme);
    // The editor applies the theme on its next drawing.
    editorView->clearTheme();
    editorView->update();
}

// --- files ------------------------------------------------------------------------------------------------

void ScriptEditorController::loadAction()
{
    auto *chooser = new QFileDialog(panel, tr("Load script"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setNameFilter(tr("JavaScript (*.js)"));
    chooser->setLabelText(QFileDialog::Accept, tr("Load script"));
    // The dialog does not return a result here; the choice arrives later through this signal. With
    // the controller as context, the connection ends if the controller is destroyed first.
    connect(chooser, &QDialog::accepted, this, [this, chooser] {
        const QStringList chosen = chooser->selectedFiles();
        chooser->hide();
        if (!chosen.isEmpty())
            loadFile(chosen.first());
    });
    openSheet(chooser, dialogShown);
}

void ScriptEditorController::loadFile(const QString &path)
{
    QFile file(path);
    std::optional<QString> text;
    // The size is checked first so that a file over the limit is not read at all. One byte more
    // than the limit is then requested, so a file that has grown since shows up as a result longer
    // than the limit.
    if (file.open(QIODevice::ReadOnly) && file.size() <= maxScriptBytes) {
        const QByteArray bytes = file.read(maxScriptBytes + 1);
        // Stateless makes a character cut off at the end of the file an error; otherwise the
        // decoder would hold its bytes back for a next piece. Decoding happens when the result is
        // put into a QString, so `decoded` must exist before hasError() is asked.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString decoded = utf8.decode(bytes);
        // A file that is not UTF-8, or grew past the limit while read, is refused whole.
        if (file.error() == QFileDevice::NoError && !utf8.hasError() && bytes.size() <= maxScriptBytes)
            text = std::move(decoded);
    }
    if (!text) {
        if (velnor())
            velnor()->logMessage(QStringLiteral("Failed to load script from ") + path);
        return;
    }
    // Must be up when the page reports the text: the report equals the text already held and would
    // by itself count as no change. codeMirrorTextDidChange uses this flag to keep the text marked
    // as unsent.
    justLoaded = true;
    // Loaded text is unsent text: another row asks first, until it is set or reset.
    editorView->setContent(*text, true);
}

QString ScriptEditorController::suggestedFileName() const
{
    // A script titled "A/B" is offered as "A-B.js", since the slash would otherwise be read as a
    // folder separator.
    if (!selected)
        return QStringLiteral("script.js");
    // A title may hold what a file name cannot.
    QString title = selected->description();
    title.replace(QLatin1Char('/'), QLatin1Char('-'));
    return title + QStringLiteral(".js");
}

void ScriptEditorController::saveAction()
{
    auto *chooser = new QFileDialog(panel, tr("Save script"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setAcceptMode(QFileDialog::AcceptSave);
    chooser->setNameFilter(tr("JavaScript (*.js)"));
    // Added to a name typed without a suffix.
    chooser->setDefaultSuffix(QStringLiteral("js"));
    chooser->setLabelText(QFileDialog::Accept, tr("Save script"));
    chooser->selectFile(suggestedFileName());
    connect(chooser, &QDialog::accepted, this, [this, chooser] {
        const QStringList chosen = chooser->selectedFiles();
        chooser->hide();
        if (!chosen.isEmpty())
            saveFile(chosen.first());
    });
    openSheet(chooser, dialogShown);
}

void ScriptEditorController::saveFile(const QString &path)
{
    // QSaveFile writes to a temporary file and replaces the target on commit. If the write falls
    // short, commit is not reached and a file already at that path keeps its content.
    QSaveFile file(path);
    const QByteArray bytes = editorView->content().toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return;
    if (velnor())
        velnor()->logMessage(QStringLiteral("Failed to save script to ") + path);
}

// --- outline ------------------------------------------------------------------------------------------------

bool ScriptEditorController::shouldSelectItem(const QModelIndex &index)
{
    // This also holds for emptying the selection, because going on would replace the unsent text
    // in the editor. With no script selected, the dirty flag blocks nothing.
    if (selected && editorView->isDirty()) {
        auto *alert = new QMessageBox(QMessageBox::Critical, panel->windowTitle(), tr("Changes are not saved"),
                                      QMessageBox::Ok, panel);
        alert->setInformativeText(tr("Please set or reset script code first"));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        openSheet(alert, dialogShown);
        return false;
    }
    // Emptying the selection is allowed from here on; selectionDidChange follows.
    if (!index.isValid())
        return true;
    // A row that stands for no property cannot be selected; the current script and its text stay
    // as they are.
    const std::shared_ptr<Property> property = m_model->propertyAt(index);
    if (!property)
        return false;
    const std::shared_ptr<TextItem> script = property->item<TextItem>(scriptItem);
    justLoaded = false;
    editorView->setContent(script ? script->value() : QString(), false);
    // Set before the flags are shown, because showFlag looks up both the agent and the script
    // through `selected`. Set, Reset, Execute and Delete are left out below: applyButtonRule
    // decides on them once the page has reported the new text.
    selected = property;
    showFlag(onLoadButton, onLoadName);
    showFlag(onUnloadButton, onUnloadName);
    enable({onLoadButton, onUnloadButton, saveButton, loadButton}, true);
    editorView->setReadOnly(false);
    return true;
}

void ScriptEditorController::outlineViewSelectionDidChange()
{
    if (m_outline->selectionModel()->hasSelection())
        return;
    clearSelectionState();
}

void ScriptEditorController::clearSelectionState()
{
    // Both are cleared before the editor is emptied. When the report of the empty text arrives,
    // applyButtonRule then finds no script and leaves Execute and Delete off, and a pending file
    // load cannot turn Set and Reset back on.
    selected.reset();
    justLoaded = false;
    editorView->setContent(QString(), false);
    editorView->setReadOnly(true);
    enable({setButton, resetButton, executeButton, deleteButton, onLoadButton, onUnloadButton, saveButton, loadButton},
           false);
}

QModelIndex ScriptEditorController::indexOf(const std::shared_ptr<Property> &property) const
{
    // Looked up by names, since indexes do not outlast a model reset and the property object may
    // have been replaced.
    return property ? m_model->indexOf(property->device->name, property->name) : QModelIndex();
}

void ScriptEditorController::reselect()
{
    // Does nothing when no script is selected or its row has gone, so callers need not check
    // first.
    const QModelIndex index = indexOf(selected);
    if (!index.isValid())
        return;
    m_outline->selectionModel()->setCurrentIndex(index,
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ScriptEditorController::reloadOutline()
{
    m_model->reload();
    // The selection model clears itself after the view has reset: the row is selected again once
    // the reload is through.
    reselect();
}

void ScriptEditorController::showFlag(QAbstractButton *button, const QString &flagProperty)
{
    const std::shared_ptr<Property> flags = agentProperty(flagProperty);
    const std::shared_ptr<SwitchItem> flag = flags && selected ? flags->item<SwitchItem>(selected->name) : nullptr;
    // A button must be checkable before setChecked has any effect. If the agent has no item for
    // this script, the button keeps the state it had.
    if (button && flag) {
        button->setCheckable(true);
        button->setChecked(flag->value());
    }
}

std::shared_ptr<Property> ScriptEditorController::agentProperty(const QString &name) const
{
    return selected ? selected->device->properties.value(name) : nullptr;
}

bool ScriptEditorController::isScriptingAgent(const std::shared_ptr<Property> &property) const
{
    // The bus callbacks ask this first and use the property and its device without further checks,
    // so the null tests here cover them too.
    return property && property->device && property->device->name.startsWith(ScriptOutlineModel::agentPrefix);
}

// --- editor ----------------------------------------------------------------------------------------------------

void ScriptEditorController::codeMirrorTextDidChange()
{
    if (justLoaded) {
        // The report of a loaded file equals what was sent; the text still is not on the agent.
        editorView->setDirty(true);
    }
    applyButtonRule();
}

void ScriptEditorController::applyButtonRule()
{
    // Unsent text allows Set and Reset but not Execute or Delete: a run names the script without
    // sending its text, so the agent would run what it holds and not what is shown. `justLoaded`
    // is used up here; from then on the dirty flag alone carries the state.
    if (justLoaded || editorView->isDirty()) {
        justLoaded = false;
        enable({setButton, resetButton}, true);
        enable({executeButton, deleteButton}, false);
        return;
    }
    enable({setButton, resetButton}, false);
    // The row for adding is no script yet, so it can be neither executed nor deleted.
    const bool script = selected && selected->name != ScriptOutlineModel::addScriptName;
    enable({executeButton, deleteButton}, script);
}

void ScriptEditorController::codeMirrorDidFail(const QString &error)
{
    if (velnor())
        velnor()->logMessage(error, systemRedColor());
}

// --- bus -------------------------------------------------------------------------------------------------------

void ScriptEditorController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    // Loaded whenever announced, whatever its load setting (possibly on the driver-list worker).
    if (driver->name == agentModule)
        driver->load();
}

void ScriptEditorController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // A newly defined property may be a new script or a fresh object for the selected one, both of
    // which the change handler covers.
    propertyChanged(property);
}

void ScriptEditorController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (!isScriptingAgent(property))
        return;
    // Only script properties and the one for adding make up reasons to rebuild the outline here;
    // flag and run reports are handled below without a reload.
    if (property->name.startsWith(ScriptOutlineModel::scriptPrefix) ||
        property->name == ScriptOutlineModel::addScriptName)
        reloadOutline();
    if (!selected || selected->device != property->device)
        return;
    if (property->name == selected->name) {
        // The report may bring a new object for the same script. Keeping the old one would leave
        // the actions with outdated values; resetAction, for one, takes its text from here.
        selected = property;
        reselect();
    }
    if (property->name == onLoadName)
        showFlag(onLoadButton, onLoadName);
    else if (property->name == onUnloadName)
        showFlag(onUnloadButton, onUnloadName);
    else if (property->name == executeName)
        m_outline->update(indexOf(selected));
}

void ScriptEditorController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    if (!isScriptingAgent(property))
        return;
    // The outline is rebuilt for any property an agent removes; the editor is emptied only if it
    // was the selected script's. The reload comes while `selected` is still set, so that another
    // script's row is selected again.
    reloadOutline();
    if (!sameProperty(property, selected))
        return;
    editorView->setContent(QString(), false);
    selected.reset();
    enable({saveButton, loadButton}, false);
}

void ScriptEditorController::messageReceived(const QString &text, const QColor &, bool)
{
    // Messages without a syntax error give an empty list and mark nothing. The marks are removed
    // when executeAction starts the next run.
    for (const int line : errorLines(text))
        editorView->showError(line);
}

/*
 * Builds the imager panel's window and its three sheets from the interface files and turns what
 * the user does there into calls on the panel. The constructor lays out the forms, hands their
 * widgets to the panel as outlets, then prepares the fields and makes the connections, in that
 * order, because the later steps read what the earlier ones set. Most controls pass themselves to
 * a panel action taking a QObject. The event filter tells the panel when a line edit gains the
 * focus, and answers Escape or closing on a sheet with that sheet's own Cancel button. The static
 * helpers at the end supply battery pictures and system colours.
 */
#include "panels/imager/ImagerWindow.h"

#include "panels/imager/ControlStates.h"

#include "bus/Colors.h"
#include "panels/imager/FocusButton.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "platform/Bundle.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleValidator>
#include <QEvent>
#include <QHash>
#include <QImageReader>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QToolBar>

#include <functional>
#include <iterator>

#include "ui_ImagerAgent.h"
#include "ui_ImagerSequence.h"
#include "ui_ImagerSetup.h"
#include "ui_ImagerSync.h"

namespace {

// Gives each header item of `table` its column's identifier, in column order.
void imagerWindowIdentifyColumns(QTableWidget *table, const QStringList &identifiers)
{
    // The table only grows. Columns beyond the identifiers stay as the interface file made them.
    if (table->columnCount() < identifiers.size())
        table->setColumnCount(int(identifiers.size()));
    // The identifier goes into Qt::UserRole, apart from the visible title, so a title can be
    // translated or reworded without changing what identifies the column.
    for (int column = 0; column < identifiers.size(); ++column) {
        QTableWidgetItem *header = table->horizontalHeaderItem(column);
        if (!header) {
            // A column without a header item gets one that shows the identifier as its title. The
            // table takes ownership of it.
            header = new QTableWidgetItem(identifiers.at(column));
            table->setHorizontalHeaderItem(column, header);
        }
        header->setData(Qt::UserRole, identifiers.at(column));
    }
}

// Numbers as the C locale writes them, without group separators: "0,001" is no number here
// (the values are read back with the C locale, which would not take it).
QLocale imagerWindowNumberLocale()
{
    QLocale locale = QLocale::c();
    // setNumberOptions replaces the whole set, so both options are named: the first governs how
    // numbers are written, the second how typed ones are read.
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}

// No range is set, so "-5" and "1e-3" both pass. An empty field is only an intermediate state, and
// QLineEdit then emits neither returnPressed nor editingFinished, so an action connected to those
// signals does not run for it. A line edit does not own its validator; the parent given here does.
QDoubleValidator *imagerWindowNumberValidator(QObject *parent)
{
    auto *validator = new QDoubleValidator(parent);
    validator->setLocale(imagerWindowNumberLocale());
    return validator;
}

// Accepts whole numbers within the range of int, so "2.5" is refused. Unfinished text holds back
// the line edit's signals as with the number validator.
QIntValidator *imagerWindowIntegerValidator(QObject *parent)
{
    auto *validator = new QIntValidator(parent);
    validator->setLocale(imagerWindowNumberLocale());
    return validator;
}

} // namespace

// The position in this list is the column's index in the sequence table. The constructor's list of
// widths follows the same order, so a column added or moved here must be added or moved there too.
QStringList ImagerWindow::sequenceColumns()
{
    return {QStringLiteral("enabled"), QStringLiteral("focus"),    QStringLiteral("iso"),   QStringLiteral("aperture"),
            QStringLiteral("shutter"), QStringLiteral("exposure"), QStringLiteral("delay"), QStringLiteral("count"),
            QStringLiteral("name"),    QStringLiteral("mode"),     QStringLiteral("filter")};
}

// A list even for one column, so that the table takes the same identification step as the sequence
// table.
QStringList ImagerWindow::syncColumns()
{
    return {QStringLiteral("agent")};
}

// The panel is the QObject parent, so this object goes away with it at the latest. The panel is
// still being constructed at this point: it is safe to fill its outlets and keep its reference,
// but its final class cannot be asked yet.
ImagerWindow::ImagerWindow(ImagerAgentController &panel)
    : QObject(&panel)
    , p(panel)
    , m_ui(std::make_unique<Ui::ImagerAgent>())
    , m_setup(std::make_unique<Ui::ImagerSetup>())
    , m_sync(std::make_unique<Ui::ImagerSync>())
    , m_sequence(std::make_unique<Ui::ImagerSequence>())
{
    // The window owns every widget; the panel deletes the window.
    auto *window = new PanelWindow;
    window->setObjectName(QStringLiteral("Imager"));
    auto *content = new QWidget(window);
    // The form is laid out on a plain widget that becomes the central widget, so its title lands
    // on that widget and has to be carried over to the window.
    m_ui->setupUi(content);
    window->setWindowTitle(content->windowTitle());
    window->setCentralWidget(content);
    // Set here and not in fillOutlets, which already needs it to add the focus menu's actions, as
    // does buildToolbar.
    p.window = window;

    // The sheets are window-modal dialogs of the window.
    auto *setupSheet = new QDialog(window);
    m_setup->setupUi(setupSheet);
    // Named after setupUi, so that this name stands whatever the form sets.
    setupSheet->setObjectName(QStringLiteral("setupPanel"));
    auto *syncSheet = new QDialog(window);
    m_sync->setupUi(syncSheet);
    syncSheet->setObjectName(QStringLiteral("syncPanel"));
    auto *sequenceSheet = new QDialog(window);
    m_sequence->setupUi(sequenceSheet);
    sequenceSheet->setObjectName(QStringLiteral("sequencePanel"));
    // The filter on the sheets lets eventFilter see Escape and close requests before the dialog
    // handles them itself.
    for (QDialog *sheet : {setupSheet, syncSheet, sequenceSheet}) {
        sheet->setWindowModality(Qt::WindowModal);
        sheet->installEventFilter(this);
    }
    // Identification comes before the widths below, because it makes sure the columns they refer
    // to exist.
    imagerWindowIdentifyColumns(m_sequence->sequenceTableView, sequenceColumns());
    imagerWindowIdentifyColumns(m_sync->relatedImagerAgentsTableView, syncColumns());
    // Room for the cells' controls; the filter column takes the rest. The row numbers are the
    // batch numbers the sequence's order refers to.
    const int sequenceWidths[] = {36, 44, 80, 80, 80, 72, 60, 56, 140, 120};
    // Ten widths serve eleven columns: index 0, "enabled", gets 36, index 9, "mode", gets 120, and
    // index 10, "filter", gets none.
    for (int column = 0; column < int(std::size(sequenceWidths)); ++column)
        m_sequence->sequenceTableView->setColumnWidth(column, sequenceWidths[column]);

    // The order matters: buildToolbar and prepareFields read the outlets, and connectActions needs
    // the line edits that prepareFields gives the combo boxes by making them editable.
    fillOutlets();
    buildToolbar();
    prepareFields();
    connectActions();
    connectSheets();

    window->leftPanelsButton = m_ui->leftPanelsButton;
    window->rightPanelsButton = m_ui->rightPanelsButton;
    window->bottomPanelsButton = m_ui->bottomPanelsButton;
    // The form's size does not include the toolbar, so the toolbar's height is added. A form 600
    // high with a toolbar hint of 50 gives a window 650 high.
    window->resize(content->width(), content->height() + m_toolbar->sizeHint().height());
    window->awakeFromInterface();
}

// Defined where the included interface headers make the Ui classes complete, as the unique
// pointers need in order to delete them. Those classes hold only pointers to widgets; the widgets
// themselves go with the window.
ImagerWindow::~ImagerWindow() = default;

// Copies the generated forms' widget pointers into the panel's weak outlets. A widget destroyed
// later leaves its outlet null, while the pointer in the Ui class would dangle, so code that runs
// after the set-up should go through the outlet.
void ImagerWindow::fillOutlets()
{
    Ui::ImagerAgent &ui = *m_ui;
    p.accessoryView = ui.accessoryView;
    p.agentPopUp = ui.agentPopUp;
    p.relatedMountAgentPopUp = ui.relatedMountAgentPopUp;
    p.relatedGuiderAgentPopUp = ui.relatedGuiderAgentPopUp;
    p.syncButton = ui.syncButton;
    p.setupButton = ui.setupButton;
    p.viewerButton = ui.viewerButton;
    p.cameraPopUp = ui.cameraPopUp;
    p.frameTypePopUp = ui.frameTypePopUp;
    p.modePopUp = ui.modePopUp;
    p.coolerCombo = ui.coolerCombo;
    p.auxShutterPopUp = ui.auxShutterPopUp;
    p.gainSlider = ui.gainSlider;
    p.gainField = ui.gainField;
    p.gainStepper = ui.gainStepper;
    p.offsetSlider = ui.offsetSlider;
    p.offsetField = ui.offsetField;
    p.offsetStepper = ui.offsetStepper;
    p.gammaSlider = ui.gammaSlider;
    p.gammaField = ui.gammaField;
    p.gammaStepper = ui.gammaStepper;
    p.programPopUp = ui.programPopUp;
    p.compressionPopUp = ui.compressionPopUp;
    p.captureModePopUp = ui.captureModePopUp;
    p.isoPopUp = ui.isoPopUp;
    p.aperturePopUp = ui.aperturePopUp;
    p.shutterPopUp = ui.shutterPopUp;
    p.exposureCompensationPopUp = ui.exposureCompensationPopUp;
    p.whiteBalancePopUp = ui.whiteBalancePopUp;
    p.batteryLevelImage = ui.batteryLevelImage;
    p.wheelPopUp = ui.wheelPopUp;
    p.filterPopUp = ui.filterPopUp;
    p.focuserPopUp = ui.focuserPopUp;
    p.speedSlider = ui.speedSlider;
    p.speedField = ui.speedField;
    p.speedStepper = ui.speedStepper;
    p.stepsField = ui.stepsField;
    p.backlashField = ui.backlashField;
    p.initialStepField = ui.initialStepField;
    p.finalStepField = ui.finalStepField;
    p.overshootSlider = ui.overshootSlider;
    p.overshootField = ui.overshootField;
    p.overshootStepper = ui.overshootStepper;
    p.estimatorPopUp = ui.estimatorPopUp;
    p.focusInButton = ui.focusInButton;
    p.focusOutButton = ui.focusOutButton;
    p.autofocusButton = ui.autofocusButton;
    p.stopFocusButton = ui.stopFocusButton;
    p.focusInMenu = ui.focusInMenu;
    p.focusOutMenu = ui.focusOutMenu;
    p.focuserStateField = ui.focuserStateField;
    p.focuserStateImage = ui.focuserStateImage;
    p.exposureCombo = ui.exposureCombo;
    p.delayCombo = ui.delayCombo;
    p.countCombo = ui.countCombo;
    p.imagePrefixField = ui.imagePrefixField;
    p.getExposurePreviewButton = ui.getExposurePreviewButton;
    p.setFrameButton = ui.setFrameButton;
    p.startExposurePreviewButton = ui.startExposurePreviewButton;
    p.stopPreviewButton = ui.stopPreviewButton;
    p.recordExposureBatchButton = ui.recordExposureBatchButton;
    p.startSequenceButton = ui.startSequenceButton;
    p.pauseResumeButton = ui.pauseResumeButton;
    p.stopExposureButton = ui.stopExposureButton;
    p.downloadButton = ui.downloadButton;
    p.startStreamingPreviewButton = ui.startStreamingPreviewButton;
    p.setZoomButton = ui.setZoomButton;
    p.recordStreamingBatchButton = ui.recordStreamingBatchButton;
    p.stopStreamingButton = ui.stopStreamingButton;
    p.stackButton = ui.stackButton;
    p.sequenceStateField = ui.sequenceStateField;
    p.batchStateField = ui.batchStateField;
    p.imagerProgressIndicator = ui.imagerProgressIndicator;
    p.imagerProgressField = ui.imagerProgressField;
    p.imagerStateImage = ui.imagerStateImage;
    p.fpsField = ui.fpsField;
    p.ditheringRMSEField = ui.ditheringRMSEField;

    // window() climbs from a widget of the form to the dialog that holds it, so the sheets need no
    // members of their own. The cast gives null if the form were ever laid out on something other
    // than a QDialog.
    p.setupPanel = qobject_cast<QDialog *>(m_setup->downloadFolderField->window());
    p.downloadFolderField = m_setup->downloadFolderField;
    p.ditheringButton = m_setup->ditheringButton;
    p.syncPanel = qobject_cast<QDialog *>(m_sync->relatedImagerAgentsTableView->window());
    p.relatedImagerAgentsTableView = m_sync->relatedImagerAgentsTableView;
    p.sequencePanel = qobject_cast<QDialog *>(m_sequence->sequenceTableView->window());
    p.sequenceTableView = m_sequence->sequenceTableView;
    p.sequenceRepeatCountField = m_sequence->sequenceRepeatCountField;
    p.sequenceParkMountButton = m_sequence->sequenceParkMountButton;

    // These two buttons call the panel directly instead of through a connection made here, so they
    // need its address before the user can press them.
    p.focusInButton->agentController = &p;
    p.focusOutButton->agentController = &p;
    // The moves of the focuser menu work while the window is active.
    p.window->addAction(ui.focusInMenu);
    p.window->addAction(ui.focusOutMenu);
}

// Has to run before the constructor sizes the window, which asks this toolbar for its height.
void ImagerWindow::buildToolbar()
{
    m_toolbar = buildPanelToolbar(p.window,
                                  {{m_ui->previewTools, tr("Preview")},
                                   {m_ui->batchTools, tr("Batch")},
                                   {m_ui->streamingTools, tr("Streaming")},
                                   {m_ui->setupTools, tr("Setup")}},
                                  m_ui->accessoryView);
    // Built once: the panel's load-time set-up leaves a toolbar so marked alone.
    m_toolbar->setProperty("imagerToolbarMenusBuilt", true);
}

void ImagerWindow::prepareFields()
{
    Ui::ImagerAgent &ui = *m_ui;
    // Numbers are typed the same way whatever the locale.
    for (QLineEdit *field : {ui.gainField, ui.offsetField, ui.gammaField, ui.speedField, ui.overshootField})
        field->setValidator(imagerWindowNumberValidator(field));
    for (QLineEdit *field : {ui.stepsField, ui.backlashField, ui.initialStepField, ui.finalStepField,
                             m_sequence->sequenceRepeatCountField})
        field->setValidator(imagerWindowIntegerValidator(field));
    // The combo boxes hold their value as text: no completion that would change a typed number,
    // and nothing typed is added to the list.
    for (QComboBox *combo : {ui.exposureCombo, ui.delayCombo, ui.countCombo, ui.coolerCombo}) {
        // A combo box has a line edit only while it is editable, so this comes before the
        // completer, the validators below and connectCombo.
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
    }
    // The cooler's combo box gets no validator here, so Return passes on its text whatever it is.
    ui.exposureCombo->lineEdit()->setValidator(imagerWindowNumberValidator(ui.exposureCombo));
    // The preview buttons follow whether the field holds an exposure time.
    connect(ui.exposureCombo, &QComboBox::editTextChanged, this, [this] { p.controlStates().updatePreviewControls(); });
    ui.delayCombo->lineEdit()->setValidator(imagerWindowNumberValidator(ui.delayCombo));
    ui.countCombo->lineEdit()->setValidator(imagerWindowIntegerValidator(ui.countCombo));
    // The casts give the list one element type. The search is recursive and also finds the line
    // edits inside editable combo boxes. The sheets are children of the window, so their fields
    // are met twice, but installing the same filter again does not make it run twice. A field
    // created after this loop is not watched until watchField is called for it.
    for (QWidget *root : {static_cast<QWidget *>(p.window.data()), static_cast<QWidget *>(p.setupPanel.data()),
                          static_cast<QWidget *>(p.syncPanel.data()), static_cast<QWidget *>(p.sequencePanel.data())})
        for (QLineEdit *field : root->findChildren<QLineEdit *>())
            watchField(field);
}

void ImagerWindow::watchField(QLineEdit *field)
{
    // Null is accepted and ignored.
    if (field)
        field->installEventFilter(this);
}

// Runs the action on Return or on a choice from the list. The combo box must already be editable.
// Leaving the field without Return does not run the action by itself; only a choice reported by
// the combo box does.
void ImagerWindow::connectCombo(QComboBox *combo, void (ImagerAgentController::*action)(QObject *))
{
    // Return in the field emits returnPressed and then editingFinished, during which the combo box
    // may report the typed text as a choice of its list: that choice is the same act.
    auto returning = std::make_shared<bool>(false);
    // The flag is shared by the three lambdas and lives as long as their connections. Typing "5"
    // and pressing Return sets it and runs the action once; if the combo box then reports "5" as
    // chosen from its list, that is skipped; editingFinished clears the flag, so the next pick
    // from the list runs the action again.
    connect(combo->lineEdit(), &QLineEdit::returnPressed, this, [this, combo, action, returning] {
        *returning = true;
        std::invoke(action, p, combo);
    });
    // The combo box connected its own slot to this signal when its line edit was made, and slots
    // run in connection order, so a choice it reports from there still finds the flag set.
    connect(combo->lineEdit(), &QLineEdit::editingFinished, this, [returning] { *returning = false; });
    connect(combo, &QComboBox::activated, this, [this, combo, action, returning] {
        if (!*returning)
            std::invoke(action, p, combo);
    });
}

// Runs the action once per edit, on Return or on leaving the field. Typing "12" and pressing
// Return clears the modified mark and runs the action, so the editingFinished that follows finds
// nothing to send. Typing "12" and pressing Tab reaches the action through editingFinished alone.
// Return on an unchanged field still runs it.
void ImagerWindow::connectField(QLineEdit *field, void (ImagerAgentController::*action)(QObject *))
{
    connect(field, &QLineEdit::returnPressed, this, [this, field, action] {
        field->setModified(false);
        std::invoke(action, p, field);
    });
    connect(field, &QLineEdit::editingFinished, this, [this, field, action] {
        // setText clears the modified mark, so a value written by the program and merely passed
        // over with Tab is not sent back as if the user had typed it.
        if (!field->isModified())
            return;
        // Cleared before the action runs, so that another editingFinished during or after it does
        // not repeat the act.
        field->setModified(false);
        std::invoke(action, p, field);
    });
}

void ImagerWindow::connectActions()
{
    Ui::ImagerAgent &ui = *m_ui;
    using Action = void (ImagerAgentController::*)(QObject *);
    const auto onChoice = [this](QComboBox *popUp, Action action) {
        // activated is emitted for the user's choices only, not when code changes the current
        // index, so filling a pop-up from the agent's properties does not echo back as a request.
        // It is also emitted when the user picks the current item again.
        connect(popUp, &QComboBox::activated, this, [this, popUp, action] { std::invoke(action, p, popUp); });
    };
    onChoice(ui.agentPopUp, &ImagerAgentController::agentAction);
    onChoice(ui.relatedMountAgentPopUp, &ImagerAgentController::mountAgentAction);
    onChoice(ui.relatedGuiderAgentPopUp, &ImagerAgentController::guiderAgentAction);
    onChoice(ui.cameraPopUp, &ImagerAgentController::cameraAction);
    onChoice(ui.frameTypePopUp, &ImagerAgentController::frameTypeAction);
    onChoice(ui.modePopUp, &ImagerAgentController::modeAction);
    onChoice(ui.auxShutterPopUp, &ImagerAgentController::auxShutterAction);
    onChoice(ui.wheelPopUp, &ImagerAgentController::wheelAction);
    onChoice(ui.filterPopUp, &ImagerAgentController::filterAction);
    onChoice(ui.focuserPopUp, &ImagerAgentController::focuserAction);
    onChoice(ui.estimatorPopUp, &ImagerAgentController::estimatorAction);

    // The digital camera's pop-ups act on the application's panel class only. The window is built
    // while the base panel is being made, so the class is asked at the time of the choice.
    using CameraAction = void (YQAgentController::*)(QObject *);
    const auto onCameraChoice = [this](QComboBox *popUp, CameraAction action) {
        connect(popUp, &QComboBox::activated, this, [this, popUp, action] {
            if (auto *panel = qobject_cast<YQAgentController *>(&p))
                std::invoke(action, *panel, popUp);
        });
    };
    onCameraChoice(ui.programPopUp, &YQAgentController::programmAction);
    onCameraChoice(ui.compressionPopUp, &YQAgentController::compressionAction);
    onCameraChoice(ui.isoPopUp, &YQAgentController::isoAction);
    onCameraChoice(ui.aperturePopUp, &YQAgentController::apertureAction);
    onCameraChoice(ui.shutterPopUp, &YQAgentController::shutterAction);
    onCameraChoice(ui.exposureCompensationPopUp, &YQAgentController::exposureCompensationAction);
    onCameraChoice(ui.whiteBalancePopUp, &YQAgentController::whiteBalanceAction);

    connectCombo(ui.coolerCombo, &ImagerAgentController::coolerAction);
    connectCombo(ui.exposureCombo, &ImagerAgentController::numberFieldAction);
    connectCombo(ui.delayCombo, &ImagerAgentController::numberFieldAction);
    connectCombo(ui.countCombo, &ImagerAgentController::numberFieldAction);
    for (QLineEdit *field : {ui.stepsField, ui.backlashField, ui.initialStepField, ui.finalStepField})
        connectField(field, &ImagerAgentController::numberFieldAction);
    // The prefix has no validator, so free text, including an empty prefix, reaches its action.
    connectField(ui.imagePrefixField, &ImagerAgentController::imagePrefixAction);

    // Slider, field and stepper of one number share its action.
    const auto onNumber = [this](Slider *slider, QLineEdit *field, DoubleStepper *stepper, Action action) {
        // Each control passes itself, so the shared action can tell which of the three the user
        // changed.
        connect(slider, &Slider::action, this, [this, slider, action] { std::invoke(action, p, slider); });
        connect(stepper, &DoubleStepper::action, this, [this, stepper, action] { std::invoke(action, p, stepper); });
        connectField(field, action);
    };
    onNumber(ui.gainSlider, ui.gainField, ui.gainStepper, &ImagerAgentController::gainAction);
    onNumber(ui.offsetSlider, ui.offsetField, ui.offsetStepper, &ImagerAgentController::offsetAction);
    onNumber(ui.gammaSlider, ui.gammaField, ui.gammaStepper, &ImagerAgentController::gammaAction);
    onNumber(ui.speedSlider, ui.speedField, ui.speedStepper, &ImagerAgentController::speedAction);
    onNumber(ui.overshootSlider, ui.overshootField, ui.overshootStepper, &ImagerAgentController::overshootAction);

    const auto onClick = [this](QAbstractButton *button, Action action) {
        // clicked comes after a checkable button has switched, so the action finds the new state
        // in it. Calling setChecked from code does not emit it, so showing a state does not
        // trigger the action.
        connect(button, &QAbstractButton::clicked, this, [this, button, action] { std::invoke(action, p, button); });
    };
    onClick(ui.getExposurePreviewButton, &ImagerAgentController::getExposurePreviewAction);
    onClick(ui.startExposurePreviewButton, &ImagerAgentController::startExposurePreviewAction);
    onClick(ui.setFrameButton, &ImagerAgentController::setFrameAction);
    // The three stop buttons, for preview, exposure and streaming, share one action, just as the
    // frame and zoom buttons share setFrameAction.
    onClick(ui.stopPreviewButton, &ImagerAgentController::stopExposureAction);
    onClick(ui.recordExposureBatchButton, &ImagerAgentController::startExposureAction);
    onClick(ui.startSequenceButton, &ImagerAgentController::showSequencePanel);
    onClick(ui.pauseResumeButton, &ImagerAgentController::pauseResumeAction);
    onClick(ui.stopExposureButton, &ImagerAgentController::stopExposureAction);
    onClick(ui.downloadButton, &ImagerAgentController::downloadAction);
    onClick(ui.startStreamingPreviewButton, &ImagerAgentController::startStreamingPreviewAction);
    onClick(ui.setZoomButton, &ImagerAgentController::setFrameAction);
    onClick(ui.recordStreamingBatchButton, &ImagerAgentController::startStreamingAction);
    onClick(ui.stopStreamingButton, &ImagerAgentController::stopExposureAction);
    onClick(ui.stackButton, &ImagerAgentController::stackAction);
    onClick(ui.setupButton, &ImagerAgentController::showSetupPanel);
    onClick(ui.syncButton, &ImagerAgentController::showSyncPanel);
    onClick(ui.viewerButton, &ImagerAgentController::viewerAction);
    onClick(ui.openFolderButton, &ImagerAgentController::openFolderAction);
    onClick(ui.autofocusButton, &ImagerAgentController::autofocusAction);
    onClick(ui.stopFocusButton, &ImagerAgentController::stopFocuserAction);
    // The focus buttons call the panel themselves, on press and on release.

    for (QAction *menu : {ui.focusInMenu, ui.focusOutMenu})
        connect(menu, &QAction::triggered, this, [this, menu] { p.focusAction(menu); });
}

// The connections to the Cancel buttons also serve Escape and the close box, because cancelSheet
// clicks those buttons instead of calling the actions itself.
void ImagerWindow::connectSheets()
{
    using Action = void (ImagerAgentController::*)(QObject *);
    const auto onClick = [this](QAbstractButton *button, Action action) {
        connect(button, &QAbstractButton::clicked, this, [this, button, action] { std::invoke(action, p, button); });
    };
    onClick(m_setup->folderButton, &ImagerAgentController::folderAction);
    onClick(m_setup->setupOKButton, &ImagerAgentController::setupOKAction);
    onClick(m_setup->setupCancelButton, &ImagerAgentController::setupCancelAction);
    onClick(m_sync->syncOKButton, &ImagerAgentController::syncOKAction);
    onClick(m_sync->syncCancelButton, &ImagerAgentController::syncCancelAction);
    onClick(m_sequence->sequenceSaveButton, &ImagerAgentController::sequenceSaveAction);
    onClick(m_sequence->sequenceStartButton, &ImagerAgentController::sequenceStartAction);
    onClick(m_sequence->sequenceCancelButton, &ImagerAgentController::sequenceCancelAction);
}

// Clicks the Cancel button of the given sheet and returns true if the sheet is hidden afterwards,
// which tells eventFilter that the event is dealt with.
bool ImagerWindow::cancelSheet(QObject *sheet)
{
    QAbstractButton *cancel = nullptr;
    if (sheet == p.setupPanel)
        cancel = m_setup->setupCancelButton;
    else if (sheet == p.syncPanel)
        cancel = m_sync->syncCancelButton;
    else if (sheet == p.sequencePanel)
        cancel = m_sequence->sequenceCancelButton;
    // Not one of the three sheets: the event takes its normal course.
    if (!cancel)
        return false;
    // click() runs the connected action before it returns, so the visibility read next is already
    // the result. A disabled button does nothing; the sheet then stays visible and false is
    // returned.
    cancel->click();
    // The sheet's own closing follows when its cancel action left it open.
    return !static_cast<QWidget *>(sheet)->isVisible();
}

// Watches two kinds of object, line edits and sheets, and checks the type in each case because
// both arrive here.
bool ImagerWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
        if (qobject_cast<QLineEdit *>(watched))
            p.controlTextDidBeginEditing(watched);
        // The event is not consumed: the field still has to receive its focus.
        break;
    case QEvent::KeyPress:
        // Only Escape without modifiers counts as Cancel. If the sheet is still open afterwards,
        // false lets the dialog apply its own Escape handling.
        if (qobject_cast<QDialog *>(watched) && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape &&
            static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier)
            return cancelSheet(watched);
        break;
    case QEvent::Close:
        // The visibility test keeps a close event that reaches an already hidden sheet from
        // running Cancel again.
        if (qobject_cast<QDialog *>(watched) && static_cast<QWidget *>(watched)->isVisible() && cancelSheet(watched)) {
            // A close event is accepted by default. The cancel action has already hidden the
            // sheet, so the event is refused to keep Qt from closing it once more.
            event->ignore();
            return true;
        }
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

// Returns the named icon as a 16 by 16 pixmap, filled with the tint if one is given, or a null
// pixmap if the file is missing or unreadable. Failures are not remembered, so the next call tries
// again. The cache is an unguarded static and pixmaps belong to the GUI thread, so call it there.
// It keeps QImage values because it lives until the process ends, and a QPixmap must not outlive
// the application object.
QPixmap ImagerWindow::batteryImage(const QString &name, std::optional<QColor> tint)
{
    // Drawn once per name and tint; the pictures are tiny and few.
    static QHash<QString, QImage> drawn;
    // The tint is written with its alpha: "low" in opaque red becomes "low#ffff0000", while the
    // untinted picture is kept under "low" alone.
    const QString key = name + (tint ? tint->name(QColor::HexArgb) : QString());
    if (const auto found = drawn.constFind(key); found != drawn.constEnd())
        return QPixmap::fromImage(*found);
    const QString path = Bundle::application().resourcePath(QStringLiteral("icons/") + name, QStringLiteral("svg"));
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    // Set before reading, so the vector picture is rendered directly at this size instead of being
    // scaled as pixels afterwards.
    reader.setScaledSize(QSize(16, 16));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // The painter below needs a format with an alpha channel that it can draw on.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (tint) {
        // The painter lives in this block only, so it has finished with the image before the image
        // is stored and converted.
        QPainter painter(&image);
        // SourceIn replaces the colour but scales it by the alpha already there: a clear pixel
        // stays clear, and one at alpha 128 filled with opaque red becomes red at about half
        // strength. The shape survives and its own colours do not.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), *tint);
    }
    drawn.insert(key, image);
    return QPixmap::fromImage(image);
}

// This colour and the two below are asked for at each call; nothing is cached here.
QColor ImagerWindow::green()
{
    return systemGreenColor();
}

QColor ImagerWindow::orange()
{
    return systemOrangeColor();
}

QColor ImagerWindow::red()
{
    return systemRedColor();
}

/*
 * Creates the imager panel's widgets and stores their addresses in the panel's own members,
 * through which the rest of the panel's code reaches them. The constructor does all of this in one
 * pass: the window first, then its content widget, then the controls, the sheets and the menu
 * actions. The panel's pointers are set only once the constructor has reached them, so nothing may
 * use a control before this object is built. The remaining methods supply pictures and state
 * colours and pass filtered events on.
 */
#include "agents/imager/ImagerWindow.h"

#include "agents/imager/FocusButton.h"
#include "agents/imager/ImagerAgentController.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include "ui_ImagerAgent.h"
#include "ui_ImagerSequence.h"
#include "ui_ImagerSetup.h"
#include "ui_ImagerSync.h"

// Stand-in until the interface files land: every outlet as a bare widget, nothing laid out.
ImagerWindow::ImagerWindow(ImagerAgentController &panel)
    : QObject(&panel)
    , p(panel)
{
    // The window must come first, because everything below is its child, directly or through
    // content. It gets no parent here, so deleting this object, which is itself a child of the
    // panel, does not delete the window through Qt's parent chain.
    p.window = new PanelWindow;
    // Each control's object name repeats the name of the panel member that holds it, which lets
    // findChild() and style sheets address it. The name is plain text, so renaming a member does
    // not change it and both have to be edited together. The window itself is the exception, with
    // a name of its own.
    p.window->setObjectName(QStringLiteral("Imager"));
    auto *content = new QWidget(p.window);
    // The window owns content from here on and deletes it together with all the controls inside,
    // so the panel's pointers to them are valid only as long as the window lives.
    p.window->setCentralWidget(content);
    // Children made before their parent is first shown appear together with it. A control added
    // later, when the window is already visible, would need its own show() call.
    p.accessoryView = new QWidget(content);
    p.accessoryView->setObjectName(QStringLiteral("accessoryView"));
    // A new combo box has no items, so currentIndex() is -1 and currentText() is empty until the
    // agent's choices are filled in. Code that reads a selection has to expect this.
    p.agentPopUp = new QComboBox(content);
    p.agentPopUp->setObjectName(QStringLiteral("agentPopUp"));
    p.relatedMountAgentPopUp = new QComboBox(content);
    p.relatedMountAgentPopUp->setObjectName(QStringLiteral("relatedMountAgentPopUp"));
    p.relatedGuiderAgentPopUp = new QComboBox(content);
    p.relatedGuiderAgentPopUp->setObjectName(QStringLiteral("relatedGuiderAgentPopUp"));
    p.ditheringButton = new ToolbarButton(content);
    // A checkable button keeps its state: a click flips isChecked() before clicked() is emitted,
    // so a handler reads the new state, not the old one. Code can also call setChecked() to show a
    // state, which emits toggled() on a change but not clicked().
    p.ditheringButton->setCheckable(true);
    p.ditheringButton->setObjectName(QStringLiteral("ditheringButton"));
    p.syncButton = new ToolbarButton(content);
    p.syncButton->setCheckable(true);
    p.syncButton->setObjectName(QStringLiteral("syncButton"));
    // A dialog is a window of its own even with a parent, so it stays hidden when the main window
    // is shown and needs its own show() or open(). The parent keeps it above the main window and
    // deletes it at the end.
    p.syncPanel = new QDialog(p.window);
    p.syncPanel->setObjectName(QStringLiteral("syncPanel"));
    // The table starts with no rows and no columns, and item() returns null for any cell until
    // both have been set and an item has been placed there.
    p.relatedImagerAgentsTableView = new QTableWidget(p.window);
    p.relatedImagerAgentsTableView->setObjectName(QStringLiteral("relatedImagerAgentsTableView"));
    p.setupButton = new ToolbarButton(content);
    p.setupButton->setCheckable(true);
    p.setupButton->setObjectName(QStringLiteral("setupButton"));
    p.setupPanel = new QDialog(p.window);
    p.setupPanel->setObjectName(QStringLiteral("setupPanel"));
    // A line edit starts empty, and text that is no number converts to 0 with the ok flag false.
    // Code that reads a number from one of these fields should check the flag, or an empty field
    // looks like a typed 0.
    p.downloadFolderField = new QLineEdit(content);
    p.downloadFolderField->setObjectName(QStringLiteral("downloadFolderField"));
    p.cameraPopUp = new QComboBox(content);
    p.cameraPopUp->setObjectName(QStringLiteral("cameraPopUp"));
    p.frameTypePopUp = new QComboBox(content);
    p.frameTypePopUp->setObjectName(QStringLiteral("frameTypePopUp"));
    p.modePopUp = new QComboBox(content);
    p.modePopUp->setObjectName(QStringLiteral("modePopUp"));
    p.coolerCombo = new QComboBox(content);
    p.coolerCombo->setObjectName(QStringLiteral("coolerCombo"));
    p.auxShutterPopUp = new QComboBox(content);
    p.auxShutterPopUp->setObjectName(QStringLiteral("auxShutterPopUp"));
    // Gain, offset and gamma each have a slider, a field and a stepper for one value. Nothing in
    // this constructor ties the three together, so code that changes one has to bring the other
    // two into line.
    p.gainSlider = new Slider(content);
    p.gainSlider->setObjectName(QStringLiteral("gainSlider"));
    p.gainField = new QLineEdit(content);
    p.gainField->setObjectName(QStringLiteral("gainField"));
    p.gainStepper = new DoubleStepper(content);
    p.gainStepper->setObjectName(QStringLiteral("gainStepper"));
    p.offsetSlider = new Slider(content);
    p.offsetSlider->setObjectName(QStringLiteral("offsetSlider"));
    p.offsetField = new QLineEdit(content);
    p.offsetField->setObjectName(QStringLiteral("offsetField"));
    p.offsetStepper = new DoubleStepper(content);
    p.offsetStepper->setObjectName(QStringLiteral("offsetStepper"));
    p.gammaSlider = new Slider(content);
    p.gammaSlider->setObjectName(QStringLiteral("gammaSlider"));
    p.gammaField = new QLineEdit(content);
    p.gammaField->setObjectName(QStringLiteral("gammaField"));
    p.gammaStepper = new DoubleStepper(content);
    p.gammaStepper->setObjectName(QStringLiteral("gammaStepper"));
    p.programPopUp = new QComboBox(content);
    p.programPopUp->setObjectName(QStringLiteral("programPopUp"));
    p.compressionPopUp = new QComboBox(content);
    p.compressionPopUp->setObjectName(QStringLiteral("compressionPopUp"));
    p.captureModePopUp = new QComboBox(content);
    p.captureModePopUp->setObjectName(QStringLiteral("captureModePopUp"));
    p.isoPopUp = new QComboBox(content);
    p.isoPopUp->setObjectName(QStringLiteral("isoPopUp"));
    p.aperturePopUp = new QComboBox(content);
    p.aperturePopUp->setObjectName(QStringLiteral("aperturePopUp"));
    p.shutterPopUp = new QComboBox(content);
    p.shutterPopUp->setObjectName(QStringLiteral("shutterPopUp"));
    p.exposureCompensationPopUp = new QComboBox(content);
    p.exposureCompensationPopUp->setObjectName(QStringLiteral("exposureCompensationPopUp"));
    p.whiteBalancePopUp = new QComboBox(content);
    p.whiteBalancePopUp->setObjectName(QStringLiteral("whiteBalancePopUp"));
    // The battery level is a label that shows a picture, and it stays blank until a pixmap is set.
    p.batteryLevelImage = new QLabel(content);
    p.batteryLevelImage->setObjectName(QStringLiteral("batteryLevelImage"));
    p.wheelPopUp = new QComboBox(content);
    p.wheelPopUp->setObjectName(QStringLiteral("wheelPopUp"));
    p.filterPopUp = new QComboBox(content);
    p.filterPopUp->setObjectName(QStringLiteral("filterPopUp"));
    p.focuserPopUp = new QComboBox(content);
    p.focuserPopUp->setObjectName(QStringLiteral("focuserPopUp"));
    p.speedSlider = new Slider(content);
    p.speedSlider->setObjectName(QStringLiteral("speedSlider"));
    p.speedField = new QLineEdit(content);
    p.speedField->setObjectName(QStringLiteral("speedField"));
    p.speedStepper = new DoubleStepper(content);
    p.speedStepper->setObjectName(QStringLiteral("speedStepper"));
    p.stepsField = new QLineEdit(content);
    p.stepsField->setObjectName(QStringLiteral("stepsField"));
    p.backlashField = new QLineEdit(content);
    p.backlashField->setObjectName(QStringLiteral("backlashField"));
    p.initialStepField = new QLineEdit(content);
    p.initialStepField->setObjectName(QStringLiteral("initialStepField"));
    p.finalStepField = new QLineEdit(content);
    p.finalStepField->setObjectName(QStringLiteral("finalStepField"));
    p.overshootSlider = new Slider(content);
    p.overshootSlider->setObjectName(QStringLiteral("overshootSlider"));
    p.overshootField = new QLineEdit(content);
    p.overshootField->setObjectName(QStringLiteral("overshootField"));
    p.overshootStepper = new DoubleStepper(content);
    p.overshootStepper->setObjectName(QStringLiteral("overshootStepper"));
    p.estimatorPopUp = new QComboBox(content);
    p.estimatorPopUp->setObjectName(QStringLiteral("estimatorPopUp"));
    p.focusInButton = new FocusButton(content);
    // The focus buttons are handed the panel directly, in addition to being stored in it. This is
    // done right after creation, before the user can press them. The button is lent the panel and
    // does not own it, so the panel must outlive the button.
    p.focusInButton->agentController = &p;
    p.focusInButton->setObjectName(QStringLiteral("focusInButton"));
    p.focusOutButton = new FocusButton(content);
    p.focusOutButton->agentController = &p;
    p.focusOutButton->setObjectName(QStringLiteral("focusOutButton"));
    p.autofocusButton = new ToolbarButton(content);
    p.autofocusButton->setCheckable(true);
    p.autofocusButton->setObjectName(QStringLiteral("autofocusButton"));
    p.stopFocusButton = new ToolbarButton(content);
    p.stopFocusButton->setCheckable(true);
    p.stopFocusButton->setObjectName(QStringLiteral("stopFocusButton"));
    // The parent only decides who deletes the action. It appears in a menu, and its shortcut
    // works, only after addAction() has put it on a menu or widget.
    p.focusInMenu = new QAction(p.window);
    p.focusInMenu->setObjectName(QStringLiteral("focusInMenu"));
    p.focusOutMenu = new QAction(p.window);
    p.focusOutMenu->setObjectName(QStringLiteral("focusOutMenu"));
    // The state's text and its picture are two separate labels, so a state change has to set both
    // or they contradict each other.
    p.focuserStateField = new QLabel(content);
    p.focuserStateField->setObjectName(QStringLiteral("focuserStateField"));
    p.focuserStateImage = new QLabel(content);
    p.focuserStateImage->setObjectName(QStringLiteral("focuserStateImage"));
    p.exposureCombo = new QComboBox(content);
    p.exposureCombo->setObjectName(QStringLiteral("exposureCombo"));
    p.delayCombo = new QComboBox(content);
    p.delayCombo->setObjectName(QStringLiteral("delayCombo"));
    p.countCombo = new QComboBox(content);
    p.countCombo->setObjectName(QStringLiteral("countCombo"));
    p.imagePrefixField = new QLineEdit(content);
    p.imagePrefixField->setObjectName(QStringLiteral("imagePrefixField"));
    p.getExposurePreviewButton = new ToolbarButton(content);
    p.getExposurePreviewButton->setCheckable(true);
    p.getExposurePreviewButton->setObjectName(QStringLiteral("getExposurePreviewButton"));
    p.setFrameButton = new ToolbarButton(content);
    p.setFrameButton->setCheckable(true);
    p.setFrameButton->setObjectName(QStringLiteral("setFrameButton"));
    p.startExposurePreviewButton = new ToolbarButton(content);
    p.startExposurePreviewButton->setCheckable(true);
    p.startExposurePreviewButton->setObjectName(QStringLiteral("startExposurePreviewButton"));
    p.stopPreviewButton = new ToolbarButton(content);
    p.stopPreviewButton->setCheckable(true);
    p.stopPreviewButton->setObjectName(QStringLiteral("stopPreviewButton"));
    p.recordExposureBatchButton = new ToolbarButton(content);
    p.recordExposureBatchButton->setCheckable(true);
    p.recordExposureBatchButton->setObjectName(QStringLiteral("recordExposureBatchButton"));
    p.startSequenceButton = new ToolbarButton(content);
    p.startSequenceButton->setCheckable(true);
    p.startSequenceButton->setObjectName(QStringLiteral("startSequenceButton"));
    p.pauseResumeButton = new ToolbarButton(content);
    p.pauseResumeButton->setCheckable(true);
    p.pauseResumeButton->setObjectName(QStringLiteral("pauseResumeButton"));
    p.stopExposureButton = new ToolbarButton(content);
    p.stopExposureButton->setCheckable(true);
    p.stopExposureButton->setObjectName(QStringLiteral("stopExposureButton"));
    p.downloadButton = new ToolbarButton(content);
    p.downloadButton->setCheckable(true);
    p.downloadButton->setObjectName(QStringLiteral("downloadButton"));
    p.startStreamingPreviewButton = new ToolbarButton(content);
    p.startStreamingPreviewButton->setCheckable(true);
    p.startStreamingPreviewButton->setObjectName(QStringLiteral("startStreamingPreviewButton"));
    p.setZoomButton = new ToolbarButton(content);
    p.setZoomButton->setCheckable(true);
    p.setZoomButton->setObjectName(QStringLiteral("setZoomButton"));
    p.recordStreamingBatchButton = new ToolbarButton(content);
    p.recordStreamingBatchButton->setCheckable(true);
    p.recordStreamingBatchButton->setObjectName(QStringLiteral("recordStreamingBatchButton"));
    p.stopStreamingButton = new ToolbarButton(content);
    p.stopStreamingButton->setCheckable(true);
    p.stopStreamingButton->setObjectName(QStringLiteral("stopStreamingButton"));
    p.stackButton = new ToolbarButton(content);
    p.stackButton->setCheckable(true);
    p.stackButton->setObjectName(QStringLiteral("stackButton"));
    p.sequencePanel = new QDialog(p.window);
    p.sequencePanel->setObjectName(QStringLiteral("sequencePanel"));
    p.sequenceTableView = new QTableWidget(p.window);
    p.sequenceTableView->setObjectName(QStringLiteral("sequenceTableView"));
    p.sequenceRepeatCountField = new QLineEdit(content);
    p.sequenceRepeatCountField->setObjectName(QStringLiteral("sequenceRepeatCountField"));
    p.sequenceParkMountButton = new ToolbarButton(content);
    p.sequenceParkMountButton->setCheckable(true);
    p.sequenceParkMountButton->setObjectName(QStringLiteral("sequenceParkMountButton"));
    p.sequenceStateField = new QLabel(content);
    p.sequenceStateField->setObjectName(QStringLiteral("sequenceStateField"));
    p.batchStateField = new QLabel(content);
    p.batchStateField->setObjectName(QStringLiteral("batchStateField"));
    p.imagerProgressIndicator = new ProgressIndicator(content);
    p.imagerProgressIndicator->setObjectName(QStringLiteral("imagerProgressIndicator"));
    p.imagerProgressField = new QLabel(content);
    p.imagerProgressField->setObjectName(QStringLiteral("imagerProgressField"));
    p.imagerStateImage = new QLabel(content);
    p.imagerStateImage->setObjectName(QStringLiteral("imagerStateImage"));
    p.fpsField = new QLabel(content);
    p.fpsField->setObjectName(QStringLiteral("fpsField"));
    p.ditheringRMSEField = new QLabel(content);
    p.ditheringRMSEField->setObjectName(QStringLiteral("ditheringRMSEField"));
    // These four boxes accept typed values as well as listed ones. Their lineEdit() is null until
    // this call, so anything that watches or validates the text must be attached afterwards. While
    // the user types, currentText() follows the text but currentIndex() can still point at the old
    // item, so the text is what counts. With Qt's default insert policy, typing 2.5 and pressing
    // Enter also adds "2.5" at the end of the list.
    p.exposureCombo->setEditable(true);
    p.delayCombo->setEditable(true);
    p.countCombo->setEditable(true);
    p.coolerCombo->setEditable(true);
}

// Defined here because the class holds unique_ptr members to Ui types that its header only
// declares. Deleting them needs the complete types, which the ui_ headers included above provide;
// defaulted in the header, it would not compile for other users.
ImagerWindow::~ImagerWindow() = default;

QPixmap ImagerWindow::batteryImage(const QString &, std::optional<QColor>)
{
    // A null pixmap, whatever the name or tint: isNull() is true, and a label given it shows
    // nothing.
    return {};
}

QColor ImagerWindow::green()
{
    // The channels run from 0 to 255, so this is #28B43C. Alpha is left at its default of 255,
    // which makes the colour opaque.
    return QColor(40, 180, 60);
}

QColor ImagerWindow::orange()
{
    // Opaque as well, #F09614 in hex.
    return QColor(240, 150, 20);
}

QColor ImagerWindow::red()
{
    return QColor(220, 40, 40);
}

bool ImagerWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The base class answers false, which lets the event go on to the watched object. Returning
    // true would swallow it, and a text field would then miss its own focus or key handling.
    return QObject::eventFilter(watched, event);
}

void ImagerWindow::connectActions() {}

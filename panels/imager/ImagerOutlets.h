#pragma once

// The imager panel's interface elements, filled by ImagerWindow from the interface files. Each is
// a weak reference: code that finds one absent skips what needs it (tests remove some to play a
// camera without them).

#include <QPointer>

class DoubleStepper;
class FocusButton;
class PanelWindow;
class ProgressIndicator;
class QAbstractButton;
class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QTableWidget;
class QWidget;
class Slider;

struct ImagerOutlets
{
    // window
    QPointer<PanelWindow> window;
    QPointer<QWidget> accessoryView;
    // agent choice: items carry the device name (Qt::UserRole); item 0 "No agent" carries none
    QPointer<QComboBox> agentPopUp;
    // related agents: items carry the related agent's device name
    QPointer<QComboBox> relatedMountAgentPopUp;
    QPointer<QComboBox> relatedGuiderAgentPopUp;
    QPointer<QAbstractButton> ditheringButton;
    QPointer<QAbstractButton> syncButton;
    QPointer<QDialog> syncPanel;
    QPointer<QTableWidget> relatedImagerAgentsTableView;
    // set-up sheet
    QPointer<QAbstractButton> setupButton;
    QPointer<QDialog> setupPanel;
    QPointer<QLineEdit> downloadFolderField;
    // shows the image viewer
    QPointer<QAbstractButton> viewerButton;
    // camera: choice pop-ups carry the item name (Qt::UserRole)
    QPointer<QComboBox> cameraPopUp;
    QPointer<QComboBox> frameTypePopUp;
    QPointer<QComboBox> modePopUp;
    QPointer<QComboBox> coolerCombo;
    QPointer<QComboBox> auxShutterPopUp;
    // camera numbers
    QPointer<Slider> gainSlider;
    QPointer<QLineEdit> gainField;
    QPointer<DoubleStepper> gainStepper;
    QPointer<Slider> offsetSlider;
    QPointer<QLineEdit> offsetField;
    QPointer<DoubleStepper> offsetStepper;
    QPointer<Slider> gammaSlider;
    QPointer<QLineEdit> gammaField;
    QPointer<DoubleStepper> gammaStepper;
    // digital camera
    QPointer<QComboBox> programPopUp;
    QPointer<QComboBox> compressionPopUp;
    QPointer<QComboBox> captureModePopUp;
    QPointer<QComboBox> isoPopUp;
    QPointer<QComboBox> aperturePopUp;
    QPointer<QComboBox> shutterPopUp;
    QPointer<QComboBox> exposureCompensationPopUp;
    QPointer<QComboBox> whiteBalancePopUp;
    QPointer<QLabel> batteryLevelImage;
    // filter wheel
    QPointer<QComboBox> wheelPopUp;
    QPointer<QComboBox> filterPopUp;
    // focuser
    QPointer<QComboBox> focuserPopUp;
    QPointer<Slider> speedSlider;
    QPointer<QLineEdit> speedField;
    QPointer<DoubleStepper> speedStepper;
    QPointer<QLineEdit> stepsField;
    QPointer<QLineEdit> backlashField;
    QPointer<QLineEdit> initialStepField;
    QPointer<QLineEdit> finalStepField;
    QPointer<Slider> overshootSlider;
    QPointer<QLineEdit> overshootField;
    QPointer<DoubleStepper> overshootStepper;
    QPointer<QComboBox> estimatorPopUp;
    QPointer<FocusButton> focusInButton;
    QPointer<FocusButton> focusOutButton;
    QPointer<QAbstractButton> autofocusButton;
    QPointer<QAbstractButton> stopFocusButton;
    QPointer<QAction> focusInMenu;
    QPointer<QAction> focusOutMenu;
    QPointer<QLabel> focuserStateField;
    QPointer<QLabel> focuserStateImage;
    // batch: editable combo boxes whose text is the value
    QPointer<QComboBox> exposureCombo;
    QPointer<QComboBox> delayCombo;
    QPointer<QComboBox> countCombo;
    QPointer<QLineEdit> imagePrefixField;
    // capture buttons (checkable: their state is "on" while checked)
    QPointer<QAbstractButton> getExposurePreviewButton;
    QPointer<QAbstractButton> setFrameButton;
    QPointer<QAbstractButton> startExposurePreviewButton;
    QPointer<QAbstractButton> stopPreviewButton;
    QPointer<QAbstractButton> recordExposureBatchButton;
    QPointer<QAbstractButton> startSequenceButton;
    QPointer<QAbstractButton> pauseResumeButton;
    QPointer<QAbstractButton> stopExposureButton;
    QPointer<QAbstractButton> downloadButton;
    QPointer<QAbstractButton> startStreamingPreviewButton;
    QPointer<QAbstractButton> setZoomButton;
    QPointer<QAbstractButton> recordStreamingBatchButton;
    QPointer<QAbstractButton> stopStreamingButton;
    QPointer<QAbstractButton> stackButton;
    // sequence sheet
    QPointer<QDialog> sequencePanel;
    QPointer<QTableWidget> sequenceTableView;
    QPointer<QLineEdit> sequenceRepeatCountField;
    QPointer<QAbstractButton> sequenceParkMountButton;
    // progress
    QPointer<QLabel> sequenceStateField;
    QPointer<QLabel> batchStateField;
    QPointer<ProgressIndicator> imagerProgressIndicator;
    QPointer<QLabel> imagerProgressField;
    QPointer<QLabel> imagerStateImage;
    QPointer<QLabel> fpsField;
    QPointer<QLabel> ditheringRMSEField;
};

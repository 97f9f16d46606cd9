#pragma once

// The guider panel's interface elements, filled by GuiderWindow from the interface files. Each is
// a weak reference: code that finds one absent skips what needs it.

#include <QPointer>

class DoubleStepper;
class GraphView;
class PanelWindow;
class ProgressIndicator;
class GuiderMoveButton;
class GuiderMoveButtonWindow;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;
class Slider;

struct GuiderOutlets
{
    // window
    QPointer<PanelWindow> window;
    // agent choice: item 0 "No agent" carries no device
    QPointer<QComboBox> agentPopUp;
    QPointer<QWidget> accessoryView;
    // camera choice and mode: items carry the bus item name (Qt::UserRole)
    QPointer<QComboBox> cameraPopUp;
    QPointer<QComboBox> modePopUp;
    // camera triples
    QPointer<Slider> offsetSlider;
    QPointer<QLineEdit> offsetField;
    QPointer<DoubleStepper> offsetStepper;
    QPointer<Slider> gainSlider;
    QPointer<QLineEdit> gainField;
    QPointer<DoubleStepper> gainStepper;
    QPointer<Slider> gammaSlider;
    QPointer<QLineEdit> gammaField;
    QPointer<DoubleStepper> gammaStepper;
    // guide rate triples
    QPointer<Slider> guidingRateSlider;
    QPointer<DoubleStepper> guidingRateStepper;
    QPointer<QLineEdit> guidingRateField;
    QPointer<Slider> guidingDecRateSlider;
    QPointer<DoubleStepper> guidingDecRateStepper;
    QPointer<QLineEdit> guidingDecRateField;
    // mode pop-ups
    QPointer<QComboBox> detectionModePopUp;
    QPointer<QComboBox> correctionModePopUp;
    // settings fields: the exposure is an editable combo box whose text is the value
    QPointer<QComboBox> exposureCombo;
    QPointer<QLineEdit> calibrationStepField;
    QPointer<QLineEdit> angleField;
    QPointer<QLineEdit> decBacklashField;
    QPointer<QLineEdit> raSpeedField;
    QPointer<QLineEdit> decSpeedField;
    // settings triples
    QPointer<Slider> raAggressivitySlider;
    QPointer<DoubleStepper> raAggressivityStepper;
    QPointer<QLineEdit> raAggressivityField;
    QPointer<Slider> decAggressivitySlider;
    QPointer<DoubleStepper> decAggressivityStepper;
    QPointer<QLineEdit> decAggressivityField;
    QPointer<Slider> minErrorSlider;
    QPointer<DoubleStepper> minErrorStepper;
    QPointer<QLineEdit> minErrorField;
    QPointer<Slider> maxPulseSlider;
    QPointer<DoubleStepper> maxPulseStepper;
    QPointer<QLineEdit> maxPulseField;
    QPointer<Slider> stackingSlider;
    QPointer<DoubleStepper> stackingStepper;
    QPointer<QLineEdit> stackingField;
    QPointer<Slider> raIntegralGainSlider;
    QPointer<DoubleStepper> raIntegralGainStepper;
    QPointer<QLineEdit> raIntegralGainField;
    QPointer<Slider> decIntegralGainSlider;
    QPointer<DoubleStepper> decIntegralGainStepper;
    QPointer<QLineEdit> decIntegralGainField;
    // option buttons (check boxes: on while checked)
    QPointer<QAbstractButton> compensateBacklashButton;
    QPointer<QAbstractButton> autoSubframeButton;
    QPointer<QAbstractButton> multistarButton;
    // dithering: editable combo boxes whose text is the value; the offsets are readouts
    QPointer<QComboBox> ditheringAmountCombo;
    QPointer<QComboBox> ditheringMinCombo;
    QPointer<QComboBox> ditheringMaxCombo;
    QPointer<QLabel> ditheringOffsetXField;
    QPointer<QLabel> ditheringOffsetYField;
    // guider choice: items carry the bus item name (Qt::UserRole)
    QPointer<QComboBox> guiderPopUp;
    // commands (checkable: their state is "on" while checked; the stop button is a plain button)
    QPointer<QAbstractButton> getExposurePreviewButton;
    QPointer<QAbstractButton> setFrameButton;
    QPointer<QAbstractButton> startExposurePreviewButton;
    QPointer<QAbstractButton> calibrateButton;
    QPointer<QAbstractButton> guideButton;
    QPointer<QAbstractButton> stopCaptureButton;
    // graph buttons (checkable)
    QPointer<QAbstractButton> xyGraphModeButton;
    QPointer<QAbstractButton> eqGraphModeButton;
    QPointer<QAbstractButton> corrGraphModeButton;
    QPointer<QAbstractButton> radialGraphTypeButton;
    QPointer<QAbstractButton> linearGraphTypeButton;
    // record
    QPointer<QAbstractButton> recordButton;
    QPointer<QAbstractButton> stopButton;
    // status
    QPointer<ProgressIndicator> imagerProgressIndicator;
    QPointer<QLabel> imagerStateImage;
    QPointer<QLabel> rmseRAField;
    QPointer<QLabel> rmseDecField;
    QPointer<QLabel> snrField;
    QPointer<QLabel> fpsField;
    // graph fields (in the graphs panel)
    QPointer<QLabel> driftXGraphField;
    QPointer<QLabel> driftYGraphField;
    QPointer<QLabel> driftRAGraphField;
    QPointer<QLabel> driftDecGraphField;
    QPointer<QLabel> corrRAGraphField;
    QPointer<QLabel> corrDecGraphField;
    QPointer<QLabel> rmseRAGraphField;
    QPointer<QLabel> rmseDecGraphField;
    // graphs: the main graph, the graphs panel (a tool window) with its three small graphs, the
    // zoom (samples shown, 25 to 400)
    QPointer<GraphView> graphView;
    QPointer<QWidget> graphsPanel;
    QPointer<GraphView> xyDriftGraphView;
    QPointer<GraphView> eqDriftGraphView;
    QPointer<GraphView> corrGraphView;
    QPointer<Slider> graphZoom;
    // manual control: the panel (a tool window) and its four move buttons
    QPointer<GuiderMoveButtonWindow> manualControlPanel;
    QPointer<GuiderMoveButton> upButton;
    QPointer<GuiderMoveButton> rightButton;
    QPointer<GuiderMoveButton> downButton;
    QPointer<GuiderMoveButton> leftButton;

    // Controls of the window's own: the graph reset, the "clearGraphs" setting, the buttons that
    // show the two panels and the image viewer, and the length of one manual pulse
    // ("manualControlPulse", seconds).
    QPointer<QAbstractButton> graphResetButton;
    QPointer<QAbstractButton> clearGraphsButton;
    QPointer<QAbstractButton> graphsPanelButton;
    QPointer<QAbstractButton> manualControlPanelButton;
    QPointer<QAbstractButton> viewerButton;
    QPointer<QLineEdit> manualControlPulseField;
};

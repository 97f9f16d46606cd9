#pragma once

// The mount panel's interface elements, filled by MountWindow from the interface files and the
// polar-alignment panel it makes. Each is a weak reference: code that finds one absent skips what
// needs it.
//
// Kinds: pop-ups are combo boxes whose entries carry a name in Qt::UserRole (the agent's device
// name for agentPopUp, the bus item name for the device and related pop-ups; entry 0 of agentPopUp
// and of the two related pop-ups carries nothing). Buttons whose state is "on" are checkable and
// on while checked. Texts the panel only shows are labels; texts the user types are line edits.

#include <QPointer>

class MountMoveButton;
class MountMoveButtonWindow;
class PanelWindow;
class PolarAlignmentPanel;
class DoubleStepper;
class QAbstractButton;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QWidget;
class ReticleView;
class Slider;

struct MountOutlets
{
    // window and its title-bar accessory
    QPointer<PanelWindow> window;
    QPointer<QWidget> accessoryView;

    // agent and device choosers
    QPointer<QComboBox> agentPopUp;
    QPointer<QComboBox> mountPopUp;
    QPointer<QComboBox> domePopUp;
    QPointer<QComboBox> gpsPopUp;
    QPointer<QComboBox> joystickPopUp;
    QPointer<QComboBox> rotatorPopUp;
    QPointer<QComboBox> relatedImagerAgentPopUp;
    QPointer<QComboBox> relatedGuiderAgentPopUp;

    // rotator position: the slider sends once its drag ends, the stepper at once, the field when
    // edited
    QPointer<Slider> rotationSlider;
    QPointer<QLineEdit> rotationField;
    QPointer<DoubleStepper> rotationStepper;

    // position texts (hours for RA and HA, degrees for the others)
    QPointer<QLabel> raMountText;
    QPointer<QLabel> decMountText;
    QPointer<QLabel> altMountText;
    QPointer<QLabel> azMountText;
    QPointer<QLabel> haMountText;
    QPointer<QLabel> azDomeText;

    // manual-coordinates sheet (a window-modal dialog of the window) and its fields
    QPointer<QDialog> eqCoordinatesSheet;
    QPointer<QLineEdit> manualRaText;
    QPointer<QLineEdit> manualDecText;
    QPointer<QAbstractButton> manualEQCoordinatesOKButton;
    QPointer<QAbstractButton> manualEQCoordinatesCancelButton;

    // commands (toolbar); trackingButton and serverButton are checkable
    QPointer<QAbstractButton> setupButton;
    QPointer<QAbstractButton> parkButton;
    QPointer<QAbstractButton> homeButton;
    QPointer<QAbstractButton> slewButton;
    QPointer<QAbstractButton> syncButton;
    QPointer<QAbstractButton> stopButton;
    QPointer<QAbstractButton> trackingButton;
    QPointer<QAbstractButton> serverButton;

    // first motion set: in the manual-control panel, whose arrow keys press these buttons; the
    // speed buttons are checkable
    QPointer<MountMoveButton> leftButton;
    QPointer<MountMoveButton> rightButton;
    QPointer<MountMoveButton> upButton;
    QPointer<MountMoveButton> downButton;
    QPointer<QAbstractButton> minSpeedButton;
    QPointer<QAbstractButton> slowSpeedButton;
    QPointer<QAbstractButton> fastSpeedButton;
    QPointer<QAbstractButton> maxSpeedButton;

    // manual-control panel (a tool window of the window)
    QPointer<MountMoveButtonWindow> manualControlPanel;

    // second motion set: in the mount window, with its own park and home buttons
    QPointer<MountMoveButton> leftButton2;
    QPointer<MountMoveButton> rightButton2;
    QPointer<MountMoveButton> upButton2;
    QPointer<MountMoveButton> downButton2;
    QPointer<QAbstractButton> minSpeedButton2;
    QPointer<QAbstractButton> slowSpeedButton2;
    QPointer<QAbstractButton> fastSpeedButton2;
    QPointer<QAbstractButton> maxSpeedButton2;
    QPointer<QAbstractButton> parkButton2;
    QPointer<QAbstractButton> homeButton2;

    // polar-alignment panel (a tool window of the window with its own clock), its reticle and texts
    QPointer<PolarAlignmentPanel> polarAlignmentPanel;
    QPointer<ReticleView> reticleView;
    QPointer<QLabel> lstText;
    QPointer<QLabel> polarisHourAngleText;
    QPointer<QLabel> polarisClockPositionText;

    // setup sheet (a window-modal dialog of the window)
    QPointer<QDialog> setupPanel;
    QPointer<QLineEdit> observatoryText;
    QPointer<QLineEdit> latitudeText;
    QPointer<QLineEdit> longitudeText;
    QPointer<QLineEdit> elevationText;
    QPointer<QLineEdit> geocodingSearch;
    // site and time source: radio buttons (exclusive)
    QPointer<QAbstractButton> agentCoordinatesButton;
    QPointer<QAbstractButton> mountCoordinatesButton;
    QPointer<QAbstractButton> domeCoordinatesButton;
    QPointer<QAbstractButton> gpsCoordinatesButton;
    // host time pushed to the mount and the dome: check boxes
    QPointer<QAbstractButton> setMountTimeButton;
    QPointer<QAbstractButton> setDomeTimeButton;
    // limits: the typed targets and the agent's current values (shown only)
    QPointer<QLineEdit> haTrackingLimitText;
    QPointer<QLineEdit> timeLimitText;
    QPointer<QLabel> haTrackingValueText;
    QPointer<QLabel> timeValueText;
    // field of view (degrees)
    QPointer<QLineEdit> fovWidthText;
    QPointer<QLineEdit> fovHeightText;
    QPointer<QLineEdit> fovAngleText;
    QPointer<QAbstractButton> setupOKButton;
    QPointer<QAbstractButton> setupCancelButton;

    // GPS fix: the status picture and its text
    QPointer<QLabel> gpsFix;
    QPointer<QLabel> gpsFixText;

    // Buttons of the window's own that show the sky-map window and the two tool panels.
    QPointer<QAbstractButton> mapButton;
    QPointer<QAbstractButton> manualControlPanelButton;
    QPointer<QAbstractButton> polarAlignmentPanelButton;
};

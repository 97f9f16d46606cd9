#pragma once

// The auxiliary panel's interface elements, filled by AuxiliaryWindow from
// resources/ui/Auxiliary.ui by object name. Each is a weak reference: code that finds one absent
// skips what needs it. Rows of like controls are arrays; index n − 1 holds the control of item n
// (outlet, heater, port, GPIO line).
//
// Kinds: pop-ups are combo boxes whose entries carry a name in Qt::UserRole (the agent's device
// name for agentPopUp, the list's switch item name for the four device pop-ups; entry 0 of
// agentPopUp carries nothing). On/off buttons are checkable and on while checked. Texts the panel
// only shows are labels (state lights are labels showing a state picture); numbers the user types
// are line edits.

#include <QPointer>

#include <array>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QWidget;

struct AuxiliaryOutlets
{
    // the panel: a tool window that follows "hidePanels"
    QPointer<QWidget> panel;

    // agent and related-device choosers
    QPointer<QComboBox> agentPopUp;
    std::array<QPointer<QComboBox>, 4> auxiliaryPopUps; // auxiliary1PopUp … auxiliary4PopUp

    // power outlets
    std::array<QPointer<QAbstractButton>, 8> powerOutletButtons; // powerOutlet1Button …
    std::array<QPointer<QLabel>, 8> powerOutletCurrentFields;    // powerOutlet1CurrentField …
    std::array<QPointer<QLabel>, 8> powerOutletStateImages;      // powerOutlet1StateImage …

    // dew heaters
    QPointer<QAbstractButton> heatingAutomaticButton;
    std::array<QPointer<QLabel>, 4> heaterOutletLabels;        // heaterOutlet1Label …
    std::array<QPointer<QLineEdit>, 4> heaterOutletFields;     // heaterOutlet1Field …
    std::array<QPointer<QLabel>, 4> heaterOutletCurrentFields; // heaterOutlet1CurrentField …
    std::array<QPointer<QLabel>, 4> heaterOutletStateImages;   // heaterOutlet1StateImage …

    // flat box
    QPointer<QAbstractButton> flatboxLightButton;
    QPointer<QLineEdit> flatboxIntensityField;

    // USB ports
    std::array<QPointer<QAbstractButton>, 8> usbPortButtons; // usbPort1Button …
    std::array<QPointer<QLabel>, 8> usbPortStateImages;      // usbPort1StateImage …

    // GPIO
    std::array<QPointer<QAbstractButton>, 8> gpioOutletButtons; // gpioOutlet1Button …
    std::array<QPointer<QLabel>, 8> gpioSensorLabels;           // gpioSensor1Label …
    std::array<QPointer<QLabel>, 8> gpioSensorValues;           // gpioSensor1Value …

    // the related device each group of controls stands for (Power, Heater, Flatbox, Usb, Gpio in
    // AuxiliaryController::Family order), each with its label; shown only while more than one
    // related device offers that group. Made by AuxiliaryWindow above each group's box.
    std::array<QPointer<QComboBox>, 5> familyPopUps;
    std::array<QPointer<QLabel>, 5> familyLabels;

    // weather and information (their models are AuxiliaryController's tables)
    QPointer<QTableView> weatherTable;
    QPointer<QTableView> infoTable;
    QPointer<QLabel> weatherStateField;
};

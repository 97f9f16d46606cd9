/*
 * Builds the auxiliary panel from its form and joins its controls to the controller. The
 * constructor sets up the widgets, looks them up by object name into the controller's outlets,
 * adds a device chooser above each group's box, and then connects the signals. That order matters,
 * because connecting reads the outlets and passes over those still null. From then on a user's
 * action goes straight from the widget to a controller method, which receives the control, slot or
 * family concerned. The functions at the end read and set label colours through the palette.
 */
#include "panels/auxiliary/AuxiliaryWindow.h"

#include "bus/Colors.h"
#include "panels/auxiliary/AuxiliaryController.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleValidator>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>

#include "ui_Auxiliary.h"

namespace {

// The control of that object name below the panel, or none.
template<typename T>
T *outlet(QWidget *panel, const QString &name)
{
    // The type counts as well as the name: a control of that name but another class gives null
    // too.
    return panel->findChild<T *>(name, Qt::FindChildrenRecursively);
}

// A row of like controls, "<prefix><n><suffix>" for n = 1 … N, into an outlet array.
template<typename T, std::size_t N>
void fillRow(QWidget *panel, std::array<QPointer<T>, N> &row, const char *prefix, const char *suffix)
{
    // Names count from 1 and the array from 0: for "powerOutlet" and "Button", i = 0 looks up
    // "powerOutlet1Button" and stores it in row[0].
    for (std::size_t i = 0; i < N; ++i)
        row[i] = outlet<T>(panel,
                           QStringLiteral("%1%2%3").arg(QLatin1String(prefix)).arg(i + 1).arg(QLatin1String(suffix)));
}

} // namespace

AuxiliaryWindow::AuxiliaryWindow(AuxiliaryController &controller)
    : m_controller(controller)
    , m_ui(std::make_unique<Ui::Auxiliary>())
{
    auto *panel = new QWidget(nullptr, Qt::Tool);
    m_ui->setupUi(panel);
    // Set after setupUi, so this name and title replace whatever the form gave the panel.
    panel->setObjectName(QStringLiteral("Auxiliary"));
    panel->setWindowTitle(QObject::tr("Auxiliary"));
    fillOutlets(panel);

    // Heater power in percent and the light box's intensity: plain numbers, typed.
    for (QLineEdit *field : m_controller.heaterOutletFields)
        if (field)
            field->setValidator(new QDoubleValidator(0, 100, 1, field));
    // No range is given here, so any number is accepted. As with the heater fields, the field is
    // the validator's parent and deletes it, since setValidator takes no ownership.
    if (QLineEdit *field = m_controller.flatboxIntensityField)
        field->setValidator(new QDoubleValidator(field));
    connectActions();
}

// Defined here, where ui_Auxiliary.h makes Ui::Auxiliary a complete type, as the unique_ptr needs
// in order to delete it.
AuxiliaryWindow::~AuxiliaryWindow() = default;

void AuxiliaryWindow::fillOutlets(QWidget *panel)
{
    AuxiliaryController &c = m_controller;
    c.panel = panel;
    c.agentPopUp = outlet<QComboBox>(panel, QStringLiteral("agentPopUp"));
    fillRow(panel, c.auxiliaryPopUps, "auxiliary", "PopUp");

    fillRow(panel, c.powerOutletButtons, "powerOutlet", "Button");
    fillRow(panel, c.powerOutletCurrentFields, "powerOutlet", "CurrentField");
    fillRow(panel, c.powerOutletStateImages, "powerOutlet", "StateImage");

    c.heatingAutomaticButton = outlet<QAbstractButton>(panel, QStringLiteral("heatingAutomaticButton"));
    fillRow(panel, c.heaterOutletLabels, "heaterOutlet", "Label");
    fillRow(panel, c.heaterOutletFields, "heaterOutlet", "Field");
    fillRow(panel, c.heaterOutletCurrentFields, "heaterOutlet", "CurrentField");
    fillRow(panel, c.heaterOutletStateImages, "heaterOutlet", "StateImage");

    c.flatboxLightButton = outlet<QAbstractButton>(panel, QStringLiteral("flatboxLightButton"));
    c.flatboxIntensityField = outlet<QLineEdit>(panel, QStringLiteral("flatboxIntensityField"));

    fillRow(panel, c.usbPortButtons, "usbPort", "Button");
    fillRow(panel, c.usbPortStateImages, "usbPort", "StateImage");

    fillRow(panel, c.gpioOutletButtons, "gpioOutlet", "Button");
    fillRow(panel, c.gpioSensorLabels, "gpioSensor", "Label");
    fillRow(panel, c.gpioSensorValues, "gpioSensor", "Value");

    // Above each group's box, the chooser of the device the group stands for (hidden until a
    // second related device offers the group).
    const char *const boxes[AuxiliaryController::familyCount] = {"powerBox", "heaterBox", "flatboxBox", "usbBox",
                                                                 "gpioOutputBox"};
    // The order of the names must match Family, because connectActions casts the same index f to a
    // Family.
    for (std::size_t f = 0; f < AuxiliaryController::familyCount; ++f) {
        QWidget *box = outlet<QWidget>(panel, QLatin1String(boxes[f]));
        // Only a QBoxLayout can take a row at a given position. Without one the group gets no
        // chooser, its two outlets stay null, and connectActions skips it.
        auto *layout = box && box->parentWidget() ? qobject_cast<QBoxLayout *>(box->parentWidget()->layout()) : nullptr;
        if (!layout)
            continue;
        auto *label = new QLabel(QObject::tr("Device:"));
        auto *popUp = new QComboBox;
        // Dropping the three letters of "Box" turns "powerBox" into "powerDevicePopUp" and
        // "gpioOutputBox" into "gpioOutputDevicePopUp".
        popUp->setObjectName(QStringLiteral("%1DevicePopUp").arg(QLatin1String(boxes[f]).chopped(3)));
        popUp->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        auto *row = new QHBoxLayout;
        row->addWidget(label);
        row->addWidget(popUp);
        row->addStretch(1);
        // Inserting at the box's own index pushes the box down, so the row lands above it. This
        // also gives the label and pop-up, made without a parent, to the box's parent widget.
        layout->insertLayout(layout->indexOf(box), row);
        // An explicit hide outlasts the showing of the panel; otherwise both would appear along
        // with it.
        label->hide();
        popUp->hide();
        c.familyLabels[f] = label;
        c.familyPopUps[f] = popUp;
    }

    c.weatherTable = outlet<QTableView>(panel, QStringLiteral("weatherTable"));
    c.infoTable = outlet<QTableView>(panel, QStringLiteral("infoTable"));
    c.weatherStateField = outlet<QLabel>(panel, QStringLiteral("weatherStateField"));
}

void AuxiliaryWindow::connectActions()
{
    AuxiliaryController &c = m_controller;
    // The activated signal comes from the user's choice, not from setCurrentIndex, so code can
    // change the selection without starting the action. Passing the controller as context ends the
    // connection when it is destroyed.
    if (c.agentPopUp)
        QObject::connect(c.agentPopUp, &QComboBox::activated, &c, [&c] { c.agentAction(c.agentPopUp); });
    // Slots count from 1, so slot 1 is auxiliaryPopUps[0]; the number is captured by value for
    // each pop-up.
    for (int slot = 1; slot <= int(c.auxiliaryPopUps.size()); ++slot)
        if (QComboBox *popUp = c.auxiliaryPopUps[slot - 1])
            QObject::connect(popUp, &QComboBox::activated, &c, [&c, slot] { c.auxiliaryAction(slot); });
    for (std::size_t f = 0; f < AuxiliaryController::familyCount; ++f)
        if (QComboBox *popUp = c.familyPopUps[f])
            QObject::connect(popUp, &QComboBox::activated, &c,
                             [&c, f] { c.familyAction(static_cast<AuxiliaryController::Family>(f)); });

    // Buttons of a row: the action learns which one by the button it is given.
    using Action = void (AuxiliaryController::*)(QObject *);
    // clicked is not sent by setChecked, so showing a device's state on a button does not send a
    // command back.
    const auto onClick = [&c](QAbstractButton *button, Action action) {
        if (button)
            QObject::connect(button, &QAbstractButton::clicked, &c, [&c, button, action] { (c.*action)(button); });
    };
    for (QAbstractButton *button : c.powerOutletButtons)
        onClick(button, &AuxiliaryController::powerOutletAction);
    for (QAbstractButton *button : c.usbPortButtons)
        onClick(button, &AuxiliaryController::usbPortAction);
    for (QAbstractButton *button : c.gpioOutletButtons)
        onClick(button, &AuxiliaryController::gpioOutletAction);
    onClick(c.heatingAutomaticButton, &AuxiliaryController::heatingAutomaticAction);
    onClick(c.flatboxLightButton, &AuxiliaryController::flatboxLightAction);

    // Sent on Return or when the field loses focus, not at each keystroke. While the validator
    // rejects the text, such as 150 in a heater field, Return sends nothing.
    const auto onEdited = [&c](QLineEdit *field, Action action) {
        if (field)
            QObject::connect(field, &QLineEdit::editingFinished, &c, [&c, field, action] { (c.*action)(field); });
    };
    for (QLineEdit *field : c.heaterOutletFields)
        onEdited(field, &AuxiliaryController::heaterOutletAction);
    onEdited(c.flatboxIntensityField, &AuxiliaryController::flatboxIntensityAction);
}

namespace auxiliary {

QColor labelColor()
{
    return controlTextColor();
}

QColor disabledTextColor()
{
    return disabledControlTextColor();
}

// Changes a copy of the label's palette, so its other colours stay. setColor without a group
// covers active, inactive and disabled alike, so a disabled label shows this colour too.
void setTextColor(QLabel *label, const QColor &color)
{
    if (!label)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// Reads back what setTextColor wrote; a null label gives an invalid QColor.
QColor textColor(const QLabel *label)
{
    return label ? label->palette().color(QPalette::WindowText) : QColor();
}

} // namespace auxiliary

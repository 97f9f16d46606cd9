#pragma once

// The focuser part of the imager panel: its state text, manual moves (stepped, or continuous
// while a focus button is held) with backlash on a reversal, speed and autofocus parameters,
// autofocus start and stop, and the star selection on the image sent to the agent. GUI thread.

#include <QPointF>
#include <QRectF>

class DoubleStepper;
class ImagerAgentController;
class QLineEdit;
class QObject;
class QString;
class Slider;

class FocuserControl
{
public:
    explicit FocuserControl(ImagerAgentController &panel);

    void showFocuserState();
    void updateFocuserControls();
    void focus(QObject *sender);
    // The focuser's number fields; false for any other sender.
    bool numberField(QObject *sender);
    void speed(QObject *sender);
    void overshoot(QObject *sender);
    void autofocus();
    void stopFocuser();
    void selectedWithPoint(QPointF point);
    void draggedWithRect(QRectF rect, bool finished);
    void deselected();
    void movedWithPoint(QPointF point);
    void exited();

private:
    // The speed and overshoot triples: the shared slider, stepper and field rule, then one write of
    // the item when the agent has it (none while the slider is dragged).
    void numberControls(QObject *sender, Slider *slider, DoubleStepper *stepper, QLineEdit *field,
                        const QString &propertyName, const QString &itemName);
    ImagerAgentController &p;
};

#pragma once

// The guider panel's settings controls, both directions: the triples (slider, stepper, field) of
// the camera's offset, gain and gamma, the guide rates and the guiding settings; the fields and
// combo boxes of single settings; the backlash option; the dithering offsets; the pop-ups of the
// cameras, guider devices, camera modes, correction and detection modes. Updates fill and enable
// them, deletions disable them, and a changed control writes its item back to the bound agent.
// GUI thread.

#include <QString>

#include <memory>
#include <optional>

class DoubleStepper;
class GuiderAgentController;
class Property;
class QLineEdit;
class QObject;
class QWidget;
class Slider;

class GuiderSettings
{
public:
    explicit GuiderSettings(GuiderAgentController &panel);

    // A definition or update of a property of the bound agent; false when the name is not one of
    // these controls'.
    bool changed(const std::shared_ptr<Property> &property);
    // The bound agent deleted a property; false when the name is not one of these controls'.
    bool deleted(const std::shared_ptr<Property> &property);

    // The writes. `sender` is the control that changed (slider, stepper, field or combo box).
    // A triple's item: the partner follows the sender, the field shows the value rounded to the
    // item's step, and nothing is sent while the slider is being dragged.
    void tripleWrite(const QString &property, const QString &item, QObject *sender);
    // The integral gains ("I_GAIN_RA", else "PROPORTIONAL_WEIGHT_RA"; the same for Dec), rounded
    // to 0.05 whatever the item's step.
    void integralWrite(bool ra, QObject *sender);
    // A field's or combo box's number, as typed, to its item of "AGENT_GUIDER_SETTINGS".
    void fieldWrite(const QString &item, QObject *sender);
    // From decBacklashField: "BACKLASH"; from compensateBacklashButton: the backlash option.
    void backlashWrite(QObject *sender);

private:
    // The controls of one triple and the step its field is shown with when the item's is 0.
    struct Triple
    {
        Slider *slider = nullptr;
        DoubleStepper *stepper = nullptr;
        QLineEdit *field = nullptr;
        double defaultStep = 1;
    };
    Triple triple(const QString &property, const QString &item) const;
    // "I_GAIN_RA" when the agent has it, else "PROPORTIONAL_WEIGHT_RA" (the same for Dec).
    QString integralItem(bool ra) const;
    // Fills a triple from its number item; false (nothing changed) when the item is missing.
    bool fillTriple(const Property &property, const QString &item);
    void enableTriple(const QString &property, const QString &item, bool on);
    void guidingSettings(const Property &property);
    // A field or an editable combo box shows a value.
    static void showValue(QWidget *control, double value);
    // The control whose action the write continues as: the sender, or the stepper after a value
    // typed in the field has been put into the slider and the stepper; none when the field holds
    // no number.
    static std::optional<QObject *> typedIntoTriple(const Triple &t, QObject *sender);

    GuiderAgentController &p;
};

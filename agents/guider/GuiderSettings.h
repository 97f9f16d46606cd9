#pragma once

// The guider panel's settings controls, both directions: the triples (slider, stepper, field) of
// the camera's offset, gain and gamma, the guide rates and the guiding settings; the fields and
// combo boxes of single settings; the backlash option; the dithering offsets; the pop-ups of the
// cameras, guider devices, camera modes, correction and detection modes. Updates fill and enable
// them, deletions disable them, and a changed control writes its item back to the bound agent.
// GUI thread.

#include <QString>

#include <memory>

class GuiderAgentController;
class Property;
class QObject;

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
};

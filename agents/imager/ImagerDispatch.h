#pragma once

// The imager panel's property dispatcher: every definition and update of a property of the bound
// agent runs one reaction chosen by the property's name (the camera, the image reception, the
// wheel, the focuser, the process, the downloads, the related agents), and every deletion its
// withdrawal. Properties of other devices change nothing. GUI thread, except the decoding of
// received frames (global queue).

#include <QSet>
#include <QString>

#include <memory>

class BLOBItem;
class Image;
class ImagerAgentController;
class Property;

class ImagerDispatch
{
public:
    explicit ImagerDispatch(ImagerAgentController &panel);

    // A definition or update of a property of the bound agent.
    void changed(const std::shared_ptr<Property> &property);
    // The bound agent deleted a property ("INFO" excepted).
    void deleted(const std::shared_ptr<Property> &property);

    void decodeReceivedImage(const std::shared_ptr<BLOBItem> &item);
    void showReceivedImage(const std::shared_ptr<Image> &image);

    // Forgets what belongs to one binding (the lens items written, the user's related-agent
    // choices); called when the panel binds another agent.
    void resetBinding();

    // The user chose in a related-agent pop-up since the binding: its default no longer applies.
    bool mountChosenByUser = false;
    bool guiderChosenByUser = false;

private:
    ImagerAgentController &p;
    // "CCD_LENS" items already written for this binding.
    QSet<QString> m_lensWritten;
};

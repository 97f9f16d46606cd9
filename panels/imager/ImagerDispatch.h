#pragma once

// The imager panel's property dispatcher: every definition and update of a property of the bound
// agent runs one reaction chosen by the property's name (the camera, the image reception, the
// wheel, the focuser, the process, the downloads, the related agents), and every deletion its
// withdrawal. Properties of other devices change nothing. GUI thread, except the decoding of
// received frames (global queue).

#include "ui/AgentBinding.h"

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
    // choices, whether the viewer came up for a frame); called when the panel binds another agent.
    void resetBinding();

    // The related mount and guider agents chosen by default.
    RelatedAgentDefault mountDefault;
    RelatedAgentDefault guiderDefault;

private:
    // One reaction per property name.
    void deviceList(const std::shared_ptr<Property> &property);
    void choice(const std::shared_ptr<Property> &property);
    void cameraNumbers(const std::shared_ptr<Property> &property);
    void streaming(const std::shared_ptr<Property> &property);
    void zoomPreview(const std::shared_ptr<Property> &property);
    void cooler(const std::shared_ptr<Property> &property);
    void lens(const std::shared_ptr<Property> &property);
    void sensor(const std::shared_ptr<Property> &property);
    void subframe(const std::shared_ptr<Property> &property);
    void binning(const std::shared_ptr<Property> &property);
    void exposure(const std::shared_ptr<Property> &property);
    void battery(const std::shared_ptr<Property> &property);
    void frameReceived(const std::shared_ptr<Property> &property);
    void imageFormat(const std::shared_ptr<Property> &property);
    void jpegSettings(const std::shared_ptr<Property> &property);
    void filter(const std::shared_ptr<Property> &property);
    void focuserSpeed(const std::shared_ptr<Property> &property);
    void focuserSteps(const std::shared_ptr<Property> &property);
    void focuserState(const std::shared_ptr<Property> &property);
    void autofocusValues(const std::shared_ptr<Property> &property);
    void estimator(const std::shared_ptr<Property> &property);
    void selection(const std::shared_ptr<Property> &property);
    void processState(const std::shared_ptr<Property> &property);
    void pauseState(const std::shared_ptr<Property> &property);
    void abortState(const std::shared_ptr<Property> &property);
    void batchValues(const std::shared_ptr<Property> &property);
    void features(const std::shared_ptr<Property> &property);
    void stats(const std::shared_ptr<Property> &property);
    void downloadFiles(const std::shared_ptr<Property> &property);
    void downloadFile(const std::shared_ptr<Property> &property);
    void downloadImage(const std::shared_ptr<Property> &property);
    void deleteFile(const std::shared_ptr<Property> &property);
    void relatedAgents(const std::shared_ptr<Property> &property);

    ImagerAgentController &p;
    // "CCD_LENS" items already written for this binding.
    QSet<QString> m_lensWritten;
    // The viewer has been brought up for a frame of this binding: later frames leave it where the
    // user put it (closed stays closed).
    bool m_viewerShown = false;
};

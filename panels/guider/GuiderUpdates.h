#pragma once

// The guider panel's reactions to the bound agent's camera, process, statistics and star-tracking
// properties: what the panel keeps of them (frame, sensor, binning, scale, the running process),
// the progress and statistics readouts with their colours, the samples for the four graphs and the
// guiding record, the tracked stars on the guide image, and the guide frames handed to the viewer
// (decoded on the global queue, dropped while the viewer is busy). The settings controls are
// GuiderSettings'. GUI thread, except the decoding of frames.

#include <QSet>
#include <QString>

#include <memory>

class BLOBItem;
class GuiderAgentController;
class Image;
class Property;

class GuiderUpdates
{
public:
    explicit GuiderUpdates(GuiderAgentController &panel);

    // A definition or update of a property of the bound agent; false when the name is not one of
    // these reactions.
    bool changed(const std::shared_ptr<Property> &property);
    // The bound agent deleted a property; false when the name is not one of these reactions.
    bool deleted(const std::shared_ptr<Property> &property);

    // Forgets what belongs to one binding (the corrections already sent, the frame-rate clock, the
    // last dithering, whether the viewer came up for a frame); called on every binding.
    void resetBinding();

    // Decodes a guide frame on the calling thread and shows it on the GUI thread, waiting for it;
    // the viewer's lock must have been taken.
    void decodeReceivedImage(const std::shared_ptr<BLOBItem> &item);
    // Shows a decoded frame (none when decoding failed), turns the frame rate back to its colour
    // and releases the viewer's lock. GUI thread.
    void showReceivedImage(const std::shared_ptr<Image> &image);

private:
    void exposure(const std::shared_ptr<Property> &property);
    void frame(const std::shared_ptr<Property> &property);
    void sensor(const std::shared_ptr<Property> &property);
    void lens(const std::shared_ptr<Property> &property);
    void binning(const std::shared_ptr<Property> &property);
    void image(const std::shared_ptr<Property> &property);
    void guidePort(const std::shared_ptr<Property> &property);
    void process(const std::shared_ptr<Property> &property);
    void stats(const std::shared_ptr<Property> &property);
    void selection(const std::shared_ptr<Property> &property);
    // Empties the four graphs (a run's first frame, the end of a dithering).
    void resetGraphs();

    GuiderAgentController &p;
    // Corrections sent for this binding ("CCD_LENS" items, "EDGE_CLIPPING"), each at most once.
    QSet<QString> m_corrected;
    // The viewer has been brought up for a frame of this binding: later frames leave it where the
    // user put it (closed stays closed).
    bool m_viewerShown = false;
};

#pragma once

// What the screen tests of the panels check of an image viewer: that its window is in front and
// shows a given picture in its canvas.

#include <functional>
#include <memory>

class Image;
class ImageController;
class QAbstractButton;
class QImage;
class QString;
class QWidget;

namespace viewerscreen {

// How closely the canvas in `shot` (a grab of the viewer's window) follows `picture` scaled to the
// canvas's frame: the correlation of their grey levels over the part of the canvas the scroll view
// shows. 1 for the same picture; near 0 for a blank canvas or another picture; 0 when no part of
// the canvas is in view.
double canvasCorrelation(const QImage &shot, const ImageController &viewer, const QImage &picture);

// Grabs the viewer's window from the screen until its canvas shows the display picture of the
// image on show (the first grabs may come before the paints; at most 10 s), keeps the last grab as
// `artifact` in the test artifacts, and returns the canvasCorrelation of the two.
double grabShownImage(ImageController &viewer, const QString &artifact);

// `window` is the top window of the screen at its own middle.
bool inFront(QWidget *window);

// A person's round with a panel's viewer, checked on screen: `takeFrame` (the panel's own button)
// brings the first frame, and with it the viewer in front with the frame on its canvas; closed by
// the user, the viewer stays closed through the next frame; the panel's `viewerButton` shows it
// again, in front, with the latest frame. The screens are kept as "<name>-viewer-first-frame.png"
// and "<name>-viewer-shown-again.png". Returns the first frame (null when none came).
std::shared_ptr<Image> checkViewerRound(ImageController &viewer, const std::function<void()> &takeFrame,
                                        QAbstractButton *viewerButton, const QString &name);

} // namespace viewerscreen

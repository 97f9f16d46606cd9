#pragma once

// The canvas of every image window: shows a picture turned by a multiple of 90 degrees, mirrored
// and zoomed, draws the markers its owners store in it, can show a mosaic of the picture's
// corners, and reports mouse actions to a delegate.
//
// Three coordinate systems, all with the origin at the lower-left corner and y pointing up:
// - view points: the canvas's own coordinates (Qt's widget coordinates turned upside down);
// - unrotated orientation: view points with the rotation and mirroring undone, so that a point
//   keeps its place on the picture whatever the display orientation; mouse reports use these;
// - image pixels: unrotated orientation times `scale`. Markers are stored in image pixels and,
//   except the two guide lines, follow the rotation and mirroring.
//
// Owners change the public fields on the GUI thread and then call update(); after changing
// `scale`, `angle` or a flip they pass image() to setImage() again.

#include <QImage>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

// Receives the canvas's mouse reports; points and rectangles are in view points in unrotated
// orientation. No report goes out while the corner mosaic is shown.
class ClickableViewDelegate
{
public:
    virtual ~ClickableViewDelegate() = default;
    // A left click that moved less than 5 points in each axis; the point of the press.
    virtual void selectedWithPoint(QPointF point) = 0;
    // A left drag: at every move with finished false, at the release with finished true.
    virtual void draggedWithRect(QRectF rect, bool finished) = 0;
    // A right press.
    virtual void deselected() = 0;
    virtual void movedWithPoint(QPointF point) = 0;
    // The pointer left the canvas.
    virtual void exited() = 0;
};

class ClickableView : public QWidget
{
    Q_OBJECT
public:
    explicit ClickableView(QWidget *parent = nullptr);

    ClickableViewDelegate *delegate = nullptr;
    // Image pixels per view point (2 shows the picture at half size); owners set it before an image.
    double scale = 0;
    bool flipHorizontally = false;
    bool flipVertically = false;
    // Rotation in degrees: -90 (clockwise), 90 (counter-clockwise); any other value is no rotation.
    double angle = 0;
    bool inspectCornersState = false;
    bool showCrosshair = false;
    // Guide lines through these points, drawn without rotation or mirroring.
    std::optional<QPointF> guide1;
    std::optional<QPointF> guide2;
    std::optional<QPointF> pointMarker;
    std::vector<QPointF> secondaryPointMarkers;
    std::optional<QRectF> frameMarker;
    std::optional<QPointF> trackingMarker;
    std::map<int, QPointF> additionalTrackingMarkers;

    // The picture as last given, untransformed.
    QImage image() const { return m_originalImage; }
    // Keeps `image`, shows it turned, mirrored (or as the corner mosaic) and sizes the canvas to
    // the shown picture divided by `scale`. A null image shows nothing and keeps the size. The
    // turned picture is never copied whole: painting draws the visible part through the
    // orientation, so turning a 6000 x 4000 picture costs no more than showing it. `reduced`, when
    // given, is reducedPicture(image, reducedFactor), made by the owner on a worker together with
    // the picture: at that scale the first paint shows it without waiting for a copy of its own.
    void setImage(const QImage &image, const QImage &reduced = QImage(), int reducedFactor = 0);
    // The shown picture (turned and mirrored, as Image::transformedImage makes it, or the mosaic);
    // made on request.
    QImage shownImage() const;

    // A copy of `picture` smaller by `factor` in each axis, each pixel the mean of a factor x
    // factor block (partial blocks at the right and bottom edges average what they hold), in
    // RGB888. Shown at a scale of 2 or more, so that stars a few pixels wide do not fall between
    // the sampled pixels.
    static QImage reducedPicture(const QImage &picture, int factor);

    // The canvas size in view points (the widget's size before rounding to whole pixels).
    QSizeF frameSize() const { return m_frame; }
    void setFrameSize(QSizeF size);

    // Height in image pixels of the picture as given, before any rotation: what turns the bus's
    // top-origin star positions into bottom-origin ones.
    double imageHeight() const;

    // A position in the widget (Qt's coordinates, y down) to unrotated orientation.
    QPointF unrotatedPoint(QPointF widgetPosition) const;
    // Unrotated orientation to view points (y up).
    QPointF rotatedPoint(QPointF point) const;
    // A rectangle in unrotated orientation to view points; sizes come out negative along an axis
    // that the orientation mirrors.
    QRectF rotatedRect(QRectF rect) const;

    // View points (y up) to widget coordinates and back.
    QPointF toWidget(QPointF viewPoint) const { return {viewPoint.x(), m_frame.height() - viewPoint.y()}; }
    QPointF toView(QPointF widgetPosition) const { return {widgetPosition.x(), m_frame.height() - widgetPosition.y()}; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool quarterTurn() const { return angle == -90 || angle == 90; }
    bool reports() const { return delegate && !inspectCornersState; }
    QPointF clamped(QPointF point) const;
    static QRectF between(QPointF a, QPointF b);
    // From pixel positions of the picture as given (rows down) to the turned picture at one pixel
    // per point (rows down).
    QTransform orientation() const;
    QImage cornerMosaic(QSizeF frame) const;

    // Asks a worker for the reduced copy of the picture at this factor; one at a time.
    void requestReduced(int factor);

    QImage m_originalImage;
    QImage m_mosaic; // set while the corner mosaic is shown
    // The reduced copy of the picture with the cache key of its source, and whether one is made.
    QImage m_reduced;
    int m_reducedFactor = 0;
    qint64 m_reducedSource = 0;
    bool m_reducing = false;
    QSizeF m_frame;
    std::optional<QPointF> m_downPoint;
};

// The camera subframe of a frame marker drawn on an image: the marker lies in the binned pixels
// of the current subframe (left, top, height in sensor pixels) with y counted from its bottom; the
// result is in unbinned sensor pixels with y from the top of the sensor. Each coordinate is
// truncated toward zero (y + height added first) before it is scaled; none when a value or a step
// of the arithmetic has no signed 64-bit result.
struct SensorFrame
{
    qint64 left = 0, top = 0, width = 0, height = 0;
};
std::optional<SensorFrame> sensorFrameOfMarker(const QRectF &marker, qint64 horizontalBin, qint64 verticalBin,
                                               qint64 frameLeft, qint64 frameTop, qint64 frameHeight);
// The items "LEFT", "TOP", "WIDTH" and "HEIGHT" of a camera's "CCD_FRAME" write of `frame`.
QList<QPair<QString, double>> sensorFrameValues(const SensorFrame &frame);

// Local mean sidereal time in hours for now at the site longitude of the setting "longitude"
// (degrees east, 0 when unset). The hour angle of an object is (LST - RA + 24) mod 24.
double localSiderealTime();

/*
 * Shows a picture turned, mirrored and scaled in a widget, draws markers over it and reports mouse
 * actions to a delegate. Image pixels divided by `scale` give unrotated view points with y up;
 * `rotatedPoint` takes these to the shown orientation for drawing, and `unrotatedPoint` takes
 * pointer positions back for the reports. `setImage` stores the picture and sizes the frame, and
 * `paintEvent` draws from that state. When the picture is shown much reduced, painting asks for a
 * smaller copy made off the GUI thread, tagged with the cache key of its source so that a stale
 * one is not used. The functions at the end turn a marker rectangle into sensor coordinates.
 */
#include "imageview/ClickableView.h"

#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "image/Image.h"
#include "image/Parallel.h"

#include <velnor.h>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// The orientation rule: a point (x, y) of the picture, y up, to its place (X, Y), y up, in a frame
// of W x H that shows the picture turned by `angle` (-90, 90, anything else none) and mirrored.
QPointF orient(QPointF p, double angle, bool flipHorizontally, bool flipVertically, QSizeF frame)
{
    // W and H belong to the turned picture. A 600 x 400 picture turned by 90 has a 400 x 600
    // frame, and its bottom left corner (0, 0) goes to (400, 0), the bottom right: a
    // counterclockwise turn.
    const double x = p.x(), y = p.y(), W = frame.width(), H = frame.height();
    if (angle == -90)
        return {flipVertically ? W - y : y, flipHorizontally ? x : H - x};
    if (angle == 90)
        return {flipVertically ? y : W - y, flipHorizontally ? H - x : x};
    return {flipHorizontally ? W - x : x, flipVertically ? H - y : y};
}

} // namespace

ClickableView::ClickableView(QWidget *parent)
    : QWidget(parent)
{
    // Without tracking, Qt sends move events only while a button is held, and the delegate would
    // not hear of a hovering pointer.
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    m_frame = QSizeF(size());
}

QSize ClickableView::sizeHint() const
{
    return QSize(int(std::ceil(m_frame.width())), int(std::ceil(m_frame.height())));
}

// The comparison uses the rounded-up frame so that a resize made by `setFrameSize` keeps its
// fractions: a frame 300.4 wide gives a widget 301 wide and stays 300.4.
void ClickableView::resizeEvent(QResizeEvent *)
{
    // Resized from outside (a layout, the interface file): the frame follows the widget.
    if (size() != QSize(int(std::ceil(m_frame.width())), int(std::ceil(m_frame.height()))))
        m_frame = QSizeF(size());
}

void ClickableView::setFrameSize(QSizeF size)
{
    // Set before `resize`, because `resizeEvent` compares the new widget size with this frame and
    // would otherwise replace it.
    m_frame = size;
    resize(QSize(int(std::ceil(size.width())), int(std::ceil(size.height()))));
    update();
}

double ClickableView::imageHeight() const
{
    if (!m_originalImage.isNull())
        return m_originalImage.height();
    // With no picture, the height comes from the frame side along which the picture's rows are
    // stacked, which is the width after a quarter turn.
    return (quarterTurn() ? m_frame.width() : m_frame.height()) * scale;
}

// The exact inverse of `orient`, case by case, so both must change together. In a 400 x 600 frame
// at angle 90, (400, 0) comes back as (0, 0).
QPointF ClickableView::unrotatedPoint(QPointF widgetPosition) const
{
    const QPointF v = toView(widgetPosition);
    const double X = v.x(), Y = v.y(), W = m_frame.width(), H = m_frame.height();
    if (angle == -90)
        return {flipHorizontally ? Y : H - Y, flipVertically ? W - X : X};
    if (angle == 90)
        return {flipHorizontally ? H - Y : Y, flipVertically ? X : W - X};
    return {flipHorizontally ? W - X : X, flipVertically ? H - Y : Y};
}

QPointF ClickableView::rotatedPoint(QPointF point) const
{
    return orient(point, angle, flipHorizontally, flipVertically, m_frame);
}

// Mirroring gives negative sizes instead of moving the origin: in a frame 100 wide, x 10 and width
// 20 become x 90 and width -20, covering 70 to 90. Callers that need a plain rectangle must
// normalize it. A quarter turn swaps width and height.
QRectF ClickableView::rotatedRect(QRectF rect) const
{
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    const double W = m_frame.width(), H = m_frame.height();
    if (angle == -90)
        return {flipVertically ? W - y : y, flipHorizontally ? x + w : H - x - w, flipVertically ? -h : h,
                flipHorizontally ? -w : w};
    if (angle == 90)
        return {flipVertically ? y + h : W - y - h, flipHorizontally ? H - x : x, flipVertically ? -h : h,
                flipHorizontally ? -w : w};
    return {flipHorizontally ? W - x : x, flipVertically ? H - y : y, flipHorizontally ? -w : w,
            flipVertically ? -h : h};
}

QTransform ClickableView::orientation() const
{
    // The turned picture's own frame: the canvas at one point per pixel.
    const double w = m_originalImage.width(), h = m_originalImage.height();
    const QSizeF turned = quarterTurn() ? QSizeF(h, w) : QSizeF(w, h);
    // The rule of rotatedPoint, between rows counted down in both pictures.
    auto map = [&](QPointF p) {
        // Rows count down in images but `orient` works with y up, so y is reversed on the way in
        // and again on the way out.
        const QPointF v = orient({p.x(), h - p.y()}, angle, flipHorizontally, flipVertically, turned);
        return QPointF(v.x(), turned.height() - v.y());
    };
    // The mapping is affine, so the images of the origin and of one step along each axis define
    // it. For 600 x 400 at angle 90 the origin goes to (0, 600), a step right becomes (0, -1) and
    // a step down (1, 0).
    const QPointF origin = map({0, 0}), ex = map({1, 0}) - origin, ey = map({0, 1}) - origin;
    return QTransform(ex.x(), ex.y(), ey.x(), ey.y(), origin.x(), origin.y());
}

namespace {

// The block sums of one reduced row: `columns` holds the sums of the block's rows, byte by byte
// (R, G, B of each source column); `Sum` is wide enough for them.
template<class Sum>
void reduceRow(const QImage &source, int y0, int y1, int k, std::vector<Sum> &columns, uchar *out)
{
    const int sw = source.width();
    // `columns` must hold at least this many entries. Only these bytes of a scan line are read, so
    // padding at its end does not enter the sums.
    const size_t n = size_t(sw) * 3;
    // The rows summed first, a loop the compiler turns into vector instructions.
    std::fill(columns.begin(), columns.begin() + ptrdiff_t(n), Sum(0));
    for (int sy = y0; sy < y1; ++sy) {
        const uchar *row = source.constScanLine(sy);
        Sum *sum = columns.data();
        for (size_t i = 0; i < n; ++i)
            sum[i] = Sum(sum[i] + row[i]);
    }
    // Then each block's columns, divided by the pixels of the block: a multiplication by the
    // rounded-up reciprocal, one too high at most, then put right (exact).
    const int w = (sw + k - 1) / k;
    for (int x = 0; x < w; ++x) {
        // The last block may be narrower: 10 columns at k = 4 give blocks of 4, 4 and 2. Dividing
        // by the real pixel count keeps the edge from turning dark.
        const int x0 = x * k, x1 = std::min(sw, x0 + k);
        const uint64_t count = uint64_t(x1 - x0) * uint64_t(y1 - y0);
        // For a 3 x 3 block this is 477218589, and a sum of 1000 gives 111. The product below fits
        // in 64 bits, as the sum has 32 bits and the reciprocal is at most 2^32.
        const uint64_t reciprocal = ((uint64_t(1) << 32) + count - 1) / count;
        uint32_t rgb[3] = {0, 0, 0};
        for (const Sum *c = columns.data() + size_t(x0) * 3; c < columns.data() + size_t(x1) * 3; c += 3) {
            rgb[0] += c[0];
            rgb[1] += c[1];
            rgb[2] += c[2];
        }
        for (int c = 0; c < 3; ++c) {
            uint64_t q = (uint64_t(rgb[c]) * reciprocal) >> 32;
            if (q * count > rgb[c])
                --q;
            out[3 * x + c] = uchar(q);
        }
    }
}

} // namespace

// Uses no member of a view, so it can run on a worker. Sizes round up, 6001 columns at factor 4
// giving 1501; a factor below 1 counts as 1, and a null picture gives a null result.
QImage ClickableView::reducedPicture(const QImage &picture, int factor)
{
    const QImage source =
            picture.format() == QImage::Format_RGB888 ? picture : picture.convertToFormat(QImage::Format_RGB888);
    const int k = std::max(1, factor);
    const int sw = source.width(), sh = source.height();
    const int w = (sw + k - 1) / k, h = (sh + k - 1) / k;
    QImage reduced(w, h, QImage::Format_RGB888);
    if (source.isNull() || reduced.isNull())
        return {};
    // Sums of up to 257 rows of bytes fit in 16 bits.
    const bool narrow = k <= 257;
    // The sums are allocated per range, so ranges share no scratch memory, and each y writes its
    // own row. At factor 257 a column sum reaches at most 257 x 255 = 65535, the top of 16 bits;
    // from 258 on the 32-bit vector is used.
    parallelFor(h, 16, [&](int64_t begin, int64_t end) {
        std::vector<uint16_t> narrowColumns(narrow ? size_t(sw) * 3 : 0);
        std::vector<uint32_t> wideColumns(narrow ? 0 : size_t(sw) * 3);
        for (int64_t y = begin; y < end; ++y) {
            const int y0 = int(y) * k, y1 = std::min(sh, y0 + k);
            if (narrow)
                reduceRow(source, y0, y1, k, narrowColumns, reduced.scanLine(int(y)));
            else
                reduceRow(source, y0, y1, k, wideColumns, reduced.scanLine(int(y)));
        }
    });
    return reduced;
}

void ClickableView::requestReduced(int factor)
{
    // One reduction runs at a time. A request made meanwhile is dropped, not queued: the repaint
    // at the end of the running one asks again with the picture and scale of that moment.
    if (m_reducing)
        return;
    m_reducing = true;
    // The worker holds its own reference to the picture, so a `setImage` call during the work does
    // not pull the pixels away.
    const QImage picture = m_originalImage;
    runOffGui(
            this, [picture, factor] { return reducedPicture(picture, factor); },
            [this, source = picture.cacheKey(), factor](QImage reduced) {
                // Cleared before `update`, or the next paint could not start another reduction.
                m_reducing = false;
                // If the picture was replaced during the work, the keys differ and the result is
                // thrown away.
                if (source == m_originalImage.cacheKey()) {
                    m_reduced = std::move(reduced);
                    m_reducedFactor = factor;
                    m_reducedSource = source;
                }
                update(); // paints the copy, or asks for the one the picture or scale now needs
            });
}

QImage ClickableView::shownImage() const
{
    if (!m_mosaic.isNull())
        return m_mosaic;
    // Angles other than a quarter turn are passed as 0, matching how `orient` treats them.
    return Image::transformedImage(m_originalImage, flipHorizontally, flipVertically, quarterTurn() ? angle : 0);
}

QImage ClickableView::cornerMosaic(QSizeF frame) const
{
    // Three tiles and two gaps of 10 fill each direction: a frame of 620 gives tiles of 200. A
    // frame of 20 or less has no room for tiles and stays transparent.
    const double tileW = (frame.width() - 20) / 3, tileH = (frame.height() - 20) / 3;
    QImage mosaic(std::max(1, int(std::ceil(frame.width()))), std::max(1, int(std::ceil(frame.height()))),
                  QImage::Format_ARGB32_Premultiplied);
    mosaic.fill(Qt::transparent);
    if (tileW <= 0 || tileH <= 0)
        return mosaic;
    const QTransform turn = orientation();
    // Only the size is needed from here: for a quarter turn, width and height are exchanged.
    const QRectF turned = turn.mapRect(QRectF(m_originalImage.rect()));
    const double iw = turned.width(), ih = turned.height();
    QPainter painter(&mosaic);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            // Tile (c, r) counts columns from the left and rows from the bottom, in both
            // pictures; in rows from the top the tile of the turned picture starts at sy.
            const double sx = c == 0 ? 0 : c == 1 ? (iw - tileW) / 2 : iw - tileW;
            // With ih = 4000 and tileH = 200, rows 0, 1 and 2 start at 3800, 1900 and 0: bottom,
            // middle and top of the turned picture.
            const double sy = ih - (r == 0 ? 0 : r == 1 ? (ih - tileH) / 2 : ih - tileH) - tileH;
            const QRectF target(c * (tileW + 10), frame.height() - r * (tileH + 10) - tileH, tileW, tileH);
            // The clip rectangle is read in the painter's current coordinates, so the previous
            // tile's transform must go first.
            painter.resetTransform();
            painter.setClipRect(target);
            // Products of QTransform apply the left factor first: the picture is turned, then
            // shifted until (sx, sy) meets the tile's corner. Nothing is scaled, so the corners
            // appear at one pixel per unit.
            painter.setTransform(turn * QTransform::fromTranslate(target.x() - sx, target.y() - sy));
            painter.drawImage(QPointF(0, 0), m_originalImage);
        }
    }
    return mosaic;
}

void ClickableView::setImage(const QImage &image, const QImage &reduced, int reducedFactor)
{
    m_originalImage = image;
    m_mosaic = QImage();
    // A copy supplied by the caller is taken as made from this very picture at this factor, and
    // spares the first paint a request.
    if (!image.isNull() && !reduced.isNull() && reducedFactor > 1) {
        m_reduced = reduced;
        m_reducedFactor = reducedFactor;
        m_reducedSource = image.cacheKey();
    } else if (m_reducedSource != image.cacheKey()) {
        m_reduced = QImage();
    }
    // The frame keeps its size when the picture is taken away.
    if (image.isNull()) {
        update();
        return;
    }
    const double iw = quarterTurn() ? image.height() : image.width();
    const double ih = quarterTurn() ? image.width() : image.height();
    // Must come before `setFrameSize`: the comparison and the mosaic use the frame as it stands
    // now. The mosaic is made only if the frame is smaller than the turned picture in both
    // directions.
    if (inspectCornersState && m_frame.width() < iw && m_frame.height() < ih)
        m_mosaic = cornerMosaic(m_frame);
    // `scale` is image pixels per view point: 6000 columns at scale 4 make a frame 1500 wide.
    if (scale > 0)
        setFrameSize(QSizeF(iw / scale, ih / scale));
    update();
}

void ClickableView::paintEvent(QPaintEvent *event)
{
    if (m_originalImage.isNull() || m_frame.isEmpty())
        return;
    QPainter painter(this);
    const QRectF frame(QPointF(0, 0), m_frame);
    // Only the exposed part: a zoomed 6000 x 4000 picture is never scaled or turned whole.
    painter.setClipRect(QRectF(event->rect()).intersected(frame));
    if (!m_mosaic.isNull()) {
        painter.drawImage(frame, m_mosaic);
    } else {
        const QRectF turned = orientation().mapRect(QRectF(m_originalImage.rect()));
        // Image pixels are turned first, then stretched to the frame, each axis by its own ratio.
        const QTransform toCanvas = orientation() * QTransform::fromScale(m_frame.width() / turned.width(),
                                                                          m_frame.height() / turned.height());
        // Shown at half size or less, a picture sampled pixel by pixel loses its small stars: the
        // canvas paints a copy reduced by block means, made on a worker. Until it is there, the
        // copy made for another scale, or else the picture itself, is painted interpolated.
        const int factor = scale >= 2 ? int(std::floor(scale)) : 1;
        // Scale 2.7 gives factor 2, while 1.9 gives 1 and paints the picture itself. A copy counts
        // only if its key matches the current picture.
        const bool haveCopy = !m_reduced.isNull() && m_reducedSource == m_originalImage.cacheKey();
        if (factor > 1 && (!haveCopy || m_reducedFactor != factor))
            requestReduced(factor);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, factor > 1 && !(haveCopy && m_reducedFactor == factor));
        if (factor > 1 && haveCopy) {
            // The copy's pixels are first enlarged to source pixels, so a copy made for another
            // factor still lands in the right place: column 100 at factor 4 stands at source
            // column 400.
            painter.setTransform(QTransform::fromScale(m_reducedFactor, m_reducedFactor) * toCanvas);
            painter.drawImage(QPointF(0, 0), m_reduced);
        } else {
            painter.setTransform(toCanvas);
            painter.drawImage(QPointF(0, 0), m_originalImage);
        }
        // The markers below are given in widget coordinates, so the picture's transform must be
        // undone.
        painter.resetTransform();
    }
    painter.setClipping(false);

    // Straight strokes land on whole pixels; circles and text are smoothed.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const double s = defaults().doubleDefault(QStringLiteral("markerSize"), 15);
    const double W = m_frame.width(), H = m_frame.height();
    // Line segments in view points (y up).
    auto stroke = [&](const QColor &colour, std::initializer_list<std::pair<QPointF, QPointF>> segments) {
        painter.setPen(QPen(colour, 1));
        for (const auto &[a, b] : segments)
            painter.drawLine(toWidget(a), toWidget(b));
    };
    // The arms stop 3 units from the centre, leaving the marked spot itself visible.
    auto cross = [&](QPointF viewPoint, double arm, const QColor &colour) {
        const double X = viewPoint.x(), Y = viewPoint.y();
        stroke(colour, {{{X - arm, Y}, {X - 3, Y}},
                        {{X + arm, Y}, {X + 3, Y}},
                        {{X, Y - arm}, {X, Y - 3}},
                        {{X, Y + arm}, {X, Y + 3}}});
    };
    auto diagonalCross = [&](QPointF viewPoint, double arm, const QColor &colour) {
        const double X = viewPoint.x(), Y = viewPoint.y();
        stroke(colour, {{{X - arm, Y - arm}, {X - 3, Y - 3}},
                        {{X + arm, Y + arm}, {X + 3, Y + 3}},
                        {{X + arm, Y - arm}, {X + 3, Y - 3}},
                        {{X - arm, Y + arm}, {X - 3, Y + 3}}});
    };
    // Markers are kept in image pixels and pass through the same rule as the picture, so they
    // follow it through scaling, turning and mirroring.
    auto viewOf = [this](QPointF imagePixels) {
        return rotatedPoint(imagePixels / scale);
    };
    if (scale <= 0)
        return; // markers are placed by the scale: none before the owner sets it

    if (pointMarker)
        cross(viewOf(*pointMarker), s, greenColor());
    for (size_t i = 0; i < secondaryPointMarkers.size(); ++i) {
        const QPointF p = viewOf(secondaryPointMarkers[i]);
        // Unlike the crosses, the circles shrink as the scale grows: a marker size of 15 gives
        // radius 4.5 at scale 1 and 2.25 at scale 2.
        const double radius = 0.3 * s / scale;
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(blueColor(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(toWidget(p), radius, radius);
        QFont font = painter.font();
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(greenColor());
        // The offset is added with y up, so the text starts to the right of the centre and above
        // it. The number is the marker's index, from 0.
        painter.drawText(toWidget(p + QPointF(3, 3)), QString::number(i));
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
    if (trackingMarker)
        diagonalCross(viewOf(*trackingMarker), 0.7 * s, redColor());
    for (const auto &[index, marker] : additionalTrackingMarkers)
        diagonalCross(viewOf(marker), 0.4 * s, redColor());
    auto guide = [&](const QPointF &g, const QColor &colour) {
        // Half a pixel is added to hit the pixel's centre: pixel 10 at scale 0.5 is drawn at 21.
        // The point is not passed through `rotatedPoint`, so guides are placed in the view as
        // shown.
        const double X = (g.x() + 0.5) / scale, Y = (g.y() + 0.5) / scale;
        stroke(colour, {{{0, Y}, {X - 5, Y}}, {{X + 5, Y}, {W, Y}}, {{X, 0}, {X, Y - 5}}, {{X, Y + 5}, {X, H}}});
    };
    if (guide1)
        guide(*guide1, blueColor());
    if (guide2)
        guide(*guide2, redColor());
    if (frameMarker) {
        const QRectF r = rotatedRect(QRectF(frameMarker->topLeft() / scale, frameMarker->size() / scale));
        // Mirroring gives negative sizes and the widget's y runs the other way, so the corners are
        // put in order before drawing.
        const QRectF widgetRect = QRectF(toWidget(r.topLeft()), toWidget(r.bottomRight())).normalized();
        painter.setPen(QPen(greenColor(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(widgetRect);
    }
    if (showCrosshair) {
        stroke(greenColor(), {{{0, H / 2}, {W / 2 - 5, H / 2}},
                              {{W / 2 + 5, H / 2}, {W, H / 2}},
                              {{W / 2, 0}, {W / 2, H / 2 - 5}},
                              {{W / 2, H / 2 + 5}, {W / 2, H}}});
        // The setting is a fraction of the frame height: 0.5 in a frame 400 high gives a circle
        // 200 across. The default of 0 draws none.
        const double D = H * defaults().doubleDefault(QStringLiteral("crosshairCircleDiameter"), 0);
        if (D > 0) {
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(QPen(greenColor(), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPointF(W / 2, H / 2), D / 2, D / 2);
        }
    }
}

QPointF ClickableView::clamped(QPointF p) const
{
    // The point is unrotated, so after a quarter turn its x runs along the frame's height. The
    // inner `std::max` keeps the upper limit from falling below 0, which `std::clamp` requires.
    const double limitX = quarterTurn() ? m_frame.height() : m_frame.width();
    const double limitY = quarterTurn() ? m_frame.width() : m_frame.height();
    return {std::clamp(p.x(), 0.0, std::max(0.0, limitX)), std::clamp(p.y(), 0.0, std::max(0.0, limitY))};
}

// Takes two opposite corners in any order: (8, 2) and (3, 6) give x 3, y 2, width 5, height 4.
QRectF ClickableView::between(QPointF a, QPointF b)
{
    return {std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()), std::abs(a.y() - b.y())};
}

void ClickableView::mousePressEvent(QMouseEvent *event)
{
    if (!reports())
        return;
    // The press is only remembered; whether it was a click or a drag is decided at release.
    if (event->button() == Qt::LeftButton)
        m_downPoint = unrotatedPoint(event->position());
    else if (event->button() == Qt::RightButton)
        delegate->deselected();
}

void ClickableView::mouseMoveEvent(QMouseEvent *event)
{
    if (!reports())
        return;
    if (event->buttons() & Qt::LeftButton) {
        // The false flag marks a drag still in progress; the release sends the final rectangle
        // with true. A move without a remembered press reports nothing.
        if (m_downPoint)
            delegate->draggedWithRect(between(*m_downPoint, clamped(unrotatedPoint(event->position()))), false);
        return;
    }
    // The pointer's own position decides whether it is over the visible part; the report
    // carries the point with the orientation undone.
    if (visibleRegion().boundingRect().contains(event->position().toPoint()))
        delegate->movedWithPoint(unrotatedPoint(event->position()));
    else
        delegate->exited();
}

void ClickableView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !reports() || !m_downPoint)
        return;
    const QPointF p = unrotatedPoint(event->position());
    const QPointF down = *m_downPoint;
    // Cleared before the delegate is called, so the drag is already over when it reacts.
    m_downPoint.reset();
    // Less than 5 units in both directions counts as a click, reported where the button went down:
    // a shift of (4, 4) is a click, (5, 0) a drag.
    if (std::abs(p.x() - down.x()) < 5 && std::abs(p.y() - down.y()) < 5)
        delegate->selectedWithPoint(down);
    else
        delegate->draggedWithRect(between(down, clamped(p)), true);
}

void ClickableView::leaveEvent(QEvent *)
{
    if (reports())
        delegate->exited();
}

double localSiderealTime()
{
    return velnor_lst(0, defaults().doubleDefault(QStringLiteral("longitude"), 0));
}

// Converts a marker with y up in binned pixels to sensor units counted from the top. With bins of
// 2, frame left 10, top 20 and height 1000, the marker (100, 50, 200 x 100) gives left 210, top
// 1020 - 300 = 720, width 400 and height 200.
std::optional<SensorFrame> sensorFrameOfMarker(const QRectF &marker, qint64 horizontalBin, qint64 verticalBin,
                                               qint64 frameLeft, qint64 frameTop, qint64 frameHeight)
{
    const std::optional<qint64> x = wholeNumber(marker.x());
    const std::optional<qint64> top = wholeNumber(marker.y() + marker.height());
    const std::optional<qint64> w = wholeNumber(marker.width());
    const std::optional<qint64> h = wholeNumber(marker.height());
    if (!x || !top || !w || !h)
        return std::nullopt;
    SensorFrame frame;
    qint64 scaled = 0, bottom = 0;
    // These built-ins store the result and return true on overflow, so the first failure ends the
    // chain and no frame is returned. The order matters: `scaled` is used for the left edge before
    // the top edge overwrites it.
    if (__builtin_mul_overflow(*x, horizontalBin, &scaled) || __builtin_add_overflow(scaled, frameLeft, &frame.left) ||
        __builtin_add_overflow(frameTop, frameHeight, &bottom) || __builtin_mul_overflow(*top, verticalBin, &scaled) ||
        __builtin_sub_overflow(bottom, scaled, &frame.top) || __builtin_mul_overflow(*w, horizontalBin, &frame.width) ||
        __builtin_mul_overflow(*h, verticalBin, &frame.height))
        return std::nullopt;
    return frame;
}

QList<QPair<QString, double>> sensorFrameValues(const SensorFrame &frame)
{
    // Doubles hold whole numbers exactly up to 2^53; larger ones may be rounded here.
    return {{QStringLiteral("LEFT"), static_cast<double>(frame.left)},
            {QStringLiteral("TOP"), static_cast<double>(frame.top)},
            {QStringLiteral("WIDTH"), static_cast<double>(frame.width)},
            {QStringLiteral("HEIGHT"), static_cast<double>(frame.height)}};
}

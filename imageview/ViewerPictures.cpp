/*
 * Draws the image viewer's analysis pictures and words the Bahtinov readout from the values passed
 * in, keeping nothing between calls. Each picture function makes its own Canvas, turns its values
 * into points with y up, draws them, and takes the image out with finish(), after which that
 * canvas must not be drawn on. Canvas::line flips its points itself, while stroke and direct calls
 * on the painter expect points already passed through up(); mixing the two would mirror a drawing
 * vertically. Curves that may have missing values are collected in a BrokenLine first.
 */
#include "imageview/ViewerPictures.h"

#include "bus/Settings.h"
#include "image/Bahtinov.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// A transparent picture and a painter whose points are given with y up.
struct Canvas
{
    explicit Canvas(int width, int height)
        : picture(width, height, QImage::Format_ARGB32_Premultiplied)
    {
        // A new QImage holds uninitialised memory, so it has to be cleared before the painter
        // starts.
        picture.fill(Qt::transparent);
        painter.begin(&picture);
        painter.setRenderHint(QPainter::Antialiasing, true);
    }
    QPointF up(double x, double y) const { return {x, picture.height() - y}; }
    void line(const QColor &colour, QPointF a, QPointF b)
    {
        painter.setPen(QPen(colour, 1));
        painter.drawLine(up(a.x(), a.y()), up(b.x(), b.y()));
    }
    // The path must already be in picture coordinates; its points are not flipped here as those of
    // line() are.
    void stroke(const QColor &colour, const QPainterPath &path)
    {
        painter.setPen(QPen(colour, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    QImage finish()
    {
        // The painter has to let go of the image before it is handed out.
        painter.end();
        return picture;
    }

    // Declared before the painter, so that the painter is destroyed first and never outlives the
    // image it paints on.
    QImage picture;
    QPainter painter;
};

// A line through points that may break: the next point after a break starts a new piece.
struct BrokenLine
{
    void add(QPointF p)
    {
        // A piece that gets only one point before the next break leaves no mark, since a move
        // alone draws nothing.
        open ? path.lineTo(p) : path.moveTo(p);
        open = true;
    }
    void breakHere() { open = false; }

    QPainterPath path;
    bool open = false;
};

} // namespace

QColor secondaryLabelColor()
{
    return QColor(142, 142, 147);
}

QString twoDecimals(double v)
{
    // Rounded before formatting, so that 0.125 becomes 12.5, then 13, and shows as 0.13.
    return QLocale().toString(std::round(v * 100) / 100, 'f', 2);
}

QImage metricsHistoryPicture(const std::vector<double> &fwhm, const std::vector<double> &hfd,
                             const std::vector<qint64> &peak)
{
    Canvas canvas(200, 100);
    auto series = [&canvas](const auto &values, double floor, const QColor &colour) {
        if (values.empty())
            return;
        // The floor keeps the divisor above zero and stops small values from filling the height:
        // an FWHM series that peaks at 2.5 is scaled by 5 and reaches only y = 50, while one that
        // peaks at 10 is scaled by 10 and reaches 100.
        const double top = std::max(floor, double(*std::max_element(values.begin(), values.end())));
        BrokenLine line;
        line.add(canvas.up(0, double(values[0]) * 100 / top));
        for (size_t i = 1; i < values.size(); ++i) {
            const double v = double(values[i]);
            if (v <= 0)
                line.breakHere(); // a frame without a measurement leaves a gap
            else
                line.add(canvas.up(2.0 * double(i), v * 100 / top));
        }
        canvas.stroke(colour, line.path);
    };
    series(fwhm, 5, blueColor());
    series(hfd, 5, redColor());
    series(peak, 1000, Qt::white);
    return canvas.finish();
}

DriftGraph driftGraph(const std::vector<QPointF> &history)
{
    DriftGraph graph;
    Canvas canvas(400, 100);
    // Without frames the picture stays transparent and the slopes stay 0, not NaN as for a single
    // point.
    if (history.empty()) {
        graph.picture = canvas.finish();
        return graph;
    }
    const QPointF first = history.front();
    // d is the drift that reaches the upper or lower edge. Starting at 1.05 avoids a division by
    // zero for a star that stands still and keeps the lines at one pixel of drift inside the
    // picture.
    double d = 1.05;
    for (const QPointF &p : history)
        d = std::max({d, std::abs(first.x() - p.x()), std::abs(first.y() - p.y())});
    // With d = 2.5 this gives k from -2 to 2: five lines, 20 points apart, at y = 90, 70, 50, 30
    // and 10.
    const int lines = int(std::floor(d));
    for (int k = -lines; k <= lines; ++k) {
        const double y = 50 - 50.0 * k / d;
        canvas.line(secondaryLabelColor(), {0, y}, {400, y});
        ++graph.gridLines;
    }
    canvas.line(secondaryLabelColor(), {0, 50}, {400, 50});
    auto drift = [&](auto coordinate, const QColor &colour) {
        QPainterPath path;
        path.moveTo(canvas.up(0, 50));
        for (size_t i = 1; i < history.size(); ++i) {
            // The difference is first minus current, so a growing coordinate draws downwards: with
            // d = 2, a growth of 1 pixel gives y = 25. The slopes below keep the natural sign, so
            // a falling curve has a positive slope.
            const double y = std::clamp(50 + 50 * (coordinate(first) - coordinate(history[i])) / d, 0.0, 100.0);
            path.lineTo(canvas.up(2.0 * double(i), y));
        }
        canvas.stroke(colour, path);
    };
    drift([](QPointF p) { return p.x(); }, blueColor());
    drift([](QPointF p) { return p.y(); }, redColor());

    // Least-squares slope of each coordinate against the frame index t.
    const double n = double(history.size());
    double st = 0, stt = 0, sx = 0, sy = 0, stx = 0, sty = 0;
    for (size_t i = 0; i < history.size(); ++i) {
        const double t = double(i);
        st += t;
        stt += t * t;
        sx += history[i].x();
        sy += history[i].y();
        stx += t * history[i].x();
        sty += t * history[i].y();
    }
    // For x = 10, 12, 14 at t = 0, 1, 2 the denominator is 3 * 5 - 3 * 3 = 6 and the slope (3 * 40
    // - 36 * 3) / 6 = 2 pixels per frame.
    const double denominator = n * stt - st * st; // 0 for one point: the slopes are NaN
    graph.slopeX = (n * stx - sx * st) / denominator;
    graph.slopeY = (n * sty - sy * st) / denominator;
    graph.picture = canvas.finish();
    return graph;
}

QImage starDetailPicture(const QImage &display, const StarDetail &detail)
{
    Canvas canvas(180, 180);
    const QPointF s = detail.star;
    // The pixel that holds the star, and the 9 x 9 display pixels around it (rows from the top
    // in the picture); parts outside the picture stay black.
    const double px = std::round(s.x() - 0.5), py = std::round(s.y() - 0.5);
    // py counts rows from the bottom and QImage from the top: with a height of 100 and py = 20,
    // the star's row is 79 and the copy starts four rows above it, at 75.
    const QRect source(int(px) - 4, display.height() - (int(py) + 5), 9, 9);
    // Without smoothing each display pixel stays a sharp block of 20 x 20 points.
    canvas.painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    canvas.painter.drawImage(QRectF(0, 0, 180, 180), display.copy(source));
    // The star's place within its pixel is kept: x = 10.5 gives px = 10 and lands at 90, the
    // middle of the picture, while x = 10.75 lands at 95.
    const QPointF c((s.x() - px + 4) * 20, (s.y() - py + 4) * 20);
    canvas.line(greenColor(), {c.x() - 50, c.y()}, {c.x() + 50, c.y()});
    canvas.line(greenColor(), {c.x(), c.y() - 50}, {c.x(), c.y() + 50});

    if (detail.profile && detail.level8) {
        const qint64 qx = qint64(std::trunc(s.x())), qy = qint64(std::trunc(s.y()));
        // The range comes from the whole 9 x 9 patch, not from each cut, so both cuts share one
        // scale and can be compared.
        qint64 lo = 65535, hi = 0;
        for (qint64 dx = -4; dx <= 4; ++dx)
            for (qint64 dy = -4; dy <= 4; ++dy)
                if (auto v = detail.level8(qx + dx, qy + dy)) {
                    lo = std::min(lo, *v);
                    hi = std::max(hi, *v);
                }
        // A flat patch (k = 0) draws its cuts along the bottom; a cut starts at its first pixel
        // inside the image.
        const double k = double(hi - lo) / 160;
        // Levels map lo to y = 10 and hi to y = 170, and x falls on the middle of each pixel
        // block. With lo = 20 and hi = 180, k is 1 and level 100 is drawn at y = 90.
        auto cut = [&](auto pixel, const QColor &colour) {
            BrokenLine line;
            for (int j = 0; j <= 8; ++j) {
                const auto [x, y] = pixel(j - 4);
                if (const auto v = detail.level8(x, y))
                    line.add(canvas.up(10 + 20.0 * j, 10 + (k > 0 ? double(*v - lo) / k : 0)));
            }
            canvas.stroke(colour, line.path);
        };
        cut([&](int d) { return std::pair{qx + d, qy}; }, blueColor());
        cut([&](int d) { return std::pair{qx, qy + d}; }, redColor());
    } else {
        // drawEllipse is called on the painter directly, so the centre is flipped here. It takes
        // radii: at 20 points per pixel, half of an FWHM of 3 pixels is 30 points, hence the
        // factor 10.
        const QPointF centre = canvas.up(c.x(), c.y());
        canvas.painter.setBrush(Qt::NoBrush);
        if (detail.fwhm) {
            canvas.painter.setPen(QPen(blueColor(), 1));
            canvas.painter.drawEllipse(centre, *detail.fwhm * 10, *detail.fwhm * 10);
        }
        if (detail.hfd) {
            canvas.painter.setPen(QPen(redColor(), 1));
            canvas.painter.drawEllipse(centre, *detail.hfd * 10, *detail.hfd * 10);
        }
    }
    return canvas.finish();
}

BahtinovReadout bahtinovReadout(const BahtinovResult &lines, double aperture, double focalLength,
                                double pixelSizeMicrons)
{
    BahtinovReadout readout;
    const auto error = bahtinovFocusError(lines, aperture, focalLength, pixelSizeMicrons);
    if (!error)
        return readout;
    readout.found = true;
    if (error->micrometres && error->criticalFocusZone) {
        readout.error = twoDecimals(*error->micrometres);
        readout.cfz = twoDecimals(*error->criticalFocusZone);
        readout.unit = QStringLiteral("µm");
        // Compares the unrounded values, without regard to the error's sign: -12.3 in a zone of 15
        // is in focus, and an error equal to the zone is not. Without micrometres inFocus stays
        // false.
        readout.inFocus = *error->criticalFocusZone > std::abs(*error->micrometres);
    } else {
        readout.error = twoDecimals(error->pixels);
        readout.unit = QStringLiteral("px");
        readout.cfz = QStringLiteral("--");
    }
    return readout;
}

QImage bahtinovPicture(const QImage &display, QRectF rect, const BahtinovResult &lines, const QColor &colour)
{
    Canvas canvas(200, 200);
    const double w = rect.width(), h = rect.height();
    // An empty rectangle gives a transparent picture and would otherwise lead to a division by
    // zero below.
    if (w <= 0 || h <= 0)
        return canvas.finish();
    double s, dx = 0, dy = 0;
    QRectF target;
    // The longer side fills 200 points and the shorter one is centred: a 400 x 100 rectangle gets
    // s = 0.5, a height of 50 and dy = 75. A square takes the second branch with dx = 0.
    if (w > h) {
        s = 200 / w;
        dy = (200 - 200 * h / w) / 2;
        target = QRectF(0, dy, 200, 200 * h / w);
    } else {
        s = 200 / h;
        dx = (200 - 200 * w / h) / 2;
        target = QRectF(dx, 0, 200 * w / h, 200);
    }
    // rect.y() is the lower edge counted from the bottom, so the top row is the height less y and
    // h: 1000 - 200 - 100 = 700.
    const QRectF source(rect.x(), display.height() - rect.y() - h, w, h);
    // bottom() is the larger y of target, which with y up is its upper edge, so flipping it gives
    // the top left corner that drawImage needs.
    canvas.painter.drawImage(QRectF(canvas.up(target.left(), target.bottom()), target.size()), display, source);
    for (int i = 0; i < 3; ++i) {
        if (!lines.lines[size_t(i)])
            continue;
        const BahtinovLine &l = *lines.lines[size_t(i)];
        // The line ends are taken relative to the rectangle's lower left corner, so only scale and
        // centring are applied, not rect.x() or rect.y().
        canvas.line(i == 0 ? colour : blueColor(), {l.x1 * s + dx, l.y1 * s + dy}, {l.x2 * s + dx, l.y2 * s + dy});
    }
    return canvas.finish();
}

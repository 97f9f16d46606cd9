#include "ui/GraphView.h"

#include "bus/Colors.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

bool hasNaN(const QPointF &p)
{
    return std::isnan(p.x()) || std::isnan(p.y());
}

// Points between the two plots when each has its full share of the view.
constexpr double plotGap = 10;
// Points between a plot's edge and its outermost ring or grid line.
constexpr double plotMargin = 5;
// Points between the scale label and the edge or the grid line it sits against.
constexpr double labelInset = 3;

// Where the plots go in the y-up plane of a view; an empty rectangle for a plot not drawn.
struct Layout
{
    QRectF radial; // a square
    QRectF linear;
};

// A square view draws the one plot `type` picks over all of it; any other shape draws both.
Layout plotLayout(double width, double height, int type)
{
    if (width <= 0 || height <= 0)
        return {};
    if (width == height)
        return type == 1 ? Layout{{}, QRectF(0, 0, width, height)} : Layout{QRectF(0, 0, width, height), {}};
    // Both plots along the long side: the radial one takes a square of the short side and the
    // time plot the rest, unless that rest would be under a third of the view; then each takes
    // half of the long side and the radial square shrinks to fit its half.
    const bool wide = width > height;
    const double along = wide ? width : height;
    const double across = wide ? height : width;
    double gap = plotGap;
    double radialLength = across;
    if (along - across - plotGap < along / 3) {
        gap = std::min(plotGap, along / 10);
        radialLength = (along - gap) / 2;
    }
    const double side = std::min(across, radialLength);
    const double linearLength = along - radialLength - gap;
    if (wide)
        return {QRectF((radialLength - side) / 2, (height - side) / 2, side, side),
                QRectF(radialLength + gap, 0, linearLength, height)};
    // In the y-up plane the radial plot sits above the time plot.
    return {QRectF((width - side) / 2, linearLength + gap + (radialLength - side) / 2, side, side),
            QRectF(0, 0, width, linearLength)};
}

} // namespace

GraphView::GraphView(QWidget *parent)
    : QWidget(parent)
{}

void GraphView::resetGraph()
{
    driftsXY.clear();
    driftsEQ.clear();
    corrections.clear();
    ditherings.clear();
}

void GraphView::addGraphSample(double driftX, double driftY, double driftRA, double driftDec, double correctionRA,
                               double correctionDec, double dithering)
{
    if (driftsXY.size() > maxSamples) {
        driftsXY.removeFirst();
        // The four series only ever grow and shrink together; the guards keep a series that an
        // owner emptied on its own from being trimmed below zero.
        if (!driftsEQ.isEmpty())
            driftsEQ.removeFirst();
        if (!corrections.isEmpty())
            corrections.removeFirst();
        if (!ditherings.isEmpty())
            ditherings.removeFirst();
    }
    driftsXY.append(QPointF(driftX, driftY));
    driftsEQ.append(QPointF(driftRA, driftDec));
    corrections.append(QPointF(correctionRA, correctionDec));
    ditherings.append(dithering);
    update();
}

double GraphView::scaleFor(double largest)
{
    if (!(largest > 0))
        return 0.1;
    if (largest < 0.5)
        return std::ceil(10 * largest) / 10;
    if (largest < 1)
        return 1;
    if (largest > 10)
        return 10;
    return std::ceil(largest);
}

QString GraphView::scaleText(double scale, int mode)
{
    return QString::number(scale, 'f', 1) + (mode == 0 ? QStringLiteral("px") : QStringLiteral("\""));
}

const QList<QPointF> &GraphView::series() const
{
    if (mode == 2)
        return corrections;
    if (mode == 1)
        return driftsEQ;
    return driftsXY;
}

void GraphView::paintEvent(QPaintEvent *)
{
    const double H = height();
    const Layout layout = plotLayout(width(), H, type);
    const bool radial = !layout.radial.isEmpty();
    const bool linear = !layout.linear.isEmpty();
    const QRectF &square = layout.radial;
    const QPointF centre = square.center();
    const QRectF &strip = layout.linear;
    const double x0 = strip.left();
    const double w = strip.width();
    const double c = strip.center().y();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A y-up plane with its origin at the bottom left.
    painter.translate(0, H);
    painter.scale(1, -1);
    const QColor text = palette().color(QPalette::WindowText);
    QColor secondary = text;
    secondary.setAlphaF(0.5f);
    const auto stroke = [&](const QPainterPath &path, const QColor &colour, Qt::PenStyle style = Qt::SolidLine) {
        QPen pen(colour, 1);
        pen.setCosmetic(true);
        if (style == Qt::CustomDashLine)
            pen.setDashPattern({1, 5});
        painter.strokePath(path, pen);
    };
    const auto line = [](double ax, double ay, double bx, double by) {
        QPainterPath path;
        path.moveTo(ax, ay);
        path.lineTo(bx, by);
        return path;
    };

    if (radial) {
        stroke(line(square.left(), centre.y(), square.right(), centre.y()), systemBlueColor());
        stroke(line(centre.x(), square.top(), centre.x(), square.bottom()), systemRedColor());
    }
    if (linear)
        stroke(line(x0, c, x0 + w, c), secondary);

    const QList<QPointF> &all = series();
    if (driftsXY.isEmpty() || all.isEmpty())
        return;
    const qsizetype n = all.size();
    const qsizetype first = std::max<qsizetype>(0, n - show);
    const QList<QPointF> window = all.mid(first);

    // A sample with a NaN coordinate is left out of the scale, as of the dots and the lines.
    double largest = 0;
    for (const QPointF &p : window) {
        if (!hasNaN(p))
            largest = std::max({largest, std::abs(p.x()), std::abs(p.y())});
    }
    const double s = scaleFor(largest);
    const QString label = scaleText(s, mode);
    if (scaleField)
        scaleField->setText(label);

    // Points per unit of drift: the outermost ring and the outermost grid lines lie one margin
    // inside their own plot, so a view of any shape shows them whole.
    const double radialUnit = std::max(0.0, square.width() / 2 - plotMargin) / s;
    const double linearUnit = std::max(0.0, strip.height() / 2 - plotMargin) / s;
    const bool whole = s >= 1;
    const int rings = whole ? int(std::trunc(s)) : int(std::trunc(10 * s + 1e-9));
    QPainterPath grid;
    for (int k = 1; k <= rings; ++k) {
        const double step = whole ? k : k / 10.0;
        if (radial)
            grid.addEllipse(centre, step * radialUnit, step * radialUnit);
        if (linear) {
            const double r = step * linearUnit;
            grid.moveTo(x0, c - r);
            grid.lineTo(x0 + w, c - r);
            grid.moveTo(x0, c + r);
            grid.lineTo(x0 + w, c + r);
        }
    }
    stroke(grid, secondary, whole ? Qt::SolidLine : Qt::CustomDashLine);

    if (radial) {
        const auto dot = [&](const QPointF &p) {
            return QRectF(centre.x() + p.x() * radialUnit - 2, centre.y() - p.y() * radialUnit - 2, 4, 4);
        };
        QPainterPath dots;
        // Dots on the same spot stay filled (the default even-odd rule would hollow them out).
        dots.setFillRule(Qt::WindingFill);
        for (const QPointF &p : window) {
            if (!hasNaN(p))
                dots.addEllipse(dot(p));
        }
        painter.fillPath(dots, text);
        if (!hasNaN(window.last())) {
            QPainterPath newest;
            newest.addEllipse(dot(window.last()));
            painter.fillPath(newest, systemGreenColor());
        }
    }

    if (linear && show > 0) {
        const double d = w / show;
        QPainterPath bars;
        const qsizetype barCount = std::min<qsizetype>(show, ditherings.size());
        const QList<double> recent = ditherings.mid(ditherings.size() - barCount);
        for (qsizetype i = 0; i < recent.size(); ++i) {
            if (recent[i] != 0)
                bars.addRect(QRectF(x0 + double(i) * d, strip.top(), d, strip.height()));
        }
        painter.fillPath(bars, DITHERING);

        const auto timeLine = [&](auto coordinate) {
            QPainterPath path;
            const QPointF &oldest = window.first();
            path.moveTo(x0, hasNaN(oldest) ? c : c + coordinate(oldest) * linearUnit);
            int j = 0;
            for (const QPointF &p : window) {
                if (hasNaN(p))
                    continue;
                path.lineTo(x0 + j * d, c + coordinate(p) * linearUnit);
                if (mode == 2)
                    path.lineTo(x0 + (j + 1) * d, c + coordinate(p) * linearUnit);
                ++j;
            }
            return path;
        };
        stroke(timeLine([](const QPointF &p) { return p.x(); }), systemBlueColor());
        stroke(timeLine([](const QPointF &p) { return p.y(); }), systemRedColor());
    }

    // The scale with its unit (px, or " for arcseconds) in the top left corner of each plot: outside the outer
    // ring of the radial plot, under the top grid line of the time plot. Text reads top down, so
    // it is drawn in the widget's own plane.
    painter.resetTransform();
    QFont labelFont = font();
    if (labelFont.pointSizeF() > 0)
        labelFont.setPointSizeF(std::max(6.0, labelFont.pointSizeF() * 0.85));
    painter.setFont(labelFont);
    painter.setPen(text);
    const auto corner = [&](const QRectF &plot, double inset) {
        const QRectF area(plot.left() + labelInset, H - plot.bottom() + inset, plot.width() - 2 * labelInset,
                          plot.height() - 2 * inset);
        painter.drawText(area, Qt::AlignLeft | Qt::AlignTop, label);
    };
    if (radial)
        corner(square, labelInset);
    if (linear)
        corner(strip, plotMargin + labelInset);
}

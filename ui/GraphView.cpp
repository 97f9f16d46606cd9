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
    const double W = width();
    const double H = height();
    const double c = H / 2;
    const bool square = width() == height();
    const bool radial = !square || type == 0;
    const bool linear = !square || type == 1;
    const double x0 = square ? 0 : H + 10;
    const double w = square ? W : W - H - 10;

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
        stroke(line(0, c, H, c), systemBlueColor());
        stroke(line(c, 0, c, H), systemRedColor());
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
    if (scaleField)
        scaleField->setText(scaleText(s, mode));

    const double u = (c - 5) / s;
    const bool whole = s >= 1;
    const int rings = whole ? int(std::trunc(s)) : int(std::trunc(10 * s + 1e-9));
    QPainterPath grid;
    for (int k = 1; k <= rings; ++k) {
        const double r = whole ? k * u : k * u / 10;
        if (radial)
            grid.addEllipse(QPointF(c, c), r, r);
        if (linear) {
            grid.moveTo(x0, c - r);
            grid.lineTo(x0 + w, c - r);
            grid.moveTo(x0, c + r);
            grid.lineTo(x0 + w, c + r);
        }
    }
    stroke(grid, secondary, whole ? Qt::SolidLine : Qt::CustomDashLine);

    if (radial) {
        const auto dot = [&](const QPointF &p) {
            return QRectF(c + p.x() * u - 2, c - p.y() * u - 2, 4, 4);
        };
        QPainterPath dots;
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
                bars.addRect(QRectF(x0 + double(i) * d, 0, d, H));
        }
        painter.fillPath(bars, DITHERING);

        const auto timeLine = [&](auto coordinate) {
            QPainterPath path;
            const QPointF &oldest = window.first();
            path.moveTo(x0, hasNaN(oldest) ? c : c + coordinate(oldest) * u);
            int j = 0;
            for (const QPointF &p : window) {
                if (hasNaN(p))
                    continue;
                path.lineTo(x0 + j * d, c + coordinate(p) * u);
                if (mode == 2)
                    path.lineTo(x0 + (j + 1) * d, c + coordinate(p) * u);
                ++j;
            }
            return path;
        };
        stroke(timeLine([](const QPointF &p) { return p.x(); }), systemBlueColor());
        stroke(timeLine([](const QPointF &p) { return p.y(); }), systemRedColor());
    }
}

#include "panels/mount/ReticleView.h"

#include "bus/Settings.h"

#include <velnor.h>

#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <cmath>
#include <utility>

namespace {

// The reticle's size on the screen: 1.4 reticle units to a pixel, so the outer circle (276 units)
// spans about 197 pixels of the 200 the view asks for.
constexpr double reticleUnitsPerPixel = 1.4;
constexpr int reticleViewSide = 200;

// The rings of the finder and the Polaris mark, in reticle units.
const QRectF reticleOuterCircle(-138, -138, 276, 276);
const QRectF reticleInnerCircle(-25, -25, 50, 50);
constexpr double reticleCrossHalfLength = 15;
const QRectF reticlePolarisMark(-5, 20, 10, 10);

// A line through the centres of `stars` in order.
void addReticleFigure(QPainterPath &path, const QList<QRectF> &stars)
{
    if (stars.isEmpty())
        return;
    path.moveTo(stars.first().center());
    for (const QRectF &star : stars)
        path.lineTo(star.center());
}

} // namespace

double polarisHourAngle(double lstHours)
{
    return lstHours - polarisRightAscensionHours;
}

double polarClockPosition(double hourAngleHours)
{
    double turned = std::fmod(hourAngleHours + 12.0, 24.0);
    if (turned < 0)
        turned += 24.0;
    return 12.0 - turned / 2.0;
}

double siteSiderealTime()
{
    return velnor_lst(0, defaults().doubleDefault(QStringLiteral("longitude"), 0));
}

ReticleView::ReticleView(QWidget *parent)
    : QWidget(parent)
    , bigDipper{QRectF(-13, 122, 5, 5), QRectF(5, 89, 5, 5),  QRectF(26, 75, 5, 5), QRectF(49, 58, 5, 5),
                QRectF(75, 57, 7, 7),   QRectF(98, 23, 7, 7), QRectF(73, 0, 10, 10)}
    , cassiopea{QRectF(-70, -71, 5, 5), QRectF(-52, -101, 5, 5), QRectF(-30, -81, 5, 5), QRectF(-10, -92, 5, 5),
                QRectF(15, -75, 5, 5)}
    , octants{QRectF(-75, -23, 7, 7), QRectF(-39, 11, 5, 5), QRectF(-31, 29, 3, 3), QRectF(-53, 68, 5, 5)}
    , m_siderealTime(siteSiderealTime)
{}

QSize ReticleView::sizeHint() const
{
    return QSize(reticleViewSide, reticleViewSide);
}

QSize ReticleView::minimumSizeHint() const
{
    return sizeHint();
}

void ReticleView::setSiderealTimeSource(std::function<double()> source)
{
    m_siderealTime = source ? std::move(source) : std::function<double()>(siteSiderealTime);
    update();
}

double ReticleView::currentHourAngle() const
{
    return polarisHourAngle(m_siderealTime());
}

void ReticleView::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // A time the clock cannot read (a damaged "longitude") draws the reticle unturned, as the
    // texts show 0 for it.
    double hourAngle = currentHourAngle();
    if (!std::isfinite(hourAngle))
        hourAngle = 0;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Each reticle point is turned by −15°·H (from +x towards +y), scaled, then moved to the
    // middle of the view. Qt's y axis points down already, so the Polaris mark at (0, 25) lands
    // below the centre at H = 0, where the finder shows the star at 6 o'clock. The device pixel
    // ratio is the painter's business, not the reticle's.
    painter.resetTransform();
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(1.0 / reticleUnitsPerPixel, 1.0 / reticleUnitsPerPixel);
    painter.rotate(-15.0 * hourAngle);

    const QColor ink = palette().color(QPalette::WindowText);
    painter.setPen(QPen(ink));
    painter.setBrush(Qt::NoBrush);

    QPainterPath lines;
    lines.addEllipse(reticleOuterCircle);
    lines.addEllipse(reticleInnerCircle);
    lines.moveTo(0, -reticleCrossHalfLength);
    lines.lineTo(0, reticleCrossHalfLength);
    lines.moveTo(-reticleCrossHalfLength, 0);
    lines.lineTo(reticleCrossHalfLength, 0);
    addReticleFigure(lines, bigDipper);
    addReticleFigure(lines, cassiopea);
    addReticleFigure(lines, octants);
    painter.drawPath(lines);

    // The stars and the mark are filled as one path; winding fill, so that dots that touch do
    // not cancel each other out.
    QPainterPath dots;
    dots.setFillRule(Qt::WindingFill);
    for (const QList<QRectF> *figure : {&bigDipper, &cassiopea, &octants}) {
        for (const QRectF &star : *figure)
            dots.addEllipse(star);
    }
    dots.addEllipse(reticlePolarisMark);
    painter.fillPath(dots, ink);
}

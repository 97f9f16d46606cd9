/*
 * Takes an object from its place in the sky to a point in the view, keeping no state between
 * calls. horizontalCoordinates gives altitude and azimuth, zenithProjection turns them into map
 * units, and the transform of skyTransform leads to the view's points. clipPolygon works in
 * whatever coordinates its ring and rectangle share.
 */
#include "panels/mount/skymap/SkyGeometry.h"

#include <QString>

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace skygeometry {

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180;

} // namespace

QPointF zenithProjection(double altDegrees, double azDegrees)
{
    // Altitude 30 at azimuth 90 gives rho 60 and the point (60, 0); below the horizon rho exceeds
    // 90.
    const double rho = 90 * (1 - altDegrees / 90);
    const double az = azDegrees * kRadiansPerDegree;
    return {rho * std::sin(az), -rho * std::cos(az)};
}

QTransform skyTransform(double width, double height, double rawScale, double flipH, double flipV,
                        double rotationDegrees)
{
    // Qt applies these calls to a point in reverse: turn, scale, then move. Without flips or
    // rotation, north on the horizon (0, -90) at scale 2 in a view 400 high lands at y = 380,
    // below the centre.
    QTransform transform;
    transform.translate(width / 2, height / 2);
    // The view's y axis points down where the map's points up: the one extra minus.
    transform.scale(flipH * rawScale, -flipV * rawScale);
    transform.rotate(-rotationDegrees);
    return transform;
}

int labelLevel(double width)
{
    const double zoom = std::log2(width);
    if (zoom < 10)
        return 1;
    if (zoom < 11)
        return 2;
    if (zoom < 11.5)
        return 3;
    return 4;
}

double normalisedRotation(double degrees)
{
    return std::fmod(degrees + 360, 360);
}

double rotationStep(double rotationDegrees, bool clockwise, double flipH, double flipV)
{
    const double step = (clockwise ? 15 : -15) * flipH * flipV;
    // Truncation goes toward zero: 20 plus a step of 15 is 35 and becomes 30, while 0 minus 15
    // stays -15 and is stored as 345.
    return normalisedRotation(std::trunc((rotationDegrees + step) / 15) * 15);
}

bool zoomAccepted(double zoom)
{
    return zoom >= 9 && zoom < 13;
}

void horizontalCoordinates(double lstHours, double raHours, double decDegrees, double latitudeDegrees,
                           double &altDegrees, double &azDegrees)
{
    altDegrees = 0;
    azDegrees = 0;
    if (!std::isfinite(lstHours) || !std::isfinite(raHours) || !std::isfinite(decDegrees) ||
        !(std::fabs(decDegrees) <= 90) || !std::isfinite(latitudeDegrees) || !(std::fabs(latitudeDegrees) <= 90))
        return;
    // Sidereal time 1 and right ascension 23 differ by -330 degrees, which eraAnpm brings to 30.
    const double hourAngle = eraAnpm((lstHours - raHours) * 15 * kRadiansPerDegree);
    double az = 0, alt = 0;
    // ERFA takes the azimuth pointer before the altitude, the reverse of this function's own
    // order.
    eraHd2ae(hourAngle, decDegrees * kRadiansPerDegree, latitudeDegrees * kRadiansPerDegree, &az, &alt);
    alt /= kRadiansPerDegree;
    az /= kRadiansPerDegree;
    if (std::isfinite(alt) && std::isfinite(az)) {
        altDegrees = alt;
        azDegrees = az;
    }
}

double hourAngleHours(double lstHours, double raOfDateHours)
{
    return std::fmod(lstHours - raOfDateHours + 24, 24);
}

QString lastNamePart(const QString &name)
{
    const qsizetype at = name.lastIndexOf(QStringLiteral(", "));
    return at < 0 ? name : name.mid(at + 2);
}

void clipPolygon(const std::vector<QPointF> &ring, const QRectF &rect, std::vector<QPointF> &cut,
                 std::vector<QPointF> &scratch)
{
    cut.clear();
    if (ring.empty())
        return;
    double left = ring.front().x(), right = left, top = ring.front().y(), bottom = top;
    for (const QPointF &point : ring) {
        left = std::min(left, point.x());
        right = std::max(right, point.x());
        top = std::min(top, point.y());
        bottom = std::max(bottom, point.y());
    }
    if (left > rect.right() || right < rect.left() || top > rect.bottom() || bottom < rect.top())
        return;
    if (left >= rect.left() && right <= rect.right() && top >= rect.top() && bottom <= rect.bottom()) {
        cut = ring;
        return;
    }
    // One side: the points on its inner side, with the crossings of the edges that cross it.
    auto side = [](const std::vector<QPointF> &in, std::vector<QPointF> &out, auto inside, auto crossing) {
        out.clear();
        if (in.empty())
            return;
        // Starting from the last point covers the closing edge. With the left side at 0, the edge
        // from (-5, 0) to (5, 10) adds the crossing (0, 5), then its end point.
        QPointF previous = in.back();
        bool previousInside = inside(previous);
        for (const QPointF &point : in) {
            const bool pointInside = inside(point);
            if (pointInside != previousInside)
                out.push_back(crossing(previous, point));
            if (pointInside)
                out.push_back(point);
            previous = point;
            previousInside = pointInside;
        }
    };
    // Called only for an edge with one end inside and the other outside, so the two x values
    // differ and the divisor is not 0.
    auto atX = [](double x) {
        return [x](QPointF a, QPointF b) {
            return QPointF(x, a.y() + (x - a.x()) / (b.x() - a.x()) * (b.y() - a.y()));
        };
    };
    auto atY = [](double y) {
        return [y](QPointF a, QPointF b) {
            return QPointF(a.x() + (y - a.y()) / (b.y() - a.y()) * (b.x() - a.x()), y);
        };
    };
    const double l = rect.left(), r = rect.right(), t = rect.top(), b = rect.bottom();
    // Each pass reads what the one before wrote, and the even number of passes leaves the result
    // in `cut`. The three vectors must be distinct, as a pass clears its output before reading its
    // input.
    side(
            ring, scratch, [l](QPointF p) { return p.x() >= l; }, atX(l));
    side(
            scratch, cut, [r](QPointF p) { return p.x() <= r; }, atX(r));
    side(
            cut, scratch, [t](QPointF p) { return p.y() >= t; }, atY(t));
    side(
            scratch, cut, [b](QPointF p) { return p.y() <= b; }, atY(b));
}

} // namespace skygeometry

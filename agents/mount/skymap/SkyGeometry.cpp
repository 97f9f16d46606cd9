/*
 * Stateless helpers for the sky map. They turn time and place into altitude and azimuth, project
 * those around the zenith, and carry the result into view pixels. Callers pass degrees and hours;
 * radians stay inside.
 */
#include "agents/mount/skymap/SkyGeometry.h"

#include <QString>

#include <erfa.h>

#include <cmath>
#include <numbers>

namespace skygeometry {

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180;

} // namespace

QPointF zenithProjection(double altDegrees, double azDegrees)
{
    // The radius is the zenith distance: altitude 90 gives 0, altitude 30 gives 60, the horizon
    // 90.
    const double rho = 90 * (1 - altDegrees / 90);
    const double az = azDegrees * kRadiansPerDegree;
    return {rho * std::sin(az), -rho * std::cos(az)};
}

QTransform skyTransform(double width, double height, double rawScale, double flipH, double flipV,
                        double rotationDegrees)
{
    QTransform transform;
    // Qt applies the last call first: a map point is rotated, scaled and flipped, then moved to
    // the view's centre.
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
    // A single flip mirrors the view and so reverses the turn; two flips cancel out.
    const double step = (clockwise ? 15 : -15) * flipH * flipV;
    // Truncation snaps to multiples of 15: from 50, clockwise gives 60, anticlockwise 30.
    return normalisedRotation(std::trunc((rotationDegrees + step) / 15) * 15);
}

bool zoomAccepted(double zoom)
{
    return zoom >= 9 && zoom < 13;
}

void horizontalCoordinates(double lstHours, double raHours, double decDegrees, double latitudeDegrees,
                           double &altDegrees, double &azDegrees)
{
    // Rejected input leaves both results at 0.
    altDegrees = 0;
    azDegrees = 0;
    if (!std::isfinite(lstHours) || !std::isfinite(raHours) || !std::isfinite(decDegrees) ||
        !(std::fabs(decDegrees) <= 90) || !std::isfinite(latitudeDegrees) || !(std::fabs(latitudeDegrees) <= 90))
        return;
    const double hourAngle = eraAnpm((lstHours - raHours) * 15 * kRadiansPerDegree);
    double az = 0, alt = 0;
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
    // Adding 24 keeps the result positive across midnight: 1 - 23 + 24 = 2.
    return std::fmod(lstHours - raOfDateHours + 24, 24);
}

QString lastNamePart(const QString &name)
{
    const qsizetype at = name.lastIndexOf(QStringLiteral(", "));
    return at < 0 ? name : name.mid(at + 2);
}

} // namespace skygeometry

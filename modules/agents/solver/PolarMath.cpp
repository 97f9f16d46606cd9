#include "modules/agents/solver/PolarMath.h"

#include "velnor.h"
#include "velnorcat.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velnor::solver {

namespace {

constexpr double kPolarRad = std::numbers::pi / 180.0;

Vec3 polarCross(const Vec3 &a, const Vec3 &b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double polarDot(const Vec3 &a, const Vec3 &b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double polarNorm(const Vec3 &a)
{
    return std::sqrt(polarDot(a, a));
}

Vec3 polarMinus(const Vec3 &a, const Vec3 &b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 polarScaled(const Vec3 &a, double factor)
{
    return {a[0] * factor, a[1] * factor, a[2] * factor};
}

bool polarFinite(const Vec3 &a)
{
    return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

// An angle in degrees into (−180, 180].
double polarWrap180(double degrees)
{
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped > 180.0)
        wrapped -= 360.0;
    else if (wrapped <= -180.0)
        wrapped += 360.0;
    return wrapped;
}

// The mount's alt/az adjustment: a turn by `tiltRad` about the horizontal east-west axis (east
// positive, right-handed: a positive tilt lowers the north), then by `turnRad` about the vertical
// (a positive turn increases the azimuth). Horizon frame.
Vec3 polarAdjusted(const Vec3 &v, double tiltRad, double turnRad)
{
    return rotated(rotated(v, Vec3{0, 1, 0}, tiltRad), Vec3{0, 0, 1}, turnRad);
}

PolarMeasurement polarMeasurementOf(const Vec3 &axisHourAngle, const Site &site, bool compensateRefraction)
{
    PolarMeasurement measurement;
    measurement.axis = axisHourAngle;
    const Horizontal axis = horizontalOf(hourAngleToHorizon(axisHourAngle, site.latitudeDeg));
    measurement.error = polarError(axis, celestialPole(site.latitudeDeg, compensateRefraction));
    return measurement;
}

} // namespace

Equatorial j2000ToOfDate(const Equatorial &j2000, double unixTime)
{
    Equatorial ofDate = j2000;
    velnorcat_j2k_to_jnow_pm_at(&ofDate.raHours, &ofDate.decDeg, 0, 0, unixTime);
    return ofDate;
}

Equatorial ofDateToJ2000(const Equatorial &ofDate, double unixTime)
{
    Equatorial j2000 = ofDate;
    velnorcat_jnow_to_j2k_at(&j2000.raHours, &j2000.decDeg, unixTime);
    return j2000;
}

Equatorial polarMoveTarget(const Equatorial &centreJ2000, double haMoveDeg, double unixTime)
{
    Equatorial ofDate = j2000ToOfDate(centreJ2000, unixTime);
    ofDate.raHours = std::fmod(ofDate.raHours - haMoveDeg / 15.0, 24.0);
    if (ofDate.raHours < 0)
        ofDate.raHours += 24.0;
    return ofDateToJ2000(ofDate, unixTime);
}

PolarPathLow lowestOnPolarPath(const Equatorial &startJ2000, double haMoveDeg, int moves, double unixTime,
                               const Site &site)
{
    const Equatorial start = j2000ToOfDate(startJ2000, unixTime);
    const double span = haMoveDeg * moves;
    // Steps of at most a degree: the altitude along a circle of declination bends no faster.
    const int steps = std::max(1, int(std::ceil(std::fabs(span))));
    PolarPathLow low{90.0 + 1.0, 0.0};
    for (int i = 0; i <= steps; ++i) {
        const double offset = span * i / steps;
        const Equatorial at{start.raHours - offset / 15.0, start.decDeg};
        const double alt =
                horizontalOf(hourAngleToHorizon(hourAngleVector(at, unixTime, site.longitudeDeg), site.latitudeDeg))
                        .altDeg;
        if (alt < low.altDeg)
            low = {alt, offset};
    }
    return low;
}

Vec3 unitVector(const Equatorial &position)
{
    const double ra = position.raHours * 15.0 * kPolarRad, dec = position.decDeg * kPolarRad;
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

Equatorial equatorialOf(const Vec3 &v)
{
    double ra = std::atan2(v[1], v[0]) / kPolarRad / 15.0;
    if (ra < 0)
        ra += 24.0;
    return {ra, std::atan2(v[2], std::hypot(v[0], v[1])) / kPolarRad};
}

Vec3 hourAngleVector(const Equatorial &ofDate, double unixTime, double longitudeDeg)
{
    const double hourAngle = (velnor_lst(unixTime, longitudeDeg) - ofDate.raHours) * 15.0 * kPolarRad;
    const double dec = ofDate.decDeg * kPolarRad;
    return {std::cos(dec) * std::cos(hourAngle), std::cos(dec) * std::sin(hourAngle), std::sin(dec)};
}

// The two frames share the east-west line (y = −east); the matrix is its own inverse.
Vec3 hourAngleToHorizon(const Vec3 &v, double latitudeDeg)
{
    const double s = std::sin(latitudeDeg * kPolarRad), c = std::cos(latitudeDeg * kPolarRad);
    return {-s * v[0] + c * v[2], -v[1], c * v[0] + s * v[2]};
}

Vec3 horizonToHourAngle(const Vec3 &v, double latitudeDeg)
{
    return hourAngleToHorizon(v, latitudeDeg);
}

Horizontal horizontalOf(const Vec3 &horizon)
{
    double az = std::atan2(horizon[1], horizon[0]) / kPolarRad;
    if (az < 0)
        az += 360.0;
    return {std::atan2(horizon[2], std::hypot(horizon[0], horizon[1])) / kPolarRad, az};
}

Vec3 horizonVector(const Horizontal &position)
{
    const double alt = position.altDeg * kPolarRad, az = position.azDeg * kPolarRad;
    return {std::cos(alt) * std::cos(az), std::cos(alt) * std::sin(az), std::sin(alt)};
}

Vec3 rotated(const Vec3 &v, const Vec3 &axis, double angleRad)
{
    // Rodrigues: v cos a + (k × v) sin a + k (k · v)(1 − cos a).
    const double c = std::cos(angleRad), s = std::sin(angleRad);
    const Vec3 kv = polarCross(axis, v);
    const double along = polarDot(axis, v) * (1 - c);
    return {v[0] * c + kv[0] * s + axis[0] * along, v[1] * c + kv[1] * s + axis[1] * along,
            v[2] * c + kv[2] * s + axis[2] * along};
}

std::optional<Vec3> axisThroughCentres(const Vec3 &p1, const Vec3 &p2, const Vec3 &p3, double latitudeDeg)
{
    const Vec3 normal = polarCross(polarMinus(p2, p1), polarMinus(p3, p2));
    const double length = polarNorm(normal);
    // Chords of a few arcseconds still give a cross product far above this; coinciding centres
    // (a move that did not happen) give zero or rounding noise.
    if (!std::isfinite(length) || length < 1e-15)
        return std::nullopt;
    Vec3 axis = polarScaled(normal, 1.0 / length);
    if ((latitudeDeg >= 0) != (axis[2] >= 0))
        axis = polarScaled(axis, -1.0);
    return axis;
}

double refractionDeg(double trueAltitudeDeg)
{
    if (!std::isfinite(trueAltitudeDeg))
        return NAN;
    // Below about −1° the formula turns over; nothing is observed there anyway.
    const double h = std::max(trueAltitudeDeg, -1.0);
    const double arcmin = 1.02 / std::tan((h + 10.3 / (h + 5.11)) * kPolarRad);
    return std::max(arcmin, 0.0) / 60.0;
}

Horizontal celestialPole(double latitudeDeg, bool compensateRefraction)
{
    Horizontal pole{std::fabs(latitudeDeg), latitudeDeg >= 0 ? 0.0 : 180.0};
    if (compensateRefraction)
        pole.altDeg += refractionDeg(pole.altDeg);
    return pole;
}

PolarError polarError(const Horizontal &axis, const Horizontal &pole)
{
    PolarError error;
    error.axis = axis;
    error.pole = pole;
    error.altDeg = axis.altDeg - pole.altDeg;
    error.azDeg = polarWrap180(axis.azDeg - pole.azDeg) * std::cos(pole.altDeg * kPolarRad);
    error.correctionUp = error.altDeg < 0;
    error.correctionClockwise = error.azDeg < 0;
    return error;
}

std::optional<PolarMeasurement> measurePolarError(const std::array<FrameCentre, 3> &centres, const Site &site,
                                                  bool compensateRefraction)
{
    if (!std::isfinite(site.latitudeDeg) || !std::isfinite(site.longitudeDeg) || std::fabs(site.latitudeDeg) > 90)
        return std::nullopt;
    std::array<Vec3, 3> points;
    for (size_t i = 0; i < centres.size(); ++i) {
        const FrameCentre &centre = centres[i];
        points[i] = hourAngleVector(j2000ToOfDate(centre.j2000, centre.unixTime), centre.unixTime, site.longitudeDeg);
        if (!polarFinite(points[i]))
            return std::nullopt;
    }
    const std::optional<Vec3> axis = axisThroughCentres(points[0], points[1], points[2], site.latitudeDeg);
    if (!axis)
        return std::nullopt;
    return polarMeasurementOf(*axis, site, compensateRefraction);
}

std::optional<PolarMeasurement> recalculatePolarError(const PolarMeasurement &previous, const FrameCentre &oldCentre,
                                                      const FrameCentre &newCentre, const Site &site,
                                                      bool compensateRefraction)
{
    if (!std::isfinite(site.latitudeDeg) || !std::isfinite(site.longitudeDeg) || std::fabs(site.latitudeDeg) > 90 ||
        !polarFinite(previous.axis))
        return std::nullopt;
    // Tracking turned the mount about its (north-pointing) axis as far as the sky turned between
    // the two frames. The adjustment's moment does not matter: turning the mount and then tracking
    // about the new axis is the same as tracking about the old one and then turning.
    const Vec3 northAxis = previous.axis[2] >= 0 ? previous.axis : polarScaled(previous.axis, -1.0);
    const double turnHours = std::remainder(velnor_lst(newCentre.unixTime, site.longitudeDeg) -
                                                    velnor_lst(oldCentre.unixTime, site.longitudeDeg),
                                            24.0);
    const Vec3 oldHourAngle =
            hourAngleVector(j2000ToOfDate(oldCentre.j2000, oldCentre.unixTime), oldCentre.unixTime, site.longitudeDeg);
    const Vec3 from =
            hourAngleToHorizon(rotated(oldHourAngle, northAxis, turnHours * 15.0 * kPolarRad), site.latitudeDeg);
    const Vec3 to = hourAngleToHorizon(
            hourAngleVector(j2000ToOfDate(newCentre.j2000, newCentre.unixTime), newCentre.unixTime, site.longitudeDeg),
            site.latitudeDeg);
    if (!polarFinite(from) || !polarFinite(to))
        return std::nullopt;

    // The adjusters: the azimuth base turns about the vertical and carries the altitude
    // adjuster's east-west axis with it, so the mount is R_up(turn) · R_east(tilt) applied to a
    // perfectly aligned one. The stored axis gives the tilt and turn before the adjustment; undo
    // them on the old centre, then fit the new tilt and turn by Gauss-Newton on the residual
    // adjusted − new centre (least squares over its three components, two of them independent
    // as both points are on the sphere). Fitting the whole rotation about the turned axis rather
    // than a rotation about the fixed east-west line keeps the error a fraction of an arcsecond
    // instead of tens of arcseconds for adjustments of tens of arcminutes.
    const Vec3 east{0, 1, 0}, up{0, 0, 1};
    const Horizontal pole = celestialPole(site.latitudeDeg, false);
    const Vec3 perfect = horizonVector(pole);
    const Horizontal axisBefore = horizontalOf(hourAngleToHorizon(previous.axis, site.latitudeDeg));
    // A positive tilt about east lowers the north and raises the south.
    const double raiseSign = site.latitudeDeg >= 0 ? -1.0 : 1.0;
    double tilt = raiseSign * (axisBefore.altDeg - pole.altDeg) * kPolarRad;
    double turn = polarWrap180(axisBefore.azDeg - pole.azDeg) * kPolarRad;
    const Vec3 unadjusted = rotated(rotated(from, up, -turn), east, -tilt);
    for (int iteration = 0; iteration < 8; ++iteration) {
        const Vec3 tilted = rotated(unadjusted, east, tilt);
        const Vec3 current = rotated(tilted, up, turn);
        const Vec3 byTilt = rotated(polarCross(east, tilted), up, turn);
        const Vec3 byTurn = polarCross(up, current);
        const Vec3 residual = polarMinus(to, current);
        const double a11 = polarDot(byTilt, byTilt), a12 = polarDot(byTilt, byTurn), a22 = polarDot(byTurn, byTurn);
        const double det = a11 * a22 - a12 * a12;
        // Near the east or west point a tilt barely moves the centre; near the zenith a turn
        // barely does: the two cannot be told apart from one centre.
        if (!(det > 1e-6))
            return std::nullopt;
        const double b1 = polarDot(byTilt, residual), b2 = polarDot(byTurn, residual);
        const double dTilt = (a22 * b1 - a12 * b2) / det, dTurn = (a11 * b2 - a12 * b1) / det;
        tilt += dTilt;
        turn += dTurn;
        if (std::fabs(dTilt) + std::fabs(dTurn) < 1e-13)
            break;
    }
    const Vec3 axisHorizon = polarAdjusted(perfect, tilt, turn);
    const Vec3 axis = horizonToHourAngle(axisHorizon, site.latitudeDeg);
    const double length = polarNorm(axis);
    if (!std::isfinite(length) || length == 0)
        return std::nullopt;
    return polarMeasurementOf(polarScaled(axis, 1.0 / length), site, compensateRefraction);
}

double separationArcsec(const Equatorial &a, const Equatorial &b)
{
    const Vec3 u = unitVector(a), v = unitVector(b);
    return std::atan2(polarNorm(polarCross(u, v)), polarDot(u, v)) / kPolarRad * 3600.0;
}

} // namespace velnor::solver

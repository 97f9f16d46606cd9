#pragma once

// The geometry behind centring and three-point polar alignment, without the bus: conversions
// between J2000 and the apparent place of date, the hour-angle move target, the mount's right
// ascension axis from three frame centres, its error against the celestial pole, the
// recalculation after the user's alt/az adjustment, and angular separations.
//
// Conventions.
// - Right ascension in hours, declination, altitude and azimuth in degrees. Azimuth is counted
//   from north through east (0 north, 90 east, 180 south), so increasing azimuth is clockwise
//   seen from above, in both hemispheres.
// - "Of date" is libvelnorcat's apparent place (true equator and equinox of date); sidereal time
//   is libvelnor's local apparent sidereal time, counted from the same equinox.
// - Vectors are unit vectors in one of three right-handed frames:
//     equatorial  x to RA 0 h, y to RA 6 h, z to the north celestial pole (of date);
//     hour angle  x to hour angle 0 on the equator (the meridian), y to hour angle +6 h (west),
//                 z to the north celestial pole: fixed to the Earth, so a mount that does not
//                 move keeps its axis there while the sky turns;
//     horizon     x north, y east, z up.
// - The mount's axis is the direction of its right ascension axis toward the visible pole: the
//   north pole at latitudes >= 0, the south pole below.
// - Polar error (degrees): ALT = the axis's altitude − the pole's; AZ = (the axis's azimuth −
//   the pole's, wrapped to ±180) × cos(the pole's altitude), so both are angles on the sky.
//   The axis must go up when ALT < 0 (correctionUp) and toward increasing azimuth, clockwise
//   seen from above, when AZ < 0 (correctionClockwise).
// - With refraction compensation the pole is where it appears: its altitude raised by the
//   refraction at that altitude.
//
// Why the hour-angle frame: the centres come from frames taken a minute or more apart, while
// the Earth turns. A tracking mount turns about its own (Earth-fixed) axis, so the centres lie on
// a circle around that axis exactly when each is expressed in the hour-angle frame at its own
// time; in the equatorial frame the sky's turn about the true pole between frames would bias the
// axis by the polar error times that turn.

#include <array>
#include <optional>

namespace velnor::solver {

using Vec3 = std::array<double, 3>;

struct Equatorial
{
    double raHours = 0;
    double decDeg = 0;
};

struct Horizontal
{
    double altDeg = 0;
    double azDeg = 0;
};

struct Site
{
    double latitudeDeg = 0;  // north positive
    double longitudeDeg = 0; // east positive
};

// A solved frame: its centre in J2000 and the time it was taken (seconds since 1970 UTC, the
// middle of the exposure).
struct FrameCentre
{
    Equatorial j2000;
    double unixTime = 0;
};

// J2000 to the apparent place of date at `unixTime`, and back (libvelnorcat's conversions).
Equatorial j2000ToOfDate(const Equatorial &j2000, double unixTime);
Equatorial ofDateToJ2000(const Equatorial &ofDate, double unixTime);

// Where the polar-alignment procedure sends the mount next: the frame's centre of date at
// `unixTime`, its right ascension less haMoveDeg / 15 hours (hour angle + haMoveDeg), its
// declination of date kept, back to J2000. Keeping the declination of date (not the J2000 one)
// means the declination axis does not move, so the next centre lies on the same circle around the
// RA axis.
// The mount executes a goto in the coordinates it believes in, so the declination axis stays put
// only when the position passed is the mount's own (its reported position at the first frame,
// moved by k × HA_MOVE for the k-th move), or the solved centre of a frame taken right after a
// sync. Solved centres of an unsynced mount differ from its belief by its pointing error, and
// with a polar error that difference changes from one position to the next: moving from them
// shifts the declination axis by arcminutes, which bias the measured axis by tens of arcminutes.
Equatorial polarMoveTarget(const Equatorial &centreJ2000, double haMoveDeg, double unixTime);

// The lowest point of the path the polar-alignment moves take the mount along: from startJ2000 (its
// own position at the first frame) by `moves` moves of haMoveDeg in hour angle, the declination of
// date kept (as polarMoveTarget), sampled at least every degree, seen from `site` at `unixTime`:
// its altitude (geometric, no refraction) and its hour-angle offset from the start in degrees
// (positive west, as haMoveDeg).
struct PolarPathLow
{
    double altDeg = 0;
    double haOffsetDeg = 0;
};
PolarPathLow lowestOnPolarPath(const Equatorial &startJ2000, double haMoveDeg, int moves, double unixTime,
                               const Site &site);

Vec3 unitVector(const Equatorial &position);
Equatorial equatorialOf(const Vec3 &v);

// A position of date in the hour-angle frame at `unixTime` for a site at `longitudeDeg`.
Vec3 hourAngleVector(const Equatorial &ofDate, double unixTime, double longitudeDeg);
// Between the hour-angle and horizon frames at `latitudeDeg`.
Vec3 hourAngleToHorizon(const Vec3 &v, double latitudeDeg);
Vec3 horizonToHourAngle(const Vec3 &v, double latitudeDeg);
Horizontal horizontalOf(const Vec3 &horizon);
Vec3 horizonVector(const Horizontal &position);

// Rotation of `v` by `angleRad` about the unit vector `axis` (right-handed).
Vec3 rotated(const Vec3 &v, const Vec3 &axis, double angleRad);

// The normal of the plane through three points of a circle, normalise((p2 − p1) × (p3 − p2)),
// turned toward the pole visible at `latitudeDeg` (positive z at latitudes >= 0). Nothing when
// two of the points (nearly) coincide.
std::optional<Vec3> axisThroughCentres(const Vec3 &p1, const Vec3 &p2, const Vec3 &p3, double latitudeDeg);

// Atmospheric refraction (degrees, apparent − true) for a true altitude, at 10 °C and 1010 hPa
// (Sæmundsson's formula; 0 at the zenith, about 0.48° at the horizon).
double refractionDeg(double trueAltitudeDeg);

// The visible celestial pole at the site: altitude |latitude| (raised by the refraction there
// when `compensateRefraction`), azimuth 0 north of the equator and on it, 180 south of it.
Horizontal celestialPole(double latitudeDeg, bool compensateRefraction);

struct PolarError
{
    double altDeg = 0; // axis altitude − pole altitude
    double azDeg = 0;  // azimuth difference × cos(pole altitude)
    bool correctionUp = false;
    bool correctionClockwise = false;
    Horizontal axis;
    Horizontal pole;
};

PolarError polarError(const Horizontal &axis, const Horizontal &pole);

// A measurement: the axis in the hour-angle frame (kept for recalculation) and its error.
struct PolarMeasurement
{
    Vec3 axis{0, 0, 1};
    PolarError error;
};

// The mount's axis from three frames taken around it (the same declination axis position, the
// hour angle moved between them) and its error. Nothing when the centres do not define a circle.
std::optional<PolarMeasurement> measurePolarError(const std::array<FrameCentre, 3> &centres, const Site &site,
                                                  bool compensateRefraction);

// After the user turned the whole mount with its altitude and azimuth adjusters (and nothing
// else moved): the rotation about the horizontal east-west axis and the vertical that best takes
// the old third centre, carried along by tracking to the new frame's time, to the new centre
// (least squares on both components), applied to the stored axis. Nothing when the centre is too
// close to the east or west point or the zenith for the two rotations to be told apart.
std::optional<PolarMeasurement> recalculatePolarError(const PolarMeasurement &previous, const FrameCentre &oldCentre,
                                                      const FrameCentre &newCentre, const Site &site,
                                                      bool compensateRefraction);

// The angle between two positions in the same frame, arcseconds.
double separationArcsec(const Equatorial &a, const Equatorial &b);

} // namespace velnor::solver

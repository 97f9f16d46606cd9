#pragma once

// The sky map's geometry as pure functions: the zenith projection, the transform from map units to
// the view's points, and the small rules of the view's actions and labels.
//
// Map units: one unit is one degree of zenith distance. The zenith is (0, 0), the horizon the circle
// of radius 90; azimuth 0 (north) lies at negative y and 90 (east) at positive x.

#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <vector>

namespace skygeometry {

// Radius 90 - alt, at (radius sin az, -radius cos az).
QPointF zenithProjection(double altDegrees, double azDegrees);

// Map units to the view's points (Qt's y-down widget): the map's origin at the view's centre, one
// unit = rawScale points, the axes multiplied by the flips (1 or -1), turned by -rotation. North
// lies below the centre without flips and above it with a vertical flip.
QTransform skyTransform(double width, double height, double rawScale, double flipH, double flipV,
                        double rotationDegrees);

// Points per map unit for a view `width` points wide.
inline double rawScaleForWidth(double width)
{
    return width / 210;
}

// Label level: names of magnitude up to this many are shown, by the view's width.
int labelLevel(double width);

// The rotation stored for a value (degrees): (value + 360) modulo 360, keeping the sign of the
// remainder for values below -360.
double normalisedRotation(double degrees);
// The rotation buttons: one step of 15 degrees (clockwise when `clockwise`), reversed when exactly
// one axis is flipped, truncated to a multiple of 15; then stored as by normalisedRotation.
double rotationStep(double rotationDegrees, bool clockwise, double flipH, double flipV);

// The closed polygon `ring` cut to `rect` (Sutherland-Hodgman, one side at a time) into `cut`, with
// `scratch` as working room: every point inside `rect` lies inside the cut polygon as often as inside
// `ring`, so either filled with either rule gives the same inside `rect`; the corners of `ring` inside
// `rect` are kept as they are.
void clipPolygon(const std::vector<QPointF> &ring, const QRectF &rect, std::vector<QPointF> &cut,
                 std::vector<QPointF> &scratch);

// Zoom values a view accepts: 9 up to below 13 (the view is 2^zoom points square).
bool zoomAccepted(double zoom);

// Geometric altitude and azimuth (degrees) of a place of date (hours, degrees) for the local
// apparent sidereal time `lstHours` at a site of `latitudeDegrees`: the bus library's conversion with
// the sidereal time computed once for many objects. Input that the library refuses (not finite, a
// declination or latitude beyond the pole) and results that are not finite give 0 for both.
void horizontalCoordinates(double lstHours, double raHours, double decDegrees, double latitudeDegrees,
                           double &altDegrees, double &azDegrees);

// Hour angle in hours [0, 24): local sidereal time minus a right ascension of date.
double hourAngleHours(double lstHours, double raOfDateHours);

// The object name of a name that joins several with ", ": its last part.
QString lastNamePart(const QString &name);

} // namespace skygeometry

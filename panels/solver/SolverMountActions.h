#pragma once

// Using a solution on the mount: sync, sync and centre, slew to the solved centre or to the star
// selected in the viewer, and the camera's field of view for the mount panel's sky map. With the
// agent service the solver agent syncs and centres through its related mount agent; with the web
// and local services the panel commands the related mount agent itself. Slews always go through
// the mount agent.

#include <QPointF>
#include <QString>

#include <optional>

class SolverController;

// --- the sky position of a selected star ----------------------------------------------------------

// An offset from the image centre in pixels turned into the sky's frame: u toward decreasing right
// ascension (west), v toward increasing declination (north).
struct SolverSkyOffset
{
    double u = 0;
    double v = 0;
};

struct SolverEquatorial
{
    double raHours = 0;
    double decDegrees = 0;
};

// Turns the offset (dx to the right, dy up, in pixels) by the solution's orientation (the picture's
// up direction, in degrees east of north) and parity ("positive", "negative"); none without a
// parity, which means there is no solution.
std::optional<SolverSkyOffset> rotateImageOffset(double dx, double dy, double orientationDegrees,
                                                 const QString &parity);

// The position at the tangent-plane offset (u, v) at distance `distance` (same units) from the
// centre (`centre`): RA in hours within [0, 24), Dec in degrees.
SolverEquatorial tangentOffsetToRADec(double u, double v, double distance, const SolverEquatorial &centre);

// The sky position of the star at `star` (image pixels, y up from the bottom edge, as the viewer
// selects stars) in an image of `width` × `height` pixels solved with centre `centre`, orientation,
// parity and scale (arcseconds per pixel). None when there is no solution (empty parity), the star
// is at the centre or the scale is not positive.
std::optional<SolverEquatorial> selectedStarPosition(QPointF star, double width, double height,
                                                     const SolverEquatorial &centre, double orientationDegrees,
                                                     const QString &parity, double scaleArcsecPerPixel);

// --- the actions (GUI thread) -----------------------------------------------------------------------

void syncMountWithSolution(SolverController &panel);
void syncAndCenterWithSolution(SolverController &panel);
void slewMountToSolution(SolverController &panel);
// The slew's second step: the target, the selected star's position or the solved centre, to
// `mountAgent`'s "MOUNT_EQUATORIAL_COORDINATES".
void sendSlewTarget(SolverController &panel, const QString &mountAgent);

#pragma once

// The mount panel's mirror of the selected agent's state: each reported property of the agent
// sets its controls (enabled states, button states, texts), the stored site ("latitude",
// "longitude", "elevation"), the mount's marker and the camera's field on the sky map; a deleted
// property disables what it offered; the periodic refresh shows the marker's apparent place.
//
// Texts: angles and times through setSexagesimal (hours for RA, hour angle and the limits, degrees
// for the others, "h:m:s"); plain numbers (elevation, field of view, rotator position) in C form
// with up to 10 significant digits. The hour angle is the apparent sidereal time minus the apparent
// right ascension of the marker, at a report as at the periodic refresh.
//
// GUI thread only.

#include <QString>

#include <memory>

class MountAgentController;
class Property;

// A rotator's step as the controls use it: the item's step, or 1 when it is 0 (or not a number).
double mountRotatorStep(double step);
// `value` taken to the nearest whole multiple of `step` (halves away from zero).
double mountQuantised(double value, double step);
// A number as a plain field shows it ("1234.5", "0.25", "-3").
QString mountPlainNumber(double value);
// The spoken log line at the end of the mount's motion: whose it is and which motion ended, then
// "Operation complete..." ("Mount Agent slew: Operation complete...", "Mount Agent park: ...");
// `motion` "park" or "homing", else a slew.
QString mountMotionEndLine(const QString &agentName, const QString &motion);

class MountUpdates
{
public:
    explicit MountUpdates(MountAgentController &panel);

    // Runs the mirror row of the property's name (the agent's property); false when the name has
    // no row.
    bool changed(const std::shared_ptr<Property> &property);
    // Disables what the deleted property offered; false when its name has no row.
    bool deleted(const std::shared_ptr<Property> &property);
    // The periodic position display: the apparent place of the marker, or "--" without one; the
    // marker is set on the map either way.
    void updateMountPosition();
    // The GPS display for a light of "GPS_STATUS": 0 "NO_FIX", 1 "2D_FIX", 2 "3D_FIX"; any other
    // value shows no GPS.
    void showGpsFix(int fix);

    // The site counts as changed when a coordinate moves by more than this many degrees.
    static constexpr double siteChangeDegrees = 1.0;

private:
    void slewRate(const std::shared_ptr<Property> &property);
    void equatorialCoordinates(const std::shared_ptr<Property> &property);
    void site(const std::shared_ptr<Property> &property);
    void limits(const std::shared_ptr<Property> &property);
    void fieldOfView(const std::shared_ptr<Property> &property);
    void gpsStatus(const std::shared_ptr<Property> &property);
    void rotatorPosition(const std::shared_ptr<Property> &property);
    void siteSource(const std::shared_ptr<Property> &property);
    void hostTimeTargets(const std::shared_ptr<Property> &property);
    // The hour angle of the marker's apparent right ascension, now, at the stored longitude.
    double markerHourAngle() const;

    MountAgentController &p;
};

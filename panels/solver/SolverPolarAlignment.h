#pragma once

// The solver agent's polar alignment, run from the panel with the agent service: the settings sent
// before each measurement, the start of a first or a further measurement, the hour-angle move the
// panel suggests from the related mount agent's position, and the agent's answer turned into one
// instruction line in the status field.

#include <QString>

#include <memory>

class Property;
class SolverController;

// The hour-angle move the panel suggests, in degrees, for a mount at `hourAngleHours`: the hour
// angle is wrapped into [0, 24) first; +20 in [0, 6) and [12, 18), else −20.
double suggestedPolarMoveDegrees(double hourAngleHours);

// One polar error as the instruction line writes it: below 1° (signed, so −2° counts as below) its
// magnitude in minutes of arc and "'", else the degrees and "°"; both taken to 2 decimals, halves
// away from zero, in the shortest decimal form with at least one fractional digit.
QString polarErrorText(double errorDegrees);

// "Move <alt> UP|DOWN to correct the altitude and <az> CW|CCW to correct the azimuth".
QString polarAlignmentInstruction(double altErrorDegrees, bool altCorrectionUp, double azErrorDegrees,
                                  bool azCorrectionClockwise);

// Saves the settings; with the agent service and a solver agent, sends "HA_MOVE", "EXPOSURE" and
// "COMPENSATE_REFRACTION" to "AGENT_PLATESOLVER_PA_SETTINGS" and, once they are handed to the bus
// library, starts the solve with `mode` ("CALCULATE_PA_ERROR", "RECALCULATE_PA_ERROR"); the action
// buttons are disabled meanwhile. GUI thread.
void sendPolarAlignmentSettings(SolverController &panel, const QString &mode);

// The related mount agent's "MOUNT_GEOGRAPHIC_COORDINATES" (the site's longitude) and
// "MOUNT_EQUATORIAL_COORDINATES" (the suggested move in the placeholder of the hour-angle field);
// other properties are left alone. GUI thread.
void polarAlignmentMountReported(SolverController &panel, const std::shared_ptr<Property> &property);

// The solver agent's "AGENT_PLATESOLVER_PA_STATE" while a measurement waits for it; other
// properties are left alone. GUI thread.
void polarAlignmentReported(SolverController &panel, const std::shared_ptr<Property> &property);

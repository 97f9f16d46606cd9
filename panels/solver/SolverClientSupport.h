#pragma once

// What the web and local solving service clients share: the hint fields read on the GUI thread,
// the number texts of the hints, the calibration of a reply, the result rounding, and the end of a
// solve through an abort.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

class SolverController;

// The hint fields as the user left them, read on the GUI thread.
struct SolverHintTexts
{
    QString ra, dec, radius, downsample, cpu, depth;
    // The parity pop-up's tag: 0 positive, 1 negative, 2 either.
    int parityTag = 2;
};
SolverHintTexts solverHintTexts(SolverController &panel);

// The centre hints: RA in degrees, Dec in degrees and the radius, present only when the RA and Dec
// texts are both there and the radius reads as more than 0.
struct SolverCentreHint
{
    double raDegrees = 0, decDegrees = 0, radius = 0;
};
std::optional<SolverCentreHint> solverCentreHint(const SolverHintTexts &hints);

// A number as the hints carry it: the shortest text that reads back the same, a whole number
// keeping ".0" ("180.0", "0.5", "1e-05").
QString roundTripNumberText(double value);
// A JSON text value with quote, backslash and control characters escaped (no quotes around it).
QString jsonEscaped(const QString &value);

// A service's calibration: "calibration" an object whose members are all numbers, with "ra",
// "dec", "orientation" and "pixscale" among them.
struct SolverCalibration
{
    double ra = 0, dec = 0, orientation = 0, pixscale = 0;
    std::optional<double> parity;
};
std::optional<SolverCalibration> solverCalibration(const QJsonObject &reply);
// Shows a calibration in the result fields (GUI thread): RA in hours and Dec as sexagesimal text,
// the orientation and the scale rounded to 4 decimals, the scale times `scale` when the solve
// converted the image.
void showSolverCalibration(SolverController &panel, const SolverCalibration &calibration, bool converted);

// A reply body as JSON: none when it is not JSON; else the document (object or array).
struct SolverJsonReply
{
    bool isObject = false;
    QJsonObject object;
};
std::optional<SolverJsonReply> parseSolverReply(const QByteArray &body);

// Each run of a client takes a number; a later solve's run makes the earlier one stale, so that a
// worker still winding down after an abort never reports into the next solve.
quint64 solverBeginRun();
bool solverRunIsCurrent(quint64 run);

// Ends the solve with "Aborted", unless it is over already (the solve limit ended it with its own
// reason, having set `aborted` itself) or a later solve took over.
void solverFailAborted(SolverController &panel, quint64 run);

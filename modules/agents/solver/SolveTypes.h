#pragma once

// What a solve is asked and what it answers: the request (frame bytes, hints, the index files or
// the ASTAP database folder) and the result (solved with its sky position, or failed with a
// reason). Plain values, copied between the caller's thread and the engine's worker.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velnor::solver {

// The hints of a solve, in the units of the agents' "AGENT_PLATESOLVER_HINTS". All are numbers as
// they come from the bus, so that checkHints() sees NaN and fractions before anything uses them;
// DEPTH, PARITY, DOWNSAMPLE and CPULIMIT must be whole numbers.
struct SolveHints
{
    double raHours = 0;          // centre hint, J2000 hours (used when radiusDeg > 0)
    double decDeg = 0;           // centre hint, J2000 degrees
    double scaleDegPerPixel = 0; // 0: unknown; else the search is limited to ±10 %
    double depth = 0;            // 0: the solver's default
    double parity = 0;           // +1 "pos", -1 "neg", 0 both (of the frame as its rows run, see below)
    double radiusDeg = 0;        // 0: blind
    double downsample = 0;       // 0 or 1: none (frames over 16 MP are halved)
    double cpuLimitSeconds = 0;  // 0: 60 s
};

// The allowed range of each hint; a value outside it (or not finite) refuses the request.
struct HintLimits
{
    static constexpr double kMaxScaleDegPerPixel = 10;
    static constexpr int kMaxDepth = 1000;
    static constexpr int kMaxDownsample = 16;
    static constexpr int kMaxCpuLimitSeconds = 3600;
    static constexpr int kDefaultCpuLimitSeconds = 60;
};

// Fewer stars than this in a frame (or a star list) are not worth a solve: no solver matches so few
// to a catalogue, it only spends its CPU limit trying. A frame under clouds shows a handful.
constexpr int kMinStarsToSolve = 8;

// Why the hints cannot be used ("RADIUS must be between 0 and 180"), or nothing when they can.
std::optional<QString> checkHints(const SolveHints &hints);
// The CPU limit that applies: the hint, or 60 s for 0.
int effectiveCpuLimit(const SolveHints &hints);

enum class SolverKind {
    SolveField, // astrometry.net's solve-field with the chosen index files
    Astap,      // astap_cli with a star database folder
};

// A star of an x/y list: pixel coordinates in the FITS convention (the centre of the first pixel
// of the first row is (1, 1); a detector that puts it at (0.5, 0.5) adds 0.5) and its brightness
// (any unit: only the order counts).
struct ListedStar
{
    double x = 0, y = 0, flux = 0;
};

struct SolveRequest
{
    QByteArray bytes;
    QString format; // the BLOB format with its dot: ".fits", ".fits.gz", ".xisf", ".jpg", …
    SolveHints hints;
    SolverKind kind = SolverKind::SolveField;
    QStringList indexFiles; // solve-field: exactly these index files are used
    QString astapDatabase;  // astap_cli: the folder of its star database
    // solve-field only: a star list of a frame of starsWidth x starsHeight pixels, solved instead
    // of the image (the bytes are then not read). Faster on large frames, whose star detection
    // takes solve-field most of its time.
    std::optional<std::vector<ListedStar>> stars;
    qint64 starsWidth = 0, starsHeight = 0;
    bool starsTopDown = false; // the list's y counts rows from the top of the picture
};

enum class SolveOutcome {
    Solved,
    Failed,   // not an image, bad hints, did not solve, the solver's own error
    TimedOut, // the wall-clock limit (twice the CPU limit + 15 s) ran out
    Aborted,  // abort() while it ran
    Replaced, // a newer request took its place; the caller usually says nothing about it
};

struct SolveResult
{
    SolveOutcome outcome = SolveOutcome::Failed;
    // Empty when solved: "Not an image: …", "Did not solve blind (CPU limit 60 s, 42 stars found).",
    // "Timed out", "Aborted".
    QString message;
    // The solution (when solved): the frame's centre (J2000), the position angle of the frame's up
    // direction east of north in the convention of astrometry.net's wcsinfo ("orientation"), the
    // scale and the parity (+1 what solve-field calls "pos", an unmirrored frame; -1 "neg").
    // "Up" is the picture's top: for a FITS frame in the FITS order (first row at the bottom) the
    // values are wcsinfo's for the `.wcs` file; for a top-down frame (ROWORDER = 'TOP-DOWN', the
    // converted formats, a star list marked so) they are those of the rows reversed, so that up is
    // the top as the image viewer shows it and an unmirrored camera frame has parity +1.
    double raHours = 0, decDeg = 0, angleDeg = 0, scaleDegPerPixel = 0;
    int parity = 0;
    int indexId = 0;       // the solving index's INDEXID, 0 when unknown (ASTAP)
    QString indexFile;     // the solving index file, as named in the solver's output
    QByteArray wcsFile;    // solve-field's `.wcs` file as it was written (empty for ASTAP)
    QStringList arguments; // the solver's argument list (program first), empty when none was started
    QString output;        // what the solver printed (stdout and stderr, capped)
    bool processStarted = false;
};

} // namespace velnor::solver

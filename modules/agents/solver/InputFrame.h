#pragma once

// A frame's bytes as the FITS file a solver reads. FITS (plain or gzip-compressed, inflated with
// a cap) is written as it is; every other format the image core decodes (XISF, bus RAW, camera
// raws, JPEG, TIFF, PNG) becomes a 16-bit FITS written with CFITSIO, colour as the mean of its
// samples (luminance). Everything is decoded first, so bytes that are not an image, a FITS file
// cut short, or a header whose size cannot be allocated, fail here, before any solver is started;
// the stars of the decoded frame are counted, so that a frame without enough of them (clouds, a
// closed cover) is given up before the solver spends its CPU limit on it.

#include <QByteArray>
#include <QString>

#include "modules/agents/solver/SolveTypes.h"

#include <optional>
#include <vector>

namespace velnor::solver {

struct PreparedFrame
{
    QString error; // "Not an image: <reason>"; empty on success
    qint64 width = 0, height = 0;
    bool converted = false; // written by us (not the FITS bytes as they came)
    // The first row is the top of the picture: every converted frame (the formats we convert all
    // store their top row first) and a FITS with ROWORDER = 'TOP-DOWN'. Other FITS frames follow
    // the FITS convention, first row at the bottom, which is how solve-field reads every FITS.
    bool topDown = false;
    // The stars found in the frame (see starCount in the .cpp), none when it cannot be searched.
    std::optional<int> stars;
    explicit operator bool() const { return error.isEmpty(); }
};

// The largest frame accepted after inflation (as the image core's cap).
constexpr qint64 kMaxFrameBytes = qint64(1) << 30;

// Writes the frame to `fitsPath` (a new file).
PreparedFrame writeSolverInput(const QByteArray &bytes, const QString &format, const QString &fitsPath);

// Writes a star list as solve-field's x/y list (a FITS table with the columns X, Y and FLUX,
// brightest first) to `path`; an error text, or empty.
QString writeStarList(const std::vector<ListedStar> &stars, const QString &path);

} // namespace velnor::solver

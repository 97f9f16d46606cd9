#pragma once

// The solution in the files the solvers leave: solve-field's `.wcs` header (read with CFITSIO)
// and astap_cli's `.ini` (KEY=VALUE lines). Both give the reference point and the CD matrix;
// with solve-field's --crpix-center the reference point is the frame's centre.
//
// From the CD matrix (degrees per pixel, FITS axes: x to the right along a row, y up the rows):
//   scale       = sqrt(|det CD|)
//   parity      = +1 when det CD < 0, which solve-field reports as "Field parity: pos" (the sky as
//                 seen: east to the left of north, as in an unmirrored camera frame); -1 when
//                 det CD >= 0 ("neg", a mirrored frame)
//   orientation = -atan2(s·CD2_1 − CD1_2, s·CD1_1 + CD2_2) with s = +1 when det CD >= 0, else -1:
//                 the angle astrometry.net's wcsinfo prints as "orientation" (degrees,
//                 in (−180, 180]).

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velnor::solver {

struct WcsSolution
{
    double raDeg = 0, decDeg = 0;
    double cd11 = 0, cd12 = 0, cd21 = 0, cd22 = 0;
    double crpix1 = 0, crpix2 = 0;
    double scaleDegPerPixel() const;
    int parity() const;
    double orientationDeg() const;
    // The same solution for the frame with its rows in the other order (row r becomes row
    // height + 1 − r): the second column of CD changes sign. A frame whose first row is its top
    // (ROWORDER = 'TOP-DOWN', as cameras on the bus write them) is solved by solve-field as if its
    // first row were the bottom, as FITS has it; this turns that solution into the frame's own.
    WcsSolution withRowsReversed(qint64 height) const;
};

struct WcsRead
{
    std::optional<WcsSolution> solution;
    QString error;
};

// The header of solve-field's `.wcs` file.
WcsRead readWcsFile(const QString &path);

// astap_cli's `.ini`: PLTSOLVD=T with CRVAL1/2 and CD1_1…CD2_2, else the text of ERROR (or of
// WARNING, or "not solved") in `error`.
WcsRead readAstapIni(const QString &path);

} // namespace velnor::solver

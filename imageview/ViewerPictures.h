#pragma once

// The small pictures of the image viewer's analysis views, drawn from the values passed in. Every
// picture is transparent where nothing is drawn, and its drawing coordinates have the origin at
// the bottom left with y up, as positions on the image have.

#include "image/Image.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Grid lines and other secondary strokes.
QColor secondaryLabelColor();

// 200 x 100: FWHM (blue), HFD (red) and peak (white) over the last frames, 2 points per frame.
// Scales: at least 5 for FWHM and HFD, 1000 for the peak; values of 0 or less leave a gap.
QImage metricsHistoryPicture(const std::vector<double> &fwhm, const std::vector<double> &hfd,
                             const std::vector<qint64> &peak);

// 400 x 100: the drift of a star from its oldest position, X blue and Y red, with one grid line
// per pixel of drift, and the least-squares slopes of x and y per frame (NaN for one point).
struct DriftGraph
{
    QImage picture;
    double slopeX = 0;
    double slopeY = 0;
    int gridLines = 0;
};
DriftGraph driftGraph(const std::vector<QPointF> &history);

// 180 x 180: the 9 x 9 display pixels around a star at 20 points each, a cross through the star,
// and either its profile (two cuts through the star's pixel, from 8-bit levels) or two circles
// whose diameters are the FWHM and the HFD.
struct StarDetail
{
    QPointF star; // image pixels, y up
    bool profile = false;
    std::optional<double> fwhm; // pixels
    std::optional<double> hfd;  // pixels
    // The 8-bit level of the pixel at column x, row y counted from the bottom; none outside.
    std::function<std::optional<qint64>(qint64 x, qint64 y)> level8;
};
QImage starDetailPicture(const QImage &display, const StarDetail &detail);

// The readout of the Bahtinov panel.
struct BahtinovReadout
{
    QString error = QStringLiteral("--");
    QString unit;         // "µm" or "px"; empty when no spikes were found (the unit keeps its text)
    QString cfz;          // empty: keep the text
    bool inFocus = false; // green when the error lies inside the critical focus zone
    bool found = false;
};
// aperture and focal length in one unit, pixel size in micrometres (binning included).
BahtinovReadout bahtinovReadout(const BahtinovResult &lines, double aperture, double focalLength,
                                double pixelSizeMicrons);

// 200 x 200: the rectangle of the display picture (image pixels, y up) scaled to fit, with the
// central spike in `colour` and the side spikes in blue.
QImage bahtinovPicture(const QImage &display, QRectF rect, const BahtinovResult &lines, const QColor &colour);

// v rounded to two decimals (halves away from zero) in the locale's style.
QString twoDecimals(double v);

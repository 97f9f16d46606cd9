#pragma once

#include "image/Image.h"

// Bahtinov mask analysis on the display picture: inside the rectangle (image pixels, y up,
// inset by 5 pixels) every straight segment from the left to the right edge and from the bottom
// to the top edge is scored by its mean brightness (the largest of R, G, B along it, the middle
// third left out); the best per start point are the candidates. The brightest is the central
// spike; the brightest at 15 to 30 degrees on either side are the side spikes.
// Rectangles not wider and higher than 50 or not below 500 pixels are refused with a message.
BahtinovResult findBahtinovLines(const QImage &display, double x, double y, double width, double height);

// The focus error of three found spikes.
struct BahtinovFocusError
{
    // Signed distance in pixels from the central spike to the crossing point of the side
    // spikes, positive when the crossing lies to the left of the central spike seen from its
    // first end point towards its second (records run left to right or bottom to top).
    double pixels = 0;
    // With aperture, focal length (one unit) and pixel size (micrometres, binning included):
    // the error and the critical focus zone in micrometres.
    std::optional<double> micrometres;
    std::optional<double> criticalFocusZone;
};

// None when a spike is missing, the side spikes are parallel or the central one has no length.
// The side spikes' angles are taken relative to the central one and wrapped into (-90, 90]
// degrees before their half difference, so spikes on either side of the 0/180 degree wrap
// measure the same.
std::optional<BahtinovFocusError> bahtinovFocusError(const BahtinovResult &lines, double aperture, double focalLength,
                                                     double pixelSizeMicrons);

#pragma once

// Star detection over a whole decoded frame, for autofocus and frame quality.
//
//   1. Background and noise from a coarse mesh: each cell's sigma-clipped median and
//      1.4826 x its median absolute deviation, the mesh smoothed by a 3 x 3 median (so a bright
//      star or a small nebula does not lift its cell), read between cell centres bilinearly.
//   2. Detection: pixels whose 3 x 3 mean stands detectionSigma x (noise / 3, the noise of
//      that mean) above the background, joined into 8-connected groups of at least minPixels.
//   3. Deblending: within a group, each peak that rises detectionSigma x noise above the saddle
//      joining it to a brighter one, with deblendContrast of the group's flux above that
//      saddle, is a star of its own; lesser bumps belong to the star they sit on.
//   4. Measurement through the bus library's star functions (velnor.h): the centroid
//      (velnor_selection_frame_digest, which also gives the peak SNR) and HFD and FWHM
//      (velnor_selection_psf).
//   5. Rejections, each with its reason: saturated (a sample reaches saturationLevel, or
//      flatTopPixels share the top value), near the edge, low SNR, not measurable (the library
//      found no star, or an HFD far wider than the detection: its aperture grew into the noise),
//      too narrow (a hot pixel, a cosmic ray), too large (not a star), and blended: a neighbour
//      with at least blendPeakShare of a star's peak closer than blendSeparation x (the sum of
//      their HFDs) spoils its measurement.
//
// Coordinates are those of the bus library: pixel (i, j) covers [i, i+1) x [j, j+1), rows from
// the top, so the centre of the top-left pixel is (0.5, 0.5). (The viewer's Image::frameDigest
// and psf count y up from the bottom instead.) Luminance is the sample for grey frames and the
// mean of R, G and B for colour ones; saturation looks at each sample.
//
// Each step is a function of its own in StarDetection.h (background, thresholding, labelling,
// deblending, lone pixels, measurement, blending), which findStars runs in turn.
//
// Work: a few passes over the frame in chunks on the image pool (image/Parallel.h); the caller
// waits. Detections beyond maxStars (the faintest) are counted, not measured, so a frame full of
// noise or nebula cannot take unbounded time.

#include <QString>

#include <velnor.h>

#include <cstdint>
#include <optional>
#include <vector>

class BitmapImageRep;
class Image;

namespace velnor::agents {

struct StarFieldParameters
{
    int meshCellPixels = 64;        // side of a background mesh cell
    double detectionSigma = 5;      // detection level, in noise units of the 3 x 3 mean
    int minPixels = 4;              // connected pixels a detection needs
    int maxBlobPixels = 40000;      // a larger detection is not a star (a galaxy, a trail)
    double deblendContrast = 0.005; // share of a detection's flux that makes a part a star
    double minSnr = 10;             // peak above the background, in noise units
    double minHfdPixels = 1.0;      // narrower is a hot pixel or a cosmic-ray hit
    double edgeMarginPixels = 4;    // the centre must be this plus the HFD from every edge
    double saturationLevel = 0;     // 0: the largest value of the sample type (255, 65535)
    int flatTopPixels = 3;          // this many samples at a star's top value mean clipped; 0: off
    double blendSeparation = 1.5;   // in HFDs: closer neighbours blend
    double blendPeakShare = 0.05;   // fainter neighbours do not disturb a star
    int maxStars = 500;             // the brightest detections measured
};

enum class StarRejection {
    None,
    Saturated,
    NearEdge,
    TooNarrow,
    LowSnr,
    TooLarge,
    NotMeasured,
    Blended,
};

struct DetectedStar
{
    double x = 0, y = 0;      // centroid (the brightest pixel's centre when not measured)
    double hfd = 0, fwhm = 0; // pixels; 0 when not measured
    double peak = 0;          // brightest luminance above the background
    double snr = 0;           // peak over the noise around the star
    double background = 0, noise = 0;
    double edgeDistance = 0; // from the centroid to the nearest edge, pixels
    bool saturated = false;
    StarRejection rejection = StarRejection::None;
    QString reason; // empty when accepted: "saturated", "near the edge (2.5 px)", ...
};

struct StarField
{
    std::vector<DetectedStar> stars;    // accepted, best (highest SNR) first
    std::vector<DetectedStar> rejected; // with their reasons, brightest first
    double background = 0, noise = 0;   // medians over the mesh
    int unmeasured = 0;                 // detections beyond maxStars
    QString error;                      // set when the frame could not be searched at all
};

// A decoded frame's samples in the layout the bus library's star functions take (type, data,
// width, height: rows from the top, no padding), and its luminance row by row. It points into the
// bitmap, which must outlive it.
struct RawFrameView
{
    const uint8_t *data = nullptr;
    int width = 0, height = 0;
    int64_t bytesPerRow = 0;
    int bytesPerSample = 1;
    int samplesPerPixel = 1;
    int firstColour = 0; // index of the first colour sample (after a leading alpha)
    int colours = 1;
    velnor_raw_type type = VELNOR_RAW_MONO16;
    double topValue = 65535; // the largest sample value

    // Pixels [x0, x0 + count) of row y: their luminance and, when `top` is given, their largest
    // sample.
    void load(int y, int x0, int count, float *luminance, float *top = nullptr) const;
};

// The raw layout of a frame; none, with `error` set, for a frame without pixels, of a layout the
// library does not read, or smaller than 3 x 3.
std::optional<RawFrameView> rawFrameOf(const Image &image, QString &error);
std::optional<RawFrameView> rawFrameOf(const BitmapImageRep &bitmap, QString &error);

StarField findStars(const Image &image, const StarFieldParameters &parameters = {});
StarField findStars(const BitmapImageRep &bitmap, const StarFieldParameters &parameters = {});

// The median HFD of the first `count` accepted stars (the best ones: none of them saturated);
// none when there is no star.
std::optional<double> medianHfd(const StarField &field, int count = 20);

// The star near (x, y): the brightest pixel within `searchRadius` pixels (a square), its
// centroid (velnor_selection_frame_digest) and its HFD and FWHM (velnor_selection_psf, whose
// aperture starts at `apertureRadius` and grows to take in a wide star whole). For a star chosen
// by hand and followed from frame to frame, where the whole-frame search's rejections (blended,
// too large) would lose it. `reason` is set, and hfd is 0, when no star is measured there.
DetectedStar measureStarNear(const Image &image, double x, double y, int searchRadius, int apertureRadius);
DetectedStar measureStarNear(const BitmapImageRep &bitmap, double x, double y, int searchRadius, int apertureRadius);

// RMS contrast of the frame's luminance: its standard deviation over its mean, 0 for a frame
// without pixels or with a mean of 0. A sharper image concentrates the same light into fewer
// pixels, so focus maximises it.
double rmsContrast(const Image &image);
double rmsContrast(const BitmapImageRep &bitmap);

QString rejectionText(StarRejection rejection);

} // namespace velnor::agents

#pragma once

// Makes the pixels of one simulated exposure.
//
// The expected signal of every pixel is built from the physics of an amateur imaging train:
// stars of the sky model through the telescope's aperture, spread by a Gaussian point-spread
// function whose width adds seeing, the optics' own blur and the blur circle of defocus in
// quadrature; the sky background; vignetting; dark current that halves every 6.5 °C of sensor
// cooling, and hot pixels. Photon (shot) noise, read noise, gain, offset and saturation then make
// the 16-bit samples. Star light is integrated exactly over each pixel (erf), so positions are
// unbiased: pixel (i, j) covers [i, i + 1) × [j, j + 1) with rows counted from the top, and its
// centre is at (i + 0.5, j + 0.5).
//
// render() is a pure function of its request: every row draws its noise from a generator seeded
// by the request's seed and the row, so a frame does not depend on the number of cores.

#include "modules/drivers/simulation/SkyModel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace velnor::sim {

class WorkerPool;

enum class FrameType { Light, Bias, Dark, Flat, DarkFlat };

// Colour filter array of a one-shot colour sensor; None for a monochrome sensor.
enum class Cfa { None, RGGB };

// Colour channels of a colour filter array cell.
enum Channel { Red = 0, Green = 1, Blue = 2 };

struct SensorModel
{
    int width = 0;
    int height = 0;
    double pixelSizeUm = 3.76;
    double fullWellElectrons = 50000;
    double electronsPerAduAtZeroGain = 0.8; // in 16-bit units
    double readNoiseAtZeroGain = 3.5;       // electrons
    double readNoiseFloor = 1.2;            // electrons, at high gain
    double darkCurrentAt25C = 0.5;          // electrons per second and pixel
    double hotPixelFraction = 2e-4;
    double quantumEfficiency = 0.8;
    double biasPerOffset = 10; // ADU of bias per unit of the camera's offset
    Cfa cfa = Cfa::None;
    uint64_t serial = 1; // where the hot pixels are

    // Gain is in units of 0.1 dB, as astronomy cameras count it.
    double electronsPerAdu(double gain) const;
    double readNoiseElectrons(double gain) const;
    double darkCurrent(double sensorTemperatureC) const;
    // The colour of the filter over unbinned sensor pixel (x, y).
    Channel channelAt(int x, int y) const;
};

struct RenderRequest
{
    SensorModel sensor;
    // The frame, in unbinned sensor pixels, and the binning.
    int left = 0, top = 0, width = 0, height = 0;
    int binX = 1, binY = 1;

    FrameType type = FrameType::Light;
    double exposureSeconds = 1;
    double gain = 0;
    double offset = 0;
    double sensorTemperatureC = 20;

    // Where the telescope points (of date, degrees) and how far the mount has strayed from it
    // (arcseconds on the sky, towards east and north).
    double raDeg = 0, decDeg = 0;
    double offsetEastArcsec = 0, offsetNorthArcsec = 0;
    double cameraAngleDeg = 0; // north rotated this far counter-clockwise from up
    // Where the telescope pointed when the exposure began (of date, degrees), when it moved during
    // the exposure (a slew, or a mount standing still while the sky turns): each star is drawn
    // along its straight path from there to raDeg/decDeg, its light spread evenly along it. The
    // mount's error offsets above apply to both ends.
    bool trail = false;
    double trailStartRaDeg = 0, trailStartDecDeg = 0;
    bool mirror = false; // the optics flip the sky left-right about the sensor's centre

    double apertureCm = 8;
    double focalLengthCm = 50;
    double seeingFwhmArcsec = 2.5; // seeing and the optics' own blur at best focus
    double defocusUm = 0;          // distance of the sensor from the focal plane
    double vignetting = 0.25;      // loss of light in the corners of the sensor

    double skyMagnitudePerArcsec2 = 20.5;
    double filterTransmission = 1.0;        // of the filter in the light path
    double cloudTransmission = 1.0;         // of the stars' light through clouds: 0 hides them
    double flatElectronsPerSecond = 8000.0; // a flat panel's light per pixel, unfiltered

    const StarSource *stars = nullptr; // lights without stars when none
    uint64_t seed = 1;
    // Set by the owner to end a render early, between rows (the camera stops: a frame of a badly
    // defocused sky takes minutes on a slow machine). The frame is then incomplete and not used.
    const std::atomic<bool> *cancel = nullptr;

    double pixelScaleArcsec() const; // unbinned
    double fwhmPixels() const;       // unbinned
};

// A star as it lands on the frame: binned frame pixels, and its electrons per channel (for a
// monochrome sensor all three hold the total). A trailed star (RenderRequest::trail) ends at
// (x, y) and began at (x + trailDx, y + trailDy).
struct PlacedStar
{
    double x = 0, y = 0;
    double trailDx = 0, trailDy = 0;
    double sigmaX = 1, sigmaY = 1;
    std::array<double, 3> electrons{};
};

struct Frame
{
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels; // rows from the top
};

// The magnitude at which a star's light, gathered within twice the FWHM, equals the noise of the
// sky, the dark current and the read-out over the same pixels: fainter stars are lost in the
// noise of this exposure through this aperture, and a star source need not give them.
double faintestUsefulMagnitude(const RenderRequest &request);

// Stars of the request that fall on the frame or near enough to shed light on it.
std::vector<PlacedStar> placeStars(const RenderRequest &request);

Frame render(const RenderRequest &request, WorkerPool &pool);

} // namespace velnor::sim

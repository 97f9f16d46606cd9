#pragma once

// Frames of the simulators' sky for the solver tests: the stars of a cone exported by
// velnor-sky-export (the same table the test index was built from), projected gnomonically with a
// chosen CD matrix around a chosen centre, drawn as Gaussian stars on a noisy background, and
// encoded by the simulated cameras' frame writers. The CD matrix is the truth a solution is
// compared with.

#include "modules/drivers/simulation/FrameRenderer.h"

#include <fitsio.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace velnor::solver::test {

struct SkyStar
{
    double raDeg = 0, decDeg = 0, mag = 0;
};

inline std::vector<SkyStar> readCone(const std::string &path)
{
    std::vector<SkyStar> stars;
    fitsfile *file = nullptr;
    int status = 0;
    if (fits_open_table(&file, path.c_str(), READONLY, &status))
        return stars;
    long rows = 0;
    int ra = 0, dec = 0, mag = 0;
    fits_get_num_rows(file, &rows, &status);
    fits_get_colnum(file, CASEINSEN, const_cast<char *>("RA"), &ra, &status);
    fits_get_colnum(file, CASEINSEN, const_cast<char *>("DEC"), &dec, &status);
    fits_get_colnum(file, CASEINSEN, const_cast<char *>("MAG"), &mag, &status);
    std::vector<double> r(static_cast<size_t>(rows)), d(static_cast<size_t>(rows)), m(static_cast<size_t>(rows));
    fits_read_col(file, TDOUBLE, ra, 1, 1, rows, nullptr, r.data(), nullptr, &status);
    fits_read_col(file, TDOUBLE, dec, 1, 1, rows, nullptr, d.data(), nullptr, &status);
    fits_read_col(file, TDOUBLE, mag, 1, 1, rows, nullptr, m.data(), nullptr, &status);
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status)
        return {};
    for (long i = 0; i < rows; ++i)
        stars.push_back(SkyStar{r[size_t(i)], d[size_t(i)], m[size_t(i)]});
    return stars;
}

// Where the frame looks and how: the centre (the reference pixel is the frame's centre, FITS
// pixel ((w + 1) / 2, (h + 1) / 2)) and the CD matrix (degrees per pixel; x along a row, y down
// the rows from the top, which is FITS's row order of these frames).
struct SkyView
{
    double raDeg = 0, decDeg = 0;
    double cd11 = 0, cd12 = 0, cd21 = 0, cd22 = 0;
    int width = 1280, height = 960;
};

// The CD matrix of a frame whose up direction (+y) lies `angleDeg` east of north, with east to
// the left of north for an unmirrored frame (as the sky is seen), and to the right when mirrored.
inline SkyView viewAt(double raDeg, double decDeg, double scaleDegPerPixel, double angleDeg, bool mirrored)
{
    SkyView view;
    view.raDeg = raDeg;
    view.decDeg = decDeg;
    const double a = angleDeg * std::numbers::pi / 180.0;
    // Pixel +y points north rotated east by a: (xi, eta) = (sin a, cos a); +x is that turned a
    // quarter toward west, or toward east when mirrored.
    const double sx = mirrored ? 1.0 : -1.0;
    view.cd11 = scaleDegPerPixel * sx * std::cos(a);
    view.cd21 = scaleDegPerPixel * -sx * std::sin(a);
    view.cd12 = scaleDegPerPixel * std::sin(a);
    view.cd22 = scaleDegPerPixel * std::cos(a);
    return view;
}

// The view of a frame stored top row first (JPEG, XISF, a FITS with ROWORDER = 'TOP-DOWN'): the
// sky `shown` gives as the picture is shown, in the stored order that drawSky draws.
inline SkyView storedTopDown(SkyView shown)
{
    shown.cd12 = -shown.cd12;
    shown.cd22 = -shown.cd22;
    return shown;
}

// A deterministic frame: background 1000, Gaussian noise of 12, stars of FWHM 2.8 px.
inline velnor::sim::Frame drawSky(const std::vector<SkyStar> &stars, const SkyView &view, uint32_t seed = 7)
{
    velnor::sim::Frame frame;
    frame.width = view.width;
    frame.height = view.height;
    std::vector<double> light(size_t(view.width) * size_t(view.height), 1000.0);
    const double deg = std::numbers::pi / 180.0;
    const double ra0 = view.raDeg * deg, dec0 = view.decDeg * deg;
    const double det = view.cd11 * view.cd22 - view.cd12 * view.cd21;
    const double cx = (view.width + 1) / 2.0, cy = (view.height + 1) / 2.0;
    const double sigma = 2.8 / 2.3548;
    for (const SkyStar &star : stars) {
        const double ra = star.raDeg * deg, dec = star.decDeg * deg;
        const double cosc = std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(ra - ra0);
        if (cosc <= 0.5)
            continue;
        const double xi = std::cos(dec) * std::sin(ra - ra0) / cosc / deg;
        const double eta =
                (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(ra - ra0)) / cosc / deg;
        const double dx = (view.cd22 * xi - view.cd12 * eta) / det;
        const double dy = (-view.cd21 * xi + view.cd11 * eta) / det;
        const double x = cx + dx - 1.0, y = cy + dy - 1.0; // 0-based pixel centres
        if (x < -10 || y < -10 || x > view.width + 10 || y > view.height + 10)
            continue;
        const double flux = 40000.0 * std::pow(10.0, -0.4 * (star.mag - 9.0));
        const double peak = flux / (2 * std::numbers::pi * sigma * sigma);
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        for (int j = y0 - 6; j <= y0 + 6; ++j)
            for (int i = x0 - 6; i <= x0 + 6; ++i) {
                if (i < 0 || j < 0 || i >= view.width || j >= view.height)
                    continue;
                const double r2 = (i - x) * (i - x) + (j - y) * (j - y);
                light[size_t(j) * size_t(view.width) + size_t(i)] += peak * std::exp(-r2 / (2 * sigma * sigma));
            }
    }
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (double((state >> 11) & ((1ull << 53) - 1)) + 0.5) / double(1ull << 53);
    };
    frame.pixels.resize(light.size());
    for (size_t k = 0; k < light.size(); ++k) {
        const double noise = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * std::numbers::pi * uniform()) * 12.0;
        frame.pixels[k] = uint16_t(std::clamp(light[k] + noise, 0.0, 65535.0));
    }
    return frame;
}

} // namespace velnor::solver::test

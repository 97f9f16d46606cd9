// Star selection for the image viewer and the agents: the centroid of the star near a point and
// its width. Coordinates: pixel (i, j) covers [i, i+1) x [j, j+1), rows from the top, so its
// centre is (i + 0.5, j + 0.5).
//
// Luminance of a pixel: the sample for grey data, (R + G + B) / 3 for colour, alpha skipped.
// Background and noise come from a square ring around the star: the median, and 1.4826 times
// the median absolute deviation (at least 0.5, so a noiseless frame still has a threshold).
#include "velnor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int maxRadius = 256; // a larger search radius is clamped (bounded work per call)

struct Frame
{
    velnor_raw_type type;
    const unsigned char *data;
    int width, height;

    double at(int x, int y) const
    {
        const long long i = (long long)y * width + x;
        auto u16 = [&](long long k) {
            uint16_t v;
            std::memcpy(&v, data + 2 * k, sizeof v);
            return double(v);
        };
        switch (type) {
        case VELNOR_RAW_MONO8: return data[i];
        case VELNOR_RAW_MONO16: return u16(i);
        case VELNOR_RAW_RGB24: return (double(data[3 * i]) + data[3 * i + 1] + data[3 * i + 2]) / 3.0;
        case VELNOR_RAW_RGBA32: return (double(data[4 * i]) + data[4 * i + 1] + data[4 * i + 2]) / 3.0;
        case VELNOR_RAW_ARGB32: return (double(data[4 * i + 1]) + data[4 * i + 2] + data[4 * i + 3]) / 3.0;
        case VELNOR_RAW_RGB48: return (u16(3 * i) + u16(3 * i + 1) + u16(3 * i + 2)) / 3.0;
        }
        return 0;
    }
};

bool knownType(velnor_raw_type t)
{
    switch (t) {
    case VELNOR_RAW_MONO8:
    case VELNOR_RAW_MONO16:
    case VELNOR_RAW_RGB24:
    case VELNOR_RAW_RGBA32:
    case VELNOR_RAW_ARGB32:
    case VELNOR_RAW_RGB48: return true;
    }
    return false;
}

bool validArguments(velnor_raw_type type, const void *data, double x, double y, int radius, int width, int height)
{
    return data && knownType(type) && width >= 3 && height >= 3 && radius >= 1 && std::isfinite(x) &&
           std::isfinite(y) && x >= 0 && x < width && y >= 0 && y < height;
}

struct Background
{
    double level = 0;
    double sigma = 0.5;
    bool valid = false;
};

double median(std::vector<double> &v)
{
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) {
        const double lower = *std::max_element(v.begin(), v.begin() + mid);
        m = (m + lower) / 2;
    }
    return m;
}

// Pixels at Chebyshev distance inner..outer from (cx, cy), clipped to the frame.
Background ringBackground(const Frame &f, int cx, int cy, int inner, int outer)
{
    std::vector<double> values;
    for (int y = std::max(0, cy - outer); y <= std::min(f.height - 1, cy + outer); ++y)
        for (int x = std::max(0, cx - outer); x <= std::min(f.width - 1, cx + outer); ++x)
            if (std::max(std::abs(x - cx), std::abs(y - cy)) >= inner)
                values.push_back(f.at(x, y));
    Background b;
    if (values.size() < 8)
        return b;
    b.level = median(values);
    for (double &v : values)
        v = std::abs(v - b.level);
    b.sigma = std::max(1.4826 * median(values), 0.5);
    b.valid = true;
    return b;
}

} // namespace

extern "C" VELNOR_EXPORT int velnor_selection_frame_digest(velnor_raw_type type, const void *data, double *x, double *y,
                                                           int radius, int width, int height,
                                                           velnor_frame_digest *digest)
{
    if (!x || !y || !validArguments(type, data, *x, *y, radius, width, height))
        return -1;
    radius = std::min(radius, maxRadius);
    const Frame f{type, static_cast<const unsigned char *>(data), width, height};

    // The brightest pixel in the square around the point (first in row order on ties).
    const int x0 = int(std::floor(*x)), y0 = int(std::floor(*y));
    int px = x0, py = y0;
    double peak = -1;
    for (int j = std::max(0, y0 - radius); j <= std::min(height - 1, y0 + radius); ++j)
        for (int i = std::max(0, x0 - radius); i <= std::min(width - 1, x0 + radius); ++i)
            if (const double v = f.at(i, j); v > peak) {
                peak = v;
                px = i;
                py = j;
            }
    const Background b = ringBackground(f, px, py, radius + 1, radius + 4);
    if (!b.valid || peak - b.level < 5 * b.sigma)
        return 1;

    // Thresholded centroid, re-centred until it moves less than 0.01 pixel.
    double cx = px + 0.5, cy = py + 0.5, flux = 0;
    const double threshold = b.level + 3 * b.sigma;
    for (int iteration = 0; iteration < 10; ++iteration) {
        const int ix = int(std::floor(cx)), iy = int(std::floor(cy));
        double sw = 0, sx = 0, sy = 0;
        for (int j = std::max(0, iy - radius); j <= std::min(height - 1, iy + radius); ++j)
            for (int i = std::max(0, ix - radius); i <= std::min(width - 1, ix + radius); ++i) {
                const double w = std::max(0.0, f.at(i, j) - threshold);
                sw += w;
                sx += w * (i + 0.5);
                sy += w * (j + 0.5);
            }
        if (sw <= 0)
            return 2;
        const double nx = sx / sw, ny = sy / sw;
        const double shift = std::hypot(nx - cx, ny - cy);
        cx = nx;
        cy = ny;
        flux = sw;
        if (shift < 0.01)
            break;
    }
    if (digest) {
        digest->algorithm = 1;
        digest->centroid_x = cx;
        digest->centroid_y = cy;
        digest->snr = (peak - b.level) / b.sigma;
        digest->flux = flux;
        digest->width = width;
        digest->height = height;
    }
    *x = cx;
    *y = cy;
    return 0;
}

// Width of the star at (x, y). The aperture starts at `radius` and grows, up to 8 x radius,
// until its outer one-pixel annulus holds less than 1 % of the flux, or no more light above the
// background than its noise explains, so defocused stars are measured whole and faint ones
// no further than their edge. Background from the ring 2..6 pixels outside the aperture.
//   HFD: the diameter holding half the flux, interpolated along the cumulative flux of the
//        pixels sorted by their distance from the centroid.
//   FWHM: a Gaussian fitted to ln(flux) against the squared distance (weighted by flux squared)
//        over the pixels 3 sigma above the background: 2 sqrt(2 ln 2) sigma; 0 when fewer than
//        5 pixels qualify or the profile does not fall.
//   peak: the brightest pixel above the background.
extern "C" VELNOR_EXPORT int velnor_selection_psf(velnor_raw_type type, const void *data, double x, double y,
                                                  int radius, int width, int height, double *fwhm, double *hfd,
                                                  double *peak)
{
    if (!validArguments(type, data, x, y, radius, width, height))
        return -1;
    radius = std::min(radius, maxRadius);
    const Frame f{type, static_cast<const unsigned char *>(data), width, height};
    const int ix = int(std::floor(x)), iy = int(std::floor(y));

    struct Sample
    {
        double d, w;
    };
    std::vector<Sample> samples;
    Background b;
    double cx = x, cy = y;
    double total = 0, brightest = 0;
    for (int R = radius; R <= 8 * radius; ++R) {
        b = ringBackground(f, ix, iy, R + 2, R + 6);
        if (!b.valid)
            return 3;
        // Centroid inside the aperture, three passes.
        cx = x;
        cy = y;
        for (int pass = 0; pass < 3; ++pass) {
            double sw = 0, sx = 0, sy = 0;
            for (int j = std::max(0, iy - R); j <= std::min(height - 1, iy + R); ++j)
                for (int i = std::max(0, ix - R); i <= std::min(width - 1, ix + R); ++i) {
                    const double dx = i + 0.5 - cx, dy = j + 0.5 - cy;
                    if (dx * dx + dy * dy > double(R) * R)
                        continue;
                    const double w = std::max(0.0, f.at(i, j) - b.level);
                    sw += w;
                    sx += w * (i + 0.5);
                    sy += w * (j + 0.5);
                }
            if (sw <= 0)
                return 2;
            cx = sx / sw;
            cy = sy / sw;
        }
        samples.clear();
        total = 0;
        brightest = 0;
        double outer = 0, outerExcess = 0;
        int outerPixels = 0;
        for (int j = std::max(0, iy - R - 1); j <= std::min(height - 1, iy + R + 1); ++j)
            for (int i = std::max(0, ix - R - 1); i <= std::min(width - 1, ix + R + 1); ++i) {
                const double d = std::hypot(i + 0.5 - cx, j + 0.5 - cy);
                if (d > R)
                    continue;
                const double w = std::max(0.0, f.at(i, j) - b.level);
                samples.push_back({d, w});
                total += w;
                brightest = std::max(brightest, w);
                if (d > R - 1) {
                    outer += w;
                    outerExcess += f.at(i, j) - b.level;
                    ++outerPixels;
                }
            }
        if (total <= 0)
            return 2;
        // The edge holds under 1 % of the light, or no more than the noise of its pixels
        // could (twice its standard deviation): a faint star's edge is reached too.
        if (outer < 0.01 * total || outerExcess < 2 * b.sigma * std::sqrt(double(outerPixels)))
            break;
    }
    if (brightest / b.sigma < 3)
        return 4;

    std::sort(samples.begin(), samples.end(), [](const Sample &a, const Sample &c) { return a.d < c.d; });
    double cumulative = 0, previousD = 0, halfRadius = 0;
    for (const Sample &s : samples) {
        if (s.w > 0 && cumulative + s.w >= total / 2) {
            halfRadius = previousD + (s.d - previousD) * (total / 2 - cumulative) / s.w;
            break;
        }
        cumulative += s.w;
        previousD = s.d;
    }

    // Weighted least squares of ln w = a + k d^2, weights w^2.
    double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
    int used = 0;
    for (const Sample &s : samples) {
        if (s.w <= 3 * b.sigma)
            continue;
        const double weight = s.w * s.w;
        const double u = s.d * s.d;
        const double v = std::log(s.w);
        s0 += weight;
        s1 += weight * u;
        s2 += weight * u * u;
        t0 += weight * v;
        t1 += weight * u * v;
        ++used;
    }
    double fullWidth = 0;
    const double determinant = s0 * s2 - s1 * s1;
    if (used >= 5 && determinant > 0) {
        const double slope = (s0 * t1 - s1 * t0) / determinant;
        if (slope < 0)
            fullWidth = 2.0 * std::sqrt(2.0 * std::log(2.0)) * std::sqrt(-1.0 / (2.0 * slope));
    }
    if (fwhm)
        *fwhm = fullWidth;
    if (hfd)
        *hfd = 2 * halfRadius;
    if (peak)
        *peak = brightest;
    return 0;
}

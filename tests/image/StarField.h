#pragma once

// Synthetic star fields for the viewer's tests: Gaussian stars at known positions on a flat,
// slightly noisy sky, as 16-bit samples with rows from the top.

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace starfield {

struct Star
{
    double x, y;        // image pixels, y counted up from the bottom edge
    double sigma = 1.5; // FWHM = 2.3548 sigma, and so is the HFD of a Gaussian
    double peak = 20000;
};

inline std::vector<uint16_t> samples(int width, int height, const std::vector<Star> &stars, double sky = 1000,
                                     unsigned seed = 3)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 3);
    std::vector<uint16_t> out;
    out.reserve(size_t(width) * size_t(height));
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            double v = sky + noise(rng);
            const double cy = height - row - 0.5; // the pixel's centre, y up
            for (const Star &s : stars) {
                const double dx = x + 0.5 - s.x, dy = cy - s.y;
                if (std::abs(dx) < 12 * s.sigma && std::abs(dy) < 12 * s.sigma)
                    v += s.peak * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
            }
            out.push_back(uint16_t(std::clamp(std::lround(v), 0L, 65535L)));
        }
    return out;
}

// A scattered field of `count` stars of various brightness, seeded.
inline std::vector<Star> scattered(int width, int height, int count, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(8, width - 8), y(8, height - 8), sigma(1.0, 2.5), peak(2000, 40000);
    std::vector<Star> stars;
    for (int i = 0; i < count; ++i)
        stars.push_back({x(rng), y(rng), sigma(rng), peak(rng)});
    return stars;
}

} // namespace starfield

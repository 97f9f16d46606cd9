#pragma once

// A small star measurement for the tests: background from an annulus and the flux-weighted
// centroid over a circular aperture. Pixel (i, j) has its centre at (i + 0.5, j + 0.5), rows from
// the top. (Widths are measured with the bus library's velnor_selection_psf.)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace simtest {

struct StarMeasure
{
    double x = 0, y = 0; // centroid
    double flux = 0;     // above the background, ADU
    double background = 0;
};

inline StarMeasure measureStar(const std::vector<uint16_t> &pixels, int width, int height, double cx, double cy,
                               double radius)
{
    StarMeasure m;
    std::vector<double> ring;
    for (int y = std::max(0, int(cy - radius - 6)); y < std::min(height, int(cy + radius + 7)); ++y)
        for (int x = std::max(0, int(cx - radius - 6)); x < std::min(width, int(cx + radius + 7)); ++x) {
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            if (d > radius + 1 && d <= radius + 6)
                ring.push_back(pixels[size_t(y) * width + x]);
        }
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    m.background = ring.empty() ? 0 : ring[ring.size() / 2];

    double sx = 0, sy = 0, total = 0;
    for (int y = std::max(0, int(cy - radius)); y < std::min(height, int(cy + radius + 1)); ++y)
        for (int x = std::max(0, int(cx - radius)); x < std::min(width, int(cx + radius + 1)); ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > radius)
                continue;
            const double value = pixels[size_t(y) * width + x] - m.background;
            sx += value * (x + 0.5);
            sy += value * (y + 0.5);
            total += value;
        }
    m.flux = total;
    m.x = sx / total;
    m.y = sy / total;
    return m;
}

} // namespace simtest

// Star selection: centroid and PSF on synthetic Gaussian stars, in every raw sample layout.
#include <velnor.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr double fwhmOfSigma = 2.3548200450309493; // 2 sqrt(2 ln 2)

// Levels of a frame: a Gaussian star (sigma, peak) at (cx, cy) in top-origin coordinates with
// pixel centres at i + 0.5, on a background with seeded noise; clipped at `clip`.
std::vector<double> starLevels(int w, int h, double cx, double cy, double sigma, double peak, double noise = 2,
                               double clip = 60000)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> n(0, noise);
    std::vector<double> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            v.push_back(std::min(clip, 200 + n(rng) + peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma))));
        }
    return v;
}

// The same levels in a raw layout (8-bit layouts get the levels divided by 256).
std::vector<unsigned char> layout(velnor_raw_type type, const std::vector<double> &levels)
{
    std::vector<unsigned char> out;
    auto put16 = [&](double v) {
        const uint16_t s = uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
        out.push_back(uint8_t(s & 0xff));
        out.push_back(uint8_t(s >> 8));
    };
    auto put8 = [&](double v) {
        out.push_back(uint8_t(std::lround(std::clamp(v / 256, 0.0, 255.0))));
    };
    for (double v : levels) {
        switch (type) {
        case VELNOR_RAW_MONO8: put8(v); break;
        case VELNOR_RAW_MONO16: put16(v); break;
        case VELNOR_RAW_RGB24: put8(v), put8(v), put8(v); break;
        case VELNOR_RAW_RGBA32: put8(v), put8(v), put8(v), out.push_back(255); break;
        case VELNOR_RAW_ARGB32: out.push_back(255), put8(v), put8(v), put8(v); break;
        case VELNOR_RAW_RGB48: put16(v), put16(v), put16(v); break;
        }
    }
    return out;
}

struct Layout
{
    velnor_raw_type type;
    const char *name;
};
const Layout layouts[] = {{VELNOR_RAW_MONO8, "mono8"},   {VELNOR_RAW_MONO16, "mono16"}, {VELNOR_RAW_RGB24, "rgb24"},
                          {VELNOR_RAW_RGBA32, "rgba32"}, {VELNOR_RAW_ARGB32, "argb32"}, {VELNOR_RAW_RGB48, "rgb48"}};

TEST(StarSelection, GaussianStarInEveryLayout)
{
    const int w = 64, h = 48;
    const double cx = 31.37, cy = 22.81, sigma = 1.5;
    const auto levels = starLevels(w, h, cx, cy, sigma, 40000);
    for (const Layout &l : layouts) {
        const auto data = layout(l.type, levels);
        double x = 29.2, y = 24.9; // a click a few pixels off
        velnor_frame_digest digest{};
        ASSERT_EQ(velnor_selection_frame_digest(l.type, data.data(), &x, &y, 10, w, h, &digest), 0) << l.name;
        EXPECT_NEAR(x, cx, 0.05) << l.name;
        EXPECT_NEAR(y, cy, 0.05) << l.name;
        EXPECT_GT(digest.snr, 5) << l.name;

        double fwhm = 0, hfd = 0, peak = 0;
        ASSERT_EQ(velnor_selection_psf(l.type, data.data(), x, y, 4, w, h, &fwhm, &hfd, &peak), 0) << l.name;
        EXPECT_NEAR(fwhm, fwhmOfSigma * sigma, 0.05 * fwhmOfSigma * sigma) << l.name;
        // The half-flux diameter of a Gaussian equals its FWHM: 2 sigma sqrt(2 ln 2).
        EXPECT_NEAR(hfd, fwhmOfSigma * sigma, 0.08 * fwhmOfSigma * sigma) << l.name;
        EXPECT_GT(peak, 0);
    }
}

TEST(StarSelection, DefocusedStarIsMeasuredWhole)
{
    // sigma 4: far wider than the aperture of 4 pixels that the viewer asks for.
    const auto levels = starLevels(96, 96, 48.2, 47.6, 4.0, 20000);
    const auto data = layout(VELNOR_RAW_MONO16, levels);
    double fwhm = 0, hfd = 0, peak = 0;
    ASSERT_EQ(velnor_selection_psf(VELNOR_RAW_MONO16, data.data(), 48.2, 47.6, 4, 96, 96, &fwhm, &hfd, &peak), 0);
    EXPECT_NEAR(fwhm, fwhmOfSigma * 4, 0.05 * fwhmOfSigma * 4);
    EXPECT_NEAR(hfd, fwhmOfSigma * 4, 0.08 * fwhmOfSigma * 4);
}

// A faint star in a noisy sky: the aperture stops growing where its edge holds nothing but
// noise. (Noise clipped at the background adds to every ring, so a test on clipped light alone
// never stops for a star of a few thousand counts and measures the noise out to eight radii.)
TEST(StarSelection, FaintStarInNoiseIsMeasuredToItsEdge)
{
    struct Faint
    {
        double sigma, peak, noise;
    };
    for (const Faint &c : {Faint{1.3, 120, 6}, Faint{1.8, 60, 3}, Faint{2.5, 400, 6}}) {
        const auto levels = starLevels(128, 128, 64.3, 63.6, c.sigma, c.peak, c.noise);
        const auto data = layout(VELNOR_RAW_MONO16, levels);
        double fwhm = 0, hfd = 0, peak = 0;
        ASSERT_EQ(velnor_selection_psf(VELNOR_RAW_MONO16, data.data(), 64.3, 63.6, 4, 128, 128, &fwhm, &hfd, &peak), 0)
                << c.sigma << " " << c.peak;
        EXPECT_NEAR(hfd, fwhmOfSigma * c.sigma, 0.15 * fwhmOfSigma * c.sigma)
                << "sigma " << c.sigma << ", peak " << c.peak;
        EXPECT_NEAR(fwhm, fwhmOfSigma * c.sigma, 0.15 * fwhmOfSigma * c.sigma)
                << "sigma " << c.sigma << ", peak " << c.peak;
    }
}

TEST(StarSelection, SaturatedStarStaysCentred)
{
    const double cx = 20.5, cy = 18.5;
    const auto levels = starLevels(40, 36, cx, cy, 2.5, 200000, 2, 60000); // flat top
    const auto data = layout(VELNOR_RAW_MONO16, levels);
    double x = 19, y = 17;
    velnor_frame_digest digest{};
    ASSERT_EQ(velnor_selection_frame_digest(VELNOR_RAW_MONO16, data.data(), &x, &y, 10, 40, 36, &digest), 0);
    EXPECT_NEAR(x, cx, 0.05);
    EXPECT_NEAR(y, cy, 0.05);
}

TEST(StarSelection, NoStarsEdgesAndBadArguments)
{
    const auto noise = layout(VELNOR_RAW_MONO16, starLevels(64, 48, -100, -100, 1.5, 0, 30));
    double x = 30, y = 20;
    velnor_frame_digest digest{};
    EXPECT_EQ(velnor_selection_frame_digest(VELNOR_RAW_MONO16, noise.data(), &x, &y, 10, 64, 48, &digest), 1);

    // A star in the corner: an answer, no read outside the frame (the sanitizers watch).
    const auto corner = layout(VELNOR_RAW_MONO16, starLevels(32, 32, 0.7, 0.4, 1.5, 30000));
    x = 0.2, y = 0.1;
    EXPECT_GE(velnor_selection_frame_digest(VELNOR_RAW_MONO16, corner.data(), &x, &y, 10, 32, 32, &digest), 0);
    double f, d, p;
    velnor_selection_psf(VELNOR_RAW_MONO16, corner.data(), 0.2, 0.1, 4, 32, 32, &f, &d, &p);
    // A search radius larger than the frame is clipped.
    x = 16, y = 16;
    velnor_selection_frame_digest(VELNOR_RAW_MONO16, corner.data(), &x, &y, 100000, 32, 32, &digest);

    struct Bad
    {
        const void *data;
        double x, y;
        int radius, w, h;
    } bad[] = {
            {nullptr, 1, 1, 4, 32, 32},       {noise.data(), NAN, 1, 4, 32, 32}, {noise.data(), 1, INFINITY, 4, 32, 32},
            {noise.data(), -1, 1, 4, 32, 32}, {noise.data(), 1, 32, 4, 32, 32},  {noise.data(), 1, 1, 0, 32, 32},
            {noise.data(), 1, 1, 4, 2, 32}};
    for (const Bad &b : bad) {
        double bx = b.x, by = b.y;
        EXPECT_EQ(velnor_selection_frame_digest(VELNOR_RAW_MONO16, b.data, &bx, &by, b.radius, b.w, b.h, &digest), -1);
        EXPECT_EQ(velnor_selection_psf(VELNOR_RAW_MONO16, b.data, b.x, b.y, b.radius, b.w, b.h, &f, &d, &p), -1);
    }
}

} // namespace

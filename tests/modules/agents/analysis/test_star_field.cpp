// Full-frame star detection on synthetic fields with known stars: Gaussian stars of width sigma
// have HFD = FWHM = 2 sqrt(2 ln 2) sigma = 2.3548 sigma.
#include "modules/agents/analysis/StarField.h"

#include "image/BitmapImageRep.h"
#include "image/Image.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/WorkerPool.h"
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"
#include "tests/support/QStringPrinter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using velnor::agents::DetectedStar;
using velnor::agents::findStars;
using velnor::agents::StarRejection;

namespace star_field_test {

constexpr double gaussianHfd = 2.3548;

// The generator counts y up from the bottom; the star search counts rows from the top.
double rowsFromTop(int height, double yUp)
{
    return height - yUp;
}

std::vector<uint16_t> withHotPixel(std::vector<uint16_t> samples, int width, int x, int row, uint16_t value)
{
    samples[size_t(row) * size_t(width) + size_t(x)] = value;
    return samples;
}

std::unique_ptr<Image> rawImage(int width, int height, const std::vector<uint16_t> &samples)
{
    return std::make_unique<Image>(fixtures::raw("RAW2", uint32_t(width), uint32_t(height), fixtures::u16le(samples)),
                                   QStringLiteral(".raw"), ImageOptions{});
}

// The star nearest (x, y) in `stars`, or nullptr when none is within `tolerance` pixels.
const DetectedStar *nearest(const std::vector<DetectedStar> &stars, double x, double y, double tolerance)
{
    const DetectedStar *best = nullptr;
    double bestDistance = tolerance;
    for (const DetectedStar &s : stars) {
        const double d = std::hypot(s.x - x, s.y - y);
        if (d <= bestDistance) {
            best = &s;
            bestDistance = d;
        }
    }
    return best;
}

// Every star of a field, for failure messages.
std::string describe(const velnor::agents::StarField &field)
{
    std::string out;
    auto add = [&](const DetectedStar &s) {
        out += "\n  (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ") hfd " + std::to_string(s.hfd) + " snr " +
               std::to_string(s.snr) + (s.reason.isEmpty() ? std::string(" accepted") : " " + s.reason.toStdString());
    };
    std::for_each(field.stars.begin(), field.stars.end(), add);
    std::for_each(field.rejected.begin(), field.rejected.end(), add);
    return out;
}

} // namespace star_field_test
using namespace star_field_test;

// Well-separated stars of several widths and brightnesses, at sub-pixel positions: every one is
// found where it is, with its width, and nothing else is. (The library's HFD reads a little low
// for stars narrower than this, about 12 % at sigma 1.2: it weighs each pixel at its centre.)
TEST(StarField, FindsEveryStarWithItsPositionAndWidth)
{
    const int width = 400, height = 300;
    std::vector<starfield::Star> stars;
    for (int i = 0; i < 12; ++i) {
        const double x = 40.3 + 100 * (i % 4) + 0.17 * i, y = 50.6 + 95 * (i / 4) - 0.23 * i;
        stars.push_back({x, y, 1.5 + 0.1 * i, 3000.0 + 2500 * i});
    }
    const auto image = rawImage(width, height, starfield::samples(width, height, stars));
    const velnor::agents::StarField field = findStars(*image);
    ASSERT_TRUE(field.error.isEmpty()) << field.error.toStdString();
    EXPECT_NEAR(field.background, 1000, 1);
    EXPECT_NEAR(field.noise, 3, 0.3);
    EXPECT_TRUE(field.rejected.empty()) << describe(field);
    ASSERT_EQ(field.stars.size(), stars.size()) << describe(field);
    for (const starfield::Star &star : stars) {
        const DetectedStar *found = nearest(field.stars, star.x, rowsFromTop(height, star.y), 0.15);
        ASSERT_NE(found, nullptr) << "star at " << star.x << ", " << star.y;
        EXPECT_NEAR(found->hfd, gaussianHfd * star.sigma, 0.08 * gaussianHfd * star.sigma) << "star at " << star.x;
        EXPECT_NEAR(found->fwhm, gaussianHfd * star.sigma, 0.05 * gaussianHfd * star.sigma) << "star at " << star.x;
        EXPECT_FALSE(found->saturated);
        EXPECT_GT(found->snr, 100);
        EXPECT_NEAR(found->edgeDistance, std::min({found->x, found->y, width - found->x, height - found->y}), 1e-9);
    }
    for (size_t i = 1; i < field.stars.size(); ++i)
        EXPECT_GE(field.stars[i - 1].snr, field.stars[i].snr) << "best first";
}

namespace star_field_test {

struct RejectionCase
{
    const char *name;
    std::vector<starfield::Star> stars;                // besides a reference star that must be accepted
    std::vector<std::pair<double, double>> rejectedAt; // x, y up
    StarRejection rejection;
    const char *reasonStart;
    int hotPixelX = -1, hotPixelRow = -1;
    velnor::agents::StarFieldParameters parameters = {};
    std::vector<std::pair<double, double>> alsoAccepted = {}; // x, y up
};

void PrintTo(const RejectionCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace star_field_test

class StarFieldRejection : public ::testing::TestWithParam<RejectionCase>
{
};

// Each kind of star that must not be measured comes back rejected, where it is, with the reason;
// the ordinary star beside it is still accepted.
TEST_P(StarFieldRejection, ComesBackWithItsReason)
{
    const RejectionCase &c = GetParam();
    const int width = 400, height = 400;
    std::vector<starfield::Star> stars = c.stars;
    const starfield::Star reference{300.4, 300.7, 1.6, 15000};
    stars.push_back(reference);
    std::vector<uint16_t> samples = starfield::samples(width, height, stars);
    if (c.hotPixelX >= 0)
        samples = withHotPixel(samples, width, c.hotPixelX, c.hotPixelRow, 31000);
    const auto image = rawImage(width, height, samples);
    const velnor::agents::StarField field = findStars(*image, c.parameters);
    ASSERT_TRUE(field.error.isEmpty()) << field.error.toStdString();

    std::vector<std::pair<double, double>> accepted = c.alsoAccepted;
    accepted.emplace_back(reference.x, reference.y);
    ASSERT_EQ(field.stars.size(), accepted.size()) << describe(field);
    for (const auto &[x, y] : accepted)
        EXPECT_NE(nearest(field.stars, x, rowsFromTop(height, y), 0.15), nullptr)
                << "not accepted near " << x << ", " << y << describe(field);
    ASSERT_EQ(field.rejected.size(), c.rejectedAt.size()) << describe(field);
    for (const auto &[x, y] : c.rejectedAt) {
        const DetectedStar *found = nearest(field.rejected, x, rowsFromTop(height, y), 1.5);
        ASSERT_NE(found, nullptr) << "nothing rejected near " << x << ", " << y;
        EXPECT_EQ(found->rejection, c.rejection) << found->reason.toStdString();
        EXPECT_TRUE(found->reason.startsWith(QLatin1String(c.reasonStart))) << found->reason.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
        Agents, StarFieldRejection,
        ::testing::Values(
                RejectionCase{"saturated",
                              {{100.2, 80.7, 2.0, 200000}},
                              {{100.2, 80.7}},
                              StarRejection::Saturated,
                              "saturated"},
                RejectionCase{"near_the_edge",
                              {{2.6, 160.5, 1.5, 20000}},
                              {{2.6, 160.5}},
                              StarRejection::NearEdge,
                              "near the edge ("},
                RejectionCase{"near_the_top_edge",
                              {{160.5, 398.2, 1.5, 20000}},
                              {{160.5, 398.2}},
                              StarRejection::NearEdge,
                              "near the edge ("},
                RejectionCase{"blended_pair",
                              {{100.3, 80.5, 1.5, 20000}, {104.8, 81.0, 1.5, 12000}},
                              {{100.3, 80.5}, {104.8, 81.0}},
                              StarRejection::Blended,
                              "blended (a star "},
                RejectionCase{"faint_neighbour_blends_the_faint_one_only",
                              {{100.3, 80.5, 1.5, 30000}, {108.3, 80.5, 1.5, 900}},
                              {{108.3, 80.5}},
                              StarRejection::Blended,
                              "blended",
                              -1,
                              -1,
                              {},
                              {{100.3, 80.5}}},
                RejectionCase{"low_snr", {{150.5, 150.5, 1.5, 12}}, {{150.5, 150.5}}, StarRejection::LowSnr, "low SNR"},
                RejectionCase{"hot_pixel",
                              {},
                              {{120.5, 400 - 200.5}},
                              StarRejection::TooNarrow,
                              "too narrow (one bright pixel",
                              120,
                              200},
                // Large objects melt into the background mesh; a limit below their size shows them.
                RejectionCase{"extended_object",
                              {{150.5, 150.5, 5, 3000}},
                              {{150.5, 150.5}},
                              StarRejection::TooLarge,
                              "too large (",
                              -1,
                              -1,
                              {.maxBlobPixels = 500}}),
        [](const auto &info) { return std::string(info.param.name); });

// Noise and sky alone: no star.
TEST(StarField, NoiseAloneGivesNothing)
{
    const int width = 512, height = 512;
    for (unsigned seed : {3u, 11u, 29u}) {
        const auto image = rawImage(width, height, starfield::samples(width, height, {}, 1000, seed));
        const velnor::agents::StarField field = findStars(*image);
        EXPECT_TRUE(field.error.isEmpty()) << field.error.toStdString();
        EXPECT_TRUE(field.stars.empty()) << "seed " << seed << ": " << field.stars.size() << " stars";
        EXPECT_TRUE(field.rejected.empty()) << "seed " << seed << ": " << describe(field);
    }
}

// A sky that brightens across the frame (the Moon, a light dome) does not bring noise or the
// bright side up as stars, and the stars on both sides are found.
TEST(StarField, FollowsABackgroundGradient)
{
    const int width = 512, height = 256;
    const std::vector<starfield::Star> stars = {{60.5, 128.5, 1.6, 5000}, {450.5, 128.5, 1.6, 5000}};
    std::vector<uint16_t> samples = starfield::samples(width, height, stars, 1000);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            samples[size_t(row) * width + x] = uint16_t(samples[size_t(row) * width + x] + 8 * x);
    const velnor::agents::StarField field = findStars(*rawImage(width, height, samples));
    EXPECT_TRUE(field.rejected.empty()) << describe(field);
    ASSERT_EQ(field.stars.size(), 2u) << describe(field);
    for (const starfield::Star &star : stars)
        EXPECT_NE(nearest(field.stars, star.x, rowsFromTop(height, star.y), 0.2), nullptr) << star.x;
}

// The layouts frames come in: 8-bit grey, 16-bit grey, 8-bit colour.
TEST(StarField, ReadsEveryLayout)
{
    const int width = 200, height = 160;
    const starfield::Star star{90.3, 70.8, 1.8, 20000};
    const std::vector<uint16_t> samples = starfield::samples(width, height, {star});
    QByteArray grey8, rgb;
    for (uint16_t v : samples) {
        const char c = char(std::min(255, v / 128)); // sky about 8, the star up to about 160
        grey8.append(c);
        rgb.append(c).append(c).append(c);
    }
    struct Layout
    {
        const char *signature;
        QByteArray pixels;
    };
    for (const Layout &layout :
         {Layout{"RAW1", grey8}, Layout{"RAW2", fixtures::u16le(samples)}, Layout{"RAW3", rgb}}) {
        const Image image(fixtures::raw(layout.signature, width, height, layout.pixels), QStringLiteral(".raw"),
                          ImageOptions{});
        const velnor::agents::StarField field = findStars(image);
        ASSERT_TRUE(field.error.isEmpty()) << layout.signature << ": " << field.error.toStdString();
        ASSERT_EQ(field.stars.size(), 1u) << layout.signature;
        EXPECT_NEAR(field.stars.front().x, star.x, 0.2) << layout.signature;
        EXPECT_NEAR(field.stars.front().y, rowsFromTop(height, star.y), 0.2) << layout.signature;
        EXPECT_NEAR(field.stars.front().hfd, gaussianHfd * star.sigma, 0.15 * gaussianHfd * star.sigma)
                << layout.signature;
    }
}

TEST(StarField, AFrameWithoutPixelsIsAnErrorNotAnEmptyField)
{
    const Image broken(QByteArray("RAW2 not a frame"), QStringLiteral(".raw"), ImageOptions{});
    const velnor::agents::StarField field = findStars(broken);
    EXPECT_TRUE(field.error.startsWith(QStringLiteral("the frame has no pixels"))) << field.error.toStdString();
    EXPECT_EQ(velnor::agents::rmsContrast(broken), 0);
}

// The autofocus measure: the median HFD of the best unsaturated stars, whatever the saturated
// (wider looking) stars of the field.
TEST(StarField, MedianHfdOfTheBestStarsLeavesSaturatedOnesOut)
{
    const int width = 640, height = 480;
    std::vector<starfield::Star> stars;
    for (int i = 0; i < 30; ++i) {
        const double x = 40.5 + 80 * (i % 7) + 0.3 * i, y = 40.5 + 75 * (i / 7) + 0.2 * i;
        const bool saturated = i % 6 == 0;
        stars.push_back({x, y, saturated ? 3.0 : 1.8, saturated ? 400000.0 : 4000.0 + 800 * i});
    }
    const velnor::agents::StarField field =
            findStars(*rawImage(width, height, starfield::samples(width, height, stars)));
    EXPECT_EQ(field.stars.size(), 25u);
    EXPECT_EQ(std::count_if(field.rejected.begin(), field.rejected.end(),
                            [](const DetectedStar &s) { return s.rejection == StarRejection::Saturated; }),
              5);
    const std::optional<double> hfd = velnor::agents::medianHfd(field, 20);
    ASSERT_TRUE(hfd);
    EXPECT_NEAR(*hfd, gaussianHfd * 1.8, 0.05 * gaussianHfd * 1.8);
    EXPECT_FALSE(velnor::agents::medianHfd(velnor::agents::StarField{}, 20));
}

// RMS contrast rises as the same starlight is focused into fewer pixels; a blank sky has the
// contrast of its noise.
TEST(StarField, RmsContrastGrowsWithFocus)
{
    const int width = 256, height = 256;
    auto contrastAt = [&](double sigma) {
        std::vector<starfield::Star> stars;
        for (int i = 0; i < 16; ++i) // equal flux: peak x sigma^2 constant
            stars.push_back({24.5 + 64 * (i % 4), 24.5 + 64 * (i / 4), sigma, 20000 * 1.0 / (sigma * sigma)});
        return velnor::agents::rmsContrast(*rawImage(width, height, starfield::samples(width, height, stars)));
    };
    const double sharp = contrastAt(1.0), soft = contrastAt(2.0), blurred = contrastAt(4.0);
    EXPECT_GT(sharp, soft);
    EXPECT_GT(soft, blurred);
    const double blank = velnor::agents::rmsContrast(*rawImage(width, height, starfield::samples(width, height, {})));
    EXPECT_NEAR(blank, 3.0 / 1000, 0.0003);
    EXPECT_LT(blank, blurred);
}

// A sensor's hot pixels, brighter than every star, are told apart before the brightest
// detections are measured: they must not take the stars' places.
TEST(StarField, HotPixelsDoNotTakeTheStarsPlaces)
{
    const int width = 400, height = 300;
    std::vector<starfield::Star> stars;
    for (int i = 0; i < 5; ++i)
        stars.push_back({50.5 + 70 * i, 150.5, 1.8, 4000});
    std::vector<uint16_t> samples = starfield::samples(width, height, stars);
    for (int i = 0; i < 40; ++i)
        samples = withHotPixel(samples, width, 10 + 9 * i, 20 + 6 * (i % 7), 40000);
    velnor::agents::StarFieldParameters parameters;
    parameters.maxStars = 5;
    const velnor::agents::StarField field = findStars(*rawImage(width, height, samples), parameters);
    ASSERT_EQ(field.stars.size(), stars.size()) << describe(field);
    for (const starfield::Star &star : stars)
        EXPECT_NE(nearest(field.stars, star.x, rowsFromTop(height, star.y), 0.15), nullptr) << star.x;
    EXPECT_EQ(field.unmeasured, 0);
    EXPECT_EQ(std::count_if(field.rejected.begin(), field.rejected.end(),
                            [](const DetectedStar &s) { return s.rejection == StarRejection::TooNarrow; }),
              40);
}

// A frame of the simulated camera: its renderer's stars, sky, noise and hot pixels. The best
// stars found are stars it placed, and their median HFD is the width it drew them with (a
// Gaussian's HFD equals its FWHM).
TEST(StarField, TheSimulatedCamerasFrameGivesItsOwnStars)
{
    using namespace velnor::sim;
    const SyntheticStarField sky(kSkySeed);
    WorkerPool pool(2);
    RenderRequest request;
    request.sensor.width = request.width = 1600;
    request.sensor.height = request.height = 1200;
    request.sensor.pixelSizeUm = 6.0;
    request.stars = &sky;
    request.raDeg = 83;
    request.decDeg = -5;
    request.exposureSeconds = 5;
    request.defocusUm = 150; // about 3 pixels wide
    const Frame frame = render(request, pool);
    const std::vector<PlacedStar> placed = placeStars(request);
    const auto rep = BitmapImageRep::make(frame.width, frame.height, 16, 1, false, nullptr,
                                          reinterpret_cast<const uint8_t *>(frame.pixels.data()));

    const velnor::agents::StarField field = findStars(*rep);
    ASSERT_TRUE(field.error.isEmpty()) << field.error.toStdString();
    ASSERT_GE(field.stars.size(), 20u) << describe(field);
    for (size_t i = 0; i < 20; ++i) {
        const DetectedStar &s = field.stars[i];
        double nearestPlaced = 1e9;
        for (const PlacedStar &p : placed)
            nearestPlaced = std::min(nearestPlaced, std::hypot(p.x - s.x, p.y - s.y));
        EXPECT_LT(nearestPlaced, 1.0) << "star " << i << " at " << s.x << ", " << s.y;
    }
    const std::optional<double> hfd = velnor::agents::medianHfd(field, 20);
    ASSERT_TRUE(hfd);
    EXPECT_NEAR(*hfd, request.fwhmPixels(), 0.15 * request.fwhmPixels());
    EXPECT_TRUE(std::any_of(field.rejected.begin(), field.rejected.end(), [](const DetectedStar &s) {
        return s.reason.contains(QLatin1String("one bright pixel"));
    })) << "the sensor's hot pixels";
}

// A star chosen by a point near it: found within the search radius and measured whole, a wide
// (defocused) one too, whose aperture has to grow far past its start; a point with no star near
// it, or outside the frame, gives a reason and no width.
TEST(StarField, MeasuresTheStarNearAPoint)
{
    const int width = 200, height = 150;
    const std::vector<starfield::Star> stars = {{50.3, 70.6, 1.5, 4000}, {140.7, 80.2, 5.0, 1500}};
    const std::unique_ptr<Image> image = rawImage(width, height, starfield::samples(width, height, stars));
    struct Case
    {
        const char *name;
        double x, y; // the point, rows from the top
        int searchRadius;
        int star;        // index into `stars`, or -1 for none
        double hfdShare; // tolerance of the HFD
    };
    const Case cases[] = {
            {"a sharp star, 3 px off", 53.3, rowsFromTop(height, 68.6), 8, 0, 0.08},
            {"a wide star, 5 px off", 145.7, rowsFromTop(height, 84.2), 10, 1, 0.1},
            {"empty sky", 100, 20, 8, -1, 0},
            {"outside the frame", 250, 20, 8, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const DetectedStar found = velnor::agents::measureStarNear(*image, k.x, k.y, k.searchRadius, 3);
        if (k.star < 0) {
            EXPECT_FALSE(found.reason.isEmpty());
            EXPECT_EQ(found.hfd, 0);
            continue;
        }
        const starfield::Star &star = stars[size_t(k.star)];
        ASSERT_TRUE(found.reason.isEmpty()) << found.reason.toStdString();
        EXPECT_NEAR(found.x, star.x, 0.2);
        EXPECT_NEAR(found.y, rowsFromTop(height, star.y), 0.2);
        EXPECT_NEAR(found.hfd, gaussianHfd * star.sigma, k.hfdShare * gaussianHfd * star.sigma);
    }
}

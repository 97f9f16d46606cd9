// The stages of star detection one by one, on synthetic 16-bit frames and hand-made candidates
// with known answers. A Gaussian star of width sigma has HFD = FWHM = 2 sqrt(2 ln 2) sigma.
#include "modules/agents/analysis/StarDetection.h"

#include "tests/support/QStringPrinter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace star_detection_test {

using namespace velnor::agents;
using namespace velnor::agents::stars;

namespace {

// A grey 16-bit frame held in memory, seen as the stages see it.
struct TestFrame
{
    int width = 0, height = 0;
    std::vector<double> value; // before rounding and clipping

    // Starts as a flat sky. The add functions below sum onto it, so stars, noise and ramps can be
    // combined in one frame.
    TestFrame(int w, int h, double background)
        : width(w)
        , height(h)
        , value(size_t(w) * h, background)
    {}

    // Row-major and without a bounds check: x and y must lie inside the frame.
    double &at(int x, int y) { return value[size_t(y) * width + x]; }

    // Adds a star whose top is `amplitude` above what is there. Coordinates count from the frame's
    // corner, so pixel 40 has its centre at 40.5 and a star at 40.5 peaks exactly on pixel 40. It
    // reaches over the whole frame with no cut-off, so close stars add up in the valley between
    // them.
    void addGaussian(double cx, double cy, double sigma, double amplitude)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                at(x, y) += amplitude * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
            }
    }

    // The seed makes the noise the same on each run with a given standard library; another library
    // may turn the same seed into other normal values.
    void addNoise(double sigma, unsigned seed)
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> normal(0, sigma);
        for (double &v : value)
            v += normal(random);
    }

    // The slope is taken at pixel centres, as in the truth that the background test computes.
    void addRamp(double perColumn, double perRow)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                at(x, y) += perColumn * (x + 0.5) + perRow * (y + 0.5);
    }

    // Rounds and clips the values into `samples` and returns a view pointing there. The frame must
    // outlive the view, and a second call rewrites the samples that an earlier view reads. With
    // clipAt below 65535 the stars get flat tops while topValue stays 65535, like a sensor that
    // saturates early. `value` itself is not changed.
    RawFrameView view(double clipAt = 65535)
    {
        samples.resize(value.size());
        for (size_t i = 0; i < value.size(); ++i)
            samples[i] = uint16_t(std::lround(std::clamp(value[i], 0.0, clipAt)));
        RawFrameView f;
        f.data = reinterpret_cast<const uint8_t *>(samples.data());
        f.width = width;
        f.height = height;
        // Rows follow each other without padding, two bytes a sample.
        f.bytesPerRow = int64_t(width) * 2;
        f.bytesPerSample = 2;
        f.samplesPerPixel = 1;
        f.type = VELNOR_RAW_MONO16;
        f.topValue = 65535;
        return f;
    }

private:
    // The memory behind the views that view() hands out.
    std::vector<uint16_t> samples;
};

constexpr double hfdPerSigma = 2.3548200450309493; // 2 sqrt(2 ln 2)

// Stages 1 to 7 with findStars' defaults: the candidates as measureCandidates gets them.
std::vector<Candidate> candidatesOf(const RawFrameView &f, const StarFieldParameters &p = {})
{
    // Detection uses this same mesh for its threshold and splitGroups gets it again, so both work
    // from one sky.
    const BackgroundMesh mesh = estimateBackground(f, p.meshCellPixels);
    const DetectionRuns detection = detectRuns(f, mesh, p.detectionSigma);
    std::vector<Candidate> candidates =
            splitGroups(f, mesh, detection, groupRuns(detection, f.height, p.minPixels), SplitParameters{});
    // Lone pixels go before the brightest are kept, so that hot pixels do not take places from
    // stars. The rejected ones it returns are dropped here, as is the count that keepBrightest
    // returns.
    rejectLonePixels(candidates, f.width, f.height);
    keepBrightest(candidates, p.maxStars);
    // Runs last: only the candidates that remain should limit each other's radius.
    limitMeasureRadii(candidates);
    return candidates;
}

} // namespace

// Background: the mesh reads the sky's level at every pixel, a gradient carried on to the edges,
// and the noise as the standard deviation of the sky.
struct BackgroundCase
{
    const char *name;
    // The sky's change in level per pixel along x and y, and the sigma of its noise.
    double perColumn, perRow, noise;
};

class StarBackground : public testing::TestWithParam<BackgroundCase>
{
};

TEST_P(StarBackground, ReadsTheSkyLevelAtEveryPixel)
{
    const BackgroundCase &c = GetParam();
    // With cells of 64 pixels, 384 x 256 gives the 6 x 4 cells expected below.
    TestFrame frame(384, 256, 1000);
    frame.addRamp(c.perColumn, c.perRow);
    frame.addNoise(c.noise, 7);
    frame.addGaussian(150.5, 120.5, 2, 3000); // a star does not lift the sky under it
    const RawFrameView f = frame.view();
    const BackgroundMesh mesh = estimateBackground(f, 64);
    EXPECT_EQ(mesh.cellsX, 6);
    EXPECT_EQ(mesh.cellsY, 4);
    // The points take in the frame's corners, the star's own pixel (150, 120) and column 192,
    // where two cells meet.
    for (int y : {0, 47, 120, 255})
        for (int x : {0, 13, 150, 192, 383}) {
            float level = 0, noise = 0;
            // Reads a single pixel of row y: x is where the reading starts and 1 is how many.
            mesh.row(y, &level, &noise, x, 1);
            const double truth = 1000 + c.perColumn * (x + 0.5) + c.perRow * (y + 0.5);
            // With noise 10 the level may be off by 2.5. Holding the last cell's centre value out
            // to the edge would fail: column 383 lies 31.5 pixels past the centre at 352, which at
            // 0.25 per column is 7.9. The star is left out of the truth, so its 3000 at (150, 120)
            // must not show.
            EXPECT_NEAR(level, truth, 0.25 * c.noise) << "at (" << x << ", " << y << ")";
            // Noise is compared on level skies only: a ramp of 0.25 per column spreads the values
            // of one cell over 16, more than the noise itself.
            if (c.perColumn == 0 && c.perRow == 0) {
                EXPECT_NEAR(noise, c.noise, 0.1 * c.noise) << "at (" << x << ", " << y << ")";
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Skies, StarBackground,
                         testing::Values(BackgroundCase{"flat", 0, 0, 10}, BackgroundCase{"acrossRows", 0.25, 0, 10},
                                         BackgroundCase{"downColumns", 0, -0.3, 10},
                                         BackgroundCase{"diagonal", 0.2, 0.2, 10}),
                         [](const testing::TestParamInfo<BackgroundCase> &info) { return info.param.name; });

TEST(StarBackground, ANoiselessSkyHasTheLeastNoise)
{
    TestFrame frame(64, 64, 1000);
    const BackgroundMesh mesh = estimateBackground(frame.view(), 16);
    float level = 0, noise = 0;
    mesh.row(30, &level, &noise, 30, 1);
    EXPECT_EQ(level, 1000);
    // A constant sky has a spread of zero. The noise is raised to minNoise, so that thresholds and
    // signal-to-noise ratios still have something to stand on.
    EXPECT_EQ(noise, float(minNoise));
}

TEST(StarBackground, CellsAreAtLeastEightPixels)
{
    TestFrame frame(64, 40, 1000);
    // Asks for cells of 2 pixels and gets 8, hence 64 / 8 = 8 across and 40 / 8 = 5 down.
    const BackgroundMesh mesh = estimateBackground(frame.view(), 2);
    EXPECT_EQ(mesh.cell, 8);
    EXPECT_EQ(mesh.cellsX, 8);
    EXPECT_EQ(mesh.cellsY, 5);
}

// Thresholding on the 3 x 3 mean: a bright 3 x 3 square on a noiseless sky lights the 5 x 5
// around it, less the outermost rows and columns of the frame.
struct ThresholdCase
{
    const char *name;
    int x0, y0;      // the square's top-left pixel
    double brighter; // above the sky
    // Each run is row, first column, last column, both ends included: {29, 19, 23} is five pixels
    // of row 29.
    std::vector<Run> runs;
};

class StarThreshold : public testing::TestWithParam<ThresholdCase>
{
};

// The mean of nine pixels has a third of the noise, so the threshold is 5 x 0.5 / 3 = 0.83 above
// the sky. A square 100 brighter gives 100 / 9 = 11 even to a pixel that touches only its corner,
// so columns 20 to 22 light 19 to 23. At the right edge the square covers 61 to 63, but the lit
// columns end at 62, as 63 is the outermost.
TEST_P(StarThreshold, FindsThePixelsWhoseMeanStandsOut)
{
    const ThresholdCase &c = GetParam();
    TestFrame frame(64, 48, 1000);
    for (int y = c.y0; y < c.y0 + 3; ++y)
        for (int x = c.x0; x < c.x0 + 3; ++x)
            frame.at(x, y) += c.brighter;
    const RawFrameView f = frame.view();
    const DetectionRuns detection = detectRuns(f, estimateBackground(f, 64), 5);
    ASSERT_FALSE(detection.tooMany);
    // Stops the test on a wrong count, as the loop below indexes both lists.
    ASSERT_EQ(detection.runs.size(), c.runs.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        EXPECT_EQ(detection.runs[i].y, c.runs[i].y) << i;
        EXPECT_EQ(detection.runs[i].x0, c.runs[i].x0) << i;
        EXPECT_EQ(detection.runs[i].x1, c.runs[i].x1) << i;
    }
    // Row y owns the runs from rowStart[y] up to, not including, rowStart[y + 1]. The extra entry
    // closes the last row, and an empty row has two equal entries.
    ASSERT_EQ(detection.rowStart.size(), size_t(f.height) + 1);
    for (int y = 0; y < f.height; ++y)
        for (int i = detection.rowStart[size_t(y)]; i < detection.rowStart[size_t(y) + 1]; ++i)
            EXPECT_EQ(detection.runs[size_t(i)].y, y);
}

INSTANTIATE_TEST_SUITE_P(
        Squares, StarThreshold,
        testing::Values(
                ThresholdCase{
                        "inside", 20, 30, 100, {{29, 19, 23}, {30, 19, 23}, {31, 19, 23}, {32, 19, 23}, {33, 19, 23}}},
                ThresholdCase{"atTheTopLeftCorner", 0, 0, 100, {{1, 1, 3}, {2, 1, 3}, {3, 1, 3}}},
                ThresholdCase{"atTheRightEdge",
                              61,
                              10,
                              100,
                              {{9, 60, 62}, {10, 60, 62}, {11, 60, 62}, {12, 60, 62}, {13, 60, 62}}},
                // Nine pixels 1 above a sky of the least noise (0.5): only the centre's mean, 1, stands
                // 5 x 0.5 / 3 above it; its neighbours' means are 6 / 9 or less.
                ThresholdCase{"barely", 20, 30, 1, {{31, 21, 21}}}),
        [](const testing::TestParamInfo<ThresholdCase> &info) { return info.param.name; });

// Component labelling: runs that touch, also only at a corner, are one group.
struct LabellingCase
{
    const char *name;
    std::vector<Run> runs; // row by row
    // Groups with fewer pixels than this are dropped.
    int minPixels;
    std::vector<int64_t> groupPixels; // per group, in order
};

class StarLabelling : public testing::TestWithParam<LabellingCase>
{
};

TEST_P(StarLabelling, JoinsRunsThatTouch)
{
    const LabellingCase &c = GetParam();
    // The runs of the cases must lie in rows 0 to 7.
    const int height = 8;
    DetectionRuns detection;
    detection.runs = c.runs;
    detection.rowStart.assign(size_t(height) + 1, 0);
    // Builds the row index that detectRuns would give: entry y is the number of runs in rows above
    // y. For runs in rows 1 and 2 it is 0, 0, 1, 2 and then 2 to the end. The runs must be listed
    // by ascending row, as i only moves forward.
    for (int y = 0, i = 0; y <= height; ++y) {
        while (i < int(c.runs.size()) && c.runs[size_t(i)].y < y)
            ++i;
        detection.rowStart[size_t(y)] = i;
    }
    const std::vector<Group> groups = groupRuns(detection, height, c.minPixels);
    std::vector<int64_t> pixels;
    for (const Group &g : groups) {
        pixels.push_back(g.pixels);
        // Adds up the lengths of the group's runs, which must match the pixel count the group
        // reports. The box is only checked to hold its runs here; GivesTheGroupsBox checks its
        // exact edges.
        int64_t counted = 0;
        for (int r : g.runs) {
            // Written with its namespace because inside a test body a bare Run would find the
            // member function testing::Test::Run.
            const stars::Run &run = c.runs[size_t(r)];
            counted += run.x1 - run.x0 + 1;
            EXPECT_GE(run.x0, g.x0);
            EXPECT_LE(run.x1, g.x1);
            EXPECT_GE(run.y, g.y0);
            EXPECT_LE(run.y, g.y1);
        }
        EXPECT_EQ(counted, g.pixels);
    }
    EXPECT_EQ(pixels, c.groupPixels);
}

// In "aU" the arms at columns 2 and 6 start as separate groups and meet only in row 3, so their
// labels have to be merged late: 1 + 1 + 1 + 1 + 5 = 9 pixels. "anUpsideDownU" starts joined and
// splits into arms, 5 + 1 + 1 = 7. In "smallGroupsDropped" the groups have 1, 5 and 1 pixels, and
// a minimum of 2 leaves the one of 5.
INSTANTIATE_TEST_SUITE_P(
        Runs, StarLabelling,
        testing::Values(LabellingCase{"diagonalNeighbours", {{1, 2, 3}, {2, 4, 5}}, 1, {4}},
                        LabellingCase{"aColumnApart", {{1, 2, 3}, {2, 5, 6}}, 1, {2, 2}},
                        LabellingCase{"aRowApart", {{1, 2, 3}, {3, 2, 3}}, 1, {2, 2}},
                        LabellingCase{"aU", {{1, 2, 2}, {1, 6, 6}, {2, 2, 2}, {2, 6, 6}, {3, 2, 6}}, 1, {9}},
                        LabellingCase{"anUpsideDownU", {{1, 2, 6}, {2, 2, 2}, {2, 6, 6}}, 1, {7}},
                        LabellingCase{"smallGroupsDropped", {{1, 2, 2}, {4, 1, 5}, {6, 7, 7}}, 2, {5}}),
        [](const testing::TestParamInfo<LabellingCase> &info) { return info.param.name; });

TEST(StarLabelling, GivesTheGroupsBox)
{
    DetectionRuns detection;
    detection.runs = {{1, 4, 6}, {2, 2, 3}, {3, 3, 9}};
    // Rows 0 and 4 are empty, which the repeated entries show.
    detection.rowStart = {0, 0, 1, 2, 3, 3};
    const std::vector<Group> groups = groupRuns(detection, 5, 1);
    ASSERT_EQ(groups.size(), 1u);
    // Each side comes from a different run: the left from row 2, the right from row 3, the top
    // from row 1. The pixels are 3 + 2 + 7 = 12, fewer than the box holds.
    EXPECT_EQ(groups[0].x0, 2);
    EXPECT_EQ(groups[0].x1, 9);
    EXPECT_EQ(groups[0].y0, 1);
    EXPECT_EQ(groups[0].y1, 3);
    EXPECT_EQ(groups[0].pixels, 12);
}

// Deblending: a fainter star on the flank of a brighter one is a star of its own when it holds
// deblendContrast of the group's flux, else a bump of the brighter one.
TEST(StarDeblending, AFaintNeighbourIsAStarByItsShareOfTheFlux)
{
    TestFrame frame(96, 64, 1000);
    frame.addGaussian(40.5, 32.5, 1.5, 2000);
    // Both stars have the same sigma, so their fluxes are as their amplitudes: 100 / 2100 = 4.8 %.
    // That lies between the two contrasts tried below, 0.5 % and 10 %.
    frame.addGaussian(47.5, 32.5, 1.5, 100); // about 5 % of the flux
    const RawFrameView f = frame.view();
    const BackgroundMesh mesh = estimateBackground(f, 64);
    const DetectionRuns detection = detectRuns(f, mesh, 5);
    const std::vector<Group> groups = groupRuns(detection, f.height, 4);
    // The stars must share one group, or there would be nothing to split and the contrast would
    // not be tested.
    ASSERT_EQ(groups.size(), 1u);

    struct
    {
        double contrast;
        std::vector<int> peaksX; // brightest last: what remains at the end
    } cases[] = {{0.005, {47, 40}}, {0.1, {40}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contrast);
        const std::vector<Candidate> parts =
                splitGroups(f, mesh, detection, groups, SplitParameters{.deblendContrast = c.contrast});
        // At contrast 0.005 the faint star at column 47 is split off first and the bright one at
        // 40 is what remains; at 0.1 the faint one stays part of the bright one.
        ASSERT_EQ(parts.size(), c.peaksX.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].peakX, c.peaksX[i]);
            EXPECT_EQ(parts[i].peakY, 32);
            EXPECT_FALSE(parts[i].tooLarge);
        }
    }
}

TEST(StarDeblending, AGroupTooLargeIsOneCandidateAtItsBrightestPixel)
{
    TestFrame frame(96, 64, 1000);
    frame.addGaussian(40.5, 30.5, 3, 2000);
    // Twelve pixels, or four sigma, from the first star: the valley between them is still about
    // 470 above the sky, so the two form one group.
    frame.addGaussian(52.5, 30.5, 3, 1500);
    const RawFrameView f = frame.view();
    const BackgroundMesh mesh = estimateBackground(f, 64);
    const DetectionRuns detection = detectRuns(f, mesh, 5);
    const std::vector<Group> groups = groupRuns(detection, f.height, 4);
    ASSERT_EQ(groups.size(), 1u);
    const std::vector<Candidate> parts =
            splitGroups(f, mesh, detection, groups, SplitParameters{.maxBlobPixels = int(groups[0].pixels) - 1});
    // The limit is one pixel less than the group has, so it is exceeded whatever the exact size.
    // The group is then kept in one piece although it has two peaks.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].tooLarge);
    EXPECT_EQ(parts[0].pixels, groups[0].pixels);
    EXPECT_EQ(parts[0].peakX, 40);
    EXPECT_EQ(parts[0].peakY, 30);
    // The peak is measured above the sky. The second star adds only about 0.5 at this pixel.
    EXPECT_NEAR(parts[0].peak, 2000, 2);
}

// Lone bright pixels: a hot pixel lights only itself, a star its neighbours too.
TEST(StarLonePixels, AHotPixelIsToldFromAStarOfTheSamePeak)
{
    TestFrame frame(96, 64, 1000);
    frame.addNoise(5, 11);
    // Thresholding works on 3 x 3 means, so this one pixel lights its neighbours as well: each
    // mean rises by 3000 / 9 = 333 against a threshold of about 8. The group of nine pixels passes
    // the minimum of 4, which is why a later stage has to tell it from a star.
    frame.at(20, 20) += 3000;
    frame.addGaussian(60.5, 40.5, 1.5, 3000);
    const RawFrameView f = frame.view();
    const BackgroundMesh mesh = estimateBackground(f, 64);
    const DetectionRuns detection = detectRuns(f, mesh, 5);
    std::vector<Candidate> candidates = splitGroups(f, mesh, detection, groupRuns(detection, f.height, 4), {});
    ASSERT_EQ(candidates.size(), 2u);
    // Takes the lone ones out of `candidates` and returns them as rejected stars, so the two lists
    // together still hold both detections.
    const std::vector<DetectedStar> lone = rejectLonePixels(candidates, f.width, f.height);
    ASSERT_EQ(lone.size(), 1u);
    // Positions are pixel centres, hence the half. The nearest edges are the left and the top,
    // both 20.5 away.
    EXPECT_EQ(lone[0].x, 20.5);
    EXPECT_EQ(lone[0].y, 20.5);
    EXPECT_EQ(lone[0].rejection, StarRejection::TooNarrow);
    EXPECT_EQ(lone[0].reason, QStringLiteral("too narrow (one bright pixel: a hot pixel or a cosmic ray)"));
    EXPECT_DOUBLE_EQ(lone[0].edgeDistance, 20.5);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].peakX, 60);
}

TEST(StarLonePixels, OnlyABrightLonePixelGoes)
{
    struct
    {
        const char *name;
        Candidate candidate;
        // A candidate goes when at most one pixel is strong and its peak stands well above the
        // noise: 100 / 2 = 50 goes, 19 / 2 = 9.5 stays. One marked too large is left for the later
        // stage that rejects it for that reason.
        bool lone;
    } cases[] = {
            {"bright and alone", Candidate{.peakX = 5, .peakY = 6, .peak = 100, .noise = 2, .strongPixels = 1}, true},
            {"nothing strong", Candidate{.peak = 100, .noise = 2, .strongPixels = 0}, true},
            {"faint and alone", Candidate{.peak = 19, .noise = 2, .strongPixels = 1}, false},
            {"two strong pixels", Candidate{.peak = 100, .noise = 2, .strongPixels = 2}, false},
            {"too large", Candidate{.peak = 100, .noise = 2, .strongPixels = 1, .tooLarge = true}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Candidate> candidates{c.candidate};
        const std::vector<DetectedStar> lone = rejectLonePixels(candidates, 100, 100);
        EXPECT_EQ(lone.size(), c.lone ? 1u : 0u);
        EXPECT_EQ(candidates.size(), c.lone ? 0u : 1u);
        if (c.lone) {
            EXPECT_EQ(lone[0].x, c.candidate.peakX + 0.5);
            EXPECT_EQ(lone[0].y, c.candidate.peakY + 0.5);
            // The peak over the noise, 100 / 2 in both cases that are rejected.
            EXPECT_EQ(lone[0].snr, 50);
        }
    }
}

TEST(StarBrightest, KeepsTheBrightestAndCountsTheRest)
{
    struct
    {
        int maxStars;
        std::vector<float> kept;
        // How many were dropped, the function's return value. A limit of 0 or less keeps none, so
        // all five count as cut.
        int cut;
    } cases[] = {{3, {9, 7, 5}, 2}, {5, {9, 7, 5, 3, 1}, 0}, {10, {9, 7, 5, 3, 1}, 0}, {0, {}, 5}, {-1, {}, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxStars);
        std::vector<Candidate> candidates;
        // Deliberately unsorted: what is kept must come back brightest first.
        for (float peak : {5.f, 9.f, 1.f, 7.f, 3.f})
            candidates.push_back(Candidate{.peak = peak});
        EXPECT_EQ(keepBrightest(candidates, c.maxStars), c.cut);
        std::vector<float> kept;
        for (const Candidate &candidate : candidates)
            kept.push_back(candidate.peak);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(StarRadii, StopHalfwayToTheNearestNeighbour)
{
    std::vector<Candidate> candidates{
            Candidate{.peakX = 10, .peakY = 10, .radius = 10}, Candidate{.peakX = 16, .peakY = 10, .radius = 10},
            Candidate{.peakX = 100, .peakY = 100, .radius = 7}, Candidate{.peakX = 50, .peakY = 50, .radius = 9},
            Candidate{.peakX = 51, .peakY = 51, .radius = 9}};
    limitMeasureRadii(candidates);
    std::vector<int> radii;
    for (const Candidate &c : candidates)
        radii.push_back(c.radius);
    // The first two are 6 pixels apart, so each radius falls from 10 to 3. The third has no
    // neighbour near enough and keeps its 7. The last two are 1.4 apart, half of which is 0.7, but
    // the radius does not go below 2.
    EXPECT_EQ(radii, (std::vector<int>{3, 3, 7, 2, 2}));
}

// Measurement: a Gaussian star's centroid and width, and the rejections it decides.
TEST(StarMeasure, AGaussianStarHasItsCentreAndWidth)
{
    for (double sigma : {1.5, 2.0, 3.0}) {
        SCOPED_TRACE(sigma);
        TestFrame frame(128, 128, 1000);
        frame.addNoise(5, 3);
        // The centre lies off the pixel centres, so the brightest pixel's position alone would
        // miss the tolerance of 0.05: the centroid has to find the fraction.
        frame.addGaussian(64.3, 60.8, sigma, 3000);
        const RawFrameView f = frame.view();
        const std::vector<Candidate> candidates = candidatesOf(f);
        ASSERT_EQ(candidates.size(), 1u);
        const std::vector<DetectedStar> stars = measureCandidates(f, candidates, {});
        ASSERT_EQ(stars.size(), 1u);
        EXPECT_EQ(stars[0].rejection, StarRejection::None) << stars[0].reason.toStdString();
        EXPECT_NEAR(stars[0].x, 64.3, 0.05);
        EXPECT_NEAR(stars[0].y, 60.8, 0.05);
        // For sigma 2 both widths should be 4.71, give or take 0.38.
        EXPECT_NEAR(stars[0].hfd, hfdPerSigma * sigma, 0.08 * hfdPerSigma * sigma);
        EXPECT_NEAR(stars[0].fwhm, hfdPerSigma * sigma, 0.08 * hfdPerSigma * sigma);
        EXPECT_GT(stars[0].snr, 100);
        EXPECT_FALSE(stars[0].saturated);
    }
}

TEST(StarMeasure, RejectsWithTheReason)
{
    struct
    {
        const char *name;
        // Where the star is put, its height above the sky of 1000, and the value at which view()
        // clips.
        double x, y, amplitude, clipAt;
        MeasureParameters parameters;
        StarRejection rejection;
        const char *reasonStart;
    } cases[] = {
            {"clipped", 64.5, 64.5, 60000, 40000, {}, StarRejection::Saturated, "saturated"},
            {"at a saturation level",
             64.5,
             64.5,
             3000,
             65535,
             {.saturationLevel = 3500},
             StarRejection::Saturated,
             "saturated"},
            {"near the edge",
             4.5,
             64.5,
             3000,
             65535,
             {.edgeMarginPixels = 8},
             StarRejection::NearEdge,
             "near the edge ("},
            {"faint", 64.5, 64.5, 60, 65535, {.minSnr = 100}, StarRejection::LowSnr, "low SNR ("},
            {"narrower than allowed",
             64.5,
             64.5,
             3000,
             65535,
             {.minHfdPixels = 20},
             StarRejection::TooNarrow,
             "too narrow (HFD "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestFrame frame(128, 128, 1000);
        frame.addNoise(5, 5);
        frame.addGaussian(c.x, c.y, 2, c.amplitude);
        const RawFrameView f = frame.view(c.clipAt);
        const std::vector<Candidate> candidates = candidatesOf(f);
        ASSERT_EQ(candidates.size(), 1u);
        const std::vector<DetectedStar> stars = measureCandidates(f, candidates, c.parameters);
        ASSERT_EQ(stars.size(), 1u);
        EXPECT_EQ(stars[0].rejection, c.rejection);
        // Only the start is compared, as the rest of some reasons holds measured numbers.
        EXPECT_TRUE(stars[0].reason.startsWith(QLatin1String(c.reasonStart))) << stars[0].reason.toStdString();
    }
}

TEST(StarMeasure, AGroupTooLargeIsNotMeasured)
{
    TestFrame frame(64, 64, 1000);
    const RawFrameView f = frame.view();
    // Marked too large by hand on an empty sky: the rejection has to come from the flag, and the
    // HFD left at 0 shows that no width was measured.
    Candidate c{.peakX = 30, .peakY = 30, .peak = 500, .noise = 2, .pixels = 50000, .tooLarge = true};
    const std::vector<DetectedStar> stars = measureCandidates(f, {c}, {});
    ASSERT_EQ(stars.size(), 1u);
    EXPECT_EQ(stars[0].rejection, StarRejection::TooLarge);
    EXPECT_EQ(stars[0].reason, QStringLiteral("too large (50000 pixels: not a star)"));
    EXPECT_EQ(stars[0].hfd, 0);
}

// Blending: neighbours closer than blendSeparation x the sum of their widths, and not much fainter.
TEST(StarBlending, NeighboursThatSpoilEachOther)
{
    // One star as the blending stage sees it, split below between a DetectedStar (position, width,
    // rejection) and the Candidate of the same index (peak, extent).
    struct Neighbour
    {
        double x, hfd;
        float peak;
        int extent;
        StarRejection rejection;
    };
    struct
    {
        const char *name;
        std::vector<Neighbour> stars;
        // The rejections expected, in the order of `stars`. With widths of 3 and 3, a distance of
        // 5 is too close and 10 is not. At 4 % of the peak the fainter star does not spoil the
        // brighter one, but is spoilt by it. A neighbour that is too large does not count, even 2
        // pixels away and five times as bright.
        std::vector<StarRejection> after;
    } cases[] = {
            {"close and alike",
             {{10, 3, 1000, 3, StarRejection::None}, {15, 3, 800, 3, StarRejection::None}},
             {StarRejection::Blended, StarRejection::Blended}},
            {"close, one much fainter",
             {{10, 3, 1000, 3, StarRejection::None}, {15, 3, 40, 3, StarRejection::None}},
             {StarRejection::None, StarRejection::Blended}},
            {"far apart",
             {{10, 3, 1000, 3, StarRejection::None}, {20, 3, 1000, 3, StarRejection::None}},
             {StarRejection::None, StarRejection::None}},
            {"a neighbour too large",
             {{10, 3, 1000, 3, StarRejection::None}, {12, 0, 5000, 30, StarRejection::TooLarge}},
             {StarRejection::None, StarRejection::TooLarge}},
            {"a rejected neighbour counts, keeps its reason",
             {{10, 3, 1000, 3, StarRejection::Saturated}, {15, 3, 800, 3, StarRejection::None}},
             {StarRejection::Saturated, StarRejection::Blended}},
            // An HFD far wider than the detection is not believed: the detection's size stands for it.
            {"unbelievable widths, small detections",
             {{10, 30, 1000, 1, StarRejection::None}, {15, 30, 800, 1, StarRejection::None}},
             {StarRejection::None, StarRejection::None}},
            {"unbelievable widths, larger detections",
             {{10, 30, 1000, 2, StarRejection::None}, {15, 30, 800, 2, StarRejection::None}},
             {StarRejection::Blended, StarRejection::Blended}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DetectedStar> stars;
        std::vector<Candidate> candidates;
        for (const Neighbour &n : c.stars) {
            DetectedStar s;
            s.x = n.x;
            // All stars share a row, so their distance is just the difference in x.
            s.y = 40;
            s.hfd = n.hfd;
            s.rejection = n.rejection;
            // Stars that keep their rejection must keep this text as well, which the last branch
            // below checks.
            s.reason = rejectionText(n.rejection);
            stars.push_back(s);
            candidates.push_back(Candidate{.peak = n.peak, .extent = n.extent});
        }
        // Stars and candidates are matched by index, so both lists must have the same length and
        // order.
        rejectBlended(stars, candidates, {});
        for (size_t i = 0; i < stars.size(); ++i) {
            EXPECT_EQ(stars[i].rejection, c.after[i]) << i;
            // Only a star that was accepted before gets the new reason. In the cases that blend,
            // the stars stand at 10 and 15, hence the fixed 5.0.
            if (c.after[i] == StarRejection::Blended && c.stars[i].rejection == StarRejection::None)
                EXPECT_EQ(stars[i].reason, QStringLiteral("blended (a star 5.0 px away)"));
            else
                EXPECT_EQ(stars[i].reason, rejectionText(c.after[i]));
        }
    }
}

TEST(StarCollect, AcceptedByTheirSnrAndRejectedInOrder)
{
    // Makes a star that can be told apart afterwards: the peak doubles as its x, and the checks
    // below read x.
    auto star = [](double snr, float peak, StarRejection rejection) {
        DetectedStar s;
        s.snr = snr;
        s.peak = peak;
        s.x = peak; // tells equal SNRs apart
        s.rejection = rejection;
        return s;
    };
    StarField field;
    // The first list holds measured stars, both accepted and rejected; the second holds the lone
    // pixels rejected earlier.
    collectField(field,
                 {star(5, 1, StarRejection::None), star(9, 2, StarRejection::None), star(3, 3, StarRejection::LowSnr),
                  star(9, 4, StarRejection::None), star(1, 5, StarRejection::Blended)},
                 {star(0, 6, StarRejection::TooNarrow), star(0, 8, StarRejection::TooNarrow)});
    std::vector<double> accepted, rejected;
    for (const DetectedStar &s : field.stars)
        accepted.push_back(s.x);
    for (const DetectedStar &s : field.rejected)
        rejected.push_back(s.x);
    // Highest SNR first. Stars 2 and 4 tie at 9 and keep the order they were given in, although 4
    // has the higher peak.
    EXPECT_EQ(accepted, (std::vector<double>{2, 4, 1}));
    // Measured stars come first, then the lone pixels with the brighter one ahead: 8 before 6,
    // though 6 was given first.
    EXPECT_EQ(rejected, (std::vector<double>{3, 5, 8, 6}));
}

} // namespace star_detection_test

// The guide star tracker on synthetic frames with stars at known positions (Gaussian stars on a
// flat sky with noise of 3 ADU, tests/image/StarField.h) and on a frame of the simulated guide
// camera (FrameRenderer): auto-pick, tracking and drift, several stars, lost stars, the frame
// centroid and the PSF fit.
#include "modules/agents/guider/StarTracker.h"

#include "image/Image.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/WorkerPool.h"
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using velnor::agents::guider::DetectionMode;
using velnor::agents::guider::StarTracker;
using velnor::agents::guider::TrackedFrame;
using velnor::agents::guider::TrackerSettings;
using velnor::agents::guider::Vec2;

namespace star_tracker_test {

// A star in frame coordinates (rows from the top); the generator counts y up from the bottom.
struct TestStar
{
    double x, y;
    double sigma = 1.5;
    double peak = 20000;
};

std::vector<uint16_t> starSamples(int width, int height, const std::vector<TestStar> &stars, unsigned seed = 3)
{
    std::vector<starfield::Star> upward;
    for (const TestStar &s : stars)
        upward.push_back({s.x, height - s.y, s.sigma, s.peak});
    return starfield::samples(width, height, upward, 1000, seed);
}

std::unique_ptr<Image> imageOf(int width, int height, const std::vector<uint16_t> &samples)
{
    return std::make_unique<Image>(fixtures::raw("RAW2", uint32_t(width), uint32_t(height), fixtures::u16le(samples)),
                                   QStringLiteral(".raw"), ImageOptions{});
}

std::unique_ptr<Image> starImage(int width, int height, const std::vector<TestStar> &stars, unsigned seed = 3)
{
    return imageOf(width, height, starSamples(width, height, stars, seed));
}

// What the bus library's centroid gives for the star near (x, y) of these samples.
Vec2 libraryCentroid(int width, int height, const std::vector<uint16_t> &samples, Vec2 near, int radius)
{
    double x = near.x, y = near.y;
    velnor_frame_digest digest{};
    const int found =
            velnor_selection_frame_digest(VELNOR_RAW_MONO16, samples.data(), &x, &y, radius, width, height, &digest);
    EXPECT_EQ(found, 0) << "no star near " << near.x << ", " << near.y;
    return {x, y};
}

TestStar moved(TestStar s, Vec2 by)
{
    s.x += by.x;
    s.y += by.y;
    return s;
}

std::string describe(const TrackedFrame &f)
{
    std::string out = f.found ? "found" : "not found";
    out += " snr " + std::to_string(f.snr) + " drift " + std::to_string(f.drift.x) + ", " + std::to_string(f.drift.y);
    for (size_t i = 0; i < f.positions.size(); ++i)
        out += "\n  star " + std::to_string(i) + " at " + std::to_string(f.positions[i].x) + ", " +
               std::to_string(f.positions[i].y) + (f.lost[i] ? " lost" : "");
    if (!f.error.empty())
        out += "\n  error: " + f.error;
    return out;
}

double distance(Vec2 a, Vec2 b)
{
    return (a - b).length();
}

} // namespace star_tracker_test
using namespace star_tracker_test;

// Auto-pick takes the brightest star that is clean: a brighter one that is saturated, too near an
// edge (edge clipping + radius) or next to a still brighter star (within 3 radii) is passed over.
// The pick is measured as the library measures a star: its centroid on the same frame.
TEST(StarTracker, AutoPickTakesTheBrightestCleanStar)
{
    const int width = 400, height = 300;
    const TestStar target{200.3, 150.6, 1.6, 12000};
    struct Case
    {
        const char *name;
        std::vector<TestStar> others; // each brighter than the target, each to be passed over
        double edgeClipping = 8;
    };
    const Case cases[] = {
            {"nothing brighter", {{90.2, 60.7, 1.5, 6000}, {320.5, 230.1, 1.8, 3000}}},
            {"a saturated star", {{90.2, 60.7, 1.5, 90000}}},
            {"a star within radius of the edge", {{5.5, 100.4, 1.5, 30000}, {250.2, 294.0, 1.5, 30000}}},
            {"a star within the edge clipping", {{320.5, 30.2, 1.5, 30000}}, 30},
            {"a star beside a brighter, saturated one",
             {{90.2, 60.7, 1.5, 30000},
              {90.2 + 20, 60.7, 1.5, 90000},
              {330.4, 90.8, 1.5, 25000},
              {330.4, 90.8 - 18, 1.5, 28000},
              {330.4, 90.8 - 38, 1.5, 90000}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<TestStar> stars = k.others;
        stars.push_back(target);
        const std::vector<uint16_t> samples = starSamples(width, height, stars);
        const auto image = imageOf(width, height, samples);
        StarTracker tracker;
        TrackerSettings settings;
        settings.edgeClipping = k.edgeClipping;
        const TrackedFrame f = tracker.frame(*image, 0, 0, settings);
        ASSERT_TRUE(f.found) << describe(f);
        ASSERT_EQ(f.positions.size(), 1u);
        EXPECT_LT(distance(f.positions[0], {target.x, target.y}), 0.2) << describe(f);
        const Vec2 library = libraryCentroid(width, height, samples, {target.x, target.y}, settings.radius);
        EXPECT_LT(distance(f.positions[0], library), 0.1) << describe(f);
        EXPECT_GE(f.snr, StarTracker::kPickSnr);
        EXPECT_EQ(f.drift.x, 0);
        EXPECT_EQ(f.drift.y, 0);
        EXPECT_TRUE(f.positionsChanged);
    }
}

// A frame of the simulated guide camera (its stars, sky, noise and hot pixels): the pick is a star
// the renderer placed, not a hot pixel, clear of the edges, at the library's centroid.
TEST(StarTracker, AutoPickOnTheSimulatedGuideCamera)
{
    using namespace velnor::sim;
    const SyntheticStarField sky(kSkySeed);
    WorkerPool pool(2);
    RenderRequest request;
    request.sensor.width = request.width = 1280;
    request.sensor.height = request.height = 960;
    request.sensor.pixelSizeUm = 3.75;
    request.sensor.fullWellElectrons = 20000;
    request.sensor.hotPixelFraction = 5e-4;
    request.apertureCm = 5;
    request.focalLengthCm = 20;
    request.seeingFwhmArcsec = 7.0;
    request.cameraAngleDeg = 30;
    request.gain = 60;
    request.offset = 20;
    request.stars = &sky;
    request.raDeg = 83;
    request.decDeg = -5;
    request.exposureSeconds = 2;
    const Frame frame = render(request, pool);
    const std::vector<PlacedStar> placed = placeStars(request);
    const auto image = imageOf(frame.width, frame.height, frame.pixels);

    StarTracker tracker;
    TrackerSettings settings;
    const TrackedFrame f = tracker.frame(*image, 0, 0, settings);
    ASSERT_TRUE(f.found) << describe(f);
    const Vec2 p = f.positions[0];
    double nearestPlaced = 1e9;
    for (const PlacedStar &s : placed)
        nearestPlaced = std::min(nearestPlaced, distance({s.x, s.y}, p));
    EXPECT_LT(nearestPlaced, 1.0) << describe(f);
    const double edge = settings.edgeClipping + settings.radius;
    EXPECT_TRUE(p.x >= edge && p.y >= edge && frame.width - p.x >= edge && frame.height - p.y >= edge);
    EXPECT_LT(distance(p, libraryCentroid(frame.width, frame.height, frame.pixels, p, settings.radius)), 0.1);
}

// A star moved by known shifts: the drift is the shift, in both star modes. A change of subframe
// moves the frame, not the star: its position in the new frame moves the other way and the drift
// stays.
TEST(StarTracker, TracksKnownShiftsAndSubframeChanges)
{
    const int sensorWidth = 400, sensorHeight = 300;
    const TestStar star{180.4, 140.7, 1.7, 8000};
    const std::vector<TestStar> field = {{60.2, 50.5, 1.5, 3000}, {330.8, 240.1, 1.5, 2500}};
    struct Step
    {
        Vec2 shift;  // of the star on the sensor since the first frame
        Vec2 origin; // of the frame on the sensor
    };
    const Step steps[] = {
            {{0, 0}, {0, 0}},        {{1.3, -0.7}, {0, 0}},    {{-3.2, 2.45}, {0, 0}}, {{-3.2, 2.45}, {40, 30}},
            {{2.6, 0.35}, {40, 30}}, {{2.6, 0.35}, {100, 70}}, {{5.5, -4.1}, {0, 0}},
    };
    for (const DetectionMode mode : {DetectionMode::Selection, DetectionMode::WeightedSelection}) {
        SCOPED_TRACE(mode == DetectionMode::Selection ? "selection" : "PSF fit");
        StarTracker tracker;
        TrackerSettings settings;
        settings.mode = mode;
        unsigned seed = 11;
        for (const Step &step : steps) {
            SCOPED_TRACE("shift " + std::to_string(step.shift.x) + ", " + std::to_string(step.shift.y) + " origin " +
                         std::to_string(step.origin.x) + ", " + std::to_string(step.origin.y));
            // The subframe: the sensor's stars less the origin, on a frame of its own size.
            const int width = sensorWidth - int(step.origin.x), height = sensorHeight - int(step.origin.y);
            std::vector<TestStar> stars;
            for (TestStar s : field)
                stars.push_back(moved(s, step.origin * -1));
            stars.push_back(moved(moved(star, step.shift), step.origin * -1));
            const auto image = starImage(width, height, stars, seed++);
            const TrackedFrame f = tracker.frame(*image, step.origin.x, step.origin.y, settings);
            ASSERT_TRUE(f.found) << describe(f);
            EXPECT_NEAR(f.drift.x, step.shift.x, 0.1) << describe(f);
            EXPECT_NEAR(f.drift.y, step.shift.y, 0.1) << describe(f);
            const Vec2 expected = Vec2{star.x, star.y} + step.shift - step.origin;
            EXPECT_LT(distance(f.positions[0], expected), 0.1) << describe(f);
            const std::optional<Vec2> sensor = tracker.primarySensorPosition();
            ASSERT_TRUE(sensor);
            EXPECT_LT(distance(*sensor, Vec2{star.x, star.y} + step.shift), 0.1);
        }
        ASSERT_EQ(tracker.references().size(), 1u);
        EXPECT_LT(distance(tracker.references()[0], {star.x, star.y}), 0.1);
        // New references: the drift counts from here.
        tracker.setReferences();
        const auto image = starImage(sensorWidth, sensorHeight, {moved(star, {6.5, -4.1})}, 99);
        const TrackedFrame f = tracker.frame(*image, 0, 0, settings);
        ASSERT_TRUE(f.found) << describe(f);
        EXPECT_NEAR(f.drift.x, 1.0, 0.1);
        EXPECT_NEAR(f.drift.y, 0.0, 0.1);
    }
}

// A hot pixel beside the star, brighter than its peak, neither takes the tracker's search nor
// pulls the centroid: the drift follows the star alone while the hot pixel stays put.
TEST(StarTracker, AHotPixelBesideTheStarIsNotFollowed)
{
    const int width = 300, height = 200;
    const TestStar star{150.4, 100.6, 1.6, 6000};
    const int hotX = 155, hotRow = 97; // 5 px from the star
    for (const DetectionMode mode : {DetectionMode::Selection, DetectionMode::WeightedSelection}) {
        SCOPED_TRACE(mode == DetectionMode::Selection ? "selection" : "PSF fit");
        StarTracker tracker;
        tracker.select(0, star.x + 1, star.y - 1); // chosen by hand: the whole-frame search calls it blended
        TrackerSettings settings;
        settings.mode = mode;
        unsigned seed = 30;
        for (const Vec2 shift : {Vec2{0, 0}, Vec2{1.4, -0.8}, Vec2{-2.3, 1.9}, Vec2{0.6, 3.2}}) {
            SCOPED_TRACE("shift " + std::to_string(shift.x) + ", " + std::to_string(shift.y));
            std::vector<uint16_t> samples = starSamples(width, height, {moved(star, shift)}, seed++);
            samples[size_t(hotRow) * size_t(width) + size_t(hotX)] = 30000;
            const TrackedFrame f = tracker.frame(*imageOf(width, height, samples), 0, 0, settings);
            ASSERT_TRUE(f.found) << describe(f);
            EXPECT_LT(distance(f.positions[0], Vec2{star.x, star.y} + shift), 0.1) << describe(f);
            EXPECT_NEAR(f.drift.x, shift.x, 0.1) << describe(f);
            EXPECT_NEAR(f.drift.y, shift.y, 0.1) << describe(f);
        }
    }
}

// COUNT 3: three stars spread over the frame, none near an edge. Their drift is the stars' common
// shift; one star that moves on its own (a mismeasured or moving object) is left out of it.
TEST(StarTracker, SeveralStarsSpreadOverTheFrameAndAnOutlierIsLeftOut)
{
    const int width = 640, height = 480;
    std::vector<TestStar> stars;
    for (int i = 0; i < 16; ++i)
        stars.push_back({60.3 + 170 * (i % 4) + 0.13 * i, 55.6 + 120 * (i / 4) - 0.21 * i, 1.6, 4000.0 + 900 * i});
    stars.push_back({4.5, 240.2, 1.5, 40000}); // the brightest, at the edge
    StarTracker tracker;
    TrackerSettings settings;
    settings.count = 3;
    settings.edgeClipping = 20;
    const TrackedFrame first = tracker.frame(*starImage(width, height, stars, 5), 0, 0, settings);
    ASSERT_TRUE(first.found) << describe(first);
    ASSERT_EQ(first.positions.size(), 3u) << describe(first);
    for (size_t i = 0; i < 3; ++i) {
        const Vec2 p = first.positions[i];
        EXPECT_FALSE(first.lost[i]);
        EXPECT_TRUE(p.x >= settings.edgeClipping && p.y >= settings.edgeClipping &&
                    width - p.x >= settings.edgeClipping && height - p.y >= settings.edgeClipping)
                << describe(first);
        for (size_t k = 0; k < i; ++k)
            EXPECT_GT(distance(p, first.positions[k]), 250) << "spread over the frame\n" << describe(first);
    }
    // The primary is the brightest clean star, the last of the grid.
    EXPECT_LT(distance(first.positions[0], {stars[15].x, stars[15].y}), 0.2) << describe(first);

    // Which generated star each tracked one is.
    std::vector<size_t> which;
    for (const Vec2 p : first.positions)
        for (size_t s = 0; s < stars.size(); ++s)
            if (distance(p, {stars[s].x, stars[s].y}) < 0.3)
                which.push_back(s);
    ASSERT_EQ(which.size(), 3u);

    const Vec2 common{1.2, -0.6};
    struct Case
    {
        const char *name;
        int outlier; // index of the tracked star moved by another 4 px, or -1
    };
    for (const Case k : {Case{"all together", -1}, Case{"the primary alone", 0}, Case{"a second star alone", 2}}) {
        SCOPED_TRACE(k.name);
        std::vector<TestStar> shifted;
        for (size_t s = 0; s < stars.size(); ++s) {
            Vec2 by = common;
            if (k.outlier >= 0 && s == which[size_t(k.outlier)])
                by = by + Vec2{4, 1.5};
            shifted.push_back(moved(stars[s], by));
        }
        StarTracker copy = tracker;
        const TrackedFrame f = copy.frame(*starImage(width, height, shifted, 6), 0, 0, settings);
        ASSERT_TRUE(f.found) << describe(f);
        EXPECT_NEAR(f.drift.x, common.x, 0.1) << describe(f);
        EXPECT_NEAR(f.drift.y, common.y, 0.1) << describe(f);
        EXPECT_TRUE(f.positionsChanged);
    }
}

// Fewer clean stars than asked for: the slots left over report 0, 0 and lost, and are not searched
// for on every frame (that would be a whole-frame search per frame); a select() of 0, 0 asks again.
TEST(StarTracker, FewerCleanStarsThanAskedFor)
{
    const int width = 400, height = 300;
    const std::vector<TestStar> two = {{80.3, 70.6, 1.6, 9000}, {300.2, 220.4, 1.6, 7000}};
    const TestStar third{300.7, 60.2, 1.6, 5000};
    StarTracker tracker;
    TrackerSettings settings;
    settings.count = 3;
    const TrackedFrame first = tracker.frame(*starImage(width, height, two, 1), 0, 0, settings);
    ASSERT_TRUE(first.found) << describe(first);
    ASSERT_EQ(first.positions.size(), 3u);
    EXPECT_LT(distance(first.positions[0], {two[0].x, two[0].y}), 0.2) << describe(first);
    EXPECT_LT(distance(first.positions[1], {two[1].x, two[1].y}), 0.2) << describe(first);
    EXPECT_TRUE(first.lost[2]);
    EXPECT_EQ(first.positions[2].x, 0);
    EXPECT_EQ(first.positions[2].y, 0);
    ASSERT_EQ(tracker.references().size(), 3u);

    std::vector<TestStar> three = two;
    three.push_back(third);
    const TrackedFrame next = tracker.frame(*starImage(width, height, three, 2), 0, 0, settings);
    EXPECT_TRUE(next.lost[2]) << "not searched for again unasked\n" << describe(next);

    tracker.select(2, 0, 0);
    const TrackedFrame asked = tracker.frame(*starImage(width, height, three, 3), 0, 0, settings);
    EXPECT_FALSE(asked.lost[2]) << describe(asked);
    EXPECT_LT(distance(asked.positions[2], {third.x, third.y}), 0.2) << describe(asked);
    EXPECT_LT(distance(asked.positions[0], {two[0].x, two[0].y}), 0.2) << "the others stay\n" << describe(asked);
}

// A frame without the star (clouds): lost, SNR 0, its last position kept. The search window
// grows by 3 radii per lost frame, so the star found 2.5 radii away after one lost frame is
// taken again, with its reference kept, while a tracker that never lost it does not reach that
// far in one frame; after more lost frames, a star farther away.
TEST(StarTracker, ALostStarIsSearchedForInAGrowingWindow)
{
    const int width = 400, height = 300;
    const TestStar star{200.4, 150.3, 1.6, 9000};
    const TestStar other{60.2, 60.7, 1.6, 3000};
    TrackerSettings settings; // radius 8
    const Vec2 jump{20, -3};  // 2.5 radii

    StarTracker tracker;
    const TrackedFrame first = tracker.frame(*starImage(width, height, {star, other}, 1), 0, 0, settings);
    ASSERT_TRUE(first.found) << describe(first);
    ASSERT_LT(distance(first.positions[0], {star.x, star.y}), 0.2);

    StarTracker steady = tracker;
    const TrackedFrame jumped = steady.frame(*starImage(width, height, {moved(star, jump), other}, 2), 0, 0, settings);
    EXPECT_FALSE(jumped.found) << "a tracked star is searched for within one radius\n" << describe(jumped);

    const TrackedFrame clouded = tracker.frame(*starImage(width, height, {other}, 3), 0, 0, settings);
    EXPECT_FALSE(clouded.found) << describe(clouded);
    EXPECT_EQ(clouded.snr, 0);
    ASSERT_EQ(clouded.lost.size(), 1u);
    EXPECT_TRUE(clouded.lost[0]);
    EXPECT_LT(distance(clouded.positions[0], first.positions[0]), 1e-9);
    EXPECT_FALSE(clouded.positionsChanged);

    const TrackedFrame back = tracker.frame(*starImage(width, height, {moved(star, jump), other}, 4), 0, 0, settings);
    ASSERT_TRUE(back.found) << describe(back);
    EXPECT_FALSE(back.lost[0]);
    EXPECT_GT(back.snr, StarTracker::kPickSnr);
    EXPECT_NEAR(back.drift.x, jump.x, 0.1) << describe(back);
    EXPECT_NEAR(back.drift.y, jump.y, 0.1) << describe(back);
    ASSERT_EQ(tracker.references().size(), 1u);
    EXPECT_LT(distance(tracker.references()[0], first.positions[0]), 1e-9);
    EXPECT_TRUE(back.positionsChanged);

    // Lost for four frames, the window reaches 8 + 4 x 24 = 104 px: not yet the star 120 px away.
    // That frame is the fifth lost one, and the next reaches 128 px.
    for (int i = 0; i < 4; ++i) {
        const TrackedFrame gone = tracker.frame(*starImage(width, height, {other}, 10 + unsigned(i)), 0, 0, settings);
        EXPECT_FALSE(gone.found) << describe(gone);
        EXPECT_LT(distance(gone.positions[0], back.positions[0]), 1e-9) << describe(gone);
    }
    const Vec2 far = jump + Vec2{-120, 100}; // 120 px from where it was last seen
    const TrackedFrame beyond = tracker.frame(*starImage(width, height, {moved(star, far), other}, 20), 0, 0, settings);
    EXPECT_FALSE(beyond.found) << describe(beyond);
    const TrackedFrame again = tracker.frame(*starImage(width, height, {moved(star, far), other}, 21), 0, 0, settings);
    ASSERT_TRUE(again.found) << describe(again);
    EXPECT_NEAR(again.drift.x, far.x, 0.1) << describe(again);
    EXPECT_NEAR(again.drift.y, far.y, 0.1) << describe(again);
}

namespace star_tracker_test {

// A bright disc of `radius` px on the noisy sky, its edge pixels lit by their covered share (4 x 4
// samples), and lone hot pixels that the centroid must not count.
std::vector<uint16_t> discSamples(int width, int height, Vec2 centre, double radius, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 3);
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    covered += std::hypot(x + (sx + 0.5) / 4 - centre.x, y + (sy + 0.5) / 4 - centre.y) <= radius;
            const double v = 1000 + noise(rng) + 5000.0 * covered / 16;
            out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
        }
    for (int i = 0; i < 30; ++i)
        out[size_t(7 + 5 * (i % 6)) * size_t(width) + size_t(9 + 11 * i)] = 40000;
    return out;
}

} // namespace star_tracker_test

// The centroid mode follows a bright disc (a planet) wherever it moves; a frame with nothing but
// sky and hot pixels has no light to follow. A change to a star mode starts over.
TEST(StarTracker, CentroidFollowsAShiftedBrightDisc)
{
    const int width = 400, height = 300;
    const Vec2 start{190.3, 160.8};
    StarTracker tracker;
    TrackerSettings settings;
    settings.mode = DetectionMode::Centroid;
    settings.count = 3; // ignored
    unsigned seed = 1;
    for (const Vec2 shift : {Vec2{0, 0}, Vec2{0.4, -0.3}, Vec2{7.25, 3.5}, Vec2{-40.6, 22.1}}) {
        SCOPED_TRACE("shift " + std::to_string(shift.x) + ", " + std::to_string(shift.y));
        const auto image = imageOf(width, height, discSamples(width, height, start + shift, 30, seed++));
        const TrackedFrame f = tracker.frame(*image, 0, 0, settings);
        ASSERT_TRUE(f.found) << describe(f);
        ASSERT_EQ(f.positions.size(), 1u);
        EXPECT_LT(distance(f.positions[0], start + shift), 0.1) << describe(f);
        EXPECT_NEAR(f.drift.x, shift.x, 0.1);
        EXPECT_NEAR(f.drift.y, shift.y, 0.1);
        EXPECT_GT(f.snr, 100);
    }
    std::vector<uint16_t> empty = discSamples(width, height, {-500, -500}, 30, 50);
    const TrackedFrame none = tracker.frame(*imageOf(width, height, empty), 0, 0, settings);
    EXPECT_FALSE(none.found) << describe(none);
    EXPECT_EQ(none.snr, 0);

    // Back to a star mode, the tracker starts over: it picks a star rather than following the
    // disc's last place.
    settings.mode = DetectionMode::Selection;
    settings.count = 1;
    const TestStar star{300.4, 80.7, 1.6, 9000};
    const TrackedFrame picked = tracker.frame(*starImage(width, height, {star}, 60), 0, 0, settings);
    ASSERT_TRUE(picked.found) << describe(picked);
    EXPECT_LT(distance(picked.positions[0], {star.x, star.y}), 0.2) << describe(picked);
    EXPECT_LT(distance(picked.drift, {0, 0}), 1e-9);
}

// select() takes effect at the next frame, in the coordinates of the frame the client saw;
// select(0, 0, 0) picks again (the brightest clean star).
TEST(StarTracker, SelectionTakesEffectAtTheNextFrame)
{
    const int width = 400, height = 300;
    const TestStar bright{250.6, 120.2, 1.6, 15000}, faint{100.3, 200.7, 1.6, 4000};
    const Vec2 origin{30, 20}; // the frames are subframes at this origin
    auto image = [&](unsigned seed) {
        return starImage(width, height, {moved(bright, origin * -1), moved(faint, origin * -1)}, seed);
    };
    const Vec2 brightAt = Vec2{bright.x, bright.y} - origin, faintAt = Vec2{faint.x, faint.y} - origin;
    StarTracker tracker;
    TrackerSettings settings;
    TrackedFrame f = tracker.frame(*image(1), origin.x, origin.y, settings);
    ASSERT_TRUE(f.found) << describe(f);
    EXPECT_LT(distance(f.positions[0], brightAt), 0.2) << describe(f);

    tracker.select(0, faintAt.x + 2, faintAt.y - 1.5); // a click near the faint star
    ASSERT_TRUE(tracker.primarySensorPosition());
    EXPECT_LT(distance(*tracker.primarySensorPosition(), {bright.x, bright.y}), 0.2) << "not before the next frame";
    f = tracker.frame(*image(2), origin.x, origin.y, settings);
    ASSERT_TRUE(f.found) << describe(f);
    EXPECT_LT(distance(f.positions[0], faintAt), 0.2) << describe(f);
    EXPECT_TRUE(f.positionsChanged);
    EXPECT_LT(distance(f.drift, {0, 0}), 0.1) << "a new star counts from where it is chosen";
    ASSERT_EQ(tracker.references().size(), 1u);
    EXPECT_LT(distance(tracker.references()[0], {faint.x, faint.y}), 0.2);

    tracker.select(0, 0, 0);
    f = tracker.frame(*image(3), origin.x, origin.y, settings);
    ASSERT_TRUE(f.found) << describe(f);
    EXPECT_LT(distance(f.positions[0], brightAt), 0.2) << describe(f);

    // After reset(), a selection waiting for the next frame is still taken.
    tracker.select(0, faintAt.x, faintAt.y);
    tracker.reset();
    EXPECT_FALSE(tracker.primarySensorPosition());
    f = tracker.frame(*image(4), origin.x, origin.y, settings);
    ASSERT_TRUE(f.found) << describe(f);
    EXPECT_LT(distance(f.positions[0], faintAt), 0.2) << describe(f);
}

// On faint, noise-dominated stars the Gaussian fit places the star better than the thresholded
// centroid, which only weighs the few pixels above 3σ: its RMS error over 50 noisy frames is
// lower.
TEST(StarTracker, ThePsfFitBeatsTheCentroidOnFaintStars)
{
    const int width = 64, height = 64;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> subpixel(-0.5, 0.5);
    double squaredFit = 0, squaredCentroid = 0;
    int measured = 0;
    for (unsigned frame = 0; frame < 50; ++frame) {
        const TestStar star{32 + subpixel(rng), 32 + subpixel(rng), 1.4, 18}; // 6σ
        const auto image = starImage(width, height, {star}, 100 + frame);
        Vec2 result[2];
        bool found = true;
        for (const DetectionMode mode : {DetectionMode::Selection, DetectionMode::WeightedSelection}) {
            StarTracker tracker;
            tracker.select(0, std::floor(star.x) + 0.5, std::floor(star.y) + 0.5);
            TrackerSettings settings;
            settings.mode = mode;
            settings.radius = 6;
            const TrackedFrame f = tracker.frame(*image, 0, 0, settings);
            found = found && f.found;
            result[mode == DetectionMode::WeightedSelection ? 1 : 0] = f.positions.empty() ? Vec2{} : f.positions[0];
        }
        if (!found)
            continue;
        ++measured;
        squaredCentroid += std::pow(distance(result[0], {star.x, star.y}), 2);
        squaredFit += std::pow(distance(result[1], {star.x, star.y}), 2);
    }
    ASSERT_GE(measured, 40);
    const double rmsCentroid = std::sqrt(squaredCentroid / measured), rmsFit = std::sqrt(squaredFit / measured);
    EXPECT_LT(rmsFit, 0.8 * rmsCentroid) << "fit " << rmsFit << " px, centroid " << rmsCentroid << " px";
    EXPECT_LT(rmsFit, 0.3);
}

// A frame that cannot be searched gives its reason and keeps the stars.
TEST(StarTracker, AnUndecodableFrameGivesAnError)
{
    StarTracker tracker;
    TrackerSettings settings;
    const TrackedFrame first = tracker.frame(*starImage(200, 150, {{100.5, 70.5, 1.6, 9000}}), 0, 0, settings);
    ASSERT_TRUE(first.found) << describe(first);
    const Image broken(QByteArray("not a frame"), QStringLiteral(".raw"), ImageOptions{});
    const TrackedFrame f = tracker.frame(broken, 0, 0, settings);
    EXPECT_FALSE(f.found);
    EXPECT_FALSE(f.error.empty());
    ASSERT_EQ(f.positions.size(), 1u);
    EXPECT_LT(distance(f.positions[0], first.positions[0]), 1e-9);
}

// The physics of the simulated cameras, without the bus: the sky model, the renderer (noise,
// dark current, focus, binning, star positions), the mount error model with guide pulses.

#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/MountErrorModel.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"
#include "tests/modules/simulation/StarMeasure.h"

#include <gtest/gtest.h>
#include <velnor.h>
#include <velnorcat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

using namespace velnor::sim;

namespace {

// One star of the given magnitude, placed at an offset (arcseconds east and north) from a
// fixed position.
class OneStar final : public StarSource
{
public:
    OneStar(double raDeg, double decDeg, double magnitude)
        : star_{raDeg, decDeg, magnitude, 0.65}
    {}
    std::vector<Star> starsAround(double, double, double) const override { return {star_}; }

private:
    Star star_;
};

// The synthetic sky, keeping the largest radius a render asked it for.
class RecordingField final : public StarSource
{
public:
    std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg) const override
    {
        askedDeg = std::max(askedDeg, radiusDeg);
        return field_.starsAround(raDeg, decDeg, radiusDeg);
    }
    mutable double askedDeg = 0;

private:
    SyntheticStarField field_{kSkySeed};
};

WorkerPool &pool()
{
    static WorkerPool instance(3);
    return instance;
}

RenderRequest smallCamera()
{
    RenderRequest r;
    r.sensor.width = 256;
    r.sensor.height = 192;
    r.sensor.pixelSizeUm = 3.76;
    r.sensor.hotPixelFraction = 0;
    r.width = 256;
    r.height = 192;
    r.raDeg = 83.8;
    r.decDeg = -5.4;
    r.gain = 100;
    r.offset = 50;
    r.sensorTemperatureC = -10;
    r.apertureCm = 8;
    r.focalLengthCm = 40;
    r.vignetting = 0;
    return r;
}

double mean(const std::vector<uint16_t> &v)
{
    return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

double standardDeviation(const std::vector<uint16_t> &v)
{
    const double m = mean(v);
    double sum = 0;
    for (uint16_t x : v)
        sum += (x - m) * (x - m);
    return std::sqrt(sum / v.size());
}

} // namespace

TEST(SkyModel, SameCellsGiveSameStarsAndDensityMatchesTheSky)
{
    const SyntheticStarField field(42);
    const auto first = field.starsAround(10.0, 20.0, 1.0);
    const auto again = field.starsAround(10.0, 20.0, 1.0);
    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i].raDeg, again[i].raDeg);

    // Stars within 1° of the position against the density the model follows.
    int inside = 0;
    for (const Star &star : first) {
        double xi, eta;
        ASSERT_TRUE(projectGnomonic(star.raDeg, star.decDeg, 10.0, 20.0, xi, eta));
        if (std::hypot(xi, eta) * 180 / 3.141592653589793 <= 1.0)
            ++inside;
    }
    const double expected = 3.141592653589793 * SyntheticStarField::densityPerSquareDegree(16.5);
    EXPECT_NEAR(inside, expected, 0.15 * expected);

    // Across RA 0/360 and near the pole the query still finds stars.
    EXPECT_FALSE(field.starsAround(359.9, 0.0, 0.5).empty());
    EXPECT_FALSE(field.starsAround(0.0, 89.9, 0.5).empty());
    EXPECT_NE(SyntheticStarField(43).starsAround(10.0, 20.0, 1.0).size(), 0u);
}

// Back from the tangent plane to the sky: where a star projects is where it came from, across
// RA 0/360, south of the equator and near the pole.
// The catalogue's sky: every catalogue star of the cone comes (the same ones the catalogue gives
// without fill stars), fill stars reach down to the faintest useful magnitude and never past 14,
// and a wider cone or a fainter limit only adds stars.
TEST(SkyModel, CatalogueFieldGivesTheCatalogueStarsAndFillsDownToTheUsefulLimit)
{
    struct Cone
    {
        double raDeg, decDeg, radiusDeg;
    };
    for (const Cone cone : {Cone{84.0, 21.0, 1.5}, Cone{200.0, -40.0, 1.0}, Cone{37.5, 89.0, 2.0}}) {
        SCOPED_TRACE(std::to_string(cone.raDeg) + ", " + std::to_string(cone.decDeg));
        std::vector<std::pair<double, double>> catalogue;
        velnorcat_sky_stars(
                cone.raDeg / 15.0, cone.decDeg, cone.radiusDeg, 14.0f, 0,
                [](void *user, double raH, double dec, float, uint32_t) {
                    static_cast<std::vector<std::pair<double, double>> *>(user)->emplace_back(raH * 15.0, dec);
                },
                &catalogue);
        ASSERT_FALSE(catalogue.empty());
        const CatalogueStarField field;
        const std::vector<Star> deep = field.starsAround(cone.raDeg, cone.decDeg, cone.radiusDeg, 30.0);
        const std::vector<Star> shallow = field.starsAround(cone.raDeg, cone.decDeg, cone.radiusDeg, 11.0);
        const std::vector<Star> narrow = field.starsAround(cone.raDeg, cone.decDeg, 0.5 * cone.radiusDeg, 30.0);
        for (const auto &[ra, dec] : catalogue)
            EXPECT_TRUE(
                    std::any_of(deep.begin(), deep.end(),
                                [&, ra = ra, dec = dec](const Star &s) { return s.raDeg == ra && s.decDeg == dec; }))
                    << "catalogue star " << ra << ", " << dec << " missing";
        double faintestDeep = 0, faintestShallow = 0;
        for (const Star &s : deep)
            faintestDeep = std::max(faintestDeep, s.magnitude);
        for (const Star &s : shallow)
            faintestShallow = std::max(faintestShallow, s.magnitude);
        EXPECT_LE(faintestDeep, 14.0);
        EXPECT_GT(faintestDeep, 13.0) << "fill stars should reach the faintest magnitude";
        EXPECT_LE(faintestShallow, 11.0);
        EXPECT_GT(deep.size(), catalogue.size());
        EXPECT_LT(shallow.size(), deep.size());
        EXPECT_LT(narrow.size(), deep.size());
        // The same cone gives the same stars.
        const std::vector<Star> again = field.starsAround(cone.raDeg, cone.decDeg, cone.radiusDeg, 30.0);
        ASSERT_EQ(again.size(), deep.size());
        for (size_t i = 0; i < deep.size(); ++i)
            EXPECT_EQ(again[i].raDeg, deep[i].raDeg);
    }
}

// The faintest useful magnitude: fainter with a longer exposure or a larger aperture, brighter
// under a bright sky or through clouds, and none at all when the clouds let nothing through.
TEST(Renderer, FaintestUsefulMagnitudeFollowsExposureApertureSkyAndClouds)
{
    RenderRequest base;
    base.sensor.width = 1000;
    base.sensor.height = 1000;
    base.sensor.pixelSizeUm = 6;
    base.exposureSeconds = 1;
    const double reference = faintestUsefulMagnitude(base);
    EXPECT_GT(reference, 8.0);
    EXPECT_LT(reference, 20.0);
    struct Case
    {
        const char *what;
        std::function<void(RenderRequest &)> change;
        bool fainter;
    };
    const Case cases[] = {{"longer exposure", [](RenderRequest &r) { r.exposureSeconds = 30; }, true},
                          {"larger aperture", [](RenderRequest &r) { r.apertureCm = 20; }, true},
                          {"brighter sky", [](RenderRequest &r) { r.skyMagnitudePerArcsec2 = 17; }, false},
                          {"clouds", [](RenderRequest &r) { r.cloudTransmission = 0.2; }, false},
                          {"defocus", [](RenderRequest &r) { r.defocusUm = 400; }, false}};
    for (const Case &c : cases) {
        RenderRequest r = base;
        c.change(r);
        const double limit = faintestUsefulMagnitude(r);
        if (c.fainter)
            EXPECT_GT(limit, reference + 0.5) << c.what;
        else
            EXPECT_LT(limit, reference - 0.5) << c.what;
    }
    RenderRequest overcast = base;
    overcast.cloudTransmission = 0;
    EXPECT_LT(faintestUsefulMagnitude(overcast), -20);
}

TEST(SkyModel, GnomonicProjectionRoundTrips)
{
    struct Case
    {
        double centreRaDeg, centreDecDeg, raDeg, decDeg;
    };
    const Case cases[] = {{83.8, -5.4, 85.1, -3.2},
                          {359.5, 10.0, 0.7, 11.5},
                          {0.5, -30.0, 358.9, -32.0},
                          {120.0, 88.0, 300.0, 87.0},
                          {10.0, 20.0, 10.0, 20.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.raDeg) + ", " + std::to_string(c.decDeg));
        double xi = 0, eta = 0, ra = 0, dec = 0;
        ASSERT_TRUE(projectGnomonic(c.raDeg, c.decDeg, c.centreRaDeg, c.centreDecDeg, xi, eta));
        unprojectGnomonic(xi, eta, c.centreRaDeg, c.centreDecDeg, ra, dec);
        EXPECT_NEAR(ra, c.raDeg, 1e-9);
        EXPECT_NEAR(dec, c.decDeg, 1e-9);
    }
}

TEST(Renderer, IsDeterministicForOneSeedAndNotAcrossSeeds)
{
    const SyntheticStarField field(7);
    RenderRequest r = smallCamera();
    r.stars = &field;
    r.seed = 11;
    const Frame a = render(r, pool());
    WorkerPool single(1);
    const Frame b = render(r, single); // another number of threads
    EXPECT_EQ(a.pixels, b.pixels);
    r.seed = 12;
    EXPECT_NE(render(r, pool()).pixels, a.pixels);
}

// Bias, dark and flat levels and noise against the sensor model's own numbers.
TEST(Renderer, FrameTypesHaveTheExpectedLevelAndNoise)
{
    struct Case
    {
        FrameType type;
        double seconds, temperature;
    };
    const Case cases[] = {{FrameType::Bias, 10, -10},
                          {FrameType::Dark, 300, 20},
                          {FrameType::Dark, 300, -10},
                          {FrameType::Flat, 2, -10},
                          {FrameType::DarkFlat, 2, -10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        RenderRequest r = smallCamera();
        r.type = c.type;
        r.exposureSeconds = c.seconds;
        r.sensorTemperatureC = c.temperature;
        const Frame frame = render(r, pool());
        const double g = r.sensor.electronsPerAdu(r.gain);
        const double bias = r.offset * r.sensor.biasPerOffset;
        double electrons = 0;
        if (c.type == FrameType::Dark || c.type == FrameType::DarkFlat)
            electrons = r.sensor.darkCurrent(c.temperature) * c.seconds;
        if (c.type == FrameType::Flat)
            electrons = r.flatElectronsPerSecond * c.seconds + r.sensor.darkCurrent(c.temperature) * c.seconds;
        const double noise = std::sqrt(electrons + std::pow(r.sensor.readNoiseElectrons(r.gain), 2)) / g;
        EXPECT_NEAR(mean(frame.pixels), bias + electrons / g, 0.02 * (bias + electrons / g));
        EXPECT_NEAR(standardDeviation(frame.pixels), noise, 0.05 * noise);
    }
}

TEST(Renderer, DarkCurrentFallsWithSensorTemperature)
{
    double previous = 1e9;
    for (double temperature : {25.0, 10.0, 0.0, -15.0}) {
        RenderRequest r = smallCamera();
        r.type = FrameType::Dark;
        r.exposureSeconds = 600;
        r.sensorTemperatureC = temperature;
        const double level = mean(render(r, pool()).pixels);
        EXPECT_LT(level, previous) << temperature;
        previous = level;
    }
}

TEST(Renderer, HotPixelsStayInPlaceAndScaleWithExposure)
{
    RenderRequest r = smallCamera();
    r.sensor.hotPixelFraction = 2e-3;
    r.type = FrameType::Dark;
    r.sensorTemperatureC = 20;
    r.exposureSeconds = 60;
    const Frame a = render(r, pool());
    r.seed = 99;
    const Frame b = render(r, pool());
    const double bias = r.offset * r.sensor.biasPerOffset;
    int hot = 0, shared = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (a.pixels[i] > bias + 1000) {
            ++hot;
            shared += b.pixels[i] > bias + 500;
        }
    }
    EXPECT_GT(hot, 10);
    EXPECT_EQ(shared, hot);
}

// Star light is integrated over pixels, so the measured centroid lands where the star was put,
// and a guide pulse moves it by pulse × rate × 15″/s over the pixel scale, rotated with the camera.
TEST(Renderer, StarLandsAtItsPositionAndFollowsGuidePulses)
{
    struct Case
    {
        GuideDirection direction;
        double milliseconds, rate, angleDeg;
    };
    const Case cases[] = {{GuideDirection::West, 2000, 0.5, 0},
                          {GuideDirection::East, 1500, 1.0, 0},
                          {GuideDirection::North, 1000, 0.5, 0},
                          {GuideDirection::West, 2000, 0.5, 30},
                          {GuideDirection::South, 3000, 0.25, -75}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.milliseconds);
        RenderRequest r = smallCamera();
        const OneStar star(r.raDeg, r.decDeg, 9);
        r.stars = &star;
        r.cameraAngleDeg = c.angleDeg;
        r.exposureSeconds = 1;
        const double scale = r.pixelScaleArcsec();
        const Frame before = render(r, pool());
        const auto m0 = simtest::measureStar(before.pixels, before.width, before.height, 128, 96, 8);
        EXPECT_NEAR(m0.x, 128.0, 0.05);
        EXPECT_NEAR(m0.y, 96.0, 0.05);

        MountErrorModel mount;
        mount.setSettings({0, 0, 0, 0, 0});
        mount.pulse(c.direction, c.milliseconds, c.rate, 100.0);
        const SkyOffset offset = mount.pointingOffset(200.0, 0);
        r.offsetEastArcsec = offset.eastArcsec;
        r.offsetNorthArcsec = offset.northArcsec;
        const double arcsec = c.milliseconds / 1000 * c.rate * 15;
        double east = 0, north = 0;
        switch (c.direction) {
        case GuideDirection::East: east = arcsec; break;
        case GuideDirection::West: east = -arcsec; break;
        case GuideDirection::North: north = arcsec; break;
        case GuideDirection::South: north = -arcsec; break;
        }
        // The field moves opposite to the telescope: east is left and north is up on the sensor.
        const double a = c.angleDeg * 3.141592653589793 / 180;
        const double u = east * std::cos(a) + north * std::sin(a);
        const double v = -east * std::sin(a) + north * std::cos(a);
        const Frame after = render(r, pool());
        const auto m1 =
                simtest::measureStar(after.pixels, after.width, after.height, 128 + u / scale, 96 + v / scale, 8);
        EXPECT_NEAR(m1.x - m0.x, u / scale, 0.08);
        EXPECT_NEAR(m1.y - m0.y, v / scale, 0.08);
    }
}

TEST(Renderer, HalfFluxDiameterGrowsWithDefocusAndIsSmallestInFocus)
{
    std::vector<std::pair<double, double>> hfdByDefocus;
    for (double defocus : {-300.0, -150.0, -60.0, 0.0, 60.0, 150.0, 300.0}) {
        RenderRequest r = smallCamera();
        const OneStar star(r.raDeg, r.decDeg, 8);
        r.stars = &star;
        r.defocusUm = defocus;
        const Frame frame = render(r, pool());
        double fwhm = 0, hfd = 0, peak = 0;
        ASSERT_EQ(velnor_selection_psf(VELNOR_RAW_MONO16, frame.pixels.data(), 128, 96, 12, frame.width, frame.height,
                                       &fwhm, &hfd, &peak),
                  0)
                << defocus;
        hfdByDefocus.emplace_back(defocus, hfd);
        // A Gaussian's half-flux diameter equals its FWHM.
        EXPECT_NEAR(hfd, r.fwhmPixels(), 0.12 * r.fwhmPixels() + 0.3) << defocus;
    }
    for (size_t i = 0; i + 1 < hfdByDefocus.size(); ++i) {
        if (hfdByDefocus[i + 1].first <= 0)
            EXPECT_GT(hfdByDefocus[i].second, hfdByDefocus[i + 1].second);
        else
            EXPECT_LT(hfdByDefocus[i].second, hfdByDefocus[i + 1].second);
    }
}

TEST(Renderer, BinningAndSubframeKeepTheStarsFlux)
{
    RenderRequest r = smallCamera();
    const OneStar star(r.raDeg, r.decDeg, 9);
    r.stars = &star;
    r.offset = 20;
    const Frame full = render(r, pool());
    const auto m = simtest::measureStar(full.pixels, full.width, full.height, 128, 96, 10);

    r.binX = r.binY = 2;
    const Frame binned = render(r, pool());
    EXPECT_EQ(binned.width, 128);
    EXPECT_EQ(binned.height, 96);
    const auto mb = simtest::measureStar(binned.pixels, binned.width, binned.height, 64, 48, 6);
    EXPECT_NEAR(mb.x, 64.0, 0.05);
    EXPECT_NEAR(mb.flux, m.flux, 0.05 * m.flux);

    r.binX = r.binY = 1;
    r.left = 100;
    r.top = 60;
    r.width = 64;
    r.height = 64;
    const Frame sub = render(r, pool());
    EXPECT_EQ(sub.width, 64);
    const auto ms = simtest::measureStar(sub.pixels, sub.width, sub.height, 28, 36, 10);
    EXPECT_NEAR(ms.x, 28.0, 0.05);
    EXPECT_NEAR(ms.y, 36.0, 0.05);
}

// A subframe places every star of the full frame that falls on it, where it falls, and asks the
// sky only for what can reach it: a small window of a large sensor costs little, wherever it is.
TEST(Renderer, SubframesPlaceTheirStarsAndAskForNoMoreSkyThanReachesThem)
{
    RenderRequest r;
    r.sensor.width = 6000; // a full-frame sensor behind the simulator's default optics
    r.sensor.height = 4000;
    r.sensor.pixelSizeUm = 6.0;
    r.width = r.sensor.width;
    r.height = r.sensor.height;
    r.raDeg = 83.8;
    r.decDeg = -5.4;
    r.cameraAngleDeg = 30;
    r.exposureSeconds = 10;
    const RecordingField wholeSky;
    r.stars = &wholeSky;
    const std::vector<PlacedStar> whole = placeStars(r);
    ASSERT_GT(whole.size(), 1000u);
    const double wholeRadiusDeg = wholeSky.askedDeg;

    struct Case
    {
        const char *what;
        int left, top, width, height, bin;
        double mostOfTheRadius; // the largest share of the whole frame's radius it may ask for
    };
    const Case cases[] = {{"a window in the middle", 2900, 1900, 200, 200, 1, 0.06},
                          {"a binned window in the middle", 2200, 1500, 1600, 1000, 2, 0.35},
                          {"a window in a corner", 0, 0, 200, 200, 1, 0.06},
                          {"a window off the middle", 5000, 1000, 500, 300, 1, 0.1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RenderRequest sub = r;
        sub.left = c.left;
        sub.top = c.top;
        sub.width = c.width;
        sub.height = c.height;
        sub.binX = sub.binY = c.bin;
        const RecordingField sky;
        sub.stars = &sky;
        const std::vector<PlacedStar> placed = placeStars(sub);
        EXPECT_LE(sky.askedDeg, c.mostOfTheRadius * wholeRadiusDeg);

        // Every star of the whole frame on the subframe is there, binned and shifted.
        int onTheFrame = 0;
        for (const PlacedStar &star : whole) {
            if (star.x < c.left || star.x >= c.left + c.width || star.y < c.top || star.y >= c.top + c.height)
                continue;
            ++onTheFrame;
            const double x = (star.x - c.left) / c.bin, y = (star.y - c.top) / c.bin;
            const bool found = std::any_of(placed.begin(), placed.end(), [&](const PlacedStar &p) {
                return std::fabs(p.x - x) < 1e-6 && std::fabs(p.y - y) < 1e-6;
            });
            EXPECT_TRUE(found) << "star at " << star.x << ", " << star.y;
        }
        EXPECT_GT(onTheFrame, 0);
    }
}

TEST(MountErrorModel, PulsesAccumulateAndANewPulseRestartsTheTimer)
{
    MountErrorModel mount;
    mount.setSettings({0, 0, 0, 0, 0});
    mount.pulse(GuideDirection::East, 1000, 0.5, 10.0);
    EXPECT_DOUBLE_EQ(mount.guideOffset(10.5).eastArcsec, 3.75); // half-way through
    mount.pulse(GuideDirection::West, 400, 0.5, 10.5);          // restarts the RA timer
    EXPECT_DOUBLE_EQ(mount.guideOffset(20).eastArcsec, 3.75 - 3.0);
    mount.pulse(GuideDirection::South, 2000, 1.0, 30);
    EXPECT_DOUBLE_EQ(mount.guideOffset(40).northArcsec, -30.0);

    // The error model: periodic error and drift, and jitter that depends on the frame only.
    MountErrorModel tracking(5);
    tracking.setSettings({10, 400, 1.0, 2.0, 0.5});
    EXPECT_EQ(tracking.trackingError(100, 3).eastArcsec, tracking.trackingError(100, 3).eastArcsec);
    EXPECT_NE(tracking.trackingError(100, 3).eastArcsec, tracking.trackingError(100, 4).eastArcsec);
    tracking.setSettings({10, 400, 1.0, 2.0, 0});
    EXPECT_NEAR(tracking.trackingError(100, 0).eastArcsec, 10 + 100.0 / 60, 1e-9);
    EXPECT_NEAR(tracking.trackingError(120, 0).northArcsec, 4.0, 1e-9);
}

// The Dec gear's backlash: a Dec pulse against the way the gear last moved the mount loses its
// first decBacklashMs; the slack taken up by short pulses carries over to the next one that way.
TEST(MountErrorModel, DecBacklashSwallowsTheStartOfAReversal)
{
    using D = GuideDirection;
    struct Pulse
    {
        D direction;
        double ms, start;       // start in seconds; each pulse is seen when the next starts
        double eastMs, northMs; // the guide offset then, in ms of pulse at the sidereal rate
    };
    struct Case
    {
        const char *name;
        double backlashMs;
        std::vector<Pulse> pulses;
    };
    const Case cases[] = {
            {"reversal loses the backlash once",
             300,
             {{D::North, 1000, 0, 0, 1000}, {D::South, 1000, 10, 0, 300}, {D::South, 1000, 20, 0, -700}}},
            {"no backlash", 0, {{D::North, 1000, 0, 0, 1000}, {D::South, 1000, 10, 0, 0}}},
            {"the first pulse of all moves in full", 300, {{D::South, 500, 0, 0, -500}, {D::South, 200, 10, 0, -700}}},
            {"short pulses take the slack up in parts",
             300,
             {{D::North, 1000, 0, 0, 1000},
              {D::South, 200, 10, 0, 1000},
              {D::South, 200, 20, 0, 900},
              {D::South, 100, 30, 0, 800}}},
            {"a pulse the way the gear bears moves in full and the slack is whole again",
             300,
             {{D::North, 1000, 0, 0, 1000},
              {D::South, 200, 10, 0, 1000},
              {D::North, 500, 20, 0, 1500},
              {D::South, 500, 30, 0, 1300}}},
            {"a reversal cut short keeps the slack it took up",
             300,
             {{D::North, 1000, 0, 0, 1000}, {D::South, 1000, 10, 0, 1000}, {D::South, 1000, 10.1, 0, 200}}},
            {"a zero pulse takes nothing up",
             300,
             {{D::North, 1000, 0, 0, 1000}, {D::South, 0, 10, 0, 1000}, {D::South, 1000, 20, 0, 300}}},
            {"right ascension has none", 300, {{D::East, 1000, 0, 1000, 0}, {D::West, 1000, 10, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MountErrorModel mount;
        MountErrorSettings settings{0, 0, 0, 0, 0};
        settings.decBacklashMs = c.backlashMs;
        mount.setSettings(settings);
        for (size_t i = 0; i < c.pulses.size(); ++i) {
            const Pulse &p = c.pulses[i];
            SCOPED_TRACE(i);
            mount.pulse(p.direction, p.ms, 1.0, p.start);
            const double seen = i + 1 < c.pulses.size() ? c.pulses[i + 1].start : p.start + 60;
            const SkyOffset offset = mount.guideOffset(seen);
            EXPECT_NEAR(offset.eastArcsec, p.eastMs * 0.015, 1e-9);
            EXPECT_NEAR(offset.northArcsec, p.northMs * 0.015, 1e-9);
            // Without jitter the steady offset is the one every frame shows.
            EXPECT_NEAR(mount.steadyPointingOffset(seen).northArcsec, mount.pointingOffset(seen, i).northArcsec, 1e-9);
        }
    }

    // The take-up comes first: during it the mount stands still, then moves at the guide rate.
    MountErrorModel mount;
    MountErrorSettings settings{0, 0, 0, 0, 0};
    settings.decBacklashMs = 300;
    mount.setSettings(settings);
    mount.pulse(GuideDirection::North, 1000, 1.0, 0);
    mount.pulse(GuideDirection::South, 1000, 1.0, 10);
    EXPECT_DOUBLE_EQ(mount.guideOffset(10.2).northArcsec, 15.0);
    EXPECT_NEAR(mount.guideOffset(10.5).northArcsec, 15.0 - 0.2 * 15.0, 1e-9);
}

// Mirrored optics flip the star field left-right about the sensor's centre; rows stay.
TEST(Renderer, MirrorFlipsTheStarsLeftRight)
{
    RenderRequest r = smallCamera();
    const OneStar star(r.raDeg, r.decDeg, 9);
    r.stars = &star;
    r.cameraAngleDeg = 30;
    r.offsetEastArcsec = 40; // the star away from the centre
    r.offsetNorthArcsec = 25;
    const std::vector<PlacedStar> direct = placeStars(r);
    r.mirror = true;
    const std::vector<PlacedStar> mirrored = placeStars(r);
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_GT(std::fabs(direct[0].x - 128), 5);
    EXPECT_NEAR(mirrored[0].x, r.sensor.width - direct[0].x, 1e-9);
    EXPECT_NEAR(mirrored[0].y, direct[0].y, 1e-9);

    // A subframe places it where the mirrored full frame does.
    r.left = 64;
    r.width = 160;
    const std::vector<PlacedStar> part = placeStars(r);
    ASSERT_EQ(part.size(), 1u);
    EXPECT_NEAR(part[0].x, mirrored[0].x - 64, 1e-9);

    // On a real field, a window off the middle of a mirrored sensor holds every star the whole
    // mirrored frame puts there: it asks the sky around the right point.
    RenderRequest wide;
    wide.sensor.width = wide.width = 6000;
    wide.sensor.height = wide.height = 4000;
    wide.sensor.pixelSizeUm = 6.0;
    wide.raDeg = 83.8;
    wide.decDeg = -5.4;
    wide.cameraAngleDeg = 30;
    wide.exposureSeconds = 10;
    wide.mirror = true;
    const RecordingField sky;
    wide.stars = &sky;
    const std::vector<PlacedStar> whole = placeStars(wide);
    wide.left = 200;
    wide.top = 1000;
    wide.width = 500;
    wide.height = 300;
    const std::vector<PlacedStar> window = placeStars(wide);
    int onTheWindow = 0;
    for (const PlacedStar &star : whole) {
        if (star.x < 200 || star.x >= 700 || star.y < 1000 || star.y >= 1300)
            continue;
        ++onTheWindow;
        EXPECT_TRUE(std::any_of(window.begin(), window.end(),
                                [&](const PlacedStar &p) {
                                    return std::fabs(p.x - (star.x - 200)) < 1e-6 &&
                                           std::fabs(p.y - (star.y - 1000)) < 1e-6;
                                }))
                << "star at " << star.x << ", " << star.y;
    }
    EXPECT_GT(onTheWindow, 0);
}

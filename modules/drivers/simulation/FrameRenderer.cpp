#include "modules/drivers/simulation/FrameRenderer.h"

#include "modules/drivers/simulation/Constants.h"
#include "modules/drivers/simulation/Random.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#ifdef VELNOR_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace velnor::sim {

namespace {

// An object made once and never freed, so that workers still running while the process exits can use it. The
// pointer that keeps it lives in the module, which may be unloaded before the process exits: the leak checker is
// told that the object and what it holds are meant to stay.
template<typename T>
T *keptForTheProcess(T *object)
{
#ifdef VELNOR_ADDRESS_SANITIZER
    __lsan_ignore_object(object);
#endif
    return object;
}

// Photons per second and square centimetre from a star of magnitude 0 in a broad visual band.
constexpr double kZeroPointPhotons = 1.0e6;
// A Gaussian's FWHM is this many sigmas.
constexpr double kFwhmPerSigma = 2.3548200450309493;
// The blur circle of defocus, as an equivalent Gaussian FWHM: a uniform disc of diameter d has
// a half-flux diameter of d / √2, as a Gaussian of that FWHM has.
constexpr double kDefocusFwhmPerDiameter = 0.70710678;

// Fraction of a Gaussian (centre c, width sigma) that falls into [a, b).
double gaussianFraction(double a, double b, double c, double sigma)
{
    const double scale = 1.0 / (sigma * std::sqrt(2.0));
    return 0.5 * (std::erf((b - c) * scale) - std::erf((a - c) * scale));
}

// Relative response of a colour channel to a star of colour index B − V; the mean over the
// four cells of an RGGB square is 1.
std::array<double, 3> colourWeights(double colourIndex)
{
    const double tilt = 0.45 * (colourIndex - 0.65);
    std::array<double, 3> weights{0.9 * (1.0 + tilt), 1.1, 0.9 * (1.0 - tilt)};
    const double mean = (weights[0] + 2 * weights[1] + weights[2]) / 4.0;
    for (double &weight : weights)
        weight /= mean;
    return weights;
}

// Per-pixel hash for the hot pixels, from the sensor's serial and the unbinned position.
double hotPixelFactor(const SensorModel &sensor, int x, int y)
{
    const uint64_t hash = mix64(sensor.serial * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(y) * 65599u + x);
    const double u = static_cast<double>(hash >> 11) * 0x1.0p-53;
    if (u >= sensor.hotPixelFraction)
        return 0.0;
    // Hot pixels run 20 to 3000 times the normal dark current, most of them at the low end.
    return 20.0 * std::pow(150.0, u / sensor.hotPixelFraction);
}

// A sensor's hot pixels row by row, as (column, factor). They depend only on the sensor, so each
// sensor's are found once and kept, for the life of the process: a render still running on a
// worker while the process exits keeps reading them.
using HotPixelRows = std::vector<std::vector<std::pair<int, double>>>;

const HotPixelRows &hotPixelsOf(const SensorModel &sensor)
{
    static auto *mutex = keptForTheProcess(new std::mutex);
    static auto *known = keptForTheProcess(new std::map<std::tuple<uint64_t, int, int, double>, HotPixelRows>);
    std::lock_guard lock(*mutex);
    auto [found, added] = known->try_emplace({sensor.serial, sensor.width, sensor.height, sensor.hotPixelFraction});
    if (added) {
        found->second.resize(std::max(0, sensor.height));
        for (int y = 0; y < sensor.height; ++y)
            for (int x = 0; x < sensor.width; ++x)
                if (const double factor = hotPixelFactor(sensor, x, y); factor > 0)
                    found->second[y].emplace_back(x, factor);
    }
    return found->second;
}

// A star's light spread over a window of binned pixels: the fraction per column and per row.
struct StarProfile
{
    const PlacedStar *star = nullptr;
    int x0 = 0, y0 = 0;
    std::vector<double> columns, rows;
};

StarProfile profileOf(const PlacedStar &star, int width, int height)
{
    StarProfile profile;
    profile.star = &star;
    const int rx = static_cast<int>(std::ceil(5.0 * star.sigmaX)) + 1;
    const int ry = static_cast<int>(std::ceil(5.0 * star.sigmaY)) + 1;
    profile.x0 = std::max(0, static_cast<int>(std::floor(star.x)) - rx);
    profile.y0 = std::max(0, static_cast<int>(std::floor(star.y)) - ry);
    const int x1 = std::min(width, static_cast<int>(std::floor(star.x)) + rx + 1);
    const int y1 = std::min(height, static_cast<int>(std::floor(star.y)) + ry + 1);
    for (int x = profile.x0; x < x1; ++x)
        profile.columns.push_back(gaussianFraction(x, x + 1, star.x, star.sigmaX));
    for (int y = profile.y0; y < y1; ++y)
        profile.rows.push_back(gaussianFraction(y, y + 1, star.y, star.sigmaY));
    return profile;
}

// A trail drawn as points along it: this many points at most per star, and in all.
constexpr int kMaxTrailPoints = 512;
constexpr size_t kMaxTrailPointsInAll = 400000;

// Each trailed star as points evenly along its path, each with its share of the light, closer
// than half the PSF's width so that the trail is smooth; where a long trail (or many) would need
// too many points, fewer, each widened to fill the gap to its neighbours.
std::vector<PlacedStar> trailSamples(std::vector<PlacedStar> stars)
{
    size_t trailed = 0;
    for (const PlacedStar &star : stars)
        if (star.trailDx != 0 || star.trailDy != 0)
            ++trailed;
    if (trailed == 0)
        return stars;
    const int perStar = static_cast<int>(
            std::clamp<size_t>(kMaxTrailPointsInAll / trailed, 8, static_cast<size_t>(kMaxTrailPoints)));
    std::vector<PlacedStar> out;
    out.reserve(stars.size() - trailed + trailed * 8);
    for (const PlacedStar &star : stars) {
        const double length = std::hypot(star.trailDx, star.trailDy);
        if (length == 0) {
            out.push_back(star);
            continue;
        }
        const double sigma = std::min(star.sigmaX, star.sigmaY);
        if (length < 0.1 * sigma) { // a drift well within the star's width: one star at its middle
            PlacedStar point = star;
            point.x += 0.5 * star.trailDx;
            point.y += 0.5 * star.trailDy;
            point.trailDx = point.trailDy = 0;
            out.push_back(point);
            continue;
        }
        const int points = std::clamp(static_cast<int>(std::ceil(length / (0.5 * sigma))) + 1, 2, perStar);
        const double gap = length / points;
        PlacedStar point = star;
        point.trailDx = point.trailDy = 0;
        point.sigmaX = std::max(star.sigmaX, 0.5 * gap);
        point.sigmaY = std::max(star.sigmaY, 0.5 * gap);
        for (double &electrons : point.electrons)
            electrons /= points;
        for (int i = 0; i < points; ++i) {
            const double t = (i + 0.5) / points; // the middle of each of `points` equal pieces
            point.x = star.x + t * star.trailDx;
            point.y = star.y + t * star.trailDy;
            out.push_back(point);
        }
    }
    return out;
}

} // namespace

double SensorModel::electronsPerAdu(double gain) const
{
    return electronsPerAduAtZeroGain * std::pow(10.0, -gain / 200.0);
}

double SensorModel::readNoiseElectrons(double gain) const
{
    return readNoiseFloor + (readNoiseAtZeroGain - readNoiseFloor) * std::pow(10.0, -gain / 100.0);
}

double SensorModel::darkCurrent(double sensorTemperatureC) const
{
    return darkCurrentAt25C * std::pow(2.0, (sensorTemperatureC - 25.0) / 6.5);
}

Channel SensorModel::channelAt(int x, int y) const
{
    if (cfa == Cfa::None)
        return Green;
    const bool oddX = x & 1;
    const bool oddY = y & 1;
    if (!oddY)
        return oddX ? Green : Red;
    return oddX ? Blue : Green;
}

double RenderRequest::pixelScaleArcsec() const
{
    return kArcsecPerRadian * sensor.pixelSizeUm * 1e-6 / (focalLengthCm * 1e-2);
}

double RenderRequest::fwhmPixels() const
{
    const double seeing = seeingFwhmArcsec / pixelScaleArcsec();
    const double focalRatio = apertureCm > 0 ? focalLengthCm / apertureCm : 8.0;
    const double blurDiameterUm = std::fabs(defocusUm) / focalRatio;
    const double defocus = kDefocusFwhmPerDiameter * blurDiameterUm / sensor.pixelSizeUm;
    return std::sqrt(seeing * seeing + defocus * defocus);
}

double faintestUsefulMagnitude(const RenderRequest &r)
{
    const double scale = r.pixelScaleArcsec();
    const double area = kPi * 0.25 * r.apertureCm * r.apertureCm;
    const double collected = area * r.sensor.quantumEfficiency * r.filterTransmission * r.exposureSeconds;
    const double starPerMag0 = kZeroPointPhotons * collected * r.cloudTransmission;
    if (!(starPerMag0 > 0) || !(scale > 0))
        return -30.0; // nothing reaches the sensor: no star is worth drawing
    const double sky = kZeroPointPhotons * std::pow(10.0, -0.4 * r.skyMagnitudePerArcsec2) * collected * scale * scale;
    const double dark = r.sensor.darkCurrent(r.sensorTemperatureC) * r.exposureSeconds;
    const double read = r.sensor.readNoiseElectrons(r.gain);
    const double fwhm = r.fwhmPixels();
    const double pixels = std::max(1.0, kPi * fwhm * fwhm);
    const double noise = std::sqrt(pixels * (sky + dark + read * read));
    return 2.5 * std::log10(starPerMag0 / std::max(noise, 1e-9));
}

std::vector<PlacedStar> placeStars(const RenderRequest &r)
{
    std::vector<PlacedStar> placed;
    if (!r.stars || r.type != FrameType::Light || r.focalLengthCm <= 0)
        return placed;
    const double scale = r.pixelScaleArcsec();
    const double sigma = r.fwhmPixels() / kFwhmPerSigma;
    const double margin = 5.0 * sigma + 2.0;
    // The mount's error moves the optical axis; the stars move the other way on the sensor.
    const auto withError = [&](double pointingRaDeg, double pointingDecDeg, double &raDeg, double &decDeg) {
        decDeg = pointingDecDeg + r.offsetNorthArcsec / 3600.0;
        const double cosDec = std::max(1e-6, std::cos(pointingDecDeg * kDegree));
        raDeg = pointingRaDeg + r.offsetEastArcsec / 3600.0 / cosDec;
    };
    double raDeg = 0, decDeg = 0;
    withError(r.raDeg, r.decDeg, raDeg, decDeg);
    // A trailed frame: the optical axis when the exposure began, and how far (on the sky) it moved.
    double startRaDeg = raDeg, startDecDeg = decDeg, travelDeg = 0;
    if (r.trail) {
        withError(r.trailStartRaDeg, r.trailStartDecDeg, startRaDeg, startDecDeg);
        double xi = 0, eta = 0;
        if (projectGnomonic(startRaDeg, startDecDeg, raDeg, decDeg, xi, eta))
            travelDeg = std::atan(std::hypot(xi, eta)) / kDegree; // the tangent plane's distance is tan(angle)
        else
            travelDeg = 180.0; // a quarter of the sky or more: any star may pass
    }
    const bool trailed = r.trail && travelDeg > 0;

    const double angle = r.cameraAngleDeg * kDegree;
    const double cosA = std::cos(angle), sinA = std::sin(angle);
    const double scaleRad = scale / kArcsecPerRadian;
    // Only the sky that can shed light on the frame: around the point under its centre, out to
    // its corners plus the margin in sensor pixels, so that a subframe of a large sensor asks for
    // a small part of the field wherever it lies. A tangent-plane distance is never shorter than
    // the angle on the sky, so the circle holds every star that can reach the frame. A trailed
    // frame asks around the middle of the path, further by half the path.
    // Mirrored optics put the sky's u on the other side of the sensor's centre.
    const double mirrorSign = r.mirror ? -1.0 : 1.0;
    const double frameU = mirrorSign * (0.5 * r.sensor.width - (r.left + 0.5 * r.width));
    const double frameV = 0.5 * r.sensor.height - (r.top + 0.5 * r.height);
    double aroundRaDeg = raDeg, aroundDecDeg = decDeg;
    unprojectGnomonic((frameU * cosA - frameV * sinA) * scaleRad, (frameU * sinA + frameV * cosA) * scaleRad, raDeg,
                      decDeg, aroundRaDeg, aroundDecDeg);
    const double reachPx = 0.5 * std::hypot(r.width, r.height) + margin * std::max(r.binX, r.binY);
    double radiusDeg = reachPx * scale / 3600.0;
    if (trailed) {
        double startAroundRaDeg = startRaDeg, startAroundDecDeg = startDecDeg;
        unprojectGnomonic((frameU * cosA - frameV * sinA) * scaleRad, (frameU * sinA + frameV * cosA) * scaleRad,
                          startRaDeg, startDecDeg, startAroundRaDeg, startAroundDecDeg);
        // The middle of the great circle between the two frame centres.
        const double a1 = aroundRaDeg * kDegree, d1 = aroundDecDeg * kDegree;
        const double a2 = startAroundRaDeg * kDegree, d2 = startAroundDecDeg * kDegree;
        const double x = std::cos(d1) * std::cos(a1) + std::cos(d2) * std::cos(a2);
        const double y = std::cos(d1) * std::sin(a1) + std::cos(d2) * std::sin(a2);
        const double z = std::sin(d1) + std::sin(d2);
        if (std::hypot(x, y, z) > 1e-9) {
            aroundRaDeg = std::atan2(y, x) / kDegree;
            if (aroundRaDeg < 0)
                aroundRaDeg += 360.0;
            aroundDecDeg = std::atan2(z, std::hypot(x, y)) / kDegree;
        }
        radiusDeg = std::min(180.0, radiusDeg + 0.5 * travelDeg + 1e-6);
    }
    const double area = kPi * 0.25 * r.apertureCm * r.apertureCm;
    const double photonsPerMag0 = kZeroPointPhotons * area * r.sensor.quantumEfficiency * r.filterTransmission *
                                  r.cloudTransmission * r.exposureSeconds;
    const double corner = 0.5 * std::hypot(r.sensor.width, r.sensor.height);
    const double frameWidth = static_cast<double>(r.width) / r.binX;
    const double frameHeight = static_cast<double>(r.height) / r.binY;

    // Where a star lands on the sensor (unbinned pixels) with the optical axis at the centre given.
    const auto onSensor = [&](const Star &star, double centreRaDeg, double centreDecDeg, double &sensorX,
                              double &sensorY) {
        double xi, eta;
        if (!projectGnomonic(star.raDeg, star.decDeg, centreRaDeg, centreDecDeg, xi, eta))
            return false;
        // North up and east left, as the sky looks; the camera angle turns both.
        const double u = (xi * cosA + eta * sinA) / scaleRad;
        const double v = (-xi * sinA + eta * cosA) / scaleRad;
        sensorX = 0.5 * r.sensor.width - mirrorSign * u;
        sensorY = 0.5 * r.sensor.height - v;
        return true;
    };

    // A trail spreads a star's light over its length: a star that long is that much fainter per
    // pixel, so the faintest one worth drawing is brighter (and a long slew asks for few stars).
    double faintest = faintestUsefulMagnitude(r);
    if (trailed) {
        const double travelPx = travelDeg * 3600.0 / scale;
        faintest -= 2.5 * std::log10(std::max(1.0, travelPx / std::max(1.0, r.fwhmPixels())));
    }
    for (const Star &star : r.stars->starsAround(aroundRaDeg, aroundDecDeg, radiusDeg, faintest)) {
        double sensorX, sensorY;
        if (!onSensor(star, raDeg, decDeg, sensorX, sensorY))
            continue;
        PlacedStar out;
        out.x = (sensorX - r.left) / r.binX;
        out.y = (sensorY - r.top) / r.binY;
        out.sigmaX = sigma / r.binX;
        out.sigmaY = sigma / r.binY;
        // The light falls where the star spends the exposure: its mean position on the sensor.
        double meanX = sensorX, meanY = sensorY;
        if (trailed) {
            double startX, startY;
            if (!onSensor(star, startRaDeg, startDecDeg, startX, startY))
                continue;
            out.trailDx = (startX - sensorX) / r.binX;
            out.trailDy = (startY - sensorY) / r.binY;
            meanX = 0.5 * (sensorX + startX);
            meanY = 0.5 * (sensorY + startY);
        }
        const double lowX = std::min(out.x, out.x + out.trailDx), highX = std::max(out.x, out.x + out.trailDx);
        const double lowY = std::min(out.y, out.y + out.trailDy), highY = std::max(out.y, out.y + out.trailDy);
        if (highX < -margin || highY < -margin || lowX > frameWidth + margin || lowY > frameHeight + margin)
            continue;
        const double radius = std::hypot(meanX - 0.5 * r.sensor.width, meanY - 0.5 * r.sensor.height);
        const double light = photonsPerMag0 * std::pow(10.0, -0.4 * star.magnitude) *
                             std::max(0.0, 1.0 - r.vignetting * (radius / corner) * (radius / corner));
        if (r.sensor.cfa == Cfa::None) {
            out.electrons.fill(light);
        } else {
            const auto weights = colourWeights(star.colourIndex);
            for (int c = 0; c < 3; ++c)
                out.electrons[c] = light * weights[c] / 3.0; // each cell passes about a third
        }
        // A star whose peak would stay far below one electron only costs time (a trail's light
        // spread along its length).
        const double length = std::hypot(out.trailDx, out.trailDy);
        const double spread = 1.0 + length / (2.5 * std::min(out.sigmaX, out.sigmaY));
        const double peak = *std::max_element(out.electrons.begin(), out.electrons.end()) /
                            (2.0 * kPi * out.sigmaX * out.sigmaY) / spread;
        if (peak >= 0.02)
            placed.push_back(out);
    }
    return placed;
}

Frame render(const RenderRequest &r, WorkerPool &pool)
{
    Frame frame;
    frame.width = std::max(1, r.width / std::max(1, r.binX));
    frame.height = std::max(1, r.height / std::max(1, r.binY));
    frame.pixels.assign(static_cast<size_t>(frame.width) * frame.height, 0);

    const SensorModel &sensor = r.sensor;
    const bool light = r.type == FrameType::Light || r.type == FrameType::Flat;
    const double seconds = r.type == FrameType::Bias ? 0.0 : r.exposureSeconds;
    const double scale = r.pixelScaleArcsec();
    const double area = kPi * 0.25 * r.apertureCm * r.apertureCm;
    const double cellFraction = sensor.cfa == Cfa::None ? 1.0 : 1.0 / 3.0;
    // Background light per unbinned pixel in electrons.
    double background = 0.0;
    if (r.type == FrameType::Light)
        background = kZeroPointPhotons * std::pow(10.0, -0.4 * r.skyMagnitudePerArcsec2) * area *
                     sensor.quantumEfficiency * r.filterTransmission * scale * scale * seconds * cellFraction;
    else if (r.type == FrameType::Flat)
        background = r.flatElectronsPerSecond * r.filterTransmission * seconds * cellFraction;
    const double dark = sensor.darkCurrent(r.sensorTemperatureC) * seconds;
    const double electronsPerAdu = sensor.electronsPerAdu(r.gain);
    const double readNoise = sensor.readNoiseElectrons(r.gain);
    const double bias = r.offset * sensor.biasPerOffset;
    const int binX = std::max(1, r.binX), binY = std::max(1, r.binY);
    const double fullWell = sensor.fullWellElectrons * binX * binY;
    const double corner2 = 0.25 * (double(sensor.width) * sensor.width + double(sensor.height) * sensor.height);
    const std::array<double, 3> skyColour = colourWeights(0.65);

    const HotPixelRows &hotPixels = hotPixelsOf(sensor);
    const std::vector<PlacedStar> stars = trailSamples(placeStars(r));
    std::vector<StarProfile> profiles;
    profiles.reserve(stars.size());
    for (const PlacedStar &star : stars) {
        // A badly defocused sky gives every star a profile as wide as the frame: that alone can take
        // minutes, so the owner's stop is heard here too.
        if (r.cancel && r.cancel->load(std::memory_order_relaxed))
            return frame;
        profiles.push_back(profileOf(star, frame.width, frame.height));
    }
    // By first row, so that each row visits only the profiles that can reach it.
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const StarProfile &a, const StarProfile &b) { return a.y0 < b.y0; });
    int tallestProfile = 0;
    for (const StarProfile &profile : profiles)
        tallestProfile = std::max(tallestProfile, static_cast<int>(profile.rows.size()));

    const int chunks = std::min(frame.height, pool.suggestedChunks());
    const int rowsPerChunk = (frame.height + chunks - 1) / chunks;
    const int endColumn = r.left + frame.width * binX;
    pool.run(chunks, [&](int chunk) {
        const int firstRow = chunk * rowsPerChunk;
        const int endRow = std::min(frame.height, firstRow + rowsPerChunk);
        std::vector<double> expected(frame.width), hot(frame.width);
        for (int y = firstRow; y < endRow; ++y) {
            if (r.cancel && r.cancel->load(std::memory_order_relaxed))
                return;
            const int sensorY0 = r.top + y * binY;
            // The hot pixels under each binned pixel, added in the order the sensor reads them.
            // A frame narrower than one bin at the sensor's edge reaches past it: positions
            // there are hashed as they come.
            std::fill(hot.begin(), hot.end(), 0.0);
            for (int row = sensorY0; row < sensorY0 + binY; ++row) {
                const bool onSensor = row >= 0 && row < sensor.height;
                if (onSensor)
                    for (const auto &[column, factor] : hotPixels[row])
                        if (column >= r.left && column < endColumn)
                            hot[(column - r.left) / binX] += factor;
                for (int column = onSensor ? std::max(r.left, sensor.width) : r.left; column < endColumn; ++column)
                    hot[(column - r.left) / binX] += hotPixelFactor(sensor, column, row);
            }
            for (int x = 0; x < frame.width; ++x) {
                const int sensorX0 = r.left + x * binX;
                double signal = 0.0;
                if (light) {
                    const double dx = sensorX0 + 0.5 * binX - 0.5 * sensor.width;
                    const double dy = sensorY0 + 0.5 * binY - 0.5 * sensor.height;
                    signal = background * binX * binY * (1.0 - r.vignetting * (dx * dx + dy * dy) / corner2);
                    if (sensor.cfa != Cfa::None && binX * binY == 1)
                        signal *= skyColour[sensor.channelAt(sensorX0, sensorY0)];
                }
                expected[x] = signal + dark * (binX * binY + hot[x]);
            }
            const auto firstProfile =
                    std::lower_bound(profiles.begin(), profiles.end(), y - tallestProfile + 1,
                                     [](const StarProfile &profile, int row) { return profile.y0 < row; });
            for (auto it = firstProfile; it != profiles.end() && it->y0 <= y; ++it) {
                const StarProfile &profile = *it;
                const int row = y - profile.y0;
                if (row < 0 || row >= static_cast<int>(profile.rows.size()))
                    continue;
                const double rowFraction = profile.rows[row];
                const PlacedStar &star = *profile.star;
                for (size_t column = 0; column < profile.columns.size(); ++column) {
                    const int x = profile.x0 + static_cast<int>(column);
                    const Channel channel = binX * binY == 1 ? sensor.channelAt(r.left + x, sensorY0) : Green;
                    expected[x] += star.electrons[channel] * rowFraction * profile.columns[column];
                }
            }
            Random random(mixSeed(r.seed, static_cast<uint64_t>(y)));
            uint16_t *out = frame.pixels.data() + static_cast<size_t>(y) * frame.width;
            for (int x = 0; x < frame.width; ++x) {
                const double electrons = std::min(random.poisson(expected[x]), fullWell);
                const double adu = bias + (electrons + readNoise * random.gaussian()) / electronsPerAdu;
                out[x] = static_cast<uint16_t>(std::clamp(std::lround(adu), 0L, 65535L));
            }
        }
    });
    return frame;
}

} // namespace velnor::sim

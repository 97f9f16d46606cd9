#include "modules/agents/guider/StarTracker.h"

#include "image/Image.h"

#include <velnor.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velnor::agents::guider {

namespace {

// Gauss-Newton steps of the PSF fit, damped as Levenberg-Marquardt.
constexpr int trackerFitIterations = 20;
// A fit that lands farther than this from the centroid it started at has followed the noise.
constexpr double trackerFitMaxShiftPixels = 2.0;
// Pixels sampled for the frame's background and noise in the centroid mode.
constexpr int64_t trackerBackgroundSamples = 100000;
// The least noise assumed (a noiseless, quantised frame), as the bus library does.
constexpr double trackerMinNoise = 0.5;
// Below this median absolute deviation, px, the stars' displacements agree: the rejection uses it
// instead, so the measurement noise of well-matched stars drops none of them.
constexpr double trackerMinMadPixels = 0.05;
// A pixel this many times as far above the background as the brightest of its neighbours is a hot
// pixel or a cosmic-ray hit, not the peak of a star.
constexpr double trackerLoneRatio = 4.0;
// A lost star's window stops growing here (about a frame's size in windows).
constexpr int trackerMaxLostFrames = 100000;

double trackerMedian(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0)
        m = (m + *std::max_element(v.begin(), v.begin() + ptrdiff_t(mid))) / 2;
    return m;
}

// Solves the 5 x 5 system a x = b by Gaussian elimination with partial pivoting; false when
// singular.
bool trackerSolve5(std::array<std::array<double, 5>, 5> a, std::array<double, 5> b, std::array<double, 5> &x)
{
    constexpr int n = 5;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        if (!(std::abs(a[pivot][c]) > 1e-300))
            return false;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < n; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int k = r + 1; k < n; ++k)
            s -= a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// The pixels around a star, as the luminance the bus library reads (in the frame's units; an
// 8-bit colour frame's as the sum of its colours, so that no third of a unit is rounded away),
// with lone bright pixels (hot pixels, cosmic-ray hits) replaced by the median of their
// neighbours: such a pixel brighter than the star would take the library's search, and any of them
// in the window pulls its centroid. Lone: 5σ above the patch's median (σ from the MAD), and either
// fewer than two of its eight neighbours 3σ above it, or standing more than trackerLoneRatio times
// as high as the brightest of them (one on a star's wing). A star lights its neighbours: only one
// narrower than a FWHM of 1.4 px, centred on a pixel, falls off that steeply.
struct TrackerPatch
{
    int x0 = 0, y0 = 0, width = 0, height = 0; // in the frame
    std::vector<uint16_t> samples;

    uint16_t &at(int i, int j) { return samples[size_t(j) * size_t(width) + size_t(i)]; }
    uint16_t at(int i, int j) const { return samples[size_t(j) * size_t(width) + size_t(i)]; }
};

TrackerPatch trackerPatchAround(const RawFrameView &view, Vec2 centre, int extent)
{
    TrackerPatch patch;
    const int cx = int(std::floor(centre.x)), cy = int(std::floor(centre.y));
    patch.x0 = std::max(0, cx - extent);
    patch.y0 = std::max(0, cy - extent);
    patch.width = std::min(view.width - 1, cx + extent) - patch.x0 + 1;
    patch.height = std::min(view.height - 1, cy + extent) - patch.y0 + 1;
    if (patch.width < 3 || patch.height < 3)
        return patch;
    const float scale = view.bytesPerSample == 1 ? float(view.colours) : 1.0f;
    patch.samples.resize(size_t(patch.width) * size_t(patch.height));
    std::vector<float> row(size_t(patch.width));
    for (int j = 0; j < patch.height; ++j) {
        view.load(patch.y0 + j, patch.x0, patch.width, row.data());
        for (int i = 0; i < patch.width; ++i)
            patch.at(i, j) = uint16_t(std::clamp(std::lround(row[size_t(i)] * scale), 0L, 65535L));
    }

    std::vector<double> values(patch.samples.begin(), patch.samples.end());
    const double level = trackerMedian(values);
    for (double &v : values)
        v = std::abs(v - level);
    const double sigma = std::max(1.4826 * trackerMedian(std::move(values)), trackerMinNoise);
    const double high = level + 5 * sigma, lit = level + 3 * sigma;
    std::vector<std::pair<size_t, uint16_t>> replaced;
    for (int j = 0; j < patch.height; ++j)
        for (int i = 0; i < patch.width; ++i) {
            if (patch.at(i, j) <= high)
                continue;
            std::vector<uint16_t> around;
            int litNeighbours = 0;
            uint16_t brightestNeighbour = 0;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    const int ni = i + di, nj = j + dj;
                    if ((di == 0 && dj == 0) || ni < 0 || nj < 0 || ni >= patch.width || nj >= patch.height)
                        continue;
                    around.push_back(patch.at(ni, nj));
                    litNeighbours += patch.at(ni, nj) > lit ? 1 : 0;
                    brightestNeighbour = std::max(brightestNeighbour, patch.at(ni, nj));
                }
            if (litNeighbours >= 2 && patch.at(i, j) - level <= trackerLoneRatio * (brightestNeighbour - level))
                continue;
            std::nth_element(around.begin(), around.begin() + ptrdiff_t(around.size() / 2), around.end());
            replaced.emplace_back(size_t(j) * size_t(patch.width) + size_t(i), around[around.size() / 2]);
        }
    for (const auto &[index, value] : replaced)
        patch.samples[index] = value;
    return patch;
}

// A circular 2-D Gaussian on a flat background, B + A exp(-r² / 2s²), fitted by least squares to
// the pixels of the square of `radius` around `start` (frame px; each pixel's value taken at its
// centre). Starts at `start` with the background from the window's border, the amplitude from its
// brightest pixel and the width from the area above half of it. None when the window is too
// small or the fit wanders off (its position more than trackerFitMaxShiftPixels from the start,
// a width outside [0.3, radius], no amplitude): the caller keeps the centroid.
std::optional<Vec2> trackerFitGaussian(const TrackerPatch &patch, Vec2 start, int radius)
{
    const int cx = int(std::floor(start.x)), cy = int(std::floor(start.y));
    const int x0 = std::max(patch.x0, cx - radius), x1 = std::min(patch.x0 + patch.width - 1, cx + radius);
    const int y0 = std::max(patch.y0, cy - radius), y1 = std::min(patch.y0 + patch.height - 1, cy + radius);
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    if (w < 5 || h < 5)
        return std::nullopt;
    std::vector<float> values(size_t(w) * size_t(h));
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            values[size_t(j) * size_t(w) + size_t(i)] = patch.at(x0 - patch.x0 + i, y0 - patch.y0 + j);

    std::vector<double> border;
    float brightest = -std::numeric_limits<float>::max();
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const float v = values[size_t(j) * size_t(w) + size_t(i)];
            brightest = std::max(brightest, v);
            if (i == 0 || j == 0 || i == w - 1 || j == h - 1)
                border.push_back(v);
        }
    std::array<double, 5> p{}; // background, amplitude, x0, y0, sigma
    p[0] = trackerMedian(border);
    p[1] = brightest - p[0];
    p[2] = start.x;
    p[3] = start.y;
    if (!(p[1] > 0))
        return std::nullopt;
    int halfArea = 0;
    for (float v : values)
        halfArea += v - p[0] >= p[1] / 2 ? 1 : 0;
    // A Gaussian's area above half its peak is 2π ln 2 s².
    p[4] = std::clamp(std::sqrt(halfArea / (2 * M_PI * std::log(2.0))), 0.7, std::max(0.7, radius / 2.0));

    auto chiSquared = [&](const std::array<double, 5> &q) {
        double sum = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const double dx = x0 + i + 0.5 - q[2], dy = y0 + j + 0.5 - q[3];
                const double model = q[0] + q[1] * std::exp(-(dx * dx + dy * dy) / (2 * q[4] * q[4]));
                const double r = values[size_t(j) * size_t(w) + size_t(i)] - model;
                sum += r * r;
            }
        return sum;
    };
    double chi = chiSquared(p);
    double lambda = 1e-3;
    for (int iteration = 0; iteration < trackerFitIterations; ++iteration) {
        std::array<std::array<double, 5>, 5> jtj{};
        std::array<double, 5> jtr{};
        const double s2 = p[4] * p[4];
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const double dx = x0 + i + 0.5 - p[2], dy = y0 + j + 0.5 - p[3];
                const double r2 = dx * dx + dy * dy;
                const double g = std::exp(-r2 / (2 * s2));
                const double ag = p[1] * g;
                const std::array<double, 5> d{1.0, g, ag * dx / s2, ag * dy / s2, ag * r2 / (s2 * p[4])};
                const double r = values[size_t(j) * size_t(w) + size_t(i)] - (p[0] + ag);
                for (int a = 0; a < 5; ++a) {
                    jtr[a] += d[a] * r;
                    for (int b = 0; b <= a; ++b)
                        jtj[a][b] += d[a] * d[b];
                }
            }
        for (int a = 0; a < 5; ++a)
            for (int b = a + 1; b < 5; ++b)
                jtj[a][b] = jtj[b][a];
        bool improved = false;
        std::array<double, 5> step{};
        for (int attempt = 0; attempt < 8 && !improved; ++attempt) {
            auto damped = jtj;
            for (int a = 0; a < 5; ++a)
                damped[a][a] *= 1 + lambda;
            if (!trackerSolve5(damped, jtr, step))
                return std::nullopt;
            std::array<double, 5> q = p;
            for (int a = 0; a < 5; ++a)
                q[a] += step[a];
            if (q[4] > 0.1 && q[1] > 0) {
                const double next = chiSquared(q);
                if (next <= chi) {
                    p = q;
                    chi = next;
                    lambda = std::max(lambda / 10, 1e-7);
                    improved = true;
                    break;
                }
            }
            lambda *= 10;
        }
        if (!improved || std::hypot(step[2], step[3]) < 1e-4)
            break;
    }
    const Vec2 fitted{p[2], p[3]};
    if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); }) || !(p[1] > 0) || p[4] < 0.3 ||
        p[4] > radius || (fitted - start).length() > trackerFitMaxShiftPixels)
        return std::nullopt;
    return fitted;
}

// The brightness centroid of the whole frame: the light above background + 3σ of every pixel
// that stands that high together with at least two of its eight neighbours (a lone pixel is
// noise, a hot pixel or a cosmic ray), the background and σ the median and 1.4826 x MAD of a
// sample of the frame. Its SNR is the significance of that light: its sum over σ √n.
struct TrackerCentroid
{
    bool found = false;
    Vec2 position;
    double snr = 0;
};

TrackerCentroid trackerFrameCentroid(const RawFrameView &view)
{
    // Every step-th pixel of every step-th row.
    const double pixels = double(view.width) * view.height;
    const int step = std::max(1, int(std::sqrt(pixels / double(trackerBackgroundSamples))));
    std::vector<double> sample;
    sample.reserve(size_t(pixels / (double(step) * step)) + size_t(view.width) + size_t(view.height));
    std::vector<float> row(size_t(view.width));
    for (int y = 0; y < view.height; y += step) {
        view.load(y, 0, view.width, row.data());
        for (int x = 0; x < view.width; x += step)
            sample.push_back(row[size_t(x)]);
    }
    const double background = trackerMedian(sample);
    for (double &v : sample)
        v = std::abs(v - background);
    const double sigma = std::max(1.4826 * trackerMedian(std::move(sample)), trackerMinNoise);
    const float threshold = float(background + 3 * sigma);

    std::array<std::vector<float>, 3> rows;
    for (auto &r : rows)
        r.assign(size_t(view.width), 0.0f);
    view.load(0, 0, view.width, rows[1].data());
    double weight = 0, sx = 0, sy = 0, light = 0;
    int64_t count = 0;
    for (int y = 0; y < view.height; ++y) {
        // rows[0] the row above (empty at the top), rows[1] this one, rows[2] the one below.
        if (y + 1 < view.height)
            view.load(y + 1, 0, view.width, rows[2].data());
        else
            std::fill(rows[2].begin(), rows[2].end(), 0.0f);
        for (int x = 0; x < view.width; ++x) {
            const float v = rows[1][size_t(x)];
            if (v <= threshold)
                continue;
            int neighbours = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    if ((dy == 1 && dx == 0) || nx < 0 || nx >= view.width)
                        continue;
                    neighbours += rows[size_t(dy)][size_t(nx)] > threshold ? 1 : 0;
                }
            if (neighbours < 2)
                continue;
            const double wgt = v - threshold;
            weight += wgt;
            sx += wgt * (x + 0.5);
            sy += wgt * (y + 0.5);
            light += v - background;
            ++count;
        }
        std::swap(rows[0], rows[1]);
        std::swap(rows[1], rows[2]);
    }
    TrackerCentroid c;
    if (count == 0 || !(weight > 0))
        return c;
    c.found = true;
    c.position = {sx / weight, sy / weight};
    c.snr = light / (sigma * std::sqrt(double(count)));
    return c;
}

// The measuring window's radius: at least a pixel, and no more than the bus library measures.
int trackerRadius(const TrackerSettings &settings)
{
    return std::clamp(settings.radius, 1, 256);
}

bool trackerInside(const RawFrameView &view, Vec2 p)
{
    return p.x >= 0 && p.y >= 0 && p.x < view.width && p.y < view.height;
}

} // namespace

struct StarTracker::FrameContext
{
    const Image &image;
    RawFrameView view;
    Vec2 origin;
    std::optional<StarField> field;

    // The whole-frame search, made once per frame when a pick or a lost star needs it. Stars down
    // to the lost threshold are kept, so that a faint star can be found again; picks ask for more.
    const StarField &stars()
    {
        if (!field) {
            StarFieldParameters parameters;
            parameters.minSnr = kLostSnr;
            parameters.edgeMarginPixels = 0; // the pick applies its own edge rule
            field = findStars(image, parameters);
        }
        return *field;
    }
};

void StarTracker::select(int index, double x, double y)
{
    if (index < 0 || index >= kMaxStars || !std::isfinite(x) || !std::isfinite(y))
        return;
    if (requested_.size() <= size_t(index))
        requested_.resize(size_t(index) + 1);
    requested_[size_t(index)] = Vec2{x, y};
}

void StarTracker::reset()
{
    stars_.clear();
}

void StarTracker::setReferences()
{
    for (Star &s : stars_)
        if (s.chosen) {
            s.reference = s.position;
            s.hasReference = true;
        }
}

std::optional<Vec2> StarTracker::primarySensorPosition() const
{
    if (stars_.empty() || !stars_.front().chosen)
        return std::nullopt;
    return stars_.front().position;
}

std::vector<Vec2> StarTracker::references() const
{
    std::vector<Vec2> out;
    for (const Star &s : stars_)
        out.push_back(!s.chosen ? Vec2{} : s.hasReference ? s.reference : s.position);
    return out;
}

void StarTracker::applyRequests(Vec2 origin, int count)
{
    for (size_t i = 0; i < requested_.size() && i < size_t(count); ++i) {
        if (!requested_[i])
            continue;
        const Vec2 at = *requested_[i];
        requested_[i].reset();
        Star star;
        if (at.x != 0 || at.y != 0) {
            star.position = at + origin;
            star.chosen = true;
        }
        stars_[i] = star;
    }
}

StarTracker::Measured StarTracker::measure(const RawFrameView &view, Vec2 near, const TrackerSettings &settings)
{
    Measured m;
    if (!trackerInside(view, near))
        return m;
    const int radius = trackerRadius(settings);
    // The library searches `radius` around the point, takes its background from a ring 4 px
    // beyond `radius` around the brightest pixel and re-centres its window: this patch holds all
    // of it.
    const TrackerPatch patch = trackerPatchAround(view, near, 3 * radius + 5);
    if (patch.samples.empty())
        return m;
    double x = near.x - patch.x0, y = near.y - patch.y0;
    velnor_frame_digest digest{};
    if (velnor_selection_frame_digest(VELNOR_RAW_MONO16, patch.samples.data(), &x, &y, radius, patch.width,
                                      patch.height, &digest) != 0)
        return m;
    m.position = {x + patch.x0, y + patch.y0};
    m.snr = digest.snr;
    m.found = digest.snr >= kLostSnr;
    if (m.found && settings.mode == DetectionMode::WeightedSelection)
        if (const std::optional<Vec2> fitted = trackerFitGaussian(patch, m.position, radius))
            m.position = *fitted;
    return m;
}

void StarTracker::track(FrameContext &context, const TrackerSettings &settings)
{
    const int radius = trackerRadius(settings);
    const RawFrameView &view = context.view;
    for (size_t i = 0; i < stars_.size(); ++i) {
        Star &star = stars_[i];
        if (!star.chosen)
            continue;
        const Vec2 last = star.position - context.origin;
        Measured m;
        if (star.lostFrames == 0 || !settings.wholeFrameSearch) {
            m = measure(view, last, settings);
        } else {
            // Lost: the nearest star of the whole-frame search within the grown window, measured
            // as a tracked one. A star already tracked this frame is not taken twice.
            const double window = std::min(double(radius) + 3.0 * radius * star.lostFrames,
                                           double(std::max(view.width, view.height)));
            const StarField &field = context.stars();
            const DetectedStar *best = nullptr;
            double bestDistance = std::numeric_limits<double>::max();
            auto consider = [&](const DetectedStar &s) {
                if (s.rejection == StarRejection::TooNarrow || s.rejection == StarRejection::LowSnr)
                    return;
                if (std::max(std::abs(s.x - last.x), std::abs(s.y - last.y)) > window)
                    return;
                for (size_t k = 0; k < stars_.size(); ++k)
                    if (k != i && stars_[k].chosen && !stars_[k].lost &&
                        ((stars_[k].position - context.origin) - Vec2{s.x, s.y}).length() < radius)
                        return;
                const double d = (Vec2{s.x, s.y} - last).length();
                if (d < bestDistance) {
                    bestDistance = d;
                    best = &s;
                }
            };
            std::for_each(field.stars.begin(), field.stars.end(), consider);
            std::for_each(field.rejected.begin(), field.rejected.end(), consider);
            if (best)
                m = measure(view, {best->x, best->y}, settings);
        }
        if (m.found) {
            star.position = m.position + context.origin;
            star.lost = false;
            star.lostFrames = 0;
            star.snr = m.snr;
            if (!star.hasReference) {
                star.reference = star.position;
                star.hasReference = true;
            }
        } else {
            star.lost = true;
            star.lostFrames = std::min(star.lostFrames + 1, trackerMaxLostFrames);
            star.snr = 0;
        }
    }
}

void StarTracker::pick(FrameContext &context, const TrackerSettings &settings)
{
    auto wanted = [this](const Star &s) {
        return !s.chosen && (s.pickPending || &s == &stars_.front());
    };
    if (std::none_of(stars_.begin(), stars_.end(), wanted))
        return;
    const int radius = trackerRadius(settings);
    const double edge = std::max(0.0, settings.edgeClipping) + radius;
    const RawFrameView &view = context.view;
    const StarField &field = context.stars();

    // Clean stars, best first: bright enough, unsaturated, clear of the edges and of brighter
    // neighbours (any detection but a lone hot pixel), and not a star already followed.
    std::vector<Vec2> taken;
    for (const Star &s : stars_)
        if (s.chosen)
            taken.push_back(s.position - context.origin);
    std::vector<const DetectedStar *> candidates;
    for (const DetectedStar &s : field.stars) {
        if (s.saturated || s.snr < kPickSnr || s.x < edge || s.y < edge || view.width - s.x < edge ||
            view.height - s.y < edge)
            continue;
        const Vec2 at{s.x, s.y};
        auto brighterNear = [&](const DetectedStar &o) {
            return &o != &s && o.rejection != StarRejection::TooNarrow && o.peak > s.peak &&
                   (Vec2{o.x, o.y} - at).length() < 3.0 * radius;
        };
        if (std::any_of(field.stars.begin(), field.stars.end(), brighterNear) ||
            std::any_of(field.rejected.begin(), field.rejected.end(), brighterNear))
            continue;
        if (std::any_of(taken.begin(), taken.end(), [&](Vec2 t) { return (t - at).length() < 3.0 * radius; }))
            continue;
        candidates.push_back(&s);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DetectedStar *a, const DetectedStar *b) { return a->snr > b->snr; });

    // The primary is the best; each next one the farthest from those followed, among the best
    // half (at least as many as asked for), so that the stars spread over the frame.
    const size_t pool = std::max((candidates.size() + 1) / 2, stars_.size());
    for (Star &star : stars_) {
        if (!wanted(star))
            continue;
        star.pickPending = false;
        while (!candidates.empty()) {
            size_t chosen = 0;
            if (&star != &stars_.front() && !taken.empty()) {
                double farthest = -1;
                for (size_t c = 0; c < std::min(pool, candidates.size()); ++c) {
                    double nearest = std::numeric_limits<double>::max();
                    for (Vec2 t : taken)
                        nearest = std::min(nearest, (Vec2{candidates[c]->x, candidates[c]->y} - t).length());
                    if (nearest > farthest) {
                        farthest = nearest;
                        chosen = c;
                    }
                }
            }
            const DetectedStar *candidate = candidates[chosen];
            candidates.erase(candidates.begin() + ptrdiff_t(chosen));
            const Measured m = measure(view, {candidate->x, candidate->y}, settings);
            if (!m.found)
                continue;
            star = Star{};
            star.chosen = true;
            star.pickPending = false;
            star.position = m.position + context.origin;
            star.reference = star.position;
            star.hasReference = true;
            star.snr = m.snr;
            taken.push_back(m.position);
            break;
        }
    }
}

Vec2 StarTracker::drift() const
{
    struct Shift
    {
        Vec2 d;
        double snr;
    };
    std::vector<Shift> shifts;
    for (const Star &s : stars_)
        if (s.chosen && !s.lost && s.hasReference)
            shifts.push_back({s.position - s.reference, s.snr});
    if (shifts.empty())
        return {};
    if (shifts.size() == 1)
        return shifts.front().d;
    std::vector<double> xs, ys;
    for (const Shift &s : shifts) {
        xs.push_back(s.d.x);
        ys.push_back(s.d.y);
    }
    const Vec2 median{trackerMedian(xs), trackerMedian(ys)};
    std::vector<double> deviations;
    for (const Shift &s : shifts)
        deviations.push_back((s.d - median).length());
    const double mad = std::max(trackerMedian(deviations), trackerMinMadPixels);
    Vec2 sum;
    double weights = 0;
    for (size_t i = 0; i < shifts.size(); ++i) {
        if (deviations[i] > 3 * mad)
            continue;
        const double w = std::max(shifts[i].snr, 1e-9);
        sum = sum + shifts[i].d * w;
        weights += w;
    }
    return weights > 0 ? sum * (1 / weights) : median;
}

TrackedFrame StarTracker::frame(const Image &image, double originX, double originY, const TrackerSettings &settings)
{
    TrackedFrame out;
    const Vec2 origin{originX, originY};
    QString error;
    const std::optional<RawFrameView> view = rawFrameOf(image, error);
    if (!view) {
        out.error = error.toStdString();
        for (const Star &s : stars_) {
            out.positions.push_back(s.chosen ? s.position - origin : Vec2{});
            out.lost.push_back(true);
        }
        return out;
    }

    // The centroid and the star modes follow different things: a change between them starts over.
    const bool centroidMode = settings.mode == DetectionMode::Centroid;
    if (lastMode_ && (*lastMode_ == DetectionMode::Centroid) != centroidMode)
        stars_.clear();
    lastMode_ = settings.mode;
    const int count = centroidMode ? 1 : std::clamp(settings.count, 1, kMaxStars);
    stars_.resize(size_t(count));
    // A selection names a point of the frame the client saw: the last one delivered.
    applyRequests(lastOrigin_.value_or(origin), count);
    lastOrigin_ = origin;

    FrameContext context{image, *view, origin, std::nullopt};
    if (centroidMode) {
        const TrackerCentroid c = trackerFrameCentroid(*view);
        Star &star = stars_.front();
        if (c.found && c.snr >= kLostSnr) {
            star.position = c.position + origin;
            star.chosen = true;
            star.lost = false;
            star.lostFrames = 0;
            star.snr = c.snr;
            if (!star.hasReference) {
                star.reference = star.position;
                star.hasReference = true;
            }
        } else {
            star.lost = true;
            star.snr = 0;
        }
    } else {
        track(context, settings);
        if (settings.wholeFrameSearch)
            pick(context, settings);
    }

    const Star &primary = stars_.front();
    out.found = primary.chosen && !primary.lost;
    out.snr = out.found ? primary.snr : 0;
    if (out.found)
        out.drift = drift();
    for (const Star &s : stars_) {
        out.positions.push_back(s.chosen ? s.position - origin : Vec2{});
        out.lost.push_back(!s.chosen || s.lost);
    }
    out.positionsChanged = out.positions.size() != lastPositions_.size() ||
                           !std::equal(out.positions.begin(), out.positions.end(), lastPositions_.begin(),
                                       [](Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; });
    lastPositions_ = out.positions;
    return out;
}

} // namespace velnor::agents::guider

/*
 * Wraps a bitmap's pixels in a lightweight view and runs the star work on it: finding the stars of
 * a whole frame, measuring one star near a point, and computing RMS contrast. The overloads that
 * take an Image fetch its original bitmap and pass it to the bitmap overload, which first asks
 * rawFrameOf for a view and gives up when the layout is refused. findStars then hands the result
 * of each detection stage to the next, and medianHfd condenses the field it returns. Failures
 * travel in the results, as an error text, a rejected star, an empty optional or a zero contrast.
 */
#include "modules/agents/analysis/StarField.h"

#include "modules/agents/analysis/StarDetection.h"

#include "image/BitmapImageRep.h"
#include "image/Image.h"
#include "image/Parallel.h"
#include "image/Samples.h"

#include <velnor.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace velnor::agents {

namespace {

using Frame = RawFrameView;
using stars::pixelsText;

std::optional<Frame> frameOf(const BitmapImageRep &rep, QString &error)
{
    return rawFrameOf(rep, error);
}

} // namespace

// Row y and the pixels x0 to x0 + count - 1 must lie inside the frame, since nothing is checked
// here. `top` may be null when the caller needs luminance alone. An RGB pixel of 30, 60, 90 gives
// luminance 60 and top 90.
void RawFrameView::load(int y, int x0, int count, float *luminance, float *top) const
{
    const uint8_t *row = data + int64_t(y) * bytesPerRow;
    for (int i = 0; i < count; ++i) {
        // Counted in samples, not bytes, and widened to 64 bits before multiplying. With alpha
        // first, pixel 10 starts at 10 x 4 + 1 = 41, so samples 41 to 43 are read and alpha stays
        // out of the mean.
        const int64_t first = (int64_t(x0 + i) * samplesPerPixel + firstColour);
        float sum = 0, largest = 0;
        for (int c = 0; c < colours; ++c) {
            const float v = float(loadSample(row, first + c, bytesPerSample));
            sum += v;
            largest = std::max(largest, v);
        }
        luminance[i] = colours == 1 ? sum : sum / float(colours);
        if (top)
            top[i] = largest;
    }
}

// The view points into the bitmap's own pixels and copies nothing, so `rep` must outlive it. On
// failure `error` is filled and the optional is empty.
std::optional<RawFrameView> rawFrameOf(const BitmapImageRep &rep, QString &error)
{
    RawFrameView f;
    f.data = rep.bitmapData();
    if (!f.data || rep.pixelsWide() <= 0 || rep.pixelsHigh() <= 0) {
        error = QStringLiteral("the frame has no pixels");
        return std::nullopt;
    }
    // Checked before the casts to int below, which would otherwise cut off a larger size.
    if (rep.pixelsWide() > std::numeric_limits<int>::max() || rep.pixelsHigh() > std::numeric_limits<int>::max()) {
        error = QStringLiteral("the frame is too large");
        return std::nullopt;
    }
    f.width = int(rep.pixelsWide());
    f.height = int(rep.pixelsHigh());
    f.bytesPerRow = rep.bytesPerRow();
    const int bits = rep.bitsPerPixel(), samples = rep.samplesPerPixel();
    f.samplesPerPixel = samples;
    // Bit depth and sample count must both match, so 32 bits in one sample, for instance, is
    // refused rather than read as four colours.
    if (bits == 8 && samples == 1) {
        f.type = VELNOR_RAW_MONO8;
    } else if (bits == 16 && samples == 1) {
        f.type = VELNOR_RAW_MONO16;
    } else if (bits == 24 && samples == 3) {
        f.type = VELNOR_RAW_RGB24;
    } else if (bits == 32 && samples == 4) {
        f.type = rep.alphaFirst() ? VELNOR_RAW_ARGB32 : VELNOR_RAW_RGBA32;
    } else if (bits == 48 && samples == 3) {
        f.type = VELNOR_RAW_RGB48;
    } else {
        error = QStringLiteral("no star search in frames of %1 bits in %2 samples").arg(bits).arg(samples);
        return std::nullopt;
    }
    // The pairs accepted above divide evenly: 48 bits in 3 samples give 2 bytes each, 32 bits in 4
    // give 1.
    f.bytesPerSample = bits / samples / 8;
    f.colours = samples == 1 ? 1 : 3;
    f.firstColour = samples == 4 && rep.alphaFirst() ? 1 : 0;
    f.topValue = f.bytesPerSample == 1 ? 255 : 65535;
    // Thresholding uses 3 x 3 means and leaves out the outermost rows and columns, so a smaller
    // frame has no pixel to test.
    if (f.width < 3 || f.height < 3) {
        error = QStringLiteral("the frame is too small for a star search (%1 x %2)").arg(f.width).arg(f.height);
        return std::nullopt;
    }
    return f;
}

std::optional<RawFrameView> rawFrameOf(const Image &image, QString &error)
{
    const std::shared_ptr<const BitmapImageRep> rep = image.originalImageRep();
    if (!rep) {
        error = image.decodeError().isEmpty() ? QStringLiteral("the frame has no pixels")
                                              : QStringLiteral("the frame has no pixels: ") + image.decodeError();
        return std::nullopt;
    }
    return rawFrameOf(*rep, error);
}

// There is no default case, so a compiler that checks enum switches can point out a newly added
// reason. Until it gets a case, such a reason yields an empty text, just like None.
QString rejectionText(StarRejection rejection)
{
    switch (rejection) {
    case StarRejection::None: return {};
    case StarRejection::Saturated: return QStringLiteral("saturated");
    case StarRejection::NearEdge: return QStringLiteral("near the edge");
    case StarRejection::TooNarrow: return QStringLiteral("too narrow");
    case StarRejection::LowSnr: return QStringLiteral("low SNR");
    case StarRejection::TooLarge: return QStringLiteral("too large");
    case StarRejection::NotMeasured: return QStringLiteral("not measurable");
    case StarRejection::Blended: return QStringLiteral("blended");
    }
    return {};
}

StarField findStars(const Image &image, const StarFieldParameters &parameters)
{
    const std::shared_ptr<const BitmapImageRep> rep = image.originalImageRep();
    if (!rep) {
        StarField field;
        field.error = image.decodeError().isEmpty() ? QStringLiteral("the frame has no pixels")
                                                    : QStringLiteral("the frame has no pixels: ") + image.decodeError();
        return field;
    }
    return findStars(*rep, parameters);
}

// An empty star list with an empty `error` means the search ran and accepted nothing; a filled
// `error` means it stopped early.
StarField findStars(const BitmapImageRep &bitmap, const StarFieldParameters &p)
{
    using namespace stars;
    StarField field;
    const std::optional<Frame> frame = frameOf(bitmap, field.error);
    if (!frame)
        return field;
    const Frame &f = *frame;
    const BackgroundMesh mesh = estimateBackground(f, p.meshCellPixels);
    {
        // Copies, because medianOf reorders its input while the mesh must keep its cells row by
        // row for the stages that follow.
        std::vector<float> levels = mesh.level, noises = mesh.noise;
        field.background = medianOf(levels);
        field.noise = medianOf(noises);
    }
    const DetectionRuns detection = detectRuns(f, mesh, p.detectionSigma);
    // Tested before grouping because `runs` is empty in this case: carrying on would report a
    // frame without stars instead of an error. Background and noise are already set and stay in
    // the result.
    if (detection.tooMany) {
        field.error = QStringLiteral("too much of the frame stands above the detection level to be a star field");
        return field;
    }
    const std::vector<Group> groups = groupRuns(detection, f.height, p.minPixels);
    std::vector<Candidate> candidates = splitGroups(f, mesh, detection, groups,
                                                    SplitParameters{.detectionSigma = p.detectionSigma,
                                                                    .deblendContrast = p.deblendContrast,
                                                                    .maxBlobPixels = p.maxBlobPixels});
    std::vector<DetectedStar> lone = rejectLonePixels(candidates, f.width, f.height);
    field.unmeasured = keepBrightest(candidates, p.maxStars);
    // Runs after the cut to maxStars, so candidates that were dropped do not shrink the radii of
    // those kept.
    limitMeasureRadii(candidates);
    std::vector<DetectedStar> measured = measureCandidates(f, candidates,
                                                           MeasureParameters{.minSnr = p.minSnr,
                                                                             .minHfdPixels = p.minHfdPixels,
                                                                             .edgeMarginPixels = p.edgeMarginPixels,
                                                                             .saturationLevel = p.saturationLevel,
                                                                             .flatTopPixels = p.flatTopPixels});
    // Pairs stars and candidates by index, so `candidates` must not be reordered or shortened
    // between the measurement and this call.
    rejectBlended(measured, candidates,
                  BlendParameters{.separation = p.blendSeparation, .peakShare = p.blendPeakShare});
    collectField(field, std::move(measured), std::move(lone));
    return field;
}

// The stars come highest SNR first, so this is the median over the best `count` usable ones.
// Skipped stars do not use up the count, and a count of zero or less gives an empty result.
std::optional<double> medianHfd(const StarField &field, int count)
{
    std::vector<float> hfds;
    for (const DetectedStar &s : field.stars) {
        if (int(hfds.size()) >= count)
            break;
        if (!s.saturated && s.hfd > 0)
            hfds.push_back(float(s.hfd));
    }
    if (hfds.empty())
        return std::nullopt;
    return double(stars::medianOf(hfds));
}

DetectedStar measureStarNear(const Image &image, double x, double y, int searchRadius, int apertureRadius)
{
    const std::shared_ptr<const BitmapImageRep> rep = image.originalImageRep();
    if (!rep) {
        DetectedStar none;
        none.rejection = StarRejection::NotMeasured;
        none.reason = image.decodeError().isEmpty() ? QStringLiteral("the frame has no pixels")
                                                    : QStringLiteral("the frame has no pixels: ") + image.decodeError();
        return none;
    }
    return measureStarNear(*rep, x, y, searchRadius, apertureRadius);
}

// The star starts out as NotMeasured and is cleared on the last step alone, so every early return
// hands back a rejected star with a reason.
DetectedStar measureStarNear(const BitmapImageRep &bitmap, double x, double y, int searchRadius, int apertureRadius)
{
    DetectedStar s;
    s.x = x;
    s.y = y;
    s.rejection = StarRejection::NotMeasured;
    QString error;
    const std::optional<Frame> frame = frameOf(bitmap, error);
    if (!frame) {
        s.reason = error;
        return s;
    }
    const Frame &f = *frame;
    // Written as a negated range test so that a NaN coordinate, which fails every comparison, is
    // turned away too.
    if (!(x >= 0 && x < f.width && y >= 0 && y < f.height)) {
        s.reason = QStringLiteral("(%1, %2) lies outside the frame of %3 x %4")
                           .arg(pixelsText(x), pixelsText(y))
                           .arg(f.width)
                           .arg(f.height);
        return s;
    }
    double cx = x, cy = y;
    velnor_frame_digest digest{};
    // cx and cy go in as the requested point and are taken as the centroid on success. On failure
    // s.x and s.y keep the requested point, as they are assigned only afterwards.
    const int found = velnor_selection_frame_digest(f.type, f.data, &cx, &cy, std::max(1, searchRadius), f.width,
                                                    f.height, &digest);
    if (found != 0) {
        s.rejection = found == 1 ? StarRejection::LowSnr : StarRejection::NotMeasured;
        s.reason =
                QStringLiteral("no star within %1 px of (%2, %3)").arg(searchRadius).arg(pixelsText(x), pixelsText(y));
        return s;
    }
    s.x = cx;
    s.y = cy;
    s.snr = digest.snr;
    // Distance to the nearest of the four edges: a centroid at x = 97.5 in a frame 100 wide is 2.5
    // from the right one.
    s.edgeDistance = std::min({cx, cy, f.width - cx, f.height - cy});
    double fwhm = 0, hfd = 0, peak = 0;
    const int measured = velnor_selection_psf(f.type, f.data, cx, cy, std::max(1, apertureRadius), f.width, f.height,
                                              &fwhm, &hfd, &peak);
    // The negated comparison also catches a NaN width. A star rejected here keeps its centroid,
    // SNR and edge distance.
    if (measured != 0 || !(hfd > 0)) {
        s.reason = measured == 3 ? QStringLiteral("the star at (%1, %2) is too near the edge to be measured")
                                           .arg(pixelsText(cx), pixelsText(cy))
                                 : QStringLiteral("the star at (%1, %2) could not be measured")
                                           .arg(pixelsText(cx), pixelsText(cy));
        return s;
    }
    s.hfd = hfd;
    s.fwhm = fwhm;
    s.peak = peak;
    s.rejection = StarRejection::None;
    return s;
}

double rmsContrast(const Image &image)
{
    const std::shared_ptr<const BitmapImageRep> rep = image.originalImageRep();
    return rep ? rmsContrast(*rep) : 0.0;
}

// Standard deviation of the luminance divided by its mean. Two pixels of 10 and 20 have mean 15
// and squared deviations summing to 50, so the result is sqrt(50 / 2) / 15, about 0.33.
double rmsContrast(const BitmapImageRep &bitmap)
{
    QString error;
    const std::optional<Frame> frame = frameOf(bitmap, error);
    if (!frame)
        return 0;
    const Frame &f = *frame;
    // Mean and sum of squared deviations per chunk (Welford), merged pairwise (Chan et al.),
    // so that 24 million 16-bit samples lose no precision.
    struct Moments
    {
        double count = 0, mean = 0, m2 = 0;
        void merge(const Moments &o)
        {
            // Two empty sets would otherwise divide zero by zero and turn the mean into NaN.
            if (o.count == 0)
                return;
            const double total = count + o.count, delta = o.mean - mean;
            mean += delta * o.count / total;
            // Needs the old `count` and the difference of the old means, hence `delta` is taken
            // first and `count` updated last. Merging single values 10 and 20 adds 10 x 10 x 1 x 1
            // / 2 = 50.
            m2 += o.m2 + delta * delta * count * o.count / total;
            count = total;
        }
    };
    Moments all;
    std::mutex lock;
    parallelFor(f.height, 16, [&](int64_t begin, int64_t end) {
        std::vector<float> lum(size_t(f.width));
        Moments chunk;
        for (int64_t y = begin; y < end; ++y) {
            f.load(int(y), 0, f.width, lum.data(), nullptr);
            Moments row;
            for (float v : lum) {
                row.count += 1;
                const double delta = v - row.mean;
                row.mean += delta / row.count;
                // One factor is the deviation from the mean before this value, the other from the
                // mean after it; using the same one twice would give a wrong sum.
                row.m2 += delta * (v - row.mean);
            }
            chunk.merge(row);
        }
        // Chunks work on their own moments and take the lock once, at the end. They may merge in
        // any order, so the last digits can differ between runs.
        std::lock_guard guard(lock);
        all.merge(chunk);
    });
    // A wholly black frame has mean 0 and would divide by zero.
    if (all.count == 0 || all.mean <= 0)
        return 0;
    return std::sqrt(all.m2 / all.count) / all.mean;
}

} // namespace velnor::agents

/*
 * Finds the three diffraction spikes of a Bahtinov mask inside a rectangle of an RGB888 picture
 * and turns their geometry into a focus error. findBahtinovLines scores straight segments across
 * the rectangle by brightness, keeps the best end for each start, then picks the brightest as the
 * central spike and a partner on either side by angle. bahtinovFocusError takes that result and
 * measures how far the side spikes' crossing point lies from the central one. Coordinates have y
 * pointing up; angles are folded into half a turn, since a line has no direction.
 */
#include "image/Bahtinov.h"

#include "image/Parallel.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double pi = std::numbers::pi;

struct Picture
{
    const uchar *bits = nullptr;
    qint64 width = 0, height = 0, stride = 0;

    // The brightest of R, G, B of the pixel at column px and row height - py (rows from the
    // top); 0 outside the picture.
    int sample(qint64 px, qint64 py) const
    {
        // With height 480, py 480 is the top row 0 and py 1 the bottom row 479; py 0 already falls
        // outside.
        const qint64 row = height - py;
        if (!bits || px < 0 || px >= width || row < 0 || row >= height)
            return 0;
        const uchar *p = bits + row * stride + 3 * px;
        return std::max({p[0], p[1], p[2]});
    }
};

// Mean brightness along the segment, at most 101 points, the middle third left out; the sum is
// divided by the step count n.
double segmentMean(const Picture &picture, qint64 xa, qint64 ya, qint64 xb, qint64 yb)
{
    const qint64 dx = xb - xa, dy = yb - ya;
    const bool horizontal = std::abs(dx) > std::abs(dy);
    const qint64 extent = horizontal ? std::abs(dx) : std::abs(dy);
    qint64 n = extent - 2;
    if (n <= 0 || !picture.bits)
        return 0;
    double majorStep = (horizontal ? dx : dy) > 0 ? 1 : -1;
    double minorStep = double(horizontal ? dy : dx) / double(extent);
    // Long segments are thinned by halving the count and doubling both steps, which keeps the
    // slope: extent 190 gives n 188, then 94, with a major step of 2.
    while (n > 100) {
        n /= 2;
        majorStep *= 2;
        minorStep *= 2;
    }
    const double stepX = horizontal ? majorStep : minorStep;
    const double stepY = horizontal ? minorStep : majorStep;
    double px = double(xa), py = double(ya);
    qint64 total = 0;
    const qint64 third = n / 3;
    for (qint64 j = 0; j <= n; ++j) {
        px += stepX;
        py += stepY;
        // For n 94, third is 31, so j 0 to 30 and 63 to 94 count. Leaving out the middle keeps the
        // star's bright core from dominating the score.
        if (j < third || j > 2 * third)
            total += picture.sample(qint64(std::round(px)), qint64(std::round(py)));
    }
    return double(total) / double(n);
}

double wrapAngle(double a)
{
    return std::fmod(a + pi, pi);
}

// An angle difference wrapped into (-pi/2, pi/2].
double wrapDifference(double d)
{
    // Folded angles can lie on both sides of the seam: 165 degrees minus 5 gives 160, which
    // becomes -20.
    d = std::fmod(d, pi);
    if (d > pi / 2)
        d -= pi;
    else if (d <= -pi / 2)
        d += pi;
    return d;
}

} // namespace

BahtinovResult findBahtinovLines(const QImage &display, double x, double y, double width, double height)
{
    BahtinovResult result;
    // Written as a negated range so that a NaN size is rejected too.
    if (!(width > 50 && width < 500 && height > 50 && height < 500)) {
        const auto integer = [](double v) {
            return std::isfinite(v) ? QString::number(qint64(std::clamp(v, -1e15, 1e15))) : QStringLiteral("0");
        };
        result.message =
                QStringLiteral("Too small or too large rectangle (%1x%2)").arg(integer(width), integer(height));
        return result;
    }
    // Keeps the conversions to qint64 below in range; this return carries no message.
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e9 || std::abs(y) > 1e9)
        return result;
    Picture picture;
    // In any other format bits stays null and every segment scores 0.
    if (!display.isNull() && display.format() == QImage::Format_RGB888) {
        picture.bits = display.constBits();
        picture.width = display.width();
        picture.height = display.height();
        picture.stride = display.bytesPerLine();
    }
    const qint64 x0 = qint64(x), y0 = qint64(y);
    const qint64 w = qint64(width) - 10, h = qint64(height) - 10;
    const qint64 L = x0 + 5, R = L + w, B = y0 + 5, T = B + h;

    // Candidates in order: all horizontal ones (per start row), then all vertical ones.
    std::vector<BahtinovLine> candidates(size_t(h + w));
    // Each start position owns one slot of candidates, so the chunks write without a lock and the
    // order doesn't depend on scheduling.
    parallelFor(h + w, 8, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const bool horizontalFamily = k < h;
            const qint64 s = horizontalFamily ? B + k : L + (k - h);
            const qint64 first = horizontalFamily ? B : L;
            const qint64 last = horizontalFamily ? T : R;
            BahtinovLine best;
            bool found = false;
            for (qint64 e = first; e < last; ++e) {
                const double mean =
                        horizontalFamily ? segmentMean(picture, L, s, R, e) : segmentMean(picture, s, B, e, T);
                // Strictly greater: among equally bright ends the first one stays.
                if (!found || mean > best.mean) {
                    found = true;
                    best.mean = mean;
                    if (horizontalFamily) {
                        // End points are stored relative to (x0, y0). Both families measure the
                        // angle with y negated, so a line rising to the right at 45 degrees is 135
                        // in either one.
                        best = {5,           int(s - y0), int(R - x0),
                                int(e - y0), mean,        wrapAngle(std::atan2(double(s - e), double(w)))};
                    } else {
                        best = {int(s - x0), 5,    int(e - x0),
                                int(T - y0), mean, wrapAngle(std::atan2(double(h), double(s - e)))};
                    }
                }
            }
            candidates[size_t(k)] = best;
        }
    });
    if (candidates.empty())
        return result;
    size_t central = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].mean > candidates[central].mean)
            central = i;
    const double A = candidates[central].angle;
    result.lines[0] = candidates[central];
    for (int side = 1; side <= 2; ++side) {
        std::optional<size_t> best;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const double a = candidates[i].angle;
            // Side 1 takes angles 15 to 30 degrees above the central one, side 2 those as far
            // below, modulo 180. With A at 10 and a at 170 degrees, side 2 gets d = 20. A side
            // without a candidate stays empty.
            const double d = side == 1 ? std::fmod(a - A + pi, pi) : std::fmod(A - a + pi, pi);
            if (d > pi / 12 && d < pi / 6 && (!best || candidates[i].mean > candidates[*best].mean))
                best = i;
        }
        if (best)
            result.lines[side] = candidates[*best];
    }
    return result;
}

std::optional<BahtinovFocusError> bahtinovFocusError(const BahtinovResult &r, double aperture, double focalLength,
                                                     double pixelSizeMicrons)
{
    if (!r.lines[0] || !r.lines[1] || !r.lines[2])
        return std::nullopt;
    const BahtinovLine &c = *r.lines[0], &a = *r.lines[1], &b = *r.lines[2];
    // The crossing point of the side spikes, each the line through its two end points.
    const double ax = a.x2 - a.x1, ay = a.y2 - a.y1, bx = b.x2 - b.x1, by = b.y2 - b.y1;
    // Cross product of the two side directions; zero means they are parallel and have no crossing
    // point.
    const double denominator = ax * by - ay * bx;
    if (std::abs(denominator) < 1e-12)
        return std::nullopt;
    const double t = ((b.x1 - a.x1) * by - (b.y1 - a.y1) * bx) / denominator;
    const double px = a.x1 + t * ax, py = a.y1 + t * ay;
    const double cx = c.x2 - c.x1, cy = c.y2 - c.y1;
    const double length = std::hypot(cx, cy);
    if (length == 0)
        return std::nullopt;
    BahtinovFocusError e;
    // Signed perpendicular distance, positive to the left of the central line's direction: for a
    // line from (5,100) to (195,100) and a crossing at (100,103) it is 190 * 3 / 190 = 3.
    e.pixels = (cx * (py - c.y1) - cy * (px - c.x1)) / length;
    // Aperture and focal length must share a unit, as only their ratio is used. If any value is
    // zero, just the pixel error is returned.
    if (aperture != 0 && focalLength != 0 && pixelSizeMicrons != 0) {
        const double d1 = wrapDifference(a.angle - c.angle);
        const double d2 = wrapDifference(b.angle - c.angle);
        const double tangent = std::tan((d1 - d2) / 2);
        // Side spikes at +20 and -20 degrees give a tangent of 0.364; at f/5 with 4 micron pixels
        // scale is about 0.0276, so 3 pixels become about 109 micrometres.
        const double scale =
                ((tangent + 1) * 0.707106781 + 1) * (0.28125 / (focalLength / aperture) / pixelSizeMicrons);
        e.micrometres = e.pixels / scale;
        e.criticalFocusZone = focalLength * pixelSizeMicrons / aperture;
        if (!std::isfinite(*e.micrometres))
            e.micrometres.reset();
    }
    return e;
}

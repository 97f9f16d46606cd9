#include "panels/mount/skymap/DiscRaster.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr int kFewestSides = 8;
constexpr int kMostSides = 512;

// QPainter's raster engine keeps outline points in 26.6 fixed point. (Rounded by adding and taking
// away 1.5 * 2^52, exact below 2^51: the library's rounding functions are calls on a baseline x86-64.)
double onPainterGrid(double value)
{
    constexpr double kRounder = 6755399441055744.0;
    return ((value * 64 + kRounder) - kRounder) / 64;
}

// floor and ceil of a coordinate inside the buffer (never negative), without library calls.
int floorOf(double value)
{
    return int(value);
}
int ceilOf(double value)
{
    const int truncated = int(value);
    return truncated + (double(truncated) < value);
}

// Adds the signed area the edge from `a` to `b` covers in each cell of its rows to `cells` (rows of
// `stride` cells, in pixels from the buffer's corner), as an accumulation rasterizer does: summing
// each row from its left end then gives each pixel's coverage.
void accumulateEdge(float *cells, int stride, QPointF a, QPointF b)
{
    if (a.y() == b.y())
        return;
    double direction = 1;
    if (a.y() > b.y()) {
        std::swap(a, b);
        direction = -1;
    }
    const double dxdy = (b.x() - a.x()) / (b.y() - a.y());
    double x = a.x();
    const int firstRow = floorOf(a.y());
    const int endRow = ceilOf(b.y());
    for (int row = firstRow; row < endRow; ++row) {
        float *line = cells + size_t(row) * size_t(stride);
        const double dy = std::min(double(row + 1), b.y()) - std::max(double(row), a.y());
        const double xNext = x + dxdy * dy;
        const double d = dy * direction;
        const double x0 = std::min(x, xNext);
        const double x1 = std::max(x, xNext);
        const int x0i = floorOf(x0);
        const double x0Floor = x0i;
        const int x1i = ceilOf(x1);
        const double x1Ceil = x1i;
        if (x1i <= x0i + 1) {
            // Within one column: the part right of the edge's mean x in this row.
            const double xm = 0.5 * (x + xNext) - x0Floor;
            line[x0i] += float(d - d * xm);
            line[x0i + 1] += float(d * xm);
        } else {
            const double s = 1 / (x1 - x0);
            const double x0f = x0 - x0Floor;
            const double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
            const double x1f = x1 - x1Ceil + 1;
            const double am = 0.5 * s * x1f * x1f;
            line[x0i] += float(d * a0);
            if (x1i == x0i + 2) {
                line[x0i + 1] += float(d * (1 - a0 - am));
            } else {
                const double a1 = s * (1.5 - x0f);
                line[x0i + 1] += float(d * (a1 - a0));
                for (int column = x0i + 2; column < x1i - 1; ++column)
                    line[column] += float(d * s);
                const double a2 = a1 + (x1i - x0i - 3) * s;
                line[x1i - 1] += float(d * (1 - a2 - am));
            }
            line[x1i] += float(d * am);
        }
        x = xNext;
    }
}

// The area in 256 levels, rounded; full coverage clamped to 255 as the rasterizer does.
unsigned coverageOf(float area)
{
    return unsigned(std::min(255.0f, std::abs(area) * 256 + 0.5f));
}

// What QPainter's solid fill blends for `coverage` of an opaque colour: the colour scaled by it.
QRgb scaled(QRgb colour, unsigned coverage)
{
    auto channel = [coverage](unsigned value) {
        const unsigned t = value * coverage + 128;
        return (t + (t >> 8)) >> 8;
    };
    return qRgba(int(channel(unsigned(qRed(colour)))), int(channel(unsigned(qGreen(colour)))),
                 int(channel(unsigned(qBlue(colour)))), int(coverage));
}

} // namespace

void DiscRaster::setTransform(const QTransform &deviceTransform)
{
    if (deviceTransform == m_transform && !m_outlines.empty())
        return;
    const QTransform linear(deviceTransform.m11(), deviceTransform.m12(), deviceTransform.m21(), deviceTransform.m22(),
                            0, 0);
    if (std::abs(linear.determinant()) != std::abs(m_linear.determinant()))
        m_outlines.clear();
    m_transform = deviceTransform;
    m_linear = linear;
}

namespace {

// The corners of the regular polygon of `sides` on the unit circle, pushed out so that its area is
// the circle's; made once per number of sides (painting is on one thread, but tests paint on others).
const std::vector<QPointF> &unitDisc(int sides)
{
    thread_local std::vector<std::vector<QPointF>> made(kMostSides + 1);
    std::vector<QPointF> &corners = made[size_t(sides)];
    if (corners.empty()) {
        const double angle = 2 * std::numbers::pi / sides;
        const double reach = std::sqrt(angle / std::sin(angle));
        corners.reserve(size_t(sides));
        for (int i = 0; i < sides; ++i)
            corners.emplace_back(reach * std::cos(i * angle), reach * std::sin(i * angle));
    }
    return corners;
}

// Sides enough for a circle of `pixels` radius that they stray at most 1/50 pixel from it.
int sidesFor(double pixels)
{
    const double step = std::acos(std::max(-1.0, 1 - 0.02 / std::max(pixels, 0.02)));
    return std::clamp(int(std::ceil(std::numbers::pi / step)), kFewestSides, kMostSides);
}

} // namespace

void addDiscPolygon(QPainterPath &path, QPointF centre, double radius, double pixelsPerUnit)
{
    const std::vector<QPointF> &corners = unitDisc(sidesFor(radius * pixelsPerUnit));
    path.moveTo(centre + corners.front() * radius);
    for (size_t i = 1; i < corners.size(); ++i)
        path.lineTo(centre + corners[i] * radius);
    path.closeSubpath();
}

const std::vector<QPointF> &DiscRaster::outline(double radius)
{
    auto found = m_outlines.find(radius);
    if (found != m_outlines.end())
        return found->second;
    // A circle has no orientation: only the scale matters.
    const double pixels = radius * std::sqrt(std::abs(m_linear.determinant()));
    const std::vector<QPointF> &corners = unitDisc(sidesFor(pixels));
    std::vector<QPointF> points;
    points.reserve(corners.size());
    for (const QPointF &corner : corners)
        points.push_back(corner * pixels);
    return m_outlines.emplace(radius, std::move(points)).first->second;
}

void DiscRaster::fill(QPainter &painter, QPointF centre, double radius, QRgb colour)
{
    const std::vector<QPointF> &offsets = outline(radius);
    if (offsets.size() < 3)
        return;
    const QPointF at = m_transform.map(centre);
    m_points.clear();
    double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
    for (const QPointF &offset : offsets) {
        const QPointF point(onPainterGrid(at.x() + offset.x()), onPainterGrid(at.y() + offset.y()));
        left = std::min(left, point.x());
        right = std::max(right, point.x());
        top = std::min(top, point.y());
        bottom = std::max(bottom, point.y());
        m_points.push_back(point);
    }
    // Far outside the device's coordinate range a star cannot show: nothing to draw.
    if (!(left > -1e6 && right < 1e6 && top > -1e6 && bottom < 1e6))
        return;
    const int x0 = int(std::floor(left)), y0 = int(std::floor(top));
    const int width = int(std::ceil(right)) - x0, height = int(std::ceil(bottom)) - y0;
    if (width <= 0 || height <= 0)
        return;
    const int stride = width + 2;
    m_cells.assign(size_t(stride) * size_t(height), 0.0f);
    const QPointF corner(x0, y0);
    QPointF previous = m_points.back() - corner;
    for (const QPointF &point : m_points) {
        accumulateEdge(m_cells.data(), stride, previous, point - corner);
        previous = point - corner;
    }
    m_pixels.resize(size_t(width) * size_t(height));
    bool any = false;
    for (int row = 0; row < height; ++row) {
        const float *line = m_cells.data() + size_t(row) * size_t(stride);
        QRgb *pixels = m_pixels.data() + size_t(row) * size_t(width);
        float sum = 0;
        for (int column = 0; column < width; ++column) {
            sum += line[column];
            const unsigned coverage = coverageOf(sum);
            pixels[column] = coverage ? scaled(colour, coverage) : 0;
            any = any || coverage;
        }
    }
    if (!any)
        return;
    const QImage sprite(reinterpret_cast<const uchar *>(m_pixels.data()), width, height, width * 4,
                        QImage::Format_ARGB32_Premultiplied);
    painter.drawImage(QPoint(x0, y0), sprite);
}

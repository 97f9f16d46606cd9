#include "modules/agents/guider/GuideAxes.h"

#include <algorithm>
#include <numbers>

namespace velnor::agents::guider {

namespace {

constexpr double kGuideAxesRadPerDeg = std::numbers::pi / 180;

Vec2 guideAxesUnitAt(double angleDeg)
{
    const double rad = angleDeg * kGuideAxesRadPerDeg;
    return {std::cos(rad), std::sin(rad)};
}

} // namespace

Vec2 GuideAxes::raUnit() const
{
    return guideAxesUnitAt(angleDeg);
}

Vec2 GuideAxes::decUnit() const
{
    // Seen directly, north lies 90° before west (angles grow from +x towards +y, y down); a
    // mirror puts it 90° after.
    return guideAxesUnitAt(angleDeg - 90.0 * parity);
}

Vec2 GuideAxes::decompose(Vec2 error) const
{
    // The two unit vectors are orthonormal, so the components are the dot products.
    const Vec2 ra = raUnit();
    const Vec2 dec = decUnit();
    return {error.x * ra.x + error.y * ra.y, error.x * dec.x + error.y * dec.y};
}

int parityOf(Vec2 west, Vec2 north)
{
    // With y down, west (−1, 0) and north (0, 1) — a sky seen directly at camera angle 0 — give
    // a negative cross product.
    const double cross = west.x * north.y - west.y * north.x;
    return cross > 0 ? -1 : 1;
}

double angleBetweenDeg(Vec2 a, Vec2 b)
{
    const double lengths = a.length() * b.length();
    if (!(lengths > 0))
        return 0;
    const double cosine = std::clamp((a.x * b.x + a.y * b.y) / lengths, -1.0, 1.0);
    return std::acos(cosine) / kGuideAxesRadPerDeg;
}

} // namespace velnor::agents::guider

#pragma once

// Angles and instants shared by the catalogue tests.

#include <chrono>
#include <cmath>

namespace velnorcat_test {

// The instant of the reference rows: 2024-03-01T00:00:00Z.
constexpr double kMarch2024Unix = 1709251200;

inline double unixSecondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The angle between two places (hours, degrees), in arc-seconds; exact at any distance (Vincenty).
inline double separationArcsec(double ra1Hours, double dec1Degrees, double ra2Hours, double dec2Degrees)
{
    constexpr double kDegree = 3.14159265358979323846 / 180.0;
    const double a1 = ra1Hours * 15 * kDegree, d1 = dec1Degrees * kDegree;
    const double a2 = ra2Hours * 15 * kDegree, d2 = dec2Degrees * kDegree;
    const double da = a2 - a1;
    const double y = std::hypot(std::cos(d2) * std::sin(da),
                                std::cos(d1) * std::sin(d2) - std::sin(d1) * std::cos(d2) * std::cos(da));
    const double x = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(da);
    return std::atan2(y, x) / kDegree * 3600.0;
}

} // namespace velnorcat_test

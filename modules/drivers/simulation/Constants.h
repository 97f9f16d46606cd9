/*
 * Factors for converting angles between degrees, arcseconds and radians.
 */
#pragma once

namespace velnor::sim {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kDegree = kPi / 180.0;
// 180 × 3600 / π.
inline constexpr double kArcsecPerRadian = 206264.80624709636;

} // namespace velnor::sim

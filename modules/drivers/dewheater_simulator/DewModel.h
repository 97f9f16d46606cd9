#pragma once

// The dew physics that the dew heater and the power box's heater outlets share: the dew point of
// the air, the temperature of an optic that radiates to the night sky and is warmed by its heater
// band, and the rule of the automatic controller. Header only, so each module has its own copy.

#include <algorithm>
#include <cmath>

namespace velnor::devices::dew {

// The controller's period: powers and optics temperatures move on at this pace.
constexpr double kControlSeconds = 5;
// A heater band at full power holds its optic this much above where radiation alone leaves it.
constexpr double kFullPowerWarmingC = 3;
// The part of the way to its new balance that an optic goes in one control period (its thermal
// lag). With kFullPowerWarmingC and the controller's gain of 25 %/°C the loop settles without
// swinging: each period keeps 1 − 0.3 − 0.3 × 0.03 × 25 = 0.475 of the error.
constexpr double kResponsePerPeriod = 0.3;
// Heater current per percent of power (2 A at full power).
constexpr double kAmperesPerPercent = 0.02;

// The dew point by the Magnus formula with Alduchov and Eskridge's constants (1996: 17.625,
// 243.04 °C), within 0.1 °C from −40 to 50 °C. Humidity below 1 % counts as 1 % (the logarithm).
inline double dewPointC(double temperatureC, double humidityPercent)
{
    const double humidity = std::clamp(humidityPercent, 1.0, 100.0);
    const double gamma = std::log(humidity / 100) + 17.625 * temperatureC / (243.04 + temperatureC);
    return 243.04 * gamma / (17.625 - gamma);
}

// One control period of an optic `coolingC` below the air by radiation, warmed by its heater.
inline double opticsAfterPeriodC(double opticsC, double airC, double coolingC, double powerPercent)
{
    const double balance = airC - coolingC + kFullPowerWarmingC * powerPercent / 100;
    return opticsC + kResponsePerPeriod * (balance - opticsC);
}

// The automatic controller (25 % per °C): nothing while the optic is 2 °C or more above the dew
// point, full power once it is 2 °C below it, whole percent in between.
inline double automaticPowerPercent(double dewPointC, double opticsC)
{
    return std::clamp(std::round(25 * (dewPointC + 2 - opticsC)), 0.0, 100.0);
}

} // namespace velnor::devices::dew

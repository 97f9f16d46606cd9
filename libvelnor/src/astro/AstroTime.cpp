/*
 * Turns a Unix time into the two-part Julian dates that ERFA takes, looking up the leap seconds
 * for its day.
 */
#include "astro/AstroTime.h"

#include <erfa.h>

#include <chrono>
#include <cmath>

namespace velnor::astro {

namespace {

constexpr double kUnixEpochJd = 2440587.5; // 1970-01-01 00:00 UTC
constexpr double kTtMinusTaiSeconds = 32.184;

// TAI - UTC at a Unix time, from ERFA's table of leap seconds.
double taiMinusUtc(double unixSeconds)
{
    // Rounding down, not towards zero, keeps the fraction from going negative before 1970: -1 s
    // gives day -1 and fraction 86399/86400.
    const double days = std::floor(unixSeconds / 86400.0);
    double fraction = unixSeconds / 86400.0 - days;
    int year = 0, month = 0, day = 0;
    double dayFraction = 0;
    if (eraJd2cal(kUnixEpochJd, days, &year, &month, &day, &dayFraction) != 0)
        return 37.0;
    double delta = 0;
    if (eraDat(year < 1960 ? 1960 : year, year < 1960 ? 1 : month, year < 1960 ? 1 : day, fraction, &delta) < 0)
        return 37.0;
    return delta;
}

} // namespace

double nowUnixSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double unixSecondsOrNow(double unixSeconds)
{
    return unixSeconds == 0 ? nowUnixSeconds() : unixSeconds;
}

JulianDates julianDates(double unixSeconds)
{
    JulianDates dates;
    const double days = unixSeconds / 86400.0;
    dates.utc1 = dates.ut1a = dates.tt1 = kUnixEpochJd;
    dates.utc2 = dates.ut1b = days;
    // With TAI - UTC at 37 s this adds 69.184 s, as a fraction of a day, to the small part, where
    // a double resolves it far more finely than beside 2440587.5.
    dates.tt2 = days + (taiMinusUtc(unixSeconds) + kTtMinusTaiSeconds) / 86400.0;
    return dates;
}

} // namespace velnor::astro

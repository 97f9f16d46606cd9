// Sidereal time and horizontal coordinates through ERFA (the IAU SOFA algorithms).
#include "astro/AstroTime.h"
#include "velnor.h"

#include <erfa.h>
#include <erfam.h>

#include <cmath>

namespace {

using velnor::astro::JulianDates;

double hoursIn24(double hours)
{
    hours = std::fmod(hours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

// Greenwich apparent sidereal time (IAU 2006/2000A), radians. Apparent, not mean: right ascensions
// of date are counted from the true equinox, so hour angles taken from them need the equation of
// the equinoxes (up to 1.2 s) that mean sidereal time leaves out.
double greenwichApparentSiderealTime(const JulianDates &t)
{
    return eraGst06a(t.ut1a, t.ut1b, t.tt1, t.tt2);
}

} // namespace

extern "C" VELNOR_EXPORT double velnor_lst(double unix_time, double longitude)
{
    if (!std::isfinite(unix_time) || !std::isfinite(longitude))
        return std::nan("");
    const JulianDates t = velnor::astro::julianDates(velnor::astro::unixSecondsOrNow(unix_time));
    return hoursIn24(greenwichApparentSiderealTime(t) * 12.0 / ERFA_DPI + longitude / 15.0);
}

extern "C" VELNOR_EXPORT void velnor_radec_to_altaz(double ra, double dec, const double *unix_time, double latitude,
                                                    double longitude, double elevation, double *alt, double *az)
{
    (void)elevation; // geometric position: no refraction model, so the height does not enter
    const double time = unix_time ? *unix_time : 0;
    const bool usable = std::isfinite(ra) && std::isfinite(dec) && std::fabs(dec) <= 90 && std::isfinite(time) &&
                        std::isfinite(latitude) && std::fabs(latitude) <= 90 && std::isfinite(longitude);
    if (!usable) {
        if (alt)
            *alt = std::nan("");
        if (az)
            *az = std::nan("");
        return;
    }
    const JulianDates t = velnor::astro::julianDates(velnor::astro::unixSecondsOrNow(time));
    const double last = greenwichApparentSiderealTime(t) + longitude * ERFA_DD2R;
    const double hourAngle = eraAnpm(last - ra * 15.0 * ERFA_DD2R);
    double azimuth = 0, altitude = 0;
    eraHd2ae(hourAngle, dec * ERFA_DD2R, latitude * ERFA_DD2R, &azimuth, &altitude);
    if (alt)
        *alt = altitude * ERFA_DR2D;
    if (az)
        *az = azimuth * ERFA_DR2D;
}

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

} // namespace

extern "C" VELNOR_EXPORT double velnor_lst(double unix_time, double longitude)
{
    const JulianDates t = velnor::astro::julianDates(velnor::astro::unixSecondsOrNow(unix_time));
    // Greenwich mean sidereal time, IAU 2006 (radians), plus the east longitude.
    const double gmst = eraGmst06(t.ut1a, t.ut1b, t.tt1, t.tt2);
    return hoursIn24(gmst * 12.0 / ERFA_DPI + longitude / 15.0);
}

extern "C" VELNOR_EXPORT void velnor_radec_to_altaz(double ra, double dec, const double *unix_time, double latitude,
                                                    double longitude, double elevation, double *alt, double *az)
{
    (void)elevation; // geometric position: no refraction model, so the height does not enter
    const JulianDates t = velnor::astro::julianDates(velnor::astro::unixSecondsOrNow(unix_time ? *unix_time : 0));
    // A position of date goes with apparent sidereal time (IAU 2006/2000A).
    const double last = eraGst06a(t.ut1a, t.ut1b, t.tt1, t.tt2) + longitude * ERFA_DD2R;
    const double hourAngle = eraAnpm(last - ra * 15.0 * ERFA_DD2R);
    double azimuth = 0, altitude = 0;
    eraHd2ae(hourAngle, dec * ERFA_DD2R, latitude * ERFA_DD2R, &azimuth, &altitude);
    if (alt)
        *alt = altitude * ERFA_DR2D;
    if (az)
        *az = azimuth * ERFA_DR2D;
}

// Sidereal time and horizontal coordinates through ERFA (the IAU SOFA algorithms).
#include "velnor.h"

#include <erfa.h>
#include <erfam.h>

#include <chrono>
#include <cmath>

namespace {

// TT - UTC for the present: 32.184 s + the 37 leap seconds since 2017. Sidereal time depends on
// TT only through the precession terms, where a second is far below what is shown.
constexpr double ttMinusUtcSeconds = 69.184;

double nowUnixSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Two-part Julian dates of UT1 (taken equal to UTC) and TT for a Unix time.
void julianDates(double unixSeconds, double &ut1a, double &ut1b, double &tta, double &ttb)
{
    const double days = unixSeconds / 86400.0;
    ut1a = 2440587.5; // the Unix epoch, 1970-01-01 00:00 UTC
    ut1b = days;
    tta = 2440587.5;
    ttb = days + ttMinusUtcSeconds / 86400.0;
}

double hoursIn24(double hours)
{
    hours = std::fmod(hours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

} // namespace

extern "C" VELNOR_EXPORT double velnor_lst(double unix_time, double longitude)
{
    if (unix_time == 0)
        unix_time = nowUnixSeconds();
    double ut1a, ut1b, tta, ttb;
    julianDates(unix_time, ut1a, ut1b, tta, ttb);
    // Greenwich mean sidereal time, IAU 2006 (radians), plus the east longitude.
    const double gmst = eraGmst06(ut1a, ut1b, tta, ttb);
    return hoursIn24(gmst * 12.0 / ERFA_DPI + longitude / 15.0);
}

extern "C" VELNOR_EXPORT void velnor_radec_to_altaz(double ra, double dec, const double *unix_time, double latitude,
                                                    double longitude, double elevation, double *alt, double *az)
{
    (void)elevation; // geometric position: no refraction model, so the height does not enter
    const double t = unix_time && *unix_time != 0 ? *unix_time : nowUnixSeconds();
    double ut1a, ut1b, tta, ttb;
    julianDates(t, ut1a, ut1b, tta, ttb);
    // A position of date goes with apparent sidereal time (IAU 2006/2000A).
    const double last = eraGst06a(ut1a, ut1b, tta, ttb) + longitude * ERFA_DD2R;
    const double hourAngle = eraAnpm(last - ra * 15.0 * ERFA_DD2R);
    double azimuth = 0, altitude = 0;
    eraHd2ae(hourAngle, dec * ERFA_DD2R, latitude * ERFA_DD2R, &azimuth, &altitude);
    if (alt)
        *alt = altitude * ERFA_DR2D;
    if (az)
        *az = azimuth * ERFA_DR2D;
}

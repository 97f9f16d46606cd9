// Sidereal time and horizontal coordinates against almanac values.
#include <velnor.h>
#include <velnorcat.h>

#include <erfa.h>
#include <erfam.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Unix seconds of a UTC date and time.
double unixTime(int year, int month, int day, int hour, int minute = 0, double second = 0)
{
    using namespace std::chrono;
    const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
    return double(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

TEST(SiderealTime, AgreesWithAlmanacValues)
{
    struct Case
    {
        const char *source;
        double time, longitude, hours;
    } cases[] = {
            // GMST at J2000.0 (2000-01-01 12:00 UT1): 18h 41m 50.54841s, the IAU 1982 expression's
            // constant term (Explanatory Supplement to the Astronomical Almanac, 1992, 2.24).
            {"J2000.0", unixTime(2000, 1, 1, 12), 0, 18.697374558},
            // Meeus, Astronomical Algorithms, example 12.a: 1987-04-10 0h UT, GMST 13h 10m 46.3668s.
            {"Meeus 12.a", unixTime(1987, 4, 10, 0), 0, 13 + 10 / 60.0 + 46.3668 / 3600},
            // The same instant seen 15 degrees east and 120 degrees west.
            {"15 E", unixTime(2000, 1, 1, 12), 15, 19.697374558},
            {"120 W", unixTime(2000, 1, 1, 12), -120, 10.697374558},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(velnor_lst(c.time, c.longitude), c.hours, 0.001) << c.source;
    // Now: within the day.
    const double now = velnor_lst(0, 0);
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 24);
}

TEST(SiderealTime, PolarisAndTheMeridian)
{
    const double t = unixTime(2024, 3, 20, 22);
    const double latitude = 50, longitude = 14;
    // A star on the meridian (hour angle 0) culminates at altitude 90 - latitude + dec, south.
    const double lst = velnor_lst(t, longitude);
    double alt = 0, az = 0;
    velnor_radec_to_altaz(lst, 20, &t, latitude, longitude, 0, &alt, &az);
    EXPECT_NEAR(alt, 60, 0.05);
    EXPECT_NEAR(az, 180, 0.5);
    // The celestial pole stands at the latitude, due north.
    velnor_radec_to_altaz(3, 90, &t, latitude, longitude, 0, &alt, &az);
    EXPECT_NEAR(alt, 50, 1e-6);
}

// Apparent sidereal time is mean sidereal time plus the equation of the equinoxes (the nutation in
// right ascension, here about -0.23 s and -0.27 s): rows given to the millisecond tell them apart.
TEST(SiderealTime, IsApparentSiderealTime)
{
    const double t2024 = unixTime(2024, 3, 1, 0);
    struct Case
    {
        const char *source;
        double time, longitude, hours, toleranceSeconds;
    } cases[] = {
            // Meeus, Astronomical Algorithms, example 12.a: apparent sidereal time 13h 10m 46.1351s
            // (the mean time is 46.3668s; his nutation is IAU 1980, ours IAU 2000A: a few ms apart).
            {"Meeus 12.a apparent", unixTime(1987, 4, 10, 0), 0, 13 + 10 / 60.0 + 46.1351 / 3600, 0.02},
            // liberfa 2.0.0, eraGst06a with TT - UTC = 69.184 s.
            {"2024-03-01 0h, Greenwich", t2024, 0, 10.619354, 0.007},
            {"2024-03-01 0h, 15 E", t2024, 15, 11.619354, 0.007},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(velnor_lst(c.time, c.longitude), c.hours, c.toleranceSeconds / 3600) << c.source;

    // The difference from mean sidereal time is ERFA's equation of the equinoxes.
    const double utc = 2440587.5, days = t2024 / 86400, ttDays = days + 69.184 / 86400;
    const double mean = eraGmst06(utc, days, utc, ttDays) * 12 / ERFA_DPI;
    const double equinoxes = eraEe06a(utc, ttDays) * 12 / ERFA_DPI;
    ASSERT_GT(std::fabs(equinoxes) * 3600, 0.2) << "an instant where mean and apparent differ";
    EXPECT_NEAR(velnor_lst(t2024, 0) - mean, equinoxes, 1e-8);
}

// Geometric altitude and azimuth against values computed with liberfa 2.0.0 from 48 N, 17 E at
// 2024-03-01T00:00:00Z (tolerance 0.01 degree), the places of date from the catalogue library's
// conversion of SIMBAD's J2000 places and proper motions.
TEST(HorizontalCoordinates, ReferenceStars)
{
    const double t = unixTime(2024, 3, 1, 0);
    struct Case
    {
        const char *source;
        double ra, dec, pmRa, pmDec, alt, az;
    } cases[] = {
            {"Sirius (J2000 6.752481 h -16.716116 deg, SIMBAD proper motion)", 6.752481, -16.716116, -546.01, -1223.07,
             -2.61, 247.63},
            {"Polaris (SIMBAD: 02 31 49.09456 +89 15 50.7923)", 2 + 31 / 60.0 + 49.09456 / 3600,
             89 + 15 / 60.0 + 50.7923 / 3600, 44.48, -11.85, 47.59, 359.29},
    };
    for (const Case &c : cases) {
        double ra = c.ra, dec = c.dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, c.pmRa, c.pmDec, t);
        double alt = 0, az = 0;
        velnor_radec_to_altaz(ra, dec, &t, 48, 17, 0, &alt, &az);
        EXPECT_NEAR(alt, c.alt, 0.01) << c.source;
        EXPECT_NEAR(az, c.az, 0.01) << c.source;
    }
}

// Input that is not a number, infinite, or beyond the poles gives NaN, never a made-up position;
// right ascension is taken modulo 24 hours.
TEST(HorizontalCoordinates, BadInputGivesNaN)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double t = unixTime(2024, 3, 1, 0);
    struct Case
    {
        const char *what;
        double ra, dec, time, latitude, longitude;
    } cases[] = {
            {"ra NaN", nan, 10, t, 48, 17},         {"ra +inf", inf, 10, t, 48, 17},
            {"ra -inf", -inf, 10, t, 48, 17},       {"dec NaN", 5, nan, t, 48, 17},
            {"dec +inf", 5, inf, t, 48, 17},        {"dec -inf", 5, -inf, t, 48, 17},
            {"dec 95", 5, 95, t, 48, 17},           {"dec -95", 5, -95, t, 48, 17},
            {"time NaN", 5, 10, nan, 48, 17},       {"time +inf", 5, 10, inf, 48, 17},
            {"latitude NaN", 5, 10, t, nan, 17},    {"latitude 95", 5, 10, t, 95, 17},
            {"longitude -inf", 5, 10, t, 48, -inf}, {"longitude NaN", 5, 10, t, 48, nan},
    };
    for (const Case &c : cases) {
        double alt = 0, az = 0;
        velnor_radec_to_altaz(c.ra, c.dec, &c.time, c.latitude, c.longitude, 0, &alt, &az);
        EXPECT_TRUE(std::isnan(alt)) << c.what;
        EXPECT_TRUE(std::isnan(az)) << c.what;
    }
    EXPECT_TRUE(std::isnan(velnor_lst(nan, 0)));
    EXPECT_TRUE(std::isnan(velnor_lst(inf, 0)));
    EXPECT_TRUE(std::isnan(velnor_lst(t, nan)));
    EXPECT_TRUE(std::isnan(velnor_lst(t, -inf)));

    // The edges themselves are valid, and RA wraps: 30 h is 6 h, -18 h is 6 h.
    double alt6 = 0, az6 = 0, alt30 = 0, az30 = 0, altMinus18 = 0, azMinus18 = 0, altPole = 0;
    velnor_radec_to_altaz(6, 10, &t, 48, 17, 0, &alt6, &az6);
    velnor_radec_to_altaz(30, 10, &t, 48, 17, 0, &alt30, &az30);
    velnor_radec_to_altaz(-18, 10, &t, 48, 17, 0, &altMinus18, &azMinus18);
    EXPECT_NEAR(alt30, alt6, 1e-9);
    EXPECT_NEAR(az30, az6, 1e-9);
    EXPECT_NEAR(altMinus18, alt6, 1e-9);
    EXPECT_NEAR(azMinus18, az6, 1e-9);
    velnor_radec_to_altaz(0, -90, &t, -90, 17, 0, &altPole, nullptr);
    EXPECT_NEAR(altPole, 90, 1e-6);
}

} // namespace

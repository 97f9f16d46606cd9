// Sidereal time and horizontal coordinates against almanac values.
#include <velnor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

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

} // namespace

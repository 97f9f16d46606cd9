// The catalogue library and the astronomy functions of the bus library against an independent
// implementation: libnova 0.16 (Meeus's algorithms: IAU 1976 precession, IAU 1980 nutation, Ron-
// Vondrak aberration, VSOP87 planets, ELP 2000-82B Moon), seeded random cases over 1990-2050.
#include "velnor.h"
#include "velnorcat.h"

#include <erfa.h>
#include <erfam.h>
#include <gtest/gtest.h>
#include <libnova/libnova.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr double kCrossUnixJd = 2440587.5;

double crossUnixTime(int year, int month, int day)
{
    using namespace std::chrono;
    const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
    return double(date.time_since_epoch().count()) * 86400;
}

// The dynamical time (TT) of a Unix time as a Julian date, from ERFA's leap seconds: libnova's own
// ln_get_jde extrapolates TT - UT1 for dates to come, and 20 s of difference would move the Moon by
// 10"; both sides are given the same instant here, so that the ephemerides are what is compared.
double crossTtJd(double unixSeconds)
{
    double tai1 = 0, tai2 = 0, tt1 = 0, tt2 = 0;
    eraUtctai(kCrossUnixJd, unixSeconds / 86400, &tai1, &tai2);
    eraTaitt(tai1, tai2, &tt1, &tt2);
    return tt1 + tt2;
}

// Arc-seconds between two places given in degrees.
double crossSeparationArcsec(double ra1Deg, double dec1Deg, double ra2Deg, double dec2Deg)
{
    return eraSeps(ra1Deg * ERFA_DD2R, dec1Deg * ERFA_DD2R, ra2Deg * ERFA_DD2R, dec2Deg * ERFA_DD2R) * ERFA_DR2D * 3600;
}

// libnova's apparent place: its ln_get_apparent_posn applies proper motion, aberration and
// precession but, in 0.16, no nutation; the nutation is added here from libnova's own nutation
// angles (ln_get_nutation), composed into the usual rotation R1(-eps-deps) R3(-dpsi) R1(eps).
ln_equ_posn crossLibnovaApparent(ln_equ_posn mean, ln_equ_posn properMotion, double jde)
{
    ln_equ_posn precessed{};
    ln_get_apparent_posn(&mean, &properMotion, jde, &precessed);
    ln_nutation nutation{};
    ln_get_nutation(jde, &nutation);
    double rotation[3][3], before[3], after[3];
    eraNumat(nutation.ecliptic * ERFA_DD2R, nutation.longitude * ERFA_DD2R, nutation.obliquity * ERFA_DD2R, rotation);
    eraS2c(precessed.ra * ERFA_DD2R, precessed.dec * ERFA_DD2R, before);
    eraRxp(rotation, before, after);
    double ra = 0, dec = 0;
    eraC2s(after, &ra, &dec);
    return {eraAnp(ra) * ERFA_DR2D, dec * ERFA_DR2D};
}

// 200 seeded stars, instants and sites: J2000 (with a proper motion) to the apparent place of date
// within 5", and that place to altitude and azimuth within 0.01 degree.
TEST(CrossCheck, StarsOfDateAndHorizontal)
{
    std::mt19937_64 random(20240301);
    std::uniform_real_distribution<double> unit(0, 1);
    const double from = crossUnixTime(1990, 1, 1), to = crossUnixTime(2050, 1, 1);
    double worstPlace = 0, worstAlt = 0, worstAz = 0;
    for (int n = 0; n < 200; ++n) {
        const double raHours = 24 * unit(random), decDeg = std::asin(2 * unit(random) - 1) * ERFA_DR2D;
        // Proper motions in SIMBAD's units (mas/yr, RA already times cos dec); near the poles libnova's
        // linear motion in RA degrees breaks down, so none there.
        const bool moving = std::fabs(decDeg) < 80;
        const double pmRa = moving ? 2000 * unit(random) - 1000 : 0, pmDec = moving ? 2000 * unit(random) - 1000 : 0;
        const double t = from + (to - from) * unit(random);
        const double latitude = std::asin(2 * unit(random) - 1) * ERFA_DR2D, longitude = 360 * unit(random) - 180;

        double ra = raHours, dec = decDeg;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, pmRa, pmDec, t);
        double alt = 0, az = 0;
        velnor_radec_to_altaz(ra, dec, &t, latitude, longitude, 0, &alt, &az);

        const double jd = t / 86400 + kCrossUnixJd, jde = crossTtJd(t);
        const ln_equ_posn motion{pmRa / std::cos(decDeg * ERFA_DD2R) / 3.6e6, pmDec / 3.6e6};
        const ln_equ_posn apparent = crossLibnovaApparent({raHours * 15, decDeg}, motion, jde);
        ln_lnlat_posn observer{longitude, latitude};
        ln_hrz_posn horizontal{};
        ln_equ_posn place = apparent;
        ln_get_hrz_from_equ_sidereal_time(&place, &observer, ln_get_apparent_sidereal_time(jd), &horizontal);

        const std::string where = "case " + std::to_string(n) + " ra " + std::to_string(raHours) + " dec " +
                                  std::to_string(decDeg) + " t " + std::to_string(t);
        const double placeArcsec = crossSeparationArcsec(ra * 15, dec, apparent.ra, apparent.dec);
        EXPECT_LE(placeArcsec, 5) << where;
        // libnova counts azimuth from the south; compare on the sky (the azimuth times cos alt).
        const double altDiff = std::fabs(alt - horizontal.alt);
        const double azDiff = std::fabs(std::remainder(az - (horizontal.az + 180), 360)) * std::cos(alt * ERFA_DD2R);
        EXPECT_LE(altDiff, 0.01) << where;
        EXPECT_LE(azDiff, 0.01) << where;
        worstPlace = std::max(worstPlace, placeArcsec);
        worstAlt = std::max(worstAlt, altDiff);
        worstAz = std::max(worstAz, azDiff);
    }
    std::printf("largest differences: place %.2f\", altitude %.4f deg, azimuth on the sky %.4f deg\n", worstPlace,
                worstAlt, worstAz);
}

using CrossEquatorial = void (*)(double, ln_equ_posn *);
using CrossNumber = double (*)(double);

// libnova's equatorial coordinates of a body are geometric J2000 with light time (the astrometric
// place, as ours in `ra`/`dec`), at the dynamical time.
struct CrossBody
{
    int id;
    CrossEquatorial place;
    CrossNumber magnitude;   // NULL: the Moon (its phase angle is checked) or the Sun
    CrossNumber illuminated; // NULL: the Sun
    double toleranceArcmin;
};

void crossMoonPlace(double jde, ln_equ_posn *place)
{
    ln_get_lunar_equ_coords(jde, place);
}

void crossSunPlace(double jde, ln_equ_posn *place)
{
    ln_get_solar_equ_coords(jde, place);
}

// The Sun, the Moon and the planets on 20 dates from 1990 to 2050: places within 1' (the Moon 2'),
// magnitudes within 0.3, illuminated fractions within 0.02. The places use eraPlan94, whose authors
// give its largest errors over 1800-2050 as 4", 5", 17", 71", 81", 86" and 11" in heliocentric
// longitude (Mercury to Neptune): Saturn and Uranus get 1.5', and Mercury, Venus and Neptune 0.25',
// tight enough to see a planet's light time (up to 40" for Mercury) left out.
TEST(CrossCheck, SolarSystem)
{
    const CrossBody bodies[] = {
            {1, ln_get_mercury_equ_coords, ln_get_mercury_magnitude, ln_get_mercury_disk, 0.25},
            {2, ln_get_venus_equ_coords, ln_get_venus_magnitude, ln_get_venus_disk, 0.25},
            {4, ln_get_mars_equ_coords, ln_get_mars_magnitude, ln_get_mars_disk, 1},
            {5, ln_get_jupiter_equ_coords, ln_get_jupiter_magnitude, ln_get_jupiter_disk, 1},
            {6, ln_get_saturn_equ_coords, ln_get_saturn_magnitude, ln_get_saturn_disk, 1.5},
            {7, ln_get_uranus_equ_coords, ln_get_uranus_magnitude, ln_get_uranus_disk, 1.5},
            {8, ln_get_neptune_equ_coords, ln_get_neptune_magnitude, ln_get_neptune_disk, 0.25},
            {9, crossSunPlace, nullptr, nullptr, 1},
            {10, crossMoonPlace, nullptr, ln_get_lunar_disk, 2},
    };
    std::mt19937_64 random(1990);
    std::uniform_real_distribution<double> dayFraction(0, 86400);
    const double from = crossUnixTime(1990, 1, 1), to = crossUnixTime(2050, 1, 1);
    double worst[11] = {};
    for (int k = 0; k < 20; ++k) {
        const double t = from + std::floor((to - from) / 86400 * k / 19) * 86400 + dayFraction(random);
        const double jde = crossTtJd(t);
        const velnorcat_ss *table = velnorcat_get_ss_data_at(t);
        size_t row = 0;
        for (const CrossBody &body : bodies) {
            const velnorcat_ss &ours = table[row++];
            ASSERT_EQ(ours.id, body.id);
            const std::string where = std::string(ours.name) + " at " + std::to_string(t);
            ln_equ_posn j2000{};
            body.place(jde, &j2000);
            const double j2000Arcmin = crossSeparationArcsec(ours.ra * 15, ours.dec, j2000.ra, j2000.dec) / 60;
            EXPECT_LE(j2000Arcmin, body.toleranceArcmin) << where;
            const ln_equ_posn ofDate = crossLibnovaApparent(j2000, {0, 0}, jde);
            const double ofDateArcmin =
                    crossSeparationArcsec(ours.ra_of_date * 15, ours.dec_of_date, ofDate.ra, ofDate.dec) / 60;
            EXPECT_LE(ofDateArcmin, body.toleranceArcmin) << where;
            worst[body.id] = std::max({worst[body.id], j2000Arcmin, ofDateArcmin});

            if (body.magnitude) {
                EXPECT_NEAR(ours.mag, body.magnitude(jde), 0.3) << where;
            }
            if (body.id == 10) {
                // The Moon's magnitude law in libnova's phase angle (Sun - Moon - Earth).
                const double i = ln_get_lunar_phase(jde);
                EXPECT_NEAR(ours.mag, -12.7 + 0.026 * std::fabs(i) + 4e-9 * std::pow(i, 4), 0.3) << where;
            }
            if (body.illuminated) {
                EXPECT_NEAR(ours.illuminated, body.illuminated(jde), 0.02) << where;
            }
        }
        EXPECT_EQ(table[row].id, 0);
    }
    for (const CrossBody &body : bodies)
        std::printf("body %2d: largest difference %.2f'\n", body.id, worst[body.id]);
}

} // namespace

// J2000 <-> of date: reference places, proper motion, the round trip, bad input and the pole.
#include "tests/libvelnorcat/SkyAngles.h"
#include "velnorcat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using velnorcat_test::separationArcsec;
using velnorcat_test::unixSecondsNow;
constexpr double kMarch2024 = velnorcat_test::kMarch2024Unix;

// Of-date places with their sources. Tolerance 0.5" (the rows are given to 1e-6 h and 1e-6 deg).
TEST(Conversions, ReferencePlacesOfDate)
{
    struct Row
    {
        const char *source;
        double ra, dec, pmRa, pmDec, unixTime;
        double expectedRa, expectedDec;
        double toleranceArcsec;
    };
    const Row rows[] = {
            // Sirius: SIMBAD J2000 place and proper motion; apparent place from liberfa 2.0.0 eraAtci13.
            {"Sirius, SIMBAD place, liberfa 2.0.0", 6.752481, -16.716116, -546.01, -1223.07, kMarch2024, 6.770348,
             -16.751706, 0.5},
            // The J2000 pole; liberfa 2.0.0 eraAtci13 with the RA counted from the true equinox.
            {"J2000 pole, liberfa 2.0.0", 0.0, 90.0, 0, 0, kMarch2024, 12.220571, 89.863800, 0.5},
            // Meeus, Astronomical Algorithms (2nd ed.), example 23.a: theta Persei at 2028 Nov 13.19 TD
            // (FK5, no light deflection: agrees with the IAU 2006/2000A place to a few tenths of an
            // arc-second). Proper motion +0.03425 s/yr in RA (times cos dec: 335.50 mas/yr), -0.0895"/yr.
            {"Meeus example 23.a", 2.7366627777777777, 49.22846666666667, 335.50157085715546, -89.5, 1857702746.816,
             2.770663888888889, 49.352069444444446, 0.5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        double ra = row.ra, dec = row.dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, row.pmRa, row.pmDec, row.unixTime);
        EXPECT_LE(separationArcsec(ra, dec, row.expectedRa, row.expectedDec), row.toleranceArcsec)
                << "got " << ra << " h, " << dec << " deg";
        EXPECT_GE(ra, 0.0);
        EXPECT_LT(ra, 24.0);
    }
}

// The proper motion is in mas/yr from J2000.0, the RA component already times cos(dec): over 24.16
// years Sirius moves by that much, in that direction, against the same place converted without it.
// (The frame of date is turned against J2000 by precession, here by about 0.14 deg, so the size and
// the position angle of the motion are compared, not its RA and Dec parts.)
TEST(Conversions, ProperMotionUnitsAndEpoch)
{
    const double pmRa = -546.01, pmDec = -1223.07; // mas/yr, SIMBAD
    double ra = 6.752481, dec = -16.716116;
    double raStill = ra, decStill = dec;
    velnorcat_j2k_to_jnow_pm_at(&ra, &dec, pmRa, pmDec, kMarch2024);
    velnorcat_j2k_to_jnow_pm_at(&raStill, &decStill, 0, 0, kMarch2024);
    const double years = (kMarch2024 - 946728000.0) / (365.25 * 86400.0); // since J2000.0 (2000-01-01T12:00)
    const double degree = 3.14159265358979323846 / 180.0;
    const double movedRaMas = (ra - raStill) * 15 * 3600e3 * std::cos(decStill * degree);
    const double movedDecMas = (dec - decStill) * 3600e3;
    EXPECT_NEAR(std::hypot(movedRaMas, movedDecMas), std::hypot(pmRa, pmDec) * years, 20.0);
    EXPECT_NEAR(std::atan2(movedRaMas, movedDecMas) / degree, std::atan2(pmRa, pmDec) / degree, 0.5);
}

// At the pole the RA proper motion (times cos dec) cannot be divided out: it is ignored, the
// declination one still applies, and the result is finite.
TEST(Conversions, PoleIgnoresRaProperMotion)
{
    for (const double dec0 : {90.0, -90.0}) {
        SCOPED_TRACE(dec0);
        double raA = 0, decA = dec0, raB = 5, decB = dec0;
        velnorcat_j2k_to_jnow_pm_at(&raA, &decA, 0, 0, kMarch2024);
        velnorcat_j2k_to_jnow_pm_at(&raB, &decB, 1e6, 0, kMarch2024);
        ASSERT_TRUE(std::isfinite(raA) && std::isfinite(decA) && std::isfinite(raB) && std::isfinite(decB));
        EXPECT_LE(separationArcsec(raA, decA, raB, decB), 1e-6);
        double raC = 0, decC = dec0;
        velnorcat_j2k_to_jnow_pm_at(&raC, &decC, 0, 1000, kMarch2024); // 1"/yr towards +dec
        EXPECT_NEAR(separationArcsec(raA, decA, raC, decC), 24.16, 0.05);
    }
}

// J2000 -> of date -> J2000 returns the input within 0.01" over a grid with RA 0 and 24 and the
// poles, at instants from 1990 to 2050; RA 24 is RA 0 and RA is always in [0, 24).
TEST(Conversions, RoundTripGrid)
{
    const double instants[] = {631152000 /* 1990-01-01 */, kMarch2024, 2538907200 /* 2050-06-15T12 */};
    const double ras[] = {0.0, 1e-9, 3.7, 11.999, 12.0, 18.25, 23.999999999, 24.0};
    const double decs[] = {-90.0, -89.9999, -60.0, -16.7, 0.0, 0.001, 45.5, 89.9999, 90.0};
    for (const double t : instants)
        for (const double ra0 : ras)
            for (const double dec0 : decs) {
                double ra = ra0, dec = dec0;
                velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, t);
                ASSERT_GE(ra, 0.0);
                ASSERT_LT(ra, 24.0);
                velnorcat_jnow_to_j2k_at(&ra, &dec, t);
                ASSERT_GE(ra, 0.0);
                ASSERT_LT(ra, 24.0);
                EXPECT_LE(separationArcsec(ra, dec, ra0, dec0), 0.01)
                        << "t " << t << " ra " << ra0 << " dec " << dec0 << " back as " << ra << ", " << dec;
            }
}

// RA is taken modulo 24 in both directions.
TEST(Conversions, RightAscensionModulo24)
{
    const double pairs[][2] = {{-1.0, 23.0}, {25.5, 1.5}, {48.0, 0.0}, {-24.0, 0.0}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair[0]);
        double ra = pair[0], dec = 20, raRef = pair[1], decRef = 20;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, kMarch2024);
        velnorcat_j2k_to_jnow_pm_at(&raRef, &decRef, 0, 0, kMarch2024);
        EXPECT_LE(separationArcsec(ra, dec, raRef, decRef), 1e-6);
        ra = pair[0], dec = 20, raRef = pair[1], decRef = 20;
        velnorcat_jnow_to_j2k_at(&ra, &dec, kMarch2024);
        velnorcat_jnow_to_j2k_at(&raRef, &decRef, kMarch2024);
        EXPECT_LE(separationArcsec(ra, dec, raRef, decRef), 1e-6);
    }
}

// Non-finite input, or a declination beyond +-90, gives NaN out (never undefined behaviour; the
// sanitizers of the test build watch it); null pointers are ignored.
TEST(Conversions, BadInputGivesNaN)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *what;
        double ra, dec, pmRa, pmDec, unixTime;
        bool inverseToo; // the inverse has no proper motion
    };
    const Case cases[] = {
            {"RA NaN", nan, 10, 0, 0, kMarch2024, true},
            {"Dec NaN", 10, nan, 0, 0, kMarch2024, true},
            {"RA +inf", inf, 10, 0, 0, kMarch2024, true},
            {"RA -inf", -inf, 10, 0, 0, kMarch2024, true},
            {"Dec +inf", 10, inf, 0, 0, kMarch2024, true},
            {"Dec -inf", 10, -inf, 0, 0, kMarch2024, true},
            {"Dec 95", 10, 95, 0, 0, kMarch2024, true},
            {"Dec -90.000001", 10, -90.000001, 0, 0, kMarch2024, true},
            {"RA 1e308", 1e308, 10, 0, 0, kMarch2024, false}, // finite: taken modulo 24
            {"proper motion NaN", 10, 10, nan, 0, kMarch2024, false},
            {"proper motion inf", 10, 10, 0, inf, kMarch2024, false},
            {"time NaN", 10, 10, 0, 0, nan, true},
            {"time inf", 10, 10, 0, 0, inf, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool valid = std::string(c.what) == "RA 1e308";
        double ra = c.ra, dec = c.dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, c.pmRa, c.pmDec, c.unixTime);
        EXPECT_EQ(std::isnan(ra), !valid);
        EXPECT_EQ(std::isnan(dec), !valid);
        if (!c.inverseToo)
            continue;
        ra = c.ra, dec = c.dec;
        velnorcat_jnow_to_j2k_at(&ra, &dec, c.unixTime);
        EXPECT_TRUE(std::isnan(ra));
        EXPECT_TRUE(std::isnan(dec));
    }
    double ra = 1, dec = 1;
    velnorcat_j2k_to_jnow_pm(nullptr, &dec, 0, 0);
    velnorcat_j2k_to_jnow_pm(&ra, nullptr, 0, 0);
    velnorcat_jnow_to_j2k(nullptr, nullptr);
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(dec, 1);
}

// The forms without a time argument convert at the current time (0 means now, not 1970).
TEST(Conversions, FormsWithoutTimeUseNow)
{
    const double before = unixSecondsNow();
    double ra = 6.752481, dec = -16.716116;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, -546.01, -1223.07);
    double raAt = 6.752481, decAt = -16.716116;
    velnorcat_j2k_to_jnow_pm_at(&raAt, &decAt, -546.01, -1223.07, before);
    // A star moves by under 0.1" an hour of date; a 1970 epoch would put it about 20' away.
    EXPECT_LE(separationArcsec(ra, dec, raAt, decAt), 0.1);

    double raBack = ra, decBack = dec;
    velnorcat_jnow_to_j2k(&raBack, &decBack);
    double raBackAt = ra, decBackAt = dec;
    velnorcat_jnow_to_j2k_at(&raBackAt, &decBackAt, before);
    EXPECT_LE(separationArcsec(raBack, decBack, raBackAt, decBackAt), 0.1);
}

// Many places at one instant: each exactly as the single conversion gives it, RA modulo 24; an
// invalid place is NaN alone; an unusable time makes every place NaN.
TEST(Conversions, ManyPlacesAtOneInstant)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> ra = {6.752481, 0.0, 23.99, 25.5, nan, 12.0, -3.0};
    std::vector<double> dec = {-16.716116, 90.0, -89.5, 10.0, 10.0, 91.0, 45.0};
    const std::vector<double> j2kRa = ra, j2kDec = dec;
    velnorcat_j2k_to_jnow_many_at(ra.data(), dec.data(), ra.size(), kMarch2024);
    for (size_t i = 0; i < ra.size(); ++i) {
        double oneRa = j2kRa[i], oneDec = j2kDec[i];
        velnorcat_j2k_to_jnow_pm_at(&oneRa, &oneDec, 0, 0, kMarch2024);
        if (std::isnan(oneRa)) {
            EXPECT_TRUE(std::isnan(ra[i]) && std::isnan(dec[i])) << i;
            continue;
        }
        EXPECT_LE(separationArcsec(ra[i], dec[i], oneRa, oneDec), 1e-6) << i;
        EXPECT_GE(ra[i], 0) << i;
        EXPECT_LT(ra[i], 24) << i;
    }
    EXPECT_TRUE(std::isnan(ra[4]) && std::isnan(ra[5]));

    std::vector<double> raLate = j2kRa, decLate = j2kDec;
    velnorcat_j2k_to_jnow_many_at(raLate.data(), decLate.data(), 1, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(raLate[0]) && std::isnan(decLate[0]));
    EXPECT_EQ(raLate[1], j2kRa[1]) << "only `count` places are touched";
    velnorcat_j2k_to_jnow_many_at(nullptr, decLate.data(), 3, kMarch2024);
    velnorcat_j2k_to_jnow_many_at(raLate.data(), decLate.data(), 0, kMarch2024);
    EXPECT_EQ(decLate[1], j2kDec[1]);
}

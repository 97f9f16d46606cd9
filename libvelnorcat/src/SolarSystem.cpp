// The Sun, the Moon and the planets at an instant: the Earth from ERFA's eraEpv00 (through the
// library's "of date" context, OfDate.h), the planets from eraPlan94, the Moon from eraMoon98, each
// turned into the geocentric astrometric J2000 place and into the same apparent place of date as the
// catalogue's stars, with a magnitude and the illuminated fraction.
//
// Light time: one iteration, taken along the body's velocity (position at t - tau = position at t
// minus tau times velocity). Over the light times involved (at most about four hours, for Neptune)
// the curvature of the orbit moves a body by far less than the theories' own error (arc-seconds), and
// it keeps the work at one call of each theory per body.
//
// Seen from a site: every body's vector is then taken from the site rather than from the Earth's
// centre (the site's geocentric position at the instant, from the Earth rotation angle and the
// CIRS-to-GCRS rotation of the same context). That moves the Moon by up to about a degree, the Sun
// and the planets by a few arc-seconds at most. Magnitudes and phases stay geocentric.
#include "astro/AstroTime.h"
#include "libvelnorcat/src/Internal.h"
#include "libvelnorcat/src/OfDate.h"
#include "velnorcat.h"

#include <erfa.h>
#include <erfam.h>

#include <array>
#include <cmath>

namespace {

constexpr double kSolarSystemLightDaysPerAu = ERFA_AULT / ERFA_DAYSEC;
constexpr int kSolarSystemBodies = 9;

// Planets of eraPlan94 (its body numbers are our ids) with their magnitude at unit distances and
// phase angle 0 and the phase law in the phase angle i (degrees): V = V(1,0) + 5 log10(r delta) +
// dm(i), the formulas of Harris (1961) given by the Explanatory Supplement to the Astronomical Almanac
// (1992) and by Meeus, Astronomical Algorithms, chapter 41. Saturn's rings are not modelled (the law
// is the globe's: r, delta and the phase angle alone do not give the rings' tilt), so Saturn with
// open rings is drawn up to about 0.9 magnitudes fainter than it looks.
struct SolarSystemPlanet
{
    int8_t id;
    const char *name;
    double absoluteMagnitude;
    double phase1, phase2, phase3; // dm(i) = phase1 i + phase2 i^2 + phase3 i^3
};

constexpr SolarSystemPlanet kSolarSystemPlanets[] = {
        {1, "Mercury", -0.42, 0.0380, -0.000273, 0.000002},
        {2, "Venus", -4.40, 0.0009, 0.000239, -0.00000065},
        {4, "Mars", -1.52, 0.016, 0, 0},
        {5, "Jupiter", -9.40, 0.005, 0, 0},
        {6, "Saturn", -8.88, 0, 0, 0},
        {7, "Uranus", -7.19, 0, 0, 0},
        {8, "Neptune", -6.87, 0, 0, 0},
};

constexpr float kSunMagnitude = -26.74f;

// The frame bias matrix, from the ICRS to the mean equator and equinox of J2000 (eraPlan94's frame;
// a constant rotation of about 23 mas).
struct SolarSystemFrameBias
{
    double matrix[3][3];
};

SolarSystemFrameBias solarSystemFrameBias()
{
    static const SolarSystemFrameBias bias = [] {
        SolarSystemFrameBias b{};
        double precession[3][3], both[3][3];
        eraBp06(ERFA_DJ00, 0, b.matrix, precession, both);
        return b;
    }();
    return bias;
}

// An instant: the library's one "of date" context (OfDate.h) and the Earth's heliocentric
// position and barycentric velocity. eraApci13 builds the context from eraEpv00's ephemeris of the
// Earth and keeps it there (the Sun-Earth unit vector times the distance, the velocity in units of
// c), so the Earth is computed once for the aberration and the bodies' geocentric vectors alike.
struct SolarSystemInstant
{
    velnorcat::ofdate::Context context;
    double earthHelio[3]{};        // au
    double earthBaryVelocity[3]{}; // au/day
    double observer[3]{};          // the site's geocentric position (GCRS, au); zero at the Earth's centre
};

// A site on the Earth: geodetic latitude and east longitude (degrees, WGS84) and height (metres).
struct SolarSystemSite
{
    double latitude = 0, longitude = 0, elevation = 0;
};

SolarSystemInstant solarSystemInstant(double unixSeconds, const SolarSystemSite *site)
{
    SolarSystemInstant at;
    at.context = velnorcat::ofdate::contextAt(unixSeconds);
    eraSxp(at.context.astrom.em, at.context.astrom.eh, at.earthHelio);
    eraSxp(ERFA_DAYSEC / ERFA_AULT, at.context.astrom.v, at.earthBaryVelocity);
    if (site) {
        // The site in the CIRS (polar motion left out: a few metres), turned to the GCRS by the
        // transpose of the context's GCRS-to-CIRS matrix.
        const velnor::astro::JulianDates dates = velnor::astro::julianDates(unixSeconds);
        double pv[2][3], cirs[3];
        eraPvtob(site->longitude * ERFA_DD2R, site->latitude * ERFA_DD2R, site->elevation, 0, 0, 0,
                 eraEra00(dates.ut1a, dates.ut1b), pv);
        eraSxp(1 / ERFA_DAU, pv[0], cirs);
        eraTrxp(at.context.astrom.bpn, cirs, at.observer);
    }
    return at;
}

double solarSystemAngleDeg(double *a, double *b)
{
    return eraSepp(a, b) * ERFA_DR2D;
}

bool solarSystemFinite(double *v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Fills the positions of a record from the geocentric astrometric vector (ICRS, au), taken from the
// instant's site.
void solarSystemPlace(SolarSystemInstant &at, double *geocentric, velnorcat_ss &record)
{
    double seen[3];
    eraPmp(geocentric, at.observer, seen);
    double ra = 0, dec = 0;
    eraC2s(seen, &ra, &dec);
    record.ra = velnorcat::ofdate::hoursFromRadians(ra);
    record.dec = dec * ERFA_DR2D;
    // Light deflection, aberration and precession-nutation exactly as for a star.
    velnorcat::ofdate::fromJ2000(at.context, record.ra, record.dec, &record.ra_of_date, &record.dec_of_date);
}

// A planet: heliocentric position and velocity at t, brought back by one light time, seen from the
// Earth. False when the theory failed (eraPlan94's Kepler iteration did not converge).
bool solarSystemPlanet(SolarSystemInstant &at, const SolarSystemPlanet &planet, velnorcat_ss &record)
{
    double pvJ2000[2][3];
    if (eraPlan94(at.context.tt1, at.context.tt2, planet.id, pvJ2000) > 1)
        return false;
    double pv[2][3];
    SolarSystemFrameBias bias = solarSystemFrameBias();
    eraTrxpv(bias.matrix, pvJ2000, pv); // to the ICRS
    double geocentric[3];
    eraPmp(pv[0], at.earthHelio, geocentric);
    const double lightDays = eraPm(geocentric) * kSolarSystemLightDaysPerAu;
    double heliocentric[3], back[3];
    eraSxp(lightDays, pv[1], back);
    eraPmp(pv[0], back, heliocentric);
    eraPmp(heliocentric, at.earthHelio, geocentric);
    if (!solarSystemFinite(geocentric))
        return false;

    const double r = eraPm(heliocentric), delta = eraPm(geocentric);
    // Phase angle: Sun - planet - Earth, between the planet's vectors towards the Sun (-heliocentric)
    // and towards the Earth (-geocentric), the same angle as between the two vectors themselves.
    const double i = solarSystemAngleDeg(heliocentric, geocentric);
    const double magnitude = planet.absoluteMagnitude + 5 * std::log10(r * delta) + planet.phase1 * i +
                             planet.phase2 * i * i + planet.phase3 * i * i * i;
    record.id = planet.id;
    record.name = planet.name;
    record.mag = float(magnitude);
    record.illuminated = float((1 + std::cos(i * ERFA_DD2R)) / 2);
    solarSystemPlace(at, geocentric, record);
    return true;
}

void solarSystemSun(SolarSystemInstant &at, velnorcat_ss &record)
{
    // The Sun's own motion about the barycentre during the 8.3 minutes of light time is a few km.
    double geocentric[3];
    eraSxp(-1, at.earthHelio, geocentric);
    record.id = 9;
    record.name = "Sun";
    record.mag = kSunMagnitude;
    record.illuminated = 1;
    solarSystemPlace(at, geocentric, record);
}

void solarSystemMoon(SolarSystemInstant &at, velnorcat_ss &record)
{
    double moon[2][3];
    eraMoon98(at.context.tt1, at.context.tt2, moon); // geocentric, GCRS, au and au/day
    // Astrometric: the Moon's barycentric position one light time ago minus the Earth's now, that is
    // the geocentric position less a light time of the Moon's geocentric and the Earth's barycentric
    // motion (the second term is what the aberration of eraAtciqz then takes back).
    const double lightDays = eraPm(moon[0]) * kSolarSystemLightDaysPerAu;
    double motion[3], back[3], geocentric[3];
    eraPpp(moon[1], at.earthBaryVelocity, motion);
    eraSxp(lightDays, motion, back);
    eraPmp(moon[0], back, geocentric);

    // Phase angle: Sun - Moon - Earth.
    double towardsSun[3], towardsEarth[3];
    eraPmp(at.earthHelio, moon[0], towardsSun);
    eraSxp(-1, towardsSun, towardsSun);
    eraSxp(-1, moon[0], towardsEarth);
    const double i = solarSystemAngleDeg(towardsSun, towardsEarth);
    record.id = 10;
    record.name = "Moon";
    record.mag = float(-12.7 + 0.026 * std::fabs(i) + 4e-9 * std::pow(i, 4));
    record.illuminated = float((1 + std::cos(i * ERFA_DD2R)) / 2);
    solarSystemPlace(at, geocentric, record);
}

velnorcat_ss solarSystemEnd()
{
    velnorcat_ss end{};
    end.name = "";
    return end;
}

bool solarSystemRecordFinite(const velnorcat_ss &record)
{
    return std::isfinite(record.ra) && std::isfinite(record.dec) && std::isfinite(record.ra_of_date) &&
           std::isfinite(record.dec_of_date) && std::isfinite(record.mag) && std::isfinite(record.illuminated);
}

// Fills `table` (kSolarSystemBodies records and the end record); false, with the table emptied, when
// the time is unusable or a theory failed.
bool fillSolarSystem(double unixSeconds, const SolarSystemSite *site,
                     std::array<velnorcat_ss, kSolarSystemBodies + 1> &table)
{
    table.fill(solarSystemEnd());
    if (!std::isfinite(unixSeconds)) {
        velnorcat::log("solar system: the time is not a finite number");
        return false;
    }
    if (site && !(std::isfinite(site->latitude) && std::fabs(site->latitude) <= 90 && std::isfinite(site->longitude) &&
                  std::isfinite(site->elevation))) {
        velnorcat::log("solar system: the site is not a place on the Earth");
        return false;
    }
    SolarSystemInstant at = solarSystemInstant(unixSeconds, site);
    size_t n = 0;
    bool ok = solarSystemFinite(at.earthHelio) && solarSystemFinite(at.earthBaryVelocity);
    for (const SolarSystemPlanet &planet : kSolarSystemPlanets)
        ok = ok && solarSystemPlanet(at, planet, table[n++]);
    if (ok) {
        solarSystemSun(at, table[n++]);
        solarSystemMoon(at, table[n++]);
    }
    for (size_t k = 0; ok && k < n; ++k)
        ok = solarSystemRecordFinite(table[k]);
    if (!ok) {
        table.fill(solarSystemEnd());
        velnorcat::log("solar system: the ephemerides failed at this time");
    }
    return ok;
}

// One table per thread: a map refreshing on one worker never sees its table rewritten by another.
std::array<velnorcat_ss, kSolarSystemBodies + 1> &solarSystemTable()
{
    thread_local std::array<velnorcat_ss, kSolarSystemBodies + 1> table{};
    return table;
}

} // namespace

extern "C" VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data_at(double unix_time)
{
    auto &table = solarSystemTable();
    fillSolarSystem(velnor::astro::unixSecondsOrNow(unix_time), nullptr, table);
    return table.data();
}

extern "C" VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data_site_at(double unix_time, double latitude,
                                                                              double longitude, double elevation)
{
    auto &table = solarSystemTable();
    const SolarSystemSite site{latitude, longitude, elevation};
    fillSolarSystem(velnor::astro::unixSecondsOrNow(unix_time), &site, table);
    return table.data();
}

extern "C" VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data(void)
{
    return velnorcat_get_ss_data_at(0);
}

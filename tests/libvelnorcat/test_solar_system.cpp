// The solar-system table: its layout as the sky map reads it (raw bytes at fixed offsets), the
// bodies against eclipses and planetary events of known geometry, unusable times, and the rule that
// a thread's table is never rewritten by another thread.
#include "velnorcat.h"

#include <erfa.h>
#include <erfam.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSsRecordBytes = 56;

// Unix seconds of a UTC date and time.
double ssUnixTime(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    using namespace std::chrono;
    const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
    return double(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

template<typename T>
T ssField(const unsigned char *record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// One record read the way the map reads it: by offset, not through the struct.
struct SsRaw
{
    int id = 0;
    double ra = 0, dec = 0, raOfDate = 0, decOfDate = 0;
    float mag = 0, illuminated = 0;
    const char *name = nullptr;
};

std::vector<SsRaw> ssRead(const velnorcat_ss *table)
{
    std::vector<SsRaw> bodies;
    const auto *bytes = reinterpret_cast<const unsigned char *>(table);
    for (size_t i = 0;; ++i) {
        const unsigned char *record = bytes + i * kSsRecordBytes;
        SsRaw raw;
        raw.id = ssField<int8_t>(record, 0);
        if (raw.id == 0)
            break;
        raw.ra = ssField<double>(record, 8);
        raw.dec = ssField<double>(record, 16);
        raw.mag = ssField<float>(record, 24);
        raw.illuminated = ssField<float>(record, 28);
        raw.name = ssField<const char *>(record, 32);
        raw.raOfDate = ssField<double>(record, 40);
        raw.decOfDate = ssField<double>(record, 48);
        bodies.push_back(raw);
        if (bodies.size() > 64)
            break; // no end record: the size check below fails
    }
    return bodies;
}

const SsRaw &ssBody(const std::vector<SsRaw> &bodies, int id)
{
    for (const SsRaw &body : bodies)
        if (body.id == id)
            return body;
    static const SsRaw none;
    ADD_FAILURE() << "no body " << id;
    return none;
}

// Angle between two J2000 places, degrees.
double ssSeparation(double ra1Hours, double dec1, double ra2Hours, double dec2)
{
    return eraSeps(ra1Hours * 15 * ERFA_DD2R, dec1 * ERFA_DD2R, ra2Hours * 15 * ERFA_DD2R, dec2 * ERFA_DD2R) *
           ERFA_DR2D;
}

TEST(SolarSystemTable, LayoutIdsAndNames)
{
    const std::vector<SsRaw> bodies = ssRead(velnorcat_get_ss_data_at(ssUnixTime(2024, 3, 1, 0)));
    struct Expected
    {
        int id;
        const char *name;
    } expected[] = {{1, "Mercury"}, {2, "Venus"},   {4, "Mars"}, {5, "Jupiter"}, {6, "Saturn"},
                    {7, "Uranus"},  {8, "Neptune"}, {9, "Sun"},  {10, "Moon"}};
    ASSERT_EQ(bodies.size(), std::size(expected));
    for (size_t i = 0; i < bodies.size(); ++i) {
        const SsRaw &body = bodies[i];
        EXPECT_EQ(body.id, expected[i].id);
        ASSERT_NE(body.name, nullptr) << body.id;
        EXPECT_STREQ(body.name, expected[i].name);
        EXPECT_GE(body.ra, 0) << body.name;
        EXPECT_LT(body.ra, 24) << body.name;
        EXPECT_GE(body.raOfDate, 0) << body.name;
        EXPECT_LT(body.raOfDate, 24) << body.name;
        EXPECT_LE(std::fabs(body.dec), 90) << body.name;
        EXPECT_LE(std::fabs(body.decOfDate), 90) << body.name;
        EXPECT_TRUE(std::isfinite(body.mag)) << body.name;
        EXPECT_GE(body.illuminated, 0) << body.name;
        EXPECT_LE(body.illuminated, 1) << body.name;
        // J2000 and of date differ by the 24 years of precession (about 20'), never by nothing.
        const double shift = ssSeparation(body.ra, body.dec, body.raOfDate, body.decOfDate) * 60;
        EXPECT_GT(shift, 15) << body.name;
        EXPECT_LT(shift, 25) << body.name;
    }
    EXPECT_FLOAT_EQ(ssBody(bodies, 9).mag, -26.74f);
    EXPECT_FLOAT_EQ(ssBody(bodies, 9).illuminated, 1.0f);
}

// The bodies' places of date are the stars' apparent place: the library's own J2000 -> of-date
// conversion of each body's J2000 place gives the same place (light time is in the J2000 place
// already; deflection, aberration and precession-nutation are the stars').
TEST(SolarSystemTable, OfDateIsTheStarsApparentPlace)
{
    for (double t : {ssUnixTime(1990, 5, 17, 4), ssUnixTime(2024, 3, 1, 0), ssUnixTime(2049, 11, 30, 21, 30)}) {
        for (const SsRaw &body : ssRead(velnorcat_get_ss_data_at(t))) {
            double ra = body.ra, dec = body.dec;
            velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, t);
            EXPECT_LT(ssSeparation(ra, dec, body.raOfDate, body.decOfDate) * 3600, 0.001) << body.name << " at " << t;
        }
    }
}

// Events whose geometry is known independently of any ephemeris we use. Eclipses: at greatest
// eclipse the Moon stands gamma Earth radii from the axis of the shadow, so its geocentric distance
// from the Sun (solar) or from the anti-solar point (lunar) is gamma times the Moon's horizontal
// parallax (0.90-1.02 degrees). Oppositions, elongations and conjunctions: the Sun-planet angle.
TEST(SolarSystemTable, KnownEvents)
{
    struct Event
    {
        const char *source;
        double time;
        int id;
        bool antisolar;
        double minAngle, maxAngle; // from the Sun (or the anti-solar point), degrees
        double minIlluminated, maxIlluminated;
        double magnitude; // almanac value, +-0.2; NaN: not checked
    } events[] = {
            // NASA eclipse tables (F. Espenak): greatest eclipse and gamma.
            {"total solar eclipse 2024-04-08, gamma 0.3431", ssUnixTime(2024, 4, 8, 18, 17, 16), 10, false, 0.279,
             0.381, 0, 0.01, NAN},
            {"total solar eclipse 2017-08-21, gamma 0.4367", ssUnixTime(2017, 8, 21, 18, 25, 32), 10, false, 0.363,
             0.477, 0, 0.01, NAN},
            {"total lunar eclipse 2022-11-08, gamma 0.2570", ssUnixTime(2022, 11, 8, 10, 59, 11), 10, true, 0.201,
             0.293, 0.99, 1, -12.7},
            // Oppositions (almanac dates and magnitudes): opposite the Sun within the planet's
            // ecliptic latitude.
            {"Jupiter at opposition 2023-11-03, -2.9", ssUnixTime(2023, 11, 3, 5), 5, false, 177, 180, 0.99, 1, -2.9},
            {"Mars at opposition 2020-10-13, -2.6", ssUnixTime(2020, 10, 13, 23), 4, false, 175, 180, 0.99, 1, -2.6},
            // Venus at greatest eastern elongation 2023-06-04, 45.4 degrees, half lit.
            {"Venus greatest elongation 2023-06-04", ssUnixTime(2023, 6, 4, 11), 2, false, 45.1, 45.7, 0.45, 0.55, NAN},
            // Venus at inferior conjunction 2022-01-09, passing about 5 degrees north of the Sun.
            {"Venus inferior conjunction 2022-01-09", ssUnixTime(2022, 1, 9, 1), 2, false, 4, 6, 0, 0.01, NAN},
    };
    for (const Event &e : events) {
        const std::vector<SsRaw> bodies = ssRead(velnorcat_get_ss_data_at(e.time));
        const SsRaw &body = ssBody(bodies, e.id), &sun = ssBody(bodies, 9);
        const double sunRa = e.antisolar ? std::fmod(sun.ra + 12, 24) : sun.ra;
        const double sunDec = e.antisolar ? -sun.dec : sun.dec;
        const double angle = ssSeparation(body.ra, body.dec, sunRa, sunDec);
        EXPECT_GE(angle, e.minAngle) << e.source;
        EXPECT_LE(angle, e.maxAngle) << e.source;
        // The same geometry holds of date (both bodies shifted alike).
        const double sunRaOfDate = e.antisolar ? std::fmod(sun.raOfDate + 12, 24) : sun.raOfDate;
        const double sunDecOfDate = e.antisolar ? -sun.decOfDate : sun.decOfDate;
        EXPECT_NEAR(ssSeparation(body.raOfDate, body.decOfDate, sunRaOfDate, sunDecOfDate), angle, 0.01) << e.source;
        EXPECT_GE(body.illuminated, e.minIlluminated) << e.source;
        EXPECT_LE(body.illuminated, e.maxIlluminated) << e.source;
        if (!std::isnan(e.magnitude)) {
            EXPECT_NEAR(body.mag, e.magnitude, 0.2) << e.source;
        }
    }
}

// The form without a time is the current time; the same instant always gives the same bytes.
TEST(SolarSystemTable, CurrentTimeAndRepeatability)
{
    using namespace std::chrono;
    const double before = duration<double>(system_clock::now().time_since_epoch()).count();
    const std::vector<SsRaw> now = ssRead(velnorcat_get_ss_data());
    const std::vector<SsRaw> then = ssRead(velnorcat_get_ss_data_at(before));
    ASSERT_EQ(now.size(), 9u);
    ASSERT_EQ(then.size(), 9u);
    // The Moon, the fastest, moves 0.5" a second: a minute between the two calls would still pass.
    for (size_t i = 0; i < now.size(); ++i)
        EXPECT_LT(ssSeparation(now[i].ra, now[i].dec, then[i].ra, then[i].dec) * 60, 1) << now[i].name;

    const double t = ssUnixTime(2031, 7, 14, 3, 25, 17);
    velnorcat_ss first[10], second[10];
    std::memcpy(first, velnorcat_get_ss_data_at(t), sizeof first);
    velnorcat_get_ss_data_at(t + 86400);
    std::memcpy(second, velnorcat_get_ss_data_at(t), sizeof second);
    EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
}

// The Moon seen from a site, against astropy 5.2.1 (Debian's python3-astropy):
//   loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, h * u.m)
//   get_body('moon', Time(iso, scale='utc'), loc).transform_to(TETE(obstime=t, location=loc))
// TETE is the apparent place from the true equator and equinox of date, our "of date"; with a
// location it is the topocentric one. astropy's Moon is its own series (not eraMoon98), so the
// places agree to the theories' few arc-seconds; the parallax moves the Moon 20' to 60' here, so
// the geocentric place fails every row. The J2000 place is the site's astrometric one: converted
// as a star's (what the mount agent does with a goto), it gives the same place of date.
TEST(SolarSystemTable, MoonSeenFromTheSite)
{
    struct Row
    {
        const char *when;
        double unixTime, latitude, longitude, elevation;
        double raOfDate, decOfDate; // astropy, hours and degrees
    } rows[] = {
            {"2024-03-01T00:00:00", 1709251200, 52.52, 13.4, 34.0, 14.5179998, -17.831444},
            {"2025-07-15T21:30:00", 1752615000, -30.17, -70.8, 2207.0, 23.7470423, -0.605111},
            {"2026-01-10T06:00:00", 1768024800, 19.82, -155.47, 4205.0, 12.9009123, -8.995657},
            {"2023-10-28T20:24:00", 1698524640, 0.0, 0.0, 0.0, 2.2217351, 14.281719},
            {"2027-04-20T03:15:00", 1808190900, 64.14, -21.94, 60.0, 13.0909634, -12.794239},
    };
    for (const Row &row : rows) {
        const std::vector<SsRaw> fromCentre = ssRead(velnorcat_get_ss_data_at(row.unixTime));
        const std::vector<SsRaw> seen =
                ssRead(velnorcat_get_ss_data_site_at(row.unixTime, row.latitude, row.longitude, row.elevation));
        ASSERT_EQ(seen.size(), 9u) << row.when;
        const SsRaw &moon = ssBody(seen, 10);
        const double errorArcsec = ssSeparation(moon.raOfDate, moon.decOfDate, row.raOfDate, row.decOfDate) * 3600;
        const SsRaw &geocentric = ssBody(fromCentre, 10);
        const double geocentricArcmin =
                ssSeparation(geocentric.raOfDate, geocentric.decOfDate, row.raOfDate, row.decOfDate) * 60;
        EXPECT_LT(errorArcsec, 20) << row.when;
        EXPECT_GT(geocentricArcmin, 15) << row.when;
        std::printf("%s: %.1f\" from astropy (geocentric %.1f')\n", row.when, errorArcsec, geocentricArcmin);

        double ra = moon.ra, dec = moon.dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, row.unixTime);
        EXPECT_LT(ssSeparation(ra, dec, moon.raOfDate, moon.decOfDate) * 3600, 0.01) << row.when;
        // Sun and planets: 8.8" over their distance in au, Venus at its closest (0.26 au) 34".
        for (const SsRaw &body : seen) {
            const SsRaw &centre = ssBody(fromCentre, body.id);
            if (body.id != 10) {
                EXPECT_LT(ssSeparation(body.raOfDate, body.decOfDate, centre.raOfDate, centre.decOfDate) * 3600, 35)
                        << body.name << " " << row.when;
            }
        }
    }
}

std::mutex ssLogMutex;
std::vector<std::string> ssLogMessages;

void ssLogHook(const char *message)
{
    std::lock_guard lock(ssLogMutex);
    ssLogMessages.emplace_back(message);
}

// A time that is not a number gives an empty table (its first record is the end record, with a
// name that is not NULL) and a message through the log hook; never NULL, never garbage.
TEST(SolarSystemTable, UnusableTimeGivesEmptyTable)
{
    velnorcat_set_log_hook(ssLogHook);
    const double times[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double t : times) {
        {
            std::lock_guard lock(ssLogMutex);
            ssLogMessages.clear();
        }
        const velnorcat_ss *table = velnorcat_get_ss_data_at(t);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(ssRead(table).empty()) << t;
        EXPECT_NE(table[0].name, nullptr);
        std::lock_guard lock(ssLogMutex);
        EXPECT_EQ(ssLogMessages.size(), 1u) << t;
    }
    velnorcat_set_log_hook(nullptr);
    // A good time afterwards fills the table again.
    EXPECT_EQ(ssRead(velnorcat_get_ss_data_at(ssUnixTime(2024, 3, 1, 0))).size(), 9u);
}

// A site that is no place on the Earth gives the empty table and a message, like a bad time.
TEST(SolarSystemTable, UnusableSiteGivesEmptyTable)
{
    velnorcat_set_log_hook(ssLogHook);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double sites[][3] = {{nan, 0, 0}, {90.5, 0, 0}, {-91, 10, 0}, {45, inf, 0}, {45, 10, nan}};
    for (const auto &site : sites) {
        {
            std::lock_guard lock(ssLogMutex);
            ssLogMessages.clear();
        }
        const velnorcat_ss *table = velnorcat_get_ss_data_site_at(ssUnixTime(2024, 3, 1, 0), site[0], site[1], site[2]);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(ssRead(table).empty()) << site[0] << " " << site[1] << " " << site[2];
        std::lock_guard lock(ssLogMutex);
        EXPECT_EQ(ssLogMessages.size(), 1u);
    }
    velnorcat_set_log_hook(nullptr);
    EXPECT_EQ(ssRead(velnorcat_get_ss_data_site_at(ssUnixTime(2024, 3, 1, 0), 90, 0, 0)).size(), 9u);
}

// Eight threads call 10,000 times each, each at its own instants, checking every table against one
// computed beforehand; meanwhile the table one thread obtained first stays readable and unchanged
// until that same thread asks again.
TEST(SolarSystemThreads, EachThreadKeepsItsOwnTable)
{
    constexpr int threads = 8, calls = 10000, instantsPerThread = 4;
    constexpr size_t tableBytes = 10 * sizeof(velnorcat_ss);
    auto instant = [](int thread, int k) {
        return ssUnixTime(1995, 1, 1, 0) + thread * 9.1e7 + k * 3.3e5;
    };
    std::vector<std::vector<unsigned char>> expected(threads * instantsPerThread);
    for (int thread = 0; thread < threads; ++thread)
        for (int k = 0; k < instantsPerThread; ++k) {
            const auto *table = reinterpret_cast<const unsigned char *>(velnorcat_get_ss_data_at(instant(thread, k)));
            expected[thread * instantsPerThread + k].assign(table, table + tableBytes);
        }

    std::atomic<int> mismatches{0}, othersDone{0};
    std::atomic<bool> heldChanged{false};
    std::barrier started(threads);
    auto work = [&](int thread) {
        // Every thread takes a table first; thread 0 holds on to its own while the others call.
        const velnorcat_ss *held = velnorcat_get_ss_data_at(instant(thread, 0));
        const std::vector<unsigned char> &heldBytes = expected[thread * instantsPerThread];
        started.arrive_and_wait();
        if (thread == 0) {
            while (othersDone.load() < threads - 1)
                if (std::memcmp(held, heldBytes.data(), tableBytes) != 0)
                    heldChanged = true;
            if (std::memcmp(held, heldBytes.data(), tableBytes) != 0)
                heldChanged = true;
        }
        for (int i = 0; i < calls; ++i) {
            const int k = i % instantsPerThread;
            const velnorcat_ss *table = velnorcat_get_ss_data_at(instant(thread, k));
            if (std::memcmp(table, expected[thread * instantsPerThread + k].data(), tableBytes) != 0)
                ++mismatches;
        }
        if (thread != 0)
            ++othersDone;
    };
    std::vector<std::thread> pool;
    for (int thread = 0; thread < threads; ++thread)
        pool.emplace_back(work, thread);
    for (std::thread &t : pool)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_FALSE(heldChanged.load());
}

} // namespace

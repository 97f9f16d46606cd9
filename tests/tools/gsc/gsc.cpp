// gsc: a star catalogue program for INDI's CCD simulator, answering with our simulators' sky.
//
// Debian's indi_simulator_ccd draws stars only from a program named "gsc" that it runs through
// popen() (so /bin/sh finds it on the driver's PATH, which indiserver hands on) for every light
// frame. Without one its frames are noise and it logs "Got no stars, is gsc installed with
// appropriate environment variables set ??". This program stands in for it in our tests; it is
// built with the tests and never installed.
//
// How the simulator calls it (INDI's drivers/ccd/ccd_simulator.cpp, DrawCcdFrame; the values
// below as Debian's INDI 1.9.9 sends them):
//     gsc -c %8.6f %+8.6f -r %4.1f -m 0 %4.2f -n 3000
//   -c   the centre of the frame, J2000 (the snooped JNow pointing taken back to J2000): RA in
//        degrees, 0 to 360, and Dec in degrees, always with its sign ("+89.853363");
//   -r   the cone's radius in arcminutes: half the frame's diagonal. Without a connected
//        telescope (the camera snoops "Telescope Simulator") 1.9.9 has no focal length and sends
//        "nan", at RA 359.65, Dec -0.15; we answer with no stars;
//   -m   the magnitude range, brightest and faintest (the simulator's limiting magnitude, 17 by
//        default, or 11 for a radius over 60');
//   -n   the most stars to list.
// It reads standard output line by line (lines of up to 255 characters) with
//     sscanf(line, "%10s %f %f %f %f %f %d %d %4s %2s %f %d", ...)
// and draws a star only for a line with all twelve fields; other lines are skipped. Of the fields
// it uses RA, Dec (both degrees, J2000) and magnitude; it draws every line whatever its class.
//
// Our lines, one per star, blank-separated:
//   id         "S" and the row's number (the sky model gives its stars no names; the simulator
//              does not use the id)
//   RA, Dec    degrees, J2000, six decimals
//   poserr     position error in arcseconds (0.20: positions are exact in this sky)
//   mag        magnitude, two decimals
//   magerr     magnitude error (0.10)
//   band       0 (V)
//   class      0 (a star)
//   plate      "VSIM" (at most 4 characters)
//   origin     "VS" (at most 2 characters)
//   distance   from the centre in arcminutes
//   direction  position angle from the centre in whole degrees, north through east, 0 to 359
// Brightest first (ties by distance), so "-n" keeps the brightest stars; only stars within the
// radius and within the magnitude range.
//
// The sky is the one our camera simulators draw (CatalogueStarField): the catalogue's stars and
// its fill stars down to magnitude 14. Exit status 0 with the list (possibly empty), 2 with a
// message on standard error for arguments it does not understand.
#include "modules/drivers/simulation/SkyModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

struct Request
{
    double raDeg = std::numeric_limits<double>::quiet_NaN();
    double decDeg = std::numeric_limits<double>::quiet_NaN();
    double radiusArcmin = std::numeric_limits<double>::quiet_NaN();
    double brightest = -30;
    double faintest = 30;
    long maxStars = -1; // no limit
};

bool number(const char *text, double &value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end && *end == '\0';
}

int usage(const char *why)
{
    std::fprintf(stderr,
                 "gsc: %s\nusage: gsc -c <ra deg> <dec deg> -r <radius arcmin> [-m <brightest> <faintest>] "
                 "[-n <max stars>]\n",
                 why);
    return 2;
}

// Angular distance and position angle (north through east) of a star from the centre, degrees.
void separation(double ra0, double dec0, double ra, double dec, double &distance, double &direction)
{
    const double dRa = (ra - ra0) * kDegree;
    const double d0 = dec0 * kDegree, d = dec * kDegree;
    // Haversine form: exact at small distances.
    const double a = std::sin((d - d0) / 2) * std::sin((d - d0) / 2) +
                     std::cos(d0) * std::cos(d) * std::sin(dRa / 2) * std::sin(dRa / 2);
    distance = 2 * std::asin(std::min(1.0, std::sqrt(a))) / kDegree;
    const double y = std::sin(dRa) * std::cos(d);
    const double x = std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(dRa);
    direction = std::atan2(y, x) / kDegree;
    if (direction < 0)
        direction += 360;
}

} // namespace

int main(int argc, char **argv)
{
    Request request;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const int left = argc - i - 1;
        if (option == "-c" && left >= 2) {
            if (!number(argv[i + 1], request.raDeg) || !number(argv[i + 2], request.decDeg))
                return usage("-c takes two numbers");
            i += 2;
        } else if (option == "-r" && left >= 1) {
            if (!number(argv[++i], request.radiusArcmin))
                return usage("-r takes a number");
        } else if (option == "-m" && left >= 2) {
            if (!number(argv[i + 1], request.brightest) || !number(argv[i + 2], request.faintest))
                return usage("-m takes two numbers");
            i += 2;
        } else if (option == "-n" && left >= 1) {
            double n = 0;
            if (!number(argv[++i], n) || n < 0)
                return usage("-n takes a count");
            request.maxStars = long(n);
        } else {
            return usage(("unknown or incomplete option " + option).c_str());
        }
    }
    if (std::isnan(request.raDeg) && std::isnan(request.decDeg) && std::isnan(request.radiusArcmin))
        return usage("no cone given");
    // A cone that cannot be (no focal length gives the simulator a radius of nan) has no stars.
    if (!std::isfinite(request.raDeg) || !std::isfinite(request.decDeg) || !std::isfinite(request.radiusArcmin) ||
        request.radiusArcmin <= 0 || std::fabs(request.decDeg) > 90 || request.maxStars == 0)
        return 0;

    double ra0 = std::fmod(request.raDeg, 360.0);
    if (ra0 < 0)
        ra0 += 360.0;
    const double radiusDeg = request.radiusArcmin / 60.0;
    const velnor::sim::CatalogueStarField sky;

    struct Row
    {
        velnor::sim::Star star;
        double distance, direction;
    };
    std::vector<Row> rows;
    for (const velnor::sim::Star &star : sky.starsAround(ra0, request.decDeg, radiusDeg, request.faintest)) {
        if (star.magnitude < request.brightest || star.magnitude > request.faintest)
            continue;
        Row row{star, 0, 0};
        separation(ra0, request.decDeg, star.raDeg, star.decDeg, row.distance, row.direction);
        if (row.distance <= radiusDeg)
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return a.star.magnitude != b.star.magnitude ? a.star.magnitude < b.star.magnitude : a.distance < b.distance;
    });
    if (request.maxStars >= 0 && rows.size() > size_t(request.maxStars))
        rows.resize(size_t(request.maxStars));

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        char id[24];
        std::snprintf(id, sizeof id, "S%zu", i + 1);
        double ra = std::fmod(row.star.raDeg, 360.0);
        if (ra < 0)
            ra += 360.0;
        const int direction = int(std::lround(row.direction)) % 360;
        std::printf("%-10s %10.6f %+10.6f %4.2f %5.2f %4.2f %d %d %-4s %-2s %8.3f %3d\n", id, ra, row.star.decDeg, 0.20,
                    row.star.magnitude, 0.10, 0, 0, "VSIM", "VS", row.distance * 60.0, direction);
    }
    return 0;
}

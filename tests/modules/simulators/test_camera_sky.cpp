// The rig's cameras draw the catalogue's sky: the brightest catalogue stars land where a tangent-
// plane projection at the pointing, the field angle and the mirror put them; the pointing follows
// the mount simulator's truth and falls back to the guide port; a full-frame picture of the
// default sensor solves with astrometry.net's solve-field against Debian's Tycho-2 index files.
// The modules run on the in-process bus; solve-field runs as a child process.

#include "tests/modules/simulation/MemoryFits.h"
#include "tests/modules/simulators/BusClient.h"

#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velnorcat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::MemoryFits;
using simtest::Snapshot;

namespace {

constexpr const char *kSkyCamera = "Camera Simulator";
constexpr const char *kSkyGuidePort = "Guide Port Simulator";
constexpr const char *kSkyMount = "Mount Simulator";
constexpr const char *kSkyRotator = "Field Rotator Simulator";
constexpr double kSkyDegree = 3.14159265358979323846 / 180.0;
// The imaging camera's default optics and sensor: 6 µm pixels at 500 mm, 6000 × 4000.
constexpr double kSkyScaleArcsec = 206264.806 * 6.0e-6 / 0.5;
constexpr int kSkyWidth = 6000, kSkyHeight = 4000;

struct CatalogueStar
{
    double raDeg, decDeg, magnitude;
};

// Catalogue stars only (no fill stars) brighter than `limit` within `radius` of the position.
std::vector<CatalogueStar> catalogueStars(double raDeg, double decDeg, double radiusDeg, double limit)
{
    std::vector<CatalogueStar> stars;
    velnorcat_sky_stars(
            raDeg / 15.0, decDeg, radiusDeg, float(limit), 0,
            [](void *user, double raH, double dec, float mag, uint32_t) {
                static_cast<std::vector<CatalogueStar> *>(user)->push_back({raH * 15.0, dec, mag});
            },
            &stars);
    std::sort(stars.begin(), stars.end(), [](const auto &a, const auto &b) { return a.magnitude < b.magnitude; });
    return stars;
}

// Where a star should land, in binned frame pixels (x right, y down, pixel i covering [i, i + 1)),
// for a full-sensor frame: the tangent-plane offsets ξ (east) and η (north) of the star from the
// pointing; north turned `angleDeg` counter-clockwise from up, east to its left, or to its right
// through mirrored optics.
struct Expected
{
    double x, y;
};
Expected projectStar(const CatalogueStar &star, double raDeg, double decDeg, double angleDeg, bool mirror, int bin)
{
    const double a = (star.raDeg - raDeg) * kSkyDegree, d = star.decDeg * kSkyDegree, d0 = decDeg * kSkyDegree;
    const double cosC = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(a);
    const double xi = std::cos(d) * std::sin(a) / cosC;
    const double eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(a)) / cosC;
    const double scale = kSkyScaleArcsec / 206264.806; // radians per unbinned pixel
    const double t = angleDeg * kSkyDegree;
    // Unit vectors of north and east on the frame (y down); mirrored optics flip x about the centre.
    const double northX = -std::sin(t), northY = -std::cos(t);
    const double eastX = -std::cos(t), eastY = std::sin(t);
    double dx = (xi * eastX + eta * northX) / scale;
    const double dy = (xi * eastY + eta * northY) / scale;
    if (mirror)
        dx = -dx;
    return {(0.5 * kSkyWidth + dx) / bin, (0.5 * kSkyHeight + dy) / bin};
}

struct Measured
{
    double x = 0, y = 0, peakSigma = 0;
};

// The light-weighted centre, in the same pixel coordinates, of what stands above the frame's
// median within `radius` pixels of a position, and how far its brightest pixel rises above the
// median in units of the frame's noise.
Measured measureAt(const MemoryFits &fits, double x, double y, int radius)
{
    std::vector<uint16_t> sample;
    for (size_t i = 0; i < fits.pixels.size(); i += 97)
        sample.push_back(fits.pixels[i]);
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    const double median = sample[sample.size() / 2];
    std::vector<double> deviations;
    for (uint16_t v : sample)
        deviations.push_back(std::fabs(v - median));
    std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2, deviations.end());
    const double sigma = std::max(1.0, 1.4826 * deviations[deviations.size() / 2]);
    Measured out;
    double sum = 0, sx = 0, sy = 0, peak = 0;
    const int cx = int(std::floor(x)), cy = int(std::floor(y));
    for (int j = cy - radius; j <= cy + radius; ++j)
        for (int i = cx - radius; i <= cx + radius; ++i) {
            if (i < 0 || j < 0 || i >= fits.width || j >= fits.height)
                continue;
            const double v = fits.pixels[size_t(j) * fits.width + i] - median;
            peak = std::max(peak, v);
            if (v <= 3 * sigma)
                continue;
            sum += v;
            sx += v * (i + 0.5);
            sy += v * (j + 0.5);
        }
    if (sum > 0) {
        out.x = sx / sum;
        out.y = sy / sum;
    }
    out.peakSigma = peak / sigma;
    return out;
}

// Starts an exposure of the imaging camera; the event count to wait from.
size_t startSkyExposure(BusClient &bus, double seconds)
{
    const size_t from = bus.eventCount();
    bus.numbers(kSkyCamera, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    return from;
}

// The FITS frame of the exposure started at event `from`, empty when none came.
std::vector<uint8_t> skyFrame(BusClient &bus, size_t from)
{
    std::vector<uint8_t> frame;
    bus.waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(kSkyCamera, "CCD_IMAGE", from))
                    if (s.state == VELNOR_STATE_OK && !s.blob.empty()) {
                        frame = s.blob;
                        return true;
                    }
                for (const Snapshot &s : b.history(kSkyCamera, "CCD_EXPOSURE", from))
                    if (s.state == VELNOR_STATE_ALERT)
                        return true;
                return false;
            },
            std::chrono::seconds(120));
    return frame;
}

// One exposure of the imaging camera; its FITS frame, empty when none came.
std::vector<uint8_t> skyExposure(BusClient &bus, double seconds)
{
    return skyFrame(bus, startSkyExposure(bus, seconds));
}

// The mount simulator unparked and tracking, its true pointing watched.
void unparkAndTrack(BusClient &bus)
{
    ASSERT_TRUE(bus.connect(kSkyMount, "SIMULATOR_TRUTH"));
    size_t from = bus.eventCount();
    bus.switchOn(kSkyMount, "MOUNT_PARK", "UNPARKED");
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_PARK", VELNOR_STATE_OK, from));
    from = bus.eventCount();
    bus.switchOn(kSkyMount, "MOUNT_TRACKING", "ON");
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_TRACKING", VELNOR_STATE_OK, from));
}

// The rig with its own mount model still: no periodic error, drift or jitter, so that the stars
// sit exactly where the pointing puts them.
void stillSkyRig(BusClient &bus, double raHours, double decDeg)
{
    ASSERT_TRUE(bus.connect(kSkyCamera, "CCD_IMAGE"));
    ASSERT_TRUE(bus.connect(kSkyGuidePort, "SIMULATOR_MOUNT"));
    bus.enableBlobs(kSkyCamera);
    const size_t from = bus.eventCount();
    bus.numbers(
            kSkyGuidePort, "SIMULATOR_MOUNT",
            {{"RA", raHours}, {"DEC", decDeg}, {"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    ASSERT_TRUE(bus.waitForState(kSkyGuidePort, "SIMULATOR_MOUNT", VELNOR_STATE_OK, from));
}

void writeSkyNumbers(BusClient &bus, const char *device, const char *property,
                     const std::vector<std::pair<std::string, double>> &items)
{
    const size_t from = bus.eventCount();
    bus.numbers(device, property, items);
    ASSERT_TRUE(bus.waitForState(device, property, VELNOR_STATE_OK, from)) << property;
}

void writeSkyText(BusClient &bus, const char *device, const char *property, const char *item, const char *value)
{
    const size_t from = bus.eventCount();
    bus.text(device, property, item, value);
    ASSERT_TRUE(bus.waitForState(device, property, VELNOR_STATE_OK, from)) << property;
}

// Checks that the `count` brightest catalogue stars inside the frame (away from its edges) are
// found within `tolerance` binned pixels of where the projection puts them.
void expectCatalogueStarsAt(const MemoryFits &fits, double raDeg, double decDeg, double angleDeg, bool mirror, int bin,
                            int count, double tolerance)
{
    int checked = 0;
    for (const CatalogueStar &star : catalogueStars(raDeg, decDeg, 3.0, 9.0)) {
        const Expected e = projectStar(star, raDeg, decDeg, angleDeg, mirror, bin);
        if (e.x < 12 || e.y < 12 || e.x > fits.width - 12 || e.y > fits.height - 12)
            continue;
        const Measured m = measureAt(fits, e.x, e.y, 4);
        SCOPED_TRACE("magnitude " + std::to_string(star.magnitude) + " expected at " + std::to_string(e.x) + ", " +
                     std::to_string(e.y));
        EXPECT_GT(m.peakSigma, 10);
        EXPECT_NEAR(m.x, e.x, tolerance);
        EXPECT_NEAR(m.y, e.y, tolerance);
        if (++checked == count)
            break;
    }
    EXPECT_EQ(checked, count) << "too few catalogue stars in the field";
}

std::string skyKeyword(const MemoryFits &fits, const char *name)
{
    char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    int status = 0;
    if (fits_read_keyword(fits.file, name, value, comment, &status) != 0)
        return {};
    std::string text = value;
    text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

// A table of field angles, rotator angles and mirrors at one pointing without a mount on the bus
// (the guide port's "SIMULATOR_MOUNT" points the rig): each frame, 4 × 4 binned over the whole
// default sensor, shows the catalogue's brightest stars where the projection puts them, and its
// header names the pointing in J2000 without any world-coordinate keywords.
TEST(CameraSky, BrightestCatalogueStarsLandWhereTheProjectionPutsThem)
{
    LoadedModule rig("velnor_ccd_simulator");
    LoadedModule rotatorModule("velnor_rotator_simulator");
    BusClient bus;
    constexpr double raHours = 5.6, decDeg = 21.0; // the horns of the bull: bright stars in a 4° field
    stillSkyRig(bus, raHours, decDeg);
    writeSkyNumbers(bus, kSkyCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
    ASSERT_TRUE(bus.connect(kSkyRotator, "ROTATOR_POSITION"));

    struct Case
    {
        double cameraAngle, rotatorAngle;
        bool mirror;
        const char *rotatorName; // "ACTIVE_ROTATOR"
    };
    const Case cases[] = {{0, 0, false, ""},
                          {30, 0, false, ""},
                          {135, 0, true, ""},
                          {-90, 40, false, kSkyRotator},
                          {-90, 40, false, ""}}; // a rotator not named in "ACTIVE_DEVICES" turns nothing
    for (const Case &c : cases) {
        SCOPED_TRACE("camera angle " + std::to_string(c.cameraAngle) + ", rotator " + c.rotatorName);
        writeSkyNumbers(bus, kSkyCamera, "SIMULATOR_SKY", {{"CAMERA_ANGLE", c.cameraAngle}});
        const size_t from = bus.eventCount();
        if (c.mirror)
            bus.switchOn(kSkyCamera, "SIMULATOR_OPTICS", "MIRROR");
        else
            bus.switchOff(kSkyCamera, "SIMULATOR_OPTICS", "MIRROR");
        ASSERT_TRUE(bus.waitForState(kSkyCamera, "SIMULATOR_OPTICS", VELNOR_STATE_OK, from));
        writeSkyNumbers(bus, kSkyRotator, "ROTATOR_POSITION", {{"POSITION", c.rotatorAngle}});
        writeSkyText(bus, kSkyCamera, "ACTIVE_DEVICES", "ACTIVE_ROTATOR", c.rotatorName);

        const std::vector<uint8_t> bytes = skyExposure(bus, 0.2);
        ASSERT_FALSE(bytes.empty());
        MemoryFits fits(bytes);
        ASSERT_EQ(fits.status, 0);
        ASSERT_EQ(fits.width, kSkyWidth / 4);
        const double angle = c.cameraAngle + (std::string(c.rotatorName).empty() ? 0 : c.rotatorAngle);
        expectCatalogueStarsAt(fits, raHours * 15, decDeg, angle, c.mirror, 4, 6, 1.0);

        const Snapshot *truth = bus.current(kSkyCamera, "SIMULATOR_TRUTH");
        ASSERT_TRUE(truth && truth->values.count("CAMERA_ANGLE"));
        EXPECT_NEAR(truth->value("CAMERA_ANGLE"), angle, 1e-9);
        EXPECT_NEAR(truth->value("SCALE"), kSkyScaleArcsec, 1e-3);

        EXPECT_NEAR(std::stod(skyKeyword(fits, "RA")), raHours * 15, 1e-5);
        EXPECT_NEAR(std::stod(skyKeyword(fits, "DEC")), decDeg, 1e-5);
        EXPECT_EQ(skyKeyword(fits, "OBJCTRA"), "05 36 00.00");
        EXPECT_EQ(skyKeyword(fits, "OBJCTDEC"), "+21 00 00.00");
        EXPECT_EQ(skyKeyword(fits, "EQUINOX"), "2000");
        EXPECT_EQ(std::stod(skyKeyword(fits, "FOCALLEN")), 500.0);
        EXPECT_EQ(std::stod(skyKeyword(fits, "XPIXSZ")), 24.0); // binned 4 × 4
        for (const char *wcs : {"CTYPE1", "CRVAL1", "CRPIX1", "CD1_1", "CDELT1", "PC1_1", "CROTA2"})
            EXPECT_EQ(skyKeyword(fits, wcs), "") << wcs << " must not be in a simulated frame";
    }
}

// With the mount simulator on the bus the rig shows the mount's true pointing ("SIMULATOR_TRUTH",
// its pointing errors included) and writes where the mount believes it points into the header;
// once the mount has gone, the guide port's pointing is shown again.
TEST(CameraSky, PointingFollowsTheMountsTruthAndFallsBackToTheGuidePort)
{
    LoadedModule rig("velnor_ccd_simulator");
    BusClient bus;
    constexpr double portRaHours = 5.6, portDecDeg = 21.0;
    stillSkyRig(bus, portRaHours, portDecDeg);
    writeSkyNumbers(bus, kSkyCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
    size_t exposureAcrossTheUnload = 0;
    {
        LoadedModule mountModule("velnor_mount_simulator");
        ASSERT_NO_FATAL_FAILURE(unparkAndTrack(bus));

        const std::vector<uint8_t> bytes = skyExposure(bus, 0.2);
        ASSERT_FALSE(bytes.empty());
        const Snapshot truth = *bus.current(kSkyMount, "SIMULATOR_TRUTH");
        const Snapshot believed = *bus.current(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES");
        const bool jnow = bus.current(kSkyMount, "MOUNT_EPOCH")->switches.at("JNOW");
        MemoryFits fits(bytes);
        ASSERT_EQ(fits.status, 0);
        // Unparked at the pole and tracking, with the default pointing and polar errors: the
        // stars around the mount's true pointing, far from the guide port's.
        expectCatalogueStarsAt(fits, truth.value("RA") * 15, truth.value("DEC"), 0, false, 4, 4, 1.5);

        double ra = believed.value("RA"), dec = believed.value("DEC");
        if (jnow)
            velnorcat_jnow_to_j2k(&ra, &dec);
        // The header's RA is the believed one, which differs from the truth by the mount's errors.
        const double headerRa = std::stod(skyKeyword(fits, "RA")), headerDec = std::stod(skyKeyword(fits, "DEC"));
        EXPECT_NEAR(headerDec, dec, 2.0 / 3600);
        EXPECT_NEAR(std::remainder(headerRa - ra * 15, 360.0) * std::cos(dec * kSkyDegree), 0, 2.0 / 3600);
        EXPECT_GT(std::hypot(std::remainder(headerRa - truth.value("RA") * 15, 360.0) * std::cos(dec * kSkyDegree),
                             headerDec - truth.value("DEC")),
                  1.0 / 60)
                << "the truth and the belief should differ by the simulated errors";
        exposureAcrossTheUnload = startSkyExposure(bus, 1.0);
    }
    // The mount module is unloaded while the shutter is open: its devices are gone from the bus, and
    // the pointing falls back to the guide port without trailing the stars from where the mount
    // pointed (the telescope did not move; only what tells its pointing went away).
    const std::vector<uint8_t> bytes = skyFrame(bus, exposureAcrossTheUnload);
    ASSERT_FALSE(bytes.empty());
    MemoryFits fits(bytes);
    ASSERT_EQ(fits.status, 0);
    expectCatalogueStarsAt(fits, portRaHours * 15, portDecDeg, 0, false, 4, 4, 1.0);
    EXPECT_NEAR(std::stod(skyKeyword(fits, "RA")), portRaHours * 15, 1e-5);
}

// The camera's very first exposure after it connects, with the mount simulator connected and
// tracking before it, shows the sky where the mount truly points, whether the rig was loaded
// before the mount's module or after it (the application loads both at its start, in either
// order); a few rounds, each with fresh modules.
TEST(CameraSky, TheFirstExposureAfterTheCameraConnectsShowsTheMountsSky)
{
    for (const bool rigFirst : {true, false})
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(rigFirst ? "rig loaded first" : "mount loaded first") + ", round " +
                         std::to_string(round));
            std::optional<LoadedModule> rig, mountModule;
            (rigFirst ? rig : mountModule).emplace(rigFirst ? "velnor_ccd_simulator" : "velnor_mount_simulator");
            (rigFirst ? mountModule : rig).emplace(rigFirst ? "velnor_mount_simulator" : "velnor_ccd_simulator");
            BusClient bus;
            ASSERT_NO_FATAL_FAILURE(unparkAndTrack(bus));

            ASSERT_TRUE(bus.connect(kSkyCamera, "CCD_IMAGE"));
            bus.enableBlobs(kSkyCamera);
            writeSkyNumbers(bus, kSkyCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
            const std::vector<uint8_t> bytes = skyExposure(bus, 1.0);
            ASSERT_FALSE(bytes.empty());
            MemoryFits fits(bytes);
            ASSERT_EQ(fits.status, 0);
            const Snapshot truth = *bus.current(kSkyMount, "SIMULATOR_TRUTH");
            // Unparked at the pole: the bright stars around the true pointing.
            expectCatalogueStarsAt(fits, truth.value("RA") * 15, truth.value("DEC"), 0, false, 4, 4, 1.5);
        }
}

namespace {

// Runs a program with its arguments (no shell) and waits for it; its exit status, −1 when it did
// not start or ended by a signal. Output goes to `log`.
int runSkyTool(const std::vector<std::string> &arguments, const std::filesystem::path &log)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes a test's folder when the test ends, also when an assertion ends it early.
struct SkyFolderRemoval
{
    std::filesystem::path dir;
    ~SkyFolderRemoval()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

bool toolInstalled(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = std::min(paths.find(':', start), paths.size());
        if (access((paths.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

// A full-resolution frame of the default 6000 × 4000 sensor (4.1° × 2.75° at 2.48″ a pixel)
// solves with solve-field against Debian's Tycho-2 index files alone, from catalogue stars, to
// within 10″ of the rig's pointing. Only a scale range is given, no position.
TEST(CameraSky, DefaultSensorFrameSolvesAgainstTheTycho2IndexFiles)
{
    if (!toolInstalled("solve-field") ||
        !std::filesystem::exists("/usr/share/astrometry/index-tycho2-10.littleendian.fits"))
        GTEST_SKIP() << "solve-field or the Tycho-2 index files are not installed";
    LoadedModule rig("velnor_ccd_simulator");
    BusClient bus;
    struct Case
    {
        double raHours, decDeg;
    };
    for (const Case c : {Case{5.6, 21.0}, Case{13.2, -40.0}, Case{2.5, 86.0}}) {
        SCOPED_TRACE("RA " + std::to_string(c.raHours) + " h, Dec " + std::to_string(c.decDeg));
        stillSkyRig(bus, c.raHours, c.decDeg);
        const std::vector<uint8_t> bytes = skyExposure(bus, 1.0);
        ASSERT_FALSE(bytes.empty());
        char pattern[] = "/tmp/velnor-camera-sky-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::filesystem::path dir = pattern;
        const SkyFolderRemoval removal{dir};
        {
            std::ofstream out(dir / "frame.fits", std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
        const int status = runSkyTool({"solve-field",
                                       "--no-plots",
                                       "--overwrite",
                                       "--new-fits",
                                       "none",
                                       "--rdls",
                                       "none",
                                       "--corr",
                                       "none",
                                       "--match",
                                       "none",
                                       "--index-xyls",
                                       "none",
                                       "--solved",
                                       "none",
                                       "--crpix-center",
                                       "--downsample",
                                       "2",
                                       "--scale-units",
                                       "arcsecperpix",
                                       "--scale-low",
                                       std::to_string(0.9 * kSkyScaleArcsec),
                                       "--scale-high",
                                       std::to_string(1.1 * kSkyScaleArcsec),
                                       "--cpulimit",
                                       "60",
                                       "--dir",
                                       dir.string(),
                                       "--temp-dir",
                                       dir.string(),
                                       (dir / "frame.fits").string()},
                                      dir / "solve.log");
        EXPECT_EQ(status, 0);
        const std::filesystem::path wcs = dir / "frame.wcs";
        ASSERT_TRUE(std::filesystem::exists(wcs)) << std::ifstream(dir / "solve.log").rdbuf();
        fitsfile *file = nullptr;
        int fitsStatus = 0;
        double crval1 = 0, crval2 = 0;
        fits_open_file(&file, wcs.c_str(), READONLY, &fitsStatus);
        fits_read_key(file, TDOUBLE, "CRVAL1", &crval1, nullptr, &fitsStatus);
        fits_read_key(file, TDOUBLE, "CRVAL2", &crval2, nullptr, &fitsStatus);
        fits_close_file(file, &fitsStatus);
        ASSERT_EQ(fitsStatus, 0);
        const double d1 = c.decDeg * kSkyDegree, d2 = crval2 * kSkyDegree;
        const double separation = std::acos(std::clamp(std::sin(d1) * std::sin(d2) +
                                                               std::cos(d1) * std::cos(d2) *
                                                                       std::cos((crval1 - c.raHours * 15) * kSkyDegree),
                                                       -1.0, 1.0)) /
                                  kSkyDegree * 3600;
        EXPECT_LT(separation, 10.0) << "solved at " << crval1 << ", " << crval2;
    }
}

// scripts/build-sky-index.sh builds index files of the simulated sky for a cone, at the scales of
// the guide camera's 1.4° field, into a folder of the test's; solve-field with only those files
// (a configuration naming that folder alone) solves a guide camera frame at the cone's centre to
// within 5″, where Debian's Tycho-2 files are too coarse for a field that narrow.
TEST(CameraSky, SkyIndexScriptBuildsIndexFilesThatSolveAGuideCameraFrame)
{
    const char *script = std::getenv("VELNOR_SKY_INDEX_SCRIPT");
    if (!toolInstalled("solve-field") || !toolInstalled("build-astrometry-index") || !script)
        GTEST_SKIP() << "solve-field, build-astrometry-index or the script is missing";
    char pattern[] = "/tmp/velnor-sky-index-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const SkyFolderRemoval removal{dir};
    constexpr double raHours = 20.7, decDeg = 45.3; // Deneb
    ASSERT_EQ(runSkyTool({"bash", script, "--ra", std::to_string(raHours), "--dec", std::to_string(decDeg), "--radius",
                          "2.5", "--scales", "7 8 9", "--output", (dir / "index").string()},
                         dir / "index.log"),
              0)
            << std::ifstream(dir / "index.log").rdbuf();
    for (const char *name : {"simsky-07.fits", "simsky-08.fits", "simsky-09.fits"})
        EXPECT_TRUE(std::filesystem::exists(dir / "index" / name)) << name;
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir / "index"))
        ++entries;
    EXPECT_EQ(entries, 3u) << "the script's working folder must be gone";

    LoadedModule rig("velnor_ccd_simulator");
    BusClient bus;
    stillSkyRig(bus, raHours, decDeg);
    constexpr const char *guideCamera = "Guide Camera Simulator";
    ASSERT_TRUE(bus.connect(guideCamera, "CCD_IMAGE"));
    bus.enableBlobs(guideCamera);
    // A light and a dark of the same length: the guide camera's hot pixels outshine its faint
    // stars, so the frame handed to the solver is the difference, as a guider would calibrate it.
    const auto guideFrame = [&](const char *type) {
        size_t from = bus.eventCount();
        bus.switchOn(guideCamera, "CCD_FRAME_TYPE", type);
        EXPECT_TRUE(bus.waitForState(guideCamera, "CCD_FRAME_TYPE", VELNOR_STATE_OK, from));
        from = bus.eventCount();
        bus.numbers(guideCamera, "CCD_EXPOSURE", {{"EXPOSURE", 2.0}});
        std::vector<uint8_t> frame;
        EXPECT_TRUE(bus.waitFor([&](const BusClient &b) {
            for (const Snapshot &s : b.history(guideCamera, "CCD_IMAGE", from))
                if (s.state == VELNOR_STATE_OK && !s.blob.empty()) {
                    frame = s.blob;
                    return true;
                }
            return false;
        }));
        return frame;
    };
    MemoryFits light(guideFrame("LIGHT")), dark(guideFrame("DARK"));
    ASSERT_EQ(light.status, 0);
    ASSERT_EQ(dark.status, 0);
    ASSERT_EQ(light.pixels.size(), dark.pixels.size());
    std::vector<uint16_t> calibrated(light.pixels.size());
    for (size_t i = 0; i < calibrated.size(); ++i)
        calibrated[i] = uint16_t(std::clamp(int(light.pixels[i]) - int(dark.pixels[i]) + 1000, 0, 65535));
    {
        fitsfile *out = nullptr;
        int status = 0;
        long axes[2] = {light.width, light.height};
        fits_create_file(&out, (dir / "guide.fits").c_str(), &status);
        fits_create_img(out, USHORT_IMG, 2, axes, &status);
        fits_write_img(out, TUSHORT, 1, long(calibrated.size()), calibrated.data(), &status);
        fits_close_file(out, &status);
        ASSERT_EQ(status, 0);
        std::ofstream config(dir / "solve.cfg");
        config << "add_path " << (dir / "index").string() << "\nautoindex\n";
    }
    const double scale = 206264.806 * 3.75e-6 / 0.2;
    EXPECT_EQ(runSkyTool({"solve-field",
                          "--no-plots",
                          "--overwrite",
                          "--new-fits",
                          "none",
                          "--rdls",
                          "none",
                          "--corr",
                          "none",
                          "--match",
                          "none",
                          "--index-xyls",
                          "none",
                          "--solved",
                          "none",
                          "--crpix-center",
                          "--config",
                          (dir / "solve.cfg").string(),
                          "--scale-units",
                          "arcsecperpix",
                          "--scale-low",
                          std::to_string(0.9 * scale),
                          "--scale-high",
                          std::to_string(1.1 * scale),
                          "--cpulimit",
                          "60",
                          "--dir",
                          dir.string(),
                          "--temp-dir",
                          dir.string(),
                          (dir / "guide.fits").string()},
                         dir / "solve.log"),
              0);
    ASSERT_TRUE(std::filesystem::exists(dir / "guide.wcs")) << std::ifstream(dir / "solve.log").rdbuf();
    fitsfile *file = nullptr;
    int status = 0;
    double crval1 = 0, crval2 = 0;
    fits_open_file(&file, (dir / "guide.wcs").c_str(), READONLY, &status);
    fits_read_key(file, TDOUBLE, "CRVAL1", &crval1, nullptr, &status);
    fits_read_key(file, TDOUBLE, "CRVAL2", &crval2, nullptr, &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
    EXPECT_NEAR(crval2, decDeg, 5.0 / 3600);
    EXPECT_NEAR(std::remainder(crval1 - raHours * 15, 360.0) * std::cos(decDeg * kSkyDegree), 0, 5.0 / 3600);
}

namespace {

// The light of one star's trail: its flux-weighted second moments along a direction and across it
// (binned pixels squared), of what stands 5 sigma above the frame's median in a box around the
// path from (x0, y0) to (x1, y1).
struct TrailMoments
{
    double along = 0, across = 0;
    double x = 0, y = 0; // the light's centre
    double pixels = 0;
};

TrailMoments trailMoments(const MemoryFits &fits, double x0, double y0, double x1, double y1, double directionX,
                          double directionY, int pad)
{
    std::vector<uint16_t> sample;
    for (size_t i = 0; i < fits.pixels.size(); i += 97)
        sample.push_back(fits.pixels[i]);
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    const double median = sample[sample.size() / 2];
    std::vector<double> deviations;
    for (uint16_t v : sample)
        deviations.push_back(std::fabs(v - median));
    std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2, deviations.end());
    const double sigma = std::max(1.0, 1.4826 * deviations[deviations.size() / 2]);
    const int left = std::max(0, int(std::floor(std::min(x0, x1))) - pad);
    const int right = std::min(fits.width - 1, int(std::floor(std::max(x0, x1))) + pad);
    const int top = std::max(0, int(std::floor(std::min(y0, y1))) - pad);
    const int bottom = std::min(fits.height - 1, int(std::floor(std::max(y0, y1))) + pad);
    double sum = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    TrailMoments out;
    for (int j = top; j <= bottom; ++j)
        for (int i = left; i <= right; ++i) {
            const double v = fits.pixels[size_t(j) * fits.width + i] - median;
            if (v <= 5 * sigma)
                continue;
            const double x = i + 0.5, y = j + 0.5;
            sum += v;
            sx += v * x;
            sy += v * y;
            sxx += v * x * x;
            syy += v * y * y;
            sxy += v * x * y;
            out.pixels += 1;
        }
    if (sum <= 0)
        return out;
    const double mx = sx / sum, my = sy / sum;
    out.x = mx;
    out.y = my;
    const double cxx = sxx / sum - mx * mx, cyy = syy / sum - my * my, cxy = sxy / sum - mx * my;
    const double norm = std::hypot(directionX, directionY);
    const double ux = directionX / norm, uy = directionY / norm;
    out.along = ux * ux * cxx + 2 * ux * uy * cxy + uy * uy * cyy;
    out.across = uy * uy * cxx - 2 * ux * uy * cxy + ux * ux * cyy;
    return out;
}

double skyTruthRaDeg(const Snapshot &truth)
{
    return truth.value("RA") * 15.0;
}

} // namespace

// With the mount simulator on the bus, the imaging camera shows the mount's true pointing as it is:
// the rig's own error model (here a large periodic error, drift and jitter on the guide port) is
// not added on top, so the catalogue's stars land where the truth puts them. While the pointing
// moves during an exposure, the stars trail along the motion: with tracking off the sky drifts
// through the field, and a short goto during the exposure drags them along the declination axis.
// A tracking mount at rest gives round stars.
TEST(CameraSky, StarsLandAtTheMountsTruthAndTrailWhileThePointingMoves)
{
    LoadedModule rig("velnor_ccd_simulator");
    LoadedModule mountModule("velnor_mount_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kSkyCamera, "CCD_IMAGE"));
    ASSERT_TRUE(bus.connect(kSkyGuidePort, "SIMULATOR_MOUNT"));
    bus.enableBlobs(kSkyCamera);
    writeSkyNumbers(bus, kSkyGuidePort, "SIMULATOR_MOUNT",
                    {{"RA", 0},
                     {"DEC", 0},
                     {"PE_AMPLITUDE", 120},
                     {"PE_PERIOD", 37},
                     {"DRIFT_RA", 60},
                     {"DRIFT_DEC", 60},
                     {"JITTER", 10}});
    writeSkyNumbers(bus, kSkyCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
    ASSERT_TRUE(bus.connect(kSkyMount, "SIMULATOR_TRUTH"));
    size_t from = bus.eventCount();
    bus.switchOn(kSkyMount, "MOUNT_PARK", "UNPARKED");
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_PARK", VELNOR_STATE_OK, from));
    writeSkyNumbers(bus, kSkyMount, "SIMULATOR_SPEED", {{"FACTOR", 10}});
    from = bus.eventCount();
    bus.switchOn(kSkyMount, "MOUNT_ON_COORDINATES_SET", "TRACK");
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_ON_COORDINATES_SET", VELNOR_STATE_OK, from));
    // The horns of the bull (of date, near enough): bright stars in the field.
    constexpr double raHours = 5.62, decDeg = 21.2;
    // The mount's clock set to half an hour before they next cross its meridian, so that the goto is
    // never refused below the horizon, whatever the hour of the run, and neither it nor the small goto
    // below crosses the meridian: the mount stays on one side of its pier, the frame never turned.
    const Snapshot *site = bus.current(kSkyMount, "GEOGRAPHIC_COORDINATES");
    ASSERT_NE(site, nullptr);
    const double now = double(std::time(nullptr));
    const double hoursToTransit = std::fmod(raHours - velnor_lst(now, site->value("LONGITUDE")) + 48.0, 24.0);
    const std::time_t transit = std::time_t(now + (hoursToTransit - 0.5) * 3600.0 / 1.0027379);
    std::tm utc{};
    gmtime_r(&transit, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    from = bus.eventCount();
    bus.text(kSkyMount, "TIME_UTC", "UTC", text);
    ASSERT_TRUE(bus.waitForState(kSkyMount, "TIME_UTC", VELNOR_STATE_OK, from));
    // The goto's own end: BUSY, then OK (the mount also reports its position OK on its own, and on a
    // loaded machine such a report can come before the goto has begun).
    from = bus.eventCount();
    bus.numbers(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", raHours}, {"DEC", decDeg}});
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY, from));
    size_t slewing = from;
    for (const Snapshot &s : bus.history(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES", from))
        if (s.state == VELNOR_STATE_BUSY) {
            slewing = s.seq;
            break;
        }
    ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_OK, slewing,
                                 std::chrono::seconds(60)));
    writeSkyNumbers(bus, kSkyMount, "SIMULATOR_SPEED", {{"FACTOR", 1}});
    // East of the meridian the mount is on the "WEST" side of its pier: the frame is turned by 180°.
    const Snapshot *side = bus.current(kSkyMount, "MOUNT_SIDE_OF_PIER");
    ASSERT_NE(side, nullptr);
    ASSERT_TRUE(side->switches.count("WEST") && side->switches.at("WEST"));
    constexpr double flipDeg = 180;

    enum class Motion { Tracking, NotTracking, Slewing };
    struct Case
    {
        Motion motion;
        double seconds;
        const char *name;
    };
    const Case cases[] = {{Motion::Tracking, 0.2, "tracking at rest"},
                          {Motion::NotTracking, 8.0, "tracking off"},
                          {Motion::Slewing, 3.0, "a 0.3 degree goto in declination"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.motion == Motion::NotTracking) {
            from = bus.eventCount();
            bus.switchOn(kSkyMount, "MOUNT_TRACKING", "OFF");
            ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_TRACKING", VELNOR_STATE_OK, from));
        } else {
            from = bus.eventCount();
            bus.switchOn(kSkyMount, "MOUNT_TRACKING", "ON");
            ASSERT_TRUE(bus.waitForState(kSkyMount, "MOUNT_TRACKING", VELNOR_STATE_OK, from));
        }
        // Without tracking, the truth moves: two of its updates show that the rig hears it move.
        if (c.motion == Motion::NotTracking) {
            from = bus.eventCount();
            ASSERT_TRUE(bus.waitFor(
                    [&](const BusClient &b) { return b.history(kSkyMount, "SIMULATOR_TRUTH", from).size() >= 2; }));
        }
        const size_t exposureFrom = bus.eventCount();
        bus.numbers(kSkyCamera, "CCD_EXPOSURE", {{"EXPOSURE", c.seconds}});
        ASSERT_TRUE(bus.waitForState(kSkyCamera, "CCD_EXPOSURE", VELNOR_STATE_BUSY, exposureFrom));
        if (c.motion == Motion::Slewing) {
            const Snapshot *position = bus.current(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES");
            ASSERT_TRUE(position);
            bus.numbers(kSkyMount, "MOUNT_EQUATORIAL_COORDINATES",
                        {{"RA", position->value("RA")}, {"DEC", position->value("DEC") + 0.3}});
        }
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(bus.waitFor(
                [&](const BusClient &b) {
                    for (const Snapshot &s : b.history(kSkyCamera, "CCD_IMAGE", exposureFrom))
                        if (s.state == VELNOR_STATE_OK && !s.blob.empty()) {
                            bytes = s.blob;
                            return true;
                        }
                    return false;
                },
                std::chrono::seconds(120)));
        // The mount's truth as the rig heard it when the shutter opened (the exposure turned busy) and
        // when it closed (the camera's truth tells the moment), read from the same bus.
        const auto firstEvent = [&](const char *property, velnor_property_state state) {
            for (const Snapshot &s : bus.history(kSkyCamera, property, exposureFrom))
                if (s.state == state)
                    return s.seq;
            return size_t(0);
        };
        const size_t opened = firstEvent("CCD_EXPOSURE", VELNOR_STATE_BUSY);
        const size_t closed = firstEvent("SIMULATOR_TRUTH", VELNOR_STATE_OK);
        ASSERT_GT(opened, 0u);
        ASSERT_GT(closed, opened);
        const auto truthAt = [&](size_t seq) {
            std::optional<Snapshot> last;
            for (const Snapshot &s : bus.history(kSkyMount, "SIMULATOR_TRUTH"))
                if (s.seq < seq)
                    last = s;
            return last;
        };
        const std::optional<Snapshot> startTruth = truthAt(opened), endTruth = truthAt(closed);
        ASSERT_TRUE(startTruth && endTruth);
        const Snapshot &before = *startTruth, &after = *endTruth;
        MemoryFits fits(bytes);
        ASSERT_EQ(fits.status, 0);

        if (c.motion == Motion::Tracking) {
            // The truth as it is, to half a binned pixel (5″): the rig's periodic error (up to 2′),
            // drift and jitter are not in it.
            expectCatalogueStarsAt(fits, skyTruthRaDeg(after), after.value("DEC"), flipDeg, false, 4, 6, 0.5);
        }
        // The brightest catalogue star whose whole path lies well inside the frame.
        int measured = 0;
        for (const CatalogueStar &star : catalogueStars(skyTruthRaDeg(after), after.value("DEC"), 3.0, 6.5)) {
            const Expected start = projectStar(star, skyTruthRaDeg(before), before.value("DEC"), flipDeg, false, 4);
            const Expected end = projectStar(star, skyTruthRaDeg(after), after.value("DEC"), flipDeg, false, 4);
            const double length = std::hypot(end.x - start.x, end.y - start.y);
            if (std::min({start.x, end.x, start.y, end.y}) < 30 || std::max(start.x, end.x) > fits.width - 30 ||
                std::max(start.y, end.y) > fits.height - 30)
                continue;
            SCOPED_TRACE("magnitude " + std::to_string(star.magnitude) + ", path " + std::to_string(length) + " px");
            // Across the motion (or, at rest, along either axis) a star is about a pixel wide.
            const double directionX = length > 1 ? end.x - start.x : 1, directionY = length > 1 ? end.y - start.y : 0;
            const TrailMoments m = trailMoments(fits, start.x, start.y, end.x, end.y, directionX, directionY, 6);
            ASSERT_GT(m.pixels, 0);
            if (c.motion == Motion::Tracking) {
                EXPECT_LT(length, 0.5);
                EXPECT_LT(m.along, 3 * m.across + 0.5) << "a round star";
            } else {
                EXPECT_GT(length, 8.0) << "the mount should have moved the field";
                EXPECT_GT(m.along, 10 * m.across) << "a trail along the motion";
                // A uniform trail of length L has a variance of L² / 12 along it.
                EXPECT_NEAR(std::sqrt(12 * m.along), length, 0.35 * length);
                // The trail runs from where the star was to where it went, not beyond either end.
                EXPECT_LT(std::hypot(m.x - 0.5 * (start.x + end.x), m.y - 0.5 * (start.y + end.y)),
                          1.0 + 0.15 * length);
            }
            if (++measured == 2)
                break;
        }
        EXPECT_EQ(measured, 2) << "too few bright stars in the field";
    }
}

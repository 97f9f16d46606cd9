// astrometry.net solves the sky model: star lists projected from the catalogue solve with Debian's
// Tycho-2 index files (the catalogue is the real sky), and a list projected from the model with
// fill stars solves with an index built from velnor-sky-export's table of the same model (the
// export is what the simulators' solver indexes are built from). The tools run as child processes
// in a scratch folder; each check skips, saying why, where a tool or the index files are missing.
#include "tests/libvelnorcat/SkyTestSupport.h"
#include "velnorcat.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using skytest::ScratchDir;
using skytest::SkyHit;

namespace {

constexpr double kSolveDegree = 3.14159265358979323846 / 180.0;

std::string solveLogText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? "..." + all.substr(all.size() - 4000) : all;
}

// A field of view: its centre (J2000), pixel scale and size in pixels.
struct FieldOfView
{
    double raHours, decDeg;
    double arcsecPerPixel;
    int width, height;
};

// Writes the stars that fall on the field as an x/y list (FITS table X, Y, MAG, brightest first),
// projected about the centre on the tangent plane with north up and east to the left; 1-based
// pixel positions as astrometry.net reads them. Returns how many stars it holds.
long writeXyList(const std::string &path, std::vector<SkyHit> stars, const FieldOfView &field)
{
    std::sort(stars.begin(), stars.end(), [](const SkyHit &a, const SkyHit &b) { return a.magnitude < b.magnitude; });
    std::vector<double> xs, ys;
    std::vector<float> mags;
    const double ra0 = field.raHours * 15.0 * kSolveDegree, dec0 = field.decDeg * kSolveDegree;
    const double radiansPerPixel = field.arcsecPerPixel / 3600.0 * kSolveDegree;
    for (const SkyHit &star : stars) {
        const double ra = star.raHours * 15.0 * kSolveDegree, dec = star.decDeg * kSolveDegree;
        const double cosC = std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(ra - ra0);
        if (cosC <= 0.1)
            continue;
        const double xi = std::cos(dec) * std::sin(ra - ra0) / cosC;
        const double eta =
                (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(ra - ra0)) / cosC;
        const double x = (field.width + 1) / 2.0 - xi / radiansPerPixel;
        const double y = (field.height + 1) / 2.0 + eta / radiansPerPixel;
        if (x < 1 || x > field.width || y < 1 || y > field.height)
            continue;
        xs.push_back(x);
        ys.push_back(y);
        mags.push_back(star.magnitude);
    }
    char *names[] = {const_cast<char *>("X"), const_cast<char *>("Y"), const_cast<char *>("MAG")};
    char *formats[] = {const_cast<char *>("1D"), const_cast<char *>("1D"), const_cast<char *>("1E")};
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_tbl(file, BINARY_TBL, 0, 3, names, formats, nullptr, "SOURCES", &status);
    const auto rows = static_cast<LONGLONG>(xs.size());
    fits_write_col(file, TDOUBLE, 1, 1, 1, rows, xs.data(), &status);
    fits_write_col(file, TDOUBLE, 2, 1, 1, rows, ys.data(), &status);
    fits_write_col(file, TFLOAT, 3, 1, 1, rows, mags.data(), &status);
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0) << "writing the x/y list";
    return static_cast<long>(rows);
}

// A number as a command-line argument, to ten digits.
std::string argumentText(double value)
{
    std::ostringstream text;
    text.precision(10);
    text << value;
    return text.str();
}

// Runs solve-field on the x/y list; the solved centre (RA hours, Dec degrees), if it solved.
std::optional<std::pair<double, double>> solveXyList(const ScratchDir &scratch, const std::string &xyList,
                                                     const FieldOfView &field, const std::string &configFile)
{
    const std::string solver = skytest::findOnPath("solve-field");
    std::vector<std::string> argv{solver,
                                  "--no-plots",
                                  "--overwrite",
                                  "--dir",
                                  scratch.path(),
                                  "--temp-dir",
                                  scratch.path(),
                                  "--width",
                                  std::to_string(field.width),
                                  "--height",
                                  std::to_string(field.height),
                                  "--x-column",
                                  "X",
                                  "--y-column",
                                  "Y",
                                  "--sort-column",
                                  "MAG",
                                  "--sort-ascending",
                                  "--scale-units",
                                  "arcsecperpix",
                                  "--scale-low",
                                  argumentText(field.arcsecPerPixel * 0.9),
                                  "--scale-high",
                                  argumentText(field.arcsecPerPixel * 1.1),
                                  "--crpix-center",
                                  "--cpulimit",
                                  "120",
                                  "--new-fits",
                                  "none",
                                  "--index-xyls",
                                  "none",
                                  "--rdls",
                                  "none",
                                  "--corr",
                                  "none"};
    if (!configFile.empty()) {
        argv.push_back("--config");
        argv.push_back(configFile);
    }
    argv.push_back(xyList);
    const std::string log = scratch.path() + "/solve.log";
    const int status = skytest::runProgram(argv, log);
    EXPECT_EQ(status, 0) << solveLogText(log);
    const std::string wcs = xyList.substr(0, xyList.rfind('.')) + ".wcs";
    if (!std::filesystem::exists(wcs)) {
        ADD_FAILURE() << "no solution: " << solveLogText(log);
        return std::nullopt;
    }
    fitsfile *file = nullptr;
    int fitsStatus = 0;
    double ra = NAN, dec = NAN;
    fits_open_diskfile(&file, wcs.c_str(), READONLY, &fitsStatus);
    fits_read_key(file, TDOUBLE, "CRVAL1", &ra, nullptr, &fitsStatus);
    fits_read_key(file, TDOUBLE, "CRVAL2", &dec, nullptr, &fitsStatus);
    int ignored = 0;
    fits_close_file(file, &ignored);
    EXPECT_EQ(fitsStatus, 0) << "reading " << wcs;
    if (fitsStatus != 0)
        return std::nullopt;
    return std::make_pair(ra / 15.0, dec);
}

// Projects the stars onto the field, solves the x/y list, and expects the solution within
// `limitArcsec` of the field's centre.
void expectFieldSolves(const ScratchDir &scratch, const std::vector<SkyHit> &stars, const FieldOfView &field,
                       const std::string &configFile, long minimumStars, double limitArcsec)
{
    const std::string xyList = scratch.path() + "/field.xyls";
    const long onField = writeXyList(xyList, stars, field);
    ASSERT_GE(onField, minimumStars) << "too few stars on the field";
    const auto centre = solveXyList(scratch, xyList, field, configFile);
    ASSERT_TRUE(centre.has_value());
    const double offsetArcsec =
            skytest::separationDeg(centre->first, centre->second, field.raHours, field.decDeg) * 3600.0;
    std::printf("field at (%g h, %g°): %ld stars, solved %.2f\" from the centre\n", field.raHours, field.decDeg,
                onField, offsetArcsec);
    EXPECT_LT(offsetArcsec, limitArcsec);
}

bool astrometryToolsMissing(std::string &why)
{
    for (const char *tool : {"solve-field", "build-astrometry-index"})
        if (skytest::findOnPath(tool).empty()) {
            why = std::string(tool) + " is not installed (Debian package astrometry.net)";
            return true;
        }
    return false;
}

} // namespace

TEST(SkyAstrometry, CatalogueFieldsSolveWithTheTycho2Index)
{
    std::string why;
    if (astrometryToolsMissing(why))
        GTEST_SKIP() << why;
    if (!std::filesystem::exists("/usr/share/astrometry/index-tycho2-12.littleendian.fits"))
        GTEST_SKIP() << "the Tycho-2 index files are not installed (Debian package astrometry-data-tycho2-10-19)";
    if (velnorcat_get_star_data()->hip == 0)
        GTEST_SKIP() << "the star table is empty in this build";
    // 3.9° × 2.9° fields at 8.775"/pixel, catalogue stars only: Orion, the Big Dipper's bowl, the
    // southern Milky Way in Crux, and a thin field at high galactic latitude in Pisces.
    const FieldOfView fields[] = {
            {5.6, -1.5, 8.775, 1600, 1190},
            {11.4, 55.0, 8.775, 1600, 1190},
            {12.45, -60.0, 8.775, 1600, 1190},
            {0.8, 12.0, 8.775, 1600, 1190},
    };
    for (const FieldOfView &field : fields) {
        SCOPED_TRACE(testing::Message() << "field at (" << field.raHours << " h, " << field.decDeg << "°)");
        ScratchDir scratch;
        expectFieldSolves(scratch, skytest::skyCone(field.raHours, field.decDeg, 3.0, 14.0f, 0), field, "", 10, 10.0);
    }
}

TEST(SkyAstrometry, AnIndexOfTheExportedModelSolvesItsOwnFields)
{
    std::string why;
    if (astrometryToolsMissing(why))
        GTEST_SKIP() << why;
    struct ModelCone
    {
        double raHours, decDeg;
        double fieldRaHours, fieldDecDeg; // a 1° field inside the cone, off its centre
    };
    // High galactic latitude (fill stars at about two thirds of the mean density) and in the Milky Way.
    const ModelCone cones[] = {{10.0, 30.0, 10.05, 30.8}, {19.8, 10.0, 19.7, 9.5}};
    for (const ModelCone &cone : cones) {
        SCOPED_TRACE(testing::Message() << "cone at (" << cone.raHours << " h, " << cone.decDeg << "°)");
        ScratchDir scratch;
        // A cone 6° across of the model with fill stars to 14, and indexes of it for 1° fields.
        const std::string table = scratch.path() + "/model.fits";
        ASSERT_EQ(skytest::runProgram({skytest::bundleProgram("velnor-sky-export"), "--ra", argumentText(cone.raHours),
                                       "--dec", argumentText(cone.decDeg), "--radius", "3", "--limit", "14", table},
                                      scratch.path() + "/export.log"),
                  0)
                << solveLogText(scratch.path() + "/export.log");
        std::string indexes;
        for (const char *preset : {"5", "6"}) {
            const std::string index = scratch.path() + "/index-" + preset + ".fits";
            ASSERT_EQ(skytest::runProgram({skytest::findOnPath("build-astrometry-index"), "-i", table, "-o", index,
                                           "-P", preset, "-E", "-M", "-A", "RA", "-D", "DEC", "-S", "MAG", "-I",
                                           std::string("77") + preset, "-t", scratch.path()},
                                          scratch.path() + "/index.log"),
                      0)
                    << solveLogText(scratch.path() + "/index.log");
            indexes += "index " + index + "\n";
        }
        const std::string config = scratch.path() + "/astrometry.cfg";
        std::ofstream(config) << "cpulimit 120\n" << indexes;

        // A 1° × 0.75° field at 2.25"/pixel, projected from the same model.
        const FieldOfView field{cone.fieldRaHours, cone.fieldDecDeg, 2.25, 1600, 1200};
        expectFieldSolves(scratch, skytest::skyCone(field.raHours, field.decDeg, 1.0, 14.0f, VELNORCAT_SKY_FILL), field,
                          config, 20, 2.0);
    }
}

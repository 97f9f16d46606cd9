// The gsc stand-in run as INDI's CCD simulator runs it, its lines read with the simulator's own
// sscanf format and checked against the sky model: every star of the cone and the magnitude
// range and no other, brightest first, "-n" keeping the brightest, the field widths the simulator
// reads, and the cones that trip up a naive search (across RA 0/360, at a pole).
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/drivers/simulation/SkyModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

struct Line
{
    std::string id, plate, origin;
    double ra = 0, dec = 0, magnitude = 0, distanceArcmin = 0;
    int direction = 0;
};

struct Answer
{
    std::vector<std::string> raw;
    int status = -1;
};

Answer runTool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{std::string(VELNOR_TEST_GSC_DIR) + "/gsc"};
    argv.insert(argv.end(), args.begin(), args.end());
    velnortools::ChildProcess child(argv);
    Answer answer;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine())
        answer.raw.push_back(line);
    answer.status = child.finish();
    return answer;
}

// Angular distance in degrees, by unit vectors (not the tool's formula).
double distanceDeg(double ra0, double dec0, double ra, double dec)
{
    const double c0 = std::cos(dec0 * kDegree), c = std::cos(dec * kDegree);
    const double x = c0 * std::cos(ra0 * kDegree) - c * std::cos(ra * kDegree);
    const double y = c0 * std::sin(ra0 * kDegree) - c * std::sin(ra * kDegree);
    const double z = std::sin(dec0 * kDegree) - std::sin(dec * kDegree);
    const double chord = std::sqrt(x * x + y * y + z * z);
    return 2 * std::asin(std::min(1.0, chord / 2)) / kDegree;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// One line as the simulator reads it: twelve fields by its sscanf format, and the widths that
// format silently cuts (an id over 10 characters would shift every later field).
::testing::AssertionResult parse(const std::string &text, Line &line)
{
    char id[20] = {}, plate[6] = {}, origin[6] = {};
    float ra, dec, pose, mag, mage, dist;
    int band, klass, dir;
    const int fields = std::sscanf(text.c_str(), "%10s %f %f %f %f %f %d %d %4s %2s %f %d", id, &ra, &dec, &pose, &mag,
                                   &mage, &band, &klass, plate, origin, &dist, &dir);
    if (fields != 12)
        return ::testing::AssertionFailure() << fields << " fields in \"" << text << "\"";
    const std::vector<std::string> tokens = words(text);
    if (tokens.size() != 12)
        return ::testing::AssertionFailure() << tokens.size() << " words in \"" << text << "\"";
    if (tokens[0].size() > 10 || tokens[8].size() > 4 || tokens[9].size() > 2 || text.size() > 255)
        return ::testing::AssertionFailure() << "a field too wide for the simulator in \"" << text << "\"";
    // Full precision from the words; the floats above are what the simulator gets.
    line.id = tokens[0];
    line.plate = tokens[8];
    line.origin = tokens[9];
    line.ra = std::stod(tokens[1]);
    line.dec = std::stod(tokens[2]);
    line.magnitude = std::stod(tokens[4]);
    line.distanceArcmin = std::stod(tokens[10]);
    line.direction = std::stoi(tokens[11]);
    if (line.ra < 0 || line.ra >= 360 || std::fabs(line.dec) > 90 || line.direction < 0 || line.direction >= 360)
        return ::testing::AssertionFailure() << "out of range in \"" << text << "\"";
    return ::testing::AssertionSuccess();
}

// A cone as the simulator asks for it, and the numbers of its arguments.
struct Cone
{
    const char *what;
    const char *args;
    int atLeast; // stars the cone must hold (the sky model's density says more)
    double ra = 0, dec = 0, radiusArcmin = 0, faintest = 0;
    int maxStars = -1; // -1: no "-n"

    std::vector<std::string> argv() const { return words(args); }
    void read()
    {
        const std::vector<std::string> a = argv();
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == "-c") {
                ra = std::stod(a[i + 1]);
                dec = std::stod(a[i + 2]);
            } else if (a[i] == "-r") {
                radiusArcmin = std::stod(a[i + 1]);
            } else if (a[i] == "-m") {
                faintest = std::stod(a[i + 2]);
            } else if (a[i] == "-n") {
                maxStars = std::stoi(a[i + 1]);
            }
        }
    }
};

TEST(GscTool, ConesListExactlyTheSkyModelsStarsBrightestFirst)
{
    const velnor::sim::CatalogueStarField sky;
    std::vector<Cone> cones{
            // Vega (magnitude 0.0) at the centre: first line, distance 0.
            {"around Vega", "-c 279.234735 +38.783689 -r 30.0 -m 0 17.00 -n 3000", 20},
            {"tight magnitude limit", "-c 83.822083 -5.391111 -r 60.0 -m 0 11.00 -n 3000", 3},
            {"-n cuts to the brightest", "-c 10.000000 +41.000000 -r 40.0 -m 0 14.00 -n 7", 7},
            {"across RA 0/360", "-c 359.900000 +10.000000 -r 20.0 -m 0 17.00 -n 3000", 5},
            // The simulator's own call with the telescope simulator parked at the pole.
            {"near the north pole", "-c 2.367972 +89.853363 -r 16.3 -m 0 17.00 -n 3000", 5},
            {"near the south pole", "-c 200.000000 -89.950000 -r 12.0 -m 0 17.00", 3},
    };
    for (Cone &cone : cones)
        cone.read();
    for (const Cone &cone : cones) {
        SCOPED_TRACE(cone.what);
        const Answer answer = runTool(cone.argv());
        EXPECT_EQ(answer.status, 0);

        // What the sky model has in the cone, brightest first.
        const double radius = cone.radiusArcmin / 60.0;
        std::vector<velnor::sim::Star> expected;
        for (const auto &star : sky.starsAround(cone.ra, cone.dec, radius, cone.faintest))
            if (star.magnitude <= cone.faintest && distanceDeg(cone.ra, cone.dec, star.raDeg, star.decDeg) <= radius)
                expected.push_back(star);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto &a, const auto &b) { return a.magnitude < b.magnitude; });
        const size_t all = expected.size();
        if (cone.maxStars >= 0 && expected.size() > size_t(cone.maxStars))
            expected.resize(size_t(cone.maxStars));
        ASSERT_GE(int(expected.size()), cone.atLeast);
        if (cone.maxStars >= 0 && cone.maxStars < 100) {
            EXPECT_GT(all, size_t(cone.maxStars)) << "the cone is too small to show the cut";
        }

        ASSERT_EQ(answer.raw.size(), expected.size());
        std::vector<Line> lines(answer.raw.size());
        std::vector<std::string> ids;
        for (size_t i = 0; i < answer.raw.size(); ++i) {
            ASSERT_TRUE(parse(answer.raw[i], lines[i]));
            ids.push_back(lines[i].id);
        }
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids repeat";

        for (size_t i = 0; i < lines.size(); ++i) {
            const Line &line = lines[i];
            SCOPED_TRACE(answer.raw[i]);
            const double d = distanceDeg(cone.ra, cone.dec, line.ra, line.dec);
            EXPECT_LE(d, radius + 1e-6);
            EXPECT_NEAR(line.distanceArcmin, d * 60, 0.002);
            EXPECT_LE(line.magnitude, cone.faintest);
            if (i > 0) {
                EXPECT_GE(line.magnitude, lines[i - 1].magnitude) << "not brightest first";
            }
            // The same star as the sky model's (magnitudes can tie: match by position).
            const bool found = std::any_of(expected.begin(), expected.end(), [&](const velnor::sim::Star &s) {
                return distanceDeg(s.raDeg, s.decDeg, line.ra, line.dec) < 1e-5 &&
                       std::fabs(s.magnitude - line.magnitude) < 0.006;
            });
            EXPECT_TRUE(found) << "not among the cone's brightest stars of the sky model";
        }
        if (cone.ra == 359.9) {
            const bool east = std::any_of(lines.begin(), lines.end(), [](const Line &l) { return l.ra < 1; });
            const bool west = std::any_of(lines.begin(), lines.end(), [](const Line &l) { return l.ra > 359; });
            EXPECT_TRUE(east && west) << "stars on one side of RA 0 only";
        }
        if (cone.ra == 279.234735 && !lines.empty()) {
            EXPECT_LT(lines[0].magnitude, 0.5);
            EXPECT_LT(lines[0].distanceArcmin, 0.1);
        }
    }
}

// The position angle runs north through east: a star due north of the centre is at 0, due east
// at 90. Found by asking for cones centred beside a star the tool itself listed.
TEST(GscTool, DirectionIsThePositionAngleNorthThroughEast)
{
    const Answer around = runTool({"-c", "279.234735", "+38.783689", "-r", "1.0", "-m", "0", "2.00"});
    ASSERT_EQ(around.status, 0);
    ASSERT_EQ(around.raw.size(), 1u);
    Line vega;
    ASSERT_TRUE(parse(around.raw[0], vega));
    struct Case
    {
        double dRaArcmin, dDecArcmin; // centre minus star
        int direction;
    };
    for (const Case c : std::vector<Case>{{0, -10, 0}, {-10, 0, 90}, {0, 10, 180}, {10, 0, 270}}) {
        char ra[32], dec[32];
        std::snprintf(ra, sizeof ra, "%8.6f", vega.ra + c.dRaArcmin / 60 / std::cos(vega.dec * kDegree));
        std::snprintf(dec, sizeof dec, "%+8.6f", vega.dec + c.dDecArcmin / 60);
        const Answer answer = runTool({"-c", ra, dec, "-r", "12.0", "-m", "0", "2.00"});
        ASSERT_EQ(answer.raw.size(), 1u);
        Line line;
        ASSERT_TRUE(parse(answer.raw[0], line));
        EXPECT_NEAR(line.direction, c.direction, 1) << ra << " " << dec;
        EXPECT_NEAR(line.distanceArcmin, 10, 0.05);
    }
}

// What the simulator sends when it lacks a focal length, and what no caller should send.
TEST(GscTool, UnusableConesAndArguments)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
    };
    for (const Case &c : std::vector<Case>{
                 {{"-c", "359.654422", "-0.147639", "-r", "nan", "-m", "0", "17.00", "-n", "3000"}, 0},
                 {{"-c", "10", "+95", "-r", "10"}, 0},
                 {{"-c", "10", "+10", "-r", "-5"}, 0},
                 {{"-c", "10", "+10", "-r", "10", "-n", "0"}, 0},
                 {{"-c", "10", "+10", "-r", "10", "-m", "0", "-5"}, 0},
                 {{}, 2},
                 {{"-c", "10"}, 2},
                 {{"-c", "ten", "+10", "-r", "10"}, 2},
                 {{"-c", "10", "+10", "-r", "10", "-x"}, 2},
         }) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Answer answer = runTool(c.args);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.raw.empty());
    }
}

} // namespace

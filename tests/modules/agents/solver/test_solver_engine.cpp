// The solve engine against the real solve-field, wcsinfo and astap_cli, with the test index of the
// simulators' sky (built by the fixture build-test-index.sh) and frames drawn from the same sky.
// No bus, no sockets.
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "modules/agents/analysis/StarField.h"
#include "modules/agents/solver/IndexFiles.h"
#include "modules/agents/solver/SolverEngine.h"
#include "modules/agents/solver/WcsReader.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "tests/modules/agents/solver/SolverTestSky.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace velnor::solver;
using namespace velnor::solver::test;
using namespace std::chrono_literals;

namespace {

constexpr double kScaleDeg = 3.87 / 3600.0; // the guide camera simulator's 1280 x 960 field
constexpr double kArcsec = 1.0 / 3600.0;

struct Pointing
{
    const char *cone;
    double raDeg, decDeg;
};
// Inside the two exported cones (RA 6 h, Dec +20 and RA 2 h, Dec +80; radius 3°).
constexpr Pointing kEquator{"equator", 90.4, 20.3};
constexpr Pointing kPole{"pole", 31.0, 80.6};

QString indexFolder()
{
    return QStringLiteral(VELNOR_BUILD_DIR "/test-data/solver-index/current");
}

std::vector<SkyStar> coneStars(const char *cone)
{
    static std::map<std::string, std::vector<SkyStar>> cache;
    auto &stars = cache[cone];
    if (stars.empty())
        stars = readCone((indexFolder() + QStringLiteral("/cone-%1.fits").arg(QLatin1String(cone))).toStdString());
    return stars;
}

QStringList fixtureIndexFiles()
{
    QStringList files;
    for (const IndexFile &f : findIndexFiles({indexFolder()}))
        files << f.path;
    return files;
}

QByteArray asBytes(const velnor::sim::Encoded &encoded)
{
    return QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size()));
}

QByteArray gzipBytes(const QByteArray &plain)
{
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(plain.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// The frame as FITS. The views of SolverTestSky.h count y along the rows as written, which is the
// FITS order (first row at the bottom), so the simulator's ROWORDER = 'TOP-DOWN' card is blanked
// unless `topDown` keeps it.
QByteArray fitsOf(const velnor::sim::Frame &frame, bool topDown = false)
{
    velnor::sim::FrameHeader header;
    header.instrument = "Solver test";
    QByteArray bytes = asBytes(velnor::sim::encodeFits(frame, header));
    if (!topDown)
        for (qsizetype card = 0; card + 80 <= bytes.size() && !bytes.mid(card, 8).startsWith("END "); card += 80)
            if (bytes.mid(card, 8) == "ROWORDER")
                bytes.replace(card, 80, QByteArray(80, ' '));
    return bytes;
}

// Hints close to the truth: centre 0.3° off within a 2° radius, scale within 10 %.
SolveHints nearHints(const Pointing &p)
{
    SolveHints hints;
    hints.raHours = (p.raDeg + 0.3) / 15.0;
    hints.decDeg = p.decDeg - 0.2;
    hints.radiusDeg = 2;
    hints.scaleDegPerPixel = kScaleDeg * 1.04;
    hints.cpuLimitSeconds = 30;
    return hints;
}

// Runs one request to its end; `waitLimit` only guards against a hang.
SolveResult solveNow(SolverEngine &engine, SolveRequest request, std::chrono::seconds waitLimit = 120s)
{
    auto promise = std::make_shared<std::promise<SolveResult>>();
    auto future = promise->get_future();
    engine.solve(std::move(request), [promise](const SolveResult &r) { promise->set_value(r); });
    if (future.wait_for(waitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        engine.abort();
        return future.get();
    }
    return future.get();
}

// Angular distance in arcseconds.
double separationArcsec(double ra1Deg, double dec1Deg, double ra2Deg, double dec2Deg)
{
    const double d = std::numbers::pi / 180.0;
    const double c = std::sin(dec1Deg * d) * std::sin(dec2Deg * d) +
                     std::cos(dec1Deg * d) * std::cos(dec2Deg * d) * std::cos((ra1Deg - ra2Deg) * d);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d * 3600.0;
}

// wcsinfo's "key value" lines for a WCS file's bytes.
std::map<std::string, std::string> wcsinfoOf(const QByteArray &wcs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("solution.wcs"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wcs) != wcs.size())
        return {};
    file.close();
    QProcess process;
    process.start(QStringLiteral("wcsinfo"), {path});
    process.waitForFinished(30000);
    std::map<std::string, std::string> values;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            values[line.left(space).toStdString()] = line.mid(space + 1).trimmed().toStdString();
    }
    return values;
}

// The processes whose parent is this process (by /proc), and the living ones of a given process
// group: a grandchild killed with its group is a zombie until its new parent (the system's init)
// reaps it, which is not ours to do.
std::set<int> processesWhere(int parent, int group)
{
    std::set<int> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 3)
            continue;
        const bool zombie = fields[0] == "Z";
        if ((parent > 0 && fields[1].toInt() == parent) || (group > 0 && fields[2].toInt() == group && !zombie))
            found.insert(pid);
    }
    return found;
}

std::set<int> ourChildren()
{
    return processesWhere(getpid(), 0);
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

class SolverEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        indexFiles = fixtureIndexFiles();
        ASSERT_EQ(indexFiles.size(), 6) << "the fixture's index is missing: " << indexFolder().toStdString();
    }
    EngineSettings settings()
    {
        EngineSettings s;
        s.temporaryBase = temp.path();
        s.onStart = [this](const QStringList &arguments) {
            std::lock_guard lock(startedMutex);
            started.push_back(arguments);
        };
        return s;
    }
    size_t startCount()
    {
        std::lock_guard lock(startedMutex);
        return started.size();
    }
    bool tempIsEmpty() const
    {
        return QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty();
    }
    SolveRequest requestFor(const QByteArray &bytes, const QString &format, const SolveHints &hints)
    {
        SolveRequest request;
        request.bytes = bytes;
        request.format = format;
        request.hints = hints;
        request.indexFiles = indexFiles;
        return request;
    }

    QTemporaryDir temp;
    QStringList indexFiles;
    std::mutex startedMutex;
    std::vector<QStringList> started;
};

TEST_F(SolverEngineTest, IndexDiscoveryReadsHeadersOfFitsFilesInExistingFoldersOnly)
{
    QTemporaryDir other;
    QFile notIndex(other.filePath(QStringLiteral("notes.fits")));
    ASSERT_TRUE(notIndex.open(QIODevice::WriteOnly));
    notIndex.write("SIMPLE  =                    T");
    notIndex.close();
    const QStringList folders{indexFolder(),
                              other.path(),
                              QStringLiteral("/nonexistent/folder"),
                              other.filePath(QStringLiteral("notes.fits")),
                              QStringLiteral("relative/folder"),
                              indexFolder()};
    const auto sets = groupIndexSets(findIndexFiles(folders));
    std::map<QString, IndexSet> byName;
    for (const auto &s : sets)
        byName[s.name] = s;
    ASSERT_EQ(byName.size(), 6u); // the cone tables and notes.fits are not indexes; no file twice
    // Quad scales of astrometry.net's scale numbers: 5 is 11'-16', 7 is 22'-30'.
    const auto &s5 = byName.at(QStringLiteral("simsky-equator-05"));
    EXPECT_EQ(s5.indexId, 7705);
    EXPECT_NEAR(s5.quadLowArcmin, 11.0, 0.5);
    EXPECT_NEAR(s5.quadHighArcmin, 16.0, 0.5);
    EXPECT_EQ(s5.files.size(), 1);
    const auto &s7 = byName.at(QStringLiteral("simsky-pole-07"));
    EXPECT_EQ(s7.indexId, 7807);
    EXPECT_NEAR(s7.quadLowArcmin, 22.0, 0.5);
    EXPECT_NEAR(s7.quadHighArcmin, 30.0, 0.5);

    EXPECT_FALSE(isExistingFolder(QStringLiteral("/nonexistent/folder")));
    EXPECT_FALSE(isExistingFolder(other.filePath(QStringLiteral("notes.fits"))));
    EXPECT_FALSE(isExistingFolder(QStringLiteral("relative")));
    EXPECT_TRUE(isExistingFolder(other.path()));

    // Debian's Tycho-2 files, where installed: one set per file, named by scale.
    if (QFile::exists(QStringLiteral("/usr/share/astrometry/index-tycho2-10.littleendian.fits"))) {
        const auto tycho = groupIndexSets(findIndexFiles({QStringLiteral("/usr/share/astrometry")}));
        auto it = std::find_if(tycho.begin(), tycho.end(),
                               [](const IndexSet &s) { return s.name == QLatin1String("tycho2-10"); });
        ASSERT_NE(it, tycho.end());
        EXPECT_EQ(it->indexId, 4110);
        EXPECT_NEAR(it->quadLowArcmin, 60.0, 0.5);
        EXPECT_NEAR(it->quadHighArcmin, 85.0, 0.5);
    }
}

// Frames of known centre, orientation, scale and parity, near the equator and near the pole: every
// value of the solution against the truth, and equal to what wcsinfo reads from the same `.wcs`.
TEST_F(SolverEngineTest, SolutionMatchesTheTruthAndWcsinfo)
{
    struct Case
    {
        Pointing pointing;
        double angleDeg;
        bool mirrored;
    };
    const Case cases[] = {
            {kEquator, 0, false}, {kEquator, 30, false}, {kEquator, 135, false}, {kEquator, -90, false},
            {kEquator, 30, true}, {kPole, 0, false},     {kPole, 135, true},
    };
    SolverEngine engine(settings());
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pointing.cone << " angle " << c.angleDeg << " mirrored " << c.mirrored);
        const SkyView view = viewAt(c.pointing.raDeg, c.pointing.decDeg, kScaleDeg, c.angleDeg, c.mirrored);
        const auto frame = drawSky(coneStars(c.pointing.cone), view);
        const SolveResult r =
                solveNow(engine, requestFor(fitsOf(frame), QStringLiteral(".fits"), nearHints(c.pointing)));
        ASSERT_EQ(r.outcome, SolveOutcome::Solved) << r.message.toStdString() << "\n" << r.output.toStdString();

        WcsSolution truth;
        truth.cd11 = view.cd11;
        truth.cd12 = view.cd12;
        truth.cd21 = view.cd21;
        truth.cd22 = view.cd22;
        EXPECT_LT(separationArcsec(r.raHours * 15, r.decDeg, view.raDeg, view.decDeg), 2.0);
        double angleError = std::remainder(r.angleDeg - truth.orientationDeg(), 360.0);
        EXPECT_LT(std::abs(angleError), 0.05) << r.angleDeg << " vs " << truth.orientationDeg();
        EXPECT_NEAR(r.scaleDegPerPixel / kScaleDeg, 1.0, 0.001);
        EXPECT_EQ(r.parity, truth.parity());
        EXPECT_EQ(r.parity, c.mirrored ? -1 : 1);
        // astrometry.net's own words for the parity we publish.
        EXPECT_TRUE(r.output.contains(r.parity > 0 ? QStringLiteral("Field parity: pos")
                                                   : QStringLiteral("Field parity: neg")))
                << r.output.toStdString();
        EXPECT_TRUE(indexFiles.contains(r.indexFile)) << r.indexFile.toStdString();
        EXPECT_EQ(r.indexId / 100, c.pointing.cone == std::string("equator") ? 77 : 78);

        const auto info = wcsinfoOf(r.wcsFile);
        ASSERT_TRUE(info.count("ra_center") && info.count("orientation") && info.count("pixscale") &&
                    info.count("parity"));
        EXPECT_NEAR(std::stod(info.at("ra_center")), r.raHours * 15, 1e-6);
        EXPECT_NEAR(std::stod(info.at("dec_center")), r.decDeg, 1e-6);
        EXPECT_NEAR(std::stod(info.at("orientation")), r.angleDeg, 1e-4);
        EXPECT_NEAR(std::stod(info.at("pixscale")), r.scaleDegPerPixel * 3600, 1e-6);
        // wcsinfo prints the sign of det CD as "parity": -1 for what solve-field calls "pos".
        EXPECT_EQ(-std::stoi(info.at("parity")), r.parity) << info.at("parity");
    }
    EXPECT_TRUE(tempIsEmpty());
}

// One frame in every format a camera delivers: the same centre.
TEST_F(SolverEngineTest, EveryFormatSolvesToTheSameCentre)
{
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 30, false);
    const auto frame = drawSky(coneStars(kEquator.cone), view);
    velnor::sim::FrameHeader header;
    velnor::sim::Stretch stretch;
    stretch.black = 1000.0 / 257;
    stretch.white = 4000.0 / 257;
    const QByteArray fits = fitsOf(frame);
    const velnor::sim::ToneMap tone(stretch);
    std::vector<uint8_t> rgb;
    for (uint16_t p : frame.pixels) {
        const uint8_t v = tone(p);
        rgb.insert(rgb.end(), {uint8_t(v / 2), v, uint8_t(255 - (255 - v) / 2)});
    }
    // The same rows in every format; all but the plain FITS store their top row first, so they show
    // the view's rows reversed: the other parity, and the up direction mirrored.
    struct Input
    {
        QString format;
        QByteArray bytes;
        bool topDown;
    };
    const Input inputs[] = {
            {QStringLiteral(".fits"), fits, false},
            {QStringLiteral(".fits.gz"), gzipBytes(fits), false},
            {QStringLiteral(".fits"), fitsOf(frame, true), true},
            {QStringLiteral(".xisf"), asBytes(velnor::sim::encodeXisf(frame, header)), true},
            {QStringLiteral(".raw"), asBytes(velnor::sim::encodeRaw(frame, header)), true},
            {QStringLiteral(".jpg"), asBytes(velnor::sim::encodeJpeg(frame, header, stretch, 95)), true},
            {QStringLiteral(".tif"), asBytes(velnor::sim::encodeTiff(frame, header)), true},
            // Colour (8-bit RGB, red and blue differing from green): solved from its luminance.
            {QStringLiteral(".raw"), asBytes(velnor::sim::encodeRawRgb(frame.width, frame.height, rgb, header)), true},
    };
    WcsSolution truth;
    truth.cd11 = view.cd11;
    truth.cd12 = view.cd12;
    truth.cd21 = view.cd21;
    truth.cd22 = view.cd22;
    SolverEngine engine(settings());
    for (const Input &input : inputs) {
        SCOPED_TRACE(input.format.toStdString() + (input.topDown ? " top-down" : ""));
        ASSERT_FALSE(input.bytes.isEmpty());
        const SolveResult r = solveNow(engine, requestFor(input.bytes, input.format, nearHints(kEquator)));
        ASSERT_EQ(r.outcome, SolveOutcome::Solved) << r.message.toStdString() << "\n" << r.output.toStdString();
        EXPECT_LT(separationArcsec(r.raHours * 15, r.decDeg, view.raDeg, view.decDeg), 2.0);
        const WcsSolution seen = input.topDown ? truth.withRowsReversed(view.height) : truth;
        EXPECT_EQ(r.parity, input.topDown ? -1 : 1);
        EXPECT_EQ(r.parity, seen.parity());
        EXPECT_LT(std::abs(std::remainder(r.angleDeg - seen.orientationDeg(), 360.0)), 0.05) << r.angleDeg;
    }
    EXPECT_TRUE(tempIsEmpty());
}

// Bytes that are no image and hints out of range: a reason, and no solver started.
TEST_F(SolverEngineTest, BadInputAndBadHintsFailBeforeAnySolverStarts)
{
    QByteArray random(200000, '\0');
    uint32_t x = 12345;
    for (auto &c : random) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    QByteArray hugeHeader;
    for (const char *card :
         {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
          "NAXIS1  =               100000", "NAXIS2  =               100000", "END"})
        hugeHeader += QByteArray(card).leftJustified(80, ' ');
    hugeHeader = hugeHeader.leftJustified(2880, ' ');
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 0, false);
    const QByteArray gz = gzipBytes(fitsOf(drawSky(coneStars(kEquator.cone), view)));
    const QByteArray truncatedGz = gz.left(gz.size() / 2);

    struct Case
    {
        const char *name;
        QByteArray bytes;
        QString format;
        SolveHints hints;
        const char *messageStart;
    };
    const SolveHints good = nearHints(kEquator);
    auto with = [&good](auto change) {
        SolveHints h = good;
        change(h);
        return h;
    };
    const QByteArray fits = fitsOf(drawSky(coneStars(kEquator.cone), view));
    const Case cases[] = {
            {"random bytes", random, QStringLiteral(".fits"), good, "Not an image: "},
            {"random bytes as jpeg", random, QStringLiteral(".jpg"), good, "Not an image: "},
            {"empty", QByteArray(), QStringLiteral(".fits"), good, "Not an image: "},
            {"100000 x 100000 header", hugeHeader, QStringLiteral(".fits"), good, "Not an image: "},
            {"truncated gzip", truncatedGz, QStringLiteral(".fits.gz"), good, "Not an image: "},
            {"NaN RA", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.raHours = NAN; }), "Bad hint: RA"},
            {"radius -1", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.radiusDeg = -1; }),
             "Bad hint: RADIUS"},
            {"parity 2", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.parity = 2; }), "Bad hint: PARITY"},
            {"infinite scale", fits, QStringLiteral(".fits"),
             with([](SolveHints &h) { h.scaleDegPerPixel = INFINITY; }), "Bad hint: SCALE"},
            {"NaN parity", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.parity = NAN; }),
             "Bad hint: PARITY"},
            {"downsample 1.5", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.downsample = 1.5; }),
             "Bad hint: DOWNSAMPLE"},
            {"negative CPU limit", fits, QStringLiteral(".fits"), with([](SolveHints &h) { h.cpuLimitSeconds = -5; }),
             "Bad hint: CPULIMIT"},
    };
    SolverEngine engine(settings());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SolveResult r = solveNow(engine, requestFor(c.bytes, c.format, c.hints));
        EXPECT_EQ(r.outcome, SolveOutcome::Failed);
        EXPECT_TRUE(r.message.startsWith(QLatin1String(c.messageStart))) << r.message.toStdString();
        EXPECT_GT(r.message.size(), qsizetype(strlen(c.messageStart))) << "no reason given";
        EXPECT_FALSE(r.processStarted);
    }
    EXPECT_EQ(startCount(), 0u);
    EXPECT_TRUE(ourChildren().empty());
    EXPECT_TRUE(tempIsEmpty());
}

// The hints as solve-field arguments, read back from what the engine started.
TEST_F(SolverEngineTest, HintsBecomeTheSolversArguments)
{
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 0, false);
    const QByteArray fits = fitsOf(drawSky(coneStars(kEquator.cone), view));
    SolveHints hints = nearHints(kEquator);
    hints.parity = 1;
    hints.depth = 40;
    hints.downsample = 2;
    SolverEngine engine(settings());
    const SolveResult r = solveNow(engine, requestFor(fits, QStringLiteral(".fits"), hints));
    ASSERT_EQ(r.outcome, SolveOutcome::Solved) << r.message.toStdString();
    ASSERT_EQ(startCount(), 1u);
    const QStringList a = started.front();
    EXPECT_EQ(a, r.arguments);
    EXPECT_EQ(a.first(), QStringLiteral("solve-field"));
    auto after = [&a](const char *option) {
        const qsizetype i = a.indexOf(QLatin1String(option));
        return i >= 0 && i + 1 < a.size() ? a[i + 1] : QStringLiteral("<missing>");
    };
    for (const char *flag : {"--no-plots", "--overwrite", "--crpix-center"})
        EXPECT_TRUE(a.contains(QLatin1String(flag))) << flag;
    for (const char *none : {"--new-fits", "--rdls", "--corr", "--match", "--index-xyls"})
        EXPECT_EQ(after(none), QStringLiteral("none")) << none;
    EXPECT_EQ(after("--cpulimit"), QStringLiteral("30"));
    EXPECT_NEAR(after("--ra").toDouble(), hints.raHours * 15, 1e-9);
    EXPECT_NEAR(after("--dec").toDouble(), hints.decDeg, 1e-9);
    EXPECT_EQ(after("--radius"), QStringLiteral("2"));
    EXPECT_EQ(after("--scale-units"), QStringLiteral("arcsecperpix"));
    EXPECT_NEAR(after("--scale-low").toDouble(), 0.9 * hints.scaleDegPerPixel * 3600, 1e-9);
    EXPECT_NEAR(after("--scale-high").toDouble(), 1.1 * hints.scaleDegPerPixel * 3600, 1e-9);
    EXPECT_EQ(after("--depth"), QStringLiteral("40"));
    EXPECT_EQ(after("--parity"), QStringLiteral("pos"));
    EXPECT_EQ(after("--downsample"), QStringLiteral("2"));
    // The private folder: temp and output folder, the configuration inside it; the frame last.
    const QString folder = after("--dir");
    EXPECT_EQ(after("--temp-dir"), folder);
    EXPECT_TRUE(folder.startsWith(temp.path() + QStringLiteral("/velnor-solve-")));
    EXPECT_EQ(after("--config"), folder + QStringLiteral("/solver.cfg"));
    EXPECT_EQ(a.last(), folder + QStringLiteral("/frame.fits"));

    // Without hints: a blind solve has no centre, scale, depth, parity or downsample; a frame over
    // 16 MP is halved.
    const QStringList blind = solveFieldArguments(SolveHints{}, QStringLiteral("/f"), QStringLiteral("/f/c"),
                                                  QStringLiteral("/f/x.fits"), 1280, 960);
    for (const char *option : {"--ra", "--dec", "--radius", "--scale-low", "--depth", "--parity", "--downsample"})
        EXPECT_FALSE(blind.contains(QLatin1String(option))) << option;
    EXPECT_EQ(blind[blind.indexOf(QStringLiteral("--cpulimit")) + 1], QStringLiteral("60"));
    const QStringList large = solveFieldArguments(SolveHints{}, QStringLiteral("/f"), QStringLiteral("/f/c"),
                                                  QStringLiteral("/f/x.fits"), 6000, 4000);
    EXPECT_EQ(large[large.indexOf(QStringLiteral("--downsample")) + 1], QStringLiteral("2"));
    EXPECT_EQ(solveFieldConfig({QStringLiteral("/a/index-1.fits"), QStringLiteral("/b/index-2.fits")}),
              QStringLiteral("inparallel\nindex /a/index-1.fits\nindex /b/index-2.fits\n"));
}

// A top-down frame is asked for and answered in its own row order: the parity hint and the parity
// found are turned for solve-field, which reads the first row as the bottom; its `.wcs` file is
// kept as written, for the rows as stored.
TEST_F(SolverEngineTest, TopDownFrameIsSolvedAsItsRowsRun)
{
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 30, false);
    const QByteArray fits = fitsOf(drawSky(coneStars(kEquator.cone), view), true);
    SolveHints hints = nearHints(kEquator);
    hints.parity = -1;
    SolverEngine engine(settings());
    const SolveResult r = solveNow(engine, requestFor(fits, QStringLiteral(".fits"), hints));
    ASSERT_EQ(r.outcome, SolveOutcome::Solved) << r.message.toStdString() << "\n" << r.output.toStdString();
    const qsizetype at = r.arguments.indexOf(QStringLiteral("--parity"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(r.arguments.value(at + 1), QStringLiteral("pos"));
    WcsSolution stored;
    stored.cd11 = view.cd11;
    stored.cd12 = view.cd12;
    stored.cd21 = view.cd21;
    stored.cd22 = view.cd22;
    const WcsSolution seen = stored.withRowsReversed(view.height);
    EXPECT_EQ(r.parity, -1);
    EXPECT_LT(std::abs(std::remainder(r.angleDeg - seen.orientationDeg(), 360.0)), 0.05) << r.angleDeg;
    // Up is the other end of the same column: the stored frame's angle turned by 180°.
    EXPECT_LT(std::abs(std::remainder(r.angleDeg - (stored.orientationDeg() + 180.0), 360.0)), 0.05);
    const auto info = wcsinfoOf(r.wcsFile);
    ASSERT_TRUE(info.count("parity") && info.count("orientation"));
    EXPECT_EQ(std::stoi(info.at("parity")), r.parity); // wcsinfo's sign of det CD, for the stored rows
    EXPECT_NEAR(std::remainder(std::stod(info.at("orientation")) - stored.orientationDeg(), 360.0), 0, 0.05);
    EXPECT_TRUE(tempIsEmpty());
}

// A centre hint 5° off with a 5° radius cannot solve (nothing of the sky there is indexed); a blind
// solve with no hints at all solves the frame.
TEST_F(SolverEngineTest, WrongCentreFailsAndBlindSolveSucceeds)
{
    const SkyView view = viewAt(kPole.raDeg, kPole.decDeg, kScaleDeg, 135, false);
    const QByteArray fits = fitsOf(drawSky(coneStars(kPole.cone), view));
    SolverEngine engine(settings());

    SolveHints wrong = nearHints(kPole);
    wrong.decDeg = kPole.decDeg - 12;
    wrong.radiusDeg = 5;
    wrong.cpuLimitSeconds = 10;
    const SolveResult failed = solveNow(engine, requestFor(fits, QStringLiteral(".fits"), wrong));
    EXPECT_EQ(failed.outcome, SolveOutcome::Failed);
    // One sentence that says what was tried, not solve-field's own "Did not solve" line again.
    static const QRegularExpression tried(
            QStringLiteral("^Did not solve near RA \\d+h\\d\\dm\\d\\ds Dec \\+\\d+°\\d\\d′\\d\\d″ within 5° "
                           "\\(CPU limit 10 s(, \\d+ stars found)?\\)\\.$"));
    EXPECT_TRUE(tried.match(failed.message).hasMatch()) << failed.message.toStdString();
    EXPECT_EQ(failed.message.count(QLatin1String("Did not solve")), 1) << failed.message.toStdString();

    SolveHints blind;
    blind.cpuLimitSeconds = 60;
    const SolveResult solved = solveNow(engine, requestFor(fits, QStringLiteral(".fits"), blind));
    ASSERT_EQ(solved.outcome, SolveOutcome::Solved) << solved.message.toStdString();
    EXPECT_LT(separationArcsec(solved.raHours * 15, solved.decDeg, view.raDeg, view.decDeg), 2.0);
    EXPECT_TRUE(tempIsEmpty());
}

// What a failed solve says it tried, from the hints and what the solver printed.
TEST(SolverEngineMessages, AFailureSaysWhatWasTriedInOneSentence)
{
    SolveHints near;
    near.raHours = 2.5303;
    near.decDeg = 89.2642;
    near.radiusDeg = 15;
    near.cpuLimitSeconds = 180;
    SolveHints south = near;
    south.decDeg = -5.5;
    south.radiusDeg = 2.5;
    const SolveHints blind;
    struct Case
    {
        const char *what;
        SolveHints hints;
        QString output;
        QString message;
    } cases[] = {
            {"near the pole, stars counted", near,
             QStringLiteral("Extracting sources...\nsimplexy: found 42 sources.\nDid not solve (or no WCS file was "
                            "written).\n"),
             QStringLiteral(
                     "Did not solve near RA 2h31m49s Dec +89°15′51″ within 15° (CPU limit 180 s, 42 stars found).")},
            {"south of the equator, nothing printed", south, QString(),
             QStringLiteral("Did not solve near RA 2h31m49s Dec -5°30′00″ within 2.5° (CPU limit 180 s).")},
            {"blind, ASTAP's count", blind,
             QStringLiteral("Start finding stars\n17 stars, 5 quads selected in the image\n"),
             QStringLiteral(
                     "Did not solve blind (CPU limit 60 s, 17 stars found): 17 stars, 5 quads selected in the image.")},
            {"the solver's own error", blind, QStringLiteral("solve-field: cannot read frame.fits\n"),
             QStringLiteral("Did not solve blind (CPU limit 60 s): solve-field: cannot read frame.fits.")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unsolvedMessage(c.hints, c.output), c.message) << c.what;
}

// drawSky's background and noise (1280 × 960 pixels) with `count` stars of FWHM 2.8 px and a peak
// of 8000 above it, at seeded places at least 40 px from each other and 30 px from the edges: stars
// no index holds, as many as asked.
velnor::sim::Frame starsAtRandom(int count, uint32_t seed)
{
    velnor::sim::Frame frame = drawSky({}, viewAt(0, 0, kScaleDeg, 0, false), seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> across(30, frame.width - 30), down(30, frame.height - 30);
    std::vector<std::pair<double, double>> placed;
    while (int(placed.size()) < count) {
        const double x = across(random), y = down(random);
        if (std::any_of(placed.begin(), placed.end(),
                        [&](const auto &p) { return std::hypot(p.first - x, p.second - y) < 40; }))
            continue;
        placed.emplace_back(x, y);
    }
    const double sigma = 2.8 / 2.3548;
    for (const auto &[x, y] : placed)
        for (int j = int(y) - 8; j <= int(y) + 8; ++j)
            for (int i = int(x) - 8; i <= int(x) + 8; ++i) {
                uint16_t &pixel = frame.pixels[size_t(j) * size_t(frame.width) + size_t(i)];
                const double r2 = (i - x) * (i - x) + (j - y) * (j - y);
                pixel = uint16_t(std::min(65535.0, pixel + 8000 * std::exp(-r2 / (2 * sigma * sigma))));
            }
    return frame;
}

// A frame a solver works on until its limit: plenty of stars, in no pattern any index holds.
velnor::sim::Frame unsolvableFrame()
{
    return starsAtRandom(80, 99);
}

// A frame under clouds is given up before any solver starts, saying how many stars it shows: the
// frames' stars are drawn, so their number is known. From 8 stars on the solver runs (and, the
// stars matching no index, says what it tried). A star list of too few stars is given up alike.
TEST_F(SolverEngineTest, FewStarsAreGivenUpBeforeTheSolverStarts)
{
    SolverEngine engine(settings());
    SolveHints hints = nearHints(kEquator);
    // Eight stars matching no index are tried within a second; the limit only sets the wall-clock
    // bound (twice the limit and 15 s), which a limit of 5 s let a loaded machine reach first.
    hints.cpuLimitSeconds = 30;
    struct Case
    {
        int stars;
        QString message; // empty: the solver runs
    } cases[] = {
            {0, QStringLiteral("Did not solve: no stars found in the frame (at least 8 needed).")},
            {1, QStringLiteral("Did not solve: only 1 star found in the frame (at least 8 needed).")},
            {3, QStringLiteral("Did not solve: only 3 stars found in the frame (at least 8 needed).")},
            {7, QStringLiteral("Did not solve: only 7 stars found in the frame (at least 8 needed).")},
            {8, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stars) + " stars");
        const size_t startsBefore = startCount();
        const SolveResult r =
                solveNow(engine, requestFor(fitsOf(starsAtRandom(c.stars, 5)), QStringLiteral(".fits"), hints));
        EXPECT_EQ(r.outcome, SolveOutcome::Failed);
        if (c.message.isEmpty()) {
            EXPECT_TRUE(r.processStarted);
            EXPECT_TRUE(r.message.startsWith(QLatin1String("Did not solve near"))) << r.message.toStdString();
        } else {
            EXPECT_EQ(r.message, c.message);
            EXPECT_FALSE(r.processStarted);
            EXPECT_EQ(startCount(), startsBefore) << "a solver was started";
        }
        EXPECT_EQ(r.message.count(QLatin1String("Did not solve")), 1) << r.message.toStdString();
    }

    SolveRequest list = requestFor(QByteArray(), QString(), hints);
    list.stars = std::vector<ListedStar>{{10, 10, 5}, {200, 40, 4}, {50, 300, 3}, {NAN, 20, 2}, {600, 500, 1}};
    list.starsWidth = 1280;
    list.starsHeight = 960;
    const SolveResult few = solveNow(engine, list);
    EXPECT_EQ(few.outcome, SolveOutcome::Failed);
    EXPECT_EQ(few.message, QStringLiteral("Did not solve: only 4 stars in the star list (at least 8 needed)."));
    EXPECT_FALSE(few.processStarted);
    EXPECT_TRUE(tempIsEmpty());
}

// A FITS frame cut short (a transfer that broke off) is refused as truncated, with the bytes that
// came and the bytes its header asks for, plain or inside a whole gzip stream; no solver starts.
TEST_F(SolverEngineTest, ATruncatedFitsIsToldAsTruncated)
{
    const QByteArray whole = fitsOf(starsAtRandom(40, 3));
    // The header's blocks, then 1280 × 960 samples of 2 bytes (BITPIX 16): what the file needs.
    const qsizetype dataStart = (whole.indexOf("END     ") / 2880 + 1) * 2880;
    const qsizetype needed = dataStart + 1280 * 960 * 2;
    ASSERT_GE(whole.size(), needed);
    ASSERT_LT(whole.size(), needed + 2880);
    const auto truncated = [&](qsizetype came) {
        return QStringLiteral("Not an image: the FITS file is truncated (%1 of its %2 bytes)").arg(came).arg(needed);
    };
    struct Case
    {
        const char *what;
        QByteArray bytes;
        QString format;
        QString message;
    } cases[] = {
            {"half of it", whole.left(needed / 2), QStringLiteral(".fits"), truncated(needed / 2)},
            {"all but its last row", whole.left(needed - 2560), QStringLiteral(".fits"), truncated(needed - 2560)},
            {"its header alone", whole.left(dataStart), QStringLiteral(".fits"), truncated(dataStart)},
            {"half of it, gzip-compressed", gzipBytes(whole.left(needed / 2)), QStringLiteral(".fits.gz"),
             truncated(needed / 2)},
            {"its header cut", whole.left(1000), QStringLiteral(".fits"),
             QStringLiteral("Not an image: the FITS file is truncated (1000 bytes, its header without an END card)")},
    };
    SolverEngine engine(settings());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SolveResult r = solveNow(engine, requestFor(c.bytes, c.format, nearHints(kEquator)));
        EXPECT_EQ(r.outcome, SolveOutcome::Failed);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.processStarted);
    }
    // The whole file, without the padding of its last block, is no truncated one: it reaches the solver.
    SolveHints brief = nearHints(kEquator);
    brief.cpuLimitSeconds = 1;
    const SolveResult unpadded = solveNow(engine, requestFor(whole.left(needed), QStringLiteral(".fits"), brief));
    EXPECT_TRUE(unpadded.processStarted) << unpadded.message.toStdString();
    EXPECT_FALSE(unpadded.message.contains(QLatin1String("truncated"))) << unpadded.message.toStdString();
    EXPECT_TRUE(tempIsEmpty());
}

// All the index files there are: the fixture's and Debian's Tycho-2 files.
QStringList everyIndexFile(const QStringList &fixture)
{
    QStringList files = fixture;
    for (const IndexFile &f : findIndexFiles({QStringLiteral("/usr/share/astrometry")}))
        files << f.path;
    return files;
}

// The solver's process group, once its leader (our child) is running.
int waitForSolverChild()
{
    for (int i = 0; i < 600; ++i) {
        for (int pid : ourChildren()) // not the watchdog's or anything else's: the solver's group leader
            if (processesWhere(0, pid).count(pid))
                return pid;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// An unsolvable frame with a CPU limit of 3 s ends by the wall-clock limit (2 × 3 + 15 s) at the latest;
// an abort during a long solve ends it at once. Either way nothing of the solver is left: no child
// of ours, no process of its group, no folder.
TEST_F(SolverEngineTest, TimeLimitAndAbortLeaveNothingBehind)
{
    const QByteArray noise = fitsOf(unsolvableFrame());
    SolverEngine engine(settings());

    SolveHints limited;
    limited.cpuLimitSeconds = 3;
    auto request = requestFor(noise, QStringLiteral(".fits"), limited);
    request.indexFiles = everyIndexFile(indexFiles);
    const auto began = std::chrono::steady_clock::now();
    // The limit (21 s) and the SIGKILL grace, with room for a loaded machine.
    const SolveResult ended = solveNow(engine, request, 30s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(ended.outcome == SolveOutcome::Failed || ended.outcome == SolveOutcome::TimedOut)
            << ended.message.toStdString();
    EXPECT_TRUE(ended.message.startsWith(QLatin1String("Did not solve")) || ended.message == QLatin1String("Timed out"))
            << ended.message.toStdString();
    EXPECT_TRUE(ended.processStarted);
    RecordProperty("cpu_limited_seconds", std::to_string(seconds));
    EXPECT_TRUE(ourChildren().empty());
    EXPECT_TRUE(tempIsEmpty());
    // Measured after a first solve: the libraries open what they keep open on first use.
    const int descriptors = openDescriptors();

    // Abort mid-solve: a blind solve of the unsolvable frame with a long limit, stopped once the
    // solver runs.
    SolveHints slow;
    slow.cpuLimitSeconds = 600;
    request.hints = slow;
    auto promise = std::make_shared<std::promise<SolveResult>>();
    auto future = promise->get_future();
    engine.solve(request, [promise](const SolveResult &r) { promise->set_value(r); });
    const int leader = waitForSolverChild();
    ASSERT_GT(leader, 0);
    // The abort must reach what the solver started too: once a process of its group besides it runs.
    EXPECT_TRUE(testsupport::waitFor([&] { return processesWhere(0, leader).size() > 1; }, 20s));
    engine.abort();
    // A hang guard well above the abort's bound (SIGTERM, SIGKILL half a second later).
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const SolveResult aborted = future.get();
    EXPECT_EQ(aborted.outcome, SolveOutcome::Aborted);
    EXPECT_EQ(aborted.message, QStringLiteral("Aborted"));
    EXPECT_TRUE(ourChildren().empty());
    EXPECT_TRUE(processesWhere(0, leader).empty()) << "a process of the solver's group is left";
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(leader)));
    EXPECT_TRUE(tempIsEmpty());
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A solver that ignores SIGTERM and has a child of its own: the wall-clock limit (twice the CPU limit + 15 s)
// and an abort still end it, the group by SIGKILL, and nothing of it is left.
TEST_F(SolverEngineTest, StubbornSolverIsKilledWithItsGroup)
{
    EngineSettings s = settings();
    s.solveFieldProgram = QStringLiteral(VELNOR_SOURCE_DIR "/tests/modules/agents/solver/stubborn-solver.sh");
    SolverEngine engine(s);
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 0, false);
    SolveHints hints = nearHints(kEquator);
    hints.cpuLimitSeconds = 1;
    const auto request = requestFor(fitsOf(drawSky(coneStars(kEquator.cone), view)), QStringLiteral(".fits"), hints);

    struct Case
    {
        const char *name;
        bool abort;
        SolveOutcome outcome;
        const char *message;
    };
    for (const Case &c : {Case{"time limit", false, SolveOutcome::TimedOut, "Timed out"},
                          Case{"abort", true, SolveOutcome::Aborted, "Aborted"}}) {
        SCOPED_TRACE(c.name);
        auto promise = std::make_shared<std::promise<SolveResult>>();
        auto future = promise->get_future();
        engine.solve(request, [promise](const SolveResult &r) { promise->set_value(r); });
        const int leader = waitForSolverChild();
        ASSERT_GT(leader, 0);
        // Its own child is running in its group before it is stopped.
        for (int i = 0; i < 100 && processesWhere(0, leader).size() < 2; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_GE(processesWhere(0, leader).size(), 2u);
        if (c.abort)
            engine.abort();
        // Hang guards: the limit of 17 s and the SIGKILL grace, with room for a loaded machine.
        ASSERT_EQ(future.wait_for(c.abort ? 5s : 30s), std::future_status::ready);
        const SolveResult r = future.get();
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.message, QLatin1String(c.message));
        EXPECT_TRUE(r.output.contains(QLatin1String("stubborn solver running"))) << r.output.toStdString();
        EXPECT_TRUE(ourChildren().empty());
        EXPECT_TRUE(processesWhere(0, leader).empty()) << "a process of the solver's group is still alive";
        EXPECT_TRUE(tempIsEmpty());
    }
}

// A new request replaces the running one: the old one is stopped and answered Replaced, the new
// one solves. Destroying the engine mid-solve answers Aborted and leaves nothing running.
TEST_F(SolverEngineTest, NewRequestReplacesTheRunningOneAndDestructionStopsIt)
{
    const QByteArray noise = fitsOf(unsolvableFrame());
    SolveHints slow;
    slow.cpuLimitSeconds = 600;
    auto noiseRequest = requestFor(noise, QStringLiteral(".fits"), slow);
    noiseRequest.indexFiles = everyIndexFile(indexFiles);
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 0, false);
    const QByteArray good = fitsOf(drawSky(coneStars(kEquator.cone), view));
    auto engine = std::make_unique<SolverEngine>(settings());
    auto first = std::make_shared<std::promise<SolveResult>>();
    auto firstDone = first->get_future();
    engine->solve(noiseRequest, [first](const SolveResult &r) { first->set_value(r); });
    ASSERT_GT(waitForSolverChild(), 0);
    const SolveResult second = solveNow(*engine, requestFor(good, QStringLiteral(".fits"), nearHints(kEquator)));
    ASSERT_EQ(firstDone.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(firstDone.get().outcome, SolveOutcome::Replaced);
    EXPECT_EQ(second.outcome, SolveOutcome::Solved) << second.message.toStdString();

    // The engine goes while a solve runs.
    auto last = std::make_shared<std::promise<SolveResult>>();
    auto lastDone = last->get_future();
    engine->solve(noiseRequest, [last](const SolveResult &r) { last->set_value(r); });
    ASSERT_GT(waitForSolverChild(), 0);
    ASSERT_EQ(lastDone.wait_for(0s), std::future_status::timeout);
    engine.reset();
    ASSERT_EQ(lastDone.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(lastDone.get().outcome, SolveOutcome::Aborted);
    EXPECT_TRUE(ourChildren().empty());
    EXPECT_TRUE(tempIsEmpty());
}

// The stars the agents' detector finds in a frame, handed to solve-field as an x/y list instead of
// the frame: the same solution as the truth, with the list's size and no downsampling passed on.
TEST_F(SolverEngineTest, StarListSolvesLikeTheFrame)
{
    const SkyView view = viewAt(kPole.raDeg, kPole.decDeg, kScaleDeg, -90, false);
    const QByteArray fits = fitsOf(drawSky(coneStars(kPole.cone), view));
    Image image(fits, QStringLiteral(".fits"), ImageOptions{});
    const auto field = velnor::agents::findStars(image);
    ASSERT_GT(field.stars.size(), 20u) << field.error.toStdString();
    std::vector<ListedStar> stars;
    for (const auto &star : field.stars) // the detector puts the first pixel's centre at (0.5, 0.5)
        stars.push_back(ListedStar{star.x + 0.5, star.y + 0.5, star.peak});
    SolveRequest request = requestFor(QByteArray(), QString(), nearHints(kPole));
    request.hints.downsample = 4;
    request.stars = stars;
    request.starsWidth = view.width;
    request.starsHeight = view.height;
    SolverEngine engine(settings());
    const SolveResult r = solveNow(engine, request);
    ASSERT_EQ(r.outcome, SolveOutcome::Solved) << r.message.toStdString() << "\n" << r.output.toStdString();
    EXPECT_LT(separationArcsec(r.raHours * 15, r.decDeg, view.raDeg, view.decDeg), 2.0);
    WcsSolution truth;
    truth.cd11 = view.cd11;
    truth.cd12 = view.cd12;
    truth.cd21 = view.cd21;
    truth.cd22 = view.cd22;
    EXPECT_LT(std::abs(std::remainder(r.angleDeg - truth.orientationDeg(), 360.0)), 0.05);
    EXPECT_EQ(r.parity, 1);
    const qsizetype w = r.arguments.indexOf(QStringLiteral("--width"));
    ASSERT_GT(w, 0);
    EXPECT_EQ(r.arguments[w + 1], QStringLiteral("1280"));
    EXPECT_EQ(r.arguments[r.arguments.indexOf(QStringLiteral("--height")) + 1], QStringLiteral("960"));
    EXPECT_FALSE(r.arguments.contains(QStringLiteral("--downsample")));
    EXPECT_TRUE(r.arguments.last().endsWith(QLatin1String(".xyls")));

    // An empty list, or one without a frame size, is refused before anything starts.
    request.stars = std::vector<ListedStar>{};
    EXPECT_EQ(solveNow(engine, request).outcome, SolveOutcome::Failed);
    request.stars = stars;
    request.starsWidth = 0;
    const SolveResult noSize = solveNow(engine, request);
    EXPECT_EQ(noSize.outcome, SolveOutcome::Failed);
    EXPECT_FALSE(noSize.processStarted);
    EXPECT_TRUE(tempIsEmpty());
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

// Consecutive solves of small frames with tight hints, solved and failed in turn, leave no
// descriptor, thread, process or folder behind.
TEST_F(SolverEngineTest, RepeatedSolvesLeaveNothingBehind)
{
    SolverEngine engine(settings());
    SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 60, false);
    view.width = 800;
    view.height = 600;
    const QByteArray fits = fitsOf(drawSky(coneStars(kEquator.cone), view));
    SolveHints tight = nearHints(kEquator);
    tight.radiusDeg = 1;
    auto request = requestFor(fits, QStringLiteral(".fits"), tight);
    ASSERT_EQ(solveNow(engine, request).outcome, SolveOutcome::Solved);
    EXPECT_EQ(solveNow(engine, requestFor(fits.left(5000), QStringLiteral(".fits"), tight)).outcome,
              SolveOutcome::Failed);
    const int descriptors = openDescriptors();
    const int threads = threadCount();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const bool garbage = i % 2 == 1;
        auto r = solveNow(engine, garbage ? requestFor(fits.left(5000), QStringLiteral(".fits"), tight) : request);
        EXPECT_EQ(r.outcome, garbage ? SolveOutcome::Failed : SolveOutcome::Solved) << r.message.toStdString();
        EXPECT_TRUE(ourChildren().empty());
        EXPECT_TRUE(tempIsEmpty());
    }
    // The decoders' worker pools may still start a thread (with its descriptor) on demand; a leak
    // of the engine would grow with every solve.
    EXPECT_LE(openDescriptors(), descriptors + 2);
    EXPECT_LE(threadCount(), threads + 2);
}

// With an ASTAP database folder (here an empty one), the real astap_cli runs and its error text
// is the answer's message.
TEST_F(SolverEngineTest, AstapWithoutStarsPassesItsErrorText)
{
    if (QStandardPaths::findExecutable(QStringLiteral("astap_cli")).isEmpty())
        GTEST_SKIP() << "astap_cli is not installed (Debian's astap-cli)";
    QTemporaryDir database;
    const SkyView view = viewAt(kEquator.raDeg, kEquator.decDeg, kScaleDeg, 0, false);
    SolveRequest request =
            requestFor(fitsOf(drawSky(coneStars(kEquator.cone), view)), QStringLiteral(".fits"), nearHints(kEquator));
    request.kind = SolverKind::Astap;
    request.astapDatabase = database.path();
    SolverEngine engine(settings());
    const SolveResult r = solveNow(engine, request);
    EXPECT_EQ(r.outcome, SolveOutcome::Failed);
    EXPECT_TRUE(r.processStarted);
    ASSERT_FALSE(r.arguments.isEmpty());
    EXPECT_EQ(r.arguments.first(), QStringLiteral("astap_cli"));
    EXPECT_EQ(r.arguments[r.arguments.indexOf(QStringLiteral("-d")) + 1], database.path());
    EXPECT_EQ(r.arguments[r.arguments.indexOf(QStringLiteral("-spd")) + 1].toDouble(), kEquator.decDeg - 0.2 + 90);
    // The ERROR line of its result file ("No star database found.").
    EXPECT_TRUE(r.message.contains(QLatin1String("star database"), Qt::CaseInsensitive)) << r.message.toStdString();
    EXPECT_FALSE(r.message.startsWith(QLatin1String("Did not solve"))) << r.message.toStdString();
    EXPECT_TRUE(tempIsEmpty());
}

} // namespace

// The solve engine (velnor_solver_engine) and the catalogue sky of the simulated cameras against peers measured in
// the same run; prints ratios:
//   - FITS frame: the engine solving a simulated 1280 x 960 guide-camera frame (the bytes handed over as a FITS
//     upload: the engine's private folder, the frame written into it, the configuration, solve-field as a child
//     process, the WCS read back) against solve-field run directly on the same FITS file with the same arguments
//     (solveFieldArguments) and the same index files (goal <= 1.1);
//   - star list: a simulated 24 MP frame (6000 x 4000 at 2.48"/px) decoded with the image core, its stars found by
//     StarField and solved by the engine as an x/y list, against solve-field run directly on the frame's FITS file
//     with the same hints (goal <= 0.8);
//   - catalogue sky: a 1280 x 960 guide-camera frame rendered from the catalogue's sky (CatalogueStarField) against
//     the same frame rendered from the synthetic sky (SyntheticStarField) (goal <= 1.5).
// The index files for the two solves are built once with scripts/build-sky-index.sh (a cone around the frames'
// pointing) into bench/cache/solver-index of the build tree and kept there. solve-field and build-astrometry-index
// are looked up at run time; where one is missing, its comparisons print a SKIP line and the rest runs.
//   bench_solver [--repeats N] [--render-repeats N]
#include "bench/libvelnor/BenchSupport.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "image/Parallel.h"
#include "modules/agents/common/StarField.h"
#include "modules/agents/solver/SolveTypes.h"
#include "modules/agents/solver/SolverEngine.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

using namespace bench;
namespace fs = std::filesystem;
namespace sim = velnor::sim;
namespace solver = velnor::solver;
namespace agents = velnor::agents;

namespace {

// The frames' pointing: the Hyades and the horns of the bull, J2000.
constexpr double kSolveRaHours = 5.6, kSolveDecDeg = 21.0;
constexpr double kIndexRadiusDeg = 4.0;
// Index scales for both fields: quads of 16'-85', 19 %-100 % of the guide camera's 1.38 deg field and 6 %-35 % of
// the 24 MP frame's 4.1 deg.
constexpr const char *kIndexScales = "6 7 8 9 10";

// Every run's time, in seconds, for the reader to see the spread behind a median.
void printRuns(const char *what, const std::vector<double> &values)
{
    std::printf("  %-30s", what);
    for (double value : values)
        std::printf(" %.2f", value);
    std::printf(" s\n");
}

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

bool onPath(const char *name)
{
    const char *path = std::getenv("PATH");
    const std::string paths = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = std::min(paths.find(':', start), paths.size());
        if (access((paths.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs a program with its arguments (no shell), its output into `log`, and waits: its exit status, -1 when it did
// not start or was killed.
int runProgram(const std::vector<std::string> &arguments, const fs::path &log,
               const std::vector<std::string> &extraEnv = {}, const fs::path &workingFolder = {})
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    for (const std::string &e : extraEnv)
        envStrings.push_back(e);
    std::vector<char *> envp;
    for (std::string &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lastLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

// The index files of the cone, built on the first run and kept in the build tree; empty when they cannot be built.
QStringList skyIndexFiles()
{
    const fs::path folder = fs::path(VELNOR_BUILD_DIR) / "bench" / "cache" / "solver-index";
    QStringList files;
    const auto collect = [&] {
        files.clear();
        for (const char *scale : {"06", "07", "08", "09", "10"}) {
            const fs::path file = folder / (std::string("simsky-") + scale + ".fits");
            if (!fs::exists(file))
                return false;
            files << QString::fromStdString(file.string());
        }
        return true;
    };
    if (collect())
        return files;
    if (!onPath("build-astrometry-index")) {
        std::printf("SKIP index files: build-astrometry-index is not installed (apt-get install astrometry.net)\n");
        return {};
    }
    fs::create_directories(folder);
    std::printf("Building the sky index (a %g deg cone, scales %s) into %s ...\n", kIndexRadiusDeg, kIndexScales,
                folder.c_str());
    std::fflush(stdout);
    const double start = seconds();
    const int status = runProgram({"bash", std::string(VELNOR_SOURCE_DIR) + "/scripts/build-sky-index.sh", "--ra",
                                   std::to_string(kSolveRaHours), "--dec", std::to_string(kSolveDecDeg), "--radius",
                                   std::to_string(kIndexRadiusDeg), "--scales", kIndexScales, "--jobs", "3", "--output",
                                   folder.string()},
                                  folder / "build.log", {std::string("VELNOR_BUILD=") + VELNOR_BUILD_DIR});
    if (status != 0 || !collect()) {
        std::printf("SKIP index files: build-sky-index.sh failed (%s)\n", lastLine(folder / "build.log").c_str());
        return {};
    }
    printTime("index built in", seconds() - start);
    return files;
}

// A simulated light frame: the guide camera's optics and sensor (1280 x 960, 3.87"/px), or the imaging camera's
// full 24 MP sensor (6000 x 4000, 2.48"/px), at the benchmark's pointing. Hot pixels are left out, as a dark
// frame would take them away.
sim::RenderRequest frameRequest(bool fullFrame, const sim::StarSource &stars)
{
    sim::RenderRequest r;
    if (fullFrame) {
        r.sensor.width = 6000;
        r.sensor.height = 4000;
        r.sensor.pixelSizeUm = 6.0;
        r.sensor.fullWellElectrons = 40000;
        r.sensor.darkCurrentAt25C = 0.4;
        r.apertureCm = 8;
        r.focalLengthCm = 50;
        r.seeingFwhmArcsec = 2.5;
        r.gain = 100;
        r.offset = 50;
    } else {
        r.sensor.width = 1280;
        r.sensor.height = 960;
        r.sensor.pixelSizeUm = 3.75;
        r.sensor.fullWellElectrons = 20000;
        r.sensor.darkCurrentAt25C = 1.0;
        r.apertureCm = 5;
        r.focalLengthCm = 20;
        r.seeingFwhmArcsec = 7.0;
        r.gain = 60;
        r.offset = 20;
    }
    r.sensor.hotPixelFraction = 0;
    r.width = r.sensor.width;
    r.height = r.sensor.height;
    r.exposureSeconds = 2.0;
    r.raDeg = kSolveRaHours * 15.0;
    r.decDeg = kSolveDecDeg;
    r.stars = &stars;
    r.seed = 20261215;
    return r;
}

QByteArray fitsOf(const sim::RenderRequest &r, sim::WorkerPool &pool)
{
    const sim::Frame frame = sim::render(r, pool);
    sim::FrameHeader header;
    header.instrument = "bench";
    header.start = std::chrono::system_clock::now();
    header.exposureSeconds = r.exposureSeconds;
    header.pixelWidthUm = header.pixelHeightUm = r.sensor.pixelSizeUm;
    header.focalLengthMm = r.focalLengthCm * 10;
    header.apertureMm = r.apertureCm * 10;
    const sim::Encoded encoded = sim::encodeFits(frame, header);
    return QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size()));
}

solver::SolveHints hintsFor(const sim::RenderRequest &r)
{
    solver::SolveHints hints;
    hints.raHours = kSolveRaHours;
    hints.decDeg = kSolveDecDeg;
    hints.radiusDeg = 2.0;
    hints.scaleDegPerPixel = r.pixelScaleArcsec() / 3600.0;
    hints.cpuLimitSeconds = 60;
    return hints;
}

// One solve through the engine, waited for.
solver::SolveResult engineSolve(solver::SolverEngine &engine, solver::SolveRequest request)
{
    std::mutex mutex;
    std::condition_variable done;
    std::optional<solver::SolveResult> result;
    engine.solve(std::move(request), [&](const solver::SolveResult &r) {
        std::lock_guard lock(mutex);
        result = r;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return result.has_value(); });
    return *result;
}

// solve-field run directly on a FITS file already written, with the engine's arguments for it and a configuration
// of the same index files, in a fresh folder; its wall time, or NAN (with a line) when it did not solve.
double directSolve(const fs::path &scratch, const QByteArray &fits, const solver::SolveHints &hints,
                   const QStringList &indexFiles, qint64 width, qint64 height, int run)
{
    const fs::path folder = scratch / ("direct-" + std::to_string(run));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path frame = folder / "frame.fits", config = folder / "solve.cfg";
    {
        QFile out(QString::fromStdString(frame.string()));
        if (!out.open(QIODevice::WriteOnly) || out.write(fits) != fits.size())
            return NAN;
        QFile cfg(QString::fromStdString(config.string()));
        if (!cfg.open(QIODevice::WriteOnly) || cfg.write(solver::solveFieldConfig(indexFiles).toUtf8()) < 0)
            return NAN;
    }
    const QStringList arguments = solver::solveFieldArguments(hints, QString::fromStdString(folder.string()),
                                                              QString::fromStdString(config.string()),
                                                              QString::fromStdString(frame.string()), width, height);
    std::vector<std::string> argv{"solve-field"};
    for (const QString &argument : arguments)
        argv.push_back(argument.toStdString());
    const double start = seconds();
    // In its folder, as the engine runs it.
    const int status = runProgram(argv, scratch / "direct.log", {}, folder);
    const double elapsed = seconds() - start;
    const bool solved = status == 0 && fs::exists(folder / "frame.wcs");
    fs::remove_all(folder);
    if (!solved) {
        std::printf("  the direct run did not solve: %s\n", lastLine(scratch / "direct.log").c_str());
        return NAN;
    }
    return elapsed;
}

void printSolution(const solver::SolveResult &r)
{
    std::printf("  solved: RA %.5f h, Dec %.4f deg, angle %.2f deg, %.3f\"/px, parity %+d, index %d\n", r.raHours,
                r.decDeg, r.angleDeg, r.scaleDegPerPixel * 3600, r.parity, r.indexId);
}

// The engine on a FITS upload against solve-field on the same file.
void benchFitsFrame(const fs::path &scratch, const QStringList &indexFiles, int repeats, sim::WorkerPool &pool,
                    const sim::StarSource &sky)
{
    std::printf("FITS frame, 1280 x 960 guide-camera frame of the catalogue sky, %d runs each:\n", repeats);
    const sim::RenderRequest r = frameRequest(false, sky);
    const QByteArray fits = fitsOf(r, pool);
    const solver::SolveHints hints = hintsFor(r);
    solver::EngineSettings settings;
    settings.temporaryBase = QString::fromStdString(scratch.string());
    solver::SolverEngine engine(settings);
    std::vector<double> engineTimes, directTimes;
    // The two take turns going first, so that neither always finds the index files in the page cache.
    for (int run = 0; run < 2 * repeats; ++run) {
        if ((run % 2 == 0) == (run / 2 % 2 == 0)) {
            solver::SolveRequest request;
            request.bytes = fits;
            request.format = QStringLiteral(".fits");
            request.hints = hints;
            request.indexFiles = indexFiles;
            const double start = seconds();
            const solver::SolveResult result = engineSolve(engine, std::move(request));
            const double elapsed = seconds() - start;
            if (result.outcome != solver::SolveOutcome::Solved) {
                std::printf("  the engine did not solve: %s\n", qPrintable(result.message));
                return;
            }
            if (engineTimes.empty())
                printSolution(result);
            engineTimes.push_back(elapsed);
        } else {
            const double direct = directSolve(scratch, fits, hints, indexFiles, r.width, r.height, run);
            if (std::isnan(direct))
                return;
            directTimes.push_back(direct);
        }
    }
    printRuns("engine runs:", engineTimes);
    printRuns("direct runs:", directTimes);
    printTime("engine, FITS bytes to solution (median)", median(engineTimes));
    printTime("solve-field directly on the FITS file (median)", median(directTimes));
    printRatio("FITS frame: engine / solve-field directly", median(engineTimes) / median(directTimes), "<=", 1.1);
}

// The engine on StarField's star list of a 24 MP frame against solve-field on the frame's FITS file.
void benchStarList(const fs::path &scratch, const QStringList &indexFiles, int repeats, sim::WorkerPool &pool,
                   const sim::StarSource &sky)
{
    std::printf("Star list, 6000 x 4000 frame of the catalogue sky, %d runs each:\n", repeats);
    const sim::RenderRequest r = frameRequest(true, sky);
    const QByteArray fits = fitsOf(r, pool);
    const solver::SolveHints hints = hintsFor(r);
    solver::EngineSettings settings;
    settings.temporaryBase = QString::fromStdString(scratch.string());
    solver::SolverEngine engine(settings);
    std::vector<double> listTimes, detectTimes, directTimes;
    for (int run = 0; run < repeats; ++run) {
        const double start = seconds();
        solver::SolveRequest request;
        size_t found = 0;
        {
            const Image image(fits, QStringLiteral(".fits"), ImageOptions{});
            const agents::StarField field = agents::findStars(image);
            if (!field.error.isEmpty() || field.stars.empty()) {
                std::printf("  no stars found: %s\n", qPrintable(field.error));
                return;
            }
            std::vector<solver::ListedStar> stars;
            stars.reserve(field.stars.size());
            // StarField puts the first pixel's centre at (0.5, 0.5), FITS at (1, 1).
            for (const agents::DetectedStar &star : field.stars)
                stars.push_back({star.x + 0.5, star.y + 0.5, star.peak});
            found = stars.size();
            request.stars = std::move(stars);
            request.starsWidth = r.width;
            request.starsHeight = r.height;
        }
        const double detected = seconds();
        request.hints = hints;
        request.indexFiles = indexFiles;
        const solver::SolveResult result = engineSolve(engine, std::move(request));
        const double elapsed = seconds() - start;
        if (result.outcome != solver::SolveOutcome::Solved) {
            std::printf("  the engine did not solve the star list: %s\n", qPrintable(result.message));
            return;
        }
        if (run == 0) {
            std::printf("  %zu stars listed\n", found);
            printSolution(result);
        }
        listTimes.push_back(elapsed);
        detectTimes.push_back(detected - start);
        const double direct = directSolve(scratch, fits, hints, indexFiles, r.width, r.height, run);
        if (std::isnan(direct))
            return;
        directTimes.push_back(direct);
    }
    printRuns("star list runs:", listTimes);
    printRuns("direct runs:", directTimes);
    printTime("decode + StarField (median)", median(detectTimes));
    printTime("decode + StarField + engine on the list (median)", median(listTimes));
    printTime("solve-field directly on the 24 MP FITS file (median)", median(directTimes));
    printRatio("star list: StarField + engine / solve-field directly", median(listTimes) / median(directTimes),
               "<=", 0.8);
}

// A 1280 x 960 frame rendered from the catalogue's sky against the same frame from the synthetic sky.
void benchCatalogueSky(int repeats, sim::WorkerPool &pool, const sim::StarSource &catalogue)
{
    std::printf("Catalogue sky, 1280 x 960 guide-camera frame, %d renders each:\n", repeats);
    const sim::SyntheticStarField synthetic(sim::kSkySeed);
    // One frame of each first: the catalogue's first call loads it.
    {
        const double start = seconds();
        (void)sim::render(frameRequest(false, catalogue), pool);
        printTime("first catalogue frame (loads the catalogue)", seconds() - start);
        (void)sim::render(frameRequest(false, synthetic), pool);
    }
    std::vector<double> catalogueTimes, syntheticTimes;
    size_t catalogueStars = 0, syntheticStars = 0;
    for (int run = 0; run < repeats; ++run) {
        sim::RenderRequest r = frameRequest(false, catalogue);
        r.seed += run;
        double start = seconds();
        (void)sim::render(r, pool);
        catalogueTimes.push_back(seconds() - start);
        r.stars = &synthetic;
        start = seconds();
        (void)sim::render(r, pool);
        syntheticTimes.push_back(seconds() - start);
        if (run == 0) {
            r.stars = &catalogue;
            catalogueStars = sim::placeStars(r).size();
            r.stars = &synthetic;
            syntheticStars = sim::placeStars(r).size();
        }
    }
    std::printf("  stars drawn: %zu from the catalogue, %zu synthetic\n", catalogueStars, syntheticStars);
    printTime("catalogue sky frame (median)", median(catalogueTimes));
    printTime("synthetic sky frame (median)", median(syntheticTimes));
    printRatio("catalogue sky frame / synthetic sky frame", median(catalogueTimes) / median(syntheticTimes), "<=", 1.5);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it is printed, also into a file
    int repeats = 9;
    int renderRepeats = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeats"))
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--render-repeats"))
            renderRepeats = std::max(1, std::atoi(argv[++i]));
    }
    char pattern[] = "/tmp/velnor-bench-solver-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const fs::path scratch = pattern;
    {
        sim::WorkerPool pool;
        const sim::CatalogueStarField catalogue;
        if (!onPath("solve-field")) {
            std::printf("SKIP FITS frame: solve-field is not installed (apt-get install astrometry.net)\n");
            std::printf("SKIP star list: solve-field is not installed (apt-get install astrometry.net)\n");
        } else if (const QStringList indexFiles = skyIndexFiles(); indexFiles.isEmpty()) {
            std::printf("SKIP FITS frame: no index files\n");
            std::printf("SKIP star list: no index files\n");
        } else {
            benchFitsFrame(scratch, indexFiles, repeats, pool, catalogue);
            benchStarList(scratch, indexFiles, repeats, pool, catalogue);
        }
        benchCatalogueSky(renderRepeats, pool, catalogue);
    }
    waitForImageThreadsIdle();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}

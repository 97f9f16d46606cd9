/*
 * Prepares what the solver benchmarks time and runs the external solver they compare with. A frame
 * goes from frameRequest through fitsOf to FITS bytes in memory, and hintsFor derives the matching
 * hints from the same request. skyIndexFiles supplies the index list that directSolve needs, so it
 * has to succeed first. Both start their child through runProgram, which sends its output to a
 * log, and lastLine takes the reason for a failure from there. Index cone, frame and hints share
 * one pair of pointing constants and so agree.
 */
#include "bench/solver/SolverBenchSupport.h"

#include "bench/libvelnor/BenchSupport.h"
#include "modules/agents/solver/SolverEngine.h"
#include "modules/drivers/simulation/FrameWriters.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char **environ;

namespace solverbench {

namespace fs = std::filesystem;
namespace sim = velnor::sim;
namespace solver = velnor::solver;
using bench::printTime;
using bench::seconds;

void printRuns(const char *what, const std::vector<double> &values)
{
    std::printf("  %-30s", what);
    for (double value : values)
        std::printf(" %.2f", value);
    std::printf(" s\n");
}

// Takes a copy, so sorting leaves the caller's values in run order for printRuns. An even count
// averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 0.5 * (2 + 3) = 2.5. An
// empty list gives NAN.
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
        // The last entry has no colon after it, so find returns npos and min cuts that to the
        // length. With "/a:/b" the entries span 0-2 and 3-5, then start becomes 6 and the loop
        // ends.
        const size_t end = std::min(paths.find(':', start), paths.size());
        if (access((paths.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

int runProgram(const std::vector<std::string> &arguments, const fs::path &log, const std::vector<std::string> &extraEnv,
               const fs::path &workingFolder)
{
    std::vector<char *> argv;
    // The pointers borrow the caller's strings, which outlive the spawn; posix_spawnp does not
    // write to them despite the non-const type.
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    for (const std::string &e : extraEnv)
        envStrings.push_back(e);
    std::vector<char *> envp;
    // Pointers are taken only once envStrings is complete, since a later push_back could
    // reallocate it and leave them dangling.
    for (std::string &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added: stdout is opened on the log
    // first, then stderr is duplicated from it, so both share one file offset. The folder change
    // comes last, so a relative log path still resolves against the parent's folder.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself rather than setting errno, so any nonzero value
    // means there is no child to wait for.
    if (started != 0)
        return -1;
    int status = 0;
    // A signal handled in this process can interrupt the wait; retrying keeps the child from being
    // left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lastLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line, last;
    // A file that cannot be opened ends the loop at once and yields an empty string.
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

fs::path skyIndexFolder()
{
    return fs::path(VELNOR_BUILD_DIR) / "bench" / "cache" / "solver-index";
}

QStringList skyIndexFiles()
{
    const fs::path folder = skyIndexFolder();
    QStringList files;
    // All or nothing: one absent scale returns false. The list is cleared first because a failed
    // first pass may have left some names in it before the second pass after the build.
    const auto collect = [&] {
        files.clear();
        // These are the scales of kIndexScales as two digits, giving names such as simsky-06.fits;
        // the two lists must change together.
        for (const char *scale : {"06", "07", "08", "09", "10"}) {
            const fs::path file = folder / (std::string("simsky-") + scale + ".fits");
            if (!fs::exists(file))
                return false;
            files << QString::fromStdString(file.string());
        }
        return true;
    };
    // Only existence is checked, so after a change of pointing or radius the folder must be
    // emptied to get a new index.
    if (collect())
        return files;
    if (!onPath("build-astrometry-index")) {
        std::printf("SKIP index files: build-astrometry-index is not installed (apt-get install astrometry.net)\n");
        return {};
    }
    // The folder has to exist before the spawn, because build.log is opened inside it.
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

sim::RenderRequest frameRequest(bool fullFrame, const sim::StarSource &stars)
{
    sim::RenderRequest r;
    // The pixel scale is 206.265 * pixel size in um / focal length in mm: 206.265 * 6.0 / 500 =
    // 2.48"/px here, and 206.265 * 3.75 / 200 = 3.87"/px in the other branch.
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
    // Hours to degrees: 5.6 h * 15 = 84 deg.
    r.raDeg = kSolveRaHours * 15.0;
    r.decDeg = kSolveDecDeg;
    // Only the address is kept, so the star source must outlive the request and every render made
    // from it.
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
    // The request holds centimetres and the header millimetres: 20 cm becomes 200 mm.
    header.focalLengthMm = r.focalLengthCm * 10;
    header.apertureMm = r.apertureCm * 10;
    const sim::Encoded encoded = sim::encodeFits(frame, header);
    // This constructor copies the bytes, so the result stays valid after the encoded buffer is
    // gone.
    return QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size()));
}

solver::SolveHints hintsFor(const sim::RenderRequest &r)
{
    solver::SolveHints hints;
    hints.raHours = kSolveRaHours;
    hints.decDeg = kSolveDecDeg;
    hints.radiusDeg = 2.0;
    // Arcseconds to degrees: 3.87"/px becomes about 0.001075 deg/px.
    hints.scaleDegPerPixel = r.pixelScaleArcsec() / 3600.0;
    hints.cpuLimitSeconds = 60;
    return hints;
}

double directSolve(const fs::path &scratch, const QByteArray &fits, const solver::SolveHints &hints,
                   const QStringList &indexFiles, qint64 width, qint64 height, int run)
{
    const fs::path folder = scratch / ("direct-" + std::to_string(run));
    // Removes what an earlier run with the same number may have left, so a stale frame.wcs cannot
    // pass for this run's solution.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path frame = folder / "frame.fits", config = folder / "solve.cfg";
    {
        // The inner block closes both files before the solver starts, which flushes Qt's buffered
        // writes to disk.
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
    // The program name goes first, since runProgram starts whatever its first argument names.
    std::vector<std::string> argv{"solve-field"};
    for (const QString &argument : arguments)
        argv.push_back(argument.toStdString());
    // The clock starts after the frame and configuration are written, so the time covers the child
    // process alone.
    const double start = seconds();
    // In its folder, as the engine runs it.
    const int status = runProgram(argv, scratch / "direct.log", {}, folder);
    const double elapsed = seconds() - start;
    // Counts as solved only with exit status 0 and a frame.wcs present; this must be tested before
    // the folder is deleted.
    const bool solved = status == 0 && fs::exists(folder / "frame.wcs");
    fs::remove_all(folder);
    if (!solved) {
        std::printf("  the direct run did not solve: %s\n", lastLine(scratch / "direct.log").c_str());
        return NAN;
    }
    return elapsed;
}

} // namespace solverbench

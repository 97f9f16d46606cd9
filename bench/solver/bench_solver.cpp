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
#include "bench/solver/SolverBenchSupport.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "image/Parallel.h"
#include "modules/agents/analysis/StarField.h"
#include "modules/agents/solver/SolveTypes.h"
#include "modules/agents/solver/SolverEngine.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace bench;
using namespace solverbench;
namespace fs = std::filesystem;
namespace sim = velnor::sim;
namespace solver = velnor::solver;
namespace agents = velnor::agents;

namespace {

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
            // StarField counts rows from the first, which is the top of this simulated frame
            // (ROWORDER = 'TOP-DOWN'), as the image path solves it.
            request.starsTopDown = true;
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

/*
 * Solves frames one at a time on a worker thread by running solve-field or astap_cli as a child
 * process in a private temporary folder. solve() puts a job into a single waiting slot; loop()
 * takes it and run() checks the request, writes the solver's input and hands over to
 * runSolveField() or runAstap(), which build the arguments, start the child through runSolver()
 * and read its result file. The waiting job, the running flag and the cancel reason are shared
 * between threads under mutex_, while cancelFd_ carries a cancel to the child's runner. The done
 * callbacks are called without the mutex: on the worker for a job that ran, on the calling thread
 * for one dropped while waiting.
 */
#include "modules/agents/solver/SolverEngine.h"

#include "modules/agents/solver/ChildProcess.h"
#include "modules/agents/solver/IndexFiles.h"
#include "modules/agents/solver/InputFrame.h"
#include "modules/agents/solver/WcsReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velnor::solver {

namespace {

// Frames larger than this are halved when no downsampling was asked for.
constexpr qint64 kAutoDownsamplePixels = 16'000'000;
// The solver keeps to its CPU limit by itself; the wall clock only ends one that hangs. On a busy
// machine a solver gets a share of a core, so the wall-clock bound allows twice the CPU limit.
constexpr int kWallClockFactor = 2;
constexpr int kWallClockMarginSeconds = 15;
constexpr auto kLimitKillGrace = std::chrono::seconds(1);
// Shorter than the grace after a time-out because somebody is waiting: the worker takes the next
// job, or lets the destructor's join return, only after the cancelled child is dealt with.
constexpr auto kStopKillGrace = std::chrono::milliseconds(500);

// Twelve significant digits, since the default of six would shorten an RA of 83.8220833° to
// 83.8221°. QString::number ignores the locale, so the decimal separator is a point whatever the
// user's language.
QString engineNumber(double value)
{
    return QString::number(value, 'g', 12);
}

bool usableBase(const QString &folder)
{
    return isExistingFolder(folder) && QFileInfo(folder).isWritable();
}

// The first match wins: the configured folder, the session's runtime folder, the fallback, then
// the system's temporary folder. A configured folder is taken unchecked, so a bad one shows up as
// a failed solve ("Cannot make a temporary folder in …") instead of being passed over silently.
QString chooseTemporaryBase(const EngineSettings &settings)
{
    if (!settings.temporaryBase.isEmpty())
        return settings.temporaryBase;
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); usableBase(runtime))
        return runtime;
    if (usableBase(settings.fallbackBase))
        return settings.fallbackBase;
    return QDir::tempPath();
}

// A new private folder (mkdtemp makes it 0700), removed with everything in it when this ends.
class SolveFolder
{
public:
    explicit SolveFolder(const QString &base)
    {
        // mkdtemp writes the chosen name over the six X's, so it needs a buffer of its own to
        // change. When it fails, path_ stays empty, which is what run() tests.
        QByteArray pattern = QFile::encodeName(base + QStringLiteral("/velnor-solve-XXXXXX"));
        if (char *made = mkdtemp(pattern.data()))
            path_ = QFile::decodeName(made);
    }
    // A copy would remove the folder when it ends, while the other object still uses it.
    SolveFolder(const SolveFolder &) = delete;
    SolveFolder &operator=(const SolveFolder &) = delete;
    // Whatever a caller needs from the solver's files must be read into the SolveResult before
    // this runs.
    ~SolveFolder()
    {
        if (!path_.isEmpty())
            QDir(path_).removeRecursively();
    }
    const QString &path() const { return path_; }

private:
    QString path_;
};

SolveResult engineFailure(SolveOutcome outcome, const QString &message)
{
    SolveResult result;
    result.outcome = outcome;
    result.message = message;
    return result;
}

// Sets only the outcome, the message and the solution, so the arguments and output that
// runSolver() stored in the same result stay.
void fillSolution(SolveResult &result, const WcsSolution &solution)
{
    result.outcome = SolveOutcome::Solved;
    result.message.clear();
    // fmod keeps the sign of its first operand: −15° stays −15°, gets 360 added and becomes 345°,
    // which is 23 h; 375° becomes 15°, or 1 h.
    double ra = std::fmod(solution.raDeg, 360.0);
    if (ra < 0)
        ra += 360.0;
    result.raHours = ra / 15.0;
    result.decDeg = solution.decDeg;
    result.angleDeg = solution.orientationDeg();
    result.scaleDegPerPixel = solution.scaleDegPerPixel();
    result.parity = solution.parity();
}

} // namespace

QStringList solveFieldArguments(const SolveHints &hints, const QString &folder, const QString &config,
                                const QString &fits, qint64 width, qint64 height)
{
    // "none" tells solve-field not to write that output file. The temporary and the output folder
    // are both the solve's own, so everything written there goes away with it. The CPU limit comes
    // from the same effectiveCpuLimit() as the wall-clock bound in runSolver(), which keeps the
    // two in step.
    QStringList a{QStringLiteral("--no-plots"),
                  QStringLiteral("--overwrite"),
                  QStringLiteral("--new-fits"),
                  QStringLiteral("none"),
                  QStringLiteral("--rdls"),
                  QStringLiteral("none"),
                  QStringLiteral("--corr"),
                  QStringLiteral("none"),
                  QStringLiteral("--match"),
                  QStringLiteral("none"),
                  QStringLiteral("--index-xyls"),
                  QStringLiteral("none"),
                  QStringLiteral("--crpix-center"),
                  QStringLiteral("--temp-dir"),
                  folder,
                  QStringLiteral("--dir"),
                  folder,
                  QStringLiteral("--config"),
                  config,
                  QStringLiteral("--cpulimit"),
                  QString::number(effectiveCpuLimit(hints))};
    // A radius of 0 means no position hint and a blind solve. RA goes from hours to degrees: 5.5 h
    // is passed as 82.5.
    if (hints.radiusDeg > 0)
        a << QStringLiteral("--ra") << engineNumber(hints.raHours * 15.0) << QStringLiteral("--dec")
          << engineNumber(hints.decDeg) << QStringLiteral("--radius") << engineNumber(hints.radiusDeg);
    // The scale is given as a range of 10 % either way, in arcseconds: 0.0005° per pixel is 1.8″,
    // so the limits are 1.62 and 1.98.
    if (hints.scaleDegPerPixel > 0)
        a << QStringLiteral("--scale-units") << QStringLiteral("arcsecperpix") << QStringLiteral("--scale-low")
          << engineNumber(0.9 * hints.scaleDegPerPixel * 3600.0) << QStringLiteral("--scale-high")
          << engineNumber(1.1 * hints.scaleDegPerPixel * 3600.0);
    if (hints.depth > 0)
        a << QStringLiteral("--depth") << QString::number(int(hints.depth));
    // Only the sign counts. For a top-down frame runSolveField() has already turned it round.
    if (hints.parity != 0)
        a << QStringLiteral("--parity") << (hints.parity > 0 ? QStringLiteral("pos") : QStringLiteral("neg"));
    if (fits.endsWith(QLatin1String(".xyls"))) {
        // A star list: the frame's size instead of its pixels, so nothing to downsample.
        a << QStringLiteral("--width") << QString::number(width) << QStringLiteral("--height")
          << QString::number(height);
    } else if (hints.downsample > 1) {
        a << QStringLiteral("--downsample") << QString::number(int(hints.downsample));
    } else if (width * height > kAutoDownsamplePixels) {
        // A downsample of 0 or 1 gets here as well, so a frame of 6000 × 4000 (24 million pixels)
        // is halved in both cases; 4000 × 4000 is exactly at the limit and is not.
        a << QStringLiteral("--downsample") << QStringLiteral("2");
    }
    a << fits;
    return a;
}

QStringList astapArguments(const SolveHints &hints, const QString &fits, const QString &database, const QString &base,
                           qint64 height)
{
    // astap_cli takes RA in hours and the declination as the distance from the south pole; a
    // radius of 180 searches the whole sky.
    const double radius = hints.radiusDeg > 0 ? hints.radiusDeg : 180.0;
    // The field of view is the frame's height in degrees: 0.0005° per pixel over 4000 rows is 2°.
    // Without a scale hint it is 0.
    const double fov = hints.scaleDegPerPixel > 0 ? hints.scaleDegPerPixel * double(height) : 0.0;
    // RA and declination are passed even without a radius, together with the 180 that opens the
    // whole sky. A declination of −30 becomes 60. The list holds no CPU limit, so the wall-clock
    // bound of runSolver() is the limit the engine puts on this program. The path after "-o" has
    // no extension; runAstap() adds ".ini" to find the result.
    return {QStringLiteral("-f"),
            fits,
            QStringLiteral("-r"),
            engineNumber(radius),
            QStringLiteral("-fov"),
            engineNumber(fov),
            QStringLiteral("-ra"),
            engineNumber(hints.raHours),
            QStringLiteral("-spd"),
            engineNumber(hints.decDeg + 90.0),
            QStringLiteral("-z"),
            QString::number(std::max(int(hints.downsample), 0)),
            QStringLiteral("-d"),
            database,
            QStringLiteral("-wcs"),
            QStringLiteral("-o"),
            base};
}

// Every file is named on a line of its own and no folder is given to search, so the solver keeps
// to the index files of the request. "inparallel" lets it work with all of them at once instead of
// one after the other.
QString solveFieldConfig(const QStringList &indexFiles)
{
    QString text = QStringLiteral("inparallel\n");
    for (const QString &file : indexFiles)
        text += QStringLiteral("index %1\n").arg(file);
    return text;
}

// Builds, for example, "Did not solve near RA 2h31m49s Dec +89°15′51″ within 5° (CPU limit 60 s,
// 42 stars found): …", the tail being the solver's last output line.
QString unsolvedMessage(const SolveHints &hints, const QString &output)
{
    // "2h31m49s", "89°15′51″": whole seconds.
    const auto sexagesimal = [](double value, const QString &whole, const QString &minutes, const QString &seconds) {
        // Rounded to whole seconds before it is split, so 60 cannot appear in the seconds or
        // minutes: 1.99999 h is 7199.96 s, rounds to 7200 and reads 2h00m00s. The sign is dropped
        // here and written by the caller, which keeps the minus of a declination such as −0.5°.
        const qint64 total = std::llround(std::fabs(value) * 3600.0);
        return QString::number(total / 3600) + whole +
               QStringLiteral("%1").arg((total / 60) % 60, 2, 10, QLatin1Char('0')) + minutes +
               QStringLiteral("%1").arg(total % 60, 2, 10, QLatin1Char('0')) + seconds;
    };
    QString text = QStringLiteral("Did not solve ");
    if (hints.radiusDeg > 0)
        text += QStringLiteral("near RA ") +
                sexagesimal(hints.raHours, QStringLiteral("h"), QStringLiteral("m"), QStringLiteral("s")) +
                QStringLiteral(" Dec ") + (hints.decDeg < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
                sexagesimal(hints.decDeg, QStringLiteral("°"), QStringLiteral("′"), QStringLiteral("″")) +
                QStringLiteral(" within ") + engineNumber(hints.radiusDeg) + QStringLiteral("°");
    else
        text += QStringLiteral("blind");
    text += QStringLiteral(" (CPU limit %1 s").arg(effectiveCpuLimit(hints));
    // solve-field: "simplexy: found 42 sources."; astap_cli: "42 stars, 30 quads selected in the image".
    static const QRegularExpression stars(QStringLiteral("(?:simplexy: found (\\d+) sources|^(\\d+) stars,)"),
                                          QRegularExpression::MultilineOption);
    QString found;
    // The last match wins when the output reports several counts. Just one of the two groups is
    // filled, depending on which program wrote the line.
    for (auto it = stars.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        found = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    }
    if (!found.isEmpty())
        text += QStringLiteral(", %1 stars found").arg(found);
    text += QLatin1Char(')');
    // A last line that itself starts with "Did not solve" is left out, as it would only repeat the
    // start of the message.
    const QString last = lastOutputLine(output);
    if (!last.isEmpty() && !last.startsWith(QLatin1String("Did not solve")))
        text += QStringLiteral(": ") + last;
    return text + QLatin1Char('.');
}

// Shared by the check of a star list and that of a frame; `where` completes the sentence, as in
// "only 3 stars in the star list". A count below zero reads as "no stars".
QString tooFewStarsMessage(int stars, const QString &where)
{
    const QString found = stars <= 0   ? QStringLiteral("no stars")
                          : stars == 1 ? QStringLiteral("only 1 star")
                                       : QStringLiteral("only %1 stars").arg(stars);
    return QStringLiteral("Did not solve: %1 %2 (at least %3 needed).").arg(found, where).arg(kMinStarsToSolve);
}

QString solvedIndexFile(const QString &output)
{
    // The name is matched as briefly as possible and a final full stop is left outside: "solved
    // with index index-4107.fits." gives "index-4107.fits", with its inner dot kept.
    static const QRegularExpression line(QStringLiteral("solved with index (\\S+?)\\.?\\s*$"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The base folder is chosen from settings_, as the parameter has been moved from by then, and
// stays the same for the engine's life. EFD_NONBLOCK lets loop() drain the descriptor when there
// is nothing in it; EFD_CLOEXEC keeps it out of the solver processes.
SolverEngine::SolverEngine(EngineSettings settings)
    : settings_(std::move(settings))
    , base_(chooseTemporaryBase(settings_))
    , cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Started in the body, when all the members that loop() uses have been constructed.
    worker_ = std::thread([this] { loop(); });
}

// Waits for the running solve to end; its done callback still runs on the worker before the join
// returns. The engine must therefore not be destroyed from a callback on the worker, since a
// thread cannot join itself.
SolverEngine::~SolverEngine()
{
    std::optional<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(pending_);
        cancelRunning(SolveOutcome::Aborted);
    }
    wake_.notify_all();
    if (dropped && dropped->done)
        dropped->done(engineFailure(SolveOutcome::Aborted, QStringLiteral("Aborted")));
    // The descriptor is closed only after the join: until then the worker may still be using it,
    // and a closed number could be given to another file.
    worker_.join();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

// Must be called with mutex_ held. The first reason stays: a solve() that follows an abort()
// leaves the running job "Aborted". With nothing running it does not signal, so an idle abort()
// cannot hit the next job.
void SolverEngine::cancelRunning(SolveOutcome why)
{
    if (!running_ || cancel_)
        return;
    cancel_ = why;
    // The eventfd stays readable until loop() drains it, so a cancel that arrives before the child
    // is started is still there when runSolver() passes the descriptor on.
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(cancelFd_, &one, sizeof one);
}

// Returns at once; the answer comes through `done`. There is one slot and no queue: a waiting job
// is replaced and a running one cancelled. Once the engine is stopping, the request is dropped and
// `done` is not called.
void SolverEngine::solve(SolveRequest request, SolveDone done)
{
    std::optional<Job> replaced;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        replaced.swap(pending_);
        pending_ = Job{std::move(request), std::move(done)};
        cancelRunning(SolveOutcome::Replaced);
    }
    wake_.notify_all();
    // Called after the lock is released, because a callback that uses the engine again would
    // otherwise wait for a mutex its own thread holds.
    if (replaced && replaced->done)
        replaced->done(engineFailure(SolveOutcome::Replaced, QStringLiteral("Replaced")));
}

// Does not wait: a waiting job is answered here on the caller's thread, a running one later by the
// worker. A solve that finishes before the cancel reaches it can still be answered as solved.
void SolverEngine::abort()
{
    std::optional<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
        cancelRunning(SolveOutcome::Aborted);
    }
    if (dropped && dropped->done)
        dropped->done(engineFailure(SolveOutcome::Aborted, QStringLiteral("Aborted")));
}

// There is no gap while a job moves from waiting to running, since loop() changes both under one
// lock. It is already false when a finished job's callback runs, unless another solve is waiting.
bool SolverEngine::busy() const
{
    std::lock_guard lock(mutex_);
    return running_ || pending_.has_value();
}

// Takes mutex_ itself, so it must not be called with the lock held.
std::optional<SolveOutcome> SolverEngine::cancelReason() const
{
    std::lock_guard lock(mutex_);
    return cancel_;
}

void SolverEngine::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            // Tested before the job is taken, as the wait also ends for a stop, when the slot may
            // be empty.
            if (stopping_)
                return;
            job = std::move(*pending_);
            pending_.reset();
            // Marking the job as running, forgetting the old reason and draining the descriptor
            // belong to the same locked step as taking the job. A signal left from the previous
            // solve would cancel this one at its start, and a drain outside the lock could swallow
            // a cancel meant for it.
            running_ = true;
            cancel_.reset();
            uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(cancelFd_, &count, sizeof count);
        }
        // Runs without the lock, so solve(), abort() and busy() do not have to wait for the
        // solver.
        SolveResult result = run(job.request);
        // A solution found just before the cancel is kept. Any other outcome gives way to the
        // reason: when a new frame replaces a solve, runSolver() reports "Aborted" and this turns
        // it into "Replaced".
        if (auto why = cancelReason(); why && result.outcome != SolveOutcome::Solved) {
            result.outcome = *why;
            result.message = *why == SolveOutcome::Aborted ? QStringLiteral("Aborted") : QStringLiteral("Replaced");
        }
        {
            // Cleared before the callback, so a solve() made from within it finds nothing running
            // to cancel.
            std::lock_guard lock(mutex_);
            running_ = false;
            cancel_.reset();
        }
        if (job.done)
            job.done(result);
    }
}

// Runs on the worker. The checks that need no file come first, so a bad request fails without a
// folder being made.
SolveResult SolverEngine::run(const SolveRequest &request)
{
    if (auto error = checkHints(request.hints))
        return engineFailure(SolveOutcome::Failed, QStringLiteral("Bad hint: %1").arg(*error));
    if (request.kind == SolverKind::SolveField && request.indexFiles.isEmpty())
        return engineFailure(SolveOutcome::Failed, QStringLiteral("No index files chosen"));
    if (request.kind == SolverKind::Astap && !isExistingFolder(request.astapDatabase))
        return engineFailure(SolveOutcome::Failed, QStringLiteral("No ASTAP database folder"));
    // A star list is used for solve-field only; an ASTAP request is solved from its image bytes
    // even when it carries one.
    if (request.stars && request.kind == SolverKind::SolveField) {
        if (request.stars->empty())
            return engineFailure(SolveOutcome::Failed, QStringLiteral("No stars in the star list"));
        if (request.starsWidth <= 0 || request.starsHeight <= 0 || request.starsWidth > 1'000'000 ||
            request.starsHeight > 1'000'000)
            return engineFailure(SolveOutcome::Failed, QStringLiteral("The star list has no valid frame size"));
        // Stars with a NaN or infinite position or flux do not count: a list of 10 with two of
        // them has 8 usable.
        const auto usable = std::count_if(request.stars->begin(), request.stars->end(), [](const ListedStar &star) {
            return std::isfinite(star.x) && std::isfinite(star.y) && std::isfinite(star.flux);
        });
        if (usable < kMinStarsToSolve)
            return engineFailure(SolveOutcome::Failed,
                                 tooFewStarsMessage(int(usable), QStringLiteral("in the star list")));
    }
    // Lives until this method returns, on every path, so the solver's files exist as long as they
    // are being read.
    SolveFolder folder(base_);
    if (folder.path().isEmpty())
        return engineFailure(SolveOutcome::Failed, QStringLiteral("Cannot make a temporary folder in %1: %2")
                                                           .arg(base_, QString::fromLocal8Bit(std::strerror(errno))));
    if (request.stars && request.kind == SolverKind::SolveField) {
        const QString list = folder.path() + QStringLiteral("/frame.xyls");
        if (QString error = writeStarList(*request.stars, list); !error.isEmpty())
            return engineFailure(SolveOutcome::Failed, error);
        return runSolveField(request, folder.path(), list, request.starsWidth, request.starsHeight,
                             request.starsTopDown);
    }
    const QString fits = folder.path() + QStringLiteral("/frame.fits");
    const PreparedFrame frame = writeSolverInput(request.bytes, request.format, fits);
    if (!frame)
        return engineFailure(SolveOutcome::Failed, frame.error);
    // Given up before the solver starts: it would spend its whole CPU limit on a cloudy frame.
    if (frame.stars && *frame.stars < kMinStarsToSolve)
        return engineFailure(SolveOutcome::Failed,
                             tooFewStarsMessage(*frame.stars, QStringLiteral("found in the frame")));
    // Catches a cancel that came while the frame was being prepared and saves starting a child.
    // The outcome given here is provisional; loop() puts the real reason in its place.
    if (cancelReason())
        return engineFailure(SolveOutcome::Aborted, QStringLiteral("Aborted"));
    if (request.kind == SolverKind::Astap)
        return runAstap(request, folder.path(), fits, frame.height);
    return runSolveField(request, folder.path(), fits, frame.width, frame.height, frame.topDown);
}

// Runs a solver (its argument list, program first) in `folder` under the request's time limit and
// the engine's cancel descriptor, keeping its arguments and output in `result`. False, with the
// outcome and message set, unless the solver ran and exited by itself.
bool SolverEngine::runSolver(const QStringList &arguments, const SolveRequest &request, const QString &folder,
                             SolveResult &result)
{
    // Called on the worker thread without the mutex, before the child is started.
    if (settings_.onStart)
        settings_.onStart(arguments);
    ChildOptions options;
    options.workingFolder = folder;
    // A CPU limit of 60 s gives 2 × 60 + 15 = 135 s.
    options.timeLimit =
            std::chrono::seconds(kWallClockFactor * effectiveCpuLimit(request.hints) + kWallClockMarginSeconds);
    options.killGrace = kLimitKillGrace;
    options.cancelKillGrace = kStopKillGrace;
    options.cancelFd = cancelFd_;
    const ChildRun child = runChild(arguments, options);
    // Stored before the outcome is looked at, so the answer of a failed, timed-out or cancelled
    // run carries them too.
    result.arguments = arguments;
    result.output = child.output;
    result.processStarted = child.end != ChildRun::End::NotStarted;
    switch (child.end) {
    case ChildRun::End::NotStarted:
        result.outcome = SolveOutcome::Failed;
        result.message = QStringLiteral("Cannot start the solver: %1").arg(child.startError);
        return false;
    case ChildRun::End::TimedOut:
        result.outcome = SolveOutcome::TimedOut;
        result.message = QStringLiteral("Timed out");
        return false;
    case ChildRun::End::Cancelled:
        // The descriptor does not say why it was signalled, so a replaced solve is also "Aborted"
        // here until loop() corrects it.
        result.outcome = SolveOutcome::Aborted;
        result.message = QStringLiteral("Aborted");
        return false;
    case ChildRun::End::Exited: break;
    }
    // An exit says nothing about a solution; the callers judge that by the result file.
    return true;
}

SolveResult SolverEngine::runSolveField(const SolveRequest &request, const QString &folder, const QString &fits,
                                        qint64 width, qint64 height, bool topDown)
{
    const QString config = folder + QStringLiteral("/solver.cfg");
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            file.write(solveFieldConfig(request.indexFiles).toUtf8()) < 0)
            return engineFailure(SolveOutcome::Failed, QStringLiteral("Cannot write the solver configuration"));
    }
    // solve-field reads the first row as the bottom: for a top-down frame the parity it is asked
    // for and the one it finds are the other way round.
    SolveHints hints = request.hints;
    // A parity of 0, meaning no hint, is unaffected.
    if (topDown)
        hints.parity = -hints.parity;
    QStringList arguments = solveFieldArguments(hints, folder, config, fits, width, height);
    arguments.prepend(settings_.solveFieldProgram);
    SolveResult result;
    if (!runSolver(arguments, request, folder, result))
        return result;
    // solve-field names its output after its input, so frame.fits and frame.xyls both lead to
    // frame.wcs.
    const QString wcsPath = folder + QStringLiteral("/frame.wcs");
    const WcsRead wcs = readWcsFile(wcsPath);
    if (!wcs.solution) {
        result.outcome = SolveOutcome::Failed;
        result.message = unsolvedMessage(hints, result.output);
        return result;
    }
    // Puts the solution back into the frame's own row order, which needs the height of the full
    // frame.
    fillSolution(result, topDown ? wcs.solution->withRowsReversed(height) : *wcs.solution);
    // Kept as the solver wrote it, at most 1 MiB, so for a top-down frame it holds the solution
    // before the rows are reversed. If it cannot be opened the solve still counts as solved.
    if (QFile file(wcsPath); file.open(QIODevice::ReadOnly))
        result.wcsFile = file.read(1 << 20);
    result.indexFile = solvedIndexFile(result.output);
    // The line names the file without its folder: the chosen file of that name.
    if (!result.indexFile.isEmpty())
        for (const QString &file : request.indexFiles)
            if (file == result.indexFile || QFileInfo(file).fileName() == result.indexFile) {
                // The full path replaces the bare name and lets the index be read for its number.
                // With no match among the chosen files, the name from the output stays and no
                // number is read.
                result.indexFile = file;
                result.indexId = readIndexFile(file).indexId;
                break;
            }
    return result;
}

SolveResult SolverEngine::runAstap(const SolveRequest &request, const QString &folder, const QString &fits,
                                   qint64 height)
{
    const QString base = folder + QStringLiteral("/result");
    QStringList arguments = astapArguments(request.hints, fits, request.astapDatabase, base, height);
    arguments.prepend(settings_.astapProgram);
    SolveResult result;
    if (!runSolver(arguments, request, folder, result))
        return result;
    const WcsRead ini = readAstapIni(base + QStringLiteral(".ini"));
    if (!ini.solution) {
        result.outcome = SolveOutcome::Failed;
        // The reader's own error is passed on, except when there is no result file at all: then
        // the message is built from the hints and the output. The comparison relies on the exact
        // wording used by readAstapIni().
        QString message = ini.error;
        if (message == QLatin1String("no result file"))
            message = unsolvedMessage(request.hints, result.output);
        result.message = message;
        return result;
    }
    // Taken as read, with no reversal of rows, unlike in runSolveField().
    fillSolution(result, *ini.solution);
    return result;
}

} // namespace velnor::solver

#pragma once

// The solve engine: one solve at a time, on a worker thread of its own (no Qt event loop, so it
// runs in velnor-host too), the solver itself in a child process (ChildProcess.h).
//
//   solve(request, done)  starts a solve; a running one is stopped first and answered Replaced,
//                         a queued one that never started is answered Replaced too.
//   abort()               stops the running solve (answered Aborted) within a second.
//   done(result)          is called on the worker thread, once per request, never under a lock
//                         of the engine: it may call solve() or abort() again.
//
// One solve: hints checked, a private folder (mode 0700, under settings.temporaryBase) made,
// the frame written into it as FITS (InputFrame.h) and its stars counted (fewer than
// kMinStarsToSolve fail at once, with their number), then either
//   solve-field with a configuration listing exactly the request's index files and the argument
//   list of solveFieldArguments(), the result from its `.wcs` (WcsReader.h) and the index from its
//   "solved with index" line; or
//   astap_cli with astapArguments(), the result from its `.ini`.
// The time limit is twice the CPU limit + 15 s of wall clock; then, as on abort, the process group gets
// SIGTERM and SIGKILL after the grace period (1 s at the limit; half a second on abort and
// replacement, so that a stop takes less than a second). The folder is removed after every solve.

#include "modules/agents/solver/SolveTypes.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velnor::solver {

struct EngineSettings
{
    QString solveFieldProgram = QStringLiteral("solve-field"); // a path, or a name on PATH
    QString astapProgram = QStringLiteral("astap_cli");
    // Where the private folders go. Empty: $XDG_RUNTIME_DIR when it is a writable folder, else
    // fallbackBase (an agent passes its cache folder), else the system's temporary folder.
    QString temporaryBase;
    QString fallbackBase;
    // Called with each argument list just before the solver starts (the agents' debug log).
    std::function<void(const QStringList &)> onStart;
};

using SolveDone = std::function<void(const SolveResult &)>;

class SolverEngine
{
public:
    explicit SolverEngine(EngineSettings settings = {});
    // Stops a running solve (its callback is answered Aborted) and joins the worker.
    ~SolverEngine();
    SolverEngine(const SolverEngine &) = delete;
    SolverEngine &operator=(const SolverEngine &) = delete;

    void solve(SolveRequest request, SolveDone done);
    void abort();
    bool busy() const;
    // The base folder the private folders are made in.
    QString temporaryBase() const { return base_; }

private:
    struct Job
    {
        SolveRequest request;
        SolveDone done;
    };
    void loop();
    SolveResult run(const SolveRequest &request);
    SolveResult runSolveField(const SolveRequest &request, const QString &folder, const QString &fits, qint64 width,
                              qint64 height, bool topDown);
    SolveResult runAstap(const SolveRequest &request, const QString &folder, const QString &fits, qint64 height);
    bool runSolver(const QStringList &arguments, const SolveRequest &request, const QString &folder,
                   SolveResult &result);
    std::optional<SolveOutcome> cancelReason() const;
    void cancelRunning(SolveOutcome why); // under mutex_

    EngineSettings settings_;
    QString base_;
    int cancelFd_ = -1; // an eventfd: written to stop the running solve
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> pending_;
    bool running_ = false;
    bool stopping_ = false;
    std::optional<SolveOutcome> cancel_; // why the running solve is being stopped
    std::thread worker_;
};

// solve-field's arguments for a frame (or star list) of width x height: the fixed options, then the
// hints' (checked with checkHints() first).
QStringList solveFieldArguments(const SolveHints &hints, const QString &folder, const QString &config,
                                const QString &fits, qint64 width, qint64 height);
// astap_cli's arguments; `base` is the output path without extension.
QStringList astapArguments(const SolveHints &hints, const QString &fits, const QString &database, const QString &base,
                           qint64 height);
// The configuration file's text for exactly these index files.
QString solveFieldConfig(const QStringList &indexFiles);
// The index file named by solve-field's "solved with index" line, or empty.
QString solvedIndexFile(const QString &output);
// Why a solve found no solution, in one sentence that says what was tried: "Did not solve near
// RA 2h31m49s Dec +89°15′51″ within 15° (CPU limit 180 s, 42 stars found)." or "Did not solve
// blind (CPU limit 60 s).". The stars are the count solve-field's source extraction or astap_cli
// reports in `output`, left out when it reports none; a last line of `output` other than the
// solver's own "Did not solve …" (an error of the solver) follows after a colon.
QString unsolvedMessage(const SolveHints &hints, const QString &output);
// Why a frame or star list with fewer than kMinStarsToSolve stars was given up before any solver
// started: "Did not solve: only 3 stars found in the frame (at least 8 needed)."; `where` follows
// the count ("found in the frame", "in the star list").
QString tooFewStarsMessage(int stars, const QString &where);

} // namespace velnor::solver

#pragma once

// One solver run as a child process: started with posix_spawn from an argument list (never a
// shell) in its own process group and working folder, standard input from /dev/null, standard
// output and error into one pipe that we read. We wait on its pidfd, the pipe and the caller's
// cancel descriptor with poll(), so no Qt event loop and no SIGCHLD handler are involved.
//
// Ending: at the deadline or when the cancel descriptor becomes readable, SIGTERM goes to the
// whole group and, after the grace period (killGrace, or cancelKillGrace for a cancel), SIGKILL. Whenever the leader
// has ended (by itself or not) the rest of its group gets SIGKILL while the leader is still a zombie (so the group id
// cannot have been reused), and then the leader is reaped. Nothing of the run outlives run().

#include <QString>
#include <QStringList>

#include <chrono>

namespace velnor::solver {

struct ChildRun
{
    enum class End {
        Exited,     // ended by itself (exitCode, or signalled)
        TimedOut,   // the deadline passed; stopped
        Cancelled,  // the cancel descriptor fired; stopped
        NotStarted, // posix_spawn failed (startError)
    };
    End end = End::NotStarted;
    int exitCode = -1;  // when it exited normally
    int termSignal = 0; // when a signal ended it
    QString output;     // stdout and stderr, the last kMaxOutputBytes of it
    QString startError; // why it did not start
};

struct ChildOptions
{
    QString workingFolder;
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(75);
    std::chrono::steady_clock::duration killGrace = std::chrono::seconds(1);              // after the deadline
    std::chrono::steady_clock::duration cancelKillGrace = std::chrono::milliseconds(500); // after a cancel
    int cancelFd = -1; // readable = stop now (an eventfd the caller writes); -1: none
};

constexpr qsizetype kMaxOutputBytes = 256 * 1024;

// Runs `arguments` (the program first: a path, or a name looked up on PATH) to its end.
ChildRun runChild(const QStringList &arguments, const ChildOptions &options);

// The last non-empty line of a program's output, trimmed.
QString lastOutputLine(const QString &output);

} // namespace velnor::solver

/*
 * Runs one external program to its end in a single blocking call and gathers what it printed.
 * runChild spawns the program as the leader of a new process group, then loops on poll():
 * leaderEnded decides when to leave, drainPipe empties the pipe, and the stop lambda begins the
 * ending after a timeout or a cancel. After the loop the group is killed first and the leader
 * reaped second, since the kills by negative pid rely on the group id still being held.
 */
#include "modules/agents/solver/ChildProcess.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace velnor::solver {

namespace {

// Without the syscall number at build time this fails as an old kernel would, with -1 and ENOSYS,
// so runChild has one fallback for both cases.
int childPidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Owns one descriptor, so that every early return in runChild closes the pipe ends. Copying is
// deleted because two owners would close the same number twice; -1 means nothing is held.
class ChildFd
{
public:
    explicit ChildFd(int fd = -1)
        : fd_(fd)
    {}
    ChildFd(const ChildFd &) = delete;
    ChildFd &operator=(const ChildFd &) = delete;
    ~ChildFd() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Appends what the pipe holds now; false at end of file or on an error other than "try again".
bool drainPipe(int fd, QByteArray &into)
{
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, n);
            // Cutting only past twice the cap keeps the costly removal at the front rare: the
            // buffer grows beyond 512 KiB, then drops to its last 256 KiB.
            if (into.size() > 2 * kMaxOutputBytes)
                into.remove(0, into.size() - kMaxOutputBytes);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Whether the leader has ended; it stays a zombie (WNOWAIT) so that its group id stays ours.
bool leaderEnded(pid_t pid)
{
    siginfo_t info{};
    for (;;) {
        // With WNOHANG a child that still runs also gives 0, but leaves si_pid at the zero set
        // above. The pid comparison, not the return value, tells the two apart.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return true; // not our child any more: nothing to wait for
    }
}

// Milliseconds for poll(), held to 0..1000: a moment already past gives 0, one 75 s away gives
// 1000, so the loop looks at its clocks at least about once a second.
int msUntil(std::chrono::steady_clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return int(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
}

} // namespace

ChildRun runChild(const QStringList &arguments, const ChildOptions &options)
{
    // The end stays NotStarted on each early return below; only the last lines overwrite it.
    ChildRun run;
    if (arguments.isEmpty()) {
        run.startError = QStringLiteral("no program");
        return run;
    }
    std::vector<std::string> storage;
    storage.reserve(size_t(arguments.size()));
    for (const QString &a : arguments)
        storage.push_back(a.toStdString());
    // These pointers lead into the strings of `storage`, so it must be complete before the first
    // is taken and must outlive the spawn. The list ends with the null that exec expects.
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the two original descriptors out of the child; the copies made by dup2
    // at 1 and 2 do not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.startError = QString::fromLocal8Bit(std::strerror(errno));
        return run;
    }
    ChildFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // drainPipe reads until EAGAIN; on a blocking pipe it would hang there, and neither the
    // deadline nor a cancel would be noticed.
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    const std::string folder = options.workingFolder.toStdString();
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Its own process group (so a stop reaches the programs it starts), default signal handling
    // and nothing blocked, whatever this process has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid)
    // below reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) {
        run.startError = QStringLiteral("%1: %2").arg(arguments.first(), QString::fromLocal8Bit(std::strerror(rc)));
        return run;
    }
    // Our copy of the write end must go, or the pipe would never report end of file.
    writeEnd.reset();
    ChildFd pidfd(childPidfdOpen(pid));

    QByteArray output;
    bool pipeOpen = true;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + options.timeLimit;
    std::optional<std::chrono::steady_clock::time_point> killAt;
    ChildRun::End end = ChildRun::End::Exited;
    bool stopping = false;
    // The first reason wins: a cancel during the grace period of a timeout changes neither `end`
    // nor killAt. With the default options SIGTERM goes out at 75 s and SIGKILL is due a second
    // later.
    auto stop = [&](ChildRun::End why) {
        if (stopping)
            return;
        stopping = true;
        end = why;
        ::kill(-pid, SIGTERM);
        killAt = std::chrono::steady_clock::now() +
                 (why == ChildRun::End::Cancelled ? options.cancelKillGrace : options.killGrace);
    };

    for (;;) {
        if (leaderEnded(pid))
            break;
        const auto now = std::chrono::steady_clock::now();
        if (!stopping && now >= deadline)
            stop(ChildRun::End::TimedOut);
        if (killAt && now >= *killAt) {
            ::kill(-pid, SIGKILL);
            // Cleared so that SIGKILL is sent once here; from then on wakeAt below falls back to
            // looking every 100 ms.
            killAt.reset();
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {pidfd.get(), POLLIN, 0};
        if (pipeOpen)
            fds[count++] = {readEnd.get(), POLLIN, 0};
        // A cancel descriptor can stay readable after it fires, so it is no longer watched once
        // stopping; otherwise poll() would return at once on every turn.
        const bool watchCancel = options.cancelFd >= 0 && !stopping;
        if (watchCancel)
            fds[count++] = {options.cancelFd, POLLIN, 0};
        auto wakeAt = stopping ? (killAt ? *killAt : now + std::chrono::milliseconds(100)) : deadline;
        // Without a pidfd (an old kernel) the leader is looked at every 50 ms.
        int timeout = pidfd.get() >= 0 ? msUntil(wakeAt) : std::min(50, msUntil(wakeAt));
        // poll() skips a negative descriptor. The entry keeps its place, so the pipe is at index 1
        // either way.
        if (pidfd.get() < 0)
            fds[0].fd = -1;
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (pipeOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            pipeOpen = drainPipe(readEnd.get(), output);
        // The cancel entry was added last: index 2 while the pipe was open, 1 after it closed,
        // hence count - 1.
        if (watchCancel && (fds[count - 1].revents & POLLIN))
            stop(ChildRun::End::Cancelled);
    }
    // The leader is a zombie: whatever is left of its group goes now, then the leader is reaped.
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED) != 0 && errno == EINTR) {}
    if (pipeOpen) {
        // What the group wrote before it ended. Its writers are gone, so this ends at once; a
        // process that left the group and kept the pipe gets at most a second.
        const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        pollfd last{readEnd.get(), POLLIN, 0};
        while (pipeOpen && std::chrono::steady_clock::now() < drainEnd &&
               ::poll(&last, 1, std::min(200, msUntil(drainEnd))) > 0)
            pipeOpen = drainPipe(readEnd.get(), output);
    }
    run.end = end;
    // si_status is an exit code or a signal number depending on si_code. An exit with 3 gives
    // exitCode 3 and termSignal 0; a SIGKILL gives exitCode -1 and termSignal 9. A program that
    // exits normally after SIGTERM still has its exit code here, with `end` telling why it was
    // stopped.
    if (info.si_code == CLD_EXITED)
        run.exitCode = info.si_status;
    else
        run.termSignal = info.si_status;
    // drainPipe lets the buffer reach twice the cap, so the final cut is made here.
    if (output.size() > kMaxOutputBytes)
        output.remove(0, output.size() - kMaxOutputBytes);
    run.output = QString::fromUtf8(output);
    return run;
}

QString lastOutputLine(const QString &output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    // Searched from the end: "failed\n \n" gives "failed", and text of blank lines alone gives an
    // empty string.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (QString line = it->trimmed(); !line.isEmpty())
            return line;
    return {};
}

} // namespace velnor::solver

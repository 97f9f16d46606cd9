/*
 * Starts child processes with pipes on their standard input and output, exchanges lines and
 * signals with them, and collects their exit status. ChildProcess holds the process id and the
 * pipe ends; HostProcess and IndiServerProcess build on it and add a way to learn when a server
 * can be reached: one reads a port line, the other probes a loopback port. A positive pid_ stands
 * for a child not yet reaped, and the methods that reap it set pid_ to -1, so later calls do
 * nothing to that number. The loopback helpers at the end supply ports and connections.
 */
#include "libvelnor/tools/ProcessSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace velnortools {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env, ChildInput input)
{
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of children. A child that inherited the write
    // end of its own input would not see end of file when the parent closes it. The dup2 copies on
    // 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // Ours, with the given entries in place of ours of the same name (getenv finds the first).
    const auto nameOf = [](const std::string &entry) {
        // "PATH=/bin" gives "PATH"; an entry without '=' is its own name, since substr then takes
        // all of it.
        return entry.substr(0, entry.find('='));
    };
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const bool replaced = std::any_of(env.begin(), env.end(),
                                          [&](const std::string &given) { return nameOf(given) == nameOf(entry); });
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These arrays point into the strings of environment and argv, so they are filled only once
    // environment is complete: growing it later could move the strings. Both end in a null
    // pointer, as posix_spawnp requires.
    std::vector<char *> envp, args;
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == ChildInput::Null)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the child's output end, or reading out_ would not report
    // end of file after the child exits. This also holds after a failed spawn, where readLine then
    // returns at once.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        // Killing first keeps the wait in finish() from depending on the child's cooperation.
        signal(SIGKILL);
        finish();
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

// Returns the next line without its newline, or an empty string on timeout, end of file or error,
// which looks the same as an empty line. Bytes past the newline stay in pending_: after reading
// "PORT 7000\nabc" it returns "PORT 7000" and keeps "abc". An unfinished line is kept too, for the
// next call.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (size_t eol = pending_.find('\n'); eol != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return {};
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pending_.append(buffer, size_t(n));
    }
}

void ChildProcess::signal(int number)
{
    if (pid_ > 0)
        kill(pid_, number);
}

bool ChildProcess::stop()
{
    if (pid_ <= 0)
        return false;
    kill(pid_, SIGSTOP);
    for (;;) {
        int status = 0;
        // kill only requests the stop; WUNTRACED makes waitpid report when it has taken effect. A
        // stopped child is not reaped, so pid_ stays valid and the child can be continued by a
        // signal.
        const pid_t reaped = waitpid(pid_, &status, WUNTRACED);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped == pid_ && WIFSTOPPED(status))
            return true;
        if (reaped == pid_) {
            pid_ = -1; // it ended
            return false;
        }
        return false;
    }
}

int ChildProcess::finish()
{
    // Closing the input before waiting lets a child that reads until end of file finish by itself.
    // The wait has no time limit.
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return exitStatus(status);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            pid_ = -1;
            return exitStatus(status);
        }
        // On timeout pid_ is kept, so the caller can still signal the child or wait again.
        if ((reaped < 0 && errno != EINTR) || std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::exitStatus(int status)
{
    // A signal death follows the shell convention: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

HostProcess::HostProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &env, ChildInput input)
    : process_(
              [&] {
                  std::vector<std::string> argv{program};
                  argv.insert(argv.end(), args.begin(), args.end());
                  return argv;
              }(),
              env, input)
{
    std::string line = process_.readLine();
    // The number starts after the five characters of "PORT ", so "PORT 7000" gives 7000. With
    // another line, port_ keeps its initial value.
    if (line.rfind("PORT ", 0) == 0)
        port_ = std::atoi(line.c_str() + 5);
}

HostProcess::~HostProcess()
{
    if (!process_.running())
        return;
    // This runs before the process_ member is destroyed, so the child gets its grace period before
    // ChildProcess would kill it.
    process_.signal(SIGTERM);
    if (!process_.waitForExit(std::chrono::milliseconds(kStopGraceMilliseconds)))
        process_.signal(SIGKILL); // the ChildProcess reaps it
}

std::string pathWithFirst(const std::string &folder)
{
    const char *path = getenv("PATH");
    // An empty or unset PATH adds no colon, because an empty entry at the end would mean the
    // current directory.
    return "PATH=" + folder + (path && *path ? ":" + std::string(path) : std::string());
}

IndiServerProcess::IndiServerProcess(const std::vector<std::string> &drivers, const std::string &firstOnPath,
                                     const std::vector<std::string> &options, int port)
{
    static int serial = 0;
    port_ = port ? port : freeLoopbackPort();
    // The process id and a counter keep socket paths apart between processes and between instances
    // in one process.
    socketPath_ = "/tmp/velnor-indiserver-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::vector<std::string> argv{"indiserver", "-p", std::to_string(port_), "-u", socketPath_, "-r", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), drivers.begin(), drivers.end());
    std::vector<std::string> env;
    if (!firstOnPath.empty())
        env.push_back(pathWithFirst(firstOnPath));
    process_ = std::make_unique<ChildProcess>(argv, env);
    // It accepts connections once it runs: ask until it does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_->running() && !ready_ && std::chrono::steady_clock::now() < deadline) {
        int fd = connectLoopback(port_);
        ready_ = fd >= 0;
        if (ready_)
            close(fd);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

IndiServerProcess::~IndiServerProcess()
{
    stop();
}

void IndiServerProcess::stop()
{
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->finish();
    // Dropping the process makes a second call, such as the destructor's after an explicit stop(),
    // return early.
    process_.reset();
    unlink(socketPath_.c_str());
}

// Port 0 in the zeroed address lets the kernel choose; getsockname reads the choice back. `port`
// is written only on success.
int listenLoopback(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int freeLoopbackPort()
{
    int port = 0;
    int fd = listenLoopback(port);
    if (fd >= 0)
        close(fd);
    return port;
}

int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace velnortools

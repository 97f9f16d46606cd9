// Helpers for the programs that drive the bus from outside, the tests and the benchmarks: child
// processes with pipes, velnor-host and Debian's indiserver as children, loopback ports.
// Not part of the library.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velnortools {

// What a child process reads on its standard input.
enum class ChildInput {
    Pipe, // a pipe from us: finish() closes it
    Null, // /dev/null, as a service manager gives it
};

// A child process with a pipe on its standard output (its standard error is ours).
class ChildProcess
{
public:
    // `env` entries "NAME=value" are added to this process's environment, in place of ours of the same name.
    ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                 ChildInput input = ChildInput::Pipe);
    ~ChildProcess(); // kills it if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of its output, or "" after `timeout` or at its end.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int number);
    // Stops it (SIGSTOP) and returns once it has stopped: a signal alone takes effect only when the
    // child next runs, which on a loaded machine can be after it has read what was sent next.
    // False when it is not running or ended instead.
    bool stop();
    // Closes its input and waits for it; its exit status (or 128 + signal).
    int finish();
    // Its exit status (or 128 + signal) once it has ended, or nothing while it still runs after
    // `timeout`. Its input stays open.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    static int exitStatus(int status);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
};

// velnor-host (`program`) with `args`; port() is where its server listens (0 if it failed).
// Destroyed while it runs, it is stopped as a user would: SIGTERM, so that its modules shut
// down, and SIGKILL only if it has not ended within kStopGraceMilliseconds.
class HostProcess
{
public:
    static constexpr int kStopGraceMilliseconds = 10000;

    HostProcess(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}, ChildInput input = ChildInput::Pipe);
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;
    int port() const { return port_; }
    ChildProcess &process() { return process_; }

private:
    ChildProcess process_;
    int port_ = 0;
};

// "PATH=<folder>:<our PATH>", an `env` entry of ChildProcess that makes a child find the programs
// of `folder` first (and so do the children it starts).
std::string pathWithFirst(const std::string &folder);

// Debian's indiserver on a free loopback port with its own socket path, running `drivers`;
// ready() once it accepts connections (it is given up to 30 s). With `firstOnPath`, that folder
// comes first on the PATH of the server and of its drivers (a test's stand-in for a program a
// driver runs). `options` go before the drivers (e.g. {"-m", "1024"}). With `port`, on that port
// instead (a server started again where it was).
class IndiServerProcess
{
public:
    explicit IndiServerProcess(const std::vector<std::string> &drivers, const std::string &firstOnPath = {},
                               const std::vector<std::string> &options = {}, int port = 0);
    ~IndiServerProcess();
    int port() const { return port_; }
    bool ready() const { return ready_; }
    void stop();

private:
    int port_ = 0;
    std::string socketPath_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// A listening socket on 127.0.0.1 and a free port (written into `port`); -1 on failure.
int listenLoopback(int &port);
// A TCP port on 127.0.0.1 that was free a moment ago (for peers that cannot bind port 0).
int freeLoopbackPort();
// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

} // namespace velnortools

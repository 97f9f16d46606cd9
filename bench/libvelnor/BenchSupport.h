// What the bus benchmarks share: the processes they run (velnor-host, Debian's indiserver), a
// client that counts what arrives, and timing.
#pragma once

#include "libvelnor/tools/ProcessSupport.h"
#include "velnor.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

double seconds(); // a steady clock
std::string buildPath(const std::string &relative);
// Starts the library once, with its errors on standard error.
void startLibrary();

using Indiserver = velnortools::IndiServerProcess;

// velnor-host of the build tree with the benchmark camera module and/or driver executables.
class Host : public velnortools::HostProcess
{
public:
    // `env` entries "NAME=value" are added to its environment.
    explicit Host(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
};

// A client of the bus that counts frames and echoes of "Bench Camera" (under any suffix).
class Client
{
public:
    Client();
    ~Client();
    // Waits until `device` has defined `property`.
    bool waitDefined(const std::string &device, const std::string &property);
    void enableBlobs(const std::string &device);
    void change(const std::string &device, const char *property, const char *item, double value);
    // Waits until `count` frames (or echoes) have arrived in all.
    bool waitFrames(uint64_t count, std::chrono::seconds timeout = std::chrono::seconds(120));
    uint64_t frames();
    bool waitEcho(double value);
    size_t lastFrameSize();

private:
    static velnor_result onDefine(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onUpdate(velnor_client *, velnor_device *, velnor_property *, const char *);
    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, velnor_property *> defined_;
    uint64_t frames_ = 0;
    size_t lastFrameSize_ = 0;
    double lastEcho_ = -1;
};

void printTime(const char *what, double secondsEach);
// "<what>: <ratio>x (goal <comparison> <goal>)"
void printRatio(const char *what, double ratio, const char *comparison, double goal);

} // namespace bench

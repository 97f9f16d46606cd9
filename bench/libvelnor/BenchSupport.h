// What the bus benchmarks share: the processes they run (velnor-host, Debian's indiserver), a
// client that counts what arrives, a scanner of INDI XML read off a plain socket, and timing.
#pragma once

#include "libvelnor/tools/ProcessSupport.h"
#include "velnor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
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

// The recording clients' wait: on `changed`, with `lock` held on the mutex that guards `events`, for the first event
// from `from` on that `match` takes, up to `timeout` seconds; the event is copied to `found` when one is given.
template<class Event, class Match>
bool waitForEvent(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                  const std::vector<Event> &events, size_t from, const Match &match, Event *found, double timeout)
{
    size_t next = from;
    return changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        for (; next < events.size(); ++next)
            if (match(events[next])) {
                if (found)
                    *found = events[next];
                return true;
            }
        return false;
    });
}

// INDI XML as it streams past a plain socket reader, without a parser: each tag whole (the text
// since the previous '>' up to and including this one), and the text of each oneBLOB in the
// chunks it arrives in. Whatever a handler is not set for is skipped.
class IndiStreamScanner
{
public:
    std::function<void(const std::string &tag)> onTag;
    // A chunk of the open oneBLOB's base64 text, blanks and line breaks included.
    std::function<void(const char *text, size_t length)> onBlobText;
    // The oneBLOB's text has ended (its closing tag has begun).
    std::function<void()> onBlobEnd;

    void feed(const char *data, size_t length);

private:
    std::string tag_;
    bool inBlob_ = false;
};

// The characters of `text` other than blanks and line breaks (base64 symbols and padding).
size_t base64Symbols(const char *text, size_t length);

void printTime(const char *what, double secondsEach);
// The median of `samples` (seconds each) with their spread: the fastest and the slowest.
void printTimes(const char *what, const std::vector<double> &samples);
double medianSeconds(std::vector<double> samples);
// The cores and the load average, for the reader to weigh the times by.
void printMachineLoad();
// "RATIO <what> <ratio>x (goal <comparison> <goal>: met)", or "NOT met"; a ratio of a run that
// failed (negative or not finite) is never "met".
void printRatio(const char *what, double ratio, const char *comparison, double goal);

} // namespace bench

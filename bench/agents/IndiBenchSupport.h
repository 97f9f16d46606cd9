// What the benchmarks of INDI devices behind the agents share: a bus client that keeps every event with the time it
// arrived, Debian's INDI driver executables started on our bus, a plain INDI 1.7 client on a socket (the peer that
// reads a driver under indiserver with no library of ours between), and the drivers' own HOME.
#pragma once

#include "bench/libvelnor/BenchSupport.h"
#include "protocol/Base64.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace indibench {

double median(std::vector<double> values);

// One event a Recorder saw.
struct Seen
{
    double time = 0;
    std::string kind; // "define", "update", "delete"
    std::string device, property;
    int state = -1;
    int count = 0; // its items
    std::map<std::string, double> numbers;
    std::set<std::string> on; // the switch items that are on
    std::vector<std::string> items;
    std::string message; // the message that came with it

    double number(const std::string &item) const
    {
        const auto it = numbers.find(item);
        return it == numbers.end() ? -1 : it->second;
    }
};

// A client of our bus that keeps every event of the devices it is told about (all when none) with its arrival time.
class Recorder
{
public:
    explicit Recorder(std::set<std::string> devices = {});
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    size_t size();
    // The first event from index `from` on that `match` takes, waiting up to `timeout` seconds; false when none came.
    bool waitFor(size_t from, const std::function<bool(const Seen &)> &match, Seen *found = nullptr,
                 double timeout = 120);
    bool waitDefined(const std::string &device, const std::string &property, double timeout = 60);
    // An update of `property` in `state` (any state when -1) from index `from` on.
    bool waitUpdate(size_t from, const std::string &device, const std::string &property, int state,
                    Seen *found = nullptr, double timeout = 120);
    std::vector<Seen> events(size_t from = 0);
    // The property as last defined or updated, or an empty Seen.
    Seen current(const std::string &device, const std::string &property);

    void numbers(const std::string &device, const char *property,
                 const std::vector<std::pair<const char *, double>> &values);
    void switchOn(const std::string &device, const char *property, const char *item);
    void text(const std::string &device, const char *property, const char *item, const std::string &value);
    // Turns "CONNECTION" "CONNECT" on for each device (once it has defined it) and waits until each is connected.
    bool connect(const std::vector<std::string> &devices);

private:
    static velnor_result onDefine(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onUpdate(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onDelete(velnor_client *, velnor_device *, velnor_property *, const char *);
    void seen(const char *kind, const velnor_property *p, const char *message);

    const std::set<std::string> devices_;
    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
    std::map<std::pair<std::string, std::string>, Seen> current_;
};

// A HOME of the benchmark's own for the drivers' settings (~/.indi), and the gsc tool's folder first on PATH so that
// the CCD simulator draws stars; every driver started afterwards inherits both. Removed with the scope.
class DriverEnvironment
{
public:
    explicit DriverEnvironment(const std::string &scratch);
    ~DriverEnvironment();
    std::string home;
};

// The executable `name` where Debian installs INDI's drivers, "" when it is not installed.
std::string findExecutable(const std::string &name);

// INDI driver executables started on our bus with velnor_start_subprocess, stopped with the scope.
class DriversOnBus
{
public:
    explicit DriversOnBus(const std::vector<std::string> &names);
    ~DriversOnBus();
    DriversOnBus(const DriversOnBus &) = delete;
    DriversOnBus &operator=(const DriversOnBus &) = delete;
    // The process id of the `index`th driver, 0 when it is not running.
    pid_t pid(size_t index) const;
    bool started = false;

private:
    std::vector<velnor_subprocess_entry *> entries_;
};

// A plain INDI 1.7 client on a socket: it keeps the last state of every vector by "device.name", writes XML as it is
// given, and takes BLOBs whole: their base64 decoded as it arrives, into one buffer a frame.
class PlainClient
{
public:
    explicit PlainClient(int port);
    ~PlainClient();
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    void send(const std::string &xml);
    // Reads until `condition` holds; false after `timeout` seconds or when the peer closes.
    bool readUntil(const std::function<bool()> &condition, double timeout = 60);
    bool defined(const std::string &device, const std::string &property) const;
    // The state attribute of the property's last vector ("Idle", "Ok", "Busy", "Alert"), "" before any.
    std::string state(const std::string &device, const std::string &property) const;
    // The vectors of the property received so far (definitions and updates).
    int received(const std::string &device, const std::string &property) const;
    // Connects the devices as Recorder::connect does.
    bool connect(const std::vector<std::string> &devices);
    // BLOBs whole so far, and the last one's bytes.
    int frames() const { return frames_; }
    const velnor::ByteBuffer &lastFrame() const { return frame_; }
    const std::string &lastError() const { return error_; }

private:
    void tag(const std::string &tag);

    int fd_ = -1;
    bench::IndiStreamScanner scanner_;
    std::map<std::string, std::string> states_;
    std::map<std::string, int> received_;
    std::set<std::string> defined_;
    velnor::Base64Decoder decoder_;
    velnor::ByteBuffer frame_;
    int frames_ = 0;
    bool closed_ = false;
    std::string error_;
};

// The attribute `name` of an XML tag, "" when absent.
std::string attribute(const std::string &tag, const char *name);

// Writes `bytes` to a new file at `path` and syncs its data (fdatasync), as a client storing frames does.
bool writeAndSync(const std::string &path, const uint8_t *bytes, size_t size);

// What a process has written so far (/proc/<pid>/io): bytes and write calls.
struct Written
{
    double bytes = 0, calls = 0;
};
Written writtenBy(pid_t pid);

// The machine the run had: cores online and the load average over the last minute.
void printMachine();

} // namespace indibench

// The mount agent against peers measured in the same run, on one in-process bus with the mount
// simulator; prints ratios:
//   - command round trip: a "MOUNT_TRACKING" write to the agent until its not-BUSY answer reaches
//     the client, against the same write sent to the mount simulator directly;
//   - position relay: a sync written to the mount directly, until the agent's J2000 update of
//     "MOUNT_EQUATORIAL_COORDINATES" reaches the client (conversion included), against the
//     mount's own update;
//   - LX200: a ":GR#" round trip to the agent's LX200 server over loopback TCP, against a plain
//     echo server of the benchmark on the same machine.
//   bench_mount_agent [--rounds N]
#include "bench/libvelnor/BenchSupport.h"
#include "contract/AgentNames.h"
#include "contract/MountNames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const std::string kAgent = "Mount Agent";
const std::string kMount = "Mount Simulator";

// A client that records the arrival time of every update and definition.
class Recorder
{
public:
    struct Seen
    {
        double time = 0;
        std::string device, property;
        velnor_property_state state = VELNOR_STATE_IDLE;
    };

    Recorder()
    {
        std::snprintf(record_.name, sizeof record_.name, "bench recorder");
        record_.version = VELNOR_VERSION_2_0;
        record_.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<Recorder *>(c->context)->seen(p);
            return VELNOR_OK;
        };
        record_.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<Recorder *>(c->context)->seen(p);
            return VELNOR_OK;
        };
        record_.context = this;
        velnor_attach_client(&record_);
    }
    ~Recorder() { velnor_detach_client(&record_); }

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The arrival time of the first event from `from` on that `match` accepts; NaN after the timeout.
    double waitFor(size_t from, const std::function<bool(const Seen &)> &match, int timeoutMs = 10000)
    {
        std::unique_lock lock(mutex_);
        double found = NAN;
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    found = events_[i].time;
                    return true;
                }
            return false;
        });
        return found;
    }
    velnor_client *record() { return &record_; }

private:
    void seen(velnor_property *p)
    {
        Seen s{seconds(), p->device, p->name, p->state};
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(s));
        changed_.notify_all();
    }

    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
};

void writeSwitch(Recorder &r, const std::string &device, const char *property, const char *item)
{
    const char *items[] = {item};
    const bool on[] = {true};
    velnor_change_switch_property(r.record(), device.c_str(), property, 1, items, on);
}

void writeNumbers(Recorder &r, const std::string &device, const char *property,
                  const std::vector<std::pair<const char *, double>> &values)
{
    std::vector<const char *> items;
    std::vector<double> numbers;
    for (const auto &[item, number] : values) {
        items.push_back(item);
        numbers.push_back(number);
    }
    velnor_change_number_property(r.record(), device.c_str(), property, int(items.size()), items.data(),
                                  numbers.data());
}

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median time from a "MOUNT_TRACKING" write to `device` to its not-BUSY answer at the client.
double trackingRoundTrip(Recorder &r, const std::string &device, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const size_t from = r.size();
        const double start = seconds();
        writeSwitch(r, device, "MOUNT_TRACKING", i % 2 ? "ON" : "OFF");
        const double answered = r.waitFor(from, [&](const Recorder::Seen &s) {
            return s.device == device && s.property == "MOUNT_TRACKING" && s.state != VELNOR_STATE_BUSY;
        });
        if (std::isfinite(answered))
            times.push_back(answered - start);
    }
    return median(times);
}

// Syncs written to the mount: the median time to the mount's own update and to the agent's.
void positionRelay(Recorder &r, int rounds, double &direct, double &relayed)
{
    writeSwitch(r, kMount, "MOUNT_ON_COORDINATES_SET", "SYNC");
    std::vector<double> mountTimes, agentTimes;
    for (int i = 0; i < rounds; ++i) {
        const size_t from = r.size();
        const double start = seconds();
        writeNumbers(r, kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", 6 + 0.001 * i}, {"DEC", 80}});
        auto update = [&](const std::string &device) {
            return [device](const Recorder::Seen &s) {
                return s.device == device && s.property == "MOUNT_EQUATORIAL_COORDINATES" && s.state == VELNOR_STATE_OK;
            };
        };
        const double atMount = r.waitFor(from, update(kMount));
        const double atAgent = r.waitFor(from, update(kAgent));
        if (std::isfinite(atMount) && std::isfinite(atAgent)) {
            mountTimes.push_back(atMount - start);
            agentTimes.push_back(atAgent - start);
        }
    }
    direct = median(mountTimes);
    relayed = median(agentTimes);
}

int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The median round trip of `request` on a connection to `port`, until an answer ending in '#' (or
// as many bytes as were sent, for the echo).
double tcpRoundTrip(uint16_t port, const std::string &request, bool echo, int rounds)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return NAN;
    std::vector<double> times;
    char buffer[256];
    for (int i = 0; i < rounds; ++i) {
        const double start = seconds();
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            break;
        size_t got = 0;
        bool done = false;
        while (!done) {
            const ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
            done = echo ? got >= request.size() : buffer[got - 1] == '#';
        }
        if (!done)
            break;
        times.push_back(seconds() - start);
    }
    close(fd);
    return median(times);
}

// A plain echo server on a free loopback port, one connection, on a thread of its own.
class EchoServer
{
public:
    EchoServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buffer[256];
            for (;;) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || send(fd, buffer, size_t(n), MSG_NOSIGNAL) != n)
                    break;
            }
            close(fd);
        });
    }
    ~EchoServer()
    {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

uint16_t freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(10, std::atoi(argv[++i]));

    const std::string base =
            (std::filesystem::temp_directory_path() / ("bench_mount_agent_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(base);
    setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
    setenv("VELNOR_MODULE_PATH", buildPath("lib/velnor-y2").c_str(), 0);
    startLibrary();

    Recorder r;
    velnor_driver_entry *mount = nullptr, *agent = nullptr;
    if (velnor_load_driver("velnor_mount_simulator", true, &mount) != VELNOR_OK ||
        velnor_load_driver("velnor_agent_mount", true, &agent) != VELNOR_OK) {
        std::fprintf(stderr, "the mount simulator or the agent did not load\n");
        return 1;
    }
    // The list names the mount once the agent has seen it: the choice is written until it takes.
    bool chosen = false;
    for (int attempt = 0; attempt < 40 && !chosen; ++attempt) {
        const size_t from = r.size();
        writeSwitch(r, kAgent, contract::kMountList, kMount.c_str());
        chosen = std::isfinite(r.waitFor(
                from, [](const Recorder::Seen &s) { return s.device == kAgent && s.property == "MOUNT_TRACKING"; },
                500));
    }
    if (!chosen) {
        std::fprintf(stderr, "the agent did not choose the mount\n");
        return 1;
    }
    writeSwitch(r, kMount, "MOUNT_PARK", "UNPARKED");

    const double direct = trackingRoundTrip(r, kMount, rounds);
    const double through = trackingRoundTrip(r, kAgent, rounds);
    printTime("MOUNT_TRACKING round trip, mount directly", direct);
    printTime("MOUNT_TRACKING round trip, through the agent", through);
    printRatio("agent round trip / direct", through / direct, "<=", 2);

    double mountUpdate = NAN, agentUpdate = NAN;
    positionRelay(r, std::min(rounds, 100), mountUpdate, agentUpdate);
    printTime("sync to the mount's update", mountUpdate);
    printTime("sync to the agent's J2000 update", agentUpdate);
    printRatio("agent position relay / direct", agentUpdate / mountUpdate, "<=", 2);

    const uint16_t port = freePort();
    writeNumbers(r, kAgent, contract::kLx200Configuration, {{"PORT", port}, {"LAN", 0}});
    const size_t started = r.size();
    writeSwitch(r, kAgent, contract::kLx200Server, "STARTED");
    r.waitFor(started, [](const Recorder::Seen &s) {
        return s.device == kAgent && s.property == contract::kLx200Server && s.state != VELNOR_STATE_BUSY;
    });
    const double lx200 = tcpRoundTrip(port, ":GR#", false, rounds * 5);
    double echo = NAN;
    {
        EchoServer server;
        echo = tcpRoundTrip(server.port(), ":GR#", true, rounds * 5);
    }
    printTime("LX200 :GR# round trip", lx200);
    printTime("loopback TCP echo round trip", echo);
    printRatio("LX200 :GR# / TCP echo", lx200 / echo, "<=", 3);

    velnor_remove_driver(agent);
    velnor_remove_driver(mount);
    std::filesystem::remove_all(base);
    return 0;
}

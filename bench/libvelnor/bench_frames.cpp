// A camera frame (48 MB by default) from a driver to a client, measured side by side:
//   - the same bytes over a plain loopback TCP connection, no server (the floor);
//   - through our server, driver module in the server process (2.0: by URL, raw bytes);
//   - through our server, the driver as an INDI executable (base64 from the driver, by URL on);
//   - that driver executable connected to the client directly over TCP (base64, no server);
//   - through Debian's indiserver with that same driver executable (base64 all the way).
// The client is this library's in every case. Prints the time per frame and the ratios.
//
// Each case runs several frames after a few that warm up; the median is compared, and the
// fastest and slowest are printed beside it, with the machine's load.
//
// Then bursts: eight exposures, one every 0.1 s as a camera with short exposures delivers them,
// and then all eight asked for at once (back to back), and how many of them reach a reader that
// reads all the time, whole, and how long until the last of them has: our client through our
// server with the driver module; an INDI 1.7 reader of base64 through our server with the driver
// module and with the driver executable, and through Debian's indiserver with that executable.
// And the server's memory: its resident size before eight frames for an INDI 1.7 reader that
// reads only once all are queued, at the peak, and once that reader has drained them.
//   bench_velnor_frames [--megabytes N] [--frames N] [--indi-frames N] [--burst N]
//                       [--burst-interval-ms N]
#include "bench/libvelnor/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

// The floor: `frames` transfers of `size` bytes between two threads over loopback TCP.
std::vector<double> plainTcp(size_t size, int frames)
{
    int port = 0;
    int listener = velnortools::listenLoopback(port);
    std::vector<char> source(size, 7);
    std::thread sender([&] {
        int fd = accept(listener, nullptr, nullptr);
        char go;
        for (int i = 0; i < frames + 1; ++i) {
            if (recv(fd, &go, 1, MSG_WAITALL) != 1)
                break;
            for (size_t done = 0; done < size;) {
                ssize_t n = send(fd, source.data() + done, size - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
        }
        close(fd);
    });
    int fd = velnortools::connectLoopback(port);
    std::vector<char> target(size);
    std::vector<double> samples;
    for (int i = 0; i < frames + 1; ++i) { // the first one warms up (the target's pages)
        double start = seconds();
        send(fd, "g", 1, MSG_NOSIGNAL);
        for (size_t done = 0; done < size;) {
            ssize_t n = recv(fd, target.data() + done, size - done, 0);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (i)
            samples.push_back(seconds() - start);
    }
    close(fd);
    sender.join();
    close(listener);
    return samples;
}

// Frames through a server: time from asking for a frame to the client's update with its bytes.
// The time of each frame after the warm-up; empty when one failed.
std::vector<double> throughServer(const char *name, int port, size_t size, int frames)
{
    Client client;
    velnor_server_entry *entry = nullptr;
    if (velnor_result result = velnor_connect_server(name, "127.0.0.1", port, &entry); result != VELNOR_OK) {
        std::fprintf(stderr, "%s: cannot connect port %d (%d)\n", name, port, int(result));
        return {};
    }
    const std::string device = std::string("Bench Camera @ ") + name;
    if (!client.waitDefined(device, "FRAME")) {
        std::fprintf(stderr, "%s: the camera was never defined\n", name);
        velnor_disconnect_server(entry);
        return {};
    }
    client.enableBlobs(device);
    // The first frames warm up: the driver makes its frame once, and fresh frame buffers cost a
    // page fault per page until the buffer pools hold enough of them (a streaming camera's
    // steady state is what is measured).
    const int warmUp = 3;
    std::vector<double> samples;
    for (int i = 0; i < frames + warmUp; ++i) {
        double start = seconds();
        client.change(device, "EXPOSE", "SIZE", double(size));
        if (!client.waitFrames(uint64_t(i + 1)) || client.lastFrameSize() != size) {
            std::fprintf(stderr, "%s: frame %d did not arrive whole\n", name, i);
            samples.clear();
            break;
        }
        if (i >= warmUp)
            samples.push_back(seconds() - start);
    }
    velnor_disconnect_server(entry);
    return samples;
}

// An INDI 1.7 client on a plain socket that asks for the camera's frames and counts, as they
// stream past, the frames that arrive whole (base64 of the length `size` gives) and the answers
// to EXPOSE. Nothing is kept but counts.
class InlineReader
{
public:
    InlineReader(int port, size_t size)
        : fd_(velnortools::connectLoopback(port))
        , expectedChars_((size + 2) / 3 * 4)
    {
        scanner_.onTag = [this](const std::string &tag) {
            if (tag.find("<oneBLOB") != std::string::npos)
                blobChars_ = 0;
            else if (tag.find("<defBLOBVector") != std::string::npos && tag.find("FRAME") != std::string::npos)
                defined_ = true;
            else if (tag.find("<setNumberVector") != std::string::npos && tag.find("EXPOSE") != std::string::npos)
                ++answers_;
            else if (tag.find("<message") != std::string::npos)
                message_ = tag;
        };
        scanner_.onBlobText = [this](const char *text, size_t length) {
            blobChars_ += base64Symbols(text, length);
        };
        scanner_.onBlobEnd = [this] {
            if (blobChars_ == expectedChars_) {
                ++whole_;
                lastWholeAt_ = seconds();
            }
        };
        send("<getProperties version='1.7'/><enableBLOB device='Bench Camera'>Also</enableBLOB>");
    }
    ~InlineReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    void send(const std::string &text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    void expose(size_t size, int count)
    {
        for (int i = 0; i < count; ++i)
            send("<newNumberVector device='Bench Camera' name='EXPOSE'><oneNumber name='SIZE'>" + std::to_string(size) +
                 "</oneNumber></newNumberVector>");
    }
    // Reads until `answers` answers to EXPOSE have come in all, the peer closes, or `timeout`
    // seconds have passed.
    void readUntilAnswers(int answers, double timeout)
    {
        readWhile([&] { return answers_ < answers; }, timeout);
    }
    // Reads until the camera's frame is defined (a driver executable defines it once it has
    // started: an exposure asked for before would go nowhere); false when it never is.
    bool readUntilDefined(double timeout)
    {
        readWhile([&] { return !defined_; }, timeout);
        return defined_;
    }
    template<typename Going>
    void readWhile(Going going, double timeout)
    {
        std::vector<char> buffer(1 << 20);
        const double end = seconds() + timeout;
        while (going() && !closed_ && seconds() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                closed_ = true;
            else
                scanner_.feed(buffer.data(), size_t(n));
        }
    }
    int wholeFrames() const { return whole_; }
    double lastWholeAt() const { return lastWholeAt_; }
    int answers() const { return answers_; }
    const std::string &lastMessage() const { return message_; }

private:
    int fd_;
    const size_t expectedChars_;
    IndiStreamScanner scanner_;
    std::string message_;
    bool closed_ = false;
    bool defined_ = false;
    size_t blobChars_ = 0;
    int whole_ = 0, answers_ = 0;
    double lastWholeAt_ = 0;
};

struct Burst
{
    int whole = -1;      // frames that arrived whole; -1: not measured
    double seconds = -1; // from the first exposure to the last whole frame
};

// `frames` exposures, one every `interval` seconds (0: all at once), for an INDI 1.7 reader that
// reads all the time.
Burst burstInline(int port, size_t size, int frames, double interval)
{
    InlineReader reader(port, size);
    if (!reader.readUntilDefined(30)) {
        std::printf("    (the camera was never defined)\n");
        return {};
    }
    const double start = seconds();
    if (interval > 0) {
        for (int i = 0; i < frames; ++i) {
            reader.expose(size, 1);
            reader.readUntilAnswers(frames, interval); // reads meanwhile
        }
    } else {
        reader.expose(size, frames);
    }
    reader.readUntilAnswers(frames, 120);
    if (!reader.lastMessage().empty())
        std::printf("    (it was told: %s)\n", reader.lastMessage().c_str());
    return {reader.wholeFrames(), reader.wholeFrames() ? reader.lastWholeAt() - start : -1};
}

void printBurst(const char *what, const Burst &burst, int frames)
{
    if (burst.whole < 0)
        std::printf("  %-58s    failed\n", what);
    else if (burst.whole == 0)
        std::printf("  %-58s %5d of %d\n", what, burst.whole, frames);
    else
        std::printf("  %-58s %5d of %d in %.2f s\n", what, burst.whole, frames, burst.seconds);
}

// The same for our client, by URL (the time is to the last frame, whole or not).
Burst burstOurClient(const char *name, int port, size_t size, int frames, double interval)
{
    Client client;
    velnor_server_entry *entry = nullptr;
    if (velnor_connect_server(name, "127.0.0.1", port, &entry) != VELNOR_OK)
        return {};
    const std::string device = std::string("Bench Camera @ ") + name;
    if (!client.waitDefined(device, "FRAME"))
        return {};
    client.enableBlobs(device);
    const double start = seconds();
    for (int i = 0; i < frames; ++i) {
        client.change(device, "EXPOSE", "SIZE", double(size));
        if (interval > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
    client.waitFrames(uint64_t(frames), std::chrono::seconds(30));
    Burst burst{int(client.frames()), seconds() - start};
    velnor_disconnect_server(entry);
    return burst;
}

// VmRSS and VmHWM of a process, in MB.
std::pair<double, double> residentMegabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = -1, peak = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atof(line.c_str() + 6) / 1024;
        else if (line.rfind("VmHWM:", 0) == 0)
            peak = std::atof(line.c_str() + 6) / 1024;
    }
    return {rss, peak};
}

} // namespace

int main(int argc, char **argv)
{
    size_t megabytes = 48;
    int frames = 5, indiFrames = 2, burst = 8, burstIntervalMs = 100;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = size_t(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--indi-frames"))
            indiFrames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--burst"))
            burst = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--burst-interval-ms"))
            burstIntervalMs = std::atoi(argv[++i]);
    }
    const size_t size = megabytes << 20;
    const std::string driver = buildPath("bench/drivers/velnor-bench-driver");
    startLibrary();
    printMachineLoad();
    std::printf("A %zu MB frame from a driver to a client, time per frame (median):\n", megabytes);

    const std::vector<double> raw = plainTcp(size, frames);
    printTimes("plain TCP, no server", raw);
    std::vector<double> module, executable, direct, indi;
    {
        Host host({"--module", "velnor_bench_camera"});
        module = throughServer("bench-module", host.port(), size, frames);
        printTimes("our server, driver module", module);
    }
    {
        Host host({"--driver", driver});
        executable = throughServer("bench-driver", host.port(), size, frames);
        printTimes("our server, driver executable", executable);
    }
    {
        velnortools::HostProcess listening(driver, {"--listen"});
        direct = throughServer("bench-direct", listening.port(), size, frames);
        printTimes("the driver executable directly, no server", direct);
    }
    {
        Indiserver server({driver});
        if (server.ready())
            indi = throughServer("bench-indi", server.port(), size, indiFrames);
        printTimes("Debian's indiserver, the same driver executable", indi);
    }

    // The bursts: one exposure every `interval`, then all at once.
    struct Bursts
    {
        Burst ourClient, moduleInline, driverInline, indiInline;
    };
    Bursts bursts[2];
    const double intervals[2] = {burstIntervalMs / 1000.0, 0};
    for (int b = 0; b < 2; ++b) {
        Bursts &r = bursts[b];
        if (intervals[b] > 0)
            std::printf("%d exposures of %zu MB, one every %d ms, frames that reach a reader that reads all the time "
                        "whole:\n",
                        burst, megabytes, burstIntervalMs);
        else
            std::printf("%d exposures of %zu MB asked for at once (back to back), frames that reach a reader that "
                        "reads all the time whole:\n",
                        burst, megabytes);
        {
            Host host({"--module", "velnor_bench_camera"});
            r.ourClient = burstOurClient("bench-burst", host.port(), size, burst, intervals[b]);
            printBurst("our server, driver module, our client (by URL)", r.ourClient, burst);
            r.moduleInline = burstInline(host.port(), size, burst, intervals[b]);
            printBurst("our server, driver module, INDI 1.7 reader", r.moduleInline, burst);
        }
        {
            Host host({"--driver", driver});
            r.driverInline = burstInline(host.port(), size, burst, intervals[b]);
            printBurst("our server, driver executable, INDI 1.7 reader", r.driverInline, burst);
        }
        {
            Indiserver server({driver});
            if (server.ready())
                r.indiInline = burstInline(server.port(), size, burst, intervals[b]);
            printBurst("Debian's indiserver, driver executable, INDI 1.7 reader", r.indiInline, burst);
        }
    }

    std::printf("Our server's memory (driver module), %d frames for an INDI 1.7 reader that reads once all are "
                "queued (client limit raised to hold them all):\n",
                burst);
    double memoryStart, memoryPeak, memoryAfter;
    {
        const std::string roomForAll = "VELNOR_MAX_CLIENT_BACKLOG_BYTES=" + std::to_string(size_t(4) << 30);
        Host host({"--module", "velnor_bench_camera"}, {roomForAll});
        InlineReader reader(host.port(), size);
        reader.readUntilDefined(30);
        reader.expose(size, 1); // the camera makes its frame once: that buffer is the camera's
        reader.readUntilAnswers(1, 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        memoryStart = residentMegabytes(host.process().pid()).first;
        reader.expose(size, burst);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the reader is slow
        reader.readUntilAnswers(burst + 1, 120);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // drained and idle
        std::tie(memoryAfter, memoryPeak) = residentMegabytes(host.process().pid());
        std::printf("  %-58s %5d of %d\n", "frames read whole", reader.wholeFrames() - 1, burst);
    }
    std::printf("  %-58s %9.1f MB\n", "resident at the start", memoryStart);
    std::printf("  %-58s %9.1f MB\n", "resident at the peak", memoryPeak);
    std::printf("  %-58s %9.1f MB\n", "resident once the reader has drained them", memoryAfter);
    printMachineLoad();

    bool failed =
            raw.empty() || module.empty() || executable.empty() || direct.empty() || indi.empty() || memoryStart <= 0;
    for (const Bursts &r : bursts)
        failed = failed || r.ourClient.whole < 0 || r.moduleInline.whole < 0 || r.driverInline.whole < 0 ||
                 r.indiInline.whole < 0;
    if (failed) {
        std::printf("a measurement failed: no ratios\n");
        return 1;
    }
    const double m = medianSeconds(module), e = medianSeconds(executable), i = medianSeconds(indi);
    printRatio("indiserver / our server (same driver executable)", i / e, ">=", 25);
    printRatio("indiserver / our server (driver module)", i / m, ">=", 25);
    printRatio("our server (driver module) / no server", m / medianSeconds(raw), "<=", 2);
    printRatio("our server (driver executable) / that driver directly", e / medianSeconds(direct), "<=", 2);
    for (int b = 0; b < 2; ++b) {
        const Bursts &r = bursts[b];
        const std::string when = intervals[b] > 0 ? std::to_string(burstIntervalMs) + " ms apart" : "at once";
        // Every frame to every reader of ours; against indiserver, the time a whole frame takes.
        printRatio(("burst " + when + ", whole, our client / all").c_str(), double(r.ourClient.whole) / burst, ">=", 1);
        printRatio(("burst " + when + ", whole, INDI 1.7, module / all").c_str(), double(r.moduleInline.whole) / burst,
                   ">=", 1);
        printRatio(("burst " + when + ", whole, INDI 1.7, executable / all").c_str(),
                   double(r.driverInline.whole) / burst, ">=", 1);
        if (r.indiInline.whole > 0 && r.driverInline.whole > 0)
            printRatio(("burst " + when + ", time a frame, ours / indiserver").c_str(),
                       (r.driverInline.seconds / r.driverInline.whole) / (r.indiInline.seconds / r.indiInline.whole),
                       "<=", 1);
        else
            std::printf("RATIO %-52s    none   (indiserver's reader got no frame whole, or ours none)\n",
                        ("burst " + when + ", time a frame, ours / indiserver").c_str());
    }
    printRatio("server memory once drained / at the start", memoryAfter / memoryStart, "<=", 1.5);
    return 0;
}

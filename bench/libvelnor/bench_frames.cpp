// A camera frame (48 MB by default) from a driver to a client, measured side by side:
//   - the same bytes over a plain loopback TCP connection, no server (the floor);
//   - through our server, driver module in the server process (2.0: by URL, raw bytes);
//   - through our server, the driver as an INDI executable (base64 from the driver, by URL on);
//   - that driver executable connected to the client directly over TCP (base64, no server);
//   - through Debian's indiserver with that same driver executable (base64 all the way).
// The client is this library's in every case. Prints the time per frame and the ratios.
//
// Then a burst: eight exposures taken back to back, one every 0.1 s, as a camera with short
// exposures delivers them, and how many of them reach a reader that reads all the time, whole
// (our client through our server with the driver module; an INDI 1.7 reader of base64 through
// our server and through Debian's indiserver with the driver executable). And the server's
// memory: its resident size before eight frames for an INDI 1.7 reader that reads only once all
// are queued, at the peak, and once that reader has drained them.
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
double plainTcp(size_t size, int frames)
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
    double total = 0;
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
            total += seconds() - start;
    }
    close(fd);
    sender.join();
    close(listener);
    return total / frames;
}

// Frames through a server: time from asking for a frame to the client's update with its bytes.
double throughServer(const char *name, int port, size_t size, int frames)
{
    Client client;
    velnor_server_entry *entry = nullptr;
    if (velnor_result result = velnor_connect_server(name, "127.0.0.1", port, &entry); result != VELNOR_OK) {
        std::fprintf(stderr, "%s: cannot connect port %d (%d)\n", name, port, int(result));
        return -1;
    }
    const std::string device = std::string("Bench Camera @ ") + name;
    if (!client.waitDefined(device, "FRAME")) {
        std::fprintf(stderr, "%s: the camera was never defined\n", name);
        velnor_disconnect_server(entry);
        return -1;
    }
    client.enableBlobs(device);
    // The first frames warm up: the driver makes its frame once, and fresh frame buffers cost a
    // page fault per page until the buffer pools hold enough of them (a streaming camera's
    // steady state is what is measured).
    const int warmUp = 3;
    double total = 0;
    for (int i = 0; i < frames + warmUp; ++i) {
        double start = seconds();
        client.change(device, "EXPOSE", "SIZE", double(size));
        if (!client.waitFrames(uint64_t(i + 1)) || client.lastFrameSize() != size) {
            std::fprintf(stderr, "%s: frame %d did not arrive whole\n", name, i);
            total = -1;
            break;
        }
        if (i >= warmUp)
            total += seconds() - start;
    }
    velnor_disconnect_server(entry);
    return total < 0 ? -1 : total / frames;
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
            else if (tag.find("<setNumberVector") != std::string::npos && tag.find("EXPOSE") != std::string::npos)
                ++answers_;
            else if (tag.find("<message") != std::string::npos)
                message_ = tag;
        };
        scanner_.onBlobText = [this](const char *text, size_t length) {
            blobChars_ += base64Symbols(text, length);
        };
        scanner_.onBlobEnd = [this] {
            whole_ += blobChars_ == expectedChars_;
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
        std::vector<char> buffer(1 << 20);
        const double end = seconds() + timeout;
        while (answers_ < answers && !closed_ && seconds() < end) {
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
    int answers() const { return answers_; }
    const std::string &lastMessage() const { return message_; }

private:
    int fd_;
    const size_t expectedChars_;
    IndiStreamScanner scanner_;
    std::string message_;
    bool closed_ = false;
    size_t blobChars_ = 0;
    int whole_ = 0, answers_ = 0;
};

// `frames` exposures, one every `interval` seconds, for an INDI 1.7 reader that reads all the
// time.
int burstInline(int port, size_t size, int frames, double interval)
{
    InlineReader reader(port, size);
    reader.readUntilAnswers(0, 0.5); // the definitions
    for (int i = 0; i < frames; ++i) {
        reader.expose(size, 1);
        reader.readUntilAnswers(frames, interval); // reads meanwhile
    }
    reader.readUntilAnswers(frames, 120);
    if (!reader.lastMessage().empty())
        std::printf("    (it was told: %s)\n", reader.lastMessage().c_str());
    return reader.wholeFrames();
}

// The same for our client, by URL.
int burstOurClient(const char *name, int port, size_t size, int frames, double interval)
{
    Client client;
    velnor_server_entry *entry = nullptr;
    if (velnor_connect_server(name, "127.0.0.1", port, &entry) != VELNOR_OK)
        return -1;
    const std::string device = std::string("Bench Camera @ ") + name;
    if (!client.waitDefined(device, "FRAME"))
        return -1;
    client.enableBlobs(device);
    for (int i = 0; i < frames; ++i) {
        client.change(device, "EXPOSE", "SIZE", double(size));
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
    client.waitFrames(uint64_t(frames), std::chrono::seconds(30));
    int delivered = int(client.frames());
    velnor_disconnect_server(entry);
    return delivered;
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
    std::printf("A %zu MB frame from a driver to a client, time per frame:\n", megabytes);

    double raw = plainTcp(size, frames);
    printTime("plain TCP, no server", raw);
    double module, executable, indi;
    {
        Host host({"--module", "velnor_bench_camera"});
        module = throughServer("bench-module", host.port(), size, frames);
        printTime("our server, driver module", module);
    }
    {
        Host host({"--driver", driver});
        executable = throughServer("bench-driver", host.port(), size, frames);
        printTime("our server, driver executable", executable);
    }
    double direct;
    {
        velnortools::HostProcess listening(driver, {"--listen"});
        direct = throughServer("bench-direct", listening.port(), size, frames);
        printTime("the driver executable directly, no server", direct);
    }
    {
        Indiserver server({driver});
        indi = server.ready() ? throughServer("bench-indi", server.port(), size, indiFrames) : -1;
        printTime("Debian's indiserver, the same driver executable", indi);
    }

    const double interval = burstIntervalMs / 1000.0;
    std::printf("%d exposures of %zu MB, one every %d ms, frames that reach a reader that reads all the time whole:\n",
                burst, megabytes, burstIntervalMs);
    int burstOurs, burstInlineOurs, burstIndi;
    {
        Host host({"--module", "velnor_bench_camera"});
        burstOurs = burstOurClient("bench-burst", host.port(), size, burst, interval);
        std::printf("  %-58s %5d of %d\n", "our server, driver module, our client (by URL)", burstOurs, burst);
        burstInlineOurs = burstInline(host.port(), size, burst, interval);
        std::printf("  %-58s %5d of %d\n", "our server, driver module, INDI 1.7 reader", burstInlineOurs, burst);
    }
    {
        Indiserver server({driver});
        burstIndi = server.ready() ? burstInline(server.port(), size, burst, interval) : -1;
        std::printf("  %-58s %5d of %d\n", "Debian's indiserver, driver executable, INDI 1.7 reader", burstIndi, burst);
    }

    std::printf("Our server's memory (driver module), %d frames for an INDI 1.7 reader that reads once all are "
                "queued (client limit raised to hold them all):\n",
                burst);
    double memoryStart, memoryPeak, memoryAfter;
    {
        const std::string roomForAll = "VELNOR_MAX_CLIENT_BACKLOG_BYTES=" + std::to_string(size_t(4) << 30);
        Host host({"--module", "velnor_bench_camera"}, {roomForAll});
        InlineReader reader(host.port(), size);
        reader.readUntilAnswers(0, 0.5);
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

    if (raw <= 0 || module <= 0 || executable <= 0 || direct <= 0 || indi <= 0 || burstIndi < 0 || memoryStart <= 0) {
        std::printf("a measurement failed\n");
        return 1;
    }
    printRatio("indiserver / our server (same driver executable)", indi / executable, ">=", 25);
    printRatio("indiserver / our server (driver module)", indi / module, ">=", 25);
    printRatio("our server (driver module) / no server", module / raw, "<=", 2);
    printRatio("our server (driver executable) / that driver directly", executable / direct, "<=", 2);
    // Counted against the whole burst where indiserver delivered none.
    const double indiDelivered = burstIndi > 0 ? burstIndi : burst;
    printRatio("burst frames whole, our client / indiserver's reader", burstOurs / indiDelivered, ">=", 1);
    printRatio("burst frames whole, our INDI 1.7 reader / indiserver's", burstInlineOurs / indiDelivered, ">=", 1);
    printRatio("server memory once drained / at the start", memoryAfter / memoryStart, "<=", 1.5);
    return 0;
}

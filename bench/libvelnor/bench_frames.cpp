// A camera frame (48 MB by default) from a driver to a client, measured side by side:
//   - the same bytes over a plain loopback TCP connection, no server (the floor);
//   - through our server, driver module in the server process (2.0: by URL, raw bytes);
//   - through our server, the driver as an INDI executable (base64 from the driver, by URL on);
//   - that driver executable connected to the client directly over TCP (base64, no server);
//   - through Debian's indiserver with that same driver executable (base64 all the way).
// The client is this library's in every case. Prints the time per frame and the ratios.
//   bench_velnor_frames [--megabytes N] [--frames N] [--indi-frames N]
#include "BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <thread>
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

} // namespace

int main(int argc, char **argv)
{
    size_t megabytes = 48;
    int frames = 5, indiFrames = 2;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = size_t(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--indi-frames"))
            indiFrames = std::atoi(argv[++i]);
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
    if (raw <= 0 || module <= 0 || executable <= 0 || direct <= 0 || indi <= 0) {
        std::printf("a measurement failed\n");
        return 1;
    }
    printRatio("indiserver / our server (same driver executable)", indi / executable, ">=", 25);
    printRatio("indiserver / our server (driver module)", indi / module, ">=", 25);
    printRatio("our server (driver module) / no server", module / raw, "<=", 2);
    printRatio("our server (driver executable) / that driver directly", executable / direct, "<=", 2);
    return 0;
}

// Property round trips and pipelined updates, measured side by side:
//   - round trip with the driver executable connected to the client directly (over TCP, or by
//     its pipes as a driver this process runs), through our server (the driver runs under
//     velnor-host, TCP between it and the client), and through Debian's indiserver running the
//     same executable, the peer with the same two hops;
//   - updates a second, pipelined, through our server, for a driver module and the executable.
//   bench_velnor_roundtrip [--trips N] [--rounds N] [--updates N]
#include "bench/libvelnor/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace bench;

namespace {

double roundTrip(Client &client, const std::string &device, int trips, double &next)
{
    double start = seconds();
    for (int i = 0; i < trips; ++i) {
        client.change(device, "ECHO", "VALUE", ++next);
        if (!client.waitEcho(next))
            return -1;
    }
    return (seconds() - start) / trips;
}

double pipelined(Client &client, const std::string &device, int updates, double &next)
{
    double start = seconds();
    for (int i = 0; i < updates; ++i)
        client.change(device, "ECHO", "VALUE", ++next);
    if (!client.waitEcho(next))
        return -1;
    return updates / (seconds() - start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int trips = 200, rounds = 15, updates = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--trips"))
            trips = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--updates"))
            updates = std::atoi(argv[++i]);
    }
    const std::string driver = buildPath("bench/drivers/velnor-bench-driver");
    startLibrary();
    // All three side by side, measured in turns, so that the load of the machine falls on each
    // alike: the driver executable run by this process (direct), the same executable under a
    // server in another process, and the camera module in a server.
    Host driverHost({"--driver", driver});
    Host moduleHost({"--module", "velnor_bench_camera"});
    velnortools::HostProcess listening(driver, {"--listen"});
    Indiserver indiserver({driver});
    Client client;
    velnor_subprocess_entry *direct = nullptr;
    velnor_server_entry *byDriver = nullptr, *byModule = nullptr, *byTcp = nullptr, *byIndi = nullptr;
    const std::string local = "Bench Camera", served = "Bench Camera @ rt-driver", module = "Bench Camera @ rt-module",
                      tcp = "Bench Camera @ rt-direct", indi = "Bench Camera @ rt-indi";
    if (!indiserver.ready() || velnor_start_subprocess(driver.c_str(), &direct) != VELNOR_OK ||
        velnor_connect_server("rt-driver", "127.0.0.1", driverHost.port(), &byDriver) != VELNOR_OK ||
        velnor_connect_server("rt-module", "127.0.0.1", moduleHost.port(), &byModule) != VELNOR_OK ||
        velnor_connect_server("rt-direct", "127.0.0.1", listening.port(), &byTcp) != VELNOR_OK ||
        velnor_connect_server("rt-indi", "127.0.0.1", indiserver.port(), &byIndi) != VELNOR_OK) {
        std::printf("the setup failed\n");
        return 1;
    }
    {
        // A driver defines its properties when asked: the direct TCP one is asked by our client.
        if (!client.waitDefined(local, "ECHO") || !client.waitDefined(served, "ECHO") ||
            !client.waitDefined(module, "ECHO") || !client.waitDefined(tcp, "ECHO") ||
            !client.waitDefined(indi, "ECHO")) {
            std::printf("the setup failed\n");
            return 1;
        }
    }
    double next = 0;
    std::vector<double> pipeTimes, tcpTimes, servedTimes, moduleTimes, indiTimes;
    for (const auto *device : {&local, &tcp, &served, &module, &indi}) // warm up
        roundTrip(client, *device, 50, next);
    for (int round = 0; round < rounds; ++round) {
        pipeTimes.push_back(roundTrip(client, local, trips, next));
        tcpTimes.push_back(roundTrip(client, tcp, trips, next));
        servedTimes.push_back(roundTrip(client, served, trips, next));
        moduleTimes.push_back(roundTrip(client, module, trips, next));
        indiTimes.push_back(roundTrip(client, indi, trips, next));
    }
    double moduleRate = 0, driverRate = 0;
    for (int round = 0; round < 3; ++round) {
        moduleRate = std::max(moduleRate, pipelined(client, module, updates, next));
        driverRate = std::max(driverRate, pipelined(client, served, updates, next));
    }
    velnor_kill_subprocess(direct);
    velnor_disconnect_server(byDriver);
    velnor_disconnect_server(byModule);
    velnor_disconnect_server(byTcp);
    velnor_disconnect_server(byIndi);

    double pipeTrip = median(pipeTimes), tcpTrip = median(tcpTimes), servedTrip = median(servedTimes),
           moduleTrip = median(moduleTimes), indiTrip = median(indiTimes);
    std::printf("Property round trip (change, then the update that answers it), median of %d rounds:\n", rounds);
    printTime("driver executable, direct over TCP (no server)", tcpTrip);
    printTime("driver executable, direct by its pipes (no server)", pipeTrip);
    printTime("driver executable, through our server", servedTrip);
    printTime("driver module, through our server", moduleTrip);
    printTime("driver executable, through Debian's indiserver", indiTrip);
    std::printf("Pipelined updates through our server (best of 3 runs of %d):\n", updates);
    std::printf("  %-58s %9.0f /s\n", "driver module", moduleRate);
    std::printf("  %-58s %9.0f /s\n", "driver executable", driverRate);
    if (pipeTrip <= 0 || tcpTrip <= 0 || servedTrip <= 0 || moduleTrip <= 0 || indiTrip <= 0 || moduleRate <= 0 ||
        driverRate <= 0) {
        std::printf("a measurement failed\n");
        return 1;
    }
    printRatio("round trip: through our server / direct over TCP", servedTrip / tcpTrip, "<=", 2);
    printRatio("round trip: through our server / direct by pipes", servedTrip / pipeTrip, "<=", 2);
    // A server is a second hop: each way crosses two connections and wakes two readers where the
    // direct client crosses one. indiserver, running the same executable, pays the same.
    std::printf("round trip: through indiserver / direct over TCP: %.2f (for information)\n", indiTrip / tcpTrip);
    printRatio("round trip: through our server / through indiserver", servedTrip / indiTrip, "<=", 1);
    printRatio("updates a second (module) / 20,000", moduleRate / 20000, ">=", 1);
    printRatio("updates a second (executable) / 20,000", driverRate / 20000, ">=", 1);
    return 0;
}

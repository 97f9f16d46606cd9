// Debian's INDI client sees the simulators through our bus server: indi_getprop, a plain INDI
// 1.7 client, lists their devices and reads their properties over TCP on 127.0.0.1.

#include "BusClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using simtest::BusClient;
using simtest::LoadedModule;

namespace {

// The server reports its client count once it listens; the port is known from then on.
std::mutex serverMutex;
std::condition_variable serverChanged;
int serverClients = -1;
bool serverReturned = false;
velnor_result serverResult = VELNOR_OK;

void clientCount(int count)
{
    std::lock_guard lock(serverMutex);
    serverClients = count;
    serverChanged.notify_all();
}

void serve()
{
    const velnor_result result = velnor_server_start(&clientCount);
    std::lock_guard lock(serverMutex);
    serverReturned = true;
    serverResult = result;
    serverChanged.notify_all();
}

// True once the server listens; false when it returned or did not report in time.
bool waitForServer()
{
    std::unique_lock lock(serverMutex);
    serverChanged.wait_for(lock, std::chrono::seconds(10), [] { return serverClients >= 0 || serverReturned; });
    return serverClients >= 0;
}

// Runs a command and returns what it printed on its standard output.
std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

} // namespace

TEST(SimulatorsOverIndi, IndiGetpropReadsTheSimulatorsThroughOurServer)
{
    LoadedModule ccd("velnor_ccd_simulator");
    LoadedModule dslr("velnor_dslr_simulator");
    LoadedModule shutter("velnor_shutter_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    BusClient bus;
    ASSERT_TRUE(bus.connect("Focuser Simulator", "FOCUSER_POSITION"));

    velnor_server_tcp_port = 0;
    std::thread server(&serve);
    if (!waitForServer()) {
        velnor_server_shutdown();
        server.join();
        FAIL() << "the server did not start (" << serverResult << ")";
    }
    const int port = velnor_server_tcp_port;
    ASSERT_GT(port, 0);

    const std::string base = "indi_getprop -h 127.0.0.1 -p " + std::to_string(port) + " -t 3 ";
    const std::string all = run(base + "'*.INFO.DEVICE_INTERFACE' 'Focuser Simulator.FOCUSER_POSITION.POSITION' "
                                       "'Focuser Simulator.CONNECTION.CONNECTED'");
    const std::set<std::string> expected = {
        "Camera Simulator.INFO.DEVICE_INTERFACE=2",       "Guide Camera Simulator.INFO.DEVICE_INTERFACE=2",
        "Guide Port Simulator.INFO.DEVICE_INTERFACE=4",   "Wheel Simulator.INFO.DEVICE_INTERFACE=16",
        "Focuser Simulator.INFO.DEVICE_INTERFACE=8",      "DSLR Simulator.INFO.DEVICE_INTERFACE=2",
        "Shutter Simulator.INFO.DEVICE_INTERFACE=32768",  "Focuser Simulator.FOCUSER_POSITION.POSITION=50000",
        "Focuser Simulator.CONNECTION.CONNECTED=On"};
    for (const std::string &line : expected)
        EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\nin:\n" << all;

    velnor_server_shutdown();
    server.join();
}

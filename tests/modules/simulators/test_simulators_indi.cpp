// Debian's INDI client sees the simulators through our bus server: indi_getprop, a plain INDI
// 1.7 client, lists their devices and reads their properties over TCP on 127.0.0.1.

#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using bustest::ChildProcess;
using bustest::LocalServer;
using simtest::BusClient;
using simtest::LoadedModule;

TEST(SimulatorsOverIndi, IndiGetpropReadsTheSimulatorsThroughOurServer)
{
    LoadedModule ccd("velnor_ccd_simulator");
    LoadedModule dslr("velnor_dslr_simulator");
    LoadedModule shutter("velnor_shutter_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    BusClient bus;
    ASSERT_TRUE(bus.connect("Focuser Simulator", "FOCUSER_POSITION"));

    LocalServer server;
    const int port = server.port();
    ASSERT_GT(port, 0) << "the server did not start";

    ChildProcess getprop({"indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "3",
                          "*.INFO.DEVICE_INTERFACE", "Focuser Simulator.FOCUSER_POSITION.POSITION",
                          "Focuser Simulator.CONNECTION.CONNECTED"});
    const std::string all = bustest::output(getprop);
    getprop.finish();
    const std::set<std::string> expected = {
            "Camera Simulator.INFO.DEVICE_INTERFACE=2",      "Guide Camera Simulator.INFO.DEVICE_INTERFACE=2",
            "Guide Port Simulator.INFO.DEVICE_INTERFACE=4",  "Wheel Simulator.INFO.DEVICE_INTERFACE=16",
            "Focuser Simulator.INFO.DEVICE_INTERFACE=8",     "DSLR Simulator.INFO.DEVICE_INTERFACE=2",
            "Shutter Simulator.INFO.DEVICE_INTERFACE=32768", "Focuser Simulator.FOCUSER_POSITION.POSITION=50000",
            "Focuser Simulator.CONNECTION.CONNECTED=On"};
    for (const std::string &line : expected)
        EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\nin:\n" << all;
}

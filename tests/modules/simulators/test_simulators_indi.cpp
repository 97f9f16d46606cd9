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

// The mount, dome, GPS, rotator and joystick simulators, connected, as indi_getprop lists them:
// every device with its interface bits and its properties. An INDI 1.7 client never gets the
// mount's "MOUNT_ALIGNMENT_DELETE_POINTS" while it has no sync point (INDI wants at least one
// member in a vector), gets it once a sync added one, and has it deleted when that point is
// deleted again. Nor does it get the targets of number items, which only our 2.0 peers know.
TEST(SimulatorsOverIndi, IndiClientsSeeTheSiteSimulatorsAndNoEmptyVector)
{
    constexpr const char *kIndiMount = "Mount Simulator";
    LoadedModule mount("velnor_mount_simulator");
    LoadedModule dome("velnor_dome_simulator");
    LoadedModule gps("velnor_gps_simulator");
    LoadedModule rotator("velnor_rotator_simulator");
    LoadedModule joystick("velnor_joystick_simulator");
    BusClient bus;
    const std::pair<const char *, const char *> ready[] = {{kIndiMount, "MOUNT_EQUATORIAL_COORDINATES"},
                                                           {"Observatory Dome Simulator", "DOME_SHUTTER"},
                                                           {"GPS Receiver Simulator", "GPS_STATUS"},
                                                           {"Field Rotator Simulator", "ROTATOR_POSITION"},
                                                           {"Joystick Simulator", "JOYSTICK_AXES"}};
    for (const auto &[device, property] : ready)
        ASSERT_TRUE(bus.connect(device, property)) << device;
    ASSERT_TRUE(bus.has(kIndiMount, "MOUNT_ALIGNMENT_DELETE_POINTS"));
    ASSERT_TRUE(bus.current(kIndiMount, "MOUNT_ALIGNMENT_DELETE_POINTS")->switches.empty());

    LocalServer server;
    const int port = server.port();
    ASSERT_GT(port, 0) << "the server did not start";

    // What indi_getprop lists: a line per item, "device.property.item=value". Values that move
    // with time (coordinates, the clock, the GPS lights) are checked up to the "=".
    ChildProcess getprop({"indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "3", "*.*.*"});
    const std::string all = bustest::output(getprop);
    getprop.finish();
    const char *const listed[] = {
            "Mount Simulator.INFO.DEVICE_INTERFACE=1",
            "Mount Simulator.CONNECTION.CONNECTED=On",
            "Mount Simulator.MOUNT_EQUATORIAL_COORDINATES.RA=",
            "Mount Simulator.MOUNT_EQUATORIAL_COORDINATES.DEC=",
            "Mount Simulator.MOUNT_EPOCH.JNOW=On",
            "Mount Simulator.MOUNT_HORIZONTAL_COORDINATES.ALT=",
            "Mount Simulator.MOUNT_HORIZONTAL_COORDINATES.AZ=",
            "Mount Simulator.MOUNT_ON_COORDINATES_SET.TRACK=On",
            "Mount Simulator.MOUNT_ABORT_MOTION.ABORT_MOTION=Off",
            "Mount Simulator.MOUNT_MOTION_RA.WEST=Off",
            "Mount Simulator.MOUNT_MOTION_DEC.SOUTH=Off",
            "Mount Simulator.MOUNT_SLEW_RATE.CENTERING=On",
            "Mount Simulator.MOUNT_TRACKING.OFF=On",
            "Mount Simulator.MOUNT_TRACK_RATE.SIDEREAL=On",
            "Mount Simulator.MOUNT_TRACK_RATE.CUSTOM=Off",
            "Mount Simulator.MOUNT_CUSTOM_TRACK_RATE.DEC=0",
            "Mount Simulator.MOUNT_PARK.PARKED=On",
            "Mount Simulator.MOUNT_HOME.HOME=Off",
            "Mount Simulator.MOUNT_SIDE_OF_PIER.EAST=",
            "Mount Simulator.GEOGRAPHIC_COORDINATES.ELEVATION=200",
            "Mount Simulator.TIME_UTC.UTC=",
            "Mount Simulator.SIMULATOR_ERRORS.POLAR_AZ=-18",
            "Mount Simulator.SIMULATOR_TRUTH.DEC=",
            "Mount Simulator.SIMULATOR_SPEED.FACTOR=1",
            "Mount Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "Mount Simulator.SIMULATOR_EPOCH.JNOW=On",
            "Observatory Dome Simulator.INFO.DEVICE_INTERFACE=32",
            "Observatory Dome Simulator.DOME_HORIZONTAL_COORDINATES.AZ=0",
            "Observatory Dome Simulator.DOME_ABORT_MOTION.ABORT=Off",
            "Observatory Dome Simulator.DOME_PARK.UNPARKED=On",
            "Observatory Dome Simulator.DOME_SHUTTER.CLOSED=On",
            "Observatory Dome Simulator.GEOGRAPHIC_COORDINATES.LATITUDE=",
            "Observatory Dome Simulator.TIME_UTC.OFFSET=0",
            "Observatory Dome Simulator.SIMULATOR_SPEED.FACTOR=1",
            "Observatory Dome Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "GPS Receiver Simulator.INFO.DEVICE_INTERFACE=64",
            "GPS Receiver Simulator.GPS_STATUS.3D_FIX=",
            "GPS Receiver Simulator.GEOGRAPHIC_COORDINATES.LONGITUDE=",
            "GPS Receiver Simulator.TIME_UTC.UTC=",
            "GPS Receiver Simulator.SIMULATOR_SITE.ELEVATION=120",
            "GPS Receiver Simulator.SIMULATOR_FIX.3D=On",
            "GPS Receiver Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "Field Rotator Simulator.INFO.DEVICE_INTERFACE=4096",
            "Field Rotator Simulator.ROTATOR_POSITION.POSITION=0",
            "Field Rotator Simulator.ROTATOR_ABORT_MOTION.ABORT=Off",
            "Field Rotator Simulator.SIMULATOR_READ_ONLY.OFF=On",
            "Field Rotator Simulator.SIMULATOR_SPEED.FACTOR=1",
            "Joystick Simulator.INFO.DEVICE_INTERFACE=0",
            "Joystick Simulator.JOYSTICK_AXES.Y=0",
            "Joystick Simulator.JOYSTICK_BUTTONS.BUTTON_4=Off",
    };
    for (const char *line : listed) {
        const bool whole = std::string(line).back() != '=';
        const std::string wanted = "\n" + std::string(line) + (whole ? "\n" : "");
        EXPECT_NE(("\n" + all).find(wanted), std::string::npos) << line << "\nin:\n" << all;
    }
    EXPECT_EQ(all.find("MOUNT_ALIGNMENT_DELETE_POINTS"), std::string::npos) << all;

    // A raw INDI 1.7 connection: what the server sends it, in order.
    bustest::RawClient legacy(port);
    ASSERT_TRUE(legacy.send("<getProperties version='1.7'/><pingRequest uid='defined'/>"));
    ASSERT_TRUE(legacy.readUntil("<pingReply uid=\"defined\""));
    const std::string defined = legacy.received();
    EXPECT_NE(defined.find("<defNumberVector device=\"Mount Simulator\" name=\"MOUNT_EQUATORIAL_COORDINATES\""),
              std::string::npos)
            << defined;
    EXPECT_EQ(defined.find("name=\"MOUNT_ALIGNMENT_DELETE_POINTS\""), std::string::npos) << defined;
    EXPECT_EQ(defined.find(" target="), std::string::npos) << defined;

    // A sync (allowed while parked) adds point 1: the 1.7 client gets the vector with it, and
    // indi_getprop lists it.
    const auto *coordinates = bus.current(kIndiMount, "MOUNT_EQUATORIAL_COORDINATES");
    const double ra = coordinates->value("RA"), dec = coordinates->value("DEC") - 1;
    size_t from = bus.eventCount();
    bus.switchOn(kIndiMount, "MOUNT_ON_COORDINATES_SET", "SYNC");
    ASSERT_TRUE(bus.waitForState(kIndiMount, "MOUNT_ON_COORDINATES_SET", VELNOR_STATE_OK, from));
    bus.numbers(kIndiMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        const auto *points = b.current(kIndiMount, "MOUNT_ALIGNMENT_DELETE_POINTS");
        return points && points->switches.count("POINT_1");
    }));
    ASSERT_TRUE(legacy.readUntil("<defSwitchVector device=\"Mount Simulator\" name=\"MOUNT_ALIGNMENT_DELETE_POINTS\""));
    ASSERT_TRUE(legacy.readUntil("name=\"POINT_1\""));
    ChildProcess points({"indi_getprop", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "3",
                         "Mount Simulator.MOUNT_ALIGNMENT_DELETE_POINTS.*"});
    const std::string pointList = bustest::output(points);
    points.finish();
    EXPECT_NE(pointList.find("Mount Simulator.MOUNT_ALIGNMENT_DELETE_POINTS.POINT_1=Off\n"), std::string::npos)
            << pointList;

    // Deleting the point leaves the vector without items here and deleted at the 1.7 client.
    const size_t beforeDelete = legacy.received().size();
    bus.switchOn(kIndiMount, "MOUNT_ALIGNMENT_DELETE_POINTS", "POINT_1");
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        const auto *left = b.current(kIndiMount, "MOUNT_ALIGNMENT_DELETE_POINTS");
        return left && left->switches.empty();
    }));
    ASSERT_TRUE(legacy.readUntil("<delProperty device=\"Mount Simulator\" name=\"MOUNT_ALIGNMENT_DELETE_POINTS\""));
    ASSERT_TRUE(legacy.send("<pingRequest uid='deleted'/>"));
    ASSERT_TRUE(legacy.readUntil("<pingReply uid=\"deleted\""));
    const std::string afterDelete = legacy.received().substr(beforeDelete);
    const std::string deletion = "<delProperty device=\"Mount Simulator\" name=\"MOUNT_ALIGNMENT_DELETE_POINTS\"";
    const size_t deletedAt = afterDelete.rfind(deletion);
    ASSERT_NE(deletedAt, std::string::npos);
    EXPECT_EQ(afterDelete.find("MOUNT_ALIGNMENT_DELETE_POINTS", deletedAt + deletion.size()), std::string::npos)
            << afterDelete;
}

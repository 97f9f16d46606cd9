// Debian's INDI client sees the simulators through our bus server: indi_getprop, a plain INDI
// 1.7 client, lists their devices and reads their properties over TCP on 127.0.0.1, under INDI's
// standard names for the devices that play a device role (our names for the rest, but for the
// connection's items, which every device with interface bits shows under INDI's names).

#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
                          "*.INFO.DEVICE_INTERFACE", "Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION",
                          "Focuser Simulator.CONNECTION.CONNECT"});
    const std::string all = bustest::output(getprop);
    getprop.finish();
    const std::set<std::string> expected = {"Camera Simulator.INFO.DEVICE_INTERFACE=2",
                                            "Guide Camera Simulator.INFO.DEVICE_INTERFACE=2",
                                            "Guide Port Simulator.INFO.DEVICE_INTERFACE=4",
                                            "Wheel Simulator.INFO.DEVICE_INTERFACE=16",
                                            "Focuser Simulator.INFO.DEVICE_INTERFACE=8",
                                            "DSLR Simulator.INFO.DEVICE_INTERFACE=2",
                                            "Shutter Simulator.INFO.DEVICE_INTERFACE=32768",
                                            "Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=50000",
                                            "Focuser Simulator.CONNECTION.CONNECT=On"};
    for (const std::string &line : expected)
        EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\nin:\n" << all;
}

// The mount, dome, GPS, rotator and joystick simulators, connected, as indi_getprop lists them:
// every device with its interface bits and its properties, under INDI's names where a row names
// them (the joystick, which plays no role, and the simulation's own properties keep ours). An INDI 1.7 client never
// gets the mount's "MOUNT_ALIGNMENT_DELETE_POINTS" while it has no sync point (INDI wants at least one member in a
// vector), gets it once a sync added one, and has it deleted when that point is deleted again. Nor does it get the
// targets of number items, which only our 2.0 peers know.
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
            "Mount Simulator.CONNECTION.CONNECT=On",
            "Mount Simulator.EQUATORIAL_EOD_COORD.RA=",
            "Mount Simulator.EQUATORIAL_EOD_COORD.DEC=",
            "Mount Simulator.MOUNT_EPOCH.JNOW=On",
            "Mount Simulator.HORIZONTAL_COORD.ALT=",
            "Mount Simulator.HORIZONTAL_COORD.AZ=",
            "Mount Simulator.ON_COORD_SET.TRACK=On",
            "Mount Simulator.TELESCOPE_ABORT_MOTION.ABORT=Off",
            "Mount Simulator.TELESCOPE_MOTION_WE.MOTION_WEST=Off",
            "Mount Simulator.TELESCOPE_MOTION_NS.MOTION_SOUTH=Off",
            "Mount Simulator.TELESCOPE_SLEW_RATE.SLEW_CENTERING=On",
            "Mount Simulator.TELESCOPE_TRACK_STATE.TRACK_OFF=On",
            "Mount Simulator.TELESCOPE_TRACK_MODE.TRACK_SIDEREAL=On",
            "Mount Simulator.TELESCOPE_TRACK_MODE.TRACK_CUSTOM=Off",
            "Mount Simulator.TELESCOPE_TRACK_RATE.TRACK_RATE_DE=0",
            "Mount Simulator.TELESCOPE_PARK.PARK=On",
            "Mount Simulator.TELESCOPE_HOME.GO=Off",
            "Mount Simulator.TELESCOPE_PIER_SIDE.PIER_EAST=",
            "Mount Simulator.GEOGRAPHIC_COORD.ELEV=200",
            "Mount Simulator.TIME_UTC.UTC=",
            "Mount Simulator.SIMULATOR_ERRORS.POLAR_AZ=-18",
            "Mount Simulator.SIMULATOR_TRUTH.DEC=",
            "Mount Simulator.SIMULATOR_SPEED.FACTOR=1",
            "Mount Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "Mount Simulator.SIMULATOR_EPOCH.JNOW=On",
            "Observatory Dome Simulator.INFO.DEVICE_INTERFACE=32",
            "Observatory Dome Simulator.ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=0",
            "Observatory Dome Simulator.DOME_ABORT_MOTION.ABORT=Off",
            "Observatory Dome Simulator.DOME_PARK.UNPARK=On",
            "Observatory Dome Simulator.DOME_SHUTTER.SHUTTER_CLOSE=On",
            "Observatory Dome Simulator.GEOGRAPHIC_COORD.LAT=",
            "Observatory Dome Simulator.TIME_UTC.OFFSET=0",
            "Observatory Dome Simulator.SIMULATOR_SPEED.FACTOR=1",
            "Observatory Dome Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "GPS Receiver Simulator.INFO.DEVICE_INTERFACE=64",
            "GPS Receiver Simulator.GPS_STATUS.3D_FIX=",
            "GPS Receiver Simulator.GEOGRAPHIC_COORD.LONG=",
            "GPS Receiver Simulator.TIME_UTC.UTC=",
            "GPS Receiver Simulator.SIMULATOR_SITE.ELEVATION=120",
            "GPS Receiver Simulator.SIMULATOR_FIX.3D=On",
            "GPS Receiver Simulator.SIMULATOR_FAULTS.FAIL_CONNECT=0",
            "Field Rotator Simulator.INFO.DEVICE_INTERFACE=4096",
            "Field Rotator Simulator.ABS_ROTATOR_ANGLE.ANGLE=0",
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
    EXPECT_NE(defined.find("<defNumberVector device=\"Mount Simulator\" name=\"EQUATORIAL_EOD_COORD\""),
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

namespace {

// Debian's indi_setprop against our server on `port`, with its exit status.
int indiSetprop(const std::string &port, const std::string &assignment)
{
    ChildProcess tool({"indi_setprop", "-h", "127.0.0.1", "-p", port, "-t", "5", assignment});
    return tool.finish();
}

bool connectedOk(const BusClient &bus, const std::string &device)
{
    const auto *connection = bus.current(device, "CONNECTION");
    return connection && connection->switches.count("CONNECTED") && connection->switches.at("CONNECTED") &&
           connection->state == VELNOR_STATE_OK;
}

// Axes and the samples' type of a FITS file as CFITSIO reads it, or CFITSIO's error.
struct FitsImage
{
    int equivalentBitpix = 0;
    std::vector<long> axes;
    std::string error;
};

FitsImage readFitsImage(const std::string &path)
{
    FitsImage image;
    fitsfile *fits = nullptr;
    int status = 0, naxis = 0;
    long axes[3] = {0, 0, 0};
    fits_open_image(&fits, path.c_str(), READONLY, &status);
    fits_get_img_equivtype(fits, &image.equivalentBitpix, &status);
    fits_get_img_dim(fits, &naxis, &status);
    fits_get_img_size(fits, 3, axes, &status);
    if (status == 0) {
        image.axes.assign(axes, axes + naxis);
        // The pixels read whole.
        std::vector<unsigned short> pixels(size_t(axes[0] * axes[1]));
        long first[2] = {1, 1};
        fits_read_pix(fits, TUSHORT, first, long(pixels.size()), nullptr, pixels.data(), nullptr, &status);
    }
    if (status) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        image.error = text;
    }
    int closeStatus = 0;
    if (fits)
        fits_close_file(fits, &closeStatus);
    return image;
}

} // namespace

// Debian's indi_setprop syncs the mount through INDI's names (ON_COORD_SET.SYNC, then
// EQUATORIAL_EOD_COORD): a right ascension outside 0…24 h (which a goto would take modulo 24 h) or
// a declination beyond ±90° is refused with ALERT and a reason, and the mount keeps its position;
// RA 23.5 h within the ranges syncs.
TEST(SimulatorsOverIndi, IndiSyncOutsideTheSkyIsRefused)
{
    constexpr const char *kIndiMount = "Mount Simulator";
    LoadedModule mount("velnor_mount_simulator");
    ASSERT_EQ(mount.result(), VELNOR_OK);
    BusClient bus;
    ASSERT_TRUE(bus.connect(kIndiMount, "MOUNT_EQUATORIAL_COORDINATES"));
    LocalServer server;
    ASSERT_GT(server.port(), 0) << "the server did not start";
    const std::string port = std::to_string(server.port());
    const auto setprop = [&](const std::string &assignment) {
        return indiSetprop(port, assignment);
    };
    ASSERT_EQ(setprop("Mount Simulator.ON_COORD_SET.SYNC=On"), 0);
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        const simtest::Snapshot *set = b.current(kIndiMount, "MOUNT_ON_COORDINATES_SET");
        return set && set->switches.count("SYNC") && set->switches.at("SYNC");
    }));
    // The answer to a write of the coordinates: their next update that is not BUSY.
    const auto syncTo = [&](const std::string &ra, const std::string &dec) -> std::optional<simtest::Snapshot> {
        const size_t from = bus.eventCount();
        if (setprop("Mount Simulator.EQUATORIAL_EOD_COORD.RA;DEC=" + ra + ";" + dec) != 0)
            return std::nullopt;
        std::optional<simtest::Snapshot> answer;
        bus.waitFor([&](const BusClient &b) {
            for (const simtest::Snapshot &e : b.history(kIndiMount, "MOUNT_EQUATORIAL_COORDINATES", from))
                if (e.kind == simtest::Snapshot::Update && e.state != VELNOR_STATE_BUSY) {
                    answer = e;
                    return true;
                }
            return false;
        });
        return answer;
    };
    const struct
    {
        const char *ra, *dec;
        const char *reason;
    } refused[] = {{"1e308", "30", "Right ascension"},
                   {"24", "30", "Right ascension"},
                   {"-0.5", "30", "Right ascension"},
                   {"5", "91", "out of range"}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string("RA ") + c.ra + ", Dec " + c.dec);
        const double decBefore = bus.current(kIndiMount, "MOUNT_EQUATORIAL_COORDINATES")->value("DEC");
        const auto answer = syncTo(c.ra, c.dec);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_NE(answer->message.find(c.reason), std::string::npos) << answer->message;
        EXPECT_NEAR(answer->value("DEC"), decBefore, 1e-6);
    }
    const auto synced = syncTo("23.5", "30");
    ASSERT_TRUE(synced) << "no answer";
    EXPECT_EQ(synced->state, VELNOR_STATE_OK) << synced->message;
    EXPECT_NEAR(synced->value("RA"), 23.5, 1e-3);
    EXPECT_NEAR(synced->value("DEC"), 30, 1e-3);
}

// Debian's indi_setprop and indi_getprop drive our camera with INDI's names, as they would any
// INDI camera: connect it, expose 1 s, and read the time left in "CCD_EXPOSURE_VALUE" counting
// down to 0. Our own client watches the same camera under our names.
TEST(SimulatorsOverIndi, IndiToolsConnectAndExposeTheCameraUnderIndiNames)
{
    const std::string camera = "Camera Simulator";
    LoadedModule ccd("velnor_ccd_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    BusClient bus;
    LocalServer server;
    ASSERT_GT(server.port(), 0) << "the server did not start";
    const std::string port = std::to_string(server.port());
    const auto setprop = [&](const std::string &assignment) {
        return indiSetprop(port, assignment);
    };
    const std::string exposureItem = camera + ".CCD_EXPOSURE.CCD_EXPOSURE_VALUE";
    const auto timeLeft = [&]() -> std::optional<double> {
        ChildProcess tool({"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "5", exposureItem});
        const std::string listed = bustest::output(tool);
        tool.finish();
        const size_t at = listed.find(exposureItem + "=");
        if (at == std::string::npos)
            return std::nullopt;
        return std::stod(listed.substr(at + exposureItem.size() + 1));
    };

    ASSERT_EQ(setprop(camera + ".CONNECTION.CONNECT=On"), 0);
    ASSERT_TRUE(
            bus.waitFor([&](const BusClient &b) { return connectedOk(b, camera) && b.has(camera, "CCD_EXPOSURE"); }));

    const size_t from = bus.eventCount();
    ASSERT_EQ(setprop(exposureItem + "=1"), 0);
    ASSERT_TRUE(bus.waitForState(camera, "CCD_EXPOSURE", VELNOR_STATE_BUSY, from));
    const std::optional<double> first = timeLeft();
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 0);
    EXPECT_LE(*first, 1);
    // Once the camera has counted below a second (our client sees it), the INDI client reads no
    // more than that.
    double counted = 1;
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        for (const auto &seen : b.history(camera, "CCD_EXPOSURE", from))
            if (seen.state == VELNOR_STATE_BUSY && seen.values.count("EXPOSURE") && seen.values.at("EXPOSURE") < 1) {
                counted = seen.values.at("EXPOSURE");
                return true;
            }
        return false;
    }));
    const std::optional<double> later = timeLeft();
    ASSERT_TRUE(later);
    EXPECT_LE(*later, counted);
    EXPECT_LE(*later, *first);
    ASSERT_TRUE(bus.waitForState(camera, "CCD_EXPOSURE", VELNOR_STATE_OK, from, std::chrono::seconds(120)));
    EXPECT_EQ(timeLeft(), 0.0);
}

// A foreign INDI client (plain Python over a socket, INDI 1.7 XML) connects our guide camera,
// asks for its frames and exposes, first in FITS, then in our bus RAW: both reach it in INDI's
// "CCD1" as ".fits" files that CFITSIO reads whole, of the size "CCD_INFO" announced. A 2.0 peer
// beside it sees the camera under our names.
TEST(SimulatorsOverIndi, ForeignIndiClientGetsFramesAsFitsAndOurPeersKeepOurNames)
{
    const std::string camera = "Guide Camera Simulator";
    LoadedModule ccd("velnor_ccd_simulator");
    ASSERT_EQ(ccd.result(), VELNOR_OK);
    LocalServer server;
    ASSERT_GT(server.port(), 0) << "the server did not start";
    const std::string folder = bustest::scratchFolder("indi_frame_client");

    ChildProcess client({"python3", VELNOR_SOURCE_DIR "/tests/modules/simulators/indi_frame_client.py",
                         std::to_string(server.port()), camera, folder, "FORMAT_FITS", "RAW"});
    const std::string lines = bustest::output(client);
    ASSERT_EQ(client.finish(), 0) << lines;
    std::istringstream read(lines);
    std::string word, format, path;
    long width = 0, height = 0;
    read >> word >> width >> height;
    ASSERT_EQ(word, "size") << lines;
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 960);
    std::set<std::string> formats;
    while (read >> word >> format >> path) {
        SCOPED_TRACE(format);
        formats.insert(format);
        EXPECT_TRUE(path.ends_with(".fits")) << path;
        const FitsImage image = readFitsImage(path);
        EXPECT_EQ(image.error, "");
        EXPECT_EQ(image.equivalentBitpix, USHORT_IMG);
        EXPECT_EQ(image.axes, (std::vector<long>{width, height}));
    }
    EXPECT_EQ(formats, (std::set<std::string>{"FORMAT_FITS", "RAW"})) << lines;

    bustest::RawClient ours(server.port());
    ASSERT_TRUE(ours.send("<getProperties version='1.7' velnor='2.0'/><pingRequest uid='ours'/>"));
    ASSERT_TRUE(ours.readUntil("<pingReply uid=\"ours\""));
    const std::string defined = ours.received();
    EXPECT_NE(defined.find("<defNumberVector device=\"" + camera + "\" name=\"CCD_EXPOSURE\""), std::string::npos);
    EXPECT_NE(defined.find("<defNumber name=\"EXPOSURE\""), std::string::npos);
    EXPECT_NE(defined.find("<defSwitch name=\"CONNECTED\""), std::string::npos);
    for (const char *indiName : {"CCD_EXPOSURE_VALUE", "DRIVER_INFO", "\"CCD1\"", "\"CONNECT\""})
        EXPECT_EQ(defined.find(indiName), std::string::npos) << indiName;
}

// The simulators that play no device role but say they are devices (interface bits) show INDI's
// connection items to INDI clients: Debian's indi_setprop connects each with "CONNECT" and
// disconnects it with "DISCONNECT", as it would any INDI driver, while our own client sees the
// same device go "CONNECTED" and back under our names. Their other properties keep our names.
TEST(SimulatorsOverIndi, IndiToolsConnectEverySimulatorWithIndiConnectionItems)
{
    const struct
    {
        const char *module;
        const char *device;
        const char *shownWhenConnected; // a property of ours it defines once connected
    } simulators[] = {
            {"velnor_powerbox_simulator", "Power Box Simulator", "AUX_POWER_OUTLET"},
            {"velnor_dewheater_simulator", "Dew Heater Simulator", "AUX_HEATER_OUTLET"},
            {"velnor_usbhub_simulator", "USB Hub Simulator", "AUX_USB_PORT"},
            {"velnor_gpio_simulator", "GPIO Simulator", "AUX_GPIO_OUTLETS"},
            {"velnor_shutter_simulator", "Shutter Simulator", "CCD_EXPOSURE"},
    };
    std::vector<std::unique_ptr<LoadedModule>> modules;
    for (const auto &s : simulators) {
        modules.push_back(std::make_unique<LoadedModule>(s.module));
        ASSERT_EQ(modules.back()->result(), VELNOR_OK) << s.module;
    }
    BusClient bus;
    LocalServer server;
    ASSERT_GT(server.port(), 0) << "the server did not start";
    const std::string port = std::to_string(server.port());
    const auto setprop = [&](const std::string &assignment) {
        return indiSetprop(port, assignment);
    };
    const auto getprop = [&](const std::string &pattern) {
        ChildProcess tool({"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "3", pattern});
        const std::string listed = bustest::output(tool);
        tool.finish();
        return listed;
    };
    const std::string before = getprop("*.CONNECTION.*");
    for (const auto &s : simulators) {
        SCOPED_TRACE(s.device);
        const std::string device = s.device;
        EXPECT_NE(before.find(device + ".CONNECTION.CONNECT=Off\n"), std::string::npos) << before;
        EXPECT_NE(before.find(device + ".CONNECTION.DISCONNECT=On\n"), std::string::npos) << before;
        ASSERT_EQ(setprop(device + ".CONNECTION.CONNECT=On"), 0);
    }
    EXPECT_EQ(before.find("CONNECTED"), std::string::npos) << before;
    for (const auto &s : simulators)
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            return connectedOk(b, s.device) && b.has(s.device, s.shownWhenConnected);
        })) << s.device;

    const std::string connected = getprop("*.*.*");
    const size_t from = bus.eventCount();
    for (const auto &s : simulators) {
        SCOPED_TRACE(s.device);
        const std::string device = s.device;
        EXPECT_NE(connected.find(device + ".CONNECTION.CONNECT=On\n"), std::string::npos) << connected;
        EXPECT_NE(connected.find(device + "." + s.shownWhenConnected + "."), std::string::npos) << connected;
        ASSERT_EQ(setprop(device + ".CONNECTION.DISCONNECT=On"), 0);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            for (const auto &seen : b.history(device, "CONNECTION", from))
                if (seen.switches.count("DISCONNECTED") && seen.switches.at("DISCONNECTED"))
                    return true;
            return false;
        }));
        EXPECT_FALSE(bus.has(device, s.shownWhenConnected));
    }
}

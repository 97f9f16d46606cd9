// The native mount, dome, GPS and rotator interfaces against the simulators on the in-process bus:
// what they write reaches the simulator under its own names and items, and what the simulator
// reports comes back through the reads and the callbacks. The mount agent's tests cover what the
// agent uses; these cover the rest of each interface.
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"
#include "modules/agents/roles/MountDevices.h"

#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using namespace velnor::agents;
using simtest::BusClient;
using simtest::LoadedModule;

namespace mount_devices_test {

constexpr const char *kMount = "Mount Simulator";
constexpr const char *kDome = "Observatory Dome Simulator";
constexpr const char *kGps = "GPS Receiver Simulator";
constexpr const char *kRotator = "Field Rotator Simulator";

// A strand and a BusView, as an agent has them.
class View
{
public:
    View()
        : strand("mount devices test")
        , bus(strand, "Mount Devices Test")
    {
        strand.sync([this] { EXPECT_EQ(bus.start(), VELNOR_OK); });
    }
    ~View()
    {
        strand.stop();
        bus.stop();
    }
    // Waits until `condition`, run on the strand, holds.
    bool until(const std::function<bool()> &condition)
    {
        return bustest::waitUntil([&] {
            bool holds = false;
            strand.sync([&] { holds = condition(); });
            return holds;
        });
    }

    Strand strand;
    BusView bus;
};

class MountDevices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (LoadedModule *module : {&mountModule, &domeModule, &gpsModule, &rotatorModule})
            ASSERT_EQ(module->result(), VELNOR_OK);
    }
    // The devices go on the strand, before what their callbacks write to.
    void TearDown() override
    {
        view.strand.sync([this] {
            mount.reset();
            dome.reset();
            gps.reset();
            rotator.reset();
        });
    }
    // Connected, with `ready` defined, and known to the view.
    void connect(const char *device, const char *ready)
    {
        ASSERT_TRUE(client.connect(device, ready));
        ASSERT_TRUE(view.until([&] {
            const DeviceSnapshot *d = view.bus.device(device);
            return d && d->connected() && d->property(ready);
        }));
    }

    LoadedModule mountModule{"velnor_mount_simulator"};
    LoadedModule domeModule{"velnor_dome_simulator"};
    LoadedModule gpsModule{"velnor_gps_simulator"};
    LoadedModule rotatorModule{"velnor_rotator_simulator"};
    BusClient client;
    View view;

    // What the callbacks report, under `lock`.
    std::mutex lock;
    std::optional<MountDevice::Position> lastPosition;
    std::optional<MountDevice::Direction> decMotion;
    int decMotionReports = 0;
    std::optional<double> domeAt, rotatorAt;
    bool sawRotating = false;

    std::unique_ptr<MountDevice> mount;
    std::unique_ptr<DomeDevice> dome;
    std::unique_ptr<GpsDevice> gps;
    std::unique_ptr<RotatorDevice> rotator;
};

TEST_F(MountDevices, MountCommandsReachTheSimulatorAndItsReportsComeBack)
{
    connect(kMount, "MOUNT_PARK");
    view.strand.sync([&] {
        mount = makeNativeMount(view.bus, kMount);
        mount->onPosition = [&](const MountDevice::Position &position, const std::string &) {
            std::lock_guard guard(lock);
            lastPosition = position;
        };
        mount->onMotion = [&](bool ra, std::optional<MountDevice::Direction> direction) {
            std::lock_guard guard(lock);
            if (!ra) {
                decMotion = direction;
                ++decMotionReports;
            }
        };
        EXPECT_EQ(mount->name(), kMount);
        EXPECT_EQ(mount->translator(), nullptr);
        EXPECT_FALSE(mount->j2000());
        EXPECT_TRUE(mount->hasHome());
        EXPECT_TRUE(mount->pierSide().has_value());
        EXPECT_EQ(mount->parked(), std::optional<bool>(true));
        const std::optional<SiteReport> site = mount->site();
        ASSERT_TRUE(site);
        EXPECT_TRUE(site->writable);
        ASSERT_TRUE(mount->clock());
        EXPECT_TRUE(mount->clock()->writable);
        mount->park(false);
        mount->setTracking(true);
        mount->setTrackRate(MountDevice::TrackRate::King);
        mount->setCustomTrackRate(15.5, 0.25);
        mount->setSlewRate(MountDevice::SlewRate::Find);
        mount->setSite(-33.5, -70.25, 850);
    });
    ASSERT_TRUE(view.until([&] {
        const std::optional<SiteReport> site = mount->site();
        return mount->parked() == std::optional<bool>(false) && mount->tracking() == std::optional<bool>(true) &&
               mount->trackRate() == MountDevice::TrackRate::King && site && site->latitude == -33.5 &&
               site->longitude == -70.25 && site->elevation == 850;
    }));
    ASSERT_TRUE(client.waitFor([](const BusClient &c) {
        const simtest::Snapshot *rate = c.current(kMount, "MOUNT_SLEW_RATE");
        const simtest::Snapshot *custom = c.current(kMount, "MOUNT_CUSTOM_TRACK_RATE");
        return rate && rate->switches.at("FIND") && custom && custom->value("RA") == 15.5 &&
               custom->value("DEC") == 0.25;
    }));

    // A sync lands where it is asked, in the mount's epoch, and is reported through onPosition.
    double ra = 0, dec = 0;
    view.strand.sync([&] {
        const std::optional<MountDevice::Position> now = mount->position();
        ASSERT_TRUE(now);
        ra = std::fmod(now->ra + 0.5, 24.0);
        dec = now->dec > 0 ? now->dec - 5 : now->dec + 5;
        mount->setCoordinateSet(MountDevice::CoordinateSet::Sync);
        mount->setCoordinates(ra, dec, false);
    });
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(lock);
        return lastPosition && std::fabs(lastPosition->ra - ra) < 1e-3 && std::fabs(lastPosition->dec - dec) < 1e-2;
    }));
    view.strand.sync([&] {
        EXPECT_EQ(mount->coordinateSet(), MountDevice::CoordinateSet::Sync);
        EXPECT_TRUE(mount->horizontal().has_value());
    });

    // Manual motion: on until off, each reported per axis.
    view.strand.sync([&] { mount->setMotion(MountDevice::Direction::North, true); });
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(lock);
        return decMotion == MountDevice::Direction::North;
    }));
    view.strand.sync([&] {
        EXPECT_EQ(mount->motion(false), MountDevice::Direction::North);
        EXPECT_EQ(mount->motion(true), std::nullopt);
        mount->setMotion(MountDevice::Direction::North, false);
    });
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(lock);
        return decMotionReports > 1 && !decMotion;
    }));
}

TEST_F(MountDevices, DomeGpsAndRotatorCommandsAndReports)
{
    connect(kDome, "DOME_SHUTTER");
    connect(kGps, "GPS_STATUS");
    connect(kRotator, "ROTATOR_POSITION");
    view.strand.sync([&] {
        dome = makeNativeDome(view.bus, kDome);
        gps = makeNativeGps(view.bus, kGps);
        rotator = makeNativeRotator(view.bus, kRotator);
        dome->onAzimuth = [&](velnor_property_state state, double azimuth) {
            std::lock_guard guard(lock);
            sawRotating = sawRotating || state == VELNOR_STATE_BUSY;
            if (state == VELNOR_STATE_OK)
                domeAt = azimuth;
        };
        rotator->onAngle = [&](velnor_property_state state, double degrees) {
            std::lock_guard guard(lock);
            if (state == VELNOR_STATE_OK)
                rotatorAt = degrees;
        };
        EXPECT_EQ(dome->parked(), std::optional<bool>(false));
        EXPECT_TRUE(dome->azimuth().has_value());
        ASSERT_TRUE(dome->site());
        EXPECT_TRUE(dome->site()->writable);
        ASSERT_TRUE(gps->site());
        EXPECT_FALSE(gps->site()->writable); // a receiver's site is its own
        ASSERT_TRUE(gps->clock());
        EXPECT_FALSE(gps->clock()->writable);
        gps->refresh();
        dome->rotateTo(90);
        dome->setShutter(DomeDevice::Shutter::Open);
        rotator->rotateTo(45.5);
    });
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard guard(lock);
        return domeAt && std::fabs(*domeAt - 90) < 0.01 && rotatorAt && std::fabs(*rotatorAt - 45.5) < 0.01;
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(sawRotating);
    }
    ASSERT_TRUE(view.until([&] { return dome->shutter() == DomeDevice::Shutter::Open; }));
    view.strand.sync([&] {
        EXPECT_FALSE(dome->rotating());
        EXPECT_EQ(rotator->angle(), std::optional<double>(45.5));
        dome->park(true);
    });
    ASSERT_TRUE(view.until([&] { return dome->parked() == std::optional<bool>(true); }));
    // The simulated receiver reaches its best fix, 3D, with the site it found.
    ASSERT_TRUE(view.until([&] { return gps->fix() == GpsDevice::Fix::ThreeD; }));
    view.strand.sync([&] {
        const std::optional<SiteReport> site = gps->site();
        ASSERT_TRUE(site);
        EXPECT_NEAR(site->latitude, 47.5, 1e-6);
        EXPECT_NEAR(site->longitude, 19.05, 1e-6);
    });
}

// A mount in our names that reports its position every second can send one just before it takes
// a goto: the scripted device stands in for it, and says only what the test tells it. That report
// does not end the goto; the mount's BUSY, its ALERT, or a report of the written target does (a
// mount already there). A sync is answered by its first report.
class ScriptedNativeMount : public ::testing::Test
{
protected:
    static constexpr const char *kScripted = "Scripted Mount";

    static void SetUpTestSuite() { setenv("VELNOR_TEST_DEVICE", kScripted, 1); }

    void SetUp() override
    {
        ASSERT_EQ(module.result(), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([](const BusClient &c) { return c.has(kScripted, "TEST_CONTROL"); }));
        ASSERT_TRUE(script(R"([{"echo": false},
            {"define": {"name": "MOUNT_EQUATORIAL_COORDINATES", "type": "number", "state": "ok",
                        "items": [{"name": "RA", "value": 1, "min": 0, "max": 24},
                                  {"name": "DEC", "value": 10, "min": -90, "max": 90}]}}])"));
        ASSERT_TRUE(view.until([this] {
            const DeviceSnapshot *d = view.bus.device(kScripted);
            return d && d->property("MOUNT_EQUATORIAL_COORDINATES");
        }));
        view.strand.sync([this] {
            mount = makeNativeMount(view.bus, kScripted);
            mount->onPosition = [this](const MountDevice::Position &position, const std::string &) {
                std::lock_guard guard(lock);
                reported.push_back(position.state);
            };
        });
    }
    void TearDown() override
    {
        view.strand.sync([this] { mount.reset(); });
    }

    bool script(const std::string &commands)
    {
        const size_t from = client.eventCount();
        client.text(kScripted, "TEST_CONTROL", "SCRIPT", commands);
        return client.waitForState(kScripted, "TEST_CONTROL", VELNOR_STATE_OK, from);
    }
    // The mount reports its coordinates in `state` with the target `ra`, `dec`.
    bool report(const char *state, double ra, double dec)
    {
        const size_t from = reportCount();
        char text[256];
        std::snprintf(text, sizeof text,
                      R"({"update": {"name": "MOUNT_EQUATORIAL_COORDINATES", "state": "%s",
                          "items": [{"name": "RA", "value": 1, "target": %.9g}, {"name": "DEC", "value": 10, "target": %.9g}]}})",
                      state, ra, dec);
        return script(text) && bustest::waitUntil([&] { return reportCount() > from; });
    }
    size_t reportCount()
    {
        std::lock_guard guard(lock);
        return reported.size();
    }
    velnor_property_state lastReported()
    {
        std::lock_guard guard(lock);
        return reported.back();
    }
    velnor_property_state shown()
    {
        velnor_property_state state = VELNOR_STATE_IDLE;
        view.strand.sync([&] { state = mount->position()->state; });
        return state;
    }
    // The write has reached the device.
    bool received(const std::string &line)
    {
        return client.waitFor([&](const BusClient &c) {
            const simtest::Snapshot *log = c.current(kScripted, "TEST_RECEIVED");
            return log && log->texts.at("LOG").find(line) != std::string::npos;
        });
    }

    LoadedModule module{"imager_test_device"};
    BusClient client;
    View view;
    std::mutex lock;
    std::vector<velnor_property_state> reported;
    std::unique_ptr<MountDevice> mount;
};

TEST_F(ScriptedNativeMount, AGotoEndsWithTheMountsAnswerNotAReportSentBeforeIt)
{
    struct Case
    {
        const char *what;
        bool moves;
        double ra, dec;
        std::vector<const char *> before; // reports the mount sent before it took the write
        const char *answer;               // its answer, with the written target
        velnor_property_state answered;
    };
    const Case cases[] = {
            {"a goto: a position sent before it, then slewing, then there",
             true,
             2,
             20,
             {"ok", "ok"},
             "busy",
             VELNOR_STATE_BUSY},
            {"a goto refused", true, 3, 30, {"ok"}, "alert", VELNOR_STATE_ALERT},
            {"a goto to where the mount is: answered at once", true, 4, 40, {}, "ok", VELNOR_STATE_OK},
            {"a sync: its first report", false, 5, 50, {}, "ok", VELNOR_STATE_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        view.strand.sync([&] { mount->setCoordinates(c.ra, c.dec, c.moves); });
        if (c.moves) {
            EXPECT_EQ(shown(), VELNOR_STATE_BUSY);
        }
        char line[64];
        std::snprintf(line, sizeof line, "MOUNT_EQUATORIAL_COORDINATES RA=%g DEC=%g", c.ra, c.dec);
        ASSERT_TRUE(received(line));
        for (const char *state : c.before) {
            ASSERT_TRUE(report(state, 1, 10)); // the last goto's target
            EXPECT_EQ(lastReported(), VELNOR_STATE_BUSY);
        }
        ASSERT_TRUE(report(c.answer, c.ra, c.dec));
        EXPECT_EQ(lastReported(), c.answered);
        if (c.answered == VELNOR_STATE_BUSY) {
            ASSERT_TRUE(report("ok", c.ra, c.dec));
            EXPECT_EQ(lastReported(), VELNOR_STATE_OK);
        }
        EXPECT_EQ(shown(), lastReported());
        // Back at rest for the next case, the target as it was.
        ASSERT_TRUE(report(c.answered == VELNOR_STATE_ALERT ? "alert" : "ok", 1, 10));
    }
}

} // namespace mount_devices_test

// Against Debian's INDI 1.9.9: indiserver with its simulators, indi_getprop and indi_setprop,
// and INDI driver executables run by the library.
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <fitsio.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace bustest;

class IndiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLibrary();
        clearLog();
    }
};

namespace {

velnor_result changeSwitch(velnor_client *client, const std::string &device, const char *property, const char *item)
{
    bool on = true;
    return velnor_change_switch_property(client, device.c_str(), property, 1, &item, &on);
}

std::string writeScript(const std::string &folder, const std::string &name, const std::string &body)
{
    std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// The image axes of a FITS file in memory; empty when CFITSIO cannot read it.
std::vector<long> fitsAxes(std::vector<uint8_t> &frame)
{
    fitsfile *fits = nullptr;
    int status = 0;
    void *memory = frame.data();
    size_t size = frame.size();
    fits_open_memfile(&fits, "frame.fits", READONLY, &memory, &size, 0, nullptr, &status);
    if (status)
        return {};
    int axes = 0;
    long dimensions[2] = {};
    fits_get_img_dim(fits, &axes, &status);
    fits_get_img_size(fits, 2, dimensions, &status);
    fits_close_file(fits, &status);
    if (status || axes != 2)
        return {};
    return {dimensions[0], dimensions[1]};
}

// The pixels of the image in a FITS frame, 0 when CFITSIO cannot read it.
long fitsPixels(std::vector<uint8_t> frame)
{
    fitsfile *fits = nullptr;
    int status = 0;
    void *memory = frame.data();
    size_t size = frame.size();
    if (fits_open_memfile(&fits, "frame.fits", READONLY, &memory, &size, 0, nullptr, &status) != 0)
        return 0;
    int axes = 0;
    long dimensions[2] = {};
    fits_get_img_dim(fits, &axes, &status);
    fits_get_img_size(fits, 2, dimensions, &status);
    fits_close_file(fits, &status);
    return status == 0 && axes == 2 ? dimensions[0] * dimensions[1] : 0;
}

// What velnor_subprocess_ended_handler is told while one of these lives.
class EndedDrivers
{
public:
    struct Told
    {
        velnor_subprocess_entry *entry;
        bool died;
        std::string reason;
    };
    // The library's threads read the handler while it changes: atomic stores, as velnor.h asks.
    EndedDrivers()
    {
        instance_ = this;
        __atomic_store_n(&velnor_subprocess_ended_handler, &onEnded, __ATOMIC_RELEASE);
    }
    ~EndedDrivers()
    {
        __atomic_store_n(&velnor_subprocess_ended_handler, nullptr, __ATOMIC_RELEASE);
        instance_ = nullptr;
    }
    std::vector<Told> told() const
    {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    static void onEnded(velnor_subprocess_entry *entry, bool died, const char *reason)
    {
        EndedDrivers *self = instance_;
        if (!self)
            return;
        std::lock_guard lock(self->mutex_);
        self->told_.push_back({entry, died, reason ? reason : "(null)"});
    }
    static inline std::atomic<EndedDrivers *> instance_{nullptr};
    mutable std::mutex mutex_;
    std::vector<Told> told_;
};

size_t logCount(const std::string &text)
{
    size_t count = 0;
    for (const auto &line : logLines())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

TEST_F(IndiTest, IndiserverRelaysOurCameraFrames)
{
    // Debian's indiserver chained to our server, as INDI users chain servers: "device@host:port".
    // indiserver is an INDI 1.7 client of ours, so its clients see the camera under INDI's names.
    Host host({"--module", "velnor_ccd_simulator"});
    ASSERT_GT(host.port(), 0);
    IndiServer indi({"Camera Simulator@127.0.0.1:" + std::to_string(host.port())});
    ASSERT_TRUE(indi.ready());
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", indi.port(), &entry), VELNOR_OK);
    const std::string camera = "Camera Simulator @ 127.0.0.1:" + std::to_string(indi.port());
    ASSERT_TRUE(client.waitFor("define", camera, "CONNECTION", 1, 60s));
    ASSERT_EQ(changeSwitch(client.record(), camera, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", camera, "CCD1", 1, 60s));
    velnor_property *image = client.find(camera, "CCD1");
    ASSERT_EQ(velnor_enable_blob(client.record(), image, VELNOR_BLOB_ALSO_LEGACY), VELNOR_OK);
    // A binned subframe: frames of a few hundred kilobytes, no full frame to render.
    ASSERT_EQ(changeNumbers(client.record(), camera, "CCD_FRAME", {"X", "Y", "WIDTH", "HEIGHT"}, {0, 0, 1600, 1200}),
              VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.number(camera, "CCD_FRAME", "WIDTH") == 1600; }));
    ASSERT_EQ(changeNumbers(client.record(), camera, "CCD_BINNING", {"HOR_BIN", "VER_BIN"}, {4, 4}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.number(camera, "CCD_BINNING", "HOR_BIN") == 4; }));

    for (size_t frames = 1; frames <= 3; ++frames) {
        SCOPED_TRACE("frame " + std::to_string(frames));
        ASSERT_EQ(changeNumbers(client.record(), camera, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE"}, {0.1}), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("update", camera, "CCD1", frames, 30s));
        std::string format;
        std::vector<uint8_t> frame = client.blob(camera, "CCD1", "CCD1", &format);
        EXPECT_EQ(format, ".fits");
        EXPECT_EQ(fitsAxes(frame), (std::vector<long>{1600 / 4, 1200 / 4}));
        // The message after the frame comes through too.
        ASSERT_TRUE(client.waitFor([&] { return client.state(camera, "CCD_EXPOSURE") == VELNOR_STATE_OK; }, 30s));
    }
    // The link still answers.
    ASSERT_EQ(changeNumbers(client.record(), camera, "CCD_BINNING", {"HOR_BIN", "VER_BIN"}, {2, 2}), VELNOR_OK);
    EXPECT_TRUE(client.waitFor([&] { return client.number(camera, "CCD_BINNING", "HOR_BIN") == 2; }, 30s));
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST_F(IndiTest, OurClientMirrorsIndiserverAndItsSimulators)
{
    IndiServer indi({"indi_simulator_ccd", "indi_simulator_telescope"});
    ASSERT_TRUE(indi.ready());
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", indi.port(), &entry), VELNOR_OK);
    const std::string suffix = " @ 127.0.0.1:" + std::to_string(indi.port());
    const std::string ccd = "CCD Simulator" + suffix;
    const std::string scope = "Telescope Simulator" + suffix;
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION"));
    ASSERT_TRUE(client.waitFor("define", scope, "CONNECTION"));

    // Mirrored with types, rules, states, values; a legacy remote device.
    velnor_property *connection = client.find(ccd, "CONNECTION");
    EXPECT_EQ(connection->type, VELNOR_TYPE_SWITCH);
    EXPECT_EQ(connection->rule, VELNOR_RULE_ONE_OF_MANY);
    EXPECT_EQ(connection->perm, VELNOR_PERM_RW);
    EXPECT_EQ(connection->version, VELNOR_VERSION_INDI_1_7);
    EXPECT_TRUE(client.sw(ccd, "CONNECTION", "DISCONNECT"));
    ASSERT_TRUE(client.waitFor("define", ccd, "DRIVER_INFO"));
    EXPECT_EQ(client.text(ccd, "DRIVER_INFO", "DRIVER_EXEC"), "indi_simulator_ccd");
    for (const Seen &seen : client.seen()) {
        if (seen.device == ccd) {
            EXPECT_TRUE(seen.deviceRemote);
            EXPECT_EQ(seen.deviceVersion, VELNOR_VERSION_INDI_1_7);
        }
    }

    // A change reaches the simulator, which answers with an update.
    ASSERT_EQ(changeSwitch(client.record(), ccd, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CCD_BINNING", 1, 60s));
    ASSERT_EQ(changeNumbers(client.record(), ccd, "CCD_BINNING", {"HOR_BIN", "VER_BIN"}, {2, 2}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.number(ccd, "CCD_BINNING", "HOR_BIN") == 2; }));
    EXPECT_EQ(client.number(ccd, "CCD_BINNING", "HOR_BIN", true), 2); // legacy: the target is the value

    // A one second exposure delivers a FITS frame that CFITSIO opens.
    ASSERT_TRUE(client.waitFor("define", ccd, "CCD1"));
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(ccd, "CCD1"), VELNOR_BLOB_ALSO_LEGACY), VELNOR_OK);
    ASSERT_EQ(changeNumbers(client.record(), ccd, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE"}, {1}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", ccd, "CCD1", 1, 60s));
    std::string format;
    std::vector<uint8_t> frame = client.blob(ccd, "CCD1", "CCD1", &format);
    EXPECT_EQ(format, ".fits");
    ASSERT_GT(frame.size(), 2880u);
    fitsfile *fits = nullptr;
    int status = 0;
    void *memory = frame.data();
    size_t size = frame.size();
    fits_open_memfile(&fits, "frame.fits", READONLY, &memory, &size, 0, nullptr, &status);
    ASSERT_EQ(status, 0);
    int axes = 0;
    long dimensions[2] = {};
    fits_get_img_dim(fits, &axes, &status);
    fits_get_img_size(fits, 2, dimensions, &status);
    fits_close_file(fits, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(axes, 2);
    EXPECT_GT(dimensions[0] * dimensions[1], 0);

    // The server stops: every device of it goes.
    indi.stop();
    ASSERT_TRUE(client.waitFor([&] { return client.devices().empty(); }));
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST_F(IndiTest, IndiToolsListAndChangeOurDevices)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    LocalServer server;
    const std::string port = std::to_string(server.port());

    ChildProcess getprop({"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "5", "Test Device.*.*"});
    std::string listed = output(getprop);
    EXPECT_EQ(getprop.finish(), 0) << listed;
    for (const char *line : {"Test Device.NUMBERS.A=10", "Test Device.TEXTS.NAME=first", "Test Device.MODE.FAST=On",
                             "Test Device.LIGHTS.L1=Ok"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << " in\n" << listed;

    ChildProcess setprop({"indi_setprop", "-h", "127.0.0.1", "-p", port, "Test Device.NUMBERS.A;B=55;-0.5"});
    EXPECT_EQ(setprop.finish(), 0);
    ASSERT_TRUE(client.waitFor([&] { return client.number("Test Device", "NUMBERS", "A") == 55; }));
    EXPECT_EQ(client.number("Test Device", "NUMBERS", "B"), -0.5);
}

// INDI 1.7 wants at least one member in every vector. A property without items reaches a second
// process of ours (velnor-host, a 2.0 peer) as it is, and never an INDI 1.7 client: neither a
// raw 1.7 connection nor Debian's indi_getprop gets its definition, and one that drops to zero
// items is deleted there.
TEST_F(IndiTest, ZeroItemPropertiesReachOurPeersButNotIndi17Clients)
{
    Host host({"--module", "velnor_test_module", "--name", "points bus"});
    ASSERT_GT(host.port(), 0);
    const std::string port = std::to_string(host.port());
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("points bus", "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string remote = "Module Device @ points bus";
    ASSERT_TRUE(client.waitFor("define", remote, "POINTS"));
    EXPECT_EQ(client.find(remote, "POINTS")->count, 0);

    RawClient legacy(host.port());
    ASSERT_TRUE(legacy.send("<getProperties version='1.7'/><pingRequest uid='defined'/>"));
    ASSERT_TRUE(legacy.readUntil("<pingReply uid=\"defined\""));
    EXPECT_NE(legacy.received().find("name=\"POINT_COUNT\""), std::string::npos) << legacy.received();
    EXPECT_EQ(legacy.received().find("name=\"POINTS\""), std::string::npos) << legacy.received();

    // What indi_getprop lists of the device: POINTS only while it has items.
    auto listed = [&] {
        ChildProcess getprop({"indi_getprop", "-h", "127.0.0.1", "-p", port, "-t", "3", "Module Device.*.*"});
        std::string text = output(getprop);
        EXPECT_EQ(getprop.finish(), 0) << text;
        return text;
    };
    std::string before = listed();
    EXPECT_NE(before.find("Module Device.POINT_COUNT.COUNT=0"), std::string::npos) << before;
    EXPECT_EQ(before.find("POINTS"), std::string::npos) << before;

    // POINTS defined again with COUNT items: what the 1.7 connection gets of it.
    struct Case
    {
        int count;
        const char *legacySees; // "define", "delete" or "nothing"
    } cases[] = {{2, "define"}, {3, "define"}, {0, "delete"}, {0, "nothing"}, {1, "define"}, {0, "delete"}};
    int step = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(c.count) + " items");
        const size_t from = legacy.received().size();
        const size_t updates = client.count("update", remote, "POINT_COUNT");
        ASSERT_EQ(changeNumber(client.record(), remote, "POINT_COUNT", "COUNT", c.count), VELNOR_OK);
        // The device defines POINTS before it updates POINT_COUNT, and both reach every peer in
        // that order: once our client has the update, the 1.7 connection has been sent both.
        ASSERT_TRUE(client.waitFor([&] {
            velnor_property *points = client.find(remote, "POINTS");
            return client.count("update", remote, "POINT_COUNT") > updates && points && points->count == c.count &&
                   client.number(remote, "POINT_COUNT", "COUNT") == c.count;
        }));
        const std::string uid = "step" + std::to_string(step++);
        ASSERT_TRUE(legacy.send("<pingRequest uid='" + uid + "'/>"));
        ASSERT_TRUE(legacy.readUntil("<pingReply uid=\"" + uid + "\""));
        const std::string seen = legacy.received().substr(from);
        const bool defined =
                seen.find("<defSwitchVector device=\"Module Device\" name=\"POINTS\"") != std::string::npos;
        const bool deleted = seen.find("<delProperty device=\"Module Device\" name=\"POINTS\"") != std::string::npos;
        EXPECT_EQ(defined, std::string(c.legacySees) == "define") << seen;
        EXPECT_EQ(deleted, std::string(c.legacySees) == "delete") << seen;
        if (defined) {
            EXPECT_NE(seen.find("name=\"POINT_" + std::to_string(c.count) + "\""), std::string::npos) << seen;
        }
        EXPECT_NE(seen.find("<setNumberVector device=\"Module Device\" name=\"POINT_COUNT\""), std::string::npos)
                << seen;
        if (step == 1) {
            std::string withItems = listed();
            EXPECT_NE(withItems.find("Module Device.POINTS.POINT_2=Off"), std::string::npos) << withItems;
        }
    }
    EXPECT_EQ(listed().find("POINTS"), std::string::npos);
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

// A driver executable that watches a device of ours (INDI snooping) is an INDI 1.7 peer too: it
// never gets a property without items, and one that drops to zero items is deleted there.
TEST_F(IndiTest, AWatchingDriverGetsNoPropertyWithoutItems)
{
    velnor_driver_entry *module = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_test_module", true, &module), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string folder = scratchFolder("watching-driver");
    const std::string heard = folder + "/heard.xml";
    const std::string path = writeScript(
            folder, "watcher",
            "printf '%s' \"<defNumberVector device='Watcher' name='P' perm='rw'><defNumber name='X'>1</defNumber>"
            "</defNumberVector><getProperties version='1.7' device='Module Device' name='POINTS'/>"
            "<getProperties version='1.7' device='Module Device' name='POINT_COUNT'/>\"; exec cat > " +
                    heard);
    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess(path.c_str(), &entry), VELNOR_OK);
    auto count = [&](const std::string &text) {
        const std::string all = readFile(heard);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    const std::string countDefined = "<defNumberVector device=\"Module Device\" name=\"POINT_COUNT\"";
    const std::string countUpdated = "<setNumberVector device=\"Module Device\" name=\"POINT_COUNT\"";
    const std::string pointsDefined = "<defSwitchVector device=\"Module Device\" name=\"POINTS\"";
    const std::string pointsDeleted = "<delProperty device=\"Module Device\" name=\"POINTS\"";
    ASSERT_TRUE(waitUntil([&] { return count(countDefined) == 1; })) << readFile(heard);
    EXPECT_EQ(count(pointsDefined), 0u) << readFile(heard);

    // Each step: the count written, and how often POINTS was then defined and deleted at the
    // driver in all. POINTS is defined again before POINT_COUNT is updated, so the update shows
    // that the driver has been sent what POINTS became.
    struct Case
    {
        int count;
        size_t defined, deleted;
    } cases[] = {{2, 1, 0}, {0, 1, 1}, {0, 1, 1}, {1, 2, 1}};
    size_t updates = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " items, step " + std::to_string(updates));
        ASSERT_EQ(changeNumber(client.record(), "Module Device", "POINT_COUNT", "COUNT", c.count), VELNOR_OK);
        ++updates;
        ASSERT_TRUE(waitUntil([&] { return count(countUpdated) == updates; })) << readFile(heard);
        EXPECT_EQ(count(pointsDefined), c.defined) << readFile(heard);
        EXPECT_EQ(count(pointsDeleted), c.deleted) << readFile(heard);
    }
    EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    EXPECT_EQ(velnor_remove_driver(module), VELNOR_OK);
}

TEST_F(IndiTest, DriverExecutablesRunAsLocalLegacyDevices)
{
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess("/usr/bin/indi_simulator_ccd", &entry), VELNOR_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(velnor_get_subprocess_started(entry));
    EXPECT_GT(velnor_get_subprocess_pid(entry), 0);
    ASSERT_TRUE(client.waitFor("define", "CCD Simulator", "CONNECTION"));
    for (const Seen &seen : client.seen()) {
        EXPECT_FALSE(seen.deviceRemote);
        EXPECT_EQ(seen.deviceVersion, VELNOR_VERSION_INDI_1_7);
    }
    ASSERT_EQ(changeSwitch(client.record(), "CCD Simulator", "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "CCD Simulator", "CCD_EXPOSURE", 1, 60s));

    ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    EXPECT_FALSE(velnor_get_subprocess_started(entry));
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice("CCD Simulator"); }));
    EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_NOT_FOUND);
}

TEST_F(IndiTest, ADriverThatFailsTakesOnlyItsOwnDevices)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string folder = scratchFolder("failing-drivers");
    const std::string define = "printf '%s' \"<defNumberVector device='Junk' name='P' perm='rw'>"
                               "<defNumber name='X'>1</defNumber></defNumberVector>\"";
    struct Case
    {
        const char *name;
        std::string path;
        bool crash;
        const char *log;
    } cases[] = {
            {"crashes", "indi_simulator_ccd", true, "died of signal 11"},
            {"sends garbage", writeScript(folder, "garbage", define + "; printf '<a></b>'; exec sleep 60"), false,
             "not INDI XML"},
            {"exits", writeScript(folder, "exits", define + "; exit 3"), false, "exited with status 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client.clear();
        velnor_subprocess_entry *entry = nullptr;
        ASSERT_EQ(velnor_start_subprocess(c.path.c_str(), &entry), VELNOR_OK);
        const std::string device = c.crash ? "CCD Simulator" : "Junk";
        ASSERT_TRUE(client.waitFor("define", device));
        if (c.crash)
            ::kill(velnor_get_subprocess_pid(entry), SIGSEGV);
        ASSERT_TRUE(client.waitFor("delete", device));
        EXPECT_TRUE(waitUntil([&] { return logContains(c.log); }));
        EXPECT_TRUE(velnor_get_subprocess_started(entry)); // the entry stays the caller's until it is killed
        // The rest of the bus goes on.
        double value = client.count("update", "Test Device", "NUMBERS") + 1.0;
        ASSERT_EQ(changeNumber(client.record(), "Test Device", "NUMBERS", "A", value), VELNOR_OK);
        EXPECT_TRUE(client.waitFor([&] { return client.number("Test Device", "NUMBERS", "A") == value; }));
        EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
        EXPECT_FALSE(velnor_get_subprocess_started(entry));
    }
}

TEST_F(IndiTest, TheSubprocessTableAndTheSandbox)
{
    const std::string outside = scratchFolder("outside");
    const std::string drivers = scratchFolder("Drivers");
    const std::string quiet = "exec sleep 60";
    writeScript(outside, "quiet", quiet);
    writeScript(drivers, "quiet", quiet);
    struct Case
    {
        std::string path;
        velnor_result result;
    } cases[] = {
            {outside + "/quiet", VELNOR_ACCESS_DENIED},
            {drivers + "/quiet", VELNOR_OK},
            {"/usr/bin/indi_simulator_ccd", VELNOR_OK},
            {"indi_simulator_ccd", VELNOR_OK}, // a bare name, found on PATH
            {"no_such_driver_anywhere", VELNOR_NOT_FOUND},
            {"relative/path", VELNOR_NOT_FOUND},
    };
    velnor_is_sandboxed = true;
    std::vector<velnor_subprocess_entry *> running;
    for (const Case &c : cases) {
        velnor_subprocess_entry *entry = nullptr;
        EXPECT_EQ(velnor_start_subprocess(c.path.c_str(), &entry), c.result) << c.path;
        if (entry)
            running.push_back(entry);
    }
    velnor_is_sandboxed = false;
    // Ten entries at most.
    while (running.size() < VELNOR_MAX_SUBPROCESSES) {
        velnor_subprocess_entry *entry = nullptr;
        ASSERT_EQ(velnor_start_subprocess((outside + "/quiet").c_str(), &entry), VELNOR_OK);
        running.push_back(entry);
    }
    velnor_subprocess_entry *extra = nullptr;
    EXPECT_EQ(velnor_start_subprocess((outside + "/quiet").c_str(), &extra), VELNOR_NO_FREE_ENTRY);
    for (int i = 0; i < VELNOR_MAX_SUBPROCESSES; ++i)
        EXPECT_TRUE(velnor_get_subprocess_started(&velnor_available_subprocesses[i]));
    for (velnor_subprocess_entry *entry : running)
        EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    for (int i = 0; i < VELNOR_MAX_SUBPROCESSES; ++i)
        EXPECT_FALSE(velnor_get_subprocess_started(&velnor_available_subprocesses[i]));
}

TEST_F(IndiTest, ADriverKilledDuringAnExposureComesBackAndExposes)
{
    EndedDrivers ended;
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string ccd = "CCD Simulator";
    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_ccd", &entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION"));
    ASSERT_EQ(changeSwitch(client.record(), ccd, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CCD_EXPOSURE", 1, 60s));
    ASSERT_EQ(changeNumbers(client.record(), ccd, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE"}, {30}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.state(ccd, "CCD_EXPOSURE") == VELNOR_STATE_BUSY; }));

    const pid_t first = velnor_get_subprocess_pid(entry);
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(ccd); }));
    EXPECT_TRUE(logContains("Driver indi_simulator_ccd died of signal 9"));
    // Back after the first pause, in the same entry, as a new process with its devices defined anew.
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION", 2));
    const auto back = std::chrono::steady_clock::now();
    RecordProperty("backAfterMilliseconds",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(back - killed).count()));
    EXPECT_TRUE(logContains("Driver indi_simulator_ccd restarts in 1 s (restart 1 of 3)"));
    EXPECT_TRUE(logContains("Driver /usr/bin/indi_simulator_ccd restarted (process "));
    EXPECT_TRUE(velnor_get_subprocess_started(entry));
    EXPECT_GT(velnor_get_subprocess_pid(entry), 0);
    EXPECT_NE(velnor_get_subprocess_pid(entry), first);

    // An exposure works on the new process.
    ASSERT_EQ(changeSwitch(client.record(), ccd, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CCD1", 2, 60s));
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(ccd, "CCD1"), VELNOR_BLOB_ALSO_LEGACY), VELNOR_OK);
    ASSERT_EQ(changeNumbers(client.record(), ccd, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE"}, {1}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", ccd, "CCD1", 1, 60s));
    EXPECT_GT(fitsPixels(client.blob(ccd, "CCD1", "CCD1")), 0);

    ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(ccd); }));
    EXPECT_TRUE(ended.told().empty());
}

TEST_F(IndiTest, ADriverThatKeepsDyingIsGivenUpAndStartsAfreshWhenAskedAgain)
{
    EndedDrivers ended;
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string ccd = "CCD Simulator";
    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_ccd", &entry), VELNOR_OK);
    // Killed four times: three restarts, 1, 2 and 4 s after each death, then none.
    for (size_t run = 1; run <= 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION", run));
        const pid_t pid = velnor_get_subprocess_pid(entry);
        ASSERT_GT(pid, 0);
        const size_t deletes = client.count("delete", ccd);
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(client.waitFor("delete", ccd, "", deletes + 1));
    }
    ASSERT_TRUE(waitUntil([&] { return !ended.told().empty(); }));
    for (const char *line :
         {"restarts in 1 s (restart 1 of 3)", "restarts in 2 s (restart 2 of 3)", "restarts in 4 s (restart 3 of 3)"})
        EXPECT_EQ(logCount(line), 1u) << line;
    EXPECT_EQ(logCount("Driver /usr/bin/indi_simulator_ccd restarted"), 3u);
    EXPECT_TRUE(logContains("Gave up on driver indi_simulator_ccd: it died of signal 9 (Killed) after 3 restarts"));
    const std::vector<EndedDrivers::Told> told = ended.told();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].entry, entry);
    EXPECT_TRUE(told[0].died);
    EXPECT_EQ(told[0].reason, "died of signal 9 (Killed) after 3 restarts");
    // Given up: the entry stays the caller's, with no process, until it is killed.
    EXPECT_TRUE(velnor_get_subprocess_started(entry));
    EXPECT_EQ(velnor_get_subprocess_pid(entry), 0);
    EXPECT_EQ(client.count("define", ccd, "CONNECTION"), 4u);
    ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    EXPECT_FALSE(velnor_get_subprocess_started(entry));

    // Started again, it runs, and has its three restarts again.
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_ccd", &entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION", 5));
    const pid_t fresh = velnor_get_subprocess_pid(entry);
    ASSERT_GT(fresh, 0);
    ::kill(fresh, SIGKILL);
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION", 6));
    EXPECT_EQ(logCount("restarts in 1 s (restart 1 of 3)"), 2u);
    ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    EXPECT_EQ(ended.told().size(), 1u);
}

TEST_F(IndiTest, OnlyADriverThatDiedByItselfIsStartedAgain)
{
    EndedDrivers ended;
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string folder = scratchFolder("ending-drivers");
    // Each run counts itself in a file, defines a device and then ends as the case says.
    const std::string define = "echo run >> '" + folder +
                               "/runs'; printf '%s' \"<defNumberVector device='Ends' "
                               "name='P' perm='rw'><defNumber name='X'>1</defNumber></defNumberVector>\"";
    const std::string waitForTerm = "trap 'kill $!; exit 1' TERM; sleep 60 </dev/null >/dev/null 2>&1 & wait";
    enum class Stop { ByItself, OnRequest, DuringThePause };
    struct Case
    {
        const char *name;
        std::string body;
        Stop stop;
    } cases[] = {
            // Told as ended for good, not as a death.
            {"exits with status 0", define + "; exit 0", Stop::ByItself},
            // A stop on request is no death, whatever status the driver gives on SIGTERM.
            {"stopped, exiting with status 1", define + "; " + waitForTerm, Stop::OnRequest},
            // Stopping it while it waits to be restarted calls the restart off.
            {"stopped before its restart", define + "; exit 3", Stop::DuringThePause},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        client.clear();
        std::remove((folder + "/runs").c_str());
        const size_t toldBefore = ended.told().size();
        const std::string path = writeScript(folder, "ends", c.body);
        velnor_subprocess_entry *entry = nullptr;
        ASSERT_EQ(velnor_start_subprocess(path.c_str(), &entry), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("define", "Ends"));
        switch (c.stop) {
        case Stop::ByItself:
            ASSERT_TRUE(waitUntil([&] { return ended.told().size() > toldBefore; }));
            EXPECT_EQ(ended.told().back().entry, entry);
            EXPECT_FALSE(ended.told().back().died);
            EXPECT_EQ(ended.told().back().reason, "exited with status 0");
            EXPECT_EQ(velnor_get_subprocess_pid(entry), 0);
            EXPECT_TRUE(velnor_get_subprocess_started(entry));
            break;
        case Stop::OnRequest:
            ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
            EXPECT_TRUE(logContains("Driver ends stopped"));
            break;
        case Stop::DuringThePause:
            ASSERT_TRUE(waitUntil([] { return logContains("Driver ends restarts in 1 s"); }));
            ASSERT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
            break;
        }
        // No second run comes, even after the first pause has passed.
        EXPECT_FALSE(waitUntil([&] { return client.count("define", "Ends") > 1; }, 3s));
        std::ifstream runs(folder + "/runs");
        EXPECT_EQ(std::count(std::istreambuf_iterator<char>(runs), std::istreambuf_iterator<char>(), '\n'), 1);
        EXPECT_EQ(ended.told().size(), toldBefore + (c.stop == Stop::ByItself ? 1 : 0));
        if (c.stop == Stop::ByItself) {
            EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
        }
        EXPECT_FALSE(velnor_get_subprocess_started(entry));
    }
}

TEST_F(IndiTest, AChangeForADriverThatClosedItsInputFailsWithoutEndingUs)
{
    // Its input is closed once it has defined its device, while it runs on: what we write to it
    // then meets a pipe without reader, which raises SIGPIPE on the writing thread.
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string folder = scratchFolder("deaf-driver");
    const std::string path = writeScript(folder, "deaf",
                                         "exec 0<&-; printf '%s' \"<defNumberVector device='Deaf' name='P' perm='rw'>"
                                         "<defNumber name='X'>1</defNumber></defNumberVector>\"; exec sleep 60");
    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess(path.c_str(), &entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Deaf", "P"));
    EXPECT_EQ(changeNumber(client.record(), "Deaf", "P", "X", 2), VELNOR_IO_ERROR);
    EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
}

TEST_F(IndiTest, DebianSimulatorsHandTheirFramesOverInSharedMemory)
{
    // INDI's driver library sees a Unix socket as its output and sends the frame's memory with
    // an attached oneBLOB instead of base64; the frame is whole all the same.
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    const std::string ccd = "CCD Simulator", scope = "Telescope Simulator";
    velnor_subprocess_entry *camera = nullptr, *mount = nullptr;
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_telescope", &mount), VELNOR_OK);
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_ccd", &camera), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", scope, "CONNECTION"));
    ASSERT_TRUE(client.waitFor("define", ccd, "CONNECTION"));
    ASSERT_EQ(changeSwitch(client.record(), scope, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_EQ(changeSwitch(client.record(), ccd, "CONNECTION", "CONNECT"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", ccd, "CCD1", 1, 60s));
    // The simulator defines its chip's size empty, then fills it in.
    ASSERT_TRUE(client.waitFor([&] { return client.number(ccd, "CCD_INFO", "CCD_MAX_X") > 0; }, 60s));
    const long width = long(client.number(ccd, "CCD_INFO", "CCD_MAX_X"));
    const long height = long(client.number(ccd, "CCD_INFO", "CCD_MAX_Y"));
    ASSERT_GT(width * height, 0);

    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(ccd, "CCD1"), VELNOR_BLOB_ALSO_LEGACY), VELNOR_OK);
    ASSERT_EQ(changeNumbers(client.record(), ccd, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE"}, {0.1}), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", ccd, "CCD1", 1, 60s));
    std::string format;
    std::vector<uint8_t> frame = client.blob(ccd, "CCD1", "CCD1", &format);
    EXPECT_EQ(format, ".fits");
    EXPECT_EQ(fitsAxes(frame), (std::vector<long>{width, height}));
    EXPECT_EQ(logCount("Driver indi_simulator_ccd handed over BLOB \"CCD1\" of " + std::to_string(frame.size()) +
                       " bytes in shared memory"),
              1u);
    EXPECT_EQ(logCount("sent a damaged"), 0u);

    ASSERT_EQ(velnor_kill_subprocess(camera), VELNOR_OK);
    ASSERT_EQ(velnor_kill_subprocess(mount), VELNOR_OK);
}

// Eight frames of 48 MiB sent back to back by a driver executable, to one INDI 1.7 client that
// decodes them as it reads them, slower than the driver sends: our server holds the driver back
// instead of dropping the reader, so it gets every frame whole, as it gets them from Debian's
// indiserver. Beside it, a client that enabled the frames and reads nothing is cut off, which
// lets the driver go on.
TEST_F(IndiTest, AReaderThatKeepsReadingGetsEveryFrameOfADriverBackToBack)
{
    constexpr size_t kFrameBytes = size_t(48) << 20;
    constexpr size_t kFrames = 8;
    constexpr size_t kReaderBytesPerSecond = size_t(64) << 20;
    const std::string folder = scratchFolder("frame-driver");
    std::vector<uint8_t> frame(kFrameBytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint8_t &byte : frame) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = uint8_t(x >> 24);
    }
    const uint64_t expectedHash = frameHash(frame.data(), frame.size());
    std::ofstream(folder + "/frame", std::ios::binary)
            .write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
    frame = {};
    // Our driver executable sends the frames (it waits for the file "go").
    const std::string driver = folder + "/frame-driver";
    std::ofstream(driver) << "#!/bin/sh\nexec '" << buildPath("tests/drivers/velnor_frame_driver") << "' '" << folder
                          << "/frame' " << kFrames << " '" << folder << "/go'\n";
    chmod(driver.c_str(), 0755);

    struct Case
    {
        const char *server;
        bool stalledClient; // a second client enables the frames and reads nothing
    } cases[] = {
            {"velnor-host", true},
            {"Debian's indiserver", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        std::remove((folder + "/go").c_str());
        std::unique_ptr<Host> host;
        std::unique_ptr<IndiServer> indi;
        int port = 0;
        if (std::string(c.server) == "velnor-host") {
            host = std::make_unique<Host>(std::vector<std::string>{"--driver", driver},
                                          std::vector<std::string>{"VELNOR_MAX_STALL_MILLISECONDS=3000"});
            port = host->port();
        } else {
            // Debian's indiserver 1.9.9 keeps reading the driver and cuts off a client more than
            // its -m megabytes behind (128 by default): with room for all eight frames, it shows
            // what this reader takes from a server that keeps every frame for it.
            indi = std::make_unique<IndiServer>(std::vector<std::string>{driver}, std::string(),
                                                std::vector<std::string>{"-m", "1024"});
            ASSERT_TRUE(indi->ready());
            port = indi->port();
        }
        ASSERT_GT(port, 0);
        // Once the server has taken the enableBLOB: our server answers the ping after it, and
        // indiserver passes the getProperties that follows it to the driver, which answers with
        // the definition.
        const std::string hello = "<enableBLOB device='Frame Source'>Also</enableBLOB><getProperties version='1.7'/>" +
                                  std::string(host ? "<pingRequest uid='ready'/>" : "");
        auto ready = [&](const std::string &text) {
            return text.find(host ? "pingReply" : "<defBLOBVector") != std::string::npos;
        };
        FrameReader reader(port);
        ASSERT_TRUE(reader.send(hello));
        ASSERT_TRUE(reader.readWhile([&](const FrameReader &r) { return ready(r.text()); }, kReaderBytesPerSecond, 30s))
                << reader.text();
        std::unique_ptr<RawClient> stalled;
        if (c.stalledClient) {
            stalled = std::make_unique<RawClient>(port);
            ASSERT_TRUE(stalled->send(hello));
            ASSERT_TRUE(stalled->readUntil("pingReply"));
        }

        std::ofstream(folder + "/go") << "go\n";
        EXPECT_TRUE(reader.readWhile([&](const FrameReader &r) { return r.frames().size() == kFrames; },
                                     kReaderBytesPerSecond, 180s))
                << reader.frames().size() << " frames, closed " << reader.closed() << "; "
                << reader.text().substr(reader.text().size() - std::min<size_t>(reader.text().size(), 400));
        ASSERT_EQ(reader.frames().size(), kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            const FrameReader::Frame &got = reader.frames()[i];
            EXPECT_EQ(got.message, "frame " + std::to_string(i + 1));
            EXPECT_EQ(got.size, kFrameBytes);
            EXPECT_EQ(got.decoded, kFrameBytes);
            EXPECT_EQ(got.hash, expectedHash) << "frame " << i + 1;
        }
        EXPECT_EQ(reader.text().find("Closing the connection"), std::string::npos);
        if (stalled) {
            EXPECT_TRUE(stalled->waitClosed()); // long ago: the reason had no reader then
        }
    }
}

namespace {

// What velnor_server_state_handler is told while one of these lives.
class ServerStates
{
public:
    ServerStates()
    {
        instance_ = this;
        __atomic_store_n(&velnor_server_state_handler, &onState, __ATOMIC_RELEASE);
    }
    ~ServerStates()
    {
        __atomic_store_n(&velnor_server_state_handler, nullptr, __ATOMIC_RELEASE);
        instance_ = nullptr;
    }
    std::vector<int> told(const velnor_server_entry *entry) const
    {
        std::lock_guard lock(mutex_);
        std::vector<int> states;
        for (const auto &[e, state] : told_)
            if (e == entry)
                states.push_back(state);
        return states;
    }

private:
    static void onState(velnor_server_entry *entry, int state)
    {
        if (ServerStates *self = instance_) {
            std::lock_guard lock(self->mutex_);
            self->told_.emplace_back(entry, state);
        }
    }
    static inline std::atomic<ServerStates *> instance_{nullptr};
    mutable std::mutex mutex_;
    std::vector<std::pair<const velnor_server_entry *, int>> told_;
};

} // namespace

TEST_F(IndiTest, ALinkToAServerThatRestartsComesBackByItself)
{
    auto indi = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_focus"});
    ASSERT_TRUE(indi->ready());
    const int port = indi->port();
    ServerStates states;
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", port, &entry), VELNOR_OK);
    const std::string suffix = "127.0.0.1:" + std::to_string(port);
    const std::string focuser = "Focuser Simulator @ " + suffix;
    ASSERT_TRUE(client.waitFor("define", focuser, "CONNECTION", 1, 60s));
    EXPECT_EQ(velnor_get_server_state(entry), VELNOR_SERVER_CONNECTED);

    // Stopped, twice in a row: the devices go, the link says so once per change and connects
    // again by itself once the server is back on its port; changes reach the new server.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        indi.reset();
        ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(focuser); }));
        ASSERT_TRUE(waitUntil([&] { return velnor_get_server_state(entry) == VELNOR_SERVER_RECONNECTING; }));
        client.clear();
        indi = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_focus"}, "",
                                            std::vector<std::string>{}, port);
        ASSERT_TRUE(indi->ready());
        ASSERT_TRUE(client.waitFor("define", focuser, "CONNECTION", 1, 90s));
        EXPECT_EQ(velnor_get_server_state(entry), VELNOR_SERVER_CONNECTED);
        std::vector<int> expected;
        for (int i = 0; i < round; ++i)
            expected.insert(expected.end(), {VELNOR_SERVER_RECONNECTING, VELNOR_SERVER_CONNECTED});
        ASSERT_TRUE(waitUntil([&] { return states.told(entry) == expected; })) << states.told(entry).size();
        EXPECT_EQ(logCount("Server " + suffix + " closed the connection: connecting again"), size_t(round));
        EXPECT_EQ(logCount("Connected to server " + suffix + " again"), size_t(round));
        ASSERT_EQ(changeSwitch(client.record(), focuser, "CONNECTION", "CONNECT"), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.sw(focuser, "CONNECTION", "CONNECT"); }, 60s));
    }

    // Disconnected while it reconnects: the link ends for good (its devices do not come back
    // with the server), and the suffix is free for a new connection.
    indi.reset();
    ASSERT_TRUE(waitUntil([&] { return velnor_get_server_state(entry) == VELNOR_SERVER_RECONNECTING; }));
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
    EXPECT_EQ(velnor_get_server_state(entry), VELNOR_SERVER_DISCONNECTED);
    indi = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_focus"}, "",
                                        std::vector<std::string>{}, port);
    ASSERT_TRUE(indi->ready());
    client.clear();
    velnor_server_entry *again = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", port, &again), VELNOR_OK);
    EXPECT_EQ(velnor_get_server_state(again), VELNOR_SERVER_CONNECTED);
    ASSERT_TRUE(client.waitFor("define", focuser, "CONNECTION", 1, 60s));
    EXPECT_NE(again, entry);
    EXPECT_EQ(velnor_disconnect_server(again), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(focuser); }));
}

namespace {

// Definitions of the slow peers' device, as INDI 1.7 sends them.
std::string slowDefinitions()
{
    // F is a text: its changes are large, so that a few of them fill the way to the peer.
    std::string defs = "<defTextVector device='Slow' name='F' perm='rw' state='Idle'><defText name='X'>"
                       "</defText></defTextVector>";
    for (const char *name : {"P", "Q"})
        defs += std::string("<defNumberVector device='Slow' name='") + name +
                "' perm='rw' state='Idle'><defNumber name='X' format='%g' min='0' max='1000000' "
                "step='1'>0</defNumber></defNumberVector>";
    return defs;
}

// Writes F's text: `value`, ";" and 32 kB more.
velnor_result changeF(velnor_client *client, const std::string &device, int value)
{
    static const std::string padding(32 * 1024, 'f');
    const std::string text = std::to_string(value) + ";" + padding;
    const char *items[] = {"X"};
    const char *values[] = {text.c_str()};
    return velnor_change_text_property(client, device.c_str(), "F", 1, items, values);
}

// A peer that owns the device "Slow" and takes nothing we send until released; then what it got.
class SlowPeer
{
public:
    virtual ~SlowPeer() = default;
    virtual std::string device() const = 0;
    virtual void release() = 0;
    virtual std::string received() = 0;
};

// A driver executable that waits for a file, then copies its input to another.
class SlowDriver final : public SlowPeer
{
public:
    SlowDriver()
        : folder_(scratchFolder("slow-driver"))
    {
        const std::string path =
                writeScript(folder_, "slow",
                            "printf '%s' \"" + slowDefinitions() + "\"\nwhile [ ! -e '" + folder_ +
                                    "/release' ]; do sleep 0.05; done\nexec cat > '" + folder_ + "/record'");
        EXPECT_EQ(velnor_start_subprocess(path.c_str(), &entry_), VELNOR_OK);
    }
    ~SlowDriver() override { EXPECT_EQ(velnor_kill_subprocess(entry_), VELNOR_OK); }
    std::string device() const override { return "Slow"; }
    void release() override { std::ofstream(folder_ + "/release").put('\n'); }
    std::string received() override { return readFile(folder_ + "/record"); }

private:
    std::string folder_;
    velnor_subprocess_entry *entry_ = nullptr;
};

// A server on a loopback socket that defines the device and reads nothing until released.
class SlowServer final : public SlowPeer
{
public:
    SlowServer()
    {
        int port = 0;
        listener_ = velnortools::listenLoopback(port);
        // A small receive buffer, taken over by the accepted socket: the way to this server fills
        // after a few hundred kilobytes, however far the kernel would have grown it.
        const int bytes = 64 * 1024;
        EXPECT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
        thread_ = std::thread([this] { serve(); });
        EXPECT_EQ(velnor_connect_server("slow-server", "127.0.0.1", port, &entry_), VELNOR_OK);
    }
    ~SlowServer() override
    {
        released_ = true;
        EXPECT_EQ(velnor_disconnect_server(entry_), VELNOR_OK);
        thread_.join();
        close(listener_);
    }
    std::string device() const override { return "Slow @ slow-server"; }
    void release() override { released_ = true; }
    std::string received() override
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve()
    {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        const std::string defs = slowDefinitions();
        EXPECT_EQ(::send(fd, defs.data(), defs.size(), MSG_NOSIGNAL), ssize_t(defs.size()));
        while (!released_)
            std::this_thread::sleep_for(20ms);
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            std::lock_guard lock(mutex_);
            received_.append(buffer, size_t(n));
        }
        close(fd);
    }
    int listener_ = -1;
    velnor_server_entry *entry_ = nullptr;
    std::thread thread_;
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::string received_;
};

} // namespace

TEST_F(IndiTest, ChangesForAPeerThatFallsBehindAreSupersededOrRefusedNeverPiledUp)
{
    struct Case
    {
        const char *peer;
        std::function<std::unique_ptr<SlowPeer>()> make;
        std::string refusedBy;
    } cases[] = {
            {"driver executable", [] { return std::make_unique<SlowDriver>(); }, "driver slow"},
            {"connected server", [] { return std::make_unique<SlowServer>(); }, "server slow-server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        clearLog();
        TestClient client;
        ASSERT_EQ(client.attach(), VELNOR_OK);
        setenv("VELNOR_MAX_WRITE_BACKLOG_CHANGES", "2", 1);
        std::unique_ptr<SlowPeer> peer = c.make();
        unsetenv("VELNOR_MAX_WRITE_BACKLOG_CHANGES");
        const std::string device = peer->device();
        ASSERT_TRUE(client.waitFor("define", device, "Q"));

        // F is written far more often than the way to the peer holds (a pipe, socket buffers):
        // once that is full, each newer value takes the place of the one waiting. How much the way
        // holds is the kernel's (a socket's send buffer grows to megabytes) and how fast it empties
        // the library's: F is written in rounds until the way is full, which a third property shows.
        // P waits too; a third property would make three changes wait: Q is refused with a
        // reason, as often as it is asked, and the log says it once.
        int writes = 0;
        velnor_result probe = VELNOR_OK;
        for (const auto until = std::chrono::steady_clock::now() + 120s;
             probe == VELNOR_OK && std::chrono::steady_clock::now() < until;) {
            for (int i = 0; i < 1000; ++i)
                ASSERT_EQ(changeF(client.record(), device, ++writes), VELNOR_OK) << writes;
            ASSERT_EQ(changeNumber(client.record(), device, "P", "X", 777777), VELNOR_OK);
            probe = changeNumber(client.record(), device, "Q", "X", 555555);
        }
        ASSERT_EQ(probe, VELNOR_FAILED) << "the way to the peer never filled";
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(changeNumber(client.record(), device, "Q", "X", 999999), VELNOR_FAILED);
        // The record's state is written before the update is told: wait for the telling.
        const auto refusal = [&] {
            for (const Seen &seen : client.seen())
                if (seen.kind == "update" && seen.name == "Q")
                    return seen.message;
            return std::string();
        };
        ASSERT_TRUE(client.waitFor([&] { return !refusal().empty(); }));
        EXPECT_EQ(client.state(device, "Q"), VELNOR_STATE_ALERT);
        EXPECT_NE(refusal().find("Refused the change of Q: " + c.refusedBy +
                                 " does not take changes as fast as they come"),
                  std::string::npos)
                << refusal();
        EXPECT_EQ(logCount("Refused the change of Q"), 1u);
        EXPECT_EQ(client.state(device, "P"), VELNOR_STATE_IDLE);

        // Once it reads, it gets the newest F and P, and takes changes again.
        peer->release();
        ASSERT_TRUE(
                waitUntil([&] { return changeNumber(client.record(), device, "Q", "X", 111111) == VELNOR_OK; }, 60s));
        ASSERT_TRUE(waitUntil([&] { return peer->received().find(">111111<") != std::string::npos; }, 60s))
                << peer->received().size() << " bytes, ending "
                << peer->received().substr(peer->received().size() - std::min<size_t>(400, peer->received().size()));
        const std::string got = peer->received();
        size_t writesOfF = 0;
        for (size_t at = got.find("name=\"F\""); at != std::string::npos; at = got.find("name=\"F\"", at + 1))
            ++writesOfF;
        EXPECT_LT(writesOfF, size_t(writes) / 2);
        EXPECT_NE(got.find(">" + std::to_string(writes) + ";"), std::string::npos) << "the newest F went out";
        EXPECT_NE(got.find(">777777<"), std::string::npos);
        EXPECT_EQ(got.find(">999999<"), std::string::npos) << "a refused change never goes out";
    }
}

namespace {

// A number from /proc/<pid>/status ("VmHWM", "VmRSS"), in kB; -1 when it cannot be read.
long statusKilobytes(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

std::string focusMove(int position)
{
    return "<newNumberVector device='Focuser Simulator' name='ABS_FOCUS_POSITION'>"
           "<oneNumber name='FOCUS_ABSOLUTE_POSITION'>" +
           std::to_string(position) + "</oneNumber></newNumberVector>\n";
}

} // namespace

TEST_F(IndiTest, AFloodOfMovesForADebianDriverLeavesTheHostSmallAndTheNextMoveIsAnswered)
{
    // velnor-host runs Debian's focuser simulator; one remote client writes moves as fast as the
    // host takes them while another keeps reading. Only the newest move waits for the driver.
    // Freed memory is given back at once (a sanitizer would keep it in quarantine), so that the
    // peak shows what the host holds.
    const char *asan = std::getenv("ASAN_OPTIONS");
    Host host({"--driver", "/usr/bin/indi_simulator_focus"},
              {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1"});
    ASSERT_GT(host.port(), 0);
    RawClient watcher(host.port());
    ASSERT_TRUE(watcher.send("<getProperties version='1.7'/>\n"));
    ASSERT_TRUE(watcher.readUntil("name=\"CONNECTION\"", 60s));
    ASSERT_TRUE(watcher.send("<newSwitchVector device='Focuser Simulator' name='CONNECTION'>"
                             "<oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>\n"));
    ASSERT_TRUE(watcher.readUntil("name=\"ABS_FOCUS_POSITION\"", 60s));
    const pid_t pid = host.process().pid();
    const long before = statusKilobytes(pid, "VmHWM");
    ASSERT_GT(before, 0);

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        RawClient flooder(host.port()); // asks for nothing, so it is sent nothing but the answer
        std::string burst;
        constexpr int kMoves = 150000;
        for (int i = 0; i < kMoves; ++i) {
            burst += focusMove(1000 + i % 50000);
            if (burst.size() > (1 << 20)) {
                EXPECT_TRUE(flooder.send(burst)) << i;
                burst.clear();
            }
        }
        // Answered once the host has taken every move before it.
        EXPECT_TRUE(flooder.send(burst + "<pingRequest uid='flooded'/>\n"));
        EXPECT_TRUE(flooder.readUntil("flooded", 300s));
        flooding = false;
    });
    while (flooding) {
        watcher.readUntil("\n<never>", 200ms);
        watcher.clearReceived();
    }
    flood.join();

    // The move after the flood reaches the driver and its answer comes (within a generous bound,
    // not a measure of speed).
    ASSERT_TRUE(watcher.send(focusMove(77777)));
    EXPECT_TRUE(watcher.readUntil("77777", 120s));
    const long after = statusKilobytes(pid, "VmHWM");
    EXPECT_LT(after - before, 32 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
}

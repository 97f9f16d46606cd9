// Device names: a name belongs to the first driver that defines it. A driver module, a driver
// executable and Debian's INDI simulator that define the same device name are never merged:
// the later one is refused with a log line, changes reach the holder, and the name passes on
// when the holder goes.
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace bustest;

class NamesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLibrary();
        clearLog();
    }
};

namespace {

size_t linesContaining(const std::string &text)
{
    size_t n = 0;
    for (const auto &line : logLines())
        n += line.find(text) != std::string::npos;
    return n;
}

// Waits until everything published before has reached `client`: each client gets its events
// in order, so a device attached now is seen after them.
void settle(TestClient &client)
{
    TestDevice barrier("Barrier Device");
    ASSERT_EQ(barrier.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Barrier Device", "FRAME"));
    ASSERT_EQ(barrier.detach(), VELNOR_OK);
}

velnor_result changeSwitch(TestClient &client, const std::string &device, const char *property, const char *item)
{
    bool on = true;
    return velnor_change_switch_property(client.record(), device.c_str(), property, 1, &item, &on);
}

// velnor_test_module with its device named `name`.
velnor_result loadTestModule(const std::string &name, velnor_driver_entry **entry)
{
    setenv("VELNOR_TEST_DEVICE_NAME", name.c_str(), 1);
    velnor_result result = velnor_load_driver("velnor_test_module", true, entry);
    unsetenv("VELNOR_TEST_DEVICE_NAME");
    return result;
}

} // namespace

TEST_F(NamesTest, AModuleAndAnExecutableOfOneDeviceNameAreNeverMerged)
{
    const std::string twin = "Twin Focuser";
    const std::string folder = scratchFolder("device-names");
    const std::string received = folder + "/received";
    // An INDI driver with the module's device name: a FOCUS of its own, a property the module
    // lacks, and then a device of another name, which tells that all before it has been read.
    // What it is sent goes to `received`.
    const std::string script = folder + "/twin_driver";
    std::ofstream(script) << "#!/bin/sh\ncat <<'XML'\n"
                          << "<defNumberVector device='" << twin << "' name='FOCUS' perm='rw' state='Idle'>"
                          << "<defNumber name='POSITION' format='%.0f' min='0' max='100000' step='1'>7"
                          << "</defNumber></defNumberVector>\n"
                          << "<defTextVector device='" << twin << "' name='SCRIPT_ONLY' perm='ro' state='Idle'>"
                          << "<defText name='T'>script</defText></defTextVector>\n"
                          << "<defTextVector device='Twin Marker' name='DONE' perm='ro' state='Idle'>"
                          << "<defText name='T'>done</defText></defTextVector>\n"
                          << "XML\nexec cat > '" << received << "'\n";
    chmod(script.c_str(), 0755);
    const std::string refusedDriver = "Refused device \"" + twin +
                                      "\" of driver twin_driver: the name belongs to module "
                                      "velnor_test_module";
    const std::string refusedModule = "Refused device \"" + twin +
                                      "\" of module velnor_test_module: the name belongs to "
                                      "driver twin_driver";

    struct Case
    {
        const char *name;
        bool moduleFirst;
    } cases[] = {{"the module defines it first", true}, {"the executable defines it first", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::remove(received.c_str());
        TestClient client;
        ASSERT_EQ(client.attach(), VELNOR_OK);
        velnor_driver_entry *module = nullptr;
        velnor_subprocess_entry *driver = nullptr;
        if (c.moduleFirst) {
            ASSERT_EQ(loadTestModule(twin, &module), VELNOR_OK);
            ASSERT_TRUE(client.waitFor("define", twin, "EXPOSE"));
        }
        ASSERT_EQ(velnor_start_subprocess(script.c_str(), &driver), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("define", "Twin Marker", "DONE"));
        if (!c.moduleFirst) {
            ASSERT_EQ(loadTestModule(twin, &module), VELNOR_OK);
        }
        settle(client);

        // The later one is refused, once, as an error naming the device and both drivers.
        const std::string &refusal = c.moduleFirst ? refusedDriver : refusedModule;
        EXPECT_EQ(linesContaining(refusal), 1u);
        EXPECT_EQ(logLevelOf(refusal), VELNOR_LOG_ERROR);
        // Clients know the holder's properties only; the other's never came, updates neither.
        EXPECT_EQ(client.count("define", twin, "FOCUS"), 1u);
        EXPECT_EQ(client.count("define", twin, "SCRIPT_ONLY"), c.moduleFirst ? 0u : 1u);
        EXPECT_EQ(client.count("define", twin, "EXPOSE"), c.moduleFirst ? 1u : 0u);
        if (!c.moduleFirst) {
            // The module's agent counts what it sees in SEEN.
            EXPECT_EQ(client.count("update", twin, "SEEN"), 0u);
        }
        EXPECT_EQ(client.count("delete", twin), 0u);

        // A change reaches the holder.
        ASSERT_EQ(changeNumber(client.record(), twin, "FOCUS", "POSITION", 1234), VELNOR_OK);
        if (c.moduleFirst) {
            EXPECT_TRUE(client.waitFor([&] { return client.number(twin, "FOCUS", "POSITION", true) == 1234; }));
        } else {
            EXPECT_TRUE(waitUntil([&] { return readFile(received).find("1234") != std::string::npos; }));
        }

        // The holder goes: the name is free, and the one refused it takes it.
        if (c.moduleFirst) {
            ASSERT_EQ(velnor_remove_driver(module), VELNOR_OK);
            ASSERT_TRUE(client.waitFor("define", twin, "SCRIPT_ONLY"));
            EXPECT_EQ(client.find(twin, "FOCUS")->items[0].number.value, 7);
        } else {
            ASSERT_EQ(velnor_kill_subprocess(driver), VELNOR_OK);
            ASSERT_TRUE(client.waitFor("define", twin, "EXPOSE"));
        }
        EXPECT_TRUE(logContains("Device \"" + twin + "\" is free"));
        EXPECT_EQ(linesContaining("Refused device"), 1u);
        if (c.moduleFirst) {
            ASSERT_EQ(velnor_kill_subprocess(driver), VELNOR_OK);
        } else {
            ASSERT_EQ(velnor_remove_driver(module), VELNOR_OK);
        }
        ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(twin); }));
    }
}

TEST_F(NamesTest, DebiansFocuserSimulatorNeverMergesWithOurs)
{
    const std::string focuser = "Focuser Simulator";
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);

    // Ours runs, connected; Debian's indi_simulator_focus comes with the same device name.
    velnor_driver_entry *ours = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_ccd_simulator", true, &ours), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", focuser, "INFO"));
    ASSERT_EQ(changeSwitch(client, focuser, "CONNECTION", "CONNECTED"), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", focuser, "FOCUSER_SPEED"));
    velnor_subprocess_entry *debian = nullptr;
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_focus", &debian), VELNOR_OK);
    const std::string refusedDebian = "Refused device \"Focuser Simulator\" of driver "
                                      "indi_simulator_focus: the name belongs to module "
                                      "velnor_ccd_simulator";
    ASSERT_TRUE(waitUntil([&] { return logContains(refusedDebian); }));
    EXPECT_EQ(logLevelOf(refusedDebian), VELNOR_LOG_ERROR);
    ASSERT_EQ(changeNumber(client.record(), focuser, "FOCUSER_SPEED", "SPEED", 7), VELNOR_OK);
    EXPECT_TRUE(client.waitFor([&] { return client.number(focuser, "FOCUSER_SPEED", "SPEED") == 7; }));
    // Once it has ended everything it said has been taken, its delete of the device too.
    ASSERT_EQ(velnor_kill_subprocess(debian), VELNOR_OK);
    settle(client);
    EXPECT_EQ(linesContaining("Refused device"), 1u);
    EXPECT_EQ(client.count("define", focuser, "DRIVER_INFO"), 0u);
    EXPECT_EQ(client.count("define", focuser, "CONNECTION"), 1u);
    EXPECT_EQ(client.count("delete", focuser), 0u);
    ASSERT_NE(client.find(focuser, "CONNECTION"), nullptr);
    EXPECT_STREQ(client.find(focuser, "CONNECTION")->items[0].name, "CONNECTED");
    EXPECT_TRUE(client.sw(focuser, "CONNECTION", "CONNECTED"));

    // Debian's runs first: ours is refused that device, not its others, until Debian's goes.
    ASSERT_EQ(velnor_remove_driver(ours), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(focuser); }));
    clearLog();
    client.clear();
    ASSERT_EQ(velnor_start_subprocess("indi_simulator_focus", &debian), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", focuser, "DRIVER_INFO"));
    ASSERT_EQ(velnor_load_driver("velnor_ccd_simulator", true, &ours), VELNOR_OK);
    EXPECT_TRUE(logContains("Refused device \"Focuser Simulator\" of module velnor_ccd_simulator: "
                            "the name belongs to driver indi_simulator_focus"));
    ASSERT_TRUE(client.waitFor("define", "Camera Simulator", "INFO"));
    settle(client);
    EXPECT_EQ(client.count("define", focuser, "INFO"), 0u);
    EXPECT_STREQ(client.find(focuser, "CONNECTION")->items[0].name, "CONNECT");
    ASSERT_EQ(changeSwitch(client, focuser, "CONNECTION", "CONNECT"), VELNOR_OK);
    EXPECT_TRUE(client.waitFor("define", focuser, "ABS_FOCUS_POSITION"));

    ASSERT_EQ(velnor_kill_subprocess(debian), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", focuser, "INFO"));
    EXPECT_STREQ(client.find(focuser, "CONNECTION")->items[0].name, "CONNECTED");
    ASSERT_EQ(velnor_remove_driver(ours), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(focuser); }));
}

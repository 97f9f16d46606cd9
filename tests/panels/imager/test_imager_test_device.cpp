// The scripted test device of the panel tests, loaded in a velnor-host and seen over TCP: scripts define, update,
// replace and delete properties of every type; client writes are logged in order and applied (or only logged with
// echo off); a faulty script answers ALERT with its reason. And in this process: a name another driver holds is
// taken once it is free.
#include "contract/ImagerNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace {

// Drives a scripted device from a bus client and compares the properties mirrored in that client
// with what each script or write should have left. The fixture gives each of its tests a new host
// process, client and connection, so no log, definition or echo setting carries over. Scripts go
// in through "TEST_CONTROL" and client writes come back as lines in "TEST_RECEIVED". Because
// answers arrive asynchronously, the helpers wait for a count, a size or a line number before
// values are read. The last test uses no fixture: it loads the module into the test process
// itself, beside a driver that already holds the name.
class ImagerTestDeviceTest : public ::testing::Test
{
protected:
    // The asserts here are fatal: if one fails, the test body is skipped, but TearDown still runs
    // and has to cope with a half-built fixture.
    void SetUp() override
    {
        bustest::startLibrary();
        // The environment entry gives the device its name in the host; it must agree with the
        // first part of `device`.
        host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "imager_test_device"},
                                               std::vector<std::string>{"VELNOR_TEST_DEVICE=Imager Agent"});
        ASSERT_GT(host->port(), 0) << "velnor-host did not start";
        // The client is attached before the server is connected, so that it is already listening
        // when the remote definitions come in.
        ASSERT_EQ(client.attach(), VELNOR_OK);
        ASSERT_EQ(velnor_connect_server("testdev", "127.0.0.1", host->port(), &entry), VELNOR_OK);
        // Test bodies read the log through this property, so none starts before it is defined.
        ASSERT_TRUE(client.waitFor("define", device, "TEST_RECEIVED"));
    }
    void TearDown() override
    {
        // Taken down in the reverse of the order of use: the client leaves, the connection closes,
        // and the host goes last, so that it outlives the connection to it.
        client.detach();
        // Still null when SetUp stopped before the connection was made.
        if (entry)
            velnor_disconnect_server(entry);
        host.reset();
    }

    // Runs a script and waits for its answer; the answer's state, `message` its message.
    int script(const std::string &json, std::string *message = nullptr)
    {
        // Counted before the write, so that an earlier answer is not taken for this one: with two
        // updates already seen, the wait below needs a third.
        const size_t before = client.count("update", device, "TEST_CONTROL");
        const char *items[] = {"SCRIPT"};
        const char *values[] = {json.c_str()};
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(velnor_change_text_property(client.record(), device.c_str(), "TEST_CONTROL", 1, items, values),
                  VELNOR_OK);
        EXPECT_TRUE(client.waitFor("update", device, "TEST_CONTROL", before + 1)) << json;
        if (message) {
            // The record holds the answers to earlier scripts too; the loop runs to the end
            // without a break, so the last one is what `message` keeps.
            for (const bustest::Seen &s : client.seen())
                if (s.kind == "update" && s.name == "TEST_CONTROL")
                    *message = s.message;
        }
        // Read only after the wait, so the state belongs to this script's answer and not to the
        // one before.
        return client.state(device, "TEST_CONTROL");
    }
    std::string log() const { return client.text(device, "TEST_RECEIVED", "LOG"); }
    // Waits until the received log holds `lines` lines.
    bool logLines(size_t lines)
    {
        // Each logged write ends in a newline, so newlines count whole lines. More lines than
        // asked for also satisfy the wait; a test that must rule them out compares the full text
        // afterwards.
        return client.waitFor([&] {
            const std::string all = log();
            return size_t(std::count(all.begin(), all.end(), '\n')) >= lines;
        });
    }

    // The name as the client sees it: the device's own name, then " @ " and the name given to
    // velnor_connect_server.
    const std::string device = "Imager Agent @ testdev";
    std::unique_ptr<bustest::Host> host;
    bustest::TestClient client{"test device client"};
    // Filled in by velnor_connect_server; null means there is nothing to disconnect.
    velnor_server_entry *entry = nullptr;
};

TEST_F(ImagerTestDeviceTest, StandsInForAnAgentUnderTheNameAsked)
{
    ASSERT_TRUE(client.waitFor("define", device, "INFO"));
    EXPECT_EQ(client.text(device, "INFO", "DEVICE_NAME"), "Imager Agent");
    EXPECT_EQ(client.text(device, "INFO", "DEVICE_INTERFACE"), "0");
    EXPECT_EQ(client.state(device, "INFO"), VELNOR_STATE_OK);
    const velnor_property *info = client.find(device, "INFO");
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->perm, VELNOR_PERM_RO);
    // Connecting and reading definitions leaves no line in the log; only writes do.
    EXPECT_EQ(log(), "");
}

TEST_F(ImagerTestDeviceTest, ScriptsDefineUpdateReplaceAndDeleteEveryType)
{
    // Value and target differ on purpose (-3.2 and -10.7), so that a mix-up of the two would show.
    ASSERT_EQ(script(R"([
        {"define": {"name": "CCD_TEMPERATURE", "type": "number", "perm": "rw", "state": "busy", "label": "Temperature",
                    "items": [{"name": "TEMPERATURE", "label": "Temp", "value": -3.2, "target": -10.7,
                               "min": -50, "max": 50, "step": 0}]}},
        {"define": {"name": "CCD_COOLER", "type": "switch", "rule": "one", "state": "ok",
                    "items": [{"name": "ON", "on": false}, {"name": "OFF", "on": true}]}},
        {"define": {"name": "CCD_LOCAL_MODE", "type": "text", "perm": "ro",
                    "items": [{"name": "PREFIX", "value": "M31_Light_XXX"}, {"name": "DIR", "value": "/tmp/x"}]}},
        {"define": {"name": "CCD_IMAGE", "type": "blob", "perm": "ro",
                    "items": [{"name": "IMAGE", "format": ".fits"}]}}
    ])"),
              VELNOR_STATE_OK);
    // The last definition of the script; the checks below read the ones before it as well.
    ASSERT_TRUE(client.waitFor("define", device, "CCD_IMAGE"));
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE"), -3.2);
    // The trailing `true` asks for the target instead of the value.
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE", true), -10.7);
    EXPECT_EQ(client.state(device, "CCD_TEMPERATURE"), VELNOR_STATE_BUSY);
    const velnor_property *temperature = client.find(device, "CCD_TEMPERATURE");
    ASSERT_NE(temperature, nullptr);
    EXPECT_STREQ(temperature->label, "Temperature");
    EXPECT_DOUBLE_EQ(temperature->items[0].number.min, -50);
    EXPECT_DOUBLE_EQ(temperature->items[0].number.max, 50);
    EXPECT_TRUE(client.sw(device, "CCD_COOLER", "OFF"));
    EXPECT_FALSE(client.sw(device, "CCD_COOLER", "ON"));
    EXPECT_EQ(client.find(device, "CCD_COOLER")->rule, VELNOR_RULE_ONE_OF_MANY);
    EXPECT_EQ(client.text(device, "CCD_LOCAL_MODE", "PREFIX"), "M31_Light_XXX");
    EXPECT_EQ(client.find(device, "CCD_LOCAL_MODE")->perm, VELNOR_PERM_RO);

    // Updates: a number's value alone keeps its target; switches as given; a BLOB's new bytes and format.
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(device, "CCD_IMAGE"), VELNOR_BLOB_ALSO), VELNOR_OK);
    ASSERT_EQ(script(R"([
        {"update": {"name": "CCD_TEMPERATURE", "state": "ok", "items": [{"name": "TEMPERATURE", "value": -10.5}]}},
        {"update": {"name": "CCD_COOLER", "state": "alert", "message": "cooler fault",
                    "items": [{"name": "ON", "on": true}, {"name": "OFF", "on": false}]}},
        {"update": {"name": "CCD_LOCAL_MODE", "items": [{"name": "DIR", "value": "/tmp/y \u00b0C"}]}},
        {"update": {"name": "CCD_IMAGE", "state": "ok",
                    "items": [{"name": "IMAGE", "format": ".fits.gz", "base64": "aGVsbG8="}]}}
    ])"),
              VELNOR_STATE_OK);
    std::string format;
    // The script's answer does not show that the bytes have come, so the size is polled: 5 is the
    // length of "hello", and the definition had no bytes.
    EXPECT_TRUE(client.waitFor([&] { return client.blob(device, "CCD_IMAGE", "IMAGE", &format).size() == 5; }));
    const std::vector<uint8_t> bytes = client.blob(device, "CCD_IMAGE", "IMAGE", &format);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    EXPECT_EQ(format, ".fits.gz");
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE"), -10.5);
    // The update gave only a value, -10.5, so the target is still the -10.7 of the definition.
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE", true), -10.7);
    EXPECT_EQ(client.state(device, "CCD_TEMPERATURE"), VELNOR_STATE_OK);
    EXPECT_TRUE(client.sw(device, "CCD_COOLER", "ON"));
    EXPECT_FALSE(client.sw(device, "CCD_COOLER", "OFF"));
    EXPECT_EQ(client.state(device, "CCD_COOLER"), VELNOR_STATE_ALERT);
    // The message is looked for in the recorded updates, which keep the text that came with each
    // one.
    bool toldFault = false;
    for (const bustest::Seen &s : client.seen())
        toldFault = toldFault || (s.kind == "update" && s.name == "CCD_COOLER" && s.message == "cooler fault");
    EXPECT_TRUE(toldFault);
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "C" would be read as part of \xb0.
    EXPECT_EQ(client.text(device, "CCD_LOCAL_MODE", "DIR"), "/tmp/y \xc2\xb0"
                                                            "C");
    EXPECT_EQ(client.text(device, "CCD_LOCAL_MODE", "PREFIX"), "M31_Light_XXX");

    // A define of a held name replaces it: a delete, then the new definition.
    const size_t deletes = client.count("delete", device, "CCD_TEMPERATURE");
    ASSERT_EQ(script(R"({"define": {"name": "CCD_TEMPERATURE", "type": "number", "perm": "ro",
                                    "items": [{"name": "TEMPERATURE", "value": 20}]}})"),
              VELNOR_STATE_OK);
    EXPECT_EQ(client.count("delete", device, "CCD_TEMPERATURE"), deletes + 1);
    // One for the first script and one for this replacement.
    EXPECT_EQ(client.count("define", device, "CCD_TEMPERATURE"), 2u);
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE"), 20);
    // The permission went from read-write to read-only, which the earlier updates never touched:
    // the new definition is in force.
    EXPECT_EQ(client.find(device, "CCD_TEMPERATURE")->perm, VELNOR_PERM_RO);

    // A BLOB defined with bytes holds them: an update sends them.
    ASSERT_EQ(script(R"({"define": {"name": "CCD_IMAGE", "type": "blob", "perm": "ro",
                                    "items": [{"name": "IMAGE", "format": ".fits", "base64": "AAEC/w=="}]}})"),
              VELNOR_STATE_OK);
    // Asked for again, because the define above replaced the property the first request was made
    // for.
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(device, "CCD_IMAGE"), VELNOR_BLOB_ALSO), VELNOR_OK);
    ASSERT_EQ(script(R"({"update": {"name": "CCD_IMAGE"}})"), VELNOR_STATE_OK);
    // 4 bytes tell the new content from the 5 bytes received earlier.
    EXPECT_TRUE(client.waitFor([&] { return client.blob(device, "CCD_IMAGE", "IMAGE", &format).size() == 4; }));
    // The bytes include 0 and 255, so content cut at a zero byte or handled as plain text would
    // fail here.
    EXPECT_EQ(client.blob(device, "CCD_IMAGE", "IMAGE", &format), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(format, ".fits");

    // "INFO" can be deleted by a script, unlike "TEST_CONTROL", which the faulty scripts below
    // show to be refused.
    ASSERT_EQ(script(R"([{"delete": "CCD_COOLER"}, {"delete": "INFO"}])"), VELNOR_STATE_OK);
    EXPECT_EQ(client.find(device, "CCD_COOLER"), nullptr);
    EXPECT_EQ(client.find(device, "INFO"), nullptr);
    EXPECT_NE(client.find(device, "CCD_LOCAL_MODE"), nullptr);
}

TEST_F(ImagerTestDeviceTest, WritesAreLoggedInOrderThenApplied)
{
    ASSERT_EQ(script(R"([
        {"define": {"name": "AGENT_IMAGER_BATCH", "type": "number",
                    "items": [{"name": "EXPOSURE", "value": 1}, {"name": "DELAY", "value": 0},
                              {"name": "COUNT", "value": 1}]}},
        {"define": {"name": "CCD_IMAGE_FORMAT", "type": "switch", "rule": "one",
                    "items": [{"name": "FITS", "on": true}, {"name": "XISF", "on": false},
                              {"name": "RAW", "on": false}]}},
        {"define": {"name": "CCD_LOCAL_MODE", "type": "text",
                    "items": [{"name": "DIR", "value": "/a"}, {"name": "PREFIX", "value": "p"}]}},
        {"define": {"name": "CCD_UPLOAD", "type": "blob", "perm": "wo", "items": [{"name": "FILE"}]}}
    ])"),
              VELNOR_STATE_OK);
    ASSERT_TRUE(client.waitFor("define", device, "CCD_UPLOAD"));
    // BLOB updates reach only a client that asked for them.
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(device, "CCD_UPLOAD"), VELNOR_BLOB_ALSO), VELNOR_OK);

    // Items in the order of the write, not of the definition.
    const size_t batchUpdates = client.count("update", device, contract::kImagerBatch);
    ASSERT_EQ(
            bustest::changeNumbers(client.record(), device, contract::kImagerBatch, {"COUNT", "EXPOSURE"}, {12, 0.25}),
            VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", device, contract::kImagerBatch, batchUpdates + 1));
    // Only the item to turn on is written; that FITS goes off is left to the "one" rule and
    // checked further down.
    const char *switchItems[] = {"XISF"};
    const bool switchValues[] = {true};
    ASSERT_EQ(velnor_change_switch_property(client.record(), device.c_str(), "CCD_IMAGE_FORMAT", 1, switchItems,
                                            switchValues),
              VELNOR_OK);
    // Both values contain a blank, and the log is expected to show them without quotes.
    const char *textItems[] = {"PREFIX", "DIR"};
    const char *textValues[] = {"M31 Light_XXX", "/b c"};
    ASSERT_EQ(velnor_change_text_property(client.record(), device.c_str(), "CCD_LOCAL_MODE", 2, textItems, textValues),
              VELNOR_OK);
    const char *blobItems[] = {"FILE"};
    // Not const, since the call takes untyped, writable pointers. Its 10 characters give the "10
    // bytes" in the log, which shows a BLOB's size and not its content.
    std::string payload = "0123456789";
    void *blobValues[] = {payload.data()};
    const long blobSizes[] = {long(payload.size())};
    const char *blobFormats[] = {".txt"};
    const char *blobUrls[] = {nullptr};
    ASSERT_EQ(velnor_change_blob_property(client.record(), device.c_str(), "CCD_UPLOAD", 1, blobItems, blobValues,
                                          blobSizes, blobFormats, blobUrls),
              VELNOR_OK);
    // Four writes, one line each; the exact comparison after it also catches an extra or misplaced
    // line.
    ASSERT_TRUE(logLines(4)) << log();
    EXPECT_EQ(log(), "AGENT_IMAGER_BATCH COUNT=12 EXPOSURE=0.25\n"
                     "CCD_IMAGE_FORMAT XISF=On\n"
                     "CCD_LOCAL_MODE PREFIX=M31 Light_XXX DIR=/b c\n"
                     "CCD_UPLOAD FILE=10 bytes\n");
    EXPECT_EQ(client.state(device, "TEST_RECEIVED"), VELNOR_STATE_OK);

    // Applied: numbers set value and target, the switch rule turned FITS off, texts taken; the item not written
    // keeps its value.
    ASSERT_EQ(script(R"({"echo": true})"), VELNOR_STATE_OK); // a barrier: every answer before it has arrived
    EXPECT_DOUBLE_EQ(client.number(device, contract::kImagerBatch, "COUNT"), 12);
    EXPECT_DOUBLE_EQ(client.number(device, contract::kImagerBatch, "COUNT", true), 12);
    EXPECT_DOUBLE_EQ(client.number(device, contract::kImagerBatch, "EXPOSURE"), 0.25);
    EXPECT_DOUBLE_EQ(client.number(device, contract::kImagerBatch, "DELAY"), 0);
    EXPECT_TRUE(client.sw(device, "CCD_IMAGE_FORMAT", "XISF"));
    EXPECT_FALSE(client.sw(device, "CCD_IMAGE_FORMAT", "FITS"));
    EXPECT_FALSE(client.sw(device, "CCD_IMAGE_FORMAT", "RAW"));
    EXPECT_EQ(client.text(device, "CCD_LOCAL_MODE", "PREFIX"), "M31 Light_XXX");
    EXPECT_EQ(client.text(device, "CCD_LOCAL_MODE", "DIR"), "/b c");
    std::string format;
    // The upload comes back as an update of the same property, which reaches this client because
    // it enabled the BLOB above.
    const std::vector<uint8_t> uploaded = client.blob(device, "CCD_UPLOAD", "FILE", &format);
    EXPECT_EQ(std::string(uploaded.begin(), uploaded.end()), payload);
    EXPECT_EQ(format, ".txt");
    for (const char *property : {contract::kImagerBatch, "CCD_IMAGE_FORMAT", "CCD_LOCAL_MODE", "CCD_UPLOAD"})
        EXPECT_EQ(client.state(device, property), VELNOR_STATE_OK) << property;
}

TEST_F(ImagerTestDeviceTest, EchoOffOnlyLogsWrites)
{
    // Busy with value and target 5, so that a write applied by mistake would show in the value,
    // the state or the update count.
    ASSERT_EQ(script(R"([{"define": {"name": "CCD_TEMPERATURE", "type": "number", "state": "busy",
                                     "items": [{"name": "TEMPERATURE", "value": 5, "target": 5}]}},
                        {"echo": false}])"),
              VELNOR_STATE_OK);
    const size_t updates = client.count("update", device, "CCD_TEMPERATURE");
    ASSERT_EQ(bustest::changeNumber(client.record(), device, "CCD_TEMPERATURE", "TEMPERATURE", -10), VELNOR_OK);
    // The line in the log proves that the write reached the device, so a missing update is not
    // just a late one.
    ASSERT_TRUE(logLines(1));
    EXPECT_EQ(log(), "CCD_TEMPERATURE TEMPERATURE=-10\n");
    ASSERT_EQ(script(R"({"echo": true})"), VELNOR_STATE_OK); // a barrier behind any answer to the write
    // Compared with the count from before the write: unchanged means that the device sent no
    // answer at all.
    EXPECT_EQ(client.count("update", device, "CCD_TEMPERATURE"), updates);
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE"), 5);
    EXPECT_EQ(client.state(device, "CCD_TEMPERATURE"), VELNOR_STATE_BUSY);

    // Echo back on: the next write is applied again.
    ASSERT_EQ(bustest::changeNumber(client.record(), device, "CCD_TEMPERATURE", "TEMPERATURE", -12), VELNOR_OK);
    // No update was counted while echo was off, so the next one is the answer to this write.
    EXPECT_TRUE(client.waitFor("update", device, "CCD_TEMPERATURE", updates + 1));
    EXPECT_DOUBLE_EQ(client.number(device, "CCD_TEMPERATURE", "TEMPERATURE"), -12);
    // The log keeps the line written with echo off; switching echo does not clear it.
    EXPECT_EQ(log(), "CCD_TEMPERATURE TEMPERATURE=-10\nCCD_TEMPERATURE TEMPERATURE=-12\n");
}

TEST_F(ImagerTestDeviceTest, FaultyScriptsAnswerAlertWithTheReason)
{
    struct Case
    {
        const char *json;
        const char *reason; // a part of the message
    };
    // The cases run in order on one device, and the last one leaves echo off before it fails at
    // the 3. The checks after the loop depend on that, so a case that turns echo on must not
    // follow it.
    const Case cases[] = {
            {R"({"define": {"name": "X", "type": "number")", "JSON error"},
            {R"({"define": {"name": "X", "type": "dial", "items": []}})", "\"type\" cannot be \"dial\""},
            {R"({"update": {"name": "NOPE"}})", "no property NOPE"},
            {R"({"delete": "NOPE"})", "no property NOPE"},
            {R"({"delete": "TEST_CONTROL"})", "belongs to the test device"},
            {R"({"define": {"name": "B", "type": "blob", "items": [{"name": "I", "base64": "a*=="}]}})", "base64"},
            {R"({"frobnicate": 1})", "unknown command"},
            {R"([{"echo": false}, 3])", "not an object"},
    };
    for (const Case &c : cases) {
        std::string message;
        EXPECT_EQ(script(c.json, &message), VELNOR_STATE_ALERT) << c.json;
        // Only a part of the message is compared, so the rest of its wording may change.
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.json << " → " << message;
    }
    // What ran before the fault stands (echo went off), and a good script answers OK again.
    ASSERT_EQ(script(R"({"define": {"name": "N", "type": "number", "items": [{"name": "V", "value": 1}]}})"),
              VELNOR_STATE_OK);
    ASSERT_TRUE(client.waitFor("define", device, "N"));
    ASSERT_EQ(bustest::changeNumber(client.record(), device, "N", "V", 2), VELNOR_OK);
    ASSERT_TRUE(logLines(1));
    // An update without items sends what the device holds; with echo off the written 2 was only
    // logged, so 1 comes back.
    ASSERT_EQ(script(R"({"update": {"name": "N"}})"), VELNOR_STATE_OK);
    EXPECT_DOUBLE_EQ(client.number(device, "N", "V"), 1);
    // The definition with the bad base64 was refused whole and left no property behind.
    EXPECT_EQ(client.find(device, "B"), nullptr);
}

// In this process, no sockets: a name another driver holds does not fail the load; the device takes the name once
// the holder goes.
TEST(ImagerTestDeviceName, WaitsForATakenName)
{
    bustest::startLibrary();
    // The module is loaded into this process, so path and device name go into its own environment,
    // and before the load.
    setenv("VELNOR_MODULE_PATH", bustest::buildPath("tests/modules").c_str(), 1);
    setenv("VELNOR_TEST_DEVICE", "Imager Agent", 1);
    bustest::TestDevice holder("Imager Agent");
    ASSERT_EQ(holder.attach(), VELNOR_OK);
    bustest::TestClient client("name client");
    ASSERT_EQ(client.attach(), VELNOR_OK);
    // "MODE" is the holder's property: once it is seen, the name is certainly taken before the
    // module is loaded.
    ASSERT_TRUE(client.waitFor("define", "Imager Agent", "MODE"));
    velnor_driver_entry *module = nullptr;
    ASSERT_EQ(velnor_load_driver("imager_test_device", true, &module), VELNOR_OK);
    // The load succeeded, yet the device has not defined itself while the name is held.
    EXPECT_EQ(client.find("Imager Agent", "TEST_CONTROL"), nullptr);

    // Frees the name; nothing is loaded again, so the definition awaited next comes from the
    // module already in place.
    ASSERT_EQ(holder.detach(), VELNOR_OK);
    EXPECT_TRUE(client.waitFor("define", "Imager Agent", "TEST_CONTROL"));
    EXPECT_EQ(client.text("Imager Agent", "INFO", "DEVICE_NAME"), "Imager Agent");
    client.detach();
    // The module is removed only after the client has detached, so the client is not there to
    // follow its removal.
    velnor_remove_driver(module);
    // Keeps the device name from leaking into tests that run later in this process.
    unsetenv("VELNOR_TEST_DEVICE");
}

} // namespace

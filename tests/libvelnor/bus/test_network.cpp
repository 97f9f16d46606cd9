// Our server and our client over TCP: naming and routing, version 2.0 between two processes
// (number targets, BLOBs by URL), access tokens, and peers that misbehave.
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>

#include <sys/socket.h>
#include <unistd.h>

using namespace bustest;

class NetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLibrary();
        clearLog();
        velnor_set_master_token(0);
    }
};

namespace {

// A server of our own making for the client side: sends `script` to the first client.
class FakeServer
{
public:
    explicit FakeServer(std::string script)
        : script_(std::move(script))
        , listener_(velnortools::listenLoopback(port_))
    {
        thread_ = std::thread([this] {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char buffer[4096];
            (void)!recv(fd, buffer, sizeof buffer, 0); // the client's getProperties
            (void)!send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
            // Wait for the client to close (or to be closed on).
            while (recv(fd, buffer, sizeof buffer, 0) > 0) {}
            close(fd);
        });
    }
    ~FakeServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    std::string script_;
    int port_ = 0;
    int listener_ = -1;
    std::thread thread_;
};

std::vector<uint8_t> fromBase64(std::string_view text)
{
    static const auto values = [] {
        std::array<int8_t, 256> table;
        table.fill(-1);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
        return table;
    }();
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = values[static_cast<unsigned char>(c)];
        if (value < 0)
            continue; // line breaks, padding
        bits = bits << 6 | uint32_t(value);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(uint8_t(bits >> count));
        }
    }
    return bytes;
}

// The BLOB contents, decoded, of every <oneBLOB> an INDI 1.7 reader received, in order.
std::vector<std::vector<uint8_t>> inlineFrames(const std::string &xml)
{
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; (at = xml.find("<oneBLOB", at)) != std::string::npos;) {
        size_t start = xml.find('>', at) + 1;
        size_t end = xml.find("</oneBLOB>", start);
        if (start == 0 || end == std::string::npos)
            break;
        frames.push_back(fromBase64(std::string_view(xml).substr(start, end - start)));
        at = end;
    }
    return frames;
}

// A frame of TestDevice::sendFrame.
bool isFrame(const std::vector<uint8_t> &bytes, size_t size, uint8_t seed)
{
    if (bytes.size() != size)
        return false;
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != uint8_t(i + seed))
            return false;
    return true;
}

} // namespace

TEST_F(NetworkTest, OurClientSeesTheServersDevicesUnderItsNameAndChangesThem)
{
    const int fdsBefore = openFileDescriptors();
    {
        TestDevice device("Test Device");
        ASSERT_EQ(device.attach(), VELNOR_OK);
        LocalServer server;
        ASSERT_GT(server.port(), 0);
        EXPECT_EQ(server.counts().front(), 0); // reported once at start, with the port written back
        TestClient client;
        ASSERT_EQ(client.attach(), VELNOR_OK);

        velnor_server_entry *byPort = nullptr, *byName = nullptr, *again = nullptr;
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", server.port(), &byPort), VELNOR_OK);
        const std::string suffix = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_STREQ(byPort->suffix, suffix.c_str());
        EXPECT_STREQ(byPort->host, "127.0.0.1");
        EXPECT_EQ(byPort->port, server.port());
        const std::string remote = "Test Device @ " + suffix;
        ASSERT_TRUE(client.waitFor("define", remote, "NUMBERS"));
        ASSERT_TRUE(waitUntil([&] { return !server.counts().empty() && server.counts().back() == 1; }));
        for (const Seen &seen : client.seen()) {
            if (seen.device == remote) {
                EXPECT_TRUE(seen.deviceRemote);
                EXPECT_EQ(seen.deviceVersion, VELNOR_VERSION_2_0);
            }
        }
        EXPECT_EQ(velnor_get_server_version(byPort), VELNOR_VERSION_2_0);
        // The same server again shares the connection.
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", server.port(), &again), VELNOR_OK);
        EXPECT_EQ(again, byPort);

        // A second connection by service name sees the local device, but never the devices of
        // the first connection: the server serves local devices only.
        ASSERT_EQ(velnor_connect_server("Observatory", "127.0.0.1", server.port(), &byName), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("define", "Test Device @ Observatory", "NUMBERS"));
        ASSERT_TRUE(waitUntil([&] { return server.counts().back() == 2; }));
        EXPECT_FALSE(client.knowsDevice(remote + " @ Observatory"));

        // Changes go to that server under the plain name; texts travel exactly.
        ASSERT_EQ(changeNumber(client.record(), remote, "NUMBERS", "A", 33), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.number(remote, "NUMBERS", "A") == 33; }));
        EXPECT_EQ(client.number("Test Device", "NUMBERS", "A"), 33);
        EXPECT_TRUE(client.waitFor([&] { return client.number("Test Device @ Observatory", "NUMBERS", "A") == 33; }));
        const std::string text = " a<b> & \"c\" 'd'\n\tend ";
        const char *item = "NAME";
        const char *value = text.c_str();
        ASSERT_EQ(velnor_change_text_property(client.record(), remote.c_str(), "TEXTS", 1, &item, &value), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.text(remote, "TEXTS", "NAME") == text; }));
        // The wire trace never shows a password.
        velnor_set_log_level(VELNOR_LOG_TRACE);
        const char *secretItem = "PASSWORD";
        const char *secret = "hunter2";
        ASSERT_EQ(velnor_change_text_property(client.record(), remote.c_str(), "TEXTS", 1, &secretItem, &secret),
                  VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.text(remote, "TEXTS", "PASSWORD") == secret; }));
        velnor_set_log_level(VELNOR_LOG_DEBUG);
        EXPECT_TRUE(logContains("PASSWORD=****"));
        EXPECT_FALSE(logContains(secret));

        // Disconnecting deletes the server's devices; the last of two disconnects closes it.
        ASSERT_EQ(velnor_disconnect_server(again), VELNOR_OK);
        EXPECT_TRUE(client.knowsDevice(remote));
        ASSERT_EQ(velnor_disconnect_server(byPort), VELNOR_OK);
        ASSERT_EQ(velnor_disconnect_server(byName), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.devices() == std::vector<std::string>{"Test Device"}; }));
        ASSERT_TRUE(waitUntil([&] { return server.counts().back() == 0; }));
        EXPECT_EQ(changeNumber(client.record(), remote, "NUMBERS", "A", 1), VELNOR_NOT_FOUND);
    }
    EXPECT_TRUE(waitUntil([&] { return openFileDescriptors() == fdsBefore; }))
            << openFileDescriptors() << " open, " << fdsBefore << " before";
}

TEST_F(NetworkTest, TwoProcessesUseTargetsAndBlobsByUrl)
{
    Host host({"--module", "velnor_test_module", "--name", "second bus"});
    ASSERT_GT(host.port(), 0);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("second bus", "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string remote = "Module Device @ second bus";
    ASSERT_TRUE(client.waitFor("define", remote, "FRAME"));
    EXPECT_EQ(client.find(remote, "FOCUS")->version, VELNOR_VERSION_2_0);

    // A target travels apart from the value.
    ASSERT_EQ(changeNumber(client.record(), remote, "FOCUS", "POSITION", 1234), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.number(remote, "FOCUS", "POSITION", true) == 1234; }));
    EXPECT_EQ(client.number(remote, "FOCUS", "POSITION"), 500);
    EXPECT_EQ(client.state(remote, "FOCUS"), VELNOR_STATE_BUSY);

    // A big frame comes by URL and is fetched: the client gets the bytes and the URL.
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(remote, "FRAME"), VELNOR_BLOB_ALSO), VELNOR_OK);
    struct Case
    {
        size_t size;
        bool byUrl;
    } cases[] = {{3000000, true}, {1000, false}};
    size_t frames = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(changeNumber(client.record(), remote, "EXPOSE", "SIZE", double(c.size)), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("update", remote, "FRAME", ++frames));
        std::string format, url;
        auto bytes = client.blob(remote, "FRAME", "DATA", &format, &url);
        ASSERT_EQ(bytes.size(), c.size);
        size_t wrong = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
            wrong += bytes[i] != static_cast<unsigned char>(i * 7 + c.size);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(format, ".fits");
        EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(host.port()) + "/blob/", 0) == 0, c.byUrl) << url;
    }

    // The other process ends: its devices go.
    EXPECT_EQ(host.process().finish(), 0);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(remote); }));
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST_F(NetworkTest, TheMasterTokenGuardsRemoteChanges)
{
    Host host({"--module", "velnor_test_module", "--token", "00000000000000ab"}, {"VELNOR_TEST_DEVICE_TOKEN=1"});
    ASSERT_GT(host.port(), 0);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("guarded", "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string remote = "Module Device @ guarded";
    ASSERT_TRUE(client.waitFor("define", remote, "FOCUS"));

    velnor_set_master_token(0x99);
    ASSERT_EQ(changeNumber(client.record(), remote, "FOCUS", "POSITION", 10), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("message", remote));
    EXPECT_NE(client.seen().back().message.find("Access denied"), std::string::npos);
    EXPECT_EQ(client.count("update", remote, "FOCUS"), 0u);

    velnor_set_master_token(0xab);
    ASSERT_EQ(changeNumber(client.record(), remote, "FOCUS", "POSITION", 20), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", remote, "FOCUS"));
    EXPECT_EQ(client.number(remote, "FOCUS", "POSITION", true), 20);

    // An INDI client cannot present a token at all.
    RawClient legacy(host.port());
    ASSERT_TRUE(legacy.send("<getProperties version='1.7'/>"
                            "<newNumberVector device='Module Device' name='FOCUS'>"
                            "<oneNumber name='POSITION'>30</oneNumber></newNumberVector>"));
    ASSERT_TRUE(legacy.readUntil("Access denied"));
    velnor_disconnect_server(entry);
}

TEST_F(NetworkTest, APendingMasterTokenRefusesEveryGuardedRemoteChangeUntilTheTokenIsSet)
{
    TestDevice open("Open Device");
    TestDevice guarded("Guarded Device");
    guarded.record()->access_token = 7;
    ASSERT_EQ(open.attach(), VELNOR_OK);
    ASSERT_EQ(guarded.attach(), VELNOR_OK);
    LocalServer server;

    // A token left from before does not count while the real one is pending.
    velnor_set_master_token(0xab);
    velnor_set_master_token_pending(true);
    EXPECT_TRUE(velnor_get_master_token_pending());

    const std::string token = " token='00000000000000ab'";
    struct Case
    {
        const char *name;
        TestDevice *device;
        const char *vector; // newNumberVector or newSwitchVector
        const char *property;
        const char *item;
        bool guarded;
        bool presentsToken;
    } cases[] = {
            {"a guarded device's property", &guarded, "newNumberVector", "NUMBERS", "<oneNumber name='A'>5</oneNumber>",
             true, false},
            {"a guarded device's property, with the token", &guarded, "newNumberVector", "NUMBERS",
             "<oneNumber name='A'>6</oneNumber>", true, true},
            {"DRIVERS, with the token", &open, "newSwitchVector", "DRIVERS", "<oneSwitch name='X'>On</oneSwitch>", true,
             true},
            {"SOLVER_CONTROL, with the token", &open, "newSwitchVector", "SOLVER_CONTROL",
             "<oneSwitch name='SOLVE'>On</oneSwitch>", true, true},
            {"an open device's property", &open, "newNumberVector", "NUMBERS", "<oneNumber name='A'>7</oneNumber>",
             false, false},
    };
    // Sends the change and a ping behind it: once the ping is answered the change went its way.
    const auto send = [&](const Case &c, bool *denied) {
        const int before = c.device->changes();
        RawClient client(server.port());
        EXPECT_TRUE(client.send(std::string("<getProperties version='1.7'/><") + c.vector + " device='" +
                                c.device->record()->name + "' name='" + c.property + "'" +
                                (c.presentsToken ? token : "") + ">" + c.item + "</" + c.vector +
                                "><pingRequest uid='after'/>"));
        EXPECT_TRUE(client.readUntil("pingReply"));
        *denied = client.received().find("Access denied") != std::string::npos;
        return c.device->changes() - before;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool denied = false;
        EXPECT_EQ(send(c, &denied), c.guarded ? 0 : 1);
        EXPECT_EQ(denied, c.guarded);
    }
    EXPECT_TRUE(logContains("the access token is not known yet"));

    // The token arrives: the usual rule again.
    velnor_set_master_token(0xab);
    EXPECT_FALSE(velnor_get_master_token_pending());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", token known");
        const bool refused = c.guarded && !c.presentsToken;
        bool denied = false;
        EXPECT_EQ(send(c, &denied), refused ? 0 : 1);
        EXPECT_EQ(denied, refused);
    }
}

// A device of many number properties; the last one defined is the one that changes, so that a
// client is being listed the others while it does.
class ManyNumbersDevice
{
public:
    explicit ManyNumbersDevice(int count)
    {
        std::strncpy(device_.name, "Many Numbers", sizeof device_.name - 1);
        device_.version = VELNOR_VERSION_2_0;
        device_.context = this;
        device_.attach = [](velnor_device *d) {
            return static_cast<ManyNumbersDevice *>(d->context)->define(nullptr);
        };
        device_.enumerate_properties = [](velnor_device *d, velnor_client *, velnor_property *asked) {
            return static_cast<ManyNumbersDevice *>(d->context)->define(asked);
        };
        device_.detach = [](velnor_device *) {
            return VELNOR_OK;
        };
        for (int i = 0; i < count; ++i) {
            const std::string name = "N" + std::to_string(i);
            velnor_property *p = velnor_init_number_property(device_.name, name.c_str(), "Main", name.c_str(),
                                                             VELNOR_STATE_IDLE, VELNOR_PERM_RO, 1);
            velnor_init_number_item(&p->items[0], "VALUE", "Value", "%.0f", 0, 1e9, 1, 0);
            properties_.push_back(p);
        }
        EXPECT_EQ(velnor_attach_device(&device_), VELNOR_OK);
    }
    ~ManyNumbersDevice()
    {
        velnor_detach_device(&device_);
        for (velnor_property *p : properties_)
            velnor_release_property(p);
    }
    std::string last() const { return properties_.back()->name; }
    void setLast(double value)
    {
        std::lock_guard lock(mutex_);
        properties_.back()->items[0].number.value = value;
        velnor_update_property(&device_, properties_.back(), nullptr);
    }

private:
    velnor_result define(velnor_property *asked)
    {
        std::lock_guard lock(mutex_);
        for (velnor_property *p : properties_)
            if (!asked || velnor_property_match(p, asked))
                velnor_define_property(&device_, p, nullptr);
        return VELNOR_OK;
    }

    velnor_device device_{};
    std::vector<velnor_property *> properties_;
    std::mutex mutex_;
};

// A client that attaches while a connected server's device changes ends with the device's last
// value: the connection's update never reaches it ahead of the older definition it is listed.
TEST_F(NetworkTest, AClientAttachingWhileAServersDeviceChangesEndsWithItsLastValue)
{
    ManyNumbersDevice device(2000);
    LocalServer server;
    TestClient watcher;
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", server.port(), &entry), VELNOR_OK);
    const std::string remote = "Many Numbers @ 127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(watcher.waitFor("define", remote, device.last()));
    for (int round = 1; round <= 20; ++round) {
        TestClient late("late client");
        std::thread change([&] { device.setLast(round); });
        ASSERT_EQ(late.attach(), VELNOR_OK);
        change.join();
        ASSERT_TRUE(watcher.waitFor([&] { return watcher.number(remote, device.last(), "VALUE") == round; }));
        // The attach replays 2,000 definitions, which takes seconds under ThreadSanitizer on two cores:
        // the default wait. A client handed the older definition after the update keeps the older value.
        EXPECT_TRUE(late.waitFor([&] { return late.number(remote, device.last(), "VALUE") == round; }))
                << "round " << round << ": the new client holds " << late.number(remote, device.last(), "VALUE");
    }
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST_F(NetworkTest, BadClientsAffectOnlyThemselves)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient local;
    ASSERT_EQ(local.attach(), VELNOR_OK);
    LocalServer server;
    const int fdsBefore = openFileDescriptors();
    RawClient good(server.port());
    ASSERT_TRUE(good.send("<getProperties version='1.7'/>"));
    ASSERT_TRUE(good.readUntil("name=\"NUMBERS\""));

    struct Case
    {
        const char *name;
        std::string bytes;
        bool closedByServer;
        int changesForTheDevice; // an unknown property is the device's to ignore
    } cases[] = {
            {"truncated",
             "<getProperties version='1.7'/><newNumberVector device='Test Device' name='NUMBERS'>"
             "<oneNumber name='A'>5",
             false, 0},
            {"wrong nesting", "<getProperties version='1.7'><defText></getProperties>", true, 0},
            {"bad base64",
             "<newBLOBVector device='Test Device' name='FRAME'><oneBLOB name='DATA' size='3' "
             "format='.raw'>AB$=</oneBLOB></newBLOBVector><pingRequest uid='after'/>",
             false, 0},
            {"']]>' in a BLOB, which XML forbids in text",
             "<newBLOBVector device='Test Device' name='FRAME'>"
             "<oneBLOB name='DATA' size='3' format='.raw'>AB]]>CD</oneBLOB></newBLOBVector>"
             "<pingRequest uid='after'/>",
             true, 0},
            {"unknown property",
             "<newNumberVector device='Test Device' name='NOSUCH'><oneNumber name='X'>1"
             "</oneNumber></newNumberVector><pingRequest uid='after'/>",
             false, 1},
            {"huge attribute", "<getProperties version='" + std::string(3 << 20, '7'), true, 0},
            // The change before the declaration is applied, however the bytes are cut into reads.
            {"change, then an endless declaration",
             "<newNumberVector device='Test Device' name='NUMBERS'>"
             "<oneNumber name='A'>5</oneNumber></newNumberVector><?xml version='1.0' " +
                     std::string(2000, 'x'),
             true, 1},
            {"too many items",
             [] {
                 std::string many = "<newSwitchVector device='Test Device' name='MODE'>";
                 for (int i = 0; i < 70000; ++i)
                     many += "<oneSwitch name='S'>On</oneSwitch>";
                 return many;
             }(),
             true, 0},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int changesBefore = device.changes();
        {
            RawClient bad(server.port());
            ASSERT_TRUE(bad.connected());
            bad.send(c.bytes);
            if (c.closedByServer) {
                // Told why, then closed.
                EXPECT_TRUE(bad.readUntil("<message"));
                EXPECT_NE(bad.received().find("Closing the connection"), std::string::npos) << bad.received();
                EXPECT_TRUE(bad.waitClosed());
            } else if (c.bytes.find("pingRequest") != std::string::npos) {
                EXPECT_TRUE(bad.readUntil("pingReply"));
            }
        }
        EXPECT_EQ(device.changes(), changesBefore + c.changesForTheDevice);
        // The others go on: a change of a local client reaches the good remote client.
        std::string expected = "<oneNumber name=\"A\">" + std::to_string(100 + round) + "</oneNumber>";
        ASSERT_EQ(changeNumber(local.record(), "Test Device", "NUMBERS", "A", 100 + round++), VELNOR_OK);
        EXPECT_TRUE(good.readUntil(expected));
    }
    good.close();
    EXPECT_TRUE(waitUntil([&] { return server.counts().back() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return openFileDescriptors() == fdsBefore; }))
            << openFileDescriptors() << " open, " << fdsBefore << " before";
}

// A device learns that a client has gone: each remote connection that ends and each local
// client that detaches is told to every attached device once, with the pointer its changes
// carried, and that client's pointer never comes again. Client names are read inside each call,
// so a record freed too early shows under ASan.
TEST_F(NetworkTest, DevicesAreToldOnceWhenAClientGoes)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestDevice other("Other Device"); // changed by no one, told all the same
    ASSERT_EQ(other.attach(), VELNOR_OK);
    auto server = std::make_unique<LocalServer>();
    const std::string suffix = "127.0.0.1:" + std::to_string(server->port());

    // How each client goes; `change` says whether it changes NUMBERS first.
    enum class Way { RawClose, OurDisconnect, LocalDetach, ServerShutdown };
    struct Case
    {
        const char *name;
        Way way;
        bool change;
    } cases[] = {
            {"raw INDI 1.7 connection that closes its socket", Way::RawClose, true},
            {"raw connection that only listened", Way::RawClose, false},
            {"our own client connection, disconnected", Way::OurDisconnect, true},
            {"local client that detaches", Way::LocalDetach, true},
            {"local client that never changed anything", Way::LocalDetach, false},
            {"raw connection the server closes at shutdown", Way::ServerShutdown, true},
    };
    TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    double value = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t notesBefore = device.clientNotes().size();
        const size_t otherBefore = other.clientNotes().size();
        const velnor_client *expected = nullptr; // null: learnt from the change (a remote client)
        std::thread::id goneOn;                  // the thread that must be told, where known
        value += 1;
        if (c.way == Way::LocalDetach) {
            const std::string name = "leaving client " + std::to_string(int(value)); // one per case
            TestClient local(name.c_str());
            ASSERT_EQ(local.attach(), VELNOR_OK);
            expected = local.record();
            if (c.change) {
                ASSERT_EQ(changeNumber(local.record(), "Test Device", "NUMBERS", "A", value), VELNOR_OK);
            }
            ASSERT_EQ(local.detach(), VELNOR_OK);
            goneOn = std::this_thread::get_id();
            // Told before detach returns.
            auto notes = device.clientNotes();
            EXPECT_EQ(notes.back().kind, "gone");
            EXPECT_EQ(notes.back().client, expected);
        } else if (c.way == Way::OurDisconnect) {
            velnor_server_entry *entry = nullptr;
            ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", server->port(), &entry), VELNOR_OK);
            ASSERT_TRUE(watcher.waitFor("define", "Test Device @ " + suffix, "NUMBERS"));
            ASSERT_EQ(changeNumber(watcher.record(), "Test Device @ " + suffix, "NUMBERS", "A", value), VELNOR_OK);
            ASSERT_TRUE(waitUntil([&] { return device.clientNotes().size() > notesBefore; }));
            ASSERT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
        } else {
            RawClient raw(server->port());
            ASSERT_TRUE(raw.send("<getProperties version='1.7'/><pingRequest uid='listening'/>"));
            ASSERT_TRUE(raw.readUntil("<pingReply uid=\"listening\""));
            if (c.change) {
                ASSERT_TRUE(raw.send("<newNumberVector device='Test Device' name='NUMBERS'><oneNumber name='A'>" +
                                     std::to_string(value) + "</oneNumber></newNumberVector>"));
                ASSERT_TRUE(raw.readUntil("<oneNumber name=\"A\">" + std::to_string(int(value)) + "</oneNumber>"));
            }
            if (c.way == Way::ServerShutdown) {
                server.reset(); // stops the server while the connection is open
                EXPECT_TRUE(raw.waitClosed());
            } else {
                raw.close();
            }
        }
        // A remote client's pointer is the one its change carried (or, when it changed nothing,
        // the one a new "gone" names).
        ASSERT_TRUE(waitUntil([&] {
            auto notes = device.clientNotes();
            return std::any_of(notes.begin() + long(notesBefore), notes.end(),
                               [](const TestDevice::ClientNote &note) { return note.kind == "gone"; });
        }));
        auto notes = device.clientNotes();
        std::vector<TestDevice::ClientNote> mine(notes.begin() + long(notesBefore), notes.end());
        if (!expected) {
            expected = mine.front().client;
            EXPECT_NE(mine.front().name.find("client 127.0.0.1:"), std::string::npos) << mine.front().name;
        }
        // The change (if any) came first with the same pointer and name, then one "gone".
        ASSERT_EQ(mine.size(), c.change ? 2u : 1u);
        EXPECT_EQ(mine.back().kind, "gone");
        EXPECT_EQ(mine.back().client, expected);
        if (c.change) {
            EXPECT_EQ(mine.front().kind, "change");
            EXPECT_EQ(mine.front().client, expected);
            EXPECT_EQ(mine.front().name, mine.back().name);
        }
        if (goneOn != std::thread::id()) {
            EXPECT_EQ(mine.back().thread, goneOn);
        } else {
            EXPECT_NE(mine.back().thread, std::this_thread::get_id()); // the connection's own reader
        }
        // The other device is told too, once, with the same pointer.
        ASSERT_TRUE(waitUntil([&] { return other.clientNotes().size() > otherBefore; }));
        auto others = other.clientNotes();
        ASSERT_EQ(others.size(), otherBefore + 1);
        EXPECT_EQ(others.back().kind, "gone");
        EXPECT_EQ(others.back().client, expected);
        EXPECT_EQ(others.back().name, mine.back().name);
        if (!server)
            server = std::make_unique<LocalServer>();
    }
    ASSERT_EQ(watcher.detach(), VELNOR_OK);

    // Every client was told gone once, and no change came after its "gone". A client is the
    // pointer together with its name: a later client may be given a freed one's address.
    auto all = device.clientNotes();
    std::map<std::pair<const velnor_client *, std::string>, int> gone;
    for (const auto &note : all) {
        auto key = std::pair(note.client, note.name);
        if (note.kind == "gone")
            EXPECT_EQ(++gone[key], 1) << note.name;
        else
            EXPECT_EQ(gone.count(key), 0u) << "a change after its client had gone: " << note.name;
    }
    EXPECT_EQ(gone.size(), std::size(cases) + 1); // and the watcher

    // A device detached before the client goes is not told.
    TestClient last("last client");
    ASSERT_EQ(last.attach(), VELNOR_OK);
    const size_t otherNotes = other.clientNotes().size();
    ASSERT_EQ(other.detach(), VELNOR_OK);
    ASSERT_EQ(last.detach(), VELNOR_OK);
    EXPECT_EQ(other.clientNotes().size(), otherNotes);
    EXPECT_EQ(device.clientNotes().back().client, last.record());
    EXPECT_EQ(device.clientNotes().back().name, "last client");
}

TEST_F(NetworkTest, ExposuresReachEveryRemoteReaderWholeAndStreamsAreThinned)
{
    // Frames above the stream limit, as a camera's frames are above the default 8 MiB, and small
    // enough for a burst of eight to stay cheap.
    constexpr size_t kFrameBytes = 3000000;
    constexpr int kFrames = 8;
    setenv("VELNOR_MAX_STREAM_BACKLOG_BYTES", "2000000", 1);
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    LocalServer server;
    unsetenv("VELNOR_MAX_STREAM_BACKLOG_BYTES");

    struct Case
    {
        const char *name;
        bool stream;    // the frames are marked VELNOR_PROPERTY_STREAM
        bool ourClient; // our client (2.0: by URL), else an INDI 1.7 reader (inline base64)
        bool slow;      // the reader reads only once the burst has been published
    } cases[] = {
            {"exposures to our client", false, true, false},
            {"exposures to an INDI 1.7 reader", false, false, false},
            {"exposures to a slow INDI 1.7 reader", false, false, true},
            {"a stream to a slow INDI 1.7 reader", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::vector<std::vector<uint8_t>> frames;
        device.frame->flags = c.stream ? VELNOR_PROPERTY_STREAM : 0;
        const std::string done = "burst done " + std::string(c.name);
        auto sendBurst = [&] {
            for (int i = 0; i < kFrames; ++i)
                device.sendFrame(kFrameBytes, uint8_t(i));
            velnor_set_text_item_value(&device.texts->items[0], done.c_str());
            velnor_update_property(device.record(), device.texts, nullptr);
        };
        if (c.ourClient) {
            std::mutex mutex; // before the client, so that it outlives the client's callbacks
            TestClient client;
            client.onEvent = [&](const Seen &seen) {
                if (seen.kind != "update" || seen.name != "FRAME")
                    return;
                const velnor_item &item = seen.record->items[0];
                const auto *bytes = static_cast<const uint8_t *>(item.blob.value);
                std::lock_guard lock(mutex);
                frames.emplace_back(bytes, bytes + item.blob.size);
            };
            ASSERT_EQ(client.attach(), VELNOR_OK);
            velnor_server_entry *entry = nullptr;
            ASSERT_EQ(velnor_connect_server("reader", "127.0.0.1", server.port(), &entry), VELNOR_OK);
            const std::string remote = "Test Device @ reader";
            ASSERT_TRUE(client.waitFor("define", remote, "FRAME"));
            ASSERT_EQ(velnor_enable_blob(client.record(), client.find(remote, "FRAME"), VELNOR_BLOB_ALSO), VELNOR_OK);
            ASSERT_TRUE(waitUntil([&] { return server.counts().back() == 1; }));
            sendBurst();
            EXPECT_TRUE(client.waitFor([&] { return client.text(remote, "TEXTS", "NAME") == done; }));
            velnor_disconnect_server(entry);
            client.detach();
        } else {
            RawClient reader(server.port());
            ASSERT_TRUE(reader.send("<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>"
                                    "<pingRequest uid='ready'/>"));
            ASSERT_TRUE(reader.readUntil("pingReply"));
            if (c.slow) {
                sendBurst();
                EXPECT_TRUE(reader.readUntil(done));
            } else {
                std::thread reading([&] { EXPECT_TRUE(reader.readUntil(done)); });
                sendBurst();
                reading.join();
            }
            frames = inlineFrames(reader.received());
        }
        if (c.stream) {
            // A slow reader gets the frames it can take, and the log says why it got no more.
            EXPECT_GE(frames.size(), 1u);
            EXPECT_LT(frames.size(), size_t(kFrames));
            EXPECT_TRUE(logContains("stream frame(s) dropped") || logContains("stream frame(s) replaced"));
            for (const auto &frame : frames)
                EXPECT_EQ(frame.size(), kFrameBytes);
        } else {
            ASSERT_EQ(frames.size(), size_t(kFrames));
            for (int i = 0; i < kFrames; ++i)
                EXPECT_TRUE(isFrame(frames[size_t(i)], kFrameBytes, uint8_t(i))) << "frame " << i;
        }
        EXPECT_FALSE(logContains("Cut off"));
    }
    device.frame->flags = 0;
}

// A message is handled as soon as its last byte arrives, even when that byte comes alone and
// the start of the tag came in an earlier read: a reader that defers reparsing a partial token
// until more bytes follow would answer only when the client sends again.
TEST_F(NetworkTest, AMessageIsHandledWhenItsLastByteArrives)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    LocalServer server;
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string message = "<getProperties version='1.7' device='Test Device'/>";
    for (char c : message) {
        ASSERT_TRUE(client.send(std::string(1, c)));
        std::this_thread::sleep_for(2ms); // each byte in a read of its own
    }
    EXPECT_TRUE(client.readUntil("name=\"NUMBERS\"", 10s)) << client.received();

    // The same for a change split before its closing '>'.
    const int before = device.changes();
    ASSERT_TRUE(client.send("<newNumberVector device='Test Device' name='NUMBERS'><oneNumber name='A'>7"
                            "</oneNumber></newNumberVector"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.send(">"));
    EXPECT_TRUE(waitUntil([&] { return device.changes() == before + 1; }, 10s));
}

TEST_F(NetworkTest, AClientThatStopsReadingIsCutWithoutHoldingUpOthers)
{
    setenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES", "2000000", 1);
    setenv("VELNOR_MAX_STREAM_BACKLOG_BYTES", "1000000", 1);
    setenv("VELNOR_MAX_STALL_MILLISECONDS", "1000", 1);
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    LocalServer server;
    unsetenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES");
    unsetenv("VELNOR_MAX_STREAM_BACKLOG_BYTES");
    unsetenv("VELNOR_MAX_STALL_MILLISECONDS");
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("reader", "127.0.0.1", server.port(), &entry), VELNOR_OK);
    const std::string remote = "Test Device @ reader";
    ASSERT_TRUE(client.waitFor("define", remote, "FRAME"));
    ASSERT_EQ(velnor_enable_blob(client.record(), client.find(remote, "FRAME"), VELNOR_BLOB_ALSO), VELNOR_OK);

    RawClient stalled(server.port()); // asks for everything, BLOBs too, then reads nothing
    ASSERT_TRUE(stalled.send("<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>"
                             "<pingRequest uid='ready'/>"));
    ASSERT_TRUE(stalled.readUntil("pingReply"));
    ASSERT_TRUE(client.waitFor([&] { return server.counts().back() == 2; }));

    // 30 MB of updates and exposures, each batch sent once the reading client has the one
    // before: it never falls behind, the other one stops at what the kernel buffers and the
    // limits hold. Once it is cut off, it reads again: the reason comes, then the close.
    const std::string filler(20000, 'x');
    bool cut = false;
    for (int i = 0; i < 1500; ++i) {
        if (i % 10 == 0)
            device.sendFrame(200000, uint8_t(i));
        std::string value = filler + std::to_string(i);
        velnor_set_text_item_value(&device.texts->items[0], value.c_str());
        velnor_update_property(device.record(), device.texts, nullptr);
        if (i % 20 == 19) {
            ASSERT_TRUE(client.waitFor([&] { return client.text(remote, "TEXTS", "NAME") == value; }));
        }
        if (!cut && logContains("Cut off client")) {
            cut = true;
            EXPECT_TRUE(stalled.readUntil("the peer does not keep up"));
            EXPECT_NE(stalled.received().find("<message"), std::string::npos);
            EXPECT_TRUE(stalled.waitClosed());
        }
    }
    EXPECT_GE(client.count("update", remote, "FRAME"), 150u); // every exposure
    EXPECT_TRUE(cut);
    velnor_disconnect_server(entry);
}

// A module's exposures, to an INDI 1.7 client that decodes them as it reads them, slower than
// they are published: it is never cut off for being slow, whether the frames come back to back,
// in a burst a little apart (more in all than the backlog bound, while it reads all the time) or
// one of them alone is bigger than the backlog bound; the module waits for it instead. A client
// that enabled the frames and reads nothing is cut off, and the module goes on.
TEST_F(NetworkTest, AClientThatKeepsReadingGetsEveryExposureOfAModule)
{
    struct Case
    {
        const char *name;
        const char *maxClientBacklogBytes;
        std::vector<size_t> frames; // their sizes
        std::chrono::milliseconds apart;
    } cases[] = {
            {"exposures back to back", "8000000", std::vector<size_t>(8, 3000000), 0ms},
            {"a burst of exposures 100 ms apart", "8000000", std::vector<size_t>(8, 3000000), 100ms},
            {"an exposure bigger than the bound after another", "4000000", {3000000, 12000000, 2000000}, 0ms},
    };
    constexpr size_t kReaderBytesPerSecond = size_t(20) << 20;
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        setenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES", c.maxClientBacklogBytes, 1);
        setenv("VELNOR_MAX_STALL_MILLISECONDS", "1000", 1);
        auto server = std::make_unique<LocalServer>();
        unsetenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES");
        unsetenv("VELNOR_MAX_STALL_MILLISECONDS");
        const std::string hello = "<getProperties version='1.7'/><enableBLOB device='Test "
                                  "Device'>Also</enableBLOB><pingRequest uid='a'/>";
        FrameReader reader(server->port());
        ASSERT_TRUE(reader.send(hello));
        ASSERT_TRUE(
                reader.readWhile([](const FrameReader &r) { return r.text().find("pingReply") != std::string::npos; },
                                 kReaderBytesPerSecond, 20s));
        RawClient stalled(server->port());
        ASSERT_TRUE(stalled.send(hello));
        ASSERT_TRUE(stalled.readUntil("pingReply"));

        std::thread module([&] {
            for (size_t i = 0; i < c.frames.size(); ++i) {
                if (i)
                    std::this_thread::sleep_for(c.apart);
                device.sendFrame(c.frames[i], uint8_t(i));
            }
        });
        // Once cut off, the silent client reads again, as a person's client would on being told:
        // the reason waits for it only a few seconds, however long the reader below takes.
        bool told = false, closed = false;
        std::thread silent([&] {
            if (!waitUntil([] { return logContains("Cut off client"); }, 120s))
                return;
            told = stalled.readUntil("the peer does not keep up");
            closed = stalled.waitClosed();
        });
        EXPECT_TRUE(reader.readWhile([&](const FrameReader &r) { return r.frames().size() == c.frames.size(); },
                                     kReaderBytesPerSecond, 120s))
                << reader.frames().size() << " frames, closed " << reader.closed();
        module.join();
        silent.join();
        ASSERT_EQ(reader.frames().size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            std::vector<uint8_t> expected(c.frames[i]);
            for (size_t b = 0; b < expected.size(); ++b)
                expected[b] = uint8_t(b + i);
            EXPECT_EQ(reader.frames()[i].decoded, c.frames[i]) << "frame " << i;
            EXPECT_EQ(reader.frames()[i].hash, frameHash(expected.data(), expected.size())) << "frame " << i;
        }
        EXPECT_EQ(reader.text().find("Closing the connection"), std::string::npos);
        EXPECT_TRUE(told);
        EXPECT_TRUE(closed);
        server.reset();
    }
}

// A BLOB kept in a file (velnor_update_blob_property_from_file), bigger than the backlog bound,
// reaches each kind of client whole: two INDI 1.7 readers that take it slowly at once (base64
// made as it goes, a piece at a time, the pieces shared between them), our client over the
// network (by URL) and a client of this process. A file that shrinks
// while it goes out closes that one connection, with the reason in the log, and nothing else.
TEST_F(NetworkTest, ABlobKeptInAFileReachesEveryKindOfClient)
{
    constexpr size_t kFileBytes = 24000000;
    constexpr size_t kReaderBytesPerSecond = size_t(20) << 20;
    const std::string path = scratchFolder("file-blob") + "/frame.ser";
    {
        std::vector<uint8_t> bytes(kFileBytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 4096);
        std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto hashOfFile = [&](size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(i * 7 + i / 4096);
        return frameHash(bytes.data(), bytes.size());
    };
    const uint64_t expected = hashOfFile(kFileBytes);
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    setenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES", "4000000", 1);
    LocalServer server;
    unsetenv("VELNOR_MAX_CLIENT_BACKLOG_BYTES");
    auto publish = [&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(velnor_update_blob_property_from_file(device.record(), device.frame, "DATA", fd, long(kFileBytes),
                                                        ".ser", "stored file"),
                  VELNOR_OK);
        ::close(fd); // the library keeps its own
    };

    enum class Kind { IndiReader, OurClientByUrl, LocalClient };
    struct Case
    {
        const char *name;
        Kind kind;
    } cases[] = {
            {"two INDI 1.7 readers at once", Kind::IndiReader},
            {"our client over the network", Kind::OurClientByUrl},
            {"a client of this process", Kind::LocalClient},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Kind::IndiReader) {
            FrameReader first(server.port()), second(server.port());
            for (FrameReader *reader : {&first, &second}) {
                ASSERT_TRUE(reader->send("<getProperties version='1.7'/><enableBLOB device='Test "
                                         "Device'>Also</enableBLOB><pingRequest uid='ready'/>"));
                ASSERT_TRUE(reader->readWhile(
                        [](const FrameReader &r) { return r.text().find("pingReply") != std::string::npos; },
                        kReaderBytesPerSecond, 20s));
            }
            publish();
            bool secondDone = false;
            std::thread reading([&] {
                secondDone = second.readWhile([](const FrameReader &r) { return !r.frames().empty(); },
                                              kReaderBytesPerSecond, 60s);
            });
            EXPECT_TRUE(first.readWhile([](const FrameReader &r) { return !r.frames().empty(); }, kReaderBytesPerSecond,
                                        60s))
                    << first.bytesRead() << " bytes read; " << first.text().substr(0, 3000) << [] {
                           std::string all;
                           for (const auto &line : logLines())
                               all += line + "\n";
                           return all;
                       }();
            reading.join();
            EXPECT_TRUE(secondDone) << second.bytesRead() << " bytes read";
            for (FrameReader *reader : {&first, &second}) {
                ASSERT_EQ(reader->frames().size(), 1u);
                EXPECT_EQ(reader->frames()[0].message, "stored file");
                EXPECT_EQ(reader->frames()[0].size, kFileBytes);
                EXPECT_EQ(reader->frames()[0].decoded, kFileBytes);
                EXPECT_EQ(reader->frames()[0].hash, expected);
            }
            continue;
        }
        TestClient client;
        ASSERT_EQ(client.attach(), VELNOR_OK);
        velnor_server_entry *entry = nullptr;
        std::string name = "Test Device";
        if (c.kind == Kind::OurClientByUrl) {
            ASSERT_EQ(velnor_connect_server("reader", "127.0.0.1", server.port(), &entry), VELNOR_OK);
            name += " @ reader";
        }
        ASSERT_TRUE(client.waitFor("define", name, "FRAME"));
        ASSERT_EQ(velnor_enable_blob(client.record(), client.find(name, "FRAME"), VELNOR_BLOB_ALSO), VELNOR_OK);
        // A change answered after the enableBLOB: the server has taken it.
        const double mark = double(40 + (&c - cases));
        ASSERT_EQ(changeNumber(client.record(), name, "NUMBERS", "A", mark), VELNOR_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.number(name, "NUMBERS", "A") == mark; }));
        client.clear();
        publish();
        ASSERT_TRUE(client.waitFor("update", name, "FRAME", 1, 60s)) << [] {
            std::string all;
            for (const auto &line : logLines())
                all += line + "\n";
            return all;
        }();
        std::string format;
        const std::vector<uint8_t> bytes = client.blob(name, "FRAME", "DATA", &format);
        EXPECT_EQ(format, ".ser");
        EXPECT_EQ(bytes.size(), kFileBytes);
        EXPECT_EQ(frameHash(bytes.data(), bytes.size()), expected);
        if (entry)
            velnor_disconnect_server(entry);
    }
    EXPECT_FALSE(logContains("Cut off"));

    // The file shrinks once its update has started to go out: that reader is closed, the next
    // one gets what the file holds by then.
    FrameReader shrunk(server.port());
    ASSERT_TRUE(shrunk.send("<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>"
                            "<pingRequest uid='ready'/>"));
    ASSERT_TRUE(shrunk.readWhile([](const FrameReader &r) { return r.text().find("pingReply") != std::string::npos; },
                                 kReaderBytesPerSecond, 20s));
    clearLog();
    publish();
    ASSERT_TRUE(shrunk.readWhile([](const FrameReader &r) { return r.text().find("<oneBLOB") != std::string::npos; },
                                 kReaderBytesPerSecond, 20s));
    ASSERT_EQ(::truncate(path.c_str(), 1000000), 0);
    EXPECT_FALSE(
            shrunk.readWhile([](const FrameReader &r) { return !r.frames().empty(); }, kReaderBytesPerSecond, 60s));
    EXPECT_TRUE(shrunk.closed());
    EXPECT_TRUE(logContains("a BLOB's file gives fewer than its 24000000 bytes: closing the connection"));
    EXPECT_EQ(velnor_update_blob_property_from_file(device.record(), device.frame, "DATA", -1, 10, ".ser", nullptr),
              VELNOR_INVALID_ARGUMENT);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(velnor_update_blob_property_from_file(device.record(), device.frame, "DATA", fd, long(kFileBytes), ".ser",
                                                    nullptr),
              VELNOR_INVALID_ARGUMENT); // more than the file holds now
    EXPECT_EQ(velnor_update_blob_property_from_file(device.record(), device.frame, "NO_SUCH_ITEM", fd, 1000, ".ser",
                                                    nullptr),
              VELNOR_INVALID_ARGUMENT);
    ::close(fd);
}

// The server holds no lock of its own while it logs: a log handler that calls the server back on
// what it is told (a refused start, the end of a run) does not deadlock, and the line reaches it.
TEST_F(NetworkTest, TheLogHandlerMayCallTheServerBack)
{
    struct Case
    {
        const char *what;
        std::string line; // how the line begins
        std::function<void()> run;
        velnor_result calledBack; // what the handler's velnor_server_shutdown returns
    } cases[] = {
            {"a second start while the server runs", "The bus server is running already",
             [] {
                 LocalServer server;
                 EXPECT_EQ(velnor_server_start(nullptr), VELNOR_FAILED);
             },
             VELNOR_OK},
            {"a start on a port that is taken", "The bus server cannot listen",
             [] {
                 int taken = 0;
                 const int listener = velnortools::listenLoopback(taken);
                 velnor_set_server_tcp_port(taken);
                 EXPECT_EQ(velnor_server_start(nullptr), VELNOR_IO_ERROR);
                 velnor_set_server_tcp_port(0);
                 close(listener);
             },
             VELNOR_NOT_RUNNING},
            {"the end of a run", "Bus server stopped", [] { LocalServer server; }, VELNOR_NOT_RUNNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearLog();
        std::atomic<int> calledBack{-1};
        setLogHook([&](const std::string &line) {
            if (line.rfind(c.line, 0) == 0)
                calledBack = velnor_server_shutdown();
        });
        const bool returned = returnsWithin(c.run);
        setLogHook({});
        ASSERT_TRUE(returned) << "deadlocked in the log handler";
        EXPECT_EQ(calledBack, c.calledBack);
        EXPECT_TRUE(logContains(c.line));
    }
}

TEST_F(NetworkTest, SilentConnectionsAreToldWhyAndClosed)
{
    setenv("VELNOR_MAX_SILENT_MILLISECONDS", "300", 1);
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    LocalServer server;
    unsetenv("VELNOR_MAX_SILENT_MILLISECONDS");
    RawClient talking(server.port());
    ASSERT_TRUE(talking.send("<getProperties version='1.7'/>"));
    struct Case
    {
        const char *name;
        std::string bytes;
    } cases[] = {
            {"says nothing", ""},
            {"sends half a message", "<getProperties version='1.7'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient silent(server.port());
        ASSERT_TRUE(silent.send(c.bytes));
        EXPECT_TRUE(silent.readUntil("no message within 300 ms"));
        EXPECT_NE(silent.received().find("<message"), std::string::npos);
        EXPECT_TRUE(silent.waitClosed());
    }
    // A client that has spoken stays.
    ASSERT_TRUE(talking.send("<pingRequest uid='still'/>"));
    EXPECT_TRUE(talking.readUntil("pingReply"));
}

TEST_F(NetworkTest, IdleConnectionsAtTheLimitDoNotLockClientsOut)
{
    // The real default: 128 connections, 10 s of silence at most.
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    LocalServer server;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 130; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // A client that asks again when it is told the server is full gets in: a connection that
    // never spoke makes room for it. The listen queue holds fewer than 130, so the kernel may
    // hand some idle connections over after a client that came later: one served before the
    // server was full keeps its place, and the next one asks.
    const auto deadline = std::chrono::steady_clock::now() + 11s;
    std::vector<std::unique_ptr<RawClient>> servedEarly;
    bool served = false, toldFull = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        auto client = std::make_unique<RawClient>(server.port());
        client->send("<getProperties version='1.7'/><pingRequest uid='served'/>");
        const bool in = client->readUntil("pingReply", 1s);
        toldFull = toldFull || client->received().find("The server is full") != std::string::npos;
        served = in && toldFull;
        if (in && !toldFull)
            servedEarly.push_back(std::move(client));
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(toldFull);
    // The idle connections were told why they were closed.
    size_t toldToMakeRoom = 0;
    for (auto &connection : idle)
        if (connection->readUntil("<message", 10ms) && connection->received().find("make room") != std::string::npos)
            ++toldToMakeRoom;
    EXPECT_GE(toldToMakeRoom, 1u);
}

TEST_F(NetworkTest, BadServersAffectOnlyTheirConnection)
{
    const std::string define = "<defNumberVector device='Fake' name='P' state='Ok' perm='rw'>"
                               "<defNumber name='X' format='%g' min='0' max='10' step='1'>1</defNumber>"
                               "</defNumberVector>";
    auto set = [](int value) {
        return "<setNumberVector device='Fake' name='P'><oneNumber name='X'>" + std::to_string(value) +
               "</oneNumber></setNumberVector>";
    };
    struct Case
    {
        const char *name;
        std::string script;
    } cases[] = {
            {"skipped messages, then wrong nesting",
             define + set(2) +
                     "<setNumberVector device='Fake' name='UNKNOWN'><oneNumber name='X'>5</oneNumber></setNumberVector>"
                     "<defBLOBVector device='Fake' name='B' perm='ro'><defBLOB name='D'/></defBLOBVector>"
                     "<setBLOBVector device='Fake' name='B'><oneBLOB name='D' size='4' format='.x'>!!!!</oneBLOB>"
                     "</setBLOBVector>" +
                     set(3) + "<message device='Fake' message='still here'/><setNumberVector></defText>"},
            {"huge attribute", define + set(3) + "<message message='" + std::string(3 << 20, 'y')},
    };
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client.clear();
        FakeServer fake(c.script);
        velnor_server_entry *entry = nullptr;
        ASSERT_EQ(velnor_connect_server("fake", "127.0.0.1", fake.port(), &entry), VELNOR_OK);
        ASSERT_TRUE(client.waitFor("delete", "Fake @ fake")); // the connection ends: its device goes
        EXPECT_EQ(client.count("define", "Fake @ fake", "P"), 1u);
        EXPECT_EQ(client.count("update", "Fake @ fake", "P"), std::string(c.name) == "huge attribute" ? 1u : 2u);
        EXPECT_EQ(client.count("update", "Fake @ fake", "B"), 0u);
        velnor_disconnect_server(entry);
        // The local device never noticed.
        ASSERT_EQ(changeNumber(client.record(), "Test Device", "NUMBERS", "A", 7), VELNOR_OK);
        EXPECT_TRUE(client.waitFor([&] { return client.number("Test Device", "NUMBERS", "A") == 7; }));
    }
    EXPECT_TRUE(logContains("bad base64"));
}

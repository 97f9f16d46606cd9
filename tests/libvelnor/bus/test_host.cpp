// velnor-host as the headless server: it stops cleanly on SIGTERM and SIGINT whatever its
// standard input is (a service manager gives it /dev/null), joins other servers' devices to its
// bus with --connect, and serves the address --listen names (warning when it serves beyond
// loopback without a token).
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bustest;
using velnortools::ChildInput;
using velnortools::HostProcess;

namespace {

std::unique_ptr<HostProcess> startHost(const std::vector<std::string> &args, std::vector<std::string> env = {},
                                       ChildInput input = ChildInput::Pipe)
{
    env.push_back("VELNOR_MODULE_PATH=" + buildPath("tests/modules"));
    return std::make_unique<HostProcess>(buildPath("bin/velnor-host"), args, env, input);
}

} // namespace

TEST(HostTest, StopsOnSigtermAndSigintAndShutsItsDriversDown)
{
    const std::string folder = scratchFolder("host-stop");
    const std::string moduleEnded = folder + "/module-ended";
    const std::string driverEnded = folder + "/driver-ended";
    // A driver executable that notes that it was asked to end.
    const std::string driver = folder + "/noting_driver";
    std::ofstream(driver) << "#!/bin/sh\n"
                          << "trap 'kill $sleeper 2>/dev/null; echo ended >> \"" << driverEnded << "\"; exit 0' TERM\n"
                          << "printf '%s\\n' \"<defTextVector device='Noting Device' "
                             "name='INFO' perm='ro' state='Idle'><defText name='T'>x</defText>"
                             "</defTextVector>\"\n"
                          << "sleep 600 & sleeper=$!\nwait $sleeper\n";
    chmod(driver.c_str(), 0755);

    struct Case
    {
        const char *name;
        int signal;
        ChildInput input;
    } cases[] = {
            {"SIGTERM, input from /dev/null", SIGTERM, ChildInput::Null},
            {"SIGINT, input from /dev/null", SIGINT, ChildInput::Null},
            {"SIGTERM, input from a pipe left open", SIGTERM, ChildInput::Pipe},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(moduleEnded.c_str());
        std::remove(driverEnded.c_str());
        auto host = startHost({"--module", "velnor_test_module", "--driver", driver},
                              {"VELNOR_TEST_SHUTDOWN_FILE=" + moduleEnded}, c.input);
        ASSERT_GT(host->port(), 0);
        // It serves, with the module's device and the driver's.
        RawClient client(host->port());
        ASSERT_TRUE(client.send("<getProperties version='1.7'/>"));
        ASSERT_TRUE(client.readUntil("Module Device"));
        ASSERT_TRUE(client.readUntil("Noting Device"));

        host->process().signal(c.signal);
        const std::optional<int> status = host->process().waitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "still running 20 s after the signal";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(readFile(moduleEnded), "shutdown Module Device\n");
        EXPECT_EQ(readFile(driverEnded), "ended\n");
        EXPECT_TRUE(client.waitClosed());
    }
}

TEST(HostTest, ConnectJoinsAnotherServersDevicesToItsBus)
{
    startLibrary();
    auto second = startHost({"--module", "velnor_test_second"});
    ASSERT_GT(second->port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(second->port());
    auto first = startHost({"--module", "velnor_test_module", "--connect", address});
    ASSERT_GT(first->port(), 0);

    // The first's module has a client on its bus (its agent), which sees the second's device
    // under the second's suffix, and says so in its DEVICES property.
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("first", "127.0.0.1", first->port(), &entry), VELNOR_OK);
    const std::string agentDevice = "Module Device @ first";
    const std::string seen = "Second Device @ " + address + "\n";
    EXPECT_TRUE(client.waitFor([&] {
        return client.text(agentDevice, "DEVICES", "NAMES").find(seen) != std::string::npos;
    })) << client.text(agentDevice, "DEVICES", "NAMES");
    // The first serves its own devices only, as every server of the library does.
    EXPECT_FALSE(client.knowsDevice("Second Device @ " + address + " @ first"));
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST(HostTest, ConnectTakesHostAndPortAndGoesOnWithoutAServerThatIsNotThere)
{
    // Nothing listens on `port`: a server given there is reported and left out, the host runs.
    const std::string port = std::to_string(velnortools::freeLoopbackPort());
    struct Case
    {
        std::string address;
        bool accepted;
    } cases[] = {
            {"127.0.0.1:" + port, true},
            {"[::1]:" + port, true},
            {"localhost", true},
            {"::1", true},
            {"", false},
            {"host:", false},
            {":7624", false},
            {"host:0", false},
            {"host:70000", false},
            {"host:12x", false},
            {"[::1", false},
            {"[::1]x", false},
            {"[]:7624", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        velnortools::ChildProcess host({buildPath("bin/velnor-host"), "--connect", c.address});
        const std::string line = host.readLine();
        EXPECT_EQ(line.rfind("PORT ", 0) == 0, c.accepted) << line;
        EXPECT_EQ(host.finish(), c.accepted ? 0 : 2);
    }
}

TEST(HostTest, ConnectComesBackByItselfAfterTheServerRestarts)
{
    // velnor-host joins Debian's indiserver with its focuser simulator; the server stops and is
    // started again on its port: the host's agent sees the focuser's definitions come again.
    startLibrary();
    auto indi = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_focus"});
    ASSERT_TRUE(indi->ready());
    const int indiPort = indi->port();
    const std::string address = "127.0.0.1:" + std::to_string(indiPort);
    auto host = startHost({"--module", "velnor_test_module", "--connect", address});
    ASSERT_GT(host->port(), 0);

    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server("host", "127.0.0.1", host->port(), &entry), VELNOR_OK);
    const std::string agentDevice = "Module Device @ host";
    const std::string focuser = "Focuser Simulator @ " + address + "\n";
    ASSERT_TRUE(client.waitFor(
            [&] { return client.text(agentDevice, "DEVICES", "NAMES").find(focuser) != std::string::npos; }, 60s))
            << client.text(agentDevice, "DEVICES", "NAMES");
    const auto definitionsSeen = [&] {
        return client.number(agentDevice, "SEEN", "COUNT");
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Once the server has gone, no definition comes until it is back.
        indi.reset();
        const double before = definitionsSeen();
        indi = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_focus"}, "",
                                            std::vector<std::string>{}, indiPort);
        ASSERT_TRUE(indi->ready());
        EXPECT_TRUE(client.waitFor([&] { return definitionsSeen() >= before + 5; }, 90s))
                << before << " then " << definitionsSeen();
    }
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

namespace {

// Whether a TCP connection to `address`:`port` is accepted.
bool connects(const char *address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

// --listen serves one address only (127.0.0.2 is this machine too, but not 127.0.0.1); without it every address is
// served, as before. Serving beyond loopback without a token is said at start, on standard error.
TEST(HostTest, ListenNamesTheOneAddressServedAndServingBeyondLoopbackWithoutATokenIsWarnedOf)
{
    struct Case
    {
        std::vector<std::string> args;
        bool warned;
        bool serves1, serves2; // 127.0.0.1, 127.0.0.2
    } cases[] = {
            {{}, true, true, true},
            {{"--listen", "127.0.0.1"}, false, true, false},
            {{"--listen", "::1"}, false, false, false},
            {{"--listen", "0.0.0.0"}, true, true, true},
            {{"--token", "ab"}, false, true, true},
            {{"--listen", "0.0.0.0", "--token", "ab"}, false, true, true},
    };
    for (const Case &c : cases) {
        std::string command = "exec " + buildPath("bin/velnor-host") + " --port 0";
        for (const std::string &arg : c.args)
            command += " " + arg;
        SCOPED_TRACE(command);
        // Its standard error joined to its output, which we read.
        velnortools::ChildProcess host({"/bin/sh", "-c", command + " 2>&1"});
        std::string seen, line;
        int port = 0;
        while (!(line = host.readLine()).empty()) {
            if (line.rfind("PORT ", 0) == 0) {
                port = std::atoi(line.c_str() + 5);
                break;
            }
            seen += line + "\n";
        }
        ASSERT_GT(port, 0) << seen;
        EXPECT_EQ(seen.find("without a token") != std::string::npos, c.warned) << seen;
        EXPECT_EQ(connects("127.0.0.1", port), c.serves1);
        EXPECT_EQ(connects("127.0.0.2", port), c.serves2);
        EXPECT_EQ(host.finish(), 0);
    }
    // Not an address: refused as a wrong use.
    velnortools::ChildProcess wrong({buildPath("bin/velnor-host"), "--listen", "localhost"});
    EXPECT_EQ(wrong.readLine(), "");
    EXPECT_EQ(wrong.finish(), 2);
}

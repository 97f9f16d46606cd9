// The mount agent's LX200 server over 127.0.0.1, with the mount simulator behind the agent: position, goto, sync,
// stop and manual motion; the address it binds; a port in use.

#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <velnorcat.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

// A listening socket on 127.0.0.1 (port 0: a free one); closed at the end of its scope.
class Lx200Listener
{
public:
    explicit Lx200Listener(int port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            close();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~Lx200Listener() { close(); }
    int port() const { return port_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A planetarium program's connection: sends a command, reads its answer.
class Lx200Line
{
public:
    explicit Lx200Line(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            close();
    }
    ~Lx200Line() { close(); }
    bool connected() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string &command) { return fd_ >= 0 && ::send(fd_, command.data(), command.size(), 0) > 0; }
    // The answer: up to and with its '#', or `bytes` bytes when `bytes` > 0; "" when none came (a hang marker).
    std::string ask(const std::string &command, size_t bytes = 0)
    {
        if (!send(command))
            return {};
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bytes ? answer.size() < bytes : answer.empty() || answer.back() != '#') {
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return {};
            char c = 0;
            if (::recv(fd_, &c, 1, 0) != 1)
                return {};
            answer += c;
        }
        return answer;
    }

private:
    int fd_ = -1;
};

int lx200ThreadCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// "HH:MM:SS#" in hours, NAN when malformed.
double lx200Hours(const std::string &answer)
{
    int h = 0, m = 0, s = 0;
    if (std::sscanf(answer.c_str(), "%2d:%2d:%2d#", &h, &m, &s) != 3 || answer.size() != 9)
        return NAN;
    return h + m / 60.0 + s / 3600.0;
}

// "sDD*MM'SS#" in degrees, NAN when malformed.
double lx200Degrees(const std::string &answer)
{
    char sign = 0;
    int d = 0, m = 0, s = 0;
    if (std::sscanf(answer.c_str(), "%c%2d*%2d'%2d#", &sign, &d, &m, &s) != 4 || answer.size() != 10 ||
        (sign != '+' && sign != '-'))
        return NAN;
    const double value = d + m / 60.0 + s / 3600.0;
    return sign == '-' ? -value : value;
}

std::string lx200RaArgument(double hours)
{
    const long seconds = std::lround(std::fmod(hours + 24, 24) * 3600) % 86400;
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string lx200DecArgument(double degrees)
{
    const long seconds = std::lround(std::fabs(degrees) * 3600);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02ld*%02ld:%02ld", degrees < 0 ? '-' : '+', seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

// The hour-angle difference in seconds of time, across 0 h.
double lx200HoursApart(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 24.0);
    return std::min(d, 24 - d) * 3600;
}

// The local address /proc/net/tcp gives the socket listening on `port` ("0100007F" for 127.0.0.1), "" when none.
std::string lx200ListeningAddress(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
            return local.substr(0, colon);
    }
    return {};
}

} // namespace

class MountAgentLx200 : public MountAgentFixture
{
protected:
    // The mount ready and tracking, the server started on a free port of 127.0.0.1.
    void serving()
    {
        startMountAndAgent();
        ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACKING", "ON"));
        ASSERT_TRUE(start(0));
    }
    // Sets the port ("LAN" `lan`) and starts the server; true when it answered OK with "STARTED" on.
    bool start(int lan)
    {
        {
            Lx200Listener free;
            port = free.port();
        }
        const auto configured = writeNumbers(kAgent, contract::kLx200Configuration, {{"PORT", port}, {"LAN", lan}});
        if (!configured || configured->state != VELNOR_STATE_OK)
            return false;
        const auto started = writeSwitch(kAgent, contract::kLx200Server, "STARTED");
        return started && started->state == VELNOR_STATE_OK && itemOn(*started, "STARTED");
    }
    const Snapshot &mountCoordinates() { return *bus->current(kMount, "MOUNT_EQUATORIAL_COORDINATES"); }
    // Waits until the mount's coordinates are settled (not BUSY) after event `from`.
    std::optional<Snapshot> settled(size_t from)
    {
        return next(kMount, "MOUNT_EQUATORIAL_COORDINATES", from,
                    [](const Snapshot &s) { return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY; });
    }
    int port = 0;
};

// ":GR#"/":GD#" give the position of date; ":Sr", ":Sd", ":MS#" slew the mount there; ":CM#" syncs; ":Q#" stops a
// slew.
TEST_F(MountAgentLx200, PositionGotoSyncAndStopReachTheMount)
{
    serving();
    Lx200Line line(port);
    ASSERT_TRUE(line.connected());
    EXPECT_EQ(line.ask("\x06", 1), "P");

    // The mount simulator is of date: its position is what the server reports, to the second.
    const double ra = lx200Hours(line.ask(":GR#"));
    const double dec = lx200Degrees(line.ask(":GD#"));
    ASSERT_TRUE(std::isfinite(ra) && std::isfinite(dec));
    EXPECT_LT(lx200HoursApart(ra, mountCoordinates().value("RA")), 1.5);
    EXPECT_NEAR(dec, mountCoordinates().value("DEC"), 1.5 / 3600);

    // A goto to a position of date up in the sky.
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    double raTarget = 0, decTarget = 0;
    upInTheSky(site->value("LONGITUDE"), raTarget, decTarget);
    velnorcat_j2k_to_jnow_pm(&raTarget, &decTarget, 0, 0);
    size_t from = bus->eventCount();
    EXPECT_EQ(line.ask(":Sr " + lx200RaArgument(raTarget) + "#", 1), "1");
    EXPECT_EQ(line.ask(":Sd " + lx200DecArgument(decTarget) + "#", 1), "1");
    EXPECT_EQ(line.ask(":MS#", 1), "0");
    const auto busy = nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY);
    ASSERT_TRUE(busy);
    EXPECT_LT(lx200HoursApart(busy->target("RA"), raTarget), 1.0);
    EXPECT_NEAR(busy->target("DEC"), decTarget, 1.0 / 3600);
    const auto arrived = settled(from);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->state, VELNOR_STATE_OK) << arrived->message;
    // The agent's copy of the position follows the mount's updates as it handles them.
    EXPECT_TRUE(bustest::waitUntil([&] {
        return lx200HoursApart(lx200Hours(line.ask(":GR#")), raTarget) < 1.5 &&
               std::fabs(lx200Degrees(line.ask(":GD#")) - decTarget) < 1.5 / 3600;
    }));

    // A sync half a degree north: the mount reports the synced position.
    from = bus->eventCount();
    EXPECT_EQ(line.ask(":Sd " + lx200DecArgument(decTarget + 0.5) + "#", 1), "1");
    EXPECT_EQ(line.ask(":CM#"), "Coordinates matched#");
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *mount = b.current(kMount, "MOUNT_EQUATORIAL_COORDINATES");
        return mount && mount->seq > from && std::fabs(mount->value("DEC") - (decTarget + 0.5)) < 2.0 / 3600;
    }));
    EXPECT_TRUE(bustest::waitUntil(
            [&] { return std::fabs(lx200Degrees(line.ask(":GD#")) - (decTarget + 0.5)) < 2.0 / 3600; }));
    // The next goto is a goto again, not a sync.
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kMount, "MOUNT_ON_COORDINATES_SET");
        return s && itemOn(*s, "TRACK");
    }));

    // A slew stopped half-way by ":Q#".
    from = bus->eventCount();
    EXPECT_EQ(line.ask(":Sd " + lx200DecArgument(decTarget - 20) + "#", 1), "1");
    EXPECT_EQ(line.ask(":MS#", 1), "0");
    ASSERT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));
    ASSERT_TRUE(line.send(":Q#"));
    const auto stopped = settled(from);
    ASSERT_TRUE(stopped);
    EXPECT_GT(stopped->value("DEC"), decTarget - 19.9) << "reached the target: not stopped";

    // A goto below the horizon is refused with its reason, and the mount stays.
    from = bus->eventCount();
    const double latitude = site->value("LATITUDE");
    EXPECT_EQ(line.ask(":Sd " + lx200DecArgument(latitude > 0 ? latitude - 95 : latitude + 95) + "#", 1), "1");
    const std::string refused = line.ask(":MS#");
    EXPECT_EQ(refused.substr(0, 1), "1") << refused;
    EXPECT_GT(refused.size(), 2u) << refused;
    EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#"); // behind the refused goto
    for (const Snapshot &s : bus->history(kMount, "MOUNT_EQUATORIAL_COORDINATES", from))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY);
}

// Manual motion from a connection: ":Ms#" moves, ":Qs#" stops; and motion from a connection that then closes stops
// with a message.
TEST_F(MountAgentLx200, MotionStopsOnStopAndWhenItsConnectionCloses)
{
    serving();
    auto motion = [this](const char *property) {
        return motionAtMount(*bus, property);
    };
    {
        Lx200Line line(port);
        ASSERT_TRUE(line.send(":Ms#"));
        ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return motion("MOUNT_MOTION_DEC") == "SOUTH"; }));
        ASSERT_TRUE(line.send(":Qs#"));
        EXPECT_TRUE(bus->waitFor([&](const BusClient &) { return motion("MOUNT_MOTION_DEC").empty(); }));
    }
    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    struct Case
    {
        const char *command;
        const char *property;
        const char *item;
    };
    for (const Case &c : {Case{":Mn#", "MOUNT_MOTION_DEC", "NORTH"}, Case{":Mw#", "MOUNT_MOTION_RA", "WEST"}}) {
        SCOPED_TRACE(c.command);
        watcher.clear();
        Lx200Line line(port);
        ASSERT_TRUE(line.send(c.command));
        ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return motion(c.property) == c.item; }));
        line.close();
        EXPECT_TRUE(bus->waitFor([&](const BusClient &) { return motion(c.property).empty(); }));
        EXPECT_TRUE(watcher.waitFor([&] {
            for (const bustest::Seen &s : watcher.seen())
                if (s.kind == "message" && s.message.find("LX200") != std::string::npos)
                    return true;
            return false;
        }));
    }
}

// "LAN" 0 listens on 127.0.0.1 only, "LAN" 1 on every interface; stopped, nothing listens.
TEST_F(MountAgentLx200, TheServerListensOnLoopbackUnlessLanIsOn)
{
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kLx200Server); }));
    const std::pair<int, const char *> cases[] = {{0, "0100007F"}, {1, "00000000"}};
    for (const auto &[lan, address] : cases) {
        SCOPED_TRACE(lan);
        ASSERT_TRUE(start(lan));
        EXPECT_EQ(lx200ListeningAddress(port), address);
        const auto stopped = writeSwitch(kAgent, contract::kLx200Server, "STOPPED");
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->state, VELNOR_STATE_OK);
        EXPECT_EQ(lx200ListeningAddress(port), "");
    }
}

// A port in use: ALERT with the reason, "STOPPED" stays on; also when a running server is moved to it.
TEST_F(MountAgentLx200, APortInUseIsAnAlertAndTheServerStaysStopped)
{
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kLx200Server); }));
    Lx200Listener taken;
    ASSERT_GT(taken.port(), 0);
    ASSERT_TRUE(writeNumbers(kAgent, contract::kLx200Configuration, {{"PORT", taken.port()}, {"LAN", 0}}));
    const auto refused = writeSwitch(kAgent, contract::kLx200Server, "STARTED");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_FALSE(refused->message.empty());
    EXPECT_TRUE(itemOn(*refused, "STOPPED"));
    EXPECT_FALSE(itemOn(*refused, "STARTED"));

    // Running on a free port, then moved to the taken one.
    ASSERT_TRUE(start(0));
    const size_t from = bus->eventCount();
    ASSERT_TRUE(writeNumbers(kAgent, contract::kLx200Configuration, {{"PORT", taken.port()}}));
    const auto moved = next(kAgent, contract::kLx200Server, from, [](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY;
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->state, VELNOR_STATE_ALERT);
    EXPECT_FALSE(moved->message.empty());
    EXPECT_TRUE(itemOn(*moved, "STOPPED"));
    EXPECT_EQ(lx200ListeningAddress(port), "") << "the old port still listens";
}

// Without a mount the server still answers what it can: no position, a goto or a sync refused with a reason, motion
// ignored; and it stops listening when the agent unloads, closing its connections and giving back every descriptor
// and thread.
TEST_F(MountAgentLx200, WithoutAMountCommandsAreRefusedAndUnloadingStopsTheServer)
{
    const int fdsBefore = bustest::openFileDescriptors();
    const int threadsBefore = lx200ThreadCount();
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kLx200Server); }));
    ASSERT_TRUE(start(0));
    Lx200Line line(port);
    ASSERT_TRUE(line.connected());
    EXPECT_EQ(line.ask(":Sr 01:02:03#", 1), "1");
    EXPECT_EQ(line.ask(":Sd +45*00:00#", 1), "1");
    const std::string slew = line.ask(":MS#");
    EXPECT_EQ(slew.substr(0, 1), "1") << slew;
    EXPECT_GT(slew.size(), 2u) << slew;
    const std::string sync = line.ask(":CM#");
    EXPECT_NE(sync, "Coordinates matched#");
    EXPECT_FALSE(sync.empty());
    ASSERT_TRUE(line.send(":Mn#:GR#:Q#"));
    EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#"); // no position answered before it
    EXPECT_EQ(lx200ListeningAddress(port), "0100007F");

    Lx200Line second(port); // connected, never a command
    ASSERT_TRUE(second.connected());
    unload("velnor_agent_mount");
    EXPECT_EQ(lx200ListeningAddress(port), "");
    EXPECT_TRUE(line.ask(":GVP#").empty()) << "still answering";
    line.close();
    second.close();
    EXPECT_TRUE(bustest::waitUntil([&] { return bustest::openFileDescriptors() <= fdsBefore; }))
            << bustest::openFileDescriptors() << " descriptors open, " << fdsBefore << " before";
    EXPECT_TRUE(bustest::waitUntil([&] { return lx200ThreadCount() <= threadsBefore; }))
            << lx200ThreadCount() << " threads, " << threadsBefore << " before";
}

// Moving a running server to another port closes its connections, and motion one of them started stops with it.
TEST_F(MountAgentLx200, MovingTheServerClosesItsConnectionsAndStopsTheirMotion)
{
    serving();
    Lx200Line line(port);
    ASSERT_TRUE(line.send(":Me#"));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kMount, "MOUNT_MOTION_RA");
        return s && itemOn(*s, "EAST");
    }));
    const int oldPort = port;
    {
        Lx200Listener free;
        port = free.port();
    }
    const size_t from = bus->eventCount();
    ASSERT_TRUE(writeNumbers(kAgent, contract::kLx200Configuration, {{"PORT", port}}));
    const auto restarted = next(kAgent, contract::kLx200Server, from, [](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY;
    });
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->state, VELNOR_STATE_OK) << restarted->message;
    EXPECT_TRUE(itemOn(*restarted, "STARTED"));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kMount, "MOUNT_MOTION_RA");
        return s && !itemOn(*s, "EAST");
    }));
    EXPECT_TRUE(line.ask(":GVP#").empty()) << "the old connection still answers";
    EXPECT_EQ(lx200ListeningAddress(oldPort), "");
    EXPECT_EQ(lx200ListeningAddress(port), "0100007F");
    Lx200Line moved(port);
    EXPECT_EQ(moved.ask(":GVP#"), "VELNOR Y2#");
}

// The mount lost mid-slew: once the agent's coordinates are gone, ":GR#" and ":GD#" go unanswered (no made-up
// position), a goto is refused, and the server goes on answering.
TEST_F(MountAgentLx200, AMountLostMidSlewLeavesNoPositionAndTheServerAnswering)
{
    serving();
    Lx200Line line(port);
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    double ra = 0, dec = 0;
    upInTheSky(site->value("LONGITUDE"), ra, dec);
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
    size_t from = bus->eventCount();
    EXPECT_EQ(line.ask(":Sr " + lx200RaArgument(ra) + "#", 1), "1");
    EXPECT_EQ(line.ask(":Sd " + lx200DecArgument(dec) + "#", 1), "1");
    EXPECT_EQ(line.ask(":MS#", 1), "0");
    ASSERT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));

    from = bus->eventCount();
    unload("velnor_mount_simulator");
    ASSERT_TRUE(next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from,
                     [](const Snapshot &s) { return s.kind == Snapshot::Delete; }));
    ASSERT_TRUE(line.send(":GR#:GD#"));
    EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#") << "a position answered without a mount";
    const std::string refused = line.ask(":MS#");
    EXPECT_EQ(refused.substr(0, 1), "1") << refused;
    EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#");
}

// "STARTED" written again while the server runs (a panel applying its settings once more) changes nothing: the
// connections stay, and so does the motion they started. The same for the configuration written unchanged.
TEST_F(MountAgentLx200, StartedOrTheSameConfigurationAgainKeepsTheConnections)
{
    serving();
    Lx200Line line(port);
    ASSERT_TRUE(line.send(":Mw#"));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kMount, "MOUNT_MOTION_RA");
        return s && itemOn(*s, "WEST");
    }));
    const auto again = writeSwitch(kAgent, contract::kLx200Server, "STARTED");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, VELNOR_STATE_OK) << again->message;
    EXPECT_TRUE(itemOn(*again, "STARTED"));
    const auto same = writeNumbers(kAgent, contract::kLx200Configuration, {{"PORT", port}, {"LAN", 0}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->state, VELNOR_STATE_OK) << same->message;
    EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#") << "the connection was closed";
    // Behind both, a write the mount answers: a stop they caused would have come first.
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND"));
    const Snapshot *motion = bus->current(kMount, "MOUNT_MOTION_RA");
    ASSERT_TRUE(motion);
    EXPECT_TRUE(itemOn(*motion, "WEST")) << "the motion stopped";
    ASSERT_TRUE(line.send(":Qw#"));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kMount, "MOUNT_MOTION_RA");
        return s && !itemOn(*s, "WEST");
    }));
}

// The server's settings are kept: loaded again, the agent listens where it did; with that port taken meanwhile, it
// reports ALERT with "STOPPED" on.
TEST_F(MountAgentLx200, LoadedAgainTheServerListensWhereItDidOrReportsThePortTaken)
{
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kLx200Server); }));
    ASSERT_TRUE(start(0));
    unload("velnor_agent_mount");
    ASSERT_EQ(lx200ListeningAddress(port), "");

    load("velnor_agent_mount");
    // Defined as the catalogue has it, then started as the settings say.
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAgent, contract::kLx200Server);
        return s && s->state == VELNOR_STATE_OK && itemOn(*s, "STARTED");
    }));
    EXPECT_EQ(bus->current(kAgent, contract::kLx200Configuration)->value("PORT"), port);
    EXPECT_EQ(lx200ListeningAddress(port), "0100007F");
    {
        Lx200Line line(port);
        EXPECT_EQ(line.ask(":GVP#"), "VELNOR Y2#");
    }
    unload("velnor_agent_mount");

    Lx200Listener taken(port);
    ASSERT_EQ(taken.port(), port);
    load("velnor_agent_mount");
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAgent, contract::kLx200Server);
        return s && s->state == VELNOR_STATE_ALERT && itemOn(*s, "STOPPED") && !itemOn(*s, "STARTED");
    }));
}

// A stop and a new motion on the same axis in one packet: the mount's report of the stop reaches the agent after the
// new motion started, and must not make the agent forget it; closing the connection still stops it.
TEST_F(MountAgentLx200, AReportOfAnEarlierStopDoesNotMakeTheAgentForgetANewMotion)
{
    serving();
    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    auto decMotion = [](const BusClient &b) {
        return motionAtMount(b, "MOUNT_MOTION_DEC");
    };
    Lx200Line line(port);
    ASSERT_TRUE(line.send(":Ms#"));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return decMotion(b) == "SOUTH"; }));
    const size_t from = bus->eventCount();
    ASSERT_TRUE(line.send(":Qs#:Mn#"));
    ASSERT_TRUE(next(kMount, "MOUNT_MOTION_DEC", from, [](const Snapshot &s) { return itemOn(s, "NORTH"); }));
    // Behind the mount's reports, a write the mount answers.
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND"));
    line.close();
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return decMotion(b).empty(); }));
}

// Motion belongs to the client that started it last: a panel that reverses an LX200 client's motion keeps it going
// when that connection closes, and the motion ends when the panel goes.
TEST_F(MountAgentLx200, AMotionTakenOverByAPanelEndsWithThePanel)
{
    serving();
    auto decMotion = [](const BusClient &b) {
        return motionAtMount(b, "MOUNT_MOTION_DEC");
    };
    Lx200Line line(port);
    ASSERT_TRUE(line.send(":Ms#"));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return decMotion(b) == "SOUTH"; }));
    bustest::TestClient panel("panel");
    ASSERT_EQ(panel.attach(), VELNOR_OK);
    const char *items[] = {"NORTH"};
    const bool on[] = {true};
    ASSERT_EQ(velnor_change_switch_property(panel.record(), kAgent, "MOUNT_MOTION_DEC", 1, items, on), VELNOR_OK);
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return decMotion(b) == "NORTH"; }));
    line.close();
    // A new connection's answer and a write the mount answers give a stop caused by the close the time to show.
    Lx200Line after(port);
    EXPECT_EQ(after.ask(":GVP#"), "VELNOR Y2#");
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND"));
    EXPECT_EQ(decMotion(*bus), "NORTH") << "stopped with the LX200 connection";
    panel.detach();
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return decMotion(b).empty(); }));
}

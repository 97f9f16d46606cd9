// The LX200 server: its protocol alone (reading commands, parsing and formatting coordinates), then the server over
// 127.0.0.1 with a mount that records what it is asked: answers, calls, and the limits that keep a client from
// holding the server (client count, line length, unread answers, idle time), the end of every connection reported
// once, and where it listens.
#include "modules/agents/mount/Lx200Protocol.h"
#include "modules/agents/mount/Lx200Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using velnor::agents::mount::formatLx200Dec;
using velnor::agents::mount::formatLx200Ra;
using velnor::agents::mount::Lx200Command;
using velnor::agents::mount::Lx200Mount;
using velnor::agents::mount::Lx200Reader;
using velnor::agents::mount::Lx200Server;
using velnor::agents::mount::maxLx200LineBytes;
using velnor::agents::mount::parseLx200Command;
using velnor::agents::mount::parseLx200Dec;
using velnor::agents::mount::parseLx200Ra;

namespace lx200test {

// Marks a hang, never a speed goal: every wait of these tests ends long before on a working server.
constexpr auto hangBound = std::chrono::seconds(30);

// Five decimals give the recorded calls a fixed text that can be compared exactly: 12.5 becomes
// "12.50000". One step is 0.036 seconds of time, or of arc for declination, so floating-point
// noise does not show.
std::string coordinatesText(double ra, double dec)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.5f %.5f", ra, dec);
    return buffer;
}

// A mount that answers from a set-up and records every call as a line ("slew 12.50000 -45.50000", "move n 3").
class RecordingMount final : public Lx200Mount
{
public:
    // The defaults are a mount that is present, points at 0/0 and accepts everything: an empty
    // refusal means the slew or sync is accepted, other text is the reason given to the client.
    struct Setup
    {
        bool present = true;
        double ra = 0;
        double dec = 0;
        std::string slewRefusal;
        std::string syncRefusal;
    };

    // Replaces the whole setup, so a field left out falls back to its default, but keeps the calls
    // and ids recorded so far. The lock is needed because the server may be asking the mount at
    // the same time.
    void configure(const Setup &setup)
    {
        std::lock_guard lock(mutex_);
        setup_ = setup;
    }
    // Fills in the coordinates even when the mount is absent, so a server that ignored the return
    // value would send a position and fail the "no mount" case.
    bool positionOfDate(double &raHours, double &decDegrees) override
    {
        std::lock_guard lock(mutex_);
        raHours = setup_.ra;
        decDegrees = setup_.dec;
        return setup_.present;
    }
    // Recorded before the refusal is returned, so a refused slew still shows up among the calls
    // and a test can tell it from one that was never asked for.
    std::string slewTo(double raHours, double decDegrees) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("slew " + coordinatesText(raHours, decDegrees));
        return setup_.slewRefusal;
    }
    std::string syncTo(double raHours, double decDegrees) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("sync " + coordinatesText(raHours, decDegrees));
        return setup_.syncRefusal;
    }
    // A direction of 0 stands for a stop of every axis and is written as "stop all"; otherwise the
    // letter is appended, as in "stop n".
    void stop(char direction) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(direction ? std::string("stop ") + direction : "stop all");
    }
    // The client id is part of the line, which is how a test learns the id of a connection that is
    // still open.
    void move(char direction, uint64_t client) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string("move ") + direction + " " + std::to_string(client));
    }
    void setRate(const std::string &rate) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("rate " + rate);
    }
    // Ids are appended and never cleared, so counts passed to waitGone() run over the life of the
    // mount, not from the last wait.
    void clientGone(uint64_t client) override
    {
        std::lock_guard lock(mutex_);
        gone_.push_back(client);
        changed_.notify_all();
    }

    // Takes the calls and leaves the list empty in one locked step, so the next check sees only
    // what came after this one.
    std::vector<std::string> takeCalls()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::vector<uint64_t> gone()
    {
        std::lock_guard lock(mutex_);
        return gone_;
    }
    // Waits until `count` connections were reported gone; false at the hang bound.
    bool waitGone(std::size_t count)
    {
        // The predicate is tested before the first sleep, so a report that arrived before this
        // call is not missed.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hangBound, [&] { return gone_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Setup setup_;
    std::vector<std::string> calls_;
    std::vector<uint64_t> gone_;
};

// One TCP connection to the server, blocking, with reads bounded by hangBound.
class Lx200TestClient
{
public:
    // `receiveBufferBytes` > 0 shrinks the socket's receive buffer, so unread answers back up sooner.
    explicit Lx200TestClient(uint16_t port, int receiveBufferBytes = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, because TCP settles the window scaling in the handshake.
        if (receiveBufferBytes > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure is only noted here. Success means the kernel completed the connection, not
        // that the server has taken it on; a round trip shows that.
        connected_ = connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~Lx200TestClient() { close(); }
    Lx200TestClient(const Lx200TestClient &) = delete;
    Lx200TestClient &operator=(const Lx200TestClient &) = delete;

    bool connected() const { return connected_; }
    // Can be called again, by the destructor for one: the descriptor becomes -1, so a number the
    // system has since reused is not closed by mistake.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // A blocking send may still take only part of the bytes, hence the loop. MSG_NOSIGNAL
            // turns a closed connection into an error return instead of a SIGPIPE that would end
            // the test program.
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Sends without waiting: the bytes the socket took (0 when full), or -1 once the connection is gone.
    ssize_t sendSome(std::string_view bytes)
    {
        // An interrupted call counts as nothing taken, like a full socket, so the caller simply
        // tries again later.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return sent;
    }

    // Sends `input` and a version request behind it, and returns what came back before the version: everything the
    // server answered to `input`, since it answers in order. `expected` is the length to wait for at least.
    std::string roundTrip(const std::string &input, std::size_t expectedBytes = 0)
    {
        // The expected length matters when the input itself asks for the version. For ":GVP#" the
        // first "VELNOR Y2#" already ends like the barrier; with 10 expected bytes the read goes
        // on until both answers, 20 bytes, are in.
        const std::string barrier = std::string(Lx200Server::productName) + "#";
        received_.clear();
        // Failure texts start with '<', which lets the random-bytes test tell them from an answer
        // by their first character.
        if (!send(input + ":GVP#"))
            return "<send failed>";
        const bool complete = readUntil(
                [&] { return received_.size() >= expectedBytes + barrier.size() && received_.ends_with(barrier); });
        if (!complete)
            return "<no barrier: " + received_ + ">";
        return received_.substr(0, received_.size() - barrier.size());
    }

    // Reads until the server closes the connection: true, or false at the hang bound.
    bool waitClosed()
    {
        // The condition never holds, so only the end of the connection or the bound can end the
        // read; bytes that arrive meanwhile are kept and passed over.
        return readUntil([] { return false; });
    }

private:
    // Reads until `done()` holds (true) or the connection ends (true when `done` then holds) or the hang bound
    // passes (false).
    template<typename Done>
    bool readUntil(Done done)
    {
        // One deadline covers the whole read, so a server that sends a byte now and then cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + hangBound;
        while (!done()) {
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd polled{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides
            // whether to give up.
            if (poll(&polled, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero is an orderly close, a negative result an error such as a reset; both mean that
            // the server ended the connection.
            if (got <= 0) {
                closedByPeer_ = true;
                return true;
            }
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
    // Emptied at the start of each round trip, so a result holds no bytes read by an earlier one.
    std::string received_;
};

// The local address and state of each TCP socket of this network namespace listening on `port`, from the kernel's own
// table: "0100007F" is 127.0.0.1, "00000000" every interface.
std::vector<std::string> listenersOnPort(uint16_t port)
{
    std::vector<std::string> found;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.find(':');
        // The colon is tested first: a line without an address leaves the fields empty and is
        // skipped before the port is converted.
        if (colon == std::string::npos || state != "0A") // 0A: listening
            continue;
        // The port is hexadecimal in the table: "0100007F:1F90" is port 8080. Each matching socket
        // adds an entry, so comparing with a list of one also rules out a second listener.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            found.push_back(local.substr(0, colon));
    }
    return found;
}

} // namespace lx200test

using namespace lx200test;

// A server on a free port of 127.0.0.1 with its recording mount.
class Lx200ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mount.configure({});
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // port() then tells which one. An empty string is success, other text the reason for
        // failure.
        ASSERT_EQ(server.start(0, false), "");
        ASSERT_NE(server.port(), 0);
    }

    // Declared before the server, and so destroyed after it: the server can still report its
    // clients gone while it shuts down.
    RecordingMount mount;
    Lx200Server server{mount};
};

// ----- The protocol alone -----

TEST(Lx200Protocol, ParsesRightAscensionInBothFormsWithinRange)
{
    struct Case
    {
        const char *text;
        std::optional<double> hours;
    };
    // Two forms are taken: whole seconds, or minutes with exactly one decimal, so "12:30.5" is 12
    // + 30.5/60 = 12.50833 h while "12:30.10" is refused. Outer spaces and a one-digit hour are
    // allowed, 24:00:00 is already out of range.
    const Case cases[] = {
            {"12:30:15", 12 + 30 / 60.0 + 15 / 3600.0},
            {" 12:30:15", 12 + 30 / 60.0 + 15 / 3600.0},
            {"12:30:15  ", 12 + 30 / 60.0 + 15 / 3600.0},
            {"5:07:09", 5 + 7 / 60.0 + 9 / 3600.0},
            {"00:00:00", 0.0},
            {"23:59:59", 24 - 1 / 3600.0},
            {"12:30.5", 12 + 30.5 / 60.0},
            {"07:00.9", 7 + 0.9 / 60.0},
            {"24:00:00", std::nullopt},
            {"12:60:00", std::nullopt},
            {"12:30:60", std::nullopt},
            {"12:30.10", std::nullopt},
            {"12:30", std::nullopt},
            {"12:30:", std::nullopt},
            {"-1:00:00", std::nullopt},
            {"123:00:00", std::nullopt},
            {"12:30:15x", std::nullopt},
            {"12 30 15", std::nullopt},
            {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> hours = parseLx200Ra(c.text);
        // Stops the test on a mismatch, so neither optional is read below while it is empty.
        ASSERT_EQ(hours.has_value(), c.hours.has_value());
        if (hours) {
            EXPECT_NEAR(*hours, *c.hours, 1e-12);
        }
    }
}

TEST(Lx200Protocol, ParsesDeclinationWithItsSignOnTheWholeValue)
{
    struct Case
    {
        std::string text;
        std::optional<double> degrees;
    };
    // Degrees may be followed by '*', ':' or the byte 0xDF, and seconds may be left out. The limit
    // itself is valid: 90 degrees passes, one second more does not. The literal with \xdf is split
    // because a hex escape takes in every hex digit after it, here the "34".
    const Case cases[] = {
            {"+45*30:15", 45 + 30 / 60.0 + 15 / 3600.0},
            {"-45*30:15", -(45 + 30 / 60.0 + 15 / 3600.0)},
            // The sign belongs to the whole value, also when the degrees are zero.
            {"-00*30:00", -0.5},
            {"-00*00:01", -1 / 3600.0},
            {"45*30:15", 45 + 30 / 60.0 + 15 / 3600.0},
            {" -12*00'30 ", -(12 + 30 / 3600.0)},
            {"+12:34:56", 12 + 34 / 60.0 + 56 / 3600.0},
            {"+12\xdf"
             "34:56",
             12 + 34 / 60.0 + 56 / 3600.0},
            {"-05*30", -5.5},
            {"+90*00:00", 90.0},
            {"-90*00:00", -90.0},
            {"+90*00:01", std::nullopt},
            {"-91*00:00", std::nullopt},
            {"+45*60:00", std::nullopt},
            {"+45*30:60", std::nullopt},
            {"+45*30:", std::nullopt},
            {"+-45*30:00", std::nullopt},
            {"+45", std::nullopt},
            {"+45*30:15:00", std::nullopt},
            {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> degrees = parseLx200Dec(c.text);
        ASSERT_EQ(degrees.has_value(), c.degrees.has_value());
        if (degrees) {
            EXPECT_NEAR(*degrees, *c.degrees, 1e-12);
        }
    }
}

TEST(Lx200Protocol, FormatsCoordinatesRoundedToTheSecond)
{
    struct Case
    {
        double value;
        const char *ra;
        const char *dec;
    };
    const double second = 1 / 3600.0;
    // The same number is read as hours and as degrees. Hours wrap, so 95 gives 95 - 72 = 23, while
    // degrees are held at 90. Halves differ for the same reason: -30.5 seconds wraps to 23:59:29.5
    // and rounds up to 23:59:30, but as a declination it rounds away from zero to -31.
    // Not-a-number is shown as zero.
    const Case cases[] = {
            {0, "00:00:00#", "+00*00'00#"},
            {5.5, "05:30:00#", "+05*30'00#"},
            {12 + 34 * second * 60 + 56.4 * second, "12:34:56#", "+12*34'56#"},
            // Rounded up at half a second, carrying into minutes, hours and degrees.
            {59.4 * second, "00:00:59#", "+00*00'59#"},
            {59.5 * second, "00:01:00#", "+00*01'00#"},
            {1 + 59 * second * 60 + 59.5 * second, "02:00:00#", "+02*00'00#"},
            {23 + 59 * second * 60 + 59.5 * second, "00:00:00#", "+24*00'00#"},
            // Right ascension wraps before it is rounded: -10:59:59.5 is 13:00:00.5.
            {-(10 + 59 * second * 60 + 59.5 * second), "13:00:01#", "-11*00'00#"},
            {-12.5, "11:30:00#", "-12*30'00#"},
            {-30.6 * second, "23:59:29#", "-00*00'31#"},
            {-30.5 * second, "23:59:30#", "-00*00'31#"},
            // A negative value that rounds to zero has no sign.
            {-0.2 * second, "00:00:00#", "+00*00'00#"},
            {24, "00:00:00#", "+24*00'00#"},
            {25.25, "01:15:00#", "+25*15'00#"},
            {-90, "06:00:00#", "-90*00'00#"},
            {95, "23:00:00#", "+90*00'00#"},
            {std::nan(""), "00:00:00#", "+00*00'00#"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(formatLx200Ra(c.value), c.ra);
        EXPECT_EQ(formatLx200Dec(c.value), c.dec);
    }
}

TEST(Lx200Protocol, ReaderFramesCommandsHoweverTheBytesArrive)
{
    using Kind = Lx200Command::Kind;
    // The longest command kept, its '#' included, and one byte more.
    const std::string longest = ":Sr 01:02:03" + std::string(maxLx200LineBytes - 13, ' ') + "#";
    const std::string tooLong = ":Sr 01:02:03" + std::string(maxLx200LineBytes - 12, ' ') + "#";
    // The visible part is 12 characters, so 12 + (limit - 13) spaces + '#' is exactly the limit.
    // This check guards that sum, since the next string is meant to exceed it by a single byte.
    ASSERT_EQ(longest.size(), maxLx200LineBytes);
    const std::string stream = "#:GR#\x06:Sd -10*00:00#junk#" + tooLong + ":G\x06R#" + std::string(500, 'x') + "#" +
                               longest + ":MS#:Mw#:Q#:RM#:GVP#:GD";
    // A lone '#' and "junk#" each give Unknown, while the two over-long lines give nothing at all.
    // The 0x06 inside ":G\x06R#" is reported at once and the command around it still completes,
    // hence Ack before GetRa.
    const std::vector<Kind> expected = {Kind::Unknown, Kind::GetRa, Kind::Ack,    Kind::SetDec, Kind::Unknown,
                                        Kind::Ack,     Kind::GetRa, Kind::SetRa,  Kind::Goto,   Kind::Move,
                                        Kind::Stop,    Kind::Rate,  Kind::Version};
    // Fed whole, byte by byte, and in pieces of 3 and 64, the stream is cut at different places;
    // the result must not depend on it, so the reader has to keep an unfinished command between
    // calls.
    for (const std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(3), std::size_t(64)}) {
        SCOPED_TRACE(chunk);
        Lx200Reader reader;
        std::vector<Lx200Command> commands;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            reader.feed(std::string_view(stream).substr(at, chunk), commands);
        std::vector<Kind> kinds;
        for (const Lx200Command &command : commands)
            kinds.push_back(command.kind);
        // Must stop the test on a mismatch, because the lines below index into the commands by
        // their place in this list.
        ASSERT_EQ(kinds, expected);
        EXPECT_EQ(commands[3].value, -10.0);
        EXPECT_EQ(commands[7].value, 1 + 2 / 60.0 + 3 / 3600.0);
        EXPECT_EQ(commands[9].direction, 'w');
        EXPECT_EQ(commands[10].direction, 0);
        EXPECT_EQ(commands[11].rate, "FIND");
        // ":GD" waits for its '#'.
        reader.feed("#", commands);
        // feed() appends to the vector, so the newly completed command is the last one.
        EXPECT_EQ(commands.back().kind, Kind::GetDec);
    }
}

TEST(Lx200Protocol, RandomBytesNeverBreakTheReader)
{
    // A fixed seed makes a failure repeatable, since the sequence of this generator is set by the
    // C++ standard.
    std::mt19937 random(20261215);
    const std::string alphabet = ":#GRDSrdMQCVPnsew+-*.0123456789 \x06\xdf\n";
    Lx200Reader reader;
    std::vector<Lx200Command> commands;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 100, '\0');
        // Three characters in four come from the protocol's own alphabet, so that near-valid
        // commands are common; the rest can be any byte.
        for (char &c : bytes)
            c = random() % 4 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        reader.feed(bytes, commands);
        for (const Lx200Command &command : commands) {
            // One bound serves both kinds of value: right ascension stays below 24 and declination
            // within 90 either way.
            if (command.value) {
                EXPECT_LE(std::abs(*command.value), 90.0);
            }
        }
        commands.clear();
    }
    // The leading '#' ends whatever the noise left open; without it the version request could be
    // swallowed as part of that line.
    reader.feed("#:GVP#", commands);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().kind, Lx200Command::Kind::Version);
}

// ----- The server over 127.0.0.1 -----

// Each case on a connection of its own: what the mount is set up with, what the client sends, what it gets back and
// what the mount is asked ("{id}" stands for the connection's id, learnt when it is reported gone).
TEST_F(Lx200ServerTest, AnswersAndCallsOfEachCommand)
{
    using Setup = RecordingMount::Setup;
    struct Case
    {
        const char *name;
        Setup setup;
        std::string input;
        std::string reply;
        std::vector<std::string> calls;
    };
    const double second = 1 / 3600.0;
    const Setup at{true, 5.5, -12.5, "", ""};
    // Setting a target is answered '1' or '0', a goto '0' when accepted or '1' with a reason, and
    // a sync with text alone. So "110" is two targets taken and a slew begun, and 02:03.6 arrives
    // at the mount as 2 + 3.6/60 = 2.06. In a refusal, '#' and the line break each become a space,
    // because '#' would end the answer for the client.
    const Case cases[] = {
            {"ack", at, "\x06", "P", {}},
            {"position", at, ":GR#:GD#", "05:30:00#-12*30'00#", {}},
            {"position rounded up at 59.5 s",
             {true, 1 + 59 * second * 60 + 59.5 * second, -(10 + 59 * second * 60 + 59.5 * second), "", ""},
             ":GR#:GD#",
             "02:00:00#-11*00'00#",
             {}},
            {"small negative declination", {true, 0, -30.5 * second, "", ""}, ":GD#", "-00*00'31#", {}},
            {"no mount: no position", {false, 5.5, -12.5, "", ""}, ":GR#:GD#", "", {}},
            {"noise before a command", at, "#\r\n:GR#junk#", "05:30:00#", {}},
            {"set ra, both forms", at, ":Sr 12:30:15#:Sr12:30:15#:Sr 12:30.5#", "111", {}},
            {"set ra out of range or malformed",
             at,
             ":Sr 24:00:00#:Sr 12:60:00#:Sr 12:30:60#:Sr abc#:Sr#",
             "00000",
             {}},
            {"set dec", at, ":Sd -45*30:15#:Sd +90*00:00#:Sd+10*00:00#", "111", {}},
            {"set dec out of range or malformed", at, ":Sd +90*00:01#:Sd -91*00:00#:Sd +45*60:00#:Sd x#", "0000", {}},
            {"goto", at, ":Sr 12:30:00#:Sd -45*30:00#:MS#", "110", {"slew 12.50000 -45.50000"}},
            {"goto from tenths of a minute", at, ":Sr 02:03.6#:Sd -00*30:00#:MS#", "110", {"slew 2.06000 -0.50000"}},
            {"goto refused",
             {true, 0, 0, "Target below the horizon", ""},
             ":Sr 01:00:00#:Sd -80*00:00#:MS#",
             "111Target below the horizon#",
             {"slew 1.00000 -80.00000"}},
            {"a refusal cannot end the answer early",
             {true, 0, 0, "Bad # reason\n", ""},
             ":Sr 01:00:00#:Sd +10*00:00#:MS#",
             "111Bad   reason #",
             {"slew 1.00000 10.00000"}},
            {"goto without a target", at, ":MS#", "1Objects not set#", {}},
            {"goto with right ascension only", at, ":Sr 01:00:00#:MS#", "11Objects not set#", {}},
            {"goto keeps the last valid target",
             at,
             ":Sr 01:00:00#:Sd +10*00:00#:Sr 25:00:00#:Sd +91*00:00#:MS#",
             "11000",
             {"slew 1.00000 10.00000"}},
            {"sync", at, ":Sr 03:00:00#:Sd +20*00:00#:CM#", "11Coordinates matched#", {"sync 3.00000 20.00000"}},
            {"sync refused",
             {true, 0, 0, "", "Mount is parked"},
             ":Sr 03:00:00#:Sd +20*00:00#:CM#",
             "11Mount is parked#",
             {"sync 3.00000 20.00000"}},
            {"sync without a target", at, ":CM#", "Objects not set#", {}},
            {"stops", at, ":Q#:Qn#:Qs#:Qe#:Qw#", "", {"stop all", "stop n", "stop s", "stop e", "stop w"}},
            {"moves", at, ":Mn#:Ms#:Me#:Mw#", "", {"move n {id}", "move s {id}", "move e {id}", "move w {id}"}},
            {"rates", at, ":RG#:RC#:RM#:RS#", "", {"rate GUIDE", "rate CENTERING", "rate FIND", "rate MAX"}},
            {"version", at, ":GVP#", "VELNOR Y2#", {}},
            {"unknown and malformed are ignored", at, ":GC#:U#:Mx#:Qx#:M#:RX#:Sx 1#:GRR#:ms#:#abc#\x01\x02#", "", {}},
    };
    // Counts the connections closed so far, to match the mount's list of ids, which grows from
    // case to case.
    std::size_t closed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mount.configure(c.setup);
        Lx200TestClient client(server.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.roundTrip(c.input, c.reply.size()), c.reply);
        // Closed before the calls are compared: the id needed for "{id}" is learnt from the report
        // that the connection is gone.
        client.close();
        ASSERT_TRUE(mount.waitGone(++closed));
        const std::string id = std::to_string(mount.gone().back());
        std::vector<std::string> expected = c.calls;
        for (std::string &call : expected) {
            if (const std::size_t at = call.find("{id}"); at != std::string::npos)
                call.replace(at, 4, id);
        }
        EXPECT_EQ(mount.takeCalls(), expected);
    }
}

TEST_F(Lx200ServerTest, TargetsBelongToTheirConnection)
{
    // Both connections stay open and their commands alternate, so a target kept in one shared
    // place would be overwritten or used by the wrong client.
    Lx200TestClient first(server.port());
    Lx200TestClient second(server.port());
    EXPECT_EQ(first.roundTrip(":Sr 01:00:00#:Sd +10*00:00#", 2), "11");
    // Refused although the first client has just set a full target; 17 is the length of the whole
    // refusal.
    EXPECT_EQ(second.roundTrip(":MS#", 17), "1Objects not set#");
    EXPECT_EQ(second.roundTrip(":Sr 02:00:00#:Sd +20*00:00#", 2), "11");
    EXPECT_EQ(first.roundTrip(":MS#", 1), "0");
    EXPECT_EQ(second.roundTrip(":MS#", 1), "0");
    EXPECT_EQ(mount.takeCalls(), (std::vector<std::string>{"slew 1.00000 10.00000", "slew 2.00000 20.00000"}));
}

TEST_F(Lx200ServerTest, OverLongLineIsDroppedAndTheNextCommandAnswered)
{
    Lx200TestClient client(server.port());
    // A valid target padded past the limit, then a line of a thousand bytes: neither is taken.
    const std::string padded = ":Sr 01:00:00" + std::string(200, ' ') + "#:Sd +10*00:00#";
    // The padded right ascension gets no answer. The first '1' is for the declination, the second
    // begins the refusal of the goto, which still lacks its right ascension.
    EXPECT_EQ(client.roundTrip(padded + ":" + std::string(1000, 'S') + "#:MS#", 18), "11Objects not set#");
    EXPECT_EQ(client.roundTrip(":GR#", 9), "00:00:00#");
    EXPECT_TRUE(mount.takeCalls().empty());
}

TEST_F(Lx200ServerTest, FifthClientIsClosedWhileFourStayServed)
{
    std::vector<std::unique_ptr<Lx200TestClient>> clients;
    for (int i = 0; i < Lx200Server::maxClients; ++i) {
        clients.push_back(std::make_unique<Lx200TestClient>(server.port()));
        // The answer shows that the server has taken this client on before the next connects, so
        // the fifth below really finds the places full.
        ASSERT_EQ(clients.back()->roundTrip("\x06", 1), "P");
    }
    Lx200TestClient fifth(server.port());
    ASSERT_TRUE(fifth.connected()); // the kernel accepts it; the server closes it
    EXPECT_TRUE(fifth.waitClosed());
    for (const auto &client : clients)
        EXPECT_EQ(client->roundTrip("\x06", 1), "P");
    // The one refused was never a client: nothing to report.
    EXPECT_TRUE(mount.gone().empty());
    // A place freed is taken again.
    clients.front()->close();
    // The place counts as free once the client is reported gone; connecting earlier could find the
    // server still full.
    ASSERT_TRUE(mount.waitGone(1));
    Lx200TestClient again(server.port());
    EXPECT_EQ(again.roundTrip("\x06", 1), "P");
}

TEST_F(Lx200ServerTest, ClientThatNeverReadsIsDroppedWithoutStallingTheOthers)
{
    // Shared with the server's thread, so that a failed assertion that leaves the server running leaves it nothing
    // dangling.
    struct Log
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    const auto logged = std::make_shared<Log>();
    // Stopped so that the log is in place before the server runs again. The port may differ
    // afterwards, so the clients are created only after the restart.
    server.stop();
    server.setLog([logged](const std::string &line) {
        std::lock_guard lock(logged->mutex);
        logged->lines.push_back(line);
    });
    ASSERT_EQ(server.start(0, false), "");
    mount.configure({true, 5.5, -12.5, "", ""});

    Lx200TestClient reader(server.port());
    // A small receive buffer makes the answers pile up at the server after fewer requests.
    Lx200TestClient silent(server.port(), 4096);
    // An empty round trip still sends the version request, so the reader is known to be served
    // before the flood begins.
    ASSERT_EQ(reader.roundTrip("", 0), "");
    std::string requests;
    // A batch is 1024 * 5 = 5120 bytes of requests, and each request of 5 bytes asks for 9 bytes
    // of answer, so the unread side grows faster than what is sent.
    for (int i = 0; i < 1024; ++i)
        requests += ":GR#";
    // The silent client asks and asks and never reads; the other is answered between its floods until the server
    // gives the silent one up.
    const auto deadline = std::chrono::steady_clock::now() + hangBound;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        std::string_view left = requests;
        while (!left.empty()) {
            const ssize_t sent = silent.sendSome(left);
            // Zero means the socket is full: leave the batch and let the other client have its
            // turn. A negative result means that the server has closed the connection.
            if (sent <= 0) {
                dropped = sent < 0;
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(sent));
        }
        // Checked in each round, so a server that blocked while writing to the silent client would
        // fail here and not just at the end.
        ASSERT_EQ(reader.roundTrip(":GD#", 10), "-12*30'00#");
        // The report can come before a send fails, so either sign ends the loop.
        dropped = dropped || !mount.gone().empty();
    }
    ASSERT_TRUE(mount.waitGone(1));
    EXPECT_EQ(mount.gone().size(), 1u);
    EXPECT_EQ(reader.roundTrip(":GR#", 9), "05:30:00#");
    // Stopping closes the reader as well; the single line expected below therefore also shows that
    // an ordinary close is not logged.
    server.stop();
    std::lock_guard lock(logged->mutex);
    ASSERT_EQ(logged->lines.size(), 1u);
    EXPECT_NE(logged->lines.front().find("unread"), std::string::npos) << logged->lines.front();
}

TEST_F(Lx200ServerTest, IdleClientIsClosedAndReportedGone)
{
    // Set while the server is already running, and expected to hold for a connection made
    // afterwards. The client sends nothing, so only the timeout can end it.
    server.setIdleTimeout(std::chrono::milliseconds(100));
    Lx200TestClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(mount.waitGone(1));
    EXPECT_EQ(mount.gone().size(), 1u);
}

TEST_F(Lx200ServerTest, ClosingAClientThatMovesReportsItGoneOnceWithItsId)
{
    Lx200TestClient mover(server.port());
    Lx200TestClient other(server.port());
    EXPECT_EQ(mover.roundTrip(":Me#", 0), "");
    const std::vector<std::string> calls = mount.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].starts_with("move e "));
    // The id follows the 7 characters of "move e ".
    const uint64_t id = std::stoull(calls[0].substr(7));

    mover.close();
    ASSERT_TRUE(mount.waitGone(1));
    // Once the other connection was served again, the server has seen everything of the closed one.
    EXPECT_EQ(other.roundTrip("\x06", 1), "P");
    EXPECT_EQ(mount.gone(), std::vector<uint64_t>{id});
    // Stopping reports the client that is still open. A total of two then shows that the mover,
    // gone before, was not reported again.
    server.stop();
    ASSERT_EQ(mount.gone().size(), 2u);
    EXPECT_NE(mount.gone()[1], id);
}

TEST_F(Lx200ServerTest, StopClosesEveryClientReportsEachGoneAndCanStartAgain)
{
    std::vector<std::unique_ptr<Lx200TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Lx200TestClient>(server.port()));
        // Waits until the server has taken the client on; one still in the kernel's queue at the
        // stop might never be reported.
        ASSERT_EQ(clients.back()->roundTrip("", 0), "");
    }
    EXPECT_EQ(server.start(0, false), "Already running");
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), 0);
    std::vector<uint64_t> gone = mount.gone();
    // The order of the reports is not part of what is tested. Sorting also puts equal ids side by
    // side, which the search for neighbours needs.
    std::sort(gone.begin(), gone.end());
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_TRUE(std::adjacent_find(gone.begin(), gone.end()) == gone.end()) << "an id reported twice";
    for (const auto &client : clients)
        EXPECT_TRUE(client->waitClosed());
    // A second stop has nothing to close, so the number of reports must stay at three.
    server.stop();
    EXPECT_EQ(mount.gone().size(), 3u);

    // Started again, it serves, and a new connection has an id of its own.
    ASSERT_EQ(server.start(0, false), "");
    EXPECT_TRUE(server.running());
    Lx200TestClient client(server.port());
    EXPECT_EQ(client.roundTrip(":Mn#", 0), "");
    const std::vector<std::string> calls = mount.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    const uint64_t id = std::stoull(calls[0].substr(7));
    // Ids go on across a restart: one used again could make a late report about an old client look
    // like the new one's.
    EXPECT_EQ(std::count(gone.begin(), gone.end(), id), 0);
}

TEST(Lx200ServerListen, LoopbackOnlyUnlessTheLanIsAskedFor)
{
    struct Case
    {
        bool lan;
        const char *host;
        const char *kernelAddress;
    };
    const Case cases[] = {{false, "127.0.0.1", "0100007F"}, {true, "0.0.0.0", "00000000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        RecordingMount mount;
        Lx200Server server(mount);
        ASSERT_EQ(server.start(0, c.lan), "");
        EXPECT_EQ(server.address(), std::string(c.host) + ":" + std::to_string(server.port()));
        EXPECT_EQ(listenersOnPort(server.port()), std::vector<std::string>{c.kernelAddress});
        // Connects over loopback in both cases, since a socket bound to every interface takes
        // loopback connections too.
        Lx200TestClient client(server.port());
        EXPECT_EQ(client.roundTrip("\x06", 1), "P");
    }
}

TEST(Lx200ServerListen, APortInUseIsReportedAsTheReason)
{
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    // The holder was bound to port 0, so the number the system chose has to be asked for before
    // the server can be sent to it.
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const uint16_t taken = ntohs(address.sin_port);

    RecordingMount mount;
    Lx200Server server(mount);
    // Both ways of listening must fail: an address covering every interface also collides with a
    // listener on loopback.
    for (const bool lan : {false, true}) {
        SCOPED_TRACE(lan);
        EXPECT_EQ(server.start(taken, lan), "Address already in use");
        EXPECT_FALSE(server.running());
        EXPECT_EQ(server.port(), 0);
    }
    // Once the holder is gone the same server object starts on that port, so a failed start must
    // leave nothing behind that blocks a later one.
    close(holder);
    EXPECT_EQ(server.start(taken, false), "");
    EXPECT_EQ(server.port(), taken);
}

TEST_F(Lx200ServerTest, RandomBytesFromClientsLeaveTheServerServing)
{
    // Slews are refused with a text, so a random goto that has a target makes the server send the
    // longer answer as well.
    mount.configure({true, 1, 2, "refused", ""});
    std::mt19937 random(1215);
    const std::string alphabet = ":#GRDSrdMQCVPnsew+-*.0123456789 \x06";
    for (int connection = 0; connection < 8; ++connection) {
        Lx200TestClient client(server.port());
        for (int round = 0; round < 20; ++round) {
            std::string bytes(random() % 2000, '\0');
            for (char &c : bytes)
                c = random() % 8 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
            // The '#' ends whatever the noise left open, so the version request behind it is read.
            const std::string answer = client.roundTrip(bytes + "#");
            // Only the arrival of the version answer is checked; what the noise itself was
            // answered depends on the commands it happened to contain.
            ASSERT_FALSE(answer.starts_with("<")) << answer;
        }
    }
    // A new connection, after eight noisy ones have come and gone, shows that they left a place
    // free and the position intact.
    Lx200TestClient client(server.port());
    EXPECT_EQ(client.roundTrip(":GR#", 9), "01:00:00#");
}

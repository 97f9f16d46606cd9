#pragma once

// The LX200 server: a TCP listener through which planetarium programs read the mount's position and send gotos,
// syncs and manual motion, in the protocol of Lx200Protocol.h.
//
// Threading: one thread of its own runs every socket, non-blocking, around poll(): it accepts, reads, answers and
// closes, and it alone calls the Lx200Mount, one call at a time. start() and stop() are called from the owner's thread
// (never from a call of the mount); stop() wakes the poll through an eventfd, the thread finishes the mount call in
// progress, closes every connection, reporting each with clientGone, and stop() joins it. A mount call that waits for
// the thread calling stop() must therefore bound its wait. port(), running() and address() may be called from any
// thread, also from a call of the mount.
//
// Answers: ":GR#" and ":GD#" go unanswered while positionOfDate() is false (no mount), rather than with a made-up
// position; ":MS#" and ":CM#" use the target that connection set, and a connection without one is answered
// "1Objects not set#" and "Objects not set#"; a refused sync, for which the protocol has no failure answer, is
// answered with its reason and '#'.
//
// Limits, so that no client can hold the server or the mount: at most maxClients connections (another is accepted
// and closed at once); a connection that sends nothing for the idle time-out (60 s) is closed; a command longer than
// maxLx200LineBytes is dropped; answers wait in a buffer of their connection, never in a blocking send, and a client
// whose unread answers exceed maxPendingOutputBytes is dropped. Manual motion a client started stops when it goes
// (clientGone), however it goes.
//
// The protocol has no authentication: the listener binds 127.0.0.1 unless the owner asks for every interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velnor::agents::mount {

// What the server asks of the mount. Called on the server's thread, one call at a time; an implementation
// answers from a snapshot or hands the request to its own thread and returns promptly (bounded wait).
class Lx200Mount
{
public:
    virtual ~Lx200Mount() = default;
    // The position of date (RA hours 0..24, Dec degrees); false while no mount is there.
    virtual bool positionOfDate(double &raHours, double &decDegrees) = 0;
    // A goto to coordinates of date: "" when it started, else the reason ("Target below the horizon").
    virtual std::string slewTo(double raHours, double decDegrees) = 0;
    // A sync to coordinates of date: "" when done, else the reason.
    virtual std::string syncTo(double raHours, double decDegrees) = 0;
    // Stops everything (axis 0) or the motion toward 'n', 's', 'e', 'w'.
    virtual void stop(char direction) = 0;
    // Starts manual motion toward 'n', 's', 'e', 'w' for the connection `client`.
    virtual void move(char direction, uint64_t client) = 0;
    // ":RG#" "GUIDE", ":RC#" "CENTERING", ":RM#" "FIND", ":RS#" "MAX".
    virtual void setRate(const std::string &rate) = 0;
    // The connection `client` closed (or was closed): motion it started stops. Called once per client.
    virtual void clientGone(uint64_t client) = 0;
};

class Lx200Server
{
public:
    static constexpr int maxClients = 4;
    static constexpr std::size_t maxPendingOutputBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds defaultIdleTimeout{60'000};
    // The version ":GVP#" answers with.
    static constexpr const char *productName = "VELNOR Y2";

    explicit Lx200Server(Lx200Mount &mount);
    ~Lx200Server(); // stop()
    Lx200Server(const Lx200Server &) = delete;
    Lx200Server &operator=(const Lx200Server &) = delete;

    // Listens on `port` (0: a free port, see port()) of 127.0.0.1, or of every interface when `lan` is true, and
    // starts the thread. "" when listening, else the reason ("Address already in use"; "Already running").
    std::string start(uint16_t port, bool lan);
    // Closes every connection (each reported with clientGone) and the listener, and joins the thread. Safe to call
    // again and when not running; never from a call of the mount.
    void stop();
    bool running() const { return running_.load(); }
    // The port listened on; 0 when not running.
    uint16_t port() const { return port_.load(); }
    // The address listened on as the socket reports it ("127.0.0.1:4030", "0.0.0.0:4030"); "" when not running.
    std::string address() const;

    // A connection silent for this long is closed. Takes effect at once, also while running.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs_.store(timeout.count()); }
    // Receives a line for each connection closed by the server and why (dropped for unread answers, idle, refused
    // as one too many). Called on the server's thread; set it before start().
    void setLog(std::function<void(const std::string &line)> log) { log_ = std::move(log); }

private:
    struct Client;
    void run();

    Lx200Mount &mount_;
    std::function<void(const std::string &)> log_;
    std::atomic<int64_t> idleTimeoutMs_{defaultIdleTimeout.count()};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> port_{0};
    // Connection ids count on over restarts, so an id never names two connections.
    uint64_t nextClientId_ = 1;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::mutex lifecycle_; // start(), stop()
    mutable std::mutex addressMutex_;
    std::string address_;
    std::thread thread_;
};

} // namespace velnor::agents::mount

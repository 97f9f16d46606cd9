// The local server: velnor_server_start and velnor_server_shutdown.
//
// Threads: velnor_server_start's caller runs the accept loop and is the only thread that reports
// the client count. Each accepted connection gets a thread of its own, which looks at the first
// bytes: "GET " or "HEAD " is an HTTP request for a BLOB, anything else an INDI client (see
// ServerClient). Shutdown closes the listening socket and every connection and waits for their
// threads.
//
// Connections that never speak must not hold the server: one that has sent no whole message
// (INDI) or request (HTTP) within maxSilentMilliseconds of connecting is closed by the accept
// loop. At kMaxConnections a newcomer is refused, and the oldest connection that has not spoken
// yet is closed, so that the next one gets in. Each is told why in an INDI <message> first.
#include "core/Log.h"
#include "net/Http.h"
#include "net/ServerClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr size_t kMaxConnections = 128;
constexpr size_t kDefaultMaxSilentMilliseconds = 10000;

using Clock = std::chrono::steady_clock;

struct Connection
{
    std::thread thread;
    int fd = -1;
    std::shared_ptr<ServerClient> client; // set while it is an INDI client
    bool done = false;
    Clock::time_point accepted;
    std::atomic<bool> httpSpoke{false}; // a whole HTTP request has arrived
    bool closing = false;               // told to go: no longer counted against the limit

    bool spoke() const { return httpSpoke || (client && client->spoke()); }
};

// Tells a peer that has not been read from why it is closed, without waiting.
void sayAndShutdown(int fd, const std::string &reason)
{
    std::string text;
    writeMessage(text, {}, reason, nowSeconds());
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdownSocket(fd);
}

struct ServerState
{
    std::mutex mutex;
    bool running = false;
    bool stopping = false;
    Fd wake;
    std::list<Connection> connections;

    void signal()
    {
        uint64_t one = 1;
        if (wake)
            (void)!::write(wake.get(), &one, sizeof one);
    }
};

ServerState &server()
{
    static auto *state = new ServerState;
    return *state;
}

void serveConnection(Connection *connection, int port, std::string serviceName, OutboxLimits limits)
{
    ServerState &state = server();
    Fd fd(connection->fd);
    std::string initial(4096, '\0');
    ssize_t n = readSome(fd.get(), initial.data(), initial.size());
    initial.resize(n > 0 ? size_t(n) : 0);
    if (n > 0 && looksLikeHttp(initial)) {
        serveHttp(fd.get(), std::move(initial), [connection] { connection->httpSpoke = true; });
    } else if (n > 0) {
        auto client = std::make_shared<ServerClient>(std::move(fd), port, std::move(serviceName), limits);
        {
            std::lock_guard lock(state.mutex);
            if (state.stopping)
                client->close();
            connection->client = client;
            connection->fd = -1; // the client owns it now
        }
        state.signal();
        logf(kLogInfo, "%s connected", client->peer().c_str());
        client->run(initial);
        logf(kLogInfo, "%s disconnected", client->peer().c_str());
        std::lock_guard lock(state.mutex);
        connection->client.reset();
    }
    std::lock_guard lock(state.mutex);
    connection->fd = -1;
    connection->done = true;
    state.signal();
}

// Refuses a connection that was never served: the reason, then the close. What the peer sent
// already is read first, so that the close does not reset the connection before the reason
// arrives.
void refuse(int fd, const std::string &reason)
{
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {}
    std::string text;
    writeMessage(text, {}, reason, nowSeconds());
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Closes `connection` (with state.mutex held) for `reason`, which its peer is told.
void closeConnection(Connection &connection, const std::string &reason)
{
    connection.closing = true;
    if (connection.client)
        connection.client->closeFor(reason);
    else if (connection.fd >= 0)
        sayAndShutdown(connection.fd, "Closing the connection: " + reason);
}

// Closes the connections that have been silent too long; the time until the next one would be.
int closeSilent(ServerState &state, std::chrono::milliseconds maxSilent)
{
    std::vector<std::string> closed;
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(state.mutex);
        for (Connection &connection : state.connections) {
            if (connection.done || connection.closing || connection.spoke())
                continue;
            if (now - connection.accepted >= maxSilent) {
                closeConnection(connection, "no message within " + std::to_string(maxSilent.count()) +
                                                    " ms of connecting (maxSilentMilliseconds)");
                closed.push_back(connection.client ? connection.client->peer() : "a connection");
            } else {
                next = std::min(next, connection.accepted + maxSilent);
            }
        }
    }
    for (const std::string &peer : closed)
        logf(kLogInfo, "Closed %s: silent for %lld ms", peer.c_str(), static_cast<long long>(maxSilent.count()));
    if (next == Clock::time_point::max())
        return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return int(std::min<long long>(wait, 60000));
}

// Joins the threads of ended connections; returns the number of INDI clients.
int reap(ServerState &state)
{
    std::list<Connection> ended;
    int clients = 0;
    {
        std::lock_guard lock(state.mutex);
        for (auto it = state.connections.begin(); it != state.connections.end();) {
            if (it->done) {
                auto next = std::next(it);
                ended.splice(ended.end(), state.connections, it);
                it = next;
                continue;
            }
            clients += it->client != nullptr;
            ++it;
        }
    }
    for (Connection &connection : ended)
        connection.thread.join();
    return clients;
}

std::mutex gListenAddressMutex;
std::string gListenAddress; // empty: every interface

std::string listenAddress()
{
    std::lock_guard lock(gListenAddressMutex);
    return gListenAddress;
}

} // namespace

extern "C" {

VELNOR_EXPORT void velnor_set_server_listen_address(const char *address)
{
    std::lock_guard lock(gListenAddressMutex);
    gListenAddress = address ? address : "";
}

VELNOR_EXPORT velnor_result velnor_server_start(void (*client_count)(int count))
{
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    ServerState &state = server();
    int port = velnor_get_server_tcp_port();
    const std::string address = listenAddress();
    Fd listener;
    // A refusal is said once the lock is released: the log handler may call back into the library.
    bool running;
    std::string error;
    {
        std::lock_guard lock(state.mutex);
        running = state.running;
        if (!running && (listener = listenTcp(port, error, address))) {
            state.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            state.running = true;
            state.stopping = false;
        }
    }
    if (running) {
        logf(kLogError, "The bus server is running already");
        return VELNOR_FAILED;
    }
    if (!listener) {
        logf(kLogError, "The bus server cannot listen: %s", error.c_str());
        return VELNOR_IO_ERROR;
    }
    velnor_set_server_tcp_port(port);
    const OutboxLimits limits = OutboxLimits::fromEnvironment();
    // Read once, on this thread (the global is the application's): the connections get a copy.
    const std::string serviceName(velnor_local_service_name,
                                  strnlen(velnor_local_service_name, sizeof velnor_local_service_name));
    const std::chrono::milliseconds maxSilent(
            sizeFromEnvironment("VELNOR_MAX_SILENT_MILLISECONDS", kDefaultMaxSilentMilliseconds));
    logf(kLogInfo, "Bus server listening on port %d", port);
    int reported = 0;
    if (client_count)
        client_count(0);

    int timeout = -1;
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            (void)!::read(state.wake.get(), &drained, sizeof drained);
        }
        {
            std::lock_guard lock(state.mutex);
            if (state.stopping)
                break;
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                bool refused = false, madeRoom = false;
                {
                    std::lock_guard lock(state.mutex);
                    size_t open = 0;
                    Connection *oldestSilent = nullptr;
                    for (Connection &connection : state.connections) {
                        if (connection.done || connection.closing)
                            continue;
                        ++open;
                        if (!connection.spoke() && (!oldestSilent || connection.accepted < oldestSilent->accepted))
                            oldestSilent = &connection;
                    }
                    if (open >= kMaxConnections) {
                        refused = true;
                        if (oldestSilent) {
                            closeConnection(*oldestSilent, "the server is full, and this connection has sent no "
                                                           "message: closed to make room");
                            madeRoom = true;
                        }
                    } else {
                        Connection &connection = state.connections.emplace_back();
                        connection.fd = fd;
                        connection.accepted = Clock::now();
                        connection.thread = std::thread(serveConnection, &connection, port, serviceName, limits);
                    }
                }
                if (refused) {
                    refuse(fd, "The server is full: " + std::to_string(kMaxConnections) +
                                       " connections are open. Try again" + (madeRoom ? "." : " later."));
                    logf(kLogError, "Refused a connection: %zu connections are open (the limit)%s", kMaxConnections,
                         madeRoom ? "; closed the oldest that has sent no message to make room" : "");
                }
            }
        }
        timeout = closeSilent(state, maxSilent);
        int clients = reap(state);
        if (clients != reported) {
            reported = clients;
            logf(kLogInfo, "%d clients connected", clients);
            if (client_count)
                client_count(clients);
        }
    }

    listener.reset();
    {
        std::lock_guard lock(state.mutex);
        for (Connection &connection : state.connections) {
            if (connection.client)
                connection.client->close();
            else if (connection.fd >= 0)
                shutdownSocket(connection.fd);
        }
    }
    for (;;) {
        reap(state);
        {
            std::lock_guard lock(state.mutex);
            if (state.connections.empty())
                break;
        }
        pollfd wake{state.wake.get(), POLLIN, 0};
        ::poll(&wake, 1, -1); // every connection thread signals when it ends
        uint64_t drained;
        (void)!::read(state.wake.get(), &drained, sizeof drained);
    }
    BlobStore::get().clear();
    {
        std::lock_guard lock(state.mutex);
        state.running = false;
        state.wake.reset();
    }
    logf(kLogInfo, "Bus server stopped");
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_server_shutdown(void)
{
    ServerState &state = server();
    std::lock_guard lock(state.mutex);
    if (!state.running)
        return VELNOR_NOT_RUNNING;
    state.stopping = true;
    state.signal();
    return VELNOR_OK;
}

} // extern "C"

} // namespace velnor

// The local server: velnor_server_start and velnor_server_shutdown.
//
// Threads: velnor_server_start's caller runs the accept loop and is the only thread that reports
// the client count. Each accepted connection gets a thread of its own, which looks at the first
// bytes: "GET " or "HEAD " is an HTTP request for a BLOB, anything else an INDI client (see
// ServerClient). Shutdown closes the listening socket and every connection and waits for their
// threads.
#include "core/Log.h"
#include "net/Http.h"
#include "net/ServerClient.h"

#include <cerrno>
#include <list>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr size_t kMaxConnections = 128;

struct Connection {
    std::thread thread;
    int fd = -1;
    std::shared_ptr<ServerClient> client; // set while it is an INDI client
    bool done = false;
};

struct ServerState {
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

void serveConnection(Connection *connection, int port, OutboxLimits limits)
{
    ServerState &state = server();
    Fd fd(connection->fd);
    std::string initial(4096, '\0');
    ssize_t n = readSome(fd.get(), initial.data(), initial.size());
    initial.resize(n > 0 ? size_t(n) : 0);
    if (n > 0 && looksLikeHttp(initial)) {
        serveHttp(fd.get(), std::move(initial));
    } else if (n > 0) {
        auto client = std::make_shared<ServerClient>(std::move(fd), port, limits);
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

} // namespace

extern "C" {

VELNOR_EXPORT velnor_result velnor_server_start(void (*client_count)(int count))
{
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    ServerState &state = server();
    int port = __atomic_load_n(&velnor_server_tcp_port, __ATOMIC_ACQUIRE);
    Fd listener;
    {
        std::lock_guard lock(state.mutex);
        if (state.running) {
            logf(kLogError, "The bus server is running already");
            return VELNOR_FAILED;
        }
        std::string error;
        listener = listenTcp(port, error);
        if (!listener) {
            logf(kLogError, "The bus server cannot listen: %s", error.c_str());
            return VELNOR_IO_ERROR;
        }
        state.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        state.running = true;
        state.stopping = false;
    }
    __atomic_store_n(&velnor_server_tcp_port, port, __ATOMIC_RELEASE);
    const OutboxLimits limits = OutboxLimits::fromEnvironment();
    logf(kLogInfo, "Bus server listening on port %d", port);
    int reported = 0;
    if (client_count)
        client_count(0);

    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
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
                std::lock_guard lock(state.mutex);
                if (state.connections.size() >= kMaxConnections) {
                    ::close(fd);
                    logf(kLogError, "Refused a connection: %zu connections are open (the limit)", kMaxConnections);
                } else {
                    Connection &connection = state.connections.emplace_back();
                    connection.fd = fd;
                    connection.thread = std::thread(serveConnection, &connection, port, limits);
                }
            }
        }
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
    std::lock_guard lock(state.mutex);
    state.running = false;
    state.wake.reset();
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

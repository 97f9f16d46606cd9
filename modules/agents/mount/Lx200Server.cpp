#include "modules/agents/mount/Lx200Server.h"

#include "modules/agents/mount/Lx200Protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace velnor::agents::mount {

namespace {

using Lx200Clock = std::chrono::steady_clock;

// Bytes read from one connection per turn of the loop, so a client that floods the server cannot starve the others.
constexpr std::size_t lx200ReadChunkBytes = 4096;
// How long the listener rests after accept() ran out of file descriptors, instead of waking the loop at once.
constexpr auto lx200AcceptPause = std::chrono::milliseconds(200);

std::string lx200ErrorText(int error)
{
    char buffer[128];
    // The GNU strerror_r returns its text, which may or may not be in `buffer`.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string lx200AddressText(const sockaddr_in &address)
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// A reason the mount gave, made safe to send inside an answer: no '#' that would end it early, no control bytes.
std::string lx200ReasonText(const std::string &reason)
{
    std::string text = reason;
    for (char &c : text) {
        if (c == '#' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return text;
}

} // namespace

struct Lx200Server::Client
{
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    Lx200Reader reader;
    std::string output;
    Lx200Clock::time_point lastInput;
    // The target this connection set with ":Sr" and ":Sd", for ":MS#" and ":CM#".
    std::optional<double> targetRa;
    std::optional<double> targetDec;
    // Why the server closes it; empty while open (or when the client closed it).
    std::string closeReason;
    bool closing = false;
};

Lx200Server::Lx200Server(Lx200Mount &mount)
    : mount_(mount)
{}

Lx200Server::~Lx200Server()
{
    stop();
}

std::string Lx200Server::start(uint16_t port, bool lan)
{
    std::lock_guard lock(lifecycle_);
    if (thread_.joinable())
        return "Already running";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return lx200ErrorText(errno);
    // Lets a restart listen again while connections of the last run linger in TIME_WAIT; a port another socket
    // listens on is still refused.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        return lx200ErrorText(error);
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int error = errno;
        close(fd);
        return lx200ErrorText(error);
    }
    listenFd_ = fd;
    wakeFd_ = wake;
    {
        std::lock_guard addressLock(addressMutex_);
        address_ = lx200AddressText(address);
    }
    port_.store(ntohs(address.sin_port));
    stopping_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return {};
}

void Lx200Server::stop()
{
    std::lock_guard lock(lifecycle_);
    if (!thread_.joinable())
        return;
    stopping_.store(true);
    const uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
    thread_.join();
    close(listenFd_);
    close(wakeFd_);
    listenFd_ = -1;
    wakeFd_ = -1;
    {
        std::lock_guard addressLock(addressMutex_);
        address_.clear();
    }
    port_.store(0);
    running_.store(false);
}

std::string Lx200Server::address() const
{
    std::lock_guard lock(addressMutex_);
    return address_;
}

void Lx200Server::run()
{
    pthread_setname_np(pthread_self(), "lx200 server");
    const auto log = [this](const std::string &line) {
        if (log_)
            log_(line);
    };
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> polled;
    Lx200Clock::time_point acceptPausedUntil{};
    std::vector<Lx200Command> commands;

    // Sends what the connection can take now; marks it closing when the peer is gone or its backlog is too long.
    const auto flush = [&](Client &client) {
        while (!client.output.empty()) {
            const ssize_t sent =
                    send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                client.output.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                client.closing = true;
                return;
            }
        }
        if (client.output.size() > maxPendingOutputBytes) {
            client.closing = true;
            client.closeReason = std::to_string(client.output.size()) + " bytes of answers unread";
        }
    };

    const auto answer = [&](Client &client, const Lx200Command &command) {
        using Kind = Lx200Command::Kind;
        double ra = 0;
        double dec = 0;
        switch (command.kind) {
        case Kind::Unknown: break;
        case Kind::Ack: client.output += 'P'; break;
        case Kind::GetRa:
            // Without a mount there is no position to give: no answer, rather than a made-up one.
            if (mount_.positionOfDate(ra, dec))
                client.output += formatLx200Ra(ra);
            break;
        case Kind::GetDec:
            if (mount_.positionOfDate(ra, dec))
                client.output += formatLx200Dec(dec);
            break;
        case Kind::SetRa:
            if (command.value)
                client.targetRa = command.value;
            client.output += command.value ? '1' : '0';
            break;
        case Kind::SetDec:
            if (command.value)
                client.targetDec = command.value;
            client.output += command.value ? '1' : '0';
            break;
        case Kind::Goto: {
            if (!client.targetRa || !client.targetDec) {
                client.output += "1Objects not set#";
                break;
            }
            const std::string reason = mount_.slewTo(*client.targetRa, *client.targetDec);
            client.output += reason.empty() ? "0" : "1" + lx200ReasonText(reason) + "#";
            break;
        }
        case Kind::Sync: {
            // The protocol has no failure answer for a sync: a failure is answered with its reason instead of the
            // usual text, which a program shows as it would the object's name.
            if (!client.targetRa || !client.targetDec) {
                client.output += "Objects not set#";
                break;
            }
            const std::string reason = mount_.syncTo(*client.targetRa, *client.targetDec);
            client.output += reason.empty() ? "Coordinates matched#" : lx200ReasonText(reason) + "#";
            break;
        }
        case Kind::Stop: mount_.stop(command.direction); break;
        case Kind::Move: mount_.move(command.direction, client.id); break;
        case Kind::Rate: mount_.setRate(command.rate); break;
        case Kind::Version: client.output += std::string(productName) + "#"; break;
        }
    };

    const auto readFrom = [&](Client &client, Lx200Clock::time_point now) {
        char buffer[lx200ReadChunkBytes];
        const ssize_t received = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (received <= 0) {
            // Closed by the client (or reset): what is still waiting goes out if the socket takes it.
            flush(client);
            client.closing = true;
            return;
        }
        client.lastInput = now;
        commands.clear();
        client.reader.feed(std::string_view(buffer, static_cast<std::size_t>(received)), commands);
        for (const Lx200Command &command : commands)
            answer(client, command);
    };

    const auto acceptAll = [&](Lx200Clock::time_point now) {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd =
                    accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    log("LX200 server: cannot accept a connection: " + lx200ErrorText(errno));
                    acceptPausedUntil = now + lx200AcceptPause;
                }
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            if (clients.size() >= static_cast<std::size_t>(maxClients)) {
                close(fd);
                log("LX200 server: refused " + lx200AddressText(peer) + ": " + std::to_string(maxClients) +
                    " clients connected");
                continue;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->id = nextClientId_++;
            client->peer = lx200AddressText(peer);
            client->lastInput = now;
            clients.push_back(std::move(client));
        }
    };

    // Closes the connections marked closing, each reported to the mount once.
    const auto sweep = [&] {
        for (auto it = clients.begin(); it != clients.end();) {
            Client &client = **it;
            if (!client.closing) {
                ++it;
                continue;
            }
            close(client.fd);
            if (!client.closeReason.empty())
                log("LX200 server: closed client " + std::to_string(client.id) + " (" + client.peer +
                    "): " + client.closeReason);
            const uint64_t id = client.id;
            it = clients.erase(it);
            mount_.clientGone(id);
        }
    };

    while (!stopping_.load()) {
        const auto idle = std::chrono::milliseconds(std::max<int64_t>(0, idleTimeoutMs_.load()));
        Lx200Clock::time_point now = Lx200Clock::now();
        const bool acceptPaused = now < acceptPausedUntil;
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        polled.push_back({listenFd_, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        std::optional<Lx200Clock::time_point> due;
        if (acceptPaused)
            due = acceptPausedUntil;
        for (const auto &client : clients) {
            polled.push_back({client->fd, static_cast<short>(POLLIN | (client->output.empty() ? 0 : POLLOUT)), 0});
            const auto deadline = client->lastInput + idle;
            if (!due || deadline < *due)
                due = deadline;
        }
        int timeoutMs = -1;
        if (due) {
            // Rounded up, so the loop wakes at or after the deadline instead of spinning just before it.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
        }
        if (poll(polled.data(), polled.size(), timeoutMs) < 0) {
            // Only a shortage of memory makes poll() fail here: rest, then try again.
            if (errno != EINTR) {
                log("LX200 server: poll failed: " + lx200ErrorText(errno));
                std::this_thread::sleep_for(lx200AcceptPause);
            }
            continue;
        }
        if (polled[0].revents & POLLIN) {
            uint64_t count = 0;
            while (read(wakeFd_, &count, sizeof count) > 0) {}
        }
        if (stopping_.load())
            break;
        now = Lx200Clock::now();
        // The clients polled are the first ones of the list: accepting comes after.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client &client = *clients[i];
            const short events = polled[i + 2].revents;
            if (events & (POLLIN | POLLHUP | POLLERR))
                readFrom(client, now);
            if (!client.closing)
                flush(client);
            if (!client.closing && now - client.lastInput >= idle) {
                client.closing = true;
                client.closeReason = "idle";
            }
        }
        sweep();
        if (polled[1].revents & POLLIN)
            acceptAll(now);
    }

    for (const auto &client : clients)
        client->closing = true;
    sweep();
}

} // namespace velnor::agents::mount

/*
 * Opens, accepts settings for, reads and writes stream descriptors, hiding from callers the
 * difference between sockets and pipes. A connection starts in listenTcp or connectTcp, which hand
 * back an owning Fd; the transfer functions then take the plain number and leave ownership with
 * the caller. The vectored writers share one loop shape: writeOnce sends what it can, advance cuts
 * that off the front of the pieces, and they differ in what they do when there is no room.
 * Failures while opening come back as text built from errno, failures while transferring as a
 * return value.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace velnor {

// Closes the descriptor held before taking over the new one, so the argument must not be the
// number already held. The default of -1 just leaves the object empty.
void Fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

// Reads errno, so it has to run before another system call can overwrite the failure it reports.
std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// For a URL the port is left out but IPv6 brackets stay, so that a caller can append a port: port
// 8000 on the IPv6 loopback gives "[::1]" for a URL and "[::1]:8000" otherwise. Families other
// than IPv4 and IPv6, such as a Unix socket, give "?".
std::string addressText(const sockaddr_storage &addr, bool forUrl)
{
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return forUrl ? std::string(host) : std::string(host) + ":" + std::to_string(port);
    }
    if (addr.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        port = ntohs(a->sin6_port);
        // An IPv4 peer of a dual-stack socket shows up as an IPv6 address whose last four bytes,
        // 12 to 15, are the IPv4 one. Printing just those gives the same text as a plain IPv4
        // socket would.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
            return forUrl ? std::string(host) : std::string(host) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]" + (forUrl ? "" : ":" + std::to_string(port));
    }
    return "?";
}

} // namespace

namespace {

// Listens on the one numeric address `address`.
Fd listenOn(const std::string &address, int port, std::string &error)
{
    sockaddr_storage addr{};
    socklen_t size = 0;
    // Both pointers view the same storage; the family set below decides which view counts and how
    // many bytes bind is given.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        size = sizeof *v6;
    } else {
        error = "\"" + address + "\" is not a numeric IPv4 or IPv6 address";
        return {};
    }
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errnoText("socket");
        return {};
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An explicit IPv6 address takes IPv6 alone, unlike the wildcard socket in listenTcp, which
    // turns this option off to accept IPv4 as well.
    if (addr.ss_family == AF_INET6)
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), size) != 0) {
        error = errnoText((address + " port " + std::to_string(port)).c_str());
        return {};
    }
    return fd;
}

} // namespace

Fd listenTcp(int &port, std::string &error, const std::string &address)
{
    int one = 1;
    Fd fd;
    if (!address.empty()) {
        fd = listenOn(address, port, error);
        if (!fd)
            return {};
    } else
        fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && address.empty()) {
        int zero = 0;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(uint16_t(port));
        // A failed bind empties fd, which sends it down the same IPv4 path as a system that could
        // not create the IPv6 socket. The error text then comes from the IPv4 attempt.
        if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            fd.reset();
    }
    if (!fd) { // no IPv6 here: IPv4 alone
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = errnoText("socket");
            return {};
        }
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(uint16_t(port));
        if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            error = errnoText(("port " + std::to_string(port)).c_str());
            return {};
        }
    }
    if (::listen(fd.get(), 64) != 0) {
        error = errnoText("listen");
        return {};
    }
    // With port 0 the system picks the number at bind time, so it is read back from the socket; a
    // fixed port comes back unchanged.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

// Tries the resolved addresses in order and keeps the first that connects. The timeout applies to
// each address in turn, not to the whole call: with 3000 ms and two silent addresses the wait is
// about 6 seconds, and name resolution comes on top. On failure, error describes the last address
// that got as far as connecting.
Fd connectTcp(const std::string &host, int port, std::chrono::milliseconds timeout, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return {};
    }
    // Stands if no socket can be created for the addresses found; a later connection failure
    // replaces it, and success clears it.
    error = host + ":" + service + ": no address";
    Fd result;
    for (addrinfo *ai = found; ai && !result; ai = ai->ai_next) {
        // Non-blocking during the connect, so that connect returns EINPROGRESS at once and poll
        // can enforce the time limit.
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd)
            continue;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = errnoText((host + ":" + service).c_str());
                continue;
            }
            pollfd p{fd.get(), POLLOUT, 0};
            int rc;
            do
                rc = ::poll(&p, 1, int(timeout.count()));
            while (rc < 0 && errno == EINTR);
            int soError = 0;
            socklen_t len = sizeof soError;
            if (rc == 0) {
                error = host + ":" + service + ": no answer";
                continue;
            }
            // Writable means the attempt is over, not that it succeeded; SO_ERROR tells which. Its
            // value is put into errno because errnoText reads it from there.
            if (rc < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError) {
                errno = soError ? soError : errno;
                error = errnoText((host + ":" + service).c_str());
                continue;
            }
        }
        // Back to blocking mode: writeAll takes EAGAIN for a failure, so it relies on a descriptor
        // that waits.
        int flags = fcntl(fd.get(), F_GETFL);
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        setNoDelay(fd.get());
        result = std::move(fd);
    }
    freeaddrinfo(found);
    if (result)
        error.clear();
    return result;
}

namespace {

// A write to a pipe whose reader is gone (a driver that closed its input or died) raises SIGPIPE
// on the writing thread, which would end the process: the signal is kept blocked for the write,
// and the one it raised is taken back, so that the write just fails with EPIPE.
ssize_t writePipe(int fd, const iovec *pieces, int count)
{
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    // A SIGPIPE already pending belongs to someone else and must survive. Pending signals of this
    // kind do not queue, so one raised now merges with it and nothing may be taken back.
    const bool pendingBefore = sigismember(&pending, SIGPIPE);
    ssize_t n = ::writev(fd, pieces, count);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        // The zero timeout makes this a poll: it takes the signal if it is there and never waits
        // for one. It must happen before the old mask returns, or the signal would be delivered
        // then.
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls since the write may have changed errno, and callers decide by it.
    errno = error;
    return n;
}

} // namespace

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        // send works on sockets alone, so a pipe is recognised by this error, and each round of
        // the loop goes through it again.
        if (n < 0 && errno == ENOTSOCK) { // a pipe
            iovec piece{const_cast<char *>(data), size};
            n = writePipe(fd, &piece, 1);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

namespace {

// Drops `done` bytes from the front of the pieces.
void advance(iovec *&pieces, int &count, size_t done)
{
    // With pieces of 10 and 20 bytes and 15 done, the first is dropped and the second starts 5
    // bytes in with 15 left. Empty pieces go too, since 0 >= 0, so they cannot keep a caller's
    // loop running. The caller's array is changed in place.
    while (count > 0 && done >= pieces->iov_len) {
        done -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0 && done) {
        pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
        pieces->iov_len -= done;
    }
}

ssize_t writeOnce(int fd, bool socket, iovec *pieces, int count, bool wait)
{
    // The system refuses more than IOV_MAX pieces in one call; the callers' loops send the rest in
    // later rounds.
    int n = count < IOV_MAX ? count : IOV_MAX;
    if (!socket)
        return writePipe(fd, pieces, n);
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = size_t(n);
    // MSG_DONTWAIT affects this one call, so the socket stays blocking for a thread that reads it.
    // A pipe has no such flag: there `wait` has no effect and O_NONBLOCK on the descriptor
    // decides.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}

} // namespace

bool isSocket(int fd)
{
    int type;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool writeAllV(int fd, iovec *pieces, int count)
{
    const bool socket = isSocket(fd);
    while (count > 0) {
        ssize_t n = writeOnce(fd, socket, pieces, count, true);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) { // a non-blocking pipe: wait for room
                // No time limit here. If the reader goes away, poll returns with an error
                // condition and the next write fails with EPIPE, which ends the loop.
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                    return false;
                continue;
            }
            return false;
        }
        advance(pieces, count, size_t(n));
    }
    return true;
}

bool writeAllWhile(int fd, bool socket, iovec *pieces, int count, const std::function<bool(size_t written)> &goOn,
                   std::chrono::milliseconds checkEvery)
{
    size_t written = 0;
    while (count > 0) {
        ssize_t n = writeOnce(fd, socket, pieces, count, false);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // Asked before each wait, so also whenever room appeared and filled up again, which
            // can be sooner than checkEvery. Giving up may leave a message partly sent.
            if (!goOn(written))
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, int(checkEvery.count())) < 0 && errno != EINTR)
                return false;
            continue;
        }
        advance(pieces, count, size_t(n));
        written += size_t(n);
    }
    return true;
}

// A total below the size of the pieces means there was no more room. The array's entries are not
// all updated: after 15 of 10 + 20 bytes the first still says 10, while the second has been cut to
// its last 15. An error gives -1 even if earlier rounds wrote something.
ssize_t writeNowV(int fd, bool socket, iovec *pieces, int count)
{
    size_t written = 0;
    while (count > 0) {
        ssize_t n = writeOnce(fd, socket, pieces, count, false);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return -1;
        }
        written += size_t(n);
        advance(pieces, count, size_t(n));
    }
    return ssize_t(written);
}

ssize_t readSome(int fd, char *buffer, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// True covers both end of stream and a read error, so it does not prove that the data is complete.
// chunkBytes must be above 0, as a read into an empty buffer looks like the end.
bool readStream(int fd, size_t chunkBytes, const std::function<bool(const char *data, size_t size)> &take)
{
    std::vector<char> buffer(chunkBytes);
    for (;;) {
        ssize_t n = readSome(fd, buffer.data(), buffer.size());
        if (n <= 0)
            return true;
        if (!take(buffer.data(), size_t(n)))
            return false;
    }
}

std::string peerName(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return "?";
    return addressText(addr, false);
}

bool peerIsLoopback(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return false;
    if (addr.ss_family == AF_UNIX)
        return true;
    // In host order the top byte is the first number of the address, so the whole 127 block
    // matches.
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Uses our own end of this connection, the address through which this peer reaches us, rather than
// a wildcard or a configured name.
std::string localHostForUrl(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return "127.0.0.1";
    return addressText(addr, true);
}

// Turns off the delay TCP may add to gather small writes, so short messages leave at once.
void setNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing instead would free the number while another thread may still use it, and a newly opened
// descriptor could then receive that thread's reads or writes.
void shutdownSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

} // namespace velnor

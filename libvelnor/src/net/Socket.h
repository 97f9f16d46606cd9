// Small POSIX socket helpers. Every descriptor is opened close-on-exec, so driver executables
// inherit none of them; writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>

struct iovec;

namespace velnor {

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd)
    {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Listens on every interface (IPv6 with IPv4 mapped, else IPv4) on `port` (0 = any free port),
// or only on `address` (a numeric IPv4 or IPv6 address) when it is not empty; writes the bound
// port back. Empty Fd and `error` on failure.
Fd listenTcp(int &port, std::string &error, const std::string &address = {});
// Connects with a time limit. Empty Fd and `error` on failure.
Fd connectTcp(const std::string &host, int port, std::chrono::milliseconds timeout, std::string &error);

// Writes everything (retrying short writes and EINTR); false when the peer is gone.
bool writeAll(int fd, const char *data, size_t size);
bool writeAllV(int fd, iovec *pieces, int count);
// Writes everything, waiting for room, and asks `goOn` every `checkEvery` while it waits, with the
// bytes written so far: false from it gives up (false returned, as when the peer is gone).
// `socket` false: a non-blocking pipe.
bool writeAllWhile(int fd, bool socket, iovec *pieces, int count, const std::function<bool(size_t written)> &goOn,
                   std::chrono::milliseconds checkEvery);
// Writes what the peer takes without waiting; the bytes written, or -1 when the peer is gone.
// `socket` false: a pipe, which must be non-blocking.
ssize_t writeNowV(int fd, bool socket, iovec *pieces, int count);
bool isSocket(int fd);
void setNonBlocking(int fd);
// One read; 0 at end of stream, -1 on error (EINTR retried).
ssize_t readSome(int fd, char *buffer, size_t size);
// Reads until end of stream or an error, handing what arrives to `take` in pieces of at most
// `chunkBytes`; false as soon as `take` refuses a piece.
bool readStream(int fd, size_t chunkBytes, const std::function<bool(const char *data, size_t size)> &take);

// "host:port" of the peer or of our side of a connected socket, for logs and URLs.
std::string peerName(int fd);
std::string localHostForUrl(int fd);
// True when the peer of a connected socket is on this machine: a loopback address (127.0.0.0/8,
// ::1, or 127.x mapped into IPv6) or a Unix socket.
bool peerIsLoopback(int fd);

void setNoDelay(int fd);
// Unblocks a thread reading or writing the socket (the descriptor stays open).
void shutdownSocket(int fd);

} // namespace velnor

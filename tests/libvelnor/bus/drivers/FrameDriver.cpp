// An INDI driver executable for the tests: device "Frame Source" with one BLOB property, FRAMES,
// defined at start and again for every getProperties. Once the file GO exists it sends the bytes
// of the file FRAME COUNT times, back to back, each with the message "frame <n>", as fast as its
// output takes them (waiting when the output is full, whether it blocks or not), and then stays
// until its input ends. As INDI's driver library does, it hands each frame over in shared memory
// (an attached oneBLOB, its memory's descriptor sent with the message) when its output is a Unix
// socket, and writes it in base64 otherwise.
//
// usage: velnor_frame_driver FRAME COUNT GO
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::mutex gOutput;

void writeAll(const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{1, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0)
            std::exit(1); // the server is gone
        data += n;
        size -= size_t(n);
    }
}

void say(const std::string &text)
{
    std::lock_guard lock(gOutput);
    writeAll(text.data(), text.size());
}

std::string base64Of(const std::string &bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) {
        return uint32_t(uint8_t(bytes[k]));
    };
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i < bytes.size()) {
        const uint32_t v = at(i) << 16 | (i + 1 < bytes.size() ? at(i + 1) << 8 : 0);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// Sends `text` with the descriptor `fd`, which goes with its first byte.
void sendWithDescriptor(const std::string &text, int fd)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    for (;;) {
        iovec piece{const_cast<char *>(text.data()), text.size()};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ssize_t n = ::sendmsg(1, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{1, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0)
            std::exit(1);
        writeAll(text.data() + n, text.size() - size_t(n));
        return;
    }
}

const std::string kDefinition =
        "<defBLOBVector device=\"Frame Source\" name=\"FRAMES\" label=\"Frames\" group=\"Main\" "
        "state=\"Idle\" perm=\"ro\" timeout=\"0\"><defBLOB name=\"FRAME\" label=\"Frame\"/>"
        "</defBLOBVector>\n";

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: velnor_frame_driver FRAME COUNT GO\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int count = std::atoi(argv[2]);
    const std::string go = argv[3];
    int type = 0;
    socklen_t length = sizeof type;
    const bool shared = ::getsockopt(1, SOL_SOCKET, SO_TYPE, &type, &length) == 0;

    say(kDefinition);
    // Its input: every getProperties is answered with the definition; its end ends the driver.
    std::thread([] {
        std::string seen;
        char buffer[4096];
        for (;;) {
            pollfd p{0, POLLIN, 0};
            ::poll(&p, 1, -1);
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                std::_Exit(0);
            seen.append(buffer, size_t(n));
            size_t at;
            while ((at = seen.find("getProperties")) != std::string::npos) {
                say(kDefinition);
                seen.erase(0, at + 13);
            }
            if (seen.size() > 64)
                seen.erase(0, seen.size() - 64);
        }
    }).detach();

    while (::access(go.c_str(), F_OK) != 0)
        ::usleep(20000);
    const std::string base64 = shared ? std::string() : base64Of(frame);
    for (int i = 1; i <= count; ++i) {
        std::lock_guard lock(gOutput);
        const std::string head =
                "<setBLOBVector device=\"Frame Source\" name=\"FRAMES\" state=\"Ok\" message=\"frame " +
                std::to_string(i) + "\">\n  <oneBLOB name=\"FRAME\" size=\"" + std::to_string(frame.size()) +
                "\" format=\".fits\"";
        const std::string tail = "</oneBLOB>\n</setBLOBVector>\n";
        if (shared) {
            const int memory = memfd_create("frame", MFD_CLOEXEC);
            if (memory < 0 || ::ftruncate(memory, off_t(frame.size())) != 0 ||
                ::pwrite(memory, frame.data(), frame.size(), 0) != ssize_t(frame.size()))
                return 1;
            sendWithDescriptor(head + " len=\"" + std::to_string(frame.size()) + "\" attached=\"true\">\n  " + tail,
                               memory);
            ::close(memory);
        } else {
            const std::string open = head + " enclen=\"" + std::to_string(base64.size()) + "\">";
            writeAll(open.data(), open.size());
            writeAll(base64.data(), base64.size());
            writeAll(tail.data(), tail.size());
        }
    }
    for (;;)
        ::pause();
}

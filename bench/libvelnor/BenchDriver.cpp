// velnor-bench-driver: the benchmark camera of velnor_bench_camera as an INDI 1.7 driver
// executable (standard input and output, BLOBs in base64), so that Debian's indiserver and our
// server can run the same driver side by side. It reads only what it needs: getProperties, and
// newNumberVector of EXPOSE and ECHO.
//   velnor-bench-driver              speaks on its standard input and output
//   velnor-bench-driver --listen     speaks to one TCP client on 127.0.0.1 instead (a client
//                                    connected to the driver directly, no server between); it
//                                    writes "PORT <n>" first
#include "protocol/Base64.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int gIn = 0, gOut = 1;

void writeOut(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(gOut, text.data() + done, text.size() - done);
        if (n <= 0)
            std::exit(0);
        done += size_t(n);
    }
}

void define()
{
    writeOut("<defNumberVector device=\"Bench Camera\" name=\"EXPOSE\" label=\"Expose\" group=\"Main\" state=\"Idle\" "
             "perm=\"rw\" timeout=\"0\">\n<defNumber name=\"SIZE\" label=\"Bytes\" format=\"%.0f\" min=\"0\" "
             "max=\"1e10\" step=\"1\">0</defNumber>\n</defNumberVector>\n"
             "<defBLOBVector device=\"Bench Camera\" name=\"FRAME\" label=\"Frame\" group=\"Main\" state=\"Idle\" "
             "perm=\"ro\" timeout=\"0\">\n<defBLOB name=\"DATA\" label=\"Data\"/>\n</defBLOBVector>\n"
             "<defNumberVector device=\"Bench Camera\" name=\"ECHO\" label=\"Echo\" group=\"Main\" state=\"Idle\" "
             "perm=\"rw\" timeout=\"0\">\n<defNumber name=\"VALUE\" label=\"Value\" format=\"%.0f\" min=\"0\" "
             "max=\"1e12\" step=\"1\">0</defNumber>\n</defNumberVector>\n");
}

// The value of attribute `name` in `tag`, quoted either way.
std::string attribute(const std::string &tag, const std::string &name)
{
    size_t at = 0;
    while ((at = tag.find(name + "=", at + 1)) != std::string::npos &&
           !std::isspace(static_cast<unsigned char>(tag[at - 1]))) {}
    if (at == std::string::npos)
        return {};
    at += name.size() + 1;
    char quote = tag[at];
    size_t end = tag.find(quote, at + 1);
    return end == std::string::npos ? std::string() : tag.substr(at + 1, end - at - 1);
}

void change(const std::string &message)
{
    std::string name = attribute(message, "name");
    size_t item = message.find("<oneNumber");
    size_t open = item == std::string::npos ? item : message.find('>', item);
    if (open == std::string::npos)
        return;
    std::string value = message.substr(open + 1, message.find('<', open) - open - 1);
    if (name == "ECHO") {
        writeOut("<setNumberVector device=\"Bench Camera\" name=\"ECHO\" state=\"Ok\">\n<oneNumber name=\"VALUE\">" +
                 value + "</oneNumber>\n</setNumberVector>\n");
    } else if (name == "EXPOSE") {
        static size_t cachedSize = size_t(-1);
        static std::string encoded;
        size_t size = size_t(std::strtod(value.c_str(), nullptr));
        if (size != cachedSize) { // made once per size: the benchmark measures the transfer
            std::vector<uint8_t> bytes(size);
            std::mt19937_64 random(size);
            for (auto &b : bytes)
                b = static_cast<uint8_t>(random());
            encoded.clear();
            velnor::base64Append(bytes.data(), size, encoded);
            cachedSize = size;
        }
        writeOut("<setBLOBVector device=\"Bench Camera\" name=\"FRAME\" state=\"Ok\">\n<oneBLOB name=\"DATA\" size=\"" +
                 std::to_string(size) + "\" format=\".fits\">\n");
        writeOut(encoded);
        writeOut("\n</oneBLOB>\n</setBLOBVector>\n<setNumberVector device=\"Bench Camera\" name=\"EXPOSE\" "
                 "state=\"Ok\">\n<oneNumber name=\"SIZE\">" +
                 value + "</oneNumber>\n</setNumberVector>\n");
    }
}

} // namespace

// Waits for one client on a free loopback port and speaks to it.
void listenForOneClient()
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0)
        std::exit(1);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    std::printf("PORT %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gIn = gOut = fd;
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--listen") == 0)
        listenForOneClient();
    std::string in;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(gIn, buffer, sizeof buffer)) > 0) {
        in.append(buffer, size_t(n));
        for (;;) {
            size_t start = in.find('<');
            if (start == std::string::npos) {
                in.clear();
                break;
            }
            size_t end;
            if (in.compare(start, 16, "<newNumberVector") == 0 && start + 16 < in.size() &&
                std::isspace(static_cast<unsigned char>(in[start + 16]))) {
                end = in.find("</newNumberVector>", start);
                if (end == std::string::npos)
                    break;
                end += 18;
                change(in.substr(start, end - start));
            } else {
                end = in.find('>', start);
                if (end == std::string::npos)
                    break;
                ++end;
                if (in.compare(start, 14, "<getProperties") == 0 &&
                    attribute(in.substr(start, end - start), "device").empty())
                    define();
            }
            in.erase(0, end);
        }
    }
    return 0;
}

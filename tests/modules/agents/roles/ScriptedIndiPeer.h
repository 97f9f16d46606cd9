#pragma once

// A peer of our client that speaks INDI 1.7 as a driver behind indiserver does, scripted by the test: it
// listens on a free loopback port, our bus joins it with velnor_connect_server, and the test sends the
// definitions and updates a case needs and reads what the agents write. For devices and orders Debian's
// simulators never give (a focuser with only a relative position, one that moves slowly and cannot abort,
// a camera that answers an exposure in orders and states the simulator never uses).

#include "libvelnor/tools/ProcessSupport.h"

#include <velnor.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace inditest {

class ScriptedIndiPeer
{
public:
    ScriptedIndiPeer() { listen_ = velnortools::listenLoopback(port_); }
    ~ScriptedIndiPeer()
    {
        if (entry_)
            velnor_disconnect_server(entry_);
        for (int fd : {fd_, listen_})
            if (fd >= 0)
                ::close(fd);
    }
    ScriptedIndiPeer(const ScriptedIndiPeer &) = delete;
    ScriptedIndiPeer &operator=(const ScriptedIndiPeer &) = delete;

    int port() const { return port_; }
    // A device of this peer as our bus names it.
    std::string remote(const std::string &device) const { return device + " @ 127.0.0.1:" + std::to_string(port_); }

    // Our bus joins the peer, which waits for its getProperties; the bound only marks a hang.
    bool join(std::chrono::milliseconds bound = std::chrono::seconds(20))
    {
        if (listen_ < 0)
            return false;
        std::thread connecting([this] { velnor_connect_server(nullptr, "127.0.0.1", port_, &entry_); });
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, int(bound.count())) == 1)
            fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        connecting.join();
        return fd_ >= 0 && entry_ && readUntil("getProperties", bound);
    }

    // Reads until `text` has come (what came before it is dropped with it); the bound only marks a hang.
    bool readUntil(const std::string &text, std::chrono::milliseconds bound = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (const size_t at = received_.find(text); at != std::string::npos) {
                last_ = received_.substr(0, at + text.size());
                received_.erase(0, at + text.size());
                return true;
            }
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !receive(int(left.count())))
                return false;
        }
    }
    // What the last readUntil() consumed, up to and with its text.
    const std::string &lastRead() const { return last_; }
    // Everything received and not consumed yet (without waiting for more).
    std::string pending()
    {
        while (receive(0)) {}
        return received_;
    }

    bool send(const std::string &text)
    {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + sent, text.size() - sent);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    // The definitions every INDI driver sends: "CONNECTION" connected, "DRIVER_INFO" with `interface`.
    static std::string driverDefinitions(const std::string &device, int interface)
    {
        return "<defSwitchVector device=\"" + device +
               "\" name=\"CONNECTION\" label=\"Connection\" group=\"Main\" state=\"Ok\" perm=\"rw\" "
               "rule=\"OneOfMany\" timeout=\"60\"><defSwitch name=\"CONNECT\" label=\"Connect\">On</defSwitch>"
               "<defSwitch name=\"DISCONNECT\" label=\"Disconnect\">Off</defSwitch></defSwitchVector>\n"
               "<defTextVector device=\"" +
               device +
               "\" name=\"DRIVER_INFO\" label=\"Driver Info\" group=\"General\" state=\"Idle\" perm=\"ro\" "
               "timeout=\"60\"><defText name=\"DRIVER_INTERFACE\" label=\"Interface\">" +
               std::to_string(interface) + "</defText></defTextVector>\n";
    }
    // A number vector of one item.
    static std::string defineNumber(const std::string &device, const std::string &property, const std::string &item,
                                    double value, double min, double max, const char *format = "%.0f")
    {
        return "<defNumberVector device=\"" + device + "\" name=\"" + property + "\" label=\"" + property +
               "\" group=\"Main\" state=\"Ok\" perm=\"rw\" timeout=\"60\"><defNumber name=\"" + item + "\" label=\"" +
               item + "\" format=\"" + format + "\" min=\"" + std::to_string(min) + "\" max=\"" + std::to_string(max) +
               "\" step=\"1000\">" + std::to_string(value) + "</defNumber></defNumberVector>\n";
    }
    static std::string setNumber(const std::string &device, const std::string &property, const std::string &item,
                                 double value, const char *state)
    {
        return "<setNumberVector device=\"" + device + "\" name=\"" + property + "\" state=\"" + state +
               "\"><oneNumber name=\"" + item + "\">" + std::to_string(value) + "</oneNumber></setNumberVector>\n";
    }
    // "FOCUS_MOTION" as INDI's focusers define it.
    static std::string defineFocusMotion(const std::string &device)
    {
        return "<defSwitchVector device=\"" + device +
               "\" name=\"FOCUS_MOTION\" label=\"Direction\" group=\"Main\" state=\"Ok\" perm=\"rw\" "
               "rule=\"OneOfMany\" timeout=\"60\"><defSwitch name=\"FOCUS_INWARD\" label=\"In\">On</defSwitch>"
               "<defSwitch name=\"FOCUS_OUTWARD\" label=\"Out\">Off</defSwitch></defSwitchVector>\n";
    }

private:
    // Appends what the driver's side has to read within `waitMs`; false when nothing came or the connection
    // closed.
    bool receive(int waitMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        received_.append(buffer, size_t(n));
        return true;
    }

    int listen_ = -1, fd_ = -1, port_ = 0;
    velnor_server_entry *entry_ = nullptr;
    std::string received_, last_;
};

} // namespace inditest

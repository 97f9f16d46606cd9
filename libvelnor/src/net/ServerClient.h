// One remote client of the local server.
//
// Threads: the connection's own thread reads and handles what the client sends (its
// getProperties and changes run the device callbacks there); the Outbox's thread writes. Events
// reach it through Sink::deliver, filtered by what the client asked for (getProperties) and by
// its BLOB choice (enableBLOB; INDI's default is Never).
//
// An INDI 1.7 client (one that sent no 2.0 hello) sees our devices under INDI's standard names
// (IndiNames): its filters, BLOB choices and changes use the names it knows, and our bus RAW
// frames reach it as FITS files.
#pragma once

#include "core/Bus.h"
#include "net/IndiNames.h"
#include "net/Outbox.h"
#include "net/Socket.h"

#include <atomic>
#include <map>
#include <set>

namespace velnor {

class ServerClient final : public Sink, public std::enable_shared_from_this<ServerClient>
{
public:
    // `serviceName`: the server's own name, told to 2.0 clients in the hello.
    ServerClient(Fd fd, int serverPort, std::string serviceName, OutboxLimits limits);
    ~ServerClient() override;

    // Reads and handles the client's messages until the connection ends. `initial` holds the
    // bytes already read.
    void run(const std::string &initial);
    // Ends the connection from another thread.
    void close();
    // Ends the connection from another thread, telling the client why first; returns at once.
    void closeFor(std::string reason) { outbox_.close(std::move(reason), false); }
    // True once the client has sent a whole message.
    bool spoke() const { return spoke_; }
    const std::string &peer() const { return peer_; }

    bool wantsLocalOnly() const override { return true; }
    void deliver(const EventPtr &event) override;
    void flush() override { outbox_.flush(); }

private:
    enum class BlobMode { Never, Also, Only };
    void handle(XmlMessage &message);
    void handleGetProperties(const XmlMessage &message);
    void handleChange(XmlMessage &message, velnor_property_type type);
    void handleEnableBlob(const XmlMessage &message);
    BlobMode blobMode(const std::string &device, const std::string &name) const;
    void serialize(const Event &event, OutBuffer &out);
    // With mutex_ held: whether the client asked for the event (names as it knows them).
    bool wanted(const Event &event) const;

    Fd fd_;
    const std::string peer_;
    const int serverPort_;
    const std::string serviceName_;
    std::string urlHost_;
    velnor_client view_{};  // the client as device callbacks see it
    const uint64_t holder_; // of the exposures offered to it by URL
    std::atomic<bool> spoke_{false};
    bool firstMessage_ = false; // reader thread: the message being handled is the first
    LegacyEventWriter legacy_;  // for an INDI 1.7 client; the writer's (declared before it, so it outlives it)
    Outbox outbox_;
    XmlReader *reader_ = nullptr; // while run() reads
    mutable std::mutex mutex_;
    bool v2_ = false;
    bool everything_ = false;
    std::set<std::pair<std::string, std::string>> interest_;            // (device, name or empty)
    std::map<std::pair<std::string, std::string>, BlobMode> blobModes_; // by the names the client knows
    IndiNames indiNames_;                                               // for an INDI 1.7 client
};

} // namespace velnor

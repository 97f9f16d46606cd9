// Connections to other servers: velnor_connect_server and velnor_disconnect_server.
//
// A connection is an endpoint of the bus whose devices are named "<device> @ <suffix>" and are
// remote. Its reader thread turns what the server sends into events (fetching BLOBs that come
// by URL first, so that every client gets bytes); changes go out through its Outbox under the
// plain device name. One connection per suffix: connecting the same server again (a service
// found under two types) shares it, and it closes with the last disconnect. A server that goes
// away has all its devices deleted.
#include "core/Log.h"
#include "core/PeerDevices.h"
#include "core/Record.h"
#include "core/Trace.h"
#include "net/Http.h"
#include "net/Outbox.h"

#include <deque>
#include <future>

namespace velnor {

namespace {

std::string suffixFor(const char *name, const std::string &host, int port)
{
    if (name && *name)
        return name;
    return port == VELNOR_DEFAULT_TCP_PORT ? host : host + ":" + std::to_string(port);
}

class RemoteServer final : public Endpoint
{
public:
    RemoteServer(Fd fd, velnor_server_entry *entry, std::string host, int port)
        : fd_(std::move(fd))
        , entry_(entry)
        , suffix_(entry->suffix)
        , devices_(true, "Server " + suffix_)
        , outbox_(fd_.get(), "server " + suffix_, nullptr, OutboxLimits::fromEnvironment())
        , fetcher_(std::move(host), port)
    {}

    void start()
    {
        outbox_.start();
        std::string hello;
        const char *client = velnor_client_name ? velnor_client_name : "";
        writeGetProperties(hello, "", "", true, client);
        outbox_.pushText(std::move(hello));
        auto self = std::static_pointer_cast<RemoteServer>(shared_from_this());
        std::thread([self] { self->readLoop(); }).detach();
    }

    // Ends the connection and waits until its devices are deleted.
    void close()
    {
        closing_ = true;
        shutdownSocket(fd_.get());
        fetcher_.abort();
        readerEnded_.wait();
        outbox_.stop();
    }

    velnor_server_entry *entry() const { return entry_; }
    int refs = 1;

    bool isLocal() const override { return false; }
    std::string describe() const override { return "server " + suffix_; }

    bool answersTo(const std::string &device) const override
    {
        std::string tail = " @ " + suffix_;
        return device.size() > tail.size() && device.compare(device.size() - tail.size(), tail.size(), tail) == 0;
    }

    void enumerate(const SinkPtr &sink, velnor_client *, const std::string &device, const std::string &name) override
    {
        publishAll(devices_.definitions(device, name), this, sink.get());
    }

    velnor_result change(const Change &change, velnor_client *) override
    {
        if (!answersTo(change.device))
            return VELNOR_NOT_FOUND;
        traceChange(describe(), change);
        OutBuffer out;
        bool v2 = version_ >= VELNOR_VERSION_2_0;
        if (!v2 && change.items.empty()) { // INDI 1.7 wants at least one member
            logf(kLogDebug, "%s: a change of %s without items is not sent to an INDI 1.7 server", suffix_.c_str(),
                 change.name.c_str());
            return VELNOR_OK;
        }
        writeChange(out, change, plain(change.device), v2, v2 ? velnor_get_master_token() : 0);
        outbox_.pushBuffer(std::move(out));
        return outbox_.failed() ? VELNOR_IO_ERROR : VELNOR_OK;
    }

    void enableBlob(velnor_client *client, const std::string &device, const std::string &name,
                    velnor_blob_mode mode) override
    {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            auto &askers = blobAskers_[{device, name}];
            bool before = !askers.empty();
            if (mode == VELNOR_BLOB_NEVER)
                askers.erase(client);
            else
                askers.insert(client);
            if (before != !askers.empty())
                writeEnableBlob(text, plain(device), name, askers.empty() ? "Never" : "Also");
        }
        if (!text.empty())
            outbox_.pushText(std::move(text));
    }

    void forgetClient(velnor_client *client) override
    {
        std::vector<std::pair<std::string, std::string>> keys;
        {
            std::lock_guard lock(mutex_);
            for (auto &[key, askers] : blobAskers_)
                if (askers.count(client))
                    keys.push_back(key);
        }
        for (const auto &[device, name] : keys)
            enableBlob(client, device, name, VELNOR_BLOB_NEVER);
    }

private:
    std::string plain(const std::string &device) const
    {
        return answersTo(device) ? device.substr(0, device.size() - suffix_.size() - 3) : device;
    }

    std::string full(std::string_view device) const { return std::string(device) + " @ " + suffix_; }

    void readLoop()
    {
        XmlReader reader([this](XmlMessage &message) { handle(message); });
        reader_ = &reader;
        bool ok =
                readStream(fd_.get(), 1 << 20, [&](const char *data, size_t size) { return reader.feed(data, size); });
        reader_ = nullptr;
        if (!ok)
            logf(kLogError, "Server %s sent what is not INDI XML: %s", suffix_.c_str(), reader.error().c_str());
        else if (!closing_)
            logf(kLogInfo, "Server %s closed the connection", suffix_.c_str());
        shutdownSocket(fd_.get());
        publishAll(devices_.removeAll(), this);
        finish();
        readerEnd_.set_value();
    }

    void handle(XmlMessage &message)
    {
        traceMessage(describe(), "->", message);
        if (!message.error.empty()) {
            logf(kLogError, "Server %s sent a damaged %s: %s", suffix_.c_str(), message.tag.c_str(),
                 message.error.c_str());
            return;
        }
        MessageKind kind = classify(message.tag);
        switch (kind.type) {
        case MessageType::Hello:
            version_ = VELNOR_VERSION_2_0;
            __atomic_store_n(&entry_->version, VELNOR_VERSION_2_0, __ATOMIC_RELEASE); // velnor_get_server_version
            if (reader_)
                reader_->setTrimTexts(false); // our own peers send texts as they are
            logf(kLogDebug, "Server %s speaks version 2.0", suffix_.c_str());
            return;
        case MessageType::PingRequest: outbox_.pushPingReply(message); return;
        default: break;
        }
        std::string device(message.attrOr("device"));
        if (!device.empty())
            device = full(device);
        if (EventPtr event =
                    devices_.take(message, kind, device, version_, [this](PropSnap &snap) { return fetchBlobs(snap); }))
            Bus::get().publish(event, this);
    }

    // Fetches the BLOBs that came by URL, so that clients get the bytes.
    bool fetchBlobs(PropSnap &snap)
    {
        if (snap.type != VELNOR_TYPE_BLOB)
            return true;
        for (ItemSnap &item : snap.items) {
            if (item.blob || item.url.empty())
                continue;
            std::string error;
            if (!fetcher_.fetch(item.url, item.blob, error)) {
                if (!closing_)
                    logf(kLogDebug, "Server %s: frame %s.%s dropped: %s", suffix_.c_str(), snap.name.c_str(),
                         item.name.c_str(), error.c_str());
                return false;
            }
            item.blobSize = long(item.blob->size);
        }
        return true;
    }

    void finish();

    Fd fd_;
    velnor_server_entry *const entry_;
    const std::string suffix_;
    PeerDevices devices_;
    Outbox outbox_;
    HttpFetcher fetcher_;
    XmlReader *reader_ = nullptr;
    std::atomic<int> version_{VELNOR_VERSION_INDI_1_7};
    std::atomic<bool> closing_{false};
    std::promise<void> readerEnd_; // kept once the reader has ended and the devices are gone
    std::future<void> readerEnded_ = readerEnd_.get_future();
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::set<velnor_client *>> blobAskers_;
};

std::mutex gRemoteMutex;
std::map<std::string, std::shared_ptr<RemoteServer>> &remoteServers()
{
    static auto *servers = new std::map<std::string, std::shared_ptr<RemoteServer>>;
    return *servers;
}
// Entries are never freed: the application keeps them after a disconnect.
std::deque<velnor_server_entry> &serverEntries()
{
    static auto *entries = new std::deque<velnor_server_entry>;
    return *entries;
}

void RemoteServer::finish()
{
    Bus::get().removeEndpoint(this);
    std::lock_guard lock(gRemoteMutex);
    auto &servers = remoteServers();
    if (auto it = servers.find(suffix_); it != servers.end() && it->second.get() == this)
        servers.erase(it);
}

} // namespace

extern "C" {

VELNOR_EXPORT velnor_result velnor_connect_server(const char *name, const char *host, int port,
                                                  velnor_server_entry **entry)
{
    if (!host || !*host || port <= 0 || port > 65535)
        return VELNOR_INVALID_ARGUMENT;
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    std::string suffix = suffixFor(name, host, port);
    {
        std::lock_guard lock(gRemoteMutex);
        if (auto it = remoteServers().find(suffix); it != remoteServers().end()) {
            ++it->second->refs;
            if (entry)
                *entry = it->second->entry();
            return VELNOR_OK;
        }
    }
    std::string error;
    Fd fd = connectTcp(host, port, std::chrono::seconds(5), error);
    if (!fd) {
        logf(kLogDebug, "Cannot connect %s: %s", suffix.c_str(), error.c_str());
        return VELNOR_IO_ERROR;
    }
    std::shared_ptr<RemoteServer> server;
    {
        std::lock_guard lock(gRemoteMutex);
        if (auto it = remoteServers().find(suffix); it != remoteServers().end()) {
            ++it->second->refs; // connected meanwhile on another thread
            if (entry)
                *entry = it->second->entry();
            return VELNOR_OK;
        }
        velnor_server_entry &e = serverEntries().emplace_back();
        copyField(e.name, name ? name : "");
        copyField(e.host, host);
        e.port = port;
        copyField(e.suffix, suffix);
        e.version = VELNOR_VERSION_INDI_1_7;
        server = std::make_shared<RemoteServer>(std::move(fd), &e, host, port);
        remoteServers()[suffix] = server;
    }
    Bus::get().addEndpoint(server);
    server->start();
    logf(kLogInfo, "Connected to server %s", suffix.c_str());
    if (entry)
        *entry = server->entry();
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_disconnect_server(velnor_server_entry *entry)
{
    if (!entry)
        return VELNOR_INVALID_ARGUMENT;
    std::shared_ptr<RemoteServer> server;
    {
        std::lock_guard lock(gRemoteMutex);
        for (auto &[suffix, candidate] : remoteServers()) {
            if (candidate->entry() == entry) {
                if (--candidate->refs > 0)
                    return VELNOR_OK;
                server = candidate;
                break;
            }
        }
    }
    if (!server)
        return VELNOR_OK; // gone already (the server closed the connection)
    server->close();
    logf(kLogInfo, "Disconnected from server %s", entry->suffix);
    return VELNOR_OK;
}

} // extern "C"

} // namespace velnor

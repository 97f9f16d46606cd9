// Connections to other servers: velnor_connect_server and velnor_disconnect_server.
//
// A connection is an endpoint of the bus whose devices are named "<device> @ <suffix>" and are
// remote. Its reader thread turns what the server sends into events (fetching BLOBs that come
// by URL first, so that every client gets bytes); changes go out through its Outbox under the
// plain device name. One link per suffix: connecting the same server again (a service found
// under two types) shares it, and it closes with the last disconnect.
//
// A link outlives its connections: when the server goes away, its devices are deleted, the link
// is "reconnecting" (velnor_get_server_state) and a thread of its own connects again after
// kFirstReconnectPause, then twice as long each time up to kLongestReconnectPause, until the
// server is back (its devices then come again) or the last disconnect. A connection that lasted
// kSteadyConnectionSeconds starts the pauses afresh. Each change of state is logged once and told
// to velnor_server_state_handler.
#include "core/Log.h"
#include "core/PeerDevices.h"
#include "core/Record.h"
#include "core/Trace.h"
#include "net/Http.h"
#include "net/Outbox.h"

#include <condition_variable>
#include <deque>
#include <future>

namespace velnor {

namespace {

constexpr std::chrono::seconds kFirstReconnectPause{1};
constexpr std::chrono::seconds kLongestReconnectPause{30};
constexpr std::chrono::seconds kSteadyConnectionSeconds{10};

class RemoteServer;

// What stays of a server between its connections; guarded by gRemoteMutex.
struct Link
{
    velnor_server_entry *entry = nullptr;
    std::string suffix;
    std::string host;
    int port = 0;
    int refs = 1;
    bool closed = false;                   // the last disconnect: no new connection
    std::shared_ptr<RemoteServer> current; // the connection, or null while reconnecting
    std::chrono::seconds pause = kFirstReconnectPause;
    std::condition_variable wake; // with gRemoteMutex: told when closed
    // The clients that asked each connection for BLOBs of device/name: asked again of the next.
    std::mutex blobMutex;
    std::map<std::pair<std::string, std::string>, std::set<velnor_client *>> blobAskers;
};

std::mutex gRemoteMutex;

// Each entry's state (velnor_get_server_state), under gRemoteMutex.
std::map<const velnor_server_entry *, int> &serverStates()
{
    static auto *states = new std::map<const velnor_server_entry *, int>;
    return *states;
}

// Stores an entry's state; with no lock held, tells the handler when told to.
void setState(velnor_server_entry *entry, int state, bool tell)
{
    {
        std::lock_guard lock(gRemoteMutex);
        serverStates()[entry] = state;
    }
    if (tell)
        if (auto handler = __atomic_load_n(&velnor_server_state_handler, __ATOMIC_ACQUIRE))
            handler(entry, state);
}

std::string suffixFor(const char *name, const std::string &host, int port)
{
    if (name && *name)
        return name;
    return port == VELNOR_DEFAULT_TCP_PORT ? host : host + ":" + std::to_string(port);
}

class RemoteServer final : public Endpoint
{
public:
    RemoteServer(Fd fd, std::shared_ptr<Link> link)
        : fd_(std::move(fd))
        , link_(std::move(link))
        , entry_(link_->entry)
        , suffix_(link_->suffix)
        , devices_(true, "Server " + suffix_)
        , outbox_(fd_.get(), "server " + suffix_, nullptr, OutboxLimits::fromEnvironment())
        , fetcher_(link_->host, link_->port)
        , started_(std::chrono::steady_clock::now())
    {
        __atomic_store_n(&entry_->version, VELNOR_VERSION_INDI_1_7, __ATOMIC_RELEASE); // until it says otherwise
    }

    void start()
    {
        outbox_.start();
        std::string hello;
        const char *client = velnor_client_name ? velnor_client_name : "";
        writeGetProperties(hello, "", "", true, client);
        {
            std::lock_guard lock(link_->blobMutex);
            for (const auto &[key, askers] : link_->blobAskers)
                if (!askers.empty())
                    writeEnableBlob(hello, plain(key.first), key.second, "Also");
        }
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

    bool isLocal() const override { return false; }
    std::string describe() const override { return "server " + suffix_; }

    bool answersTo(const std::string &device) const override
    {
        std::string tail = " @ " + suffix_;
        return device.size() > tail.size() && device.compare(device.size() - tail.size(), tail.size(), tail) == 0;
    }

    void enumerate(const SinkPtr &sink, velnor_client *, const std::string &device, const std::string &name) override
    {
        devices_.publishDefinitions(device, name, this, sink.get());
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
        std::string why;
        switch (outbox_.pushChange(change.device, change.name, std::move(out), why)) {
        case Outbox::ChangeQueued::Closed: return VELNOR_IO_ERROR;
        case Outbox::ChangeQueued::Refused: refuse(change, why); return VELNOR_FAILED;
        default: refusing_ = false; return VELNOR_OK;
        }
    }

    void enableBlob(velnor_client *client, const std::string &device, const std::string &name,
                    velnor_blob_mode mode) override
    {
        std::string text;
        {
            std::lock_guard lock(link_->blobMutex);
            auto &askers = link_->blobAskers[{device, name}];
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
            std::lock_guard lock(link_->blobMutex);
            for (auto &[key, askers] : link_->blobAskers)
                if (askers.count(client))
                    keys.push_back(key);
        }
        for (const auto &[device, name] : keys)
            enableBlob(client, device, name, VELNOR_BLOB_NEVER);
    }

private:
    // A change the outbox refused: the property goes ALERT with the reason, for every client;
    // the log says it once until a change is taken again.
    void refuse(const Change &change, const std::string &why)
    {
        const std::string reason = "Refused the change of " + change.name + ": server " + suffix_ +
                                   " does not take changes as fast as they come (" + why + ")";
        if (!refusing_.exchange(true))
            logf(kLogError, "%s", reason.c_str());
        if (EventPtr event = devices_.refused(change.device, change.name, reason))
            devices_.publish(event, this);
    }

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
        std::string why = !ok ? "sent what is not INDI XML: " + reader.error() : "closed the connection";
        if (!ok)
            logf(kLogError, "Server %s %s", suffix_.c_str(), why.c_str());
        shutdownSocket(fd_.get());
        devices_.publishRemoveAll(this);
        const bool again = finish();
        readerEnd_.set_value();
        // On a thread of its own, so that this connection is freed meanwhile.
        if (again)
            std::thread([link = link_, why,
                         steady = std::chrono::steady_clock::now() - started_ >= kSteadyConnectionSeconds] {
                reconnect(link, why, steady);
            }).detach();
    }

    static void reconnect(std::shared_ptr<Link> link, const std::string &why, bool steady);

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
            devices_.publish(event, this);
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

    // Once the reader has ended: leaves the bus and the link; true when the link is to connect again.
    bool finish();

    Fd fd_;
    const std::shared_ptr<Link> link_;
    velnor_server_entry *const entry_;
    const std::string suffix_;
    PeerDevices devices_;
    Outbox outbox_;
    HttpFetcher fetcher_;
    XmlReader *reader_ = nullptr;
    std::atomic<int> version_{VELNOR_VERSION_INDI_1_7};
    const std::chrono::steady_clock::time_point started_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> refusing_{false}; // changes are refused (logged once until one is taken)
    std::promise<void> readerEnd_;      // kept once the reader has ended and the devices are gone
    std::future<void> readerEnded_ = readerEnd_.get_future();
};

std::map<std::string, std::shared_ptr<Link>> &remoteServers()
{
    static auto *links = new std::map<std::string, std::shared_ptr<Link>>;
    return *links;
}
// Entries are never freed: the application keeps them after a disconnect.
std::deque<velnor_server_entry> &serverEntries()
{
    static auto *entries = new std::deque<velnor_server_entry>;
    return *entries;
}

bool RemoteServer::finish()
{
    Bus::get().removeEndpoint(this);
    std::lock_guard lock(gRemoteMutex);
    if (link_->current.get() == this)
        link_->current.reset();
    return !closing_ && !link_->closed;
}

// Once a connection has ended by itself: connects again, with longer pauses between
// attempts, until it succeeds or the link is closed.
void RemoteServer::reconnect(std::shared_ptr<Link> link, const std::string &why, bool steady)
{
    {
        std::lock_guard lock(gRemoteMutex);
        if (steady)
            link->pause = kFirstReconnectPause;
    }
    // An error, so that the user hears of it: the server's devices are gone until it is back.
    logf(kLogError, "Server %s %s: connecting again until it is back", link->suffix.c_str(), why.c_str());
    setState(link->entry, VELNOR_SERVER_RECONNECTING, true);
    for (;;) {
        {
            std::unique_lock lock(gRemoteMutex);
            const std::chrono::seconds pause = link->pause;
            link->pause = std::min(pause * 2, kLongestReconnectPause);
            if (link->wake.wait_for(lock, pause, [&] { return link->closed; }))
                return;
        }
        std::string error;
        Fd fd = connectTcp(link->host, link->port, std::chrono::seconds(5), error);
        if (!fd)
            continue; // the state says it; each attempt is not worth a line
        std::shared_ptr<RemoteServer> server;
        {
            std::lock_guard lock(gRemoteMutex);
            if (link->closed)
                return;
            server = std::make_shared<RemoteServer>(std::move(fd), link);
            link->current = server;
        }
        // Connected before its devices come; a disconnect that takes it meanwhile closes it once
        // it has started.
        setState(link->entry, VELNOR_SERVER_CONNECTED, true);
        logf(kLogInfo, "Connected to server %s again", link->suffix.c_str());
        Bus::get().addEndpoint(server);
        server->start();
        return;
    }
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
                *entry = it->second->entry;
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
    velnor_server_entry *made = nullptr;
    {
        std::lock_guard lock(gRemoteMutex);
        if (auto it = remoteServers().find(suffix); it != remoteServers().end()) {
            ++it->second->refs; // connected meanwhile on another thread
            if (entry)
                *entry = it->second->entry;
            return VELNOR_OK;
        }
        velnor_server_entry &e = serverEntries().emplace_back();
        copyField(e.name, name ? name : "");
        copyField(e.host, host);
        e.port = port;
        copyField(e.suffix, suffix);
        e.version = VELNOR_VERSION_INDI_1_7;
        made = &e;
        serverStates()[made] = VELNOR_SERVER_CONNECTED;
        auto link = std::make_shared<Link>();
        link->entry = made;
        link->suffix = suffix;
        link->host = host;
        link->port = port;
        server = std::make_shared<RemoteServer>(std::move(fd), link);
        link->current = server;
        remoteServers()[suffix] = link;
    }
    Bus::get().addEndpoint(server);
    server->start();
    logf(kLogInfo, "Connected to server %s", suffix.c_str());
    if (entry)
        *entry = made;
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_disconnect_server(velnor_server_entry *entry)
{
    if (!entry)
        return VELNOR_INVALID_ARGUMENT;
    std::shared_ptr<Link> link;
    std::shared_ptr<RemoteServer> server;
    {
        std::lock_guard lock(gRemoteMutex);
        for (auto it = remoteServers().begin(); it != remoteServers().end(); ++it) {
            if (it->second->entry == entry) {
                if (--it->second->refs > 0)
                    return VELNOR_OK;
                link = it->second;
                remoteServers().erase(it);
                break;
            }
        }
        if (!link)
            return VELNOR_OK; // disconnected already
        link->closed = true;
        server = std::move(link->current);
        serverStates()[entry] = VELNOR_SERVER_DISCONNECTED;
    }
    link->wake.notify_all();
    if (server)
        server->close();
    logf(kLogInfo, "Disconnected from server %s", entry->suffix);
    return VELNOR_OK;
}

VELNOR_EXPORT int velnor_get_server_state(const velnor_server_entry *entry)
{
    std::lock_guard lock(velnor::gRemoteMutex);
    auto it = velnor::serverStates().find(entry);
    return it == velnor::serverStates().end() ? VELNOR_SERVER_DISCONNECTED : it->second;
}

} // extern "C"

} // namespace velnor

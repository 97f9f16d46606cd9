#include "net/ServerClient.h"

#include "core/Log.h"
#include "core/Record.h"
#include "core/Trace.h"
#include "net/Http.h"
#include "protocol/RawFits.h"

#include <deque>

namespace velnor {

namespace {

// Frames smaller than this travel inline even to 2.0 peers: a second request costs more.
constexpr size_t kUrlBlobMinBytes = 64 << 10;

// The FITS files made of our latest RAW frames, shared by the INDI clients that get the same
// frame (each made once, and encoded in base64 once).
struct FitsCache
{
    static constexpr size_t kKept = 2;
    std::mutex mutex;
    std::deque<std::pair<std::weak_ptr<const Blob>, BlobPtr>> made; // RAW frame, its FITS file
};

BlobPtr fitsOfRaw(const BlobPtr &raw)
{
    static auto *cache = new FitsCache;
    {
        std::lock_guard lock(cache->mutex);
        for (const auto &[from, fits] : cache->made)
            if (from.lock() == raw)
                return fits;
    }
    FitsFile file = busRawToFits(raw->data.get(), raw->size);
    if (!file.error.empty()) {
        logf(kLogError, "A RAW frame cannot go to INDI clients as FITS: %s", file.error.c_str());
        return nullptr;
    }
    auto fits = std::make_shared<Blob>(std::move(file.bytes), file.size);
    std::lock_guard lock(cache->mutex);
    cache->made.emplace_back(raw, fits);
    if (cache->made.size() > FitsCache::kKept)
        cache->made.pop_front();
    return fits;
}

// The event with our bus RAW frames as FITS files, for an INDI client; null when it has none.
EventPtr withFitsFrames(const Event &event)
{
    const auto isRaw = [](const ItemSnap &item) {
        return item.blob && !item.blob->isFile() && item.blob->data && item.format.ends_with("raw") &&
               isBusRaw(item.blob->data.get(), item.blob->size);
    };
    if (!event.isBlobUpdate() || std::none_of(event.prop->items.begin(), event.prop->items.end(), isRaw))
        return nullptr;
    auto prop = std::make_shared<PropSnap>(*event.prop);
    for (ItemSnap &item : prop->items) {
        if (!isRaw(item))
            continue;
        if (BlobPtr fits = fitsOfRaw(item.blob)) {
            item.blob = std::move(fits);
            item.blobSize = long(item.blob->size);
            item.format = ".fits";
        }
    }
    auto copy = std::make_shared<Event>(event);
    copy->prop = std::move(prop);
    return copy;
}

// The views of the clients whose connection comes from this machine (velnor_client_is_local).
struct LocalViews
{
    std::mutex mutex;
    std::set<const velnor_client *> views;
};

LocalViews &localViews()
{
    static auto *views = new LocalViews;
    return *views;
}

} // namespace

ServerClient::ServerClient(Fd fd, int serverPort, std::string serviceName, OutboxLimits limits)
    : fd_(std::move(fd))
    , peer_("client " + peerName(fd_.get()))
    , serverPort_(serverPort)
    , serviceName_(std::move(serviceName))
    , urlHost_(localHostForUrl(fd_.get()))
    , holder_(BlobStore::newHolder())
    , outbox_(
              fd_.get(), peer_, [this](const Event &event, OutBuffer &out) { serialize(event, out); }, limits)
{
    outbox_.tellWhy();
    outbox_.holdProducers();
    outbox_.setHeldBytes([holder = holder_] { return BlobStore::get().heldBytes(holder); });
    copyField(view_.name, peer_);
    view_.is_remote = true;
    view_.version = VELNOR_VERSION_INDI_1_7;
    // Decided by the socket's peer address, never by the name, which a 2.0 client partly chooses.
    if (peerIsLoopback(fd_.get())) {
        std::lock_guard lock(localViews().mutex);
        localViews().views.insert(&view_);
    }
}

ServerClient::~ServerClient()
{
    {
        std::lock_guard lock(localViews().mutex);
        localViews().views.erase(&view_);
    }
    outbox_.stop();
    BlobStore::get().release(holder_);
}

void ServerClient::close()
{
    shutdownSocket(fd_.get());
}

void ServerClient::run(const std::string &initial)
{
    setNoDelay(fd_.get());
    outbox_.start();
    Bus::get().addSink(shared_from_this());
    XmlReader reader([this](XmlMessage &message) { handle(message); });
    reader_ = &reader;
    bool ok = reader.feed(initial.data(), initial.size()) &&
              readStream(fd_.get(), 1 << 16, [&](const char *data, size_t size) { return reader.feed(data, size); });
    reader_ = nullptr;
    if (!ok) {
        logf(kLogError, "Closed %s: %s", peer_.c_str(), reader.error().c_str());
        // The client is told why before the close, if it takes it within a few seconds.
        outbox_.close(reader.error(), false);
        outbox_.join();
    }
    Bus::get().removeSink(this);
    close();
    outbox_.stop();
    BlobStore::get().release(holder_);
    // Its last change has returned (changes run on this thread): the devices may let it go.
    tellClientGone(&view_);
}

void ServerClient::handle(XmlMessage &message)
{
    firstMessage_ = !spoke_.exchange(true);
    traceMessage(peer_, "->", message);
    if (!message.error.empty()) {
        logf(kLogError, "%s sent a damaged %s: %s", peer_.c_str(), message.tag.c_str(), message.error.c_str());
        return;
    }
    MessageKind kind = classify(message.tag);
    switch (kind.type) {
    case MessageType::GetProperties: handleGetProperties(message); break;
    case MessageType::Change: handleChange(message, kind.propertyType); break;
    case MessageType::EnableBlob: handleEnableBlob(message); break;
    case MessageType::PingRequest: outbox_.pushPingReply(message); break;
    default: logf(kLogDebug, "%s: ignored <%s>", peer_.c_str(), message.tag.c_str()); break;
    }
}

void ServerClient::handleGetProperties(const XmlMessage &message)
{
    std::string device(message.attrOr("device"));
    std::string name(message.attrOr("name"));
    bool hello = false, legacy = true;
    {
        std::lock_guard lock(mutex_);
        // Only the first message announces: a server that relays its clients' getProperties to
        // us (indiserver chained to ours) has sent its own first, and is an INDI 1.7 peer.
        if (!v2_ && firstMessage_ && message.attrOr("velnor") == "2.0") {
            v2_ = hello = true;
            view_.version = VELNOR_VERSION_2_0;
            if (const std::string *client = message.attr("client"))
                copyField(view_.name, *client + " (" + peer_ + ")");
        }
        if (device.empty())
            everything_ = true;
        else
            interest_.emplace(device, name);
        legacy = !v2_;
    }
    if (hello) {
        reader_->setTrimTexts(false); // our own peers send texts as they are
        std::string text;
        writeHello(text, serviceName_);
        outbox_.pushText(std::move(text));
    }
    logf(kLogDebug, "%s asks for %s%s%s", view_.name, device.empty() ? "everything" : device.c_str(),
         name.empty() ? "" : ".", name.c_str());
    auto self = shared_from_this();
    if (device.empty()) {
        for (const auto &endpoint : Bus::get().endpoints())
            if (endpoint->isLocal())
                endpoint->enumerate(self, &view_, device, name);
    } else if (EndpointPtr endpoint = Bus::get().ownerOf(device); endpoint && endpoint->isLocal()) {
        // An INDI client names a property as it knows it, which may not be our name. Of a device
        // it has not seen yet, the device's info is defined first: it says how the device is
        // named (its filter keeps the info from it unless it asked for that too).
        if (legacy && !name.empty()) {
            std::optional<std::string> ours = indiNames_.ourNameIfKnown(device, name);
            if (!ours) {
                for (std::string_view info : {indi::ourInfoProperty, indi::indiInfoProperty})
                    endpoint->enumerate(self, &view_, device, std::string(info));
                ours = indiNames_.ourNameIfKnown(device, name);
            }
            name = ours.value_or(name);
        }
        endpoint->enumerate(self, &view_, device, name);
    }
}

void ServerClient::handleChange(XmlMessage &message, velnor_property_type type)
{
    Change change;
    std::string why;
    if (!changeFromXml(message, type, change, why)) {
        logf(kLogDebug, "%s: %s", peer_.c_str(), why.c_str());
        return;
    }
    bool legacy;
    {
        std::lock_guard lock(mutex_);
        legacy = !v2_;
    }
    if (legacy)
        indiNames_.toOurs(change);
    if (routeChange(change, &view_, true) == VELNOR_ACCESS_DENIED) {
        std::string text;
        writeMessage(text, change.device, "Access denied: changing " + change.name + " needs the access token",
                     nowSeconds());
        outbox_.pushText(std::move(text));
    }
}

void ServerClient::handleEnableBlob(const XmlMessage &message)
{
    std::string device(message.attrOr("device"));
    std::string name(message.attrOr("name"));
    std::string_view text = message.text;
    BlobMode mode = BlobMode::Never;
    if (text == "Also")
        mode = BlobMode::Also;
    else if (text == "Only")
        mode = BlobMode::Only;
    else if (text != "Never") {
        logf(kLogDebug, "%s: enableBLOB with \"%s\" ignored", peer_.c_str(), message.text.c_str());
        return;
    }
    std::lock_guard lock(mutex_);
    if (name.empty())
        std::erase_if(blobModes_, [&](const auto &entry) { return entry.first.first == device; });
    blobModes_[{device, name}] = mode;
}

ServerClient::BlobMode ServerClient::blobMode(const std::string &device, const std::string &name) const
{
    if (auto it = blobModes_.find({device, name}); it != blobModes_.end())
        return it->second;
    if (auto it = blobModes_.find({device, std::string()}); it != blobModes_.end())
        return it->second;
    return BlobMode::Never;
}

bool ServerClient::wanted(const Event &event) const
{
    const std::string &device = event.deviceKey();
    const std::string &name = event.propertyKey();
    bool asked = everything_;
    if (!asked && !device.empty())
        asked = interest_.count({device, std::string()}) || interest_.count({device, name});
    if (!asked)
        return false;
    if (event.kind != EventKind::Message && event.kind != EventKind::Delete) {
        BlobMode mode = blobMode(device, name);
        if (event.isBlobUpdate() ? mode == BlobMode::Never : mode == BlobMode::Only)
            return false;
    }
    return true;
}

void ServerClient::deliver(const EventPtr &event)
{
    std::vector<EventPtr> shown; // what an INDI 1.7 client gets of it
    bool legacy;
    {
        std::lock_guard lock(mutex_);
        legacy = !v2_;
        if (!legacy) {
            if (!wanted(*event))
                return;
        } else {
            // Every event teaches the names, the ones the client did not ask for too.
            indiNames_.translate(event, shown);
            std::erase_if(shown, [this](const EventPtr &e) { return !wanted(*e); });
        }
    }
    if (!legacy) {
        outbox_.pushEvent(event);
        return;
    }
    for (const EventPtr &e : shown)
        outbox_.pushEvent(e);
}

void ServerClient::serialize(const Event &event, OutBuffer &out)
{
    WireOptions options;
    {
        std::lock_guard lock(mutex_);
        options.v2 = v2_;
    }
    if (options.v2) {
        options.blobUrl = [this](const PropSnap &snap, const ItemSnap &item) -> std::string {
            if (!item.blob || item.blob->size < kUrlBlobMinBytes)
                return {};
            // An exposure is kept for this client until it has fetched it; stream frames are
            // shared and may go before.
            return "http://" + urlHost_ + ":" + std::to_string(serverPort_) +
                   BlobStore::get().offer(item.blob, snap.device, snap.name, item.format, snap.stream ? 0 : holder_);
        };
    }
    if (options.v2) {
        writeEvent(out, event, options);
    } else if (EventPtr fits = withFitsFrames(event)) {
        legacy_.write(out, *fits, options);
    } else {
        legacy_.write(out, event, options);
    }
}

} // namespace velnor

VELNOR_EXPORT bool velnor_client_is_local(const velnor_client *client)
{
    if (!client)
        return false;
    if (!client->is_remote)
        return true;
    velnor::LocalViews &local = velnor::localViews();
    std::lock_guard lock(local.mutex);
    return local.views.count(client) > 0;
}

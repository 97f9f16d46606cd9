/*
 * Keeps the property definitions announced by a peer and turns its messages into events for the
 * bus. take() decodes a message, applies it to the stored devices and returns the event, or null
 * when there is nothing to publish; the caller passes it on through publish(). mutex_ guards the
 * stored devices and is not held while publishing. order_ is held across publishing, and is taken
 * before mutex_ when a list of events is built and published in one step.
 */
#include "core/PeerDevices.h"

#include "core/Log.h"

namespace velnor {

namespace {

// Tells a missing attribute (nullopt) from an empty one (an empty string).
std::optional<std::string> messageOf(const XmlMessage &message)
{
    if (const std::string *text = message.attr("message"))
        return *text;
    return std::nullopt;
}

std::shared_ptr<Event> newEvent(EventKind kind, std::optional<std::string> message, double timestamp)
{
    auto event = std::make_shared<Event>();
    event->kind = kind;
    event->message = std::move(message);
    event->timestamp = timestamp;
    return event;
}

} // namespace

// Returns null for a message that lacks what it needs, cannot be decoded or changes nothing known
// here. Decoding errors land in `why` and are logged at debug level.
EventPtr PeerDevices::take(XmlMessage &message, MessageKind kind, const std::string &device, int version,
                           const std::function<bool(PropSnap &)> &takeUpdate)
{
    const double now = nowSeconds();
    std::string why;
    EventPtr event;
    switch (kind.type) {
    case MessageType::Definition:
        if (device.empty())
            break;
        if (auto snap = definitionFromXml(message, kind.propertyType, device, version, why))
            event = define(std::move(snap), messageOf(message), now);
        break;
    case MessageType::Update:
        if (device.empty())
            break;
        if (auto snap = updateFromXml(message, kind.propertyType, device, version, why))
            if (!takeUpdate || takeUpdate(*snap))
                event = update(std::move(snap), messageOf(message), now);
        break;
    case MessageType::Delete:
        event = remove(device, std::string(message.attrOr("name")), messageOf(message), now);
        break;
    case MessageType::Message:
        if (auto text = messageOf(message))
            event = this->message(device, std::move(*text), now, version);
        break;
    default: break;
    }
    if (!why.empty())
        logf(kLogDebug, "%s: %s", peer_.c_str(), why.c_str());
    return event;
}

// The caller holds mutex_. A view is made on first use and again when the peer's version differs
// from the one it was made for.
DeviceViewPtr PeerDevices::viewFor(Device &device, const std::string &name, int version)
{
    if (!device.view || device.view->record.version != version)
        device.view = makeDeviceView(name, remote_, version);
    return device.view;
}

EventPtr PeerDevices::define(std::shared_ptr<PropSnap> snap, std::optional<std::string> message, double timestamp)
{
    auto event = newEvent(EventKind::Define, std::move(message), timestamp);
    std::lock_guard lock(mutex_);
    Device &device = devices_[snap->device];
    event->device = viewFor(device, snap->device, snap->version);
    // The list keeps this reduced form, while the event carries the full snapshot; later updates
    // are merged into the stored one.
    auto stored = definitionOnly(*snap);
    bool replaced = false;
    for (auto &existing : device.properties) {
        if (existing->name == snap->name) {
            // Replaced in place: a name occurs once per device, and a redefined property keeps its
            // position in the list.
            existing = stored;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        device.properties.push_back(stored);
    event->prop = std::move(snap);
    return event;
}

// Merges the update into the stored definition, so that definitions() later reports current
// values. Returns null when the device or property is not defined or mergeUpdate rejects the
// update.
EventPtr PeerDevices::update(std::shared_ptr<PropSnap> update, std::optional<std::string> message, double timestamp)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(update->device);
    if (it == devices_.end())
        return nullptr;
    for (auto &definition : it->second.properties) {
        if (definition->name != update->name)
            continue;
        if (!mergeUpdate(*definition, *update))
            return nullptr;
        auto event = newEvent(EventKind::Update, std::move(message), timestamp);
        event->device = it->second.view;
        event->prop = std::move(update);
        return event;
    }
    return nullptr;
}

// Turns a refused change into an update with the alert state and the reason as its message. The
// stored definition gets the alert too, so later lists agree with what was published. BLOB
// properties are passed over and give null.
EventPtr PeerDevices::refused(const std::string &device, const std::string &name, std::string reason)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end())
        return nullptr;
    for (auto &definition : it->second.properties) {
        if (definition->name != name || definition->type == VELNOR_TYPE_BLOB)
            continue;
        definition->state = VELNOR_STATE_ALERT;
        auto update = definitionOnly(*definition);
        update->hasState = true;
        auto event = newEvent(EventKind::Update, std::move(reason), nowSeconds());
        event->device = it->second.view;
        event->prop = std::move(update);
        return event;
    }
    return nullptr;
}

// An empty name deletes the whole device. Deleting the last property drops the device as well:
// with A and B defined, deleting A keeps the entry, then deleting B erases it, and that event
// still names B.
EventPtr PeerDevices::remove(const std::string &device, const std::string &name, std::optional<std::string> message,
                             double timestamp)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end())
        return nullptr;
    // Filled in before anything is erased, because the view comes from the entry that may go away
    // below.
    auto event = newEvent(EventKind::Delete, std::move(message), timestamp);
    event->device = it->second.view;
    event->deviceName = device;
    event->propertyName = name;
    auto &properties = it->second.properties;
    if (!name.empty()) {
        size_t before = properties.size();
        std::erase_if(properties, [&](const auto &p) { return p->name == name; });
        // Nothing was erased, so the property was unknown and the event is discarded.
        if (properties.size() == before)
            return nullptr;
    }
    if (name.empty() || properties.empty())
        devices_.erase(it);
    return event;
}

EventPtr PeerDevices::message(const std::string &device, std::string text, double timestamp, int version)
{
    auto event = newEvent(EventKind::Message, std::move(text), timestamp);
    event->deviceName = device;
    if (!device.empty()) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device);
        // A device not defined here gets a view for this event alone; it is not added to devices_.
        // Messages with an empty device name carry no view.
        event->device = it != devices_.end() ? it->second.view : makeDeviceView(device, remote_, version);
    }
    return event;
}

// An empty device or name matches everything, so two empty strings list all properties.
std::vector<EventPtr> PeerDevices::definitions(const std::string &device, const std::string &name) const
{
    std::vector<EventPtr> events;
    std::lock_guard lock(mutex_);
    for (const auto &[deviceName, entry] : devices_) {
        if (!device.empty() && deviceName != device)
            continue;
        for (const auto &property : entry.properties) {
            if (!name.empty() && property->name != name)
                continue;
            auto event = std::make_shared<Event>();
            event->kind = EventKind::Define;
            event->device = entry.view;
            // A copy, because updates keep changing the stored definition once the lock is
            // released.
            event->prop = std::make_shared<const PropSnap>(*property);
            event->timestamp = nowSeconds();
            events.push_back(std::move(event));
        }
    }
    return events;
}

std::vector<EventPtr> PeerDevices::removeAll()
{
    std::vector<EventPtr> events;
    std::lock_guard lock(mutex_);
    for (auto &[name, entry] : devices_) {
        auto event = std::make_shared<Event>();
        // One event per device with no property name, which stands for the whole device as in
        // remove().
        event->kind = EventKind::Delete;
        event->device = entry.view;
        event->deviceName = name;
        event->timestamp = nowSeconds();
        events.push_back(std::move(event));
    }
    devices_.clear();
    return events;
}

void PeerDevices::publishInOrder(const std::function<std::vector<EventPtr>()> &take, const Endpoint *endpoint,
                                 const Sink *only)
{
    Bus::FreedNames freed;
    {
        std::lock_guard order(order_);
        // The list is taken under order_ as well. If it were taken earlier, another thread could
        // publish a newer event first, and the older definition from the list would then follow
        // it.
        for (const auto &event : take())
            Bus::get().publish(event, endpoint, only, &freed);
    }
    // Called with order_ released; the names were collected while publishing.
    Bus::offerNames(freed);
}

void PeerDevices::publish(const EventPtr &event, const Endpoint *endpoint)
{
    // Every message of a connection comes this way: under the same order as the lists above, without the list.
    Bus::FreedNames freed;
    {
        std::lock_guard order(order_);
        Bus::get().publish(event, endpoint, nullptr, &freed);
    }
    Bus::offerNames(freed);
}

void PeerDevices::publishDefinitions(const std::string &device, const std::string &name, const Endpoint *endpoint,
                                     const Sink *only)
{
    publishInOrder([&] { return definitions(device, name); }, endpoint, only);
}

void PeerDevices::publishRemoveAll(const Endpoint *endpoint)
{
    publishInOrder([&] { return removeAll(); }, endpoint, nullptr);
}

} // namespace velnor

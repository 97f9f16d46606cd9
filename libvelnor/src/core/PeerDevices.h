// The devices of a peer that speaks the protocol (a connected server, a driver executable), as
// last heard: every definition with its current values. What the peer says of its devices comes
// in through take(); clients that attach later, or ask again, are answered from here; a peer
// that goes away has every device deleted from here.
#pragma once

#include "core/Bus.h"
#include "protocol/IndiXml.h"

#include <functional>
#include <map>
#include <mutex>

namespace velnor {

class PeerDevices
{
public:
    // `peer` names the peer in the log ("Server x", "Driver y").
    PeerDevices(bool remote, std::string peer)
        : remote_(remote)
        , peer_(std::move(peer))
    {}

    // The event to publish for what the peer says of its devices: a definition, an update, a
    // delete or a message. Null for any other message, and when there is nothing to say: a
    // definition or update that names no device, an update or delete of something never defined,
    // or a property the peer described badly (logged at debug level). `device` is the name the
    // message's device has on the bus (empty when it names none), `version` the peer's protocol
    // version. `takeUpdate`, when given, sees each update first and drops it by returning false.
    EventPtr take(XmlMessage &message, MessageKind kind, const std::string &device, int version,
                  const std::function<bool(PropSnap &)> &takeUpdate = {});

    // The event to publish when a change of device/name is refused before it reaches the peer:
    // the property as last heard, in state ALERT, with `reason` as its message (kept, so that
    // clients that ask later see the state too). Null for a property never defined, and for a
    // BLOB (an update of one carries bytes).
    EventPtr refused(const std::string &device, const std::string &name, std::string reason);

    // Definitions of `device` (empty: all) named `name` (empty: all).
    std::vector<EventPtr> definitions(const std::string &device, const std::string &name) const;
    // One whole-device delete per device; the cache is left empty.
    std::vector<EventPtr> removeAll();

    // Publishing, from `endpoint`, in one order with the answers to clients. The peer's reader
    // takes a message into the cache and then publishes it, while a client that attaches is
    // answered from the cache on another thread; without one order, an update published between
    // the copy of a definition and its delivery reached the client first, and the client then
    // kept the stale definition. An update now reaches a client after the definition it was
    // listed, or is in that definition. Names freed by a delete are offered after the order is
    // released (an offer enumerates other endpoints, which take their own order).
    void publish(const EventPtr &event, const Endpoint *endpoint);
    // The definitions of device/name (empty: all), to `only` when set (null: every client).
    void publishDefinitions(const std::string &device, const std::string &name, const Endpoint *endpoint,
                            const Sink *only);
    // Every device deleted, for every client; the cache is left empty.
    void publishRemoveAll(const Endpoint *endpoint);

private:
    struct Device
    {
        DeviceViewPtr view;
        std::vector<std::shared_ptr<PropSnap>> properties; // in the order defined
    };
    DeviceViewPtr viewFor(Device &device, const std::string &name, int version);
    // Each returns the event to publish, or null when there is nothing to say.
    EventPtr define(std::shared_ptr<PropSnap> snap, std::optional<std::string> message, double timestamp);
    EventPtr update(std::shared_ptr<PropSnap> update, std::optional<std::string> message, double timestamp);
    EventPtr remove(const std::string &device, const std::string &name, std::optional<std::string> message,
                    double timestamp);
    EventPtr message(const std::string &device, std::string text, double timestamp, int version);

    // Takes the events under order_ and publishes them there; offers the names freed after.
    void publishInOrder(const std::function<std::vector<EventPtr>()> &take, const Endpoint *endpoint, const Sink *only);

    const bool remote_;
    const std::string peer_;
    std::mutex order_; // taken before mutex_, never inside it
    mutable std::mutex mutex_;
    std::map<std::string, Device, std::less<>> devices_;
};

} // namespace velnor

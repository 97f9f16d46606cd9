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

    const bool remote_;
    const std::string peer_;
    mutable std::mutex mutex_;
    std::map<std::string, Device, std::less<>> devices_;
};

// Publishes a batch of events from `endpoint`, to `only` when set.
void publishAll(const std::vector<EventPtr> &events, const Endpoint *endpoint, const Sink *only = nullptr);

} // namespace velnor

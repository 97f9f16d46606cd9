// The devices of a peer that speaks the protocol (a connected server, a driver executable), as
// last heard: every definition with its current values. Clients that attach later, or ask
// again, are answered from here; a peer that goes away has every device deleted from here.
#pragma once

#include "core/Bus.h"

#include <map>
#include <mutex>

namespace velnor {

class PeerDevices {
public:
    explicit PeerDevices(bool remote) : remote_(remote) {}

    // Each returns the event to publish, or null when there is nothing to say (an update or a
    // delete of something never defined).
    EventPtr define(std::shared_ptr<PropSnap> snap, std::optional<std::string> message, double timestamp);
    EventPtr update(std::shared_ptr<PropSnap> update, std::optional<std::string> message, double timestamp);
    EventPtr remove(const std::string &device, const std::string &name, std::optional<std::string> message,
                    double timestamp);
    EventPtr message(const std::string &device, std::string text, double timestamp, int version);

    // Definitions of `device` (empty: all) named `name` (empty: all).
    std::vector<EventPtr> definitions(const std::string &device, const std::string &name) const;
    // One whole-device delete per device; the cache is left empty.
    std::vector<EventPtr> removeAll();
    bool has(const std::string &device) const;

private:
    struct Device {
        DeviceViewPtr view;
        std::vector<std::shared_ptr<PropSnap>> properties; // in the order defined
    };
    DeviceViewPtr viewFor(Device &device, const std::string &name, int version);

    const bool remote_;
    mutable std::mutex mutex_;
    std::map<std::string, Device, std::less<>> devices_;
};

// Publishes a batch of events from `endpoint`, to `only` when set.
void publishAll(const std::vector<EventPtr> &events, const Endpoint *endpoint, const Sink *only = nullptr);

} // namespace velnor

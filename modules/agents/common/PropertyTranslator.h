#pragma once

// How a device's properties appear under this bus's names, for a device that names them
// otherwise: which of its properties are offered and under which name, its records as ours, and a
// write to one of ours as the device's. A `Mirror` given one re-publishes the translated records
// and sends writes back translated; without one it passes everything through as it is.
//
// Each property of ours stands for one property of the device; one property of the device may
// stand for several of ours (a vector of sensor controls for gain, offset and gamma). Threads:
// the strand's.

#include "modules/agents/common/BusView.h"

#include <string>
#include <vector>

namespace velnor::agents {

class PropertyTranslator
{
public:
    // A write in the device's words, or why it cannot be made.
    struct DeviceWrite
    {
        BusView::Request request; // the device's property and items
        std::string refusal;      // "" to send `request`
        // Writes sent first, in this order, on the same queue (a driver that takes a value only once a switch
        // of another property is on).
        std::vector<BusView::Request> before = {};
        // Nothing to send: the translator keeps the write itself (a choice the device has no property
        // for), and our record, read again, shows it at once.
        bool kept = false;
    };

    virtual ~PropertyTranslator() = default;

    // Our name for the device's property `deviceProperty`; "" when it is not offered.
    virtual std::string ourName(const std::string &deviceProperty) const = 0;
    // The device's record as ours: our name, items, labels, values and states. Called only for
    // properties ourName() offers.
    virtual PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const = 0;
    // A write to our property (`ours`: our name and the items of our record it sets) as the write
    // of `deviceProperty`, the device's record as it was last defined or updated.
    virtual DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const = 0;

    // Every property of ours the device's property stands for, ourName() first; none when it is
    // not offered.
    virtual std::vector<std::string> ourNames(const std::string &deviceProperty) const
    {
        std::string ours = ourName(deviceProperty);
        return ours.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::move(ours)};
    }
    // The device's record as our property `ours`, one of ourNames().
    virtual PropertySnapshot toOursAs(const PropertySnapshot &deviceProperty, const std::string &ours) const
    {
        (void)ours;
        return toOurs(deviceProperty);
    }
    // The message our update of `ours` carries, for the device's update that came with `message`
    // ("" for none); `lastMessage` is the last one the device sent. By default the device's, as
    // it came.
    virtual std::string messageOf(const PropertySnapshot &ours, const std::string &message,
                                  const std::string &lastMessage) const
    {
        (void)ours;
        (void)lastMessage;
        return message;
    }
};

} // namespace velnor::agents

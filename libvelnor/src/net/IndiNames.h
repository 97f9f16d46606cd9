// Our devices under INDI's standard names, as one INDI 1.7 client of the server sees them.
//
// INDI clients (Debian's indi_getprop and indi_setprop, capture and guiding programs written for
// INDI) know INDI's standard names: "CONNECTION" with "CONNECT", "CCD_EXPOSURE" with
// "CCD_EXPOSURE_VALUE", "FILTER_SLOT" ... For such a client the server shows each device of ours
// that plays a device role (by its "INFO" "DEVICE_INTERFACE" bits, else by the properties it
// defines) with the tables of indi/IndiTables.h read backwards: property and item names, number
// units, and a "DRIVER_INFO" defined beside "INFO". Properties and items no row names keep our
// names (INDI clients take any name). A device of ours without a role but with interface bits (a
// power box, a USB hub) shows only its "CONNECTION" with INDI's items. Left as they are: devices
// with interface 0 (agents), the "Server" device, and INDI devices, which define "DRIVER_INFO"
// themselves.
// Our own 2.0 peers never come here.
//
// A property keeps the names it was defined with until it is defined again or deleted, so the
// client's updates and deletes always match what it holds; the client's changes are translated
// back with the same names. Our devices define "CONNECTION" before "INFO": a device's first
// "CONNECTION" is held until its next event, so that it goes out under the right names.
//
// Threads: translate() runs where events are handed to the client (under the bus lock: nothing
// here blocks or calls out); the connection's reader translates the client's changes and the names
// it asks for. One mutex guards the state.
#pragma once

#include "core/Bus.h"
#include "indi/IndiTables.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

class IndiNames
{
public:
    // The device whose properties are never renamed.
    static constexpr std::string_view kServerDevice = "Server";

    // Learns from `event` (what the device defines) and appends what the client gets instead:
    // the event itself when nothing changes, else translated copies (with "DRIVER_INFO" beside
    // "INFO").
    void translate(const EventPtr &event, std::vector<EventPtr> &out);
    // The name the client knows for our `property` of `device` (its own when not renamed).
    std::string wireName(const std::string &device, const std::string &property) const;
    // Our name of the property the client calls `wireProperty` (the same when not renamed).
    std::string ourName(const std::string &device, const std::string &wireProperty) const;
    // The same, or nothing while the device has not said yet whether it is renamed.
    std::optional<std::string> ourNameIfKnown(const std::string &device, const std::string &wireProperty) const;
    // A change the client wrote with the names it knows, in our names and units.
    void toOurs(Change &change) const;

private:
    struct ItemName
    {
        std::string ours, wire;
        indi::Conversion conversion = indi::Conversion::Identity;
    };
    // How one property of ours shows: its name and items on the wire.
    struct Shown
    {
        std::string wire;
        std::vector<ItemName> items; // only the renamed or converted ones
        const ItemName *byOurs(std::string_view item) const;
        const ItemName *byWire(std::string_view item) const;
    };
    enum class Dialect { Unknown, Ours, Indi };
    struct DeviceNames
    {
        Dialect dialect = Dialect::Unknown;
        indi::RoleSet roles = 0;
        std::optional<uint32_t> bits;                         // from "INFO" "DEVICE_INTERFACE"
        std::map<std::string, PropPtr, std::less<>> defined;  // our definitions, for roles by presence
        std::map<std::string, Shown, std::less<>> shown;      // by our name: the renamed properties
        std::map<std::string, std::string, std::less<>> ours; // wire name -> ours
        std::vector<EventPtr> held;                           // the first "CONNECTION", until the device's next event
    };

    // With mutex_ held.
    void translateOne(const EventPtr &event, std::vector<EventPtr> &out);
    void learnDefinition(DeviceNames &names, const PropPtr &prop);
    // How `snap` shows with the device's roles now; false when it keeps our names.
    bool showFor(const DeviceNames &names, const PropSnap &snap, Shown &shown) const;
    static PropPtr renamed(const PropSnap &snap, const Shown &shown);
    static PropPtr driverInfo(const PropSnap &info, bool definition);
    static EventPtr withProp(const Event &event, PropPtr prop);

    mutable std::mutex mutex_;
    std::map<std::string, DeviceNames, std::less<>> devices_;
};

} // namespace velnor

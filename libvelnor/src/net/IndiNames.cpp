/*
 * Turns the server's events into what an INDI client expects, and the client's changes back,
 * keeping one record per device of how its properties were last shown. A definition teaches the
 * record the device's dialect and roles and then picks a table row; the resulting names go into
 * two maps, by our name and by wire name. Updates, deletes and the client's changes look those
 * maps up instead of choosing a row again, so both directions agree. The public methods take the
 * mutex, the private ones rely on it being held. A device's events must come in the order it sent
 * them.
 */
#include "net/IndiNames.h"

namespace velnor {

namespace {

using indi::Conversion;

// A fraction shows two more decimals than the percentage it came from ("%.1f" 12.5 % is
// "%.3f" 0.125).
std::string withMoreDecimals(const std::string &format, int extra)
{
    // Only a format with a '%' and a dot followed by digits and then 'f' or 'F' is changed; "%.6m"
    // comes back as it was. Missing digits count as 0, so "%.f" with 2 extra becomes "%.2f".
    const size_t dot = format.find('.');
    if (format.find('%') == std::string::npos || dot == std::string::npos)
        return format;
    size_t end = dot + 1;
    int decimals = 0;
    while (end < format.size() && format[end] >= '0' && format[end] <= '9')
        decimals = decimals * 10 + (format[end++] - '0');
    if (end >= format.size() || (format[end] != 'f' && format[end] != 'F'))
        return format;
    return format.substr(0, dot + 1) + std::to_string(decimals + extra) + format.substr(end);
}

// A number item of ours in INDI's unit: the value, and with its limits the range and the step.
void convertToIndi(ItemSnap &item, Conversion conversion)
{
    if (conversion == Conversion::Identity)
        return;
    item.value = indi::toIndi(conversion, item.value);
    item.target = indi::toIndi(conversion, item.target);
    if (!item.hasLimits)
        return;
    if (conversion == Conversion::LongitudeEast) {
        // INDI's longitudes run east from 0 to 360.
        if (item.min < 0) {
            // A range of -180 to 180 becomes 0 to 360, while one that starts at 0 or above is
            // kept. The step stays too, because turning a longitude does not change the size of a
            // degree.
            item.min = 0;
            item.max = 360;
        }
        return;
    }
    // The other conversions are scales: the range and the step scale with the value.
    item.min = indi::toIndi(conversion, item.min);
    item.max = indi::toIndi(conversion, item.max);
    item.step = indi::toIndi(conversion, item.step);
    // A step of 0.5 % has just become 0.005, which a format with one decimal would show as zero.
    if (conversion == Conversion::PercentFraction)
        item.format = withMoreDecimals(item.format, 2);
}

// Null when no common row carries the flag; driverInfo then has no item pairs to go through.
const indi::Row *besideRow()
{
    for (const indi::Row &row : indi::commonRows())
        if (row.flags & indi::Beside)
            return &row;
    return nullptr;
}

} // namespace

// Null means the item goes out unchanged, since showFor lists only the items whose name or unit
// differs.
const IndiNames::ItemName *IndiNames::Shown::byOurs(std::string_view item) const
{
    for (const ItemName &name : items)
        if (name.ours == item)
            return &name;
    return nullptr;
}

// The way back, for the client's changes: null means that the client's item name is ours already.
const IndiNames::ItemName *IndiNames::Shown::byWire(std::string_view item) const
{
    for (const ItemName &name : items)
        if (name.wire == item)
            return &name;
    return nullptr;
}

// Must run before showFor for the same definition, which decides by the dialect and roles found
// here. Running it twice with one definition gives the same result, and translate relies on that
// when it replays a held event.
void IndiNames::learnDefinition(DeviceNames &names, const PropPtr &prop)
{
    const PropSnap &snap = *prop;
    // INDI's own info property settles the dialect for as long as the record lives: a later info
    // property of ours does not turn it back.
    if (snap.name == indi::indiInfoProperty) {
        names.dialect = Dialect::Indi;
    } else if (snap.name == indi::ourInfoProperty && names.dialect != Dialect::Indi) {
        names.dialect = Dialect::Ours;
        // Cleared first, so that a new definition without the item does not leave the old bits in
        // force; the roles then rest on the defined properties alone.
        names.bits.reset();
        if (const ItemSnap *bits = snap.find("DEVICE_INTERFACE"))
            names.bits = indi::parseInterface(bits->text);
    }
    if (names.dialect == Dialect::Indi) {
        names.roles = 0;
        return;
    }
    // The roles are worked out again with each definition, so they can change while a device is
    // still defining its properties. What has been shown already keeps its names until it is
    // defined again.
    names.defined[snap.name] = prop;
    names.roles = indi::rolesOfOurs(names.bits, [&names](std::string_view property, std::string_view item) {
        // An empty item name asks only whether the property is defined, not what it holds.
        auto it = names.defined.find(property);
        return it != names.defined.end() && (item.empty() || it->second->find(item));
    });
}

// Looks for a row among the common ones first, then among those of the device's roles, and fills
// `shown` from it. `shown` may have been written to even when the result is false, so callers use
// it only on true.
bool IndiNames::showFor(const DeviceNames &names, const PropSnap &snap, Shown &shown) const
{
    if (names.dialect == Dialect::Indi)
        return false;
    const indi::Row *row = indi::commonRowForOurs(snap.name);
    if (row && (row->flags & indi::Beside))
        return false; // "INFO" stays, "DRIVER_INFO" goes beside it
    // "CONNECTION" takes INDI's items on every device of ours that says it is one (interface
    // bits), a role or none (a power box, a USB hub): INDI clients connect any device with
    // "CONNECT". Other names only with a role; agents (interface 0) keep ours.
    const bool aDevice = names.dialect == Dialect::Ours && names.bits && *names.bits != 0;
    if (names.roles == 0 && !(row && aDevice))
        return false;
    // Skipped when a common row was found. A device with several roles takes the row of the first
    // role, in enum order, that knows the property.
    for (int r = 0; !row && r < indi::roleCount; ++r) {
        const auto role = static_cast<indi::Role>(r);
        if (names.roles & indi::roleBit(role))
            row = indi::rowForOurs(role, snap.name);
    }
    if (!row)
        return false;
    shown.wire = std::string(row->indi);
    for (const ItemSnap &item : snap.items) {
        std::optional<indi::Match> match = indi::itemToIndi(*row, item.name);
        // An item whose name and unit both stay is left out, so that renamed() passes it by.
        if (match && (match->item != item.name || match->conversion != Conversion::Identity))
            shown.items.push_back({item.name, std::move(match->item), match->conversion});
    }
    // A row that changes nothing counts as no translation, and the client then gets the original
    // event without a copy. A changed item is enough, even under the same property name.
    return shown.wire != snap.name || !shown.items.empty();
}

// Works on a copy, because the snapshot is shared with whoever else holds the event. Units are
// converted only in number properties.
PropPtr IndiNames::renamed(const PropSnap &snap, const Shown &shown)
{
    auto copy = std::make_shared<PropSnap>(snap);
    copy->name = shown.wire;
    for (ItemSnap &item : copy->items) {
        if (const ItemName *name = shown.byOurs(item.name)) {
            item.name = name->wire;
            if (copy->type == VELNOR_TYPE_NUMBER)
                convertToIndi(item, name->conversion);
        }
    }
    return copy;
}

// Builds INDI's info property from ours. The copy keeps the device and the other fields of `info`;
// only the name, label and items are replaced.
PropPtr IndiNames::driverInfo(const PropSnap &info, bool definition)
{
    auto driver = std::make_shared<PropSnap>(info);
    driver->name = std::string(indi::indiInfoProperty);
    driver->label = "Driver info";
    driver->items.clear();
    const indi::Row *row = besideRow();
    const ItemSnap *deviceName = info.find("DEVICE_NAME");
    const auto add = [&](std::string_view name, std::string_view label, const ItemSnap *from) {
        // A definition lists each paired item, with no text where ours lacks the source. An update
        // carries just the items that came with it.
        if (!from && !definition)
            return;
        ItemSnap &item = driver->items.emplace_back();
        item.name = std::string(name);
        item.label = std::string(label);
        item.hasLabel = definition;
        if (from)
            item.text = from->text;
    };
    for (const indi::ItemPair &pair : row ? row->items : std::span<const indi::ItemPair>()) {
        const ItemSnap *from = info.find(pair.ours);
        if (pair.indi == "DRIVER_NAME") {
            add(pair.indi, "Name", from);
            // The executable INDI names here is the module of ours; the device name says it.
            add("DRIVER_EXEC", "Exec", deviceName);
        } else {
            add(pair.indi, pair.indi == "DRIVER_VERSION" ? "Version" : "Interface", from);
        }
    }
    // An update of ours that touches none of the paired items gives null, and the caller then
    // sends nothing beside it.
    if (!definition && driver->items.empty())
        return nullptr;
    return driver;
}

EventPtr IndiNames::withProp(const Event &event, PropPtr prop)
{
    auto copy = std::make_shared<Event>(event);
    copy->prop = std::move(prop);
    return copy;
}

// One event may give none, one or several in `out`: a held definition gives none until the next
// event of its device, which then brings it out ahead of itself.
void IndiNames::translate(const EventPtr &event, std::vector<EventPtr> &out)
{
    std::lock_guard lock(mutex_);
    const std::string &device = event->deviceKey();
    if (!device.empty()) {
        // A device's first "CONNECTION" waits for the device's next event: our devices define
        // it before "INFO", which says whether it is to be renamed (INDI's drivers before
        // "DRIVER_INFO").
        auto found = devices_.find(device);
        if (found != devices_.end() && !found->second.held.empty()) {
            std::vector<EventPtr> held = std::move(found->second.held);
            found->second.held.clear();
            // When the whole device goes, its held definition is dropped: the client never saw it,
            // so only the delete is passed on.
            const bool deviceGone = event->kind == EventKind::Delete && event->propertyName.empty();
            // What the next definition says of the device decides the names of the held ones.
            if (event->kind == EventKind::Define && device != kServerDevice)
                learnDefinition(found->second, event->prop);
            if (!deviceGone)
                for (const EventPtr &e : held)
                    translateOne(e, out);
        }
        // Held only while nothing at all is known of the device. Once replayed, the definition is
        // in `defined`, so a second one is not held again.
        if (event->kind == EventKind::Define && event->prop->name == indi::connectionProperty &&
            device != kServerDevice) {
            DeviceNames &names = devices_[device];
            if (names.dialect == Dialect::Unknown && names.defined.empty()) {
                names.held.push_back(event);
                return;
            }
        }
    }
    translateOne(event, out);
}

void IndiNames::translateOne(const EventPtr &event, std::vector<EventPtr> &out)
{
    const std::string &device = event->deviceKey();
    switch (event->kind) {
    case EventKind::Message: out.push_back(event); return;
    case EventKind::Delete: {
        if (event->propertyName.empty()) {
            // The whole record goes, names and dialect included; a device that comes back under
            // this name starts as unknown.
            devices_.erase(device);
            out.push_back(event);
            return;
        }
        auto found = devices_.find(device);
        if (found == devices_.end()) {
            out.push_back(event);
            return;
        }
        DeviceNames &names = found->second;
        names.defined.erase(event->propertyName);
        auto shown = names.shown.find(event->propertyName);
        if (shown == names.shown.end()) {
            out.push_back(event);
        } else {
            // The client knows the property by its wire name, so the delete must carry that one.
            // Both maps lose their entry together.
            auto copy = std::make_shared<Event>(*event);
            copy->propertyName = shown->second.wire;
            names.ours.erase(shown->second.wire);
            names.shown.erase(shown);
            out.push_back(std::move(copy));
        }
        if (event->propertyName == indi::ourInfoProperty && names.dialect == Dialect::Ours && names.roles) {
            auto beside = std::make_shared<Event>(*event);
            beside->propertyName = std::string(indi::indiInfoProperty);
            out.push_back(std::move(beside));
        }
        return;
    }
    case EventKind::Define: {
        const PropSnap &snap = *event->prop;
        if (device == kServerDevice) {
            out.push_back(event);
            return;
        }
        DeviceNames &names = devices_[device];
        learnDefinition(names, event->prop);
        // The roles may have changed since the last definition, so the old names go first. Without
        // this, emplace below would keep the old entry and a stale wire name could still lead back
        // here.
        if (auto old = names.shown.find(snap.name); old != names.shown.end()) {
            names.ours.erase(old->second.wire);
            names.shown.erase(old);
        }
        Shown shown;
        if (showFor(names, snap, shown)) {
            // The copy and the wire name are taken before `shown` is moved into the map.
            PropPtr copy = renamed(snap, shown);
            names.ours[shown.wire] = snap.name;
            names.shown.emplace(snap.name, std::move(shown));
            out.push_back(withProp(*event, std::move(copy)));
        } else {
            out.push_back(event);
        }
        if (snap.name == indi::ourInfoProperty && names.dialect == Dialect::Ours && names.roles)
            out.push_back(withProp(*event, driverInfo(snap, true)));
        return;
    }
    case EventKind::Update: {
        auto found = devices_.find(device);
        if (found == devices_.end()) {
            out.push_back(event);
            return;
        }
        const DeviceNames &names = found->second;
        const PropSnap &snap = *event->prop;
        auto shown = names.shown.find(snap.name);
        // Uses the names stored at the definition, even if the roles have changed since, so the
        // client can match the update to what it holds.
        out.push_back(shown == names.shown.end() ? event : withProp(*event, renamed(snap, shown->second)));
        if (snap.name == indi::ourInfoProperty && names.dialect == Dialect::Ours && names.roles)
            if (PropPtr driver = driverInfo(snap, false))
                out.push_back(withProp(*event, std::move(driver)));
        return;
    }
    }
}

std::string IndiNames::wireName(const std::string &device, const std::string &property) const
{
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(device); found != devices_.end())
        if (auto shown = found->second.shown.find(property); shown != found->second.shown.end())
            return shown->second.wire;
    return property;
}

std::string IndiNames::ourName(const std::string &device, const std::string &wireProperty) const
{
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(device); found != devices_.end())
        if (auto ours = found->second.ours.find(wireProperty); ours != found->second.ours.end())
            return ours->second;
    return wireProperty;
}

// Unlike ourName, this tells "not renamed" from "not known yet": nothing is returned for a device
// without a record or with an unknown dialect.
std::optional<std::string> IndiNames::ourNameIfKnown(const std::string &device, const std::string &wireProperty) const
{
    std::lock_guard lock(mutex_);
    if (device == kServerDevice)
        return wireProperty;
    auto found = devices_.find(device);
    if (found == devices_.end() || found->second.dialect == Dialect::Unknown)
        return std::nullopt;
    auto ours = found->second.ours.find(wireProperty);
    return ours != found->second.ours.end() ? ours->second : wireProperty;
}

void IndiNames::toOurs(Change &change) const
{
    std::lock_guard lock(mutex_);
    auto found = devices_.find(change.device);
    if (found == devices_.end())
        return;
    const DeviceNames &names = found->second;
    auto ours = names.ours.find(change.name);
    if (ours == names.ours.end())
        return;
    // The lookup needs no check: each entry in `ours` is made together with one in `shown` and
    // leaves no later than it.
    const Shown &shown = names.shown.find(ours->second)->second;
    change.name = ours->second;
    for (ItemSnap &item : change.items) {
        if (const ItemName *name = shown.byWire(item.name)) {
            item.name = name->ours;
            // The client writes in INDI's unit: 0.125 for a fraction becomes 12.5 % again. The
            // target follows the converted value, so that both are in our unit.
            if (change.type == VELNOR_TYPE_NUMBER) {
                item.value = indi::fromIndi(name->conversion, item.value);
                item.target = item.value;
            }
        }
    }
}

} // namespace velnor

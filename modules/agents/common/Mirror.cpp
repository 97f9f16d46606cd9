/*
 * Shows the properties of one bus device as records of the agent's own device and carries clients'
 * writes back to it. A property goes through show() to showAs(), which translates it if there is a
 * translator and then updates, replaces or adds the record. A write takes the way back through
 * forward(), which finds the device's property in sources_, queues the write on the bus and starts
 * a timer for the answer. mirrored_, shapes_ and sources_ share the prefixed record name as key
 * and are filled and cleared together. The work belongs to the bus view's strand.
 */
#include "modules/agents/common/Mirror.h"

#include <algorithm>

namespace velnor::agents {

using velnor::devices::BLOBItem;
using velnor::devices::LightItem;
using velnor::devices::NumberItem;
using velnor::devices::Property;
using velnor::devices::SwitchItem;
using velnor::devices::TextItem;

namespace {

// A record of the agent's device with the device's items, labels, ranges, perm, rule and state.
Property recordOf(const std::string &agent, const std::string &name, const PropertySnapshot &s)
{
    // Number targets and BLOB bytes are not set here; showAs() adds them with copyValues(). An
    // unhandled type returns this default property before its record is touched.
    Property p;
    switch (s.type) {
    case VELNOR_TYPE_NUMBER: {
        std::vector<NumberItem> items;
        for (const ItemSnapshot &i : s.items)
            items.push_back({i.name.c_str(), i.label.c_str(), i.format.c_str(), i.min, i.max, i.step, i.value});
        p = Property::numbers(agent, name.c_str(), s.group.c_str(), s.label.c_str(), s.perm, items);
        break;
    }
    case VELNOR_TYPE_SWITCH: {
        std::vector<SwitchItem> items;
        for (const ItemSnapshot &i : s.items)
            items.push_back({i.name, i.label, i.on});
        p = Property::switches(agent, name.c_str(), s.group.c_str(), s.label.c_str(), s.perm, s.rule, items);
        break;
    }
    case VELNOR_TYPE_TEXT: {
        std::vector<TextItem> items;
        for (const ItemSnapshot &i : s.items)
            items.push_back({i.name, i.label, i.text});
        p = Property::texts(agent, name.c_str(), s.group.c_str(), s.label.c_str(), s.perm, items);
        break;
    }
    case VELNOR_TYPE_BLOB: {
        std::vector<BLOBItem> items;
        for (const ItemSnapshot &i : s.items)
            items.push_back({i.name, i.label, i.blobFormat});
        p = Property::blobs(agent, name.c_str(), s.group.c_str(), s.label.c_str(), s.perm, items);
        break;
    }
    case VELNOR_TYPE_LIGHT: {
        std::vector<LightItem> items;
        for (const ItemSnapshot &i : s.items)
            items.push_back({i.name, i.label, i.light});
        p = Property::lights(agent, name.c_str(), s.group.c_str(), s.label.c_str(), items);
        break;
    }
    default: return p;
    }
    p.setState(s.state);
    p.record()->timeout = s.timeout;
    return p;
}

// Copies the device's values and state into the mirror's record (same shape).
void copyValues(Property &p, const PropertySnapshot &s)
{
    velnor_property *record = p.record();
    record->state = s.state;
    // Items are matched by name and not by position, and one the record lacks is skipped.
    for (const ItemSnapshot &i : s.items) {
        velnor_item *item = velnor_find_item(record, i.name.c_str());
        if (!item)
            continue;
        switch (s.type) {
        case VELNOR_TYPE_NUMBER:
            item->number.value = i.value;
            item->number.target = i.target;
            break;
        case VELNOR_TYPE_SWITCH: item->sw.value = i.on; break;
        case VELNOR_TYPE_TEXT: velnor_set_text_item_value(item, i.text.c_str()); break;
        case VELNOR_TYPE_LIGHT: item->light.value = i.light; break;
        case VELNOR_TYPE_BLOB:
            // The bytes stay the snapshot's; the update copies them before it returns.
            velnor_set_blob_item_value(item, i.bytes ? i.bytes->data() : nullptr, i.bytes ? long(i.bytes->size()) : 0,
                                       i.blobFormat.c_str());
            break;
        default: break;
        }
    }
    // The record lives on from frame to frame, so the stream bit has to be cleared as well as set;
    // the other flags stay as they are.
    if (s.type == VELNOR_TYPE_BLOB)
        record->flags = s.stream ? record->flags | VELNOR_PROPERTY_STREAM : record->flags & ~VELNOR_PROPERTY_STREAM;
}

} // namespace

Mirror::Mirror(BusView &bus, AgentDevice &device, MirrorOptions options)
    : bus_(bus)
    , device_(device)
    , options_(std::move(options))
{
    // Nothing is shown until setDevice() names a device; events before that are ignored because
    // source_ is empty.
    bus_.addListener(this);
}

Mirror::~Mirror()
{
    // Listening ends first, so no bus event reaches a half-destroyed mirror. While the agent's
    // device is attached the records are removed too, and since setDevice() asserts the strand,
    // the destructor must then run on it.
    bus_.removeListener(this);
    for (auto &[name, wait] : waits_)
        device_.strand().cancel(wait.timer);
    if (device_.attached())
        setDevice({});
}

bool Mirror::mirrorable(const std::string &property)
{
    static const char *const never[] = {"CONNECTION", "INFO", "DEVICE_PORT", "DEVICE_PORTS", "CONFIG", "HOST_TIME"};
    for (const char *name : never)
        if (property == name)
            return false;
    // This matches at the start of the name only: "SIMULATOR_SETUP" is kept out,
    // "MY_SIMULATOR_SETUP" is not.
    return property.rfind("SIMULATOR_", 0) != 0;
}

// With a translator one device property may stand for several of our names; without one it stands
// for its own name alone.
std::vector<std::string> Mirror::ourNames(const std::string &deviceProperty) const
{
    return options_.translator ? options_.translator->ourNames(deviceProperty)
                               : std::vector<std::string>{deviceProperty};
}

bool Mirror::wanted(const std::string &deviceProperty, const std::string &ours) const
{
    if (ours.empty() || !mirrorable(deviceProperty))
        return false;
    // The list holds names without the prefix, and an empty list admits every name. With the
    // prefix "X_", "CCD_IMAGE" is looked up here, while the record checked below is "X_CCD_IMAGE".
    if (!options_.names.empty() &&
        std::find(options_.names.begin(), options_.names.end(), ours) == options_.names.end())
        return false;
    const std::string name = options_.prefix + ours;
    // A name of the agent's own (not one of these mirrors) wins.
    return !device_.find(name) || mirrored_.count(name);
}

void Mirror::setDevice(const std::string &device)
{
    bus_.strand().assertCurrent("Mirror::setDevice");
    // The loop runs over a copy because drop() erases from mirrored_. The old device's records go
    // before source_ changes, also when the same device is set again.
    for (const std::string &name : std::vector<std::string>(mirrored_.begin(), mirrored_.end()))
        drop(name);
    source_ = device;
    if (source_.empty())
        return;
    if (const DeviceSnapshot *known = bus_.device(source_)) {
        std::vector<const PropertySnapshot *> properties;
        for (const auto &[name, property] : known->properties)
            properties.push_back(&property);
        // The properties count as definitions here, with no message of their own; the device's
        // last message is passed along for the translator alone.
        for (const PropertySnapshot *property : properties)
            show(*property, {}, known->lastMessage, true);
    }
}

void Mirror::expectStop(const std::string &ours)
{
    bus_.strand().assertCurrent("Mirror::expectStop");
    // A stop for a record that is not shown leaves no mark, so it cannot affect one that appears
    // later.
    if (mirrored_.count(options_.prefix + ours))
        stopsAsked_.insert(options_.prefix + ours);
}

// The name must be the caller's own copy. A reference to a key of one of these containers would
// dangle after the first erase and then be used for the next, which is why the callers collect
// names before they drop them.
void Mirror::drop(const std::string &mirrorName)
{
    stopsAsked_.erase(mirrorName);
    answered(mirrorName);
    device_.remove(mirrorName);
    mirrored_.erase(mirrorName);
    shapes_.erase(mirrorName);
    sources_.erase(mirrorName);
}

void Mirror::show(const PropertySnapshot &property, const std::string &message, const std::string &lastMessage,
                  bool defined)
{
    // The intercepted property by our name: an INDI camera's frames come as "CCD1", ours as "CCD_IMAGE".
    const std::vector<std::string> names = ourNames(property.name);
    // One matching name takes the whole property out of mirroring, its other names included, even
    // when no handler is set.
    if (!options_.intercept.empty() && std::find(names.begin(), names.end(), options_.intercept) != names.end()) {
        if (onIntercepted)
            onIntercepted(property, message, defined);
        return;
    }
    for (const std::string &ours : names)
        if (wanted(property.name, ours))
            showAs(property, ours, message, lastMessage);
}

void Mirror::showAs(const PropertySnapshot &property, const std::string &ours, const std::string &message,
                    const std::string &lastMessage)
{
    PropertySnapshot translated = options_.translator ? options_.translator->toOursAs(property, ours) : property;
    translated.name = ours;
    const std::string name = options_.prefix + ours;
    // Whatever leads to a new showing ends the wait for an answer: an update, a definition, or a
    // re-read after another property was defined.
    answered(name);
    auto shape = shapes_.find(name);
    if (shape != shapes_.end() && shape->second.sameShape(translated)) {
        Property *record = device_.find(name);
        std::string shownMessage =
                options_.translator ? options_.translator->messageOf(translated, message, lastMessage) : message;
        // The mark outlives BUSY updates and is used up by the first other state. After a stop,
        // BUSY then ALERT is shown as BUSY then IDLE without a message, while BUSY then OK stays
        // OK; a later ALERT is shown as it is.
        if (translated.state != VELNOR_STATE_BUSY && stopsAsked_.erase(name) &&
            translated.state == VELNOR_STATE_ALERT) {
            translated.state = VELNOR_STATE_IDLE;
            shownMessage.clear();
        }
        copyValues(*record, translated);
        device_.update(*record, shownMessage);
        sources_[name] = property.name;
        return;
    }
    // The group option goes into a copy, so the shape kept for later comparisons stays what the
    // translation gave.
    PropertySnapshot shown = translated;
    if (!options_.group.empty())
        shown.group = options_.group;
    Property record = recordOf(device_.name(), name, shown);
    copyValues(record, translated);
    if (shape != shapes_.end()) {
        device_.replace(std::move(record)); // other items: delete + define
    } else {
        device_.add(std::move(record));
        // The handler captures our name without the prefix; forward() puts the prefix back for its
        // lookups.
        device_.setHandler(name, [this, ours](Property &, const Write &write) { return forward(ours, write); });
        mirrored_.insert(name);
    }
    shapes_[name] = std::move(translated);
    sources_[name] = property.name;
}

// Checks run from the cheapest to the translator's, and nothing is queued until all have passed.
// The answer timer starts only when a write has gone to the bus.
Answer Mirror::forward(const std::string &ours, const Write &write)
{
    bus_.strand().assertCurrent("Mirror::forward");
    // The device's property it stands for now: a property of ours may come from another one of
    // the device's once that one is defined (a real switch where another property stood in).
    const auto source = sources_.find(options_.prefix + ours);
    if (source == sources_.end())
        return Answer::refuse(ours + " is not mirrored");
    const std::string deviceProperty = source->second;
    // Items our record does not hold stay here: a write of none of its items is refused (before
    // the agent's own check sees it), so that nothing the device never offered reaches it.
    const auto shape = shapes_.find(options_.prefix + ours);
    // The request carries our property name at first, so that the translator reads it in our
    // terms; the device's name for it is filled in afterwards.
    BusView::Request request{source_, ours, write.type, {}};
    // If the record holds A alone, a write of A and B goes on with A, and a write of B is refused.
    // A write that had no items to begin with passes.
    for (const Write::Item &item : write.items)
        if (shape == shapes_.end() || shape->second.item(item.name))
            request.items.push_back({item.name, item.number, item.on, item.text});
    if (request.items.empty() && !write.items.empty())
        return Answer::refuse("no such item: " + write.items.front().name);
    if (refuse) {
        const std::string reason = refuse(ours, write);
        if (!reason.empty())
            return Answer::refuse(reason);
    }
    // A client's new request of it: the device's next end answers that one, not a stop asked before.
    stopsAsked_.erase(options_.prefix + ours);
    if (options_.translator) {
        const DeviceSnapshot *device = bus_.device(source_);
        const PropertySnapshot *current = device ? device->property(deviceProperty) : nullptr;
        // The translator works from the device's property as it is now, so there must be a current
        // snapshot of it.
        if (!current)
            return Answer::refuse(source_ + " has no " + deviceProperty);
        PropertyTranslator::DeviceWrite translated = options_.translator->toDevice(*current, request);
        if (!translated.refusal.empty())
            return Answer::refuse(translated.refusal);
        // The translator took the write itself: nothing goes to the device and no timer starts,
        // since showAs() has already sent the record.
        if (translated.kept) {
            showAs(*current, ours, {}, device->lastMessage); // the record as the translator keeps it now
            return Answer::forward();
        }
        // These are queued ahead of the main write, and the bus keeps that order, so the device
        // has them first.
        for (BusView::Request &first : translated.before) {
            first.device = source_;
            bus_.write(std::move(first));
        }
        request = std::move(translated.request);
        request.device = source_;
    } else {
        request.property = deviceProperty;
    }
    bus_.write(std::move(request));
    awaitAnswer(options_.prefix + ours);
    return Answer::forward(); // the device's updates answer it
}

// This is the agent's own way to write under our names. It returns an empty string when the write
// was taken, else the reason. Unlike forward() it does not ask `refuse`, filter items, clear a
// stop mark or start the answer timer.
std::string Mirror::send(BusView::Request ours)
{
    const auto source = sources_.find(options_.prefix + ours.property);
    if (source_.empty() || source == sources_.end())
        return ours.property + " is not mirrored";
    if (!options_.translator) {
        ours.device = source_;
        ours.property = source->second;
        bus_.write(std::move(ours));
        return {};
    }
    const DeviceSnapshot *device = bus_.device(source_);
    const PropertySnapshot *current = device ? device->property(source->second) : nullptr;
    if (!current)
        return source_ + " has no " + source->second;
    PropertyTranslator::DeviceWrite translated = options_.translator->toDevice(*current, ours);
    if (!translated.refusal.empty())
        return translated.refusal;
    if (translated.kept) {
        showAs(*current, ours.property, {}, device->lastMessage);
        return {};
    }
    for (BusView::Request &first : translated.before) {
        first.device = source_;
        bus_.write(std::move(first));
    }
    translated.request.device = source_;
    bus_.write(std::move(translated.request));
    return {};
}

void Mirror::awaitAnswer(const std::string &mirrorName)
{
    // There is one wait per record: a second write reuses the entry and starts the time afresh.
    Wait &wait = waits_[mirrorName];
    device_.strand().cancel(wait.timer);
    const uint64_t token = ++waitToken_;
    // The token tells a timeout whether it still counts. If write 6 is followed by write 7 for the
    // same record, a timeout carrying 6 finds 7 in the entry and does nothing.
    wait.token = token;
    wait.timer =
            device_.strand().postAfter(answerTimeout_, [this, mirrorName, token, alive = std::weak_ptr<int>(alive_)] {
                // This has to come before any member is touched, as the mirror may be gone when
                // the task runs.
                if (alive.expired())
                    return;
                auto found = waits_.find(mirrorName);
                if (found == waits_.end() || found->second.token != token)
                    return;
                waits_.erase(found);
                Property *record = device_.find(mirrorName);
                // The record may have been dropped meanwhile, or the name may now belong to the
                // agent itself.
                if (!record || !mirrored_.count(mirrorName))
                    return;
                // Only the state changes; the record keeps the values last shown.
                record->setState(VELNOR_STATE_ALERT);
                device_.update(*record, source_ + " did not answer");
            });
}

void Mirror::answered(const std::string &mirrorName)
{
    auto found = waits_.find(mirrorName);
    // Devices also report without having been asked, so finding no wait is normal.
    if (found == waits_.end())
        return;
    device_.strand().cancel(found->second.timer);
    waits_.erase(found);
}

void Mirror::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    bus_.strand().assertCurrent("Mirror::propertyDefined");
    if (source_.empty() || device.name != source_)
        return;
    // The defined property is shown first, so that retranslate() compares the others against
    // up-to-date records.
    show(property, {}, device.lastMessage, true);
    if (options_.translator)
        retranslate(device, property.name);
}

void Mirror::retranslate(const DeviceSnapshot &device, const std::string &defined)
{
    // A translated record may read through other properties of the device (a focuser's maximum, a
    // mount's custom rate that makes a track mode): one defined later can change how the others
    // read, or what they stand for. Definitions are rare, and frames are never read again here.
    std::vector<std::pair<std::string, std::string>> stale; // our name, the device's property
    // Changes are collected first because drop() and showAs() alter sources_ while this loop walks
    // it.
    for (const auto &[name, source] : sources_) {
        if (source == defined)
            continue;
        const PropertySnapshot *property = device.property(source);
        if (!property || property->type == VELNOR_TYPE_BLOB)
            continue;
        const std::string ours = name.substr(options_.prefix.size());
        const std::vector<std::string> names = ourNames(source);
        if (std::find(names.begin(), names.end(), ours) == names.end()) {
            // An empty source marks a record to be dropped in the loop below.
            stale.emplace_back(name, std::string());
            continue;
        }
        const auto shape = shapes_.find(name);
        PropertySnapshot reads = options_.translator->toOursAs(*property, ours);
        // showAs() stores shapes under our name, so the comparison needs the same name here.
        reads.name = ours;
        // A record whose shape is unchanged is left alone, even if its values would read
        // differently now; the source's next update brings those.
        if (shape == shapes_.end() || !shape->second.sameShape(reads))
            stale.emplace_back(name, source);
    }
    for (const auto &[name, source] : stale) {
        if (source.empty())
            drop(name); // no longer offered by what it stood on
        else
            showAs(*device.property(source), name.substr(options_.prefix.size()), {}, device.lastMessage);
    }
    // And what another property of the device offers only now (a stand-in that needs this one).
    for (const auto &[name, property] : device.properties) {
        // This pass runs after the drops, so a name just given up can be taken over by another
        // property that offers it.
        if (name == defined || property.type == VELNOR_TYPE_BLOB)
            continue;
        // showAs() is called directly here, past the check in show(), so the intercepted name has
        // to be excluded by hand.
        for (const std::string &ours : ourNames(name))
            if (!mirrored_.count(options_.prefix + ours) && ours != options_.intercept && wanted(name, ours))
                showAs(property, ours, {}, device.lastMessage);
    }
}

void Mirror::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &message)
{
    bus_.strand().assertCurrent("Mirror::propertyUpdated");
    // Passing false for `defined` lets the intercept handler tell a new frame or value from a
    // definition.
    if (!source_.empty() && device.name == source_)
        show(property, message, device.lastMessage, false);
}

void Mirror::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    bus_.strand().assertCurrent("Mirror::propertyDeleted");
    if (source_.empty() || device.name != source_)
        return;
    // Every mirror the property stood for.
    std::vector<std::string> gone;
    // One device property can stand behind several records. Their names are copied out first,
    // since drop() erases from sources_.
    for (const auto &[name, source] : sources_)
        if (source == property.name)
            gone.push_back(name);
    for (const std::string &name : gone)
        drop(name);
}

} // namespace velnor::agents

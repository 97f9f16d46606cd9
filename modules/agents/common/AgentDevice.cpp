/*
 * Keeps an agent's properties and passes them between one strand and the bus. A client's write
 * arrives in changeCallback, is copied by copyWrite and posted to the strand; handle then finds
 * the entry, runs its handler and sends the answer through update. Each define or update also
 * stores a copy of the record through publish, and enumerateCallback serves askers from those
 * copies under sendLock_, without touching the live records. Properties may be added before
 * attach, which defines them in order; detach deletes them in reverse. Records and entries dropped
 * during a handler wait in retired_ and oldRecords_ until handling_ is back at 0.
 */
#include "modules/agents/common/AgentDevice.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor::agents {

using velnor::devices::Property;

namespace {

// A copy of a record with its items, labels, ranges, values and state, for the definitions that
// clients ask for from their own threads.
std::shared_ptr<velnor_property> copyRecord(const velnor_property &src)
{
    velnor_property *copy = nullptr;
    switch (src.type) {
    case VELNOR_TYPE_TEXT:
        copy = velnor_init_text_property(src.device, src.name, src.group, src.label, src.state, src.perm, src.count);
        for (int i = 0; i < src.count; ++i)
            velnor_init_text_item(&copy->items[i], src.items[i].name, src.items[i].label,
                                  velnor_get_text_item_value(&src.items[i]));
        break;
    case VELNOR_TYPE_NUMBER:
        copy = velnor_init_number_property(src.device, src.name, src.group, src.label, src.state, src.perm, src.count);
        for (int i = 0; i < src.count; ++i) {
            const velnor_item &item = src.items[i];
            velnor_init_number_item(&copy->items[i], item.name, item.label, item.number.format, item.number.min,
                                    item.number.max, item.number.step, item.number.value);
            // The init call sets only one number, the value, so the target is carried over by
            // hand; without this a copy of a number still on its way to its target would lose
            // where it is going.
            copy->items[i].number.target = item.number.target;
        }
        break;
    case VELNOR_TYPE_SWITCH:
        copy = velnor_init_switch_property(src.device, src.name, src.group, src.label, src.state, src.perm, src.rule,
                                           src.count);
        for (int i = 0; i < src.count; ++i)
            velnor_init_switch_item(&copy->items[i], src.items[i].name, src.items[i].label, src.items[i].sw.value);
        break;
    case VELNOR_TYPE_LIGHT:
        copy = velnor_init_light_property(src.device, src.name, src.group, src.label, src.state, src.count);
        for (int i = 0; i < src.count; ++i)
            velnor_init_light_item(&copy->items[i], src.items[i].name, src.items[i].label, src.items[i].light.value);
        break;
    case VELNOR_TYPE_BLOB:
        // A definition carries no bytes.
        copy = velnor_init_blob_property(src.device, src.name, src.group, src.label, src.state, src.perm, src.count);
        for (int i = 0; i < src.count; ++i)
            velnor_init_blob_item(&copy->items[i], src.items[i].name, src.items[i].label, src.items[i].blob.format);
        break;
    }
    if (!copy)
        return nullptr;
    // The timeout is not among the init arguments. The record's flags are not copied at all, so a
    // stream mark set for one BLOB update does not end up in the copy served to askers.
    copy->timeout = src.timeout;
    // The record came from the library, so the last holder gives it back through the library's
    // release instead of delete.
    return std::shared_ptr<velnor_property>(copy, [](velnor_property *p) { velnor_release_property(p); });
}

// The plural that handle puts into its refusal of a write of the wrong type, as in "takes
// switches, not numbers".
const char *typeName(velnor_property_type type)
{
    switch (type) {
    case VELNOR_TYPE_TEXT: return "texts";
    case VELNOR_TYPE_NUMBER: return "numbers";
    case VELNOR_TYPE_SWITCH: return "switches";
    case VELNOR_TYPE_LIGHT: return "lights";
    case VELNOR_TYPE_BLOB: return "BLOBs";
    }
    return "values";
}

// Takes everything the strand will need out of the library's records, since the request is handled
// later, on another thread. Without a client the write counts as local, not remote, with an empty
// name and clientId 0.
Write copyWrite(const velnor_client *client, const velnor_property &request)
{
    Write write;
    write.property = request.name;
    write.type = request.type;
    write.remote = client && client->is_remote;
    write.local = !client || velnor_client_is_local(client);
    write.client = client ? client->name : "";
    // The address serves purely as a number to compare; clientGoneCallback makes its id in the
    // same way, so the two match for one client.
    write.clientId = reinterpret_cast<uintptr_t>(client);
    for (int i = 0; i < request.count; ++i) {
        const velnor_item &item = request.items[i];
        Write::Item copy;
        copy.name = item.name;
        switch (request.type) {
        case VELNOR_TYPE_NUMBER: copy.number = item.number.value; break;
        case VELNOR_TYPE_SWITCH: copy.on = item.sw.value; break;
        case VELNOR_TYPE_TEXT: copy.text = velnor_get_text_item_value(const_cast<velnor_item *>(&item)); break;
        case VELNOR_TYPE_BLOB:
            // A BLOB item without a value or with size 0 leaves bytes empty, while its format is
            // still taken.
            if (item.blob.value && item.blob.size > 0)
                copy.bytes.assign(static_cast<const char *>(item.blob.value), size_t(item.blob.size));
            copy.format = item.blob.format;
            break;
        default: break; // lights take no writes
        }
        write.items.push_back(std::move(copy));
    }
    return write;
}

} // namespace

// Gives the first item of that name when a write names one twice, and nullptr when it names none;
// the pointer lasts as long as the write's items are left alone.
const Write::Item *Write::item(const std::string &name) const
{
    for (const Item &i : items)
        if (i.name == name)
            return &i;
    return nullptr;
}

// Stops at the first item that does not fit and changes nothing, so a handler can call it before
// applyWrite and refuse the write whole. It reads the number of each item without looking at the
// write's type; handle has already refused other types by the time a handler runs.
std::string checkRanges(const Property &property, const Write &write)
{
    for (const Write::Item &w : write.items) {
        const velnor_item *item = velnor_find_item(property.record(), w.name.c_str());
        if (!item)
            continue;
        // Both ends of the range are allowed: with 0 to 3600, 3600 passes and 3600.5 does not. NaN
        // needs the separate test because both of its comparisons are false and would let it
        // through.
        if (!std::isfinite(w.number) || w.number < item->number.min || w.number > item->number.max) {
            char range[100];
            std::snprintf(range, sizeof range, " must lie between %g and %g", item->number.min, item->number.max);
            return item->label + std::string(range);
        }
    }
    return {};
}

// Items are applied in the order written, so the last one switched on within a kind wins. With A
// and B of one kind and C of the other, a write of A on, B on, C on ends with B and C on.
void applyOnePerKind(Property &property, const Write &write,
                     const std::function<bool(const std::string &name)> &firstKind)
{
    for (const Write::Item &item : write.items) {
        if (!property.item(item.name.c_str()))
            continue;
        // Only switching on clears the others of the kind; an item written off just goes off,
        // which may leave its kind with nothing on.
        if (item.on) {
            const bool first = firstKind(item.name);
            for (int i = 0; i < property.record()->count; ++i) {
                velnor_item &other = property.record()->items[i];
                if (other.name != item.name && firstKind(other.name) == first)
                    other.sw.value = false;
            }
        }
        property.setOn(item.name.c_str(), item.on);
    }
}

// Changes the record in memory only; sending it is left to the caller, in a handler's case to the
// update that handle makes afterwards. Light and BLOB properties are left as they are and give
// false.
bool applyWrite(Property &property, const Write &write)
{
    velnor_property *record = property.record();
    bool changed = false;
    switch (record->type) {
    case VELNOR_TYPE_NUMBER:
        for (const Write::Item &w : write.items) {
            velnor_item *item = velnor_find_item(record, w.name.c_str());
            if (!item)
                continue;
            // The old value is compared before it is overwritten, and the flag stays set once one
            // item differs. A target that differed from an unchanged value is reset too, but does
            // not count as a change.
            changed = changed || item->number.value != w.number;
            item->number.value = w.number;
            item->number.target = w.number;
        }
        break;
    case VELNOR_TYPE_TEXT:
        for (const Write::Item &w : write.items) {
            velnor_item *item = velnor_find_item(record, w.name.c_str());
            if (!item)
                continue;
            changed = changed || w.text != velnor_get_text_item_value(item);
            velnor_set_text_item_value(item, w.text.c_str());
        }
        break;
    case VELNOR_TYPE_SWITCH:
        if (record->rule == VELNOR_RULE_ANY_OF_MANY) {
            for (const Write::Item &w : write.items) {
                velnor_item *item = velnor_find_item(record, w.name.c_str());
                if (!item)
                    continue;
                changed = changed || item->sw.value != w.on;
                item->sw.value = w.on;
            }
        } else {
            // The first item written on wins and the others go off; without one, one-of-many
            // keeps its choice (it always has one on) and at-most-one turns off what is named.
            velnor_item *chosen = nullptr;
            for (const Write::Item &w : write.items)
                if (w.on && (chosen = velnor_find_item(record, w.name.c_str())))
                    break;
            // With A on in a one-of-many list of A, B and C, writing B on and C on picks B, and A
            // goes off. Writing just A off finds no chosen item, so A stays on and the result is
            // false.
            if (chosen) {
                for (int i = 0; i < record->count; ++i) {
                    const bool on = &record->items[i] == chosen;
                    changed = changed || record->items[i].sw.value != on;
                    record->items[i].sw.value = on;
                }
            } else if (record->rule == VELNOR_RULE_AT_MOST_ONE) {
                for (const Write::Item &w : write.items) {
                    velnor_item *item = velnor_find_item(record, w.name.c_str());
                    if (!item)
                        continue;
                    changed = changed || item->sw.value;
                    item->sw.value = false;
                }
            }
        }
        break;
    default: break;
    }
    return changed;
}

// Sets up the record and its "INFO" entry without touching the bus. The callbacks get back to this
// object through context, so its address must not change while the device is attached.
AgentDevice::AgentDevice(Strand &strand, const std::string &name, const std::string &version)
    : strand_(strand)
    , name_(name)
{
    std::snprintf(record_.name, sizeof record_.name, "%s", name_.c_str());
    record_.version = VELNOR_VERSION_2_0;
    record_.access_token = accessToken;
    record_.attach = &AgentDevice::attachCallback;
    record_.enumerate_properties = &AgentDevice::enumerateCallback;
    record_.change_property = &AgentDevice::changeCallback;
    record_.client_gone = &AgentDevice::clientGoneCallback;
    record_.context = this;

    Property info = Property::texts(name_, "INFO", "Main", "Agent info", VELNOR_PERM_RO,
                                    {{"DEVICE_NAME", "Device name", name_},
                                     {"DEVICE_VERSION", "Device version", version},
                                     {"DEVICE_INTERFACE", "Interface", "0"}});
    info.setState(VELNOR_STATE_OK);
    // "INFO" has to be the first entry: remove protects whatever stands at the front,
    // attachCallback defines from the front, and detach deletes from the back.
    entries_.push_back(std::make_shared<Entry>(Entry{std::make_unique<Property>(std::move(info)), {}}));
}

AgentDevice::~AgentDevice()
{
    detach();
}

// Returns a shared pointer so that the caller keeps the entry whole even if it is taken out of
// entries_ meanwhile; handle depends on this while a handler runs.
AgentDevice::EntryPtr AgentDevice::entry(const std::string &property)
{
    for (const EntryPtr &e : entries_)
        if (e->property->is(property.c_str()))
            return e;
    return nullptr;
}

Property *AgentDevice::find(const std::string &property)
{
    EntryPtr e = entry(property);
    return e ? e->property.get() : nullptr;
}

// With no handler running the entry is not kept, and it is freed as soon as its last holder lets
// go.
void AgentDevice::retire(EntryPtr entry)
{
    if (handling_ > 0)
        retired_.push_back(std::move(entry));
}

void AgentDevice::retire(Property record)
{
    // A record that goes now is released at once; it has been deleted at the clients already, so its release
    // withdraws nothing (the library compares the definition it holds by identity).
    if (handling_ > 0)
        oldRecords_.push_back(std::move(record));
}

// Compares addresses, not names, so a handler that removes a property and adds another of the same
// name can still send updates of the new one.
bool AgentDevice::retired(const Property &property) const
{
    for (const EntryPtr &e : retired_)
        if (e->property.get() == &property)
            return true;
    return false;
}

// Before attach the property just waits in entries_ for attachCallback. The returned reference
// survives growth of the vector, because the Property lives in its own allocation. A name already
// present is not looked for.
Property &AgentDevice::add(Property property, Handler handler)
{
    if (attached_)
        strand_.assertCurrent("AgentDevice::add");
    entries_.push_back(
            std::make_shared<Entry>(Entry{std::make_unique<Property>(std::move(property)), std::move(handler)}));
    Property &added = *entries_.back()->property;
    if (attached_)
        define(added);
    return added;
}

// An unknown name, or "INFO", changes nothing.
void AgentDevice::remove(const std::string &property)
{
    if (attached_)
        strand_.assertCurrent("AgentDevice::remove");
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!(*it)->property->is(property.c_str()) || it == entries_.begin())
            continue;      // "INFO" goes only with the device
        Published dropped; // released without the lock
        {
            // The deletion and the loss of the published copy happen under one lock; otherwise an
            // asker could be served the definition just after the deletion and keep a property
            // that no longer exists.
            std::lock_guard lock(sendLock_);
            if (attached_)
                velnor_delete_property(&record_, (*it)->property->record(), nullptr);
            dropped = unpublish(property);
        }
        // Taken out of the vector first, so that erasing the slot does not free an entry whose
        // handler may be the one running.
        EntryPtr removed = std::move(*it);
        entries_.erase(it);
        retire(std::move(removed));
        return;
    }
}

// A name not yet present is added as a new property without a handler.
Property &AgentDevice::replace(Property property)
{
    if (attached_)
        strand_.assertCurrent("AgentDevice::replace");
    EntryPtr e = entry(property.record()->name);
    // This must come before the lock is taken: add may go through define, which locks sendLock_
    // itself, and a std::mutex must not be locked twice by one thread.
    if (!e)
        return add(std::move(property));
    std::lock_guard lock(sendLock_);
    if (attached_)
        velnor_delete_property(&record_, e->property->record(), nullptr);
    // The handle stays and takes the new record; the old one lives on while a handler runs, for what it still
    // holds of it (an item).
    retire(std::move(*e->property));
    *e->property = std::move(property);
    // Defined under the same lock as the deletion, so an asker sees the old record or the new one,
    // not the gap between. The name stays in order_, so the property keeps its place.
    if (attached_)
        defineLocked(*e->property);
    return *e->property;
}

void AgentDevice::redefine(Property &property)
{
    if (!attached_ || retired(property))
        return;
    strand_.assertCurrent("AgentDevice::redefine");
    define(property);
}

void AgentDevice::setHandler(const std::string &property, Handler handler)
{
    if (EntryPtr e = entry(property))
        e->handler = std::move(handler);
}

void AgentDevice::define(Property &property)
{
    std::lock_guard lock(sendLock_);
    defineLocked(property);
}

// The caller must hold sendLock_, as define and replace do. The copy is published in the same
// locked step as the definition, which keeps what askers get in line with what was sent.
void AgentDevice::defineLocked(Property &property)
{
    const bool info = property.is("INFO") && !notice_.empty();
    velnor_define_property(&record_, property.record(), info ? notice_.c_str() : nullptr);
    publish(property);
}

// Does nothing while detached, so handlers and setup code may call it at any time; the strand is
// checked only when something will really be sent.
void AgentDevice::update(Property &property, const std::string &message)
{
    if (!attached_ || retired(property))
        return; // a property removed while a handler runs is no longer the clients'
    strand_.assertCurrent("AgentDevice::update");
    std::lock_guard lock(sendLock_);
    velnor_update_property(&record_, property.record(), message.empty() ? nullptr : message.c_str());
    publish(property);
}

// An item the property lacks sends nothing and leaves the state alone.
void AgentDevice::sendBlob(Property &property, const char *item, const void *bytes, long size,
                           const std::string &format, bool stream, const std::string &message)
{
    velnor_item *blob = property.item(item);
    if (!blob)
        return;
    velnor_set_blob_item_value(blob, bytes, size, format.c_str());
    property.setState(VELNOR_STATE_OK);
    velnor_property *record = property.record();
    if (stream)
        record->flags |= VELNOR_PROPERTY_STREAM;
    else
        record->flags &= ~VELNOR_PROPERTY_STREAM;
    update(property, message);
    // The mark and the pointer hold for this one send. The bytes belong to the caller and may be
    // gone after the return, so the item is emptied even when update sent nothing.
    record->flags &= ~VELNOR_PROPERTY_STREAM;
    blob->blob.value = nullptr;
    blob->blob.size = 0;
}

velnor_result AgentDevice::sendBlobFromFile(Property &property, const char *item, int fd, long size,
                                            const std::string &format, const std::string &message)
{
    if (!attached_)
        return VELNOR_NOT_RUNNING;
    strand_.assertCurrent("AgentDevice::sendBlobFromFile");
    property.setState(VELNOR_STATE_OK);
    std::lock_guard lock(sendLock_);
    const velnor_result result = velnor_update_blob_property_from_file(
            &record_, property.record(), item, fd, size, format.c_str(), message.empty() ? nullptr : message.c_str());
    // The published copy is renewed only when the bus took the file, so askers are not given a
    // state that was not sent.
    if (result == VELNOR_OK)
        publish(property);
    return result;
}

void AgentDevice::sendMessage(const std::string &text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    if (attached_)
        velnor_send_message(&record_, "%s", text.c_str());
}

// Needs sendLock_ held. The swap leaves the previous copy in the local variable, which drops it on
// return.
void AgentDevice::publish(const Property &property)
{
    Published copy = copyRecord(*property.record());
    const std::string name = property.record()->name;
    // Asked before the subscript below, which would create the name. A name is queued once, at its
    // first definition, so later updates do not move it.
    if (!published_.count(name))
        order_.push_back(name);
    published_[name].swap(copy);
}

// Hands the copy to the caller instead of freeing it here, so that it can be released after
// sendLock_ is let go. An unknown name gives an empty pointer.
AgentDevice::Published AgentDevice::unpublish(const std::string &property)
{
    Published dropped;
    auto it = published_.find(property);
    if (it == published_.end())
        return dropped;
    dropped = std::move(it->second);
    published_.erase(it);
    std::erase(order_, property);
    return dropped;
}

velnor_result AgentDevice::attach()
{
    strand_.assertCurrent("AgentDevice::attach");
    if (attached_)
        return VELNOR_OK;
    const velnor_result result = velnor_attach_device(&record_);
    // Set only after the library has accepted the device. attachCallback therefore uses define,
    // which does not look at this flag; update and redefine would do nothing before it is set.
    attached_ = result == VELNOR_OK;
    return result;
}

void AgentDevice::detach()
{
    // The exchange lets one call through and turns later ones, such as the destructor's, into
    // nothing. It also stops further updates before the deletions start.
    if (!attached_.exchange(false))
        return;
    // No client learns of the properties any more while they go.
    std::map<std::string, Published> published;
    {
        std::lock_guard lock(sendLock_);
        // The copies are swapped into a map declared outside the lock, so they are released after
        // it is free; askers arriving later find order_ empty and get nothing.
        published.swap(published_);
        order_.clear();
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) // "INFO" last
            velnor_delete_property(&record_, (*it)->property->record(), nullptr);
    }
    velnor_detach_device(&record_);
}

velnor_result AgentDevice::attachCallback(velnor_device *self)
{
    auto *device = static_cast<AgentDevice *>(self->context);
    for (const EntryPtr &e : device->entries_) // "INFO" first
        device->define(*e->property);
    return VELNOR_OK;
}

velnor_result AgentDevice::enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
{
    auto *device = static_cast<AgentDevice *>(self->context);
    // Served under the lock the strand sends under: a definition read here can never reach the asker after a
    // newer one the strand sent meanwhile (the asker would keep the older one).
    std::lock_guard lock(device->sendLock_);
    for (const std::string &name : device->order_) {
        // at() relies on order_ and published_ holding the same names; publish, unpublish and
        // detach change both under sendLock_.
        const Published &record = device->published_.at(name);
        if (!velnor_property_match(record.get(), asked))
            continue;
        // Defined through a plain copy of the record's fields: a record of the library that has
        // been defined is deleted at every client when it is released, and the copy is released
        // when the property next changes, while the property lives on.
        velnor_property plain = *record;
        plain.internal = nullptr;
        const bool info = name == "INFO" && !device->notice_.empty();
        velnor_define_property(self, &plain, info ? device->notice_.c_str() : nullptr);
    }
    return VELNOR_OK;
}

velnor_result AgentDevice::changeCallback(velnor_device *self, velnor_client *client, velnor_property *request)
{
    auto *device = static_cast<AgentDevice *>(self->context);
    // The capture copies the request here, on the library's thread, before post returns. The OK
    // below says only that the write was queued; whether it was accepted reaches the client later,
    // with the update.
    device->strand_.post([device, write = copyWrite(client, *request)] { device->handle(write); });
    return VELNOR_OK;
}

velnor_result AgentDevice::clientGoneCallback(velnor_device *self, velnor_client *client)
{
    // Posted behind the client's last write, which the library handed over before it says the client is gone.
    auto *device = static_cast<AgentDevice *>(self->context);
    const uint64_t id = reinterpret_cast<uintptr_t>(client);
    device->strand_.post([device, id] {
        // Tested when the task runs, not when it is posted, so a device detached in between
        // reports nothing.
        if (device->onClientGone && device->attached_)
            device->onClientGone(id);
    });
    return VELNOR_OK;
}

// Runs on the strand and decides in order: unknown or detached is dropped, read-only or without a
// handler is refused, then a wrong type is refused, and only then does the handler run. It can
// therefore rely on the write's type matching the property's.
void AgentDevice::handle(const Write &write)
{
    EntryPtr e = entry(write.property);
    if (!e || !attached_)
        return; // not ours (any more)
    Property &property = *e->property;
    const velnor_property &record = *property.record();
    Answer answer;
    if (record.perm == VELNOR_PERM_RO || !e->handler) {
        answer = Answer::refuse(std::string("\"") + record.label + "\" cannot be changed");
    } else if (write.type != record.type) {
        answer = Answer::refuse(std::string("\"") + record.label + "\" takes " + typeName(record.type) + ", not " +
                                typeName(write.type));
    } else {
        // The handler may remove or replace this property, or others it holds, and may add properties or set
        // handlers: it runs from its own copy, and what goes meanwhile is freed once the outermost handler returns.
        const Handler handler = e->handler;
        ++handling_;
        // A destructor does the counting down so that the early return below, or an exception from
        // the handler, cannot leave handling_ too high, which would keep retired records forever.
        // For a handler inside a handler the count goes 1, 2, 1, 0, and the lists are cleared only
        // at 0.
        struct Done
        {
            AgentDevice &device;
            ~Done()
            {
                if (--device.handling_ == 0) {
                    device.retired_.clear();
                    device.oldRecords_.clear();
                }
            }
        } done{*this};
        answer = handler(property, write);
        // Must be asked before done goes out of scope: its destructor empties retired_, after
        // which a removed property would no longer be recognised and an update would follow its
        // deletion.
        if (retired(property))
            return; // removed by its handler: the clients learnt of it by its deletion
    }
    if (answer.forwarded)
        return;
    // A refusal sets ALERT here for every handler; after an accepted write the state is whatever
    // the handler left in the record.
    if (!answer.accepted)
        property.setState(VELNOR_STATE_ALERT);
    update(property, answer.message);
}

} // namespace velnor::agents

/*
 * Runs the life of a simulated device on the bus: attaching, connecting, answering writes and
 * keeping each client's set of properties in step. The static callbacks find their object through
 * the record's context, take the module's lock and then define properties or route a write to its
 * handler. A connect has two halves: changeConnection starts a timer, and finishConnect settles
 * the outcome. The flags attached_, connected_ and connecting_, guarded by that lock, decide what
 * may be sent. Derived classes register their properties before attach, because registering alone
 * sends nothing.
 */
#include "modules/drivers/simulated_devices/Device.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor::devices {

namespace {
constexpr const char *kDeviceVersion = "2.0";
}

Device::Device(std::mutex &lock, Scheduler &scheduler, std::string name, int interfaces)
    : lock_(lock)
    , name_(std::move(name))
    , connectTimer_(scheduler, lock)
{
    // A name too long for the record is cut to fit and still ends with a zero byte.
    std::snprintf(record_.name, sizeof record_.name, "%s", name_.c_str());
    record_.version = VELNOR_VERSION_2_0;
    record_.attach = &Device::attachCallback;
    record_.enumerate_properties = &Device::enumerateCallback;
    record_.change_property = &Device::changeCallback;
    record_.detach = &Device::detachCallback;
    // The callbacks are static, so this pointer is their only way back to the object; it ties the
    // record to this address.
    record_.context = this;

    connection_ = Property::switches(name_, "CONNECTION", "Main", "Connection", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                     {{"CONNECTED", "Connect", false}, {"DISCONNECTED", "Disconnect", true}});
    connection_.setState(VELNOR_STATE_OK);
    // The interface bits go out as one decimal number: a telescope that also guides, 1 + 4, reads
    // "5".
    info_ = Property::texts(name_, "INFO", "Main", "Device info", VELNOR_PERM_RO,
                            {{"DEVICE_NAME", "Device name", name_},
                             {"DEVICE_VERSION", "Device version", kDeviceVersion},
                             {"DEVICE_INTERFACE", "Interface", std::to_string(interfaces)}});
    info_.setState(VELNOR_STATE_OK);
}

// Does not leave the bus: detach must have run before, because the bus was given the address of
// record_.
Device::~Device() = default;

velnor_result Device::attach()
{
    // Called without the lock, since the callbacks take it and it is not recursive. A callback
    // that comes before attached_ is set finds the device not attached and sends nothing;
    // defineShown then makes up for it.
    const velnor_result result = velnor_attach_device(&record_);
    std::lock_guard lock(lock_);
    attached_ = result == VELNOR_OK;
    if (attached_)
        defineShown(nullptr);
    return result;
}

void Device::detach()
{
    {
        // The flags fall under the lock, but the bus call below is made outside it, so a callback
        // waiting for the lock can go on, see attached_ false and return. A second detach ends
        // here. Unlike disconnect, this does not run onDisconnect.
        std::lock_guard lock(lock_);
        if (!attached_)
            return;
        attached_ = false;
        connected_ = false;
        connecting_ = false;
        connectTimer_.cancel();
    }
    velnor_detach_device(&record_);
}

void Device::addProperty(Property &property, bool shown)
{
    // Only the address is kept, so the property must stay in place as long as the device uses it.
    // The order of adding is the order of defining.
    entries_.push_back({&property, shown, false});
}

void Device::addAlwaysProperty(Property &property)
{
    entries_.push_back({&property, true, true});
}

void Device::addFaults(const std::vector<Fault> &faults)
{
    std::vector<NumberItem> items;
    for (const Fault &fault : faults)
        items.push_back({fault.item, fault.label, "%.0f", 0, fault.max, 1, 0});
    items.push_back({"FAIL_CONNECT", "Connects that fail", "%.0f", 0, kMaxFaults, 1, 0});
    faults_ = Property::numbers(name_, "SIMULATOR_FAULTS", "Simulation", "Faults", VELNOR_PERM_RW, items);
    faults_.setState(VELNOR_STATE_OK);
    addAlwaysProperty(faults_);
}

bool Device::takeFault(const char *item)
{
    // A device without addFaults, or without this item, never has the fault. A counter at 2 fires
    // twice, going to 1 and then 0, and the third call returns false.
    if (!faults_.valid() || !faults_.item(item))
        return false;
    const double left = faults_.value(item);
    if (left < 1)
        return false;
    faults_.setValueOnly(item, left - 1);
    update(faults_);
    return true;
}

double Device::faultValue(const char *item) const
{
    return faults_.valid() && faults_.item(item) ? faults_.value(item) : 0;
}

void Device::clearFault(const char *item)
{
    // A value that is 0 already returns early, so that clients get no needless update.
    if (!faults_.valid() || !faults_.item(item) || faults_.value(item) == 0)
        return;
    faults_.setValueOnly(item, 0);
    update(faults_);
}

// Fault counters are whole numbers; the range is acceptNumbers' to check.
void Device::changeFaults(const velnor_property &request)
{
    for (int i = 0; i < request.count; ++i) {
        const double count = request.items[i].number.value;
        // A NaN would differ from its own floor and get the wrong message here; it is left to the
        // range check, which refuses it. A count of 2.5 is refused here, before anything is
        // stored.
        if (std::isfinite(count) && count != std::floor(count)) {
            char text[64];
            std::snprintf(text, sizeof text, "Fault counts are whole numbers, not %g", count);
            refuse(faults_, text);
            return;
        }
    }
    acceptNumbers(faults_, request);
}

void Device::addSpeed()
{
    speed_ = Property::numbers(name_, "SIMULATOR_SPEED", "Simulation", "Speed", VELNOR_PERM_RW,
                               {{"FACTOR", "Mechanical speed factor", "%g", 1, kMaxSpeedFactor, 1, 1}});
    speed_.setState(VELNOR_STATE_OK);
    addAlwaysProperty(speed_);
}

double Device::speedFactor() const
{
    return speed_.valid() ? speed_.value("FACTOR") : 1;
}

void Device::changeSpeed(const velnor_property &request)
{
    // Read first, because acceptNumbers overwrites it. Going from 1 to 10 calls onSpeedChange(1)
    // with speedFactor() already 10; writing 10 again is answered but re-times nothing.
    const double previous = speedFactor();
    if (acceptNumbers(speed_, request) && speedFactor() != previous)
        onSpeedChange(previous);
}

std::optional<std::string> Device::connectFailure()
{
    if (takeFault("FAIL_CONNECT"))
        return "Cannot connect: " + name_ + " does not answer (simulated fault)";
    return std::nullopt;
}

void Device::setShown(Property &property, bool shown)
{
    for (Entry &entry : entries_) {
        if (entry.property != &property || entry.shown == shown || entry.always)
            continue;
        // Remembered even while disconnected, so that the next connect defines the property or
        // leaves it out.
        entry.shown = shown;
        if (connected_ && attached_) {
            if (shown)
                velnor_define_property(&record_, property.record(), nullptr);
            else
                velnor_delete_property(&record_, property.record(), nullptr);
        }
    }
}

bool Device::isShown(const Property &property) const
{
    for (const Entry &entry : entries_)
        if (entry.property == &property)
            return isDefined(entry);
    // These two are not in entries_. Any other property that was never added counts as not shown,
    // so update sends nothing for it.
    return &property == &connection_ || &property == &info_;
}

void Device::update(Property &property, const char *text)
{
    if (attached_ && isShown(property))
        velnor_update_property(&record_, property.record(), text);
}

void Device::refuse(Property &property, const std::string &text)
{
    property.setState(VELNOR_STATE_ALERT);
    update(property, text.c_str());
}

void Device::message(const std::string &text)
{
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    if (attached_)
        velnor_send_message(&record_, "%s", text.c_str());
}

bool Device::acceptChoice(Property &property, const velnor_property &request)
{
    const std::string on = requestedSwitchOn(request);
    // Checked before setOn, so that a refused write leaves the earlier choice on.
    if (on.empty() || !property.item(on.c_str())) {
        refuse(property, "Unknown choice");
        return false;
    }
    property.setOn(on.c_str());
    property.setState(VELNOR_STATE_OK);
    update(property);
    return true;
}

std::optional<std::string> Device::numbersRefusal(const Property &property, const velnor_property &request) const
{
    for (int i = 0; i < request.count; ++i) {
        const velnor_item *item = property.item(request.items[i].name);
        const double value = request.items[i].number.value;
        if (!item)
            return std::string("Unknown item ") + request.items[i].name;
        // Written as a negated test because a NaN fails both comparisons and so is refused too.
        if (!(value >= item->number.min && value <= item->number.max)) {
            char text[VELNOR_VALUE_SIZE + 64];
            std::snprintf(text, sizeof text, "%s must lie between %g and %g", item->label, item->number.min,
                          item->number.max);
            return std::string(text);
        }
    }
    return std::nullopt;
}

bool Device::acceptNumbers(Property &property, const velnor_property &request)
{
    if (const std::optional<std::string> refusal = numbersRefusal(property, request)) {
        refuse(property, *refusal);
        return false;
    }
    for (int i = 0; i < request.count; ++i)
        property.setValue(request.items[i].name, request.items[i].number.value);
    property.setState(VELNOR_STATE_OK);
    update(property);
    return true;
}

void Device::redefine(Property &property)
{
    // A property that is not shown needs nothing now: its next definition is sent from the same
    // record.
    if (!attached_ || !isShown(property))
        return;
    velnor_delete_property(&record_, property.record(), nullptr);
    velnor_define_property(&record_, property.record(), nullptr);
}

void Device::relabel(Property &property)
{
    if (!attached_ || !isShown(property))
        return;
    velnor_define_property(&record_, property.record(), nullptr);
    velnor_update_property(&record_, property.record(), nullptr);
}

void Device::defineShown(velnor_property *asked, bool withMain)
{
    if (withMain) {
        for (Property *property : {&connection_, &info_})
            if (velnor_property_match(property->record(), asked))
                velnor_define_property(&record_, property->record(), nullptr);
        for (const Entry &entry : entries_)
            if (entry.always && velnor_property_match(entry.property->record(), asked))
                velnor_define_property(&record_, entry.property->record(), nullptr);
    }
    // What follows exists for clients only while connected. finishConnect passes withMain false,
    // since the groups above have been defined since attach.
    if (!connected_)
        return;
    for (const Entry &entry : entries_)
        if (!entry.always && entry.shown && velnor_property_match(entry.property->record(), asked))
            velnor_define_property(&record_, entry.property->record(), nullptr);
}

void Device::changeConnection(const velnor_property &request)
{
    const std::string on = requestedSwitchOn(request);
    if (on != "CONNECTED" && on != "DISCONNECTED") {
        refuse(connection_, "Unknown connection request");
        return;
    }
    if (on == "CONNECTED" && !connected_ && !connecting_) {
        connecting_ = true;
        connection_.setOn("CONNECTED");
        connection_.setState(VELNOR_STATE_BUSY);
        update(connection_);
        connectTimer_.start(connectDelay_, [this] { finishConnect(); });
    } else if (on == "DISCONNECTED" && connecting_) {
        // onConnect has not run yet, so onDisconnect is not called. Clearing the flag also makes a
        // late finishConnect return without effect.
        connecting_ = false;
        connectTimer_.cancel();
        connection_.setOn("DISCONNECTED");
        connection_.setState(VELNOR_STATE_OK);
        update(connection_);
    } else if (on == "DISCONNECTED" && connected_) {
        disconnect(VELNOR_STATE_OK, nullptr);
    } else {
        // Asked for what it is, or is becoming, already: the state as it stands, sent again.
        connection_.setState(connecting_ ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
        // This also clears an old alert: after dropConnection, a write of "DISCONNECTED" turns the
        // state ok.
        update(connection_);
    }
}

void Device::finishConnect()
{
    if (!attached_ || !connecting_)
        return;
    // Cleared before the outcome is known, so that after a failure a new "CONNECTED" write starts
    // a fresh attempt.
    connecting_ = false;
    if (const std::optional<std::string> failure = connectFailure()) {
        connection_.setOn("DISCONNECTED");
        connection_.setState(VELNOR_STATE_ALERT);
        update(connection_, failure->c_str());
        return;
    }
    // The properties come first, so that a client that sees the device connected finds them
    // all defined.
    connected_ = true;
    // connected_ is already true here, so an update sent from onConnect would reach clients ahead
    // of the property's definition.
    onConnect();
    defineShown(nullptr, false);
    connection_.setOn("CONNECTED");
    connection_.setState(VELNOR_STATE_OK);
    update(connection_);
}

void Device::dropConnection(const std::string &reason)
{
    if (connected_)
        disconnect(VELNOR_STATE_ALERT, reason.c_str());
}

void Device::disconnect(velnor_property_state state, const char *text)
{
    // Runs while connected_ is still true, so updates it sends still go out before the properties
    // are deleted.
    onDisconnect();
    // The shown flags stay as they are, so the next connect brings back the same set. No check of
    // attached_ is needed, since detach clears connected_ with it.
    for (const Entry &entry : entries_)
        if (!entry.always && entry.shown)
            velnor_delete_property(&record_, entry.property->record(), nullptr);
    connected_ = false;
    connection_.setOn("DISCONNECTED");
    connection_.setState(state);
    update(connection_, text);
}

velnor_result Device::attachCallback(velnor_device *)
{
    // Nothing to do: attach() defines the properties itself once the bus call has succeeded.
    return VELNOR_OK;
}

velnor_result Device::enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
{
    auto *device = static_cast<Device *>(self->context);
    std::lock_guard lock(device->lock_);
    if (device->attached_)
        device->defineShown(asked);
    return VELNOR_OK;
}

velnor_result Device::changeCallback(velnor_device *self, velnor_client *, velnor_property *request)
{
    auto *device = static_cast<Device *>(self->context);
    if (!request)
        return VELNOR_INVALID_ARGUMENT;
    std::lock_guard lock(device->lock_);
    if (!device->attached_)
        return VELNOR_NOT_FOUND;
    // Handled apart because "CONNECTION" is not in entries_.
    if (std::strcmp(request->name, "CONNECTION") == 0) {
        device->changeConnection(*request);
        return VELNOR_OK;
    }
    for (const Entry &entry : device->entries_) {
        // A property that is withheld, or gone with the connection, is answered like an unknown
        // name.
        if (device->isDefined(entry) && entry.property->is(request->name)) {
            if (entry.property->record()->perm == VELNOR_PERM_RO) {
                // The refusal travels in the alert state; the VELNOR_OK returned here only says
                // that the write reached a property.
                device->refuse(*entry.property, "The property is read-only");
                return VELNOR_OK;
            }
            // Told apart by address, so writes to these two never reach a derived class's
            // onChange.
            if (entry.property == &device->faults_)
                device->changeFaults(*request);
            else if (entry.property == &device->speed_)
                device->changeSpeed(*request);
            else
                device->onChange(*entry.property, *request);
            return VELNOR_OK;
        }
    }
    return VELNOR_NOT_FOUND;
}

velnor_result Device::detachCallback(velnor_device *)
{
    return VELNOR_OK;
}

} // namespace velnor::devices

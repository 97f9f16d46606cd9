/*
 * Attaches a client to the bus and turns what it reports into a log that tests can wait on and
 * search. The define, update and delete callbacks all go through record(), which copies the
 * property into a Snapshot, appends it to events_, updates the index current_ and wakes waiters.
 * The waiting helpers search that log from a given event number, so a test takes eventCount()
 * before it writes and then looks only at later events. mutex_ guards the log and the index.
 * LoadedModule ties a loaded driver to a scope.
 */
#include "tests/modules/simulators/BusClient.h"

#include <cstdio>
#include <cstring>

namespace simtest {

// An item that is absent gives -1e300 instead of throwing, so a comparison with an ordinary
// expected number simply fails.
double Snapshot::value(const std::string &item) const
{
    const auto it = values.find(item);
    return it == values.end() ? -1e300 : it->second;
}

double Snapshot::target(const std::string &item) const
{
    const auto it = targets.find(item);
    return it == targets.end() ? -1e300 : it->second;
}

namespace {

void startBus()
{
    // A function-local static is initialised once per process, even with several threads, so
    // whichever BusClient or LoadedModule comes first starts the bus and the later ones do nothing
    // here.
    static const velnor_result started = velnor_start();
    (void)started;
}

} // namespace

BusClient::BusClient()
{
    startBus();
    std::snprintf(client_.name, sizeof client_.name, "simulator tests");
    client_.version = VELNOR_VERSION_2_0;
    client_.define_property = &BusClient::onDefine;
    client_.update_property = &BusClient::onUpdate;
    client_.delete_property = &BusClient::onDelete;
    // The callbacks are static and find their object through this pointer, so it has to be set
    // before the client is attached, and the object must stay at the same address while attached.
    client_.context = this;
    velnor_attach_client(&client_);
}

BusClient::~BusClient()
{
    // The destructor body runs before the members are destroyed, so client_, the log and the mutex
    // still exist during the detach.
    velnor_detach_client(&client_);
}

velnor_result BusClient::onDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *message)
{
    static_cast<BusClient *>(self->context)->record(Snapshot::Define, property, message);
    return VELNOR_OK;
}

velnor_result BusClient::onUpdate(velnor_client *self, velnor_device *, velnor_property *property, const char *message)
{
    static_cast<BusClient *>(self->context)->record(Snapshot::Update, property, message);
    return VELNOR_OK;
}

velnor_result BusClient::onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *message)
{
    static_cast<BusClient *>(self->context)->record(Snapshot::Delete, property, message);
    return VELNOR_OK;
}

// Copies first under the property's own lock, then stores under mutex_. The two locks are not held
// together here, so a test thread reading the log does not hold up the property.
void BusClient::record(Snapshot::Kind kind, velnor_property *property, const char *message)
{
    Snapshot s;
    s.kind = kind;
    velnor_property_lock(property);
    s.device = property->device;
    s.name = property->name;
    s.group = property->group;
    s.rule = property->rule;
    s.state = property->state;
    s.perm = property->perm;
    s.stream = property->flags & VELNOR_PROPERTY_STREAM;
    // A Delete snapshot skips the items and carries only the header fields, such as names, state
    // and message.
    for (int i = 0; i < property->count && kind != Snapshot::Delete; ++i) {
        velnor_item &item = property->items[i];
        s.labels[item.name] = item.label;
        switch (property->type) {
        case VELNOR_TYPE_NUMBER:
            s.values[item.name] = item.number.value;
            s.targets[item.name] = item.number.target;
            s.ranges[item.name] = {item.number.min, item.number.max, item.number.step};
            break;
        case VELNOR_TYPE_SWITCH: s.switches[item.name] = item.sw.value; break;
        case VELNOR_TYPE_TEXT: s.texts[item.name] = velnor_get_text_item_value(&item); break;
        case VELNOR_TYPE_LIGHT: s.lights[item.name] = item.light.value; break;
        case VELNOR_TYPE_BLOB:
            // A snapshot has a single blob: an empty item leaves it untouched, and with several
            // items the last one with data stays.
            if (item.blob.value && item.blob.size > 0) {
                const auto *bytes = static_cast<const uint8_t *>(item.blob.value);
                s.blob.assign(bytes, bytes + item.blob.size);
            }
            s.blobFormat = item.blob.format;
            break;
        default: break;
        }
    }
    velnor_property_unlock(property);
    // Building a std::string from a null pointer is undefined, so a missing message becomes an
    // empty one.
    s.message = message ? message : "";
    s.receivedAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    // The key is copied out before s is moved into the log; after the move s must not be read,
    // which is why the test below uses events_.back().
    const auto key = std::make_pair(s.device, s.name);
    // seq equals the index in events_: with three events stored, the next gets 3, and current_
    // then maps its key to 3.
    s.seq = events_.size();
    events_.push_back(std::move(s));
    if (kind == Snapshot::Delete && events_.back().name.empty()) {
        // The whole device is gone.
        for (auto it = current_.begin(); it != current_.end();)
            it = it->first.first == key.first ? current_.erase(it) : std::next(it);
    } else if (kind == Snapshot::Delete) {
        current_.erase(key);
    } else {
        current_[key] = events_.size() - 1;
    }
    changed_.notify_all();
}

// Returns true as soon as the condition holds, and checks it at least once even with a zero
// timeout.
bool BusClient::waitFor(const std::function<bool(const BusClient &)> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The count is taken before the condition runs. If it was 5 and a sixth event arrives
        // during the check, the wait below sees 6 and returns at once instead of missing it.
        const size_t seen = events_.size();
        // Conditions call history() and similar methods that take mutex_ themselves, so it must be
        // free while they run.
        lock.unlock();
        if (condition(*this))
            return true;
        lock.lock();
        if (!changed_.wait_until(lock, deadline, [&] { return events_.size() != seen; })) {
            lock.unlock();
            // One last check once the deadline has passed without a new event.
            return condition(*this);
        }
    }
}

const Snapshot *BusClient::current(const std::string &device, const std::string &property) const
{
    std::lock_guard lock(mutex_);
    const auto it = current_.find({device, property});
    return it == current_.end() ? nullptr : &events_[it->second];
}

// from is an event number, not a count of matches: with five events and from 3, only events 3 and
// 4 are examined. A value past the end gives an empty result.
std::vector<Snapshot> BusClient::history(const std::string &device, const std::string &property, size_t from) const
{
    std::lock_guard lock(mutex_);
    std::vector<Snapshot> out;
    for (size_t i = from; i < events_.size(); ++i)
        if (events_[i].device == device && events_[i].name == property)
            out.push_back(events_[i]);
    return out;
}

size_t BusClient::eventCount() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Searches the whole history since from, so a short-lived state still counts after a later update
// has replaced it.
bool BusClient::waitForState(const std::string &device, const std::string &property, velnor_property_state state,
                             size_t from, std::chrono::milliseconds timeout)
{
    return waitFor(
            [&](const BusClient &bus) {
                for (const Snapshot &s : bus.history(device, property, from))
                    if (s.state == state)
                        return true;
                return false;
            },
            timeout);
}

void BusClient::numbers(const std::string &device, const std::string &property,
                        const std::vector<std::pair<std::string, double>> &items)
{
    std::vector<const char *> names;
    std::vector<double> values;
    // Binding by reference matters: the pointers in names lead into the strings of items, and a
    // copy would be gone after each pass.
    for (const auto &[name, value] : items) {
        names.push_back(name.c_str());
        values.push_back(value);
    }
    velnor_change_number_property(&client_, device.c_str(), property.c_str(), int(names.size()), names.data(),
                                  values.data());
}

void BusClient::switchOn(const std::string &device, const std::string &property, const std::string &item)
{
    const char *name = item.c_str();
    const bool on = true;
    velnor_change_switch_property(&client_, device.c_str(), property.c_str(), 1, &name, &on);
}

void BusClient::switchOff(const std::string &device, const std::string &property, const std::string &item)
{
    const char *name = item.c_str();
    const bool on = false;
    velnor_change_switch_property(&client_, device.c_str(), property.c_str(), 1, &name, &on);
}

void BusClient::text(const std::string &device, const std::string &property, const std::string &item,
                     const std::string &value)
{
    const char *name = item.c_str();
    const char *text = value.c_str();
    velnor_change_text_property(&client_, device.c_str(), property.c_str(), 1, &name, &text);
}

void BusClient::enableBlobs(const std::string &device)
{
    velnor_property asked{}; // an empty property name: every BLOB of the device
    // A device name longer than the field is cut, and the result stays terminated.
    std::snprintf(asked.device, sizeof asked.device, "%s", device.c_str());
    asked.type = VELNOR_TYPE_BLOB;
    velnor_enable_blob(&client_, &asked, VELNOR_BLOB_ALSO);
}

bool BusClient::connect(const std::string &device, const std::string &ready)
{
    if (!waitFor([&](const BusClient &bus) { return bus.has(device, "CONNECTION"); }))
        return false;
    // Must come before the write, or an answer arriving in between would fall below from and be
    // ignored.
    const size_t from = eventCount();
    switchOn(device, "CONNECTION", "CONNECTED");
    // A connect takes a moment: "CONNECTED" is on while it is busy, and it is done when ok. Only
    // the answers to this write count: the last state seen may be that of an earlier connection
    // whose disconnect has not reached this client yet.
    const bool connected = waitFor([&](const BusClient &bus) {
        for (const Snapshot &connection : bus.history(device, "CONNECTION", from))
            if (connection.kind != Snapshot::Delete && connection.switches.count("CONNECTED") &&
                connection.switches.at("CONNECTED") && connection.state == VELNOR_STATE_OK)
                return true;
        return false;
    });
    // The ready property is not waited for: it has to be present by the time the connection is
    // seen as ok.
    return connected && has(device, ready);
}

LoadedModule::LoadedModule(const char *name)
{
    startBus();
    result_ = velnor_load_driver(name, true, &entry_);
}

LoadedModule::~LoadedModule()
{
    // Only a load that filled in entry_ leaves something to remove.
    if (entry_)
        velnor_remove_driver(entry_);
}

// Gives a copy of the earliest matching event numbered from or later, or an empty optional on
// timeout.
std::optional<Snapshot> nextEvent(BusClient &bus, const char *device, const char *property, size_t from,
                                  const std::function<bool(const Snapshot &)> &match, std::chrono::milliseconds timeout)
{
    std::optional<Snapshot> found;
    bus.waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(device, property, from))
                    if (match(s)) {
                        // history() returns temporary copies, so the match has to be copied out
                        // before the loop ends.
                        found = s;
                        return true;
                    }
                return false;
            },
            timeout);
    return found;
}

bool anyEvent(const Snapshot &)
{
    return true;
}

// record() stores the state for deletions too, so a property deleted while ok has to be ruled out
// by its kind.
bool okEvent(const Snapshot &s)
{
    return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_OK;
}

} // namespace simtest
